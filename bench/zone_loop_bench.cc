// The zone transport loop, as ratios against anchors measured in the same run:
// (a) bursts of 1,000 proposals through a single-node zone loop on files in the working directory
//     (every commit syncs) beside the same commands appended straight to a zone log in one batch
//     (one commit). Goal: at most 1.3x. The driver channel holds 256 requests, so the burst is
//     proposed as fast as the channel takes it.
// (b) process CPU time of 100 idle single-node zones (parked) beside 100 idle three-node zones
//     (ticking every 10 ms), each over the same wall time on one runtime, in-memory storage and
//     network. Goal: parked at most 1/50.
// Rounds of (a) alternate which side runs first; minimum and median ratios are printed.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "lib/rt/runtime.h"
#include "lib/rt/watch.h"
#include "raft/raft/command.h"
#include "raft/raft/local_cluster.h"
#include "raft/raft/node.h"
#include "raft/raft/storage.h"
#include "raft/transport/local_peer_network.h"
#include "raft/transport/transport_loop.h"
#include "vesk/crash_backend_testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace torvi;
using namespace torvi::raft;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int fail(const std::string& what) {
  std::fprintf(stderr, "zone_loop_bench: %s\n", what.c_str());
  return 1;
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Stats {
  std::vector<double> v;
  double min() const { return *std::min_element(v.begin(), v.end()); }
  double median() const {
    auto s = v;
    std::sort(s.begin(), s.end());
    return s.size() % 2 ? s[s.size() / 2] : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2;
  }
};

Command row(int i) {
  std::string v(200, 'v');
  return Command::SetMetadata{"/bench/" + std::to_string(i), ByteString(v.begin(), v.end())};
}

// One running loop and the means to stop it.
struct Running {
  rt::WatchSender<bool> stop;
  std::future<void> done;
};

Running start_loop(const rt::Handle& runtime, std::unique_ptr<ZoneConsensusDriver> driver,
                   std::shared_ptr<SharedPeerMap> peers, std::shared_ptr<PeerClientPool> pool) {
  auto loop = std::make_unique<TransportLoop>(std::move(driver), std::move(peers), std::move(pool));
  auto [tx, rx] = rt::make_watch<bool>(false);
  Running r{std::move(tx), {}};
  r.done = spawn_transport_loop(runtime, std::move(loop), std::move(rx));
  return r;
}

void stop_all(std::vector<Running>& rs) {
  for (auto& r : rs) r.stop.send(true);
  for (auto& r : rs) r.done.wait();
  rs.clear();
}

// (a) one burst through the loop: seconds from the first proposal to the last applied result.
double burst_through_loop(LocalZoneCluster& c, const rt::Handle& runtime, int base, bool& ok) {
  auto h = c.replica(1).handle;
  auto done = runtime.spawn([h, base]() -> asio::awaitable<int> {
    std::vector<OneShotReceiver<ProposalReply>> waiting;
    waiting.reserve(1000);
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 1000;) {
      auto rx = h->propose_if_leader(row(base + i));
      if (rx) {
        waiting.push_back(std::move(*rx));
        ++i;
        continue;
      }
      if (rx.error().kind() != RaftError::Kind::ChannelFull) co_return -1;
      asio::steady_timer t(ex, 50us);  // the channel is full: let the loop take a batch
      co_await t.async_wait(asio::use_awaitable);
    }
    int good = 0;
    for (auto& rx : waiting) {
      auto got = co_await rx.receive();
      if (auto* v = std::get_if<ProposalReply>(&got); v && v->has_value()) ++good;
    }
    co_return good;
  });
  const auto t0 = Clock::now();
  const int good = done.get();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  ok = ok && good == 1000;
  return s;
}

// (a) anchor: the same commands as one append of 1,000 entries to a zone log of its own.
double straight_append(RaftStorage& log, std::uint64_t& next_index, int base, bool& ok) {
  std::vector<consensus::Entry> entries;
  entries.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    consensus::Entry e;
    e.term = 1;
    e.index = next_index++;
    auto bytes = encode_command(row(base + i));
    e.data.assign(bytes.begin(), bytes.end());
    entries.push_back(std::move(e));
  }
  const auto t0 = Clock::now();
  ok = log.append(entries).has_value() && ok;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

int bench_burst(const fs::path& dir) {
  auto rt = rt::Runtime::create(rt::RuntimeOptions{.name = "bench-loop", .worker_threads = 2});
  if (!rt) return fail("runtime: " + rt.error());
  LocalZoneCluster::Options o;
  o.dir = dir / "zone";
  auto c = LocalZoneCluster::create(o);
  if (!c) return fail("cluster: " + c.error().to_string());
  if (auto f = (*c)->found({1}); !f) return fail("found: " + f.error().to_string());
  auto& rep = (*c)->replica(1);
  auto net = LocalPeerNetwork::create();
  std::vector<Running> loops;
  loops.push_back(start_loop((*rt)->handle(), std::move(rep.driver), rep.peers, net->pool_for(1)));
  const auto until = Clock::now() + 10s;
  while (!rep.handle->is_leader() && Clock::now() < until) std::this_thread::sleep_for(1ms);
  if (!rep.handle->is_leader()) return fail("no leader");

  auto anchor_log = RaftStorage::open(dir / "anchor");
  if (!anchor_log) return fail("anchor log: " + anchor_log.error().to_string());
  std::uint64_t next_index = 1;
  bool ok = true;
  Stats ratio;
  double ours_total = 0, anchor_total = 0;
  constexpr int kRounds = 9;
  for (int round = 0; round < kRounds; ++round) {
    double ours = 0, anchor = 0;
    if (round % 2 == 0) {
      ours = burst_through_loop(**c, (*rt)->handle(), round * 1000, ok);
      anchor = straight_append(**anchor_log, next_index, round * 1000, ok);
    } else {
      anchor = straight_append(**anchor_log, next_index, round * 1000, ok);
      ours = burst_through_loop(**c, (*rt)->handle(), round * 1000, ok);
    }
    ours_total += ours;
    anchor_total += anchor;
    ratio.v.push_back(ours / anchor);
  }
  stop_all(loops);
  if (!ok) return fail("a proposal or an append failed");
  std::printf("(a) 1,000 proposals through a single-node loop   ours %8.2f ms  anchor (one append) %8.2f ms  "
              "ratio min %.2f median %.2f  (goal <= 1.3)\n",
              ours_total / kRounds * 1e3, anchor_total / kRounds * 1e3, ratio.min(), ratio.median());
  c->reset();
  (*rt)->shutdown();
  return 0;
}

// (b) zones on in-memory storage, founded with `size` voters each.
struct MemoryZones {
  std::vector<std::shared_ptr<ZoneConsensus>> handles;
  std::vector<Running> loops;
  std::vector<std::shared_ptr<LocalPeerNetwork>> nets;
};

bool start_zones(MemoryZones& out, const rt::Handle& runtime, int zones, int size) {
  for (int z = 0; z < zones; ++z) {
    auto net = LocalPeerNetwork::create();
    auto handles = std::make_shared<std::vector<std::shared_ptr<ZoneConsensus>>>(size + 1);
    net->on_step([handles](std::uint64_t, std::uint64_t to, StepMessageRequest req) -> asio::awaitable<StepMessageResponse> {
      StepMessageResponse reply;
      auto m = consensus::Message::decode(req.message());
      if (!m || to == 0 || to >= handles->size()) co_return reply;
      auto h = std::atomic_load(&(*handles)[to]);
      if (!h) co_return reply;  // not started yet
      auto sent = co_await h->send_step(std::move(*m));
      reply.set_success(sent.has_value());
      co_return reply;
    });
    for (int id = 1; id <= size; ++id) {
      auto storage = RaftStorage::create(*VeskStore::create(
          std::make_unique<vesk::testing::CrashBackend>(std::make_shared<vesk::testing::CrashState>())));
      auto store = VeskStore::create(
          std::make_unique<vesk::testing::CrashBackend>(std::make_shared<vesk::testing::CrashState>()));
      if (!storage || !store) return false;
      auto sm = FullStateMachine::create(*store);
      auto rlog = ReplicationLog::open(*store, static_cast<std::uint64_t>(id));
      if (!sm || !rlog) return false;
      ZoneRaftConfig config;
      config.node_id = static_cast<std::uint64_t>(id);
      config.self_address = LocalZoneCluster::address_of(config.node_id);
      PeerMap::Peers initial;
      for (int p = 1; p <= size; ++p) {
        if (p == id) continue;
        config.peers.push_back(static_cast<std::uint64_t>(p));
        auto a = node_address_from_conf_context(p, LocalZoneCluster::address_of(p), false);
        if (a) initial.emplace(p, std::move(*a));
      }
      auto built = ZoneConsensus::create(config, std::move(*storage), std::move(*sm),
                                         std::make_shared<ReplicationLog>(std::move(*rlog)),
                                         static_cast<std::uint64_t>(z * 10 + id));
      if (!built) return false;
      auto peers = std::make_shared<SharedPeerMap>(PeerMap::with_peers(config.node_id, std::move(initial)));
      built->driver->set_peer_map(peers);
      std::atomic_store(&(*handles)[id], built->handle);
      out.handles.push_back(built->handle);
      out.loops.push_back(start_loop(runtime, std::move(built->driver), peers, net->pool_for(config.node_id)));
    }
    out.nets.push_back(net);
  }
  return true;
}

// Seconds of process CPU time over `window` of wall time once every zone has a leader.
double idle_cpu(int size, std::chrono::milliseconds window, bool& ok) {
  auto rt = rt::Runtime::create(rt::RuntimeOptions{.name = "bench-idle", .worker_threads = 2});
  if (!rt) {
    ok = false;
    return 0;
  }
  MemoryZones zones;
  ok = start_zones(zones, (*rt)->handle(), 100, size) && ok;
  const auto until = Clock::now() + 30s;
  auto leaders = [&] {
    int n = 0;
    for (auto& h : zones.handles) n += h->is_leader() ? 1 : 0;
    return n;
  };
  while (leaders() < 100 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  ok = ok && leaders() == 100;
  std::this_thread::sleep_for(200ms);  // let the last Readies settle
  const double c0 = cpu_seconds();
  std::this_thread::sleep_for(window);
  const double used = cpu_seconds() - c0;
  stop_all(zones.loops);
  zones.handles.clear();
  (*rt)->shutdown();
  return used;
}

int bench_idle() {
  bool ok = true;
  Stats parked_cpu, ticking_cpu;
  for (int round = 0; round < 3; ++round) {
    parked_cpu.v.push_back(idle_cpu(1, 1000ms, ok));
    ticking_cpu.v.push_back(idle_cpu(3, 1000ms, ok));
  }
  if (!ok) return fail("idle zones did not all elect a leader");
  Stats ratio;
  for (std::size_t i = 0; i < parked_cpu.v.size(); ++i) ratio.v.push_back(parked_cpu.v[i] / ticking_cpu.v[i]);
  std::printf("(b) CPU of 100 idle zones over 1 s               parked %8.4f s  three-node %8.4f s  "
              "ratio min %.4f median %.4f  (goal <= 0.02)\n",
              parked_cpu.median(), ticking_cpu.median(), ratio.min(), ratio.median());
  return 0;
}

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::err);
  const fs::path dir = fs::current_path() / ("zone_loop_bench." + std::to_string(::getpid()));
  fs::create_directories(dir);
  int rc = bench_burst(dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (rc == 0) rc = bench_idle();
  return rc;
}
