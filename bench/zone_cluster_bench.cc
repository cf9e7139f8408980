// Commits through three node servers on loopback beside a three-member etcd cluster on loopback,
// same machine, same run, both plaintext, both syncing every commit (the zones' log and state
// files; etcd's default fsync):
// - commit latency of one client, one 256-byte SetMetadata (Propose to the zone's leader) against
//   one 256-byte put (etcd KV/Put to its leader, by a generic gRPC stub): p50 and p99.
//   Goal: zone p50 at most 1.2x etcd's.
// - proposals per second with 32 calls in flight. Goal: at least 1.0x etcd's puts per second.
// - for scale, a bare round trip to each server: a call to a method neither serves, answered
//   UNIMPLEMENTED by the server's gRPC layer alone (p50; no goal).
// Rounds alternate which system runs first; min and median of the per-round ratios are printed.
// Each round's rates are printed too, with the zone node that leads at its end: the calls go to
// the node that led at the start, which forwards them once another leads.
// Without an `etcd` executable on PATH (scripts/setup installs etcd-server) it prints a skip line.
// Files live under the working directory (a real disk).
#include "lib/transport_primitives/loopback_testutil.h"
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "lib/rt/runtime.h"
#include "lib/transport_primitives/channel.h"
#include "lib/transport_primitives/peer_address.h"
#include "raft/proto/messages.h"
#include "raft/raft/zone_registry.h"
#include "raft/transport/node_server.h"
#include "raft/transport/zone_api_client.h"
#include "raft/transport/zone_api_service.h"
#include "raft/transport/zone_transport_service.h"

// After the headers above: it brings in the generated VFS headers, whose torvi::grpc would be
// found first where those headers name ::grpc from inside namespace torvi.
#include "bench/etcd_peer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace tp = torvi::transport_primitives;
namespace tr = torvi::raft::transport;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kLatencyOps = 400;
constexpr int kConcurrency = 32;
constexpr int kThroughputOps = 3200;
constexpr int kRounds = 3;
constexpr std::size_t kValueBytes = 256;

int fail(const std::string& what) {
  std::fprintf(stderr, "zone_cluster_bench: %s\n", what.c_str());
  return 1;
}

template <typename F>
auto run_on(const torvi::rt::Handle& h, F f) {
  return h.spawn(std::move(f)).get();
}

using torvi::testutil::free_port;

// ---- etcd ----

using torvi::bench::walk;

// Which member leads: Maintenance/Status answers its own id (header.member_id) and the leader's.
asio::awaitable<std::optional<std::size_t>> etcd_leader(const std::vector<tp::Channel>& members) {
  for (std::size_t i = 0; i < members.size(); ++i) {
    auto reply = co_await members[i].unary("/etcdserverpb.Maintenance/Status", "");
    if (!reply.status.ok()) continue;
    std::uint64_t member = 0, leader = 0;
    walk(reply.bytes(), [&](int field, std::uint64_t v, std::string_view bytes) {
      if (field == 1) {
        walk(bytes, [&](int f, std::uint64_t hv, std::string_view) {
          if (f == 2) member = hv;
        });
      }
      if (field == 4) leader = v;
    });
    if (member != 0 && member == leader) co_return i;
  }
  co_return std::nullopt;
}

std::string etcd_put(int i, const std::string& value) {
  return torvi::bench::etcd_put_request("/bench/" + std::to_string(i), value);
}

// ---- the zones ----

struct ZoneNode {
  std::unique_ptr<torvi::rt::Runtime> runtime;
  std::shared_ptr<torvi::raft::ZoneRaftRegistry> registry;
  std::unique_ptr<tr::RunningNodeServer> server;
  std::string address() const { return "127.0.0.1:" + std::to_string(server->port()); }
  ~ZoneNode() {
    if (server) server->shutdown(1s);
    if (registry) {
      registry->shutdown_all();
      registry->await_stopped_loops(20s);
    }
    if (runtime) runtime->shutdown();
  }
};

std::string zone_put(int i, const std::string& value) {
  torvi::raft::ProposeRequest r;
  r.set_zone_id("alpha");
  auto bytes = torvi::raft::encode_command(
      torvi::raft::Command::SetMetadata{"/bench/" + std::to_string(i), torvi::raft::ByteString(value.begin(), value.end())});
  r.set_raw_command(std::string(bytes.begin(), bytes.end()));
  return torvi::raft::proto::encode_message(r);
}

bool zone_reply_ok(std::string_view bytes) {
  auto r = torvi::raft::proto::decode_message<torvi::raft::ProposeResponse>(bytes);
  return r && r->success() && r->result().success();
}

// ---- measuring ----

struct Latency {
  double p50_us = 0, p99_us = 0;
};

using Call = std::function<asio::awaitable<bool>(int)>;

std::atomic<int> g_retries{0};

// A commit lost to an election (dropped, not the leader) is sent again, as a client would; the
// retries are counted and printed.
Call with_retries(Call call) {
  return [call](int i) -> asio::awaitable<bool> {
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (co_await call(i)) co_return true;
      ++g_retries;
    }
    co_return false;
  };
}

asio::awaitable<std::optional<Latency>> measure_latency(Call call, int base) {
  std::vector<double> us;
  for (int i = 0; i < kLatencyOps; ++i) {
    const auto t0 = Clock::now();
    if (!co_await call(base + i)) co_return std::nullopt;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  co_return Latency{us[us.size() / 2], us[us.size() * 99 / 100]};
}

// Operations per second with kConcurrency calls in flight.
std::optional<double> measure_throughput(const torvi::rt::Handle& h, const Call& call, int base) {
  std::atomic<int> next{0};
  std::atomic<bool> ok{true};
  const auto t0 = Clock::now();
  std::vector<std::future<void>> workers;
  for (int w = 0; w < kConcurrency; ++w) {
    workers.push_back(h.spawn([&]() -> asio::awaitable<void> {
      for (int i = next++; i < kThroughputOps; i = next++) {
        if (!co_await call(base + i)) ok = false;
      }
    }));
  }
  for (auto& f : workers) f.get();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!ok) return std::nullopt;
  return kThroughputOps / secs;
}

struct Ratios {
  std::vector<double> v;
  double min() const { return *std::min_element(v.begin(), v.end()); }
  double median() const {
    auto s = v;
    std::sort(s.begin(), s.end());
    return s.size() % 2 ? s[s.size() / 2] : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2;
  }
};

int bench(const fs::path& dir) {
  auto client_rt = torvi::rt::Runtime::create({.name = "bench-client", .worker_threads = 4});
  if (!client_rt) return fail(client_rt.error());
  const auto h = (*client_rt)->handle();
  const std::string value(kValueBytes, 'v');

  // etcd
  torvi::bench::Etcd etcd;
  if (!etcd.start(dir / "etcd", 3, "zone-cluster-bench")) return fail("cannot start etcd");
  std::vector<tp::Channel> members;
  for (const int port : etcd.client_ports) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    std::optional<tp::Channel> ch;
    for (int attempt = 0; attempt < 100 && !ch; ++attempt) {
      tp::ChannelOptions o;
      o.connect_timeout = 1s;
      o.request_timeout = 10s;
      auto c = run_on(h, [url, o] { return tp::connect_channel(url, o); });
      if (c) {
        ch.emplace(std::move(*c));
      } else {
        std::this_thread::sleep_for(100ms);
      }
    }
    if (!ch) return fail("etcd member " + url + " did not come up");
    members.push_back(std::move(*ch));
  }
  std::optional<std::size_t> etcd_lead;
  for (int attempt = 0; attempt < 100 && !etcd_lead; ++attempt) {
    etcd_lead = run_on(h, [&members] { return etcd_leader(members); });
    if (!etcd_lead) std::this_thread::sleep_for(100ms);
  }
  if (!etcd_lead) return fail("etcd elected no leader");
  const tp::Channel etcd_channel = members[*etcd_lead];
  Call etcd_call = [etcd_channel, value](int i) -> asio::awaitable<bool> {
    auto reply = co_await etcd_channel.unary("/etcdserverpb.KV/Put", etcd_put(i, value));
    co_return reply.status.ok();
  };

  // zones
  std::vector<std::unique_ptr<ZoneNode>> nodes;
  for (std::uint64_t id = 1; id <= 3; ++id) {
    auto n = std::make_unique<ZoneNode>();
    auto rt = torvi::rt::Runtime::create({.name = "zone-" + std::to_string(id), .worker_threads = 2});
    if (!rt) return fail(rt.error());
    n->runtime = std::move(*rt);
    n->registry = torvi::raft::ZoneRaftRegistry::with_tls(dir / ("zones-" + std::to_string(id)), id, std::nullopt);
    auto services = torvi::raft::zone_service_registry(n->registry, n->runtime->handle());
    auto started = tr::RaftGrpcServer(std::nullopt, "127.0.0.1:0",
                                      tr::NodeServices{
                                          std::make_shared<tr::ZoneTransportServiceImpl>(services, n->runtime->handle()),
                                          std::make_shared<tr::ZoneApiServiceImpl>(services, n->runtime->handle()),
                                          [services] { return services->zone_count(); }})
                       .start();
    if (!started) return fail(started.error().to_string());
    n->server = std::move(*started);
    n->registry->set_self_address(n->address());
    nodes.push_back(std::move(n));
  }
  for (std::uint64_t id = 1; id <= 3; ++id) {
    std::vector<tp::PeerAddress> peers;
    for (std::uint64_t p = 1; p <= 3; ++p) {
      if (p != id) peers.push_back(*tp::PeerAddress::parse(std::to_string(p) + "@" + nodes[p - 1]->address(), false, true));
    }
    auto made = nodes[id - 1]->registry->create_zone("alpha", peers, nodes[id - 1]->runtime->handle());
    if (!made) return fail(made.error().to_string());
  }
  ZoneNode* leader = nullptr;
  std::size_t called = 0;
  for (int attempt = 0; attempt < 500 && !leader; ++attempt) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (auto z = nodes[i]->registry->get_node("alpha"); z && z->is_leader()) {
        leader = nodes[i].get();
        called = i + 1;
      }
    }
    if (!leader) std::this_thread::sleep_for(20ms);
  }
  if (!leader) return fail("the zone elected no leader");
  tp::ChannelOptions zo;
  zo.connect_timeout = 5s;
  zo.request_timeout = 10s;
  auto zone_channel = run_on(h, [t = "http://" + leader->address(), zo] { return tp::connect_channel(t, zo); });
  if (!zone_channel) return fail(zone_channel.error().to_string());
  const tp::Channel zc = *zone_channel;
  Call zone_call = [zc, value](int i) -> asio::awaitable<bool> {
    auto reply = co_await zc.unary("/torvi.raft.ZoneApiService/Propose", zone_put(i, value));
    if (reply.status.ok() && zone_reply_ok(reply.bytes())) co_return true;
    co_return false;
  };

  // Any answer will do: the call only goes to the server's gRPC layer and back.
  auto bare = [](tp::Channel ch, std::string method) -> Call {
    return [ch, method](int) -> asio::awaitable<bool> {
      auto reply = co_await ch.unary(method, "");
      co_return reply.status.error_code() == grpc::StatusCode::UNIMPLEMENTED;
    };
  };
  const Call zone_bare = bare(zc, "/torvi.raft.ZoneApiService/NoSuchMethod");
  const Call etcd_bare = bare(etcd_channel, "/etcdserverpb.KV/NoSuchMethod");

  zone_call = with_retries(zone_call);
  etcd_call = with_retries(etcd_call);

  // warm-up
  if (!run_on(h, [&] { return measure_latency(etcd_call, 0); })) return fail("etcd warm-up failed");
  if (!run_on(h, [&] { return measure_latency(zone_call, 0); })) return fail("zone warm-up failed");

  Ratios p50, p99, tput;
  double zone_p50 = 0, etcd_p50 = 0, zone_p99 = 0, etcd_p99 = 0, zone_tp = 0, etcd_tp = 0;
  double zone_rtt = 0, etcd_rtt = 0;
  for (int r = 0; r < kRounds; ++r) {
    const int base = (r + 1) * 100000;
    std::optional<Latency> zl, el, zr, er;
    std::optional<double> zt, et;
    auto run_zone = [&] {
      zl = run_on(h, [&] { return measure_latency(zone_call, base); });
      spdlog::warn("zone_cluster_bench: round {} zone throughput begins", r);
      zt = measure_throughput(h, zone_call, base + 50000);
      spdlog::warn("zone_cluster_bench: round {} zone throughput ends: {:.0f} commits/s", r,
                   zt.value_or(0));
      zr = run_on(h, [&] { return measure_latency(zone_bare, 0); });
    };
    auto run_etcd = [&] {
      el = run_on(h, [&] { return measure_latency(etcd_call, base); });
      et = measure_throughput(h, etcd_call, base + 50000);
      er = run_on(h, [&] { return measure_latency(etcd_bare, 0); });
    };
    if (r % 2) {
      run_zone();
      run_etcd();
    } else {
      run_etcd();
      run_zone();
    }
    if (!zl || !zt) return fail("a zone round failed");
    if (!el || !et) return fail("an etcd round failed");
    if (!zr || !er) return fail("a bare round trip was not answered UNIMPLEMENTED");
    // The calls go to the node that led at the start; once another leads, that node forwards them.
    std::string lead_now = "none";
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (auto z = nodes[i]->registry->get_node("alpha"); z && z->is_leader())
        lead_now = "node " + std::to_string(i + 1);
    }
    std::printf(
        "round %d: commits per second (%d in flight) zone %8.0f  etcd %8.0f  (zone leader now: %s, "
        "called: node %zu)\n",
        r, kConcurrency, *zt, *et, lead_now.c_str(), called);
    zone_rtt += zr->p50_us / kRounds;
    etcd_rtt += er->p50_us / kRounds;
    p50.v.push_back(zl->p50_us / el->p50_us);
    p99.v.push_back(zl->p99_us / el->p99_us);
    tput.v.push_back(*zt / *et);
    zone_p50 += zl->p50_us / kRounds;
    etcd_p50 += el->p50_us / kRounds;
    zone_p99 += zl->p99_us / kRounds;
    etcd_p99 += el->p99_us / kRounds;
    zone_tp += *zt / kRounds;
    etcd_tp += *et / kRounds;
  }
  std::printf("commit latency p50 (1 client)     zone %8.0f us  etcd %8.0f us  ratio min %.3f median %.3f (goal <= 1.2)\n",
              zone_p50, etcd_p50, p50.min(), p50.median());
  std::printf("commit latency p99 (1 client)     zone %8.0f us  etcd %8.0f us  ratio min %.3f median %.3f\n", zone_p99,
              etcd_p99, p99.min(), p99.median());
  std::printf("commits per second (%d in flight) zone %8.0f     etcd %8.0f     ratio min %.3f median %.3f (goal >= 1.0)\n",
              kConcurrency, zone_tp, etcd_tp, tput.min(), tput.median());
  std::printf("bare round trip p50 (for scale)   zone %8.0f us  etcd %8.0f us\n", zone_rtt, etcd_rtt);
  std::printf("calls sent again after an election (both systems): %d\n", g_retries.load());
  (*client_rt)->shutdown();
  return 0;
}

}  // namespace

// `--logs=FILE [--log-level=LEVEL]` keeps the zones' log (default level: info) in FILE, with each
// round's throughput phase marked, so a slow round can be looked into; without it only errors
// are shown.
int main(int argc, char** argv) {
  std::string log_file;
  auto level = spdlog::level::info;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--logs=")) {
      log_file = std::string(arg.substr(7));
    } else if (arg.starts_with("--log-level=")) {
      level = spdlog::level::from_str(std::string(arg.substr(12)));
    } else {
      std::fprintf(stderr, "usage: zone_cluster_bench [--logs=FILE [--log-level=LEVEL]]\n");
      return 2;
    }
  }
  if (log_file.empty()) {
    spdlog::set_level(spdlog::level::err);
  } else {
    auto file = spdlog::basic_logger_mt("zone_cluster_bench", log_file, true);
    file->flush_on(spdlog::level::warn);
    spdlog::set_default_logger(file);
    spdlog::set_level(level);
  }
  if (!torvi::bench::etcd_on_path()) {
    std::printf("zone_cluster_bench: skipped (no etcd on PATH; scripts/setup installs etcd-server)\n");
    return 0;
  }
  const fs::path dir = fs::current_path() / ("zone_cluster_bench." + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  int rc = bench(dir);
  fs::remove_all(dir, ec);
  return rc;
}
