// An idle 3-node cluster (a founder with `--cluster-init shared`, two nodes joined with tokens, all
// over mutual TLS on 127.0.0.1): each node's CPU in percent of one core and its context switches
// per second over a window in which nobody calls it.
//
// With --before=PATH a second cluster of another build runs beside this build's in every round, and
// both are sampled over the same window (the machine's load falls on both alike); rounds alternate
// which cluster starts first.
//
// --skeleton=callback,cq,hb (the default; "none" for none) adds, in the same window, the floor:
// three processes each (this executable again, see skeleton_member) that do only the required work
// of the same three zones over the same transport and nothing else, on gRPC's callback API as the
// node uses it ("callback"), on its completion-queue API with one thread for everything ("cq"),
// and the latter ticking only when a heartbeat is due ("hb", the share of the 10 ms ticks); their
// percentages are printed beside the daemons'. The skeletons take this build's certificates.
//
// Options: --seconds=S per window (default 20), --rounds=N (default 3), --settle=S after the last
// join (default 8), --daemon=PATH (default this build's daemon), --hold=S (after each window, print
// the node pids and keep the clusters up S seconds, for perf). Prints per round and per node the
// CPU percent and context switches per second, then min and median of the worst node per cluster,
// and the load average over each window.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/alarm.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "bench/cluster_procs.h"
#include "consensus/records.h"
#include "lib/rt/runtime.h"
#include "lib/transport_primitives/channel.h"
#include "proto/raft.pb.h"

namespace {

namespace fs = std::filesystem;
using namespace torvi::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Context switches of every thread of `pid` so far (voluntary and not).
unsigned long long context_switches(pid_t pid) {
  unsigned long long total = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(dir, ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
      }
    }
  }
  return total;
}

std::size_t thread_count(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) ++n;
  return n;
}

struct Cluster {
  std::string label;
  std::vector<std::unique_ptr<Proc>> nodes;
};

bool start_cluster(Cluster& c, const std::string& bin, const fs::path& base) {
  const int pa = torvi::testutil::free_port_pair(), pb = torvi::testutil::free_port_pair(),
            pc = torvi::testutil::free_port_pair();
  auto a = start_founder(bin, base / "a", pa);
  if (!a) return std::fprintf(stderr, "cluster_idle_bench: founder did not start; logs in %s\n", base.c_str()), false;
  auto b = start_joiner(bin, base / "a", pa, base / "b", pb);
  if (!b) return std::fprintf(stderr, "cluster_idle_bench: node b did not join; logs in %s\n", base.c_str()), false;
  auto c2 = start_joiner(bin, base / "a", pa, base / "c", pc);
  if (!c2) return std::fprintf(stderr, "cluster_idle_bench: node c did not join; logs in %s\n", base.c_str()), false;
  c.nodes.push_back(std::move(a));
  c.nodes.push_back(std::move(b));
  c.nodes.push_back(std::move(c2));
  return true;
}

// ---- the floor ------------------------------------------------------------------------------
//
// One member of the skeleton cluster: the required work of an idle node and nothing else. It hosts
// the same three zones as a daemon; each zone ticks every 10 ms (the next tick 10 ms after the
// last, on a timer); member 0 leads every zone and sends each follower a heartbeat every 3 ticks;
// a follower answers each heartbeat. Every message is a consensus message in its wire form, one
// StepMessage unary call over mutual TLS with the nodes' own certificates, on the same channel
// builder; the server is gRPC's callback service, as the node's. Ticks, sends and answers run on
// one asio thread; the server decodes the request and the message and hands heartbeats over.

const char* const kZones[] = {"__control__", "root", "shared"};
// A member started with --heartbeats-only ticks only when a heartbeat is due (every 30 ms): the
// share of the floor that the 10 ms ticks themselves cost.
std::chrono::milliseconds kTick{10};
int kHeartbeatTicks = 3;

struct Member {
  int index = 0;
  std::vector<int> ports;
  std::shared_ptr<torvi::transport_primitives::CallKeeper> keeper;
  std::vector<std::optional<torvi::transport_primitives::Channel>> peers;
  asio::any_io_executor executor;
  std::atomic<std::uint64_t> heard{0};

  std::uint64_t id(int k) const { return static_cast<std::uint64_t>(k + 1); }

  void send(int to, int zone, torvi::consensus::MessageType type) {
    if (!peers[to]) return;
    torvi::consensus::Message m;
    m.msg_type = type;
    m.to = id(to);
    m.from = id(index);
    m.term = 2;
    m.commit = 7;
    torvi::raft::StepMessageRequest request;
    request.set_message(m.encode());
    request.set_zone_id(kZones[zone]);
    request.set_sender_address("127.0.0.1:" + std::to_string(ports[index]));
    peers[to]->start_unary("/torvi.raft.ZoneTransportService/StepMessage", request.SerializeAsString(),
                           std::chrono::seconds(10), [](torvi::transport_primitives::UnaryReply) {}, keeper);
  }

  asio::awaitable<void> zone_loop(int zone) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto last = Clock::now();
    std::uint64_t elapsed = 0;
    for (;;) {
      timer.expires_at(last + kTick);
      co_await timer.async_wait(asio::use_awaitable);
      last = Clock::now();
      ++elapsed;
      keeper->release();
      if (index == 0 && elapsed % kHeartbeatTicks == 0) {
        for (int to = 1; to < static_cast<int>(ports.size()); ++to) send(to, zone, torvi::consensus::MessageType::MsgHeartbeat);
      }
    }
  }
};

// Answers StepMessage: decodes the request and its message, hands a heartbeat to the member's
// thread for its answer, replies success.
class StepReactor final : public ::grpc::ServerGenericBidiReactor {
 public:
  explicit StepReactor(Member& member) : member_(member) { StartRead(&request_); }
  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(::grpc::Status::OK);
      return;
    }
    std::vector<::grpc::Slice> slices;
    std::string bytes;
    if (request_.Dump(&slices).ok())
      for (auto& sl : slices) bytes.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
    torvi::raft::StepMessageRequest request;
    if (request.ParseFromString(bytes)) {
      auto m = torvi::consensus::Message::decode(request.message());
      if (m && m->msg_type == torvi::consensus::MessageType::MsgHeartbeat) {
        const int from = static_cast<int>(m->from) - 1;
        int zone = 0;
        for (int z = 0; z < 3; ++z)
          if (request.zone_id() == kZones[z]) zone = z;
        asio::post(member_.executor, [&member = member_, from, zone] {
          member.send(from, zone, torvi::consensus::MessageType::MsgHeartbeatResponse);
        });
      }
      if (m) member_.heard.fetch_add(1, std::memory_order_relaxed);
    }
    torvi::raft::StepMessageResponse response;
    response.set_success(true);
    const std::string out = response.SerializeAsString();
    ::grpc::Slice slice(out.data(), out.size());
    reply_ = ::grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&reply_, ::grpc::WriteOptions(), ::grpc::Status::OK);
  }
  void OnDone() override { delete this; }

 private:
  Member& member_;
  ::grpc::ByteBuffer request_;
  ::grpc::ByteBuffer reply_;
};

class StepService final : public ::grpc::CallbackGenericService {
 public:
  explicit StepService(Member& member) : member_(member) {}
  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext*) override {
    return new StepReactor(member_);
  }

 private:
  Member& member_;
};

// argv: --member=K --ports=P0,P1,P2 --tls=DIR (ca.pem, node.pem, node-key.pem). Prints "ready"
// once it reaches every other member, then runs until killed.
int skeleton_member(int argc, char** argv) {
  auto member = std::make_shared<Member>();
  member->index = std::atoi(option(argc, argv, "member", "0").c_str());
  std::stringstream ports(option(argc, argv, "ports", ""));
  for (std::string p; std::getline(ports, p, ',');) member->ports.push_back(std::atoi(p.c_str()));
  const fs::path tls = option(argc, argv, "tls", "");
  torvi::transport_primitives::TlsConfig config{slurp(tls / "node.pem"), slurp(tls / "node-key.pem"),
                                                slurp(tls / "ca.pem")};
  torvi::transport_primitives::ensure_crypto_provider();

  // Before the server: a heartbeat may arrive as soon as it listens.
  auto runtime = torvi::rt::Runtime::create(torvi::rt::RuntimeOptions{.name = "skeleton", .worker_threads = 1});
  if (!runtime) return 1;
  auto handle = (*runtime)->handle();
  member->executor = handle.executor();
  member->peers.resize(member->ports.size());
  StepService service(*member);
  ::grpc::SslServerCredentialsOptions server_tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  server_tls.pem_root_certs = config.ca_pem;
  server_tls.pem_key_cert_pairs.push_back({config.key_pem, config.cert_pem});
  ::grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(member->ports[member->index]),
                           ::grpc::SslServerCredentials(server_tls));
  builder.RegisterCallbackGenericService(&service);
  auto server = builder.BuildAndStart();
  if (!server) return std::fprintf(stderr, "skeleton: server did not start\n"), 1;

  auto connected = handle.spawn([member, config]() -> asio::awaitable<bool> {
    member->keeper = std::make_shared<torvi::transport_primitives::CallKeeper>(co_await asio::this_coro::executor);
    for (int k = 0; k < static_cast<int>(member->ports.size()); ++k) {
      if (k == member->index) continue;
      const auto until = Clock::now() + 60s;
      while (!member->peers[k] && Clock::now() < until) {
        auto options = torvi::transport_primitives::peer_channel_options();
        options.tls = config;
        auto ch = co_await torvi::transport_primitives::connect_channel(
            "https://127.0.0.1:" + std::to_string(member->ports[k]), options);
        if (ch) {
          member->peers[k] = std::move(*ch);
        } else {
          asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
          co_await t.async_wait(asio::use_awaitable);
        }
      }
      if (!member->peers[k]) co_return false;
    }
    co_return true;
  });
  if (!connected.get()) return std::fprintf(stderr, "skeleton: peers not reached\n"), 1;
  for (int z = 0; z < 3; ++z) {
    handle.spawn([member, z]() -> asio::awaitable<void> { co_await member->zone_loop(z); });
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    std::this_thread::sleep_for(5s);
    std::printf("messages heard %llu\n", static_cast<unsigned long long>(member->heard.load()));
    std::fflush(stdout);
  }
}

// The same member on gRPC's completion-queue API: one thread drives the server, the calls and the
// ticks (alarms on the queue), so nothing is handed between threads.
namespace cq {

struct Tag {
  virtual ~Tag() = default;
  virtual void proceed(bool ok) = 0;
};

struct Node;

struct ServerCall final : Tag {
  explicit ServerCall(Node& n);
  void proceed(bool ok) override;
  Node& node;
  ::grpc::GenericServerContext ctx;
  ::grpc::GenericServerAsyncReaderWriter stream{&ctx};
  ::grpc::ByteBuffer request, reply;
  int state = 0;
};

struct ClientCall final : Tag {
  void proceed(bool) override { delete this; }
  ::grpc::ClientContext ctx;
  ::grpc::ByteBuffer request, reply;
  ::grpc::Status status;
  std::unique_ptr<::grpc::GenericClientAsyncResponseReader> rpc;
};

struct Node {
  int index = 0;
  std::vector<int> ports;
  std::unique_ptr<::grpc::ServerCompletionQueue> queue;
  ::grpc::AsyncGenericService service;
  std::vector<std::unique_ptr<::grpc::GenericStub>> stubs;
  std::uint64_t heard = 0;

  void send(int to, int zone, torvi::consensus::MessageType type) {
    torvi::consensus::Message m;
    m.msg_type = type;
    m.to = static_cast<std::uint64_t>(to + 1);
    m.from = static_cast<std::uint64_t>(index + 1);
    m.term = 2;
    m.commit = 7;
    torvi::raft::StepMessageRequest request;
    request.set_message(m.encode());
    request.set_zone_id(kZones[zone]);
    request.set_sender_address("127.0.0.1:" + std::to_string(ports[index]));
    const std::string bytes = request.SerializeAsString();
    auto* call = new ClientCall();
    ::grpc::Slice slice(bytes.data(), bytes.size());
    call->request = ::grpc::ByteBuffer(&slice, 1);
    call->ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    call->rpc = stubs[to]->PrepareUnaryCall(&call->ctx, "/torvi.raft.ZoneTransportService/StepMessage", call->request,
                                            queue.get());
    call->rpc->StartCall();
    call->rpc->Finish(&call->reply, &call->status, call);
  }
};

ServerCall::ServerCall(Node& n) : node(n) { node.service.RequestCall(&ctx, &stream, node.queue.get(), node.queue.get(), this); }

void ServerCall::proceed(bool ok) {
  if (state == 0) {
    if (!ok) {
      delete this;
      return;
    }
    new ServerCall(node);
    state = 1;
    stream.Read(&request, this);
    return;
  }
  if (state == 1) {
    std::vector<::grpc::Slice> slices;
    std::string bytes;
    if (ok && request.Dump(&slices).ok())
      for (auto& sl : slices) bytes.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
    torvi::raft::StepMessageRequest r;
    if (r.ParseFromString(bytes)) {
      auto m = torvi::consensus::Message::decode(r.message());
      if (m) ++node.heard;
      if (m && m->msg_type == torvi::consensus::MessageType::MsgHeartbeat) {
        int zone = 0;
        for (int z = 0; z < 3; ++z)
          if (r.zone_id() == kZones[z]) zone = z;
        node.send(static_cast<int>(m->from) - 1, zone, torvi::consensus::MessageType::MsgHeartbeatResponse);
      }
    }
    torvi::raft::StepMessageResponse response;
    response.set_success(true);
    const std::string out = response.SerializeAsString();
    ::grpc::Slice slice(out.data(), out.size());
    reply = ::grpc::ByteBuffer(&slice, 1);
    state = 2;
    stream.WriteAndFinish(reply, ::grpc::WriteOptions(), ::grpc::Status::OK, this);
    return;
  }
  delete this;
}

struct Ticker final : Tag {
  Ticker(Node& n, int z) : node(n), zone(z) { arm(); }
  void arm() { alarm.Set(node.queue.get(), std::chrono::system_clock::now() + (last + kTick - Clock::now()), this); }
  void proceed(bool) override {
    last = Clock::now();
    ++elapsed;
    if (node.index == 0 && elapsed % kHeartbeatTicks == 0)
      for (int to = 1; to < static_cast<int>(node.ports.size()); ++to)
        node.send(to, zone, torvi::consensus::MessageType::MsgHeartbeat);
    arm();
  }
  Node& node;
  int zone;
  ::grpc::Alarm alarm;
  Clock::time_point last = Clock::now();
  std::uint64_t elapsed = 0;
};

int member(int argc, char** argv) {
  Node node;
  node.index = std::atoi(option(argc, argv, "member", "0").c_str());
  std::stringstream ports(option(argc, argv, "ports", ""));
  for (std::string p; std::getline(ports, p, ',');) node.ports.push_back(std::atoi(p.c_str()));
  const fs::path tls = option(argc, argv, "tls", "");
  const std::string cert = slurp(tls / "node.pem"), key = slurp(tls / "node-key.pem"), ca = slurp(tls / "ca.pem");
  ::grpc::SslServerCredentialsOptions server_tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  server_tls.pem_root_certs = ca;
  server_tls.pem_key_cert_pairs.push_back({key, cert});
  ::grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(node.ports[node.index]), ::grpc::SslServerCredentials(server_tls));
  builder.RegisterAsyncGenericService(&node.service);
  node.queue = builder.AddCompletionQueue();
  auto server = builder.BuildAndStart();
  if (!server) return std::fprintf(stderr, "skeleton: server did not start\n"), 1;
  new ServerCall(node);
  ::grpc::SslCredentialsOptions client_tls;
  client_tls.pem_root_certs = ca;
  client_tls.pem_cert_chain = cert;
  client_tls.pem_private_key = key;
  std::vector<std::shared_ptr<::grpc::Channel>> channels(node.ports.size());
  node.stubs.resize(node.ports.size());
  for (int k = 0; k < static_cast<int>(node.ports.size()); ++k) {
    if (k == node.index) continue;
    ::grpc::ChannelArguments args;
    args.SetSslTargetNameOverride(torvi::transport_primitives::kTlsServerName);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    channels[k] = ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(node.ports[k]),
                                             ::grpc::SslCredentials(client_tls), args);
    node.stubs[k] = std::make_unique<::grpc::GenericStub>(channels[k]);
  }
  // The queue is driven from the start (the server's calls need it); the peers are waited for in
  // the same loop.
  std::vector<std::unique_ptr<Ticker>> tickers;
  bool ready = false;
  auto last_report = Clock::now();
  void* tag = nullptr;
  bool ok = false;
  for (;;) {
    const auto status = node.queue->AsyncNext(&tag, &ok, std::chrono::system_clock::now() + 100ms);
    if (status == ::grpc::CompletionQueue::SHUTDOWN) return 1;
    if (status == ::grpc::CompletionQueue::GOT_EVENT) static_cast<Tag*>(tag)->proceed(ok);
    if (!ready) {
      ready = true;
      for (int k = 0; k < static_cast<int>(channels.size()); ++k)
        if (channels[k] && channels[k]->GetState(true) != GRPC_CHANNEL_READY) ready = false;
      if (ready) {
        for (int z = 0; z < 3; ++z) tickers.push_back(std::make_unique<Ticker>(node, z));
        std::printf("ready\n");
        std::fflush(stdout);
      }
    }
    if (Clock::now() - last_report > 5s) {
      last_report = Clock::now();
      std::printf("messages heard %llu\n", static_cast<unsigned long long>(node.heard));
      std::fflush(stdout);
    }
  }
}

}  // namespace cq

struct Sample {
  double cpu = 0;
  unsigned long long switches = 0;
};

Sample sample(Proc& p) { return {p.cpu_seconds(), context_switches(p.pid())}; }

}  // namespace

int main(int argc, char** argv) {
  const std::string bin = option(argc, argv, "daemon", TORVID_CLUSTER_BIN);
  const std::string before = option(argc, argv, "before", "");
  if (option(argc, argv, "member", "").size() > 0) {
    if (option(argc, argv, "heartbeats-only", "no") == "yes") {
      kTick = std::chrono::milliseconds(30);
      kHeartbeatTicks = 1;
    }
    return option(argc, argv, "api", "callback") == "cq" ? cq::member(argc, argv) : skeleton_member(argc, argv);
  }
  // --skeleton=callback,cq,hb (any of them; "none" for none).
  const std::string skeletons = option(argc, argv, "skeleton", "callback,cq,hb");
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const double seconds = std::max(1.0, std::atof(option(argc, argv, "seconds", "20").c_str()));
  const double settle = std::max(0.0, std::atof(option(argc, argv, "settle", "8").c_str()));
  const int rounds = std::max(1, std::atoi(option(argc, argv, "rounds", "3").c_str()));
  const double hold = std::max(0.0, std::atof(option(argc, argv, "hold", "0").c_str()));
  char tmpl[] = "/tmp/torvi-idle-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path base = tmpl;

  struct Variant {
    std::string label;
    std::string bin;
    bool skeleton = false;
    std::string api;
  };
  std::vector<Variant> variants{{"this build", bin, false, ""}};
  if (!before.empty()) variants.push_back({"before", before, false, ""});
  if (skeletons.find("callback") != std::string::npos) variants.push_back({"skeleton", self, true, "callback"});
  if (skeletons.find("cq") != std::string::npos) variants.push_back({"skeleton-cq", self, true, "cq"});
  if (skeletons.find("hb") != std::string::npos) variants.push_back({"cq-hb-only", self, true, "cq-hb"});

  std::map<std::string, std::vector<double>> worst_pct, worst_cs;
  bool ok = true;
  for (int round = 0; round < rounds && ok; ++round) {
    std::vector<Cluster> clusters(variants.size());
    // The daemons' clusters alternate which starts first; the skeleton, which takes this build's
    // certificates, starts last.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < variants.size(); ++i)
      if (!variants[i].skeleton) order.push_back(i);
    if (round % 2 == 1) std::reverse(order.begin(), order.end());
    for (std::size_t i = 0; i < variants.size(); ++i)
      if (variants[i].skeleton) order.push_back(i);
    for (std::size_t i : order) {
      clusters[i].label = variants[i].label;
      const fs::path dir = base / ("r" + std::to_string(round)) / ("v" + std::to_string(i));
      if (variants[i].skeleton) {
        // Three members with the certificates of this build's nodes (started before it).
        const fs::path nodes = base / ("r" + std::to_string(round)) / "v0";
        std::vector<int> ports;
        for (int k = 0; k < 3; ++k) ports.push_back(torvi::testutil::free_port_pair());
        std::string port_list;
        for (int p : ports) port_list += (port_list.empty() ? "" : ",") + std::to_string(p);
        for (int k = 0; k < 3; ++k) {
          const fs::path home = dir / std::string(1, static_cast<char>('a' + k));
          fs::create_directories(home);
          const fs::path tls = nodes / std::string(1, static_cast<char>('a' + k)) / "data" / "tls";
          clusters[i].nodes.push_back(std::make_unique<Proc>(
              std::vector<std::string>{self, "--member=" + std::to_string(k), "--ports=" + port_list,
                                       "--tls=" + tls.string(), "--api=" + variants[i].api.substr(0, variants[i].api.find('-')),
                                       std::string("--heartbeats-only=") + (variants[i].api == "cq-hb" ? "yes" : "no")},
              home, home / "out.log"));
        }
        for (int k = 0; k < 3 && ok; ++k) {
          const fs::path out = dir / std::string(1, static_cast<char>('a' + k)) / "out.log";
          if (!until(*clusters[i].nodes[k], 90, [&] { return slurp(out).find("ready") != std::string::npos; })) {
            std::fprintf(stderr, "cluster_idle_bench: skeleton member %d did not start; output in %s\n", k,
                         out.c_str());
            ok = false;
          }
        }
        if (!ok) break;
      } else if (!start_cluster(clusters[i], variants[i].bin, dir)) {
        ok = false;
        break;
      }
    }
    if (!ok) break;
    // Let the joins settle (learners promoted, first snapshots) before the window.
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    std::vector<std::vector<Sample>> first(clusters.size());
    for (std::size_t i = 0; i < clusters.size(); ++i)
      for (auto& n : clusters[i].nodes) first[i].push_back(sample(*n));
    const auto start = Clock::now();
    const std::string load_before = loadavg();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double elapsed = since(start);
    std::printf("round %d over %.1f s (load %s -> %s)\n", round + 1, elapsed, load_before.c_str(), loadavg().c_str());
    for (std::size_t i = 0; i < clusters.size(); ++i) {
      double wp = 0, wc = 0;
      std::printf("  %-10s", clusters[i].label.c_str());
      for (std::size_t k = 0; k < clusters[i].nodes.size(); ++k) {
        auto& n = *clusters[i].nodes[k];
        if (!n.alive()) {
          std::printf(" node %c exited", static_cast<char>('a' + k));
          ok = false;
          continue;
        }
        const Sample now = sample(n);
        const double pct = (now.cpu - first[i][k].cpu) / elapsed * 100;
        const double cs = static_cast<double>(now.switches - first[i][k].switches) / elapsed;
        wp = std::max(wp, pct);
        wc = std::max(wc, cs);
        std::printf("  %c %6.2f%% %6.0f cs/s %3zu thr", static_cast<char>('a' + k), pct, cs, thread_count(n.pid()));
      }
      std::printf("\n");
      worst_pct[clusters[i].label].push_back(wp);
      worst_cs[clusters[i].label].push_back(wc);
    }
    std::fflush(stdout);
    if (hold > 0 && ok) {
      // Time to look at the live processes (perf record -p, /proc): their ids, then a pause.
      for (auto& c : clusters) {
        std::printf("  %s pids:", c.label.c_str());
        for (auto& n : c.nodes) std::printf(" %d", n->pid());
        std::printf("\n");
      }
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::duration<double>(hold));
    }
  }
  if (ok) {
    std::printf("worst node per cluster over %d rounds (goal < 5%% of a core per node):\n", rounds);
    for (const auto& v : variants) {
      std::printf("  %-10s CPU min %.2f%% median %.2f%%; context switches/s min %.0f median %.0f\n", v.label.c_str(),
                  min_of(worst_pct[v.label]), median_of(worst_pct[v.label]), min_of(worst_cs[v.label]),
                  median_of(worst_cs[v.label]));
    }
  }
  if (!ok || std::getenv("CLUSTER_IDLE_BENCH_KEEP") != nullptr) {
    std::printf("logs kept under %s\n", base.c_str());
    return ok ? 0 : 1;
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
