// The zone metastore beside the local vesk metastore, as ratios of per-operation p50 latencies
// measured in the same run (rounds alternate which side runs first; min and median of the
// rounds' ratios are printed):
// - put on a 3-replica zone (three in-process zone managers, node servers on 127.0.0.1, durable
//   commits) beside LocalMetaStore::put. Goal: at most 3x; on a single-replica zone at most 2.5x.
// - cached get beside LocalMetaStore's cached get. Goal: at most 1.5x.
// - uncached get (a fresh store, keys never read through it) beside LocalMetaStore without its
//   row cache. Goal: at most 4x.
// - locks: an acquire-release pair on the 3-replica zone beside two puts on it. Goal: at most
//   1.2x. The LocalLocks pair is reported beside it.
// - kernel stat of a warm file on a zone mount (single replica, wired by the coordinator) beside
//   one on the kernel's LocalMetaStore mount. Goal: at most 1.5x.
// - the floor of a replicated put on this machine, printed beside the 3-replica goal line: the
//   work that must happen one after the other for a put to be answered, with the same primitives
//   and nothing else. One unary call to a follower's node server (same server, same TLS setting as
//   the zone's own traffic), carrying an append of the put's entry, whose handler stores it in a log
//   store the way a follower does (RaftStorage::persist_ready, one durable commit) before it
//   answers; then one apply of the put's command by a state machine on another file (one durable
//   commit). The leader's own log store runs beside the follower's and is left out.
// - the quorum floor, the line the 3-replica put is held to: what replication of a put needs at
//   the least, on the same disk at the same time. The append goes to both followers as one
//   fire-and-forget call each while the caller stores it in its own log store; each follower stores
//   it, then sends its acknowledgement as a call of its own to the leader's node server (consensus
//   messages travel one per call, never in an answer), answers the append, and then applies, on a
//   state machine file of its own, the entries the append's commit index says are committed (a
//   follower learns the commit from the next append). The caller applies once its own store is
//   done and the first acknowledgement has reached the leader's server (a quorum); it never waits
//   for the slower follower.
// Files live in the working directory (a real disk, so every commit pays its sync).
// Arguments pick rows: any of "put", "get", "lock", "stat" (all when none is given; "put" carries
// the floor line);
// "stat-loop N" only runs N zone-mount stats, "put1-loop N" N puts on the single-replica zone,
// "put3-loop N" N puts on the 3-replica zone, for a profiler or a tracer.
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backends/storage/path_local.h"
#include "kernel/core/local_meta_store.h"
#include "kernel/core/lock.h"
#include "kernel/kernel/kernel.h"
#include "lib/transport_primitives/loopback_testutil.h"
#include "raft/distributed_coordinator.h"
#include "consensus/records.h"
#include "lib/rt/block_on.h"
#include "lib/transport_primitives/channel.h"
#include "proto/raft.pb.h"
#include "raft/federation/distributed_locks.h"
#include "raft/proto/messages.h"
#include "raft/raft/command.h"
#include "raft/raft/state_machine.h"
#include "raft/raft/storage.h"
#include "raft/storage/vesk_store.h"
#include "transport/grpc/unary_call.h"
#include "raft/zone_manager.h"
#include "raft/zone_meta_store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using torvi::kernel::FileMetadata;
using torvi::kernel::LocalMetaStore;
using torvi::raft::ZoneManager;
using torvi::raft::ZoneMetaStore;

constexpr int kOps = 200;
constexpr int kRounds = 5;

int fail(const std::string& what) {
  std::fprintf(stderr, "zone_metastore_bench: %s\n", what.c_str());
  return 1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Runs `op(i)` for i in [0, kOps) and answers the p50 latency in microseconds, or a negative
// number when an operation failed.
// A loaded machine can cost a zone its leader for a moment (a proposal is dropped): such an
// operation is retried a few times and its time not counted; the retries are reported.
int g_retries = 0;

double p50_us(const std::function<bool(int)>& op) {
  std::vector<double> us;
  us.reserve(kOps);
  for (int i = 0; i < kOps; ++i) {
    bool done = false;
    for (int attempt = 0; attempt < 20 && !done; ++attempt) {
      const auto start = Clock::now();
      if (op(i)) {
        if (attempt == 0)
          us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        done = true;
      } else {
        ++g_retries;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    if (!done) return -1;
  }
  return us.empty() ? -1 : median(std::move(us));
}

// One comparison: each side is a fresh measurement (its own keys) returning a p50.
bool compare(const char* what, const std::function<double(int round)>& ours,
             const std::function<double(int round)>& anchor, const char* goal) {
  if (ours(-1) < 0 || anchor(-1) < 0) return false;  // warm-up
  std::vector<double> ratios, ours_p50, anchor_p50;
  for (int r = 0; r < kRounds; ++r) {
    double a = 0, b = 0;
    if (r % 2) {
      a = ours(r);
      b = anchor(r);
    } else {
      b = anchor(r);
      a = ours(r);
    }
    if (a < 0 || b < 0) return false;
    ours_p50.push_back(a);
    anchor_p50.push_back(b);
    ratios.push_back(a / b);
  }
  std::printf(
      "%-44s ours p50 %9.1f us  anchor p50 %9.1f us  ratio min %.3f median %.3f  (goal %s)\n", what,
      median(ours_p50), median(anchor_p50), *std::min_element(ratios.begin(), ratios.end()),
      median(ratios), goal);
  return true;
}

FileMetadata row(const std::string& path) {
  FileMetadata m;
  m.path = path;
  m.size = 42;
  m.version = 1;
  m.content_id = "0123456789abcdef0123456789abcdef";
  m.created_at_ms = 1'700'000'000'000;
  m.modified_at_ms = 1'700'000'000'000;
  return m;
}

std::string key(const char* side, int round, int i) {
  return "/bench/" + std::string(side) + "-" + std::to_string(round + 1) + "-" + std::to_string(i);
}

struct Node {
  std::shared_ptr<ZoneManager> zm;
  std::string address;
  std::uint64_t id = 0;
};

// The follower's half of the floor: a log store of its own, written by the floor method's handler
// on the node server's call thread.
constexpr const char* kFloorMethod = "/torvi.bench.Floor/Append";
// The quorum floor's append: acknowledged by a call of the follower's own, then applied once known
// committed.
constexpr const char* kReplicateMethod = "/torvi.bench.Floor/Replicate";
// A follower's acknowledgement, served by the leader's node server.
constexpr const char* kAckMethod = "/torvi.bench.Floor/Ack";

// Where the leader's node server puts the acknowledgements it receives: the highest index each
// follower has stored.
struct AckBox {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::uint64_t, std::uint64_t> stored;
  // Waits until `quorum` followers stored `index`; false after 10 s.
  bool wait(std::uint64_t index, std::size_t quorum) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] {
      std::size_t n = 0;
      for (const auto& [id, at] : stored) n += at >= index ? 1 : 0;
      return n >= quorum;
    });
  }
};

struct FloorLog {
  std::unique_ptr<torvi::raft::RaftStorage> storage;
  std::mutex mu;
  std::vector<double> store_us;  // each stored append's commit, for the floor's parts
  // The follower's state machine for the quorum floor, and the stored commands it has not applied.
  std::uint64_t id = 0;
  std::mutex apply_mu;  // one apply at a time
  std::optional<torvi::raft::FullStateMachine> sm;
  std::mutex unapplied_mu;
  std::map<std::uint64_t, torvi::raft::Command> unapplied;
  // Set by a failed acknowledgement or apply; shared with the acknowledgements' callbacks, which
  // may finish after the log store is gone.
  std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);
  // The channel its acknowledgements go out on, made at the first one.
  std::mutex ack_mu;
  std::string ack_address;
  std::unique_ptr<grpc::GenericStub> ack_stub;
};

// Sends a follower's acknowledgement as a call of its own, without waiting for its answer.
void send_ack(FloorLog& log, const std::string& leader_address, std::string body) {
  grpc::GenericStub* stub = nullptr;
  {
    std::lock_guard lock(log.ack_mu);
    if (!log.ack_stub || log.ack_address != leader_address) {
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      log.ack_stub = std::make_unique<grpc::GenericStub>(
          grpc::CreateCustomChannel(leader_address, grpc::InsecureChannelCredentials(), args));
      log.ack_address = leader_address;
    }
    stub = log.ack_stub.get();
  }
  struct Call {
    grpc::ClientContext ctx;
    grpc::ByteBuffer request;
    grpc::ByteBuffer reply;
  };
  auto* call = new Call;
  call->ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::Slice slice(body);
  call->request = grpc::ByteBuffer(&slice, 1);
  stub->UnaryCall(&call->ctx, kAckMethod, grpc::StubOptions(), &call->request, &call->reply,
                  [call, failed = log.failed](grpc::Status status) {
                    if (!status.ok()) failed->store(true);
                    delete call;
                  });
}

// The floor's caller: the least a C++ program does for a unary call (a generic stub per server, one
// completion queue, no runtime, no futures), so that the floor holds the servers' work and not a
// client's. A call sent to several servers returns at the first `quorum` answers; the others are
// collected (and must have succeeded too) before the next call goes out.
class FloorClient {
 public:
  using Answered = std::function<bool(const grpc::Status&, const std::string&)>;
  explicit FloorClient(const std::vector<std::string>& addresses) {
    for (const auto& a : addresses) {
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      stubs_.push_back(std::make_unique<grpc::GenericStub>(
          grpc::CreateCustomChannel(a, grpc::InsecureChannelCredentials(), args)));
    }
  }
  ~FloorClient() {
    (void)collect();
    reap(true);
    cq_.Shutdown();
    fired_cq_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
    }
    while (fired_cq_.Next(&tag, &ok)) {
    }
  }
  bool send(const std::string& method, const std::string& body, const std::vector<std::size_t>& servers,
            std::size_t quorum, Answered answered) {
    return start(method, body, servers, std::move(answered)) && wait(quorum);
  }
  // The two halves of send: the caller may work between them while the calls are out.
  bool start(const std::string& method, const std::string& body, const std::vector<std::size_t>& servers,
             Answered answered) {
    if (!collect()) return false;
    answered_ = std::move(answered);
    for (std::size_t s : servers) {
      auto call = std::make_unique<Call>();
      call->ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
      grpc::Slice slice(body);
      grpc::ByteBuffer request(&slice, 1);
      call->rpc = stubs_[s]->PrepareUnaryCall(&call->ctx, method, request, &cq_);
      call->rpc->StartCall();
      call->rpc->Finish(&call->reply, &call->status, call.get());
      calls_.push_back(std::move(call));
    }
    outstanding_ = calls_.size();
    return true;
  }
  // Starts the calls without waiting for their answers; those are reaped later (a failed one
  // makes a later fire or the destructor report false).
  bool fire(const std::string& method, const std::string& body, const std::vector<std::size_t>& servers) {
    reap(false);
    for (std::size_t s : servers) {
      auto call = std::make_unique<Call>();
      call->ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
      grpc::Slice slice(body);
      grpc::ByteBuffer request(&slice, 1);
      call->rpc = stubs_[s]->PrepareUnaryCall(&call->ctx, method, request, &fired_cq_);
      call->rpc->StartCall();
      call->rpc->Finish(&call->reply, &call->status, call.get());
      Call* tag = call.get();
      fired_.emplace(tag, std::move(call));
    }
    return !fire_failed_;
  }
  bool wait(std::size_t quorum) {
    bool ok = true;
    for (std::size_t got = 0; got < quorum; ++got) ok = next() && ok;
    return ok;
  }

 private:
  struct Call {
    grpc::ClientContext ctx;
    grpc::ByteBuffer reply;
    grpc::Status status;
    std::unique_ptr<grpc::GenericClientAsyncResponseReader> rpc;
  };
  bool next() {
    void* tag = nullptr;
    bool ok = false;
    if (!cq_.Next(&tag, &ok)) return false;
    --outstanding_;
    auto* call = static_cast<Call*>(tag);
    std::string bytes;
    std::vector<grpc::Slice> slices;
    if (ok && call->reply.Dump(&slices).ok()) {
      for (const auto& sl : slices) bytes.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
    }
    return ok && answered_(call->status, bytes);
  }
  bool collect() {
    bool ok = true;
    while (outstanding_ > 0) ok = next() && ok;
    calls_.clear();
    return ok;
  }
  // Takes the answers of fired calls that are in (all of them with `all`).
  void reap(bool all) {
    while (!fired_.empty()) {
      void* tag = nullptr;
      bool ok = false;
      const auto deadline = all ? std::chrono::system_clock::now() + std::chrono::seconds(15)
                                : std::chrono::system_clock::now();
      if (fired_cq_.AsyncNext(&tag, &ok, deadline) != grpc::CompletionQueue::GOT_EVENT) return;
      auto it = fired_.find(static_cast<Call*>(tag));
      if (it == fired_.end()) continue;
      if (!ok || !it->second->status.ok()) fire_failed_ = true;
      fired_.erase(it);
    }
  }
  std::vector<std::unique_ptr<grpc::GenericStub>> stubs_;
  grpc::CompletionQueue cq_;
  grpc::CompletionQueue fired_cq_;
  std::map<Call*, std::unique_ptr<Call>> fired_;
  bool fire_failed_ = false;
  std::vector<std::unique_ptr<Call>> calls_;
  std::size_t outstanding_ = 0;
  Answered answered_;
};

torvi::raft::ExtraServiceRoutes floor_routes(std::shared_ptr<FloorLog> log, std::shared_ptr<AckBox> acks) {
  return [log, acks](torvi::transport::RouteTable& routes) {
    routes.add_prefix("/torvi.bench.Floor/", [log, acks](grpc::GenericServerContext* ctx) {
      const std::string method = ctx->method();
      return torvi::transport::start_unary_call(
          ctx, torvi::raft::StepMessageRequest::descriptor(),
          [log, acks, method](std::shared_ptr<torvi::transport::CallContext> call) {
            const auto& req = call->request_as<torvi::raft::StepMessageRequest>();
            torvi::raft::StepMessageResponse r;
            auto m = torvi::consensus::Message::decode(req.message());
            if (!m) {
              r.set_success(false);
              r.set_error(m.error().to_string());
              call->reply(r);
              return;
            }
            if (method == kAckMethod) {
              {
                std::lock_guard lock(acks->mu);
                auto& at = acks->stored[m->from];
                at = std::max(at, m->index);
              }
              acks->cv.notify_all();
              r.set_success(true);
              call->reply(r);
              return;
            }
            const bool replicate = method == kReplicateMethod;
            {
              std::lock_guard lock(log->mu);
              const torvi::consensus::HardState hs{m->term, m->from, m->commit, {}};
              const auto start = Clock::now();
              auto stored = log->storage->persist_ready(m->entries, hs);
              if (!replicate) {
                log->store_us.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - start).count());
              }
              r.set_success(stored.has_value());
              if (!stored) r.set_error(stored.error().to_string());
              if (stored && replicate) {
                std::lock_guard unapplied_lock(log->unapplied_mu);
                for (const auto& e : m->entries) {
                  auto c = torvi::raft::decode_command(
                      std::span(reinterpret_cast<const std::uint8_t*>(e.data.data()), e.data.size()));
                  if (c) log->unapplied.emplace(e.index, std::move(*c));
                }
              }
            }
            if (!replicate || !r.success()) {
              call->reply(r);
              return;
            }
            torvi::consensus::Message ack;
            ack.msg_type = torvi::consensus::MessageType::MsgAppendResponse;
            ack.from = log->id;
            ack.to = m->from;
            ack.term = m->term;
            ack.index = m->entries.empty() ? m->index : m->entries.back().index;
            torvi::raft::StepMessageRequest ack_req;
            ack_req.set_zone_id(req.zone_id());
            ack_req.set_message(ack.encode());
            send_ack(*log, req.sender_address(), ack_req.SerializeAsString());
            call->reply(r);
            // What the leader had committed when it sent this append is applied now, after the
            // answer, as a follower applies behind its acknowledgements.
            std::lock_guard apply_lock(log->apply_mu);
            std::vector<torvi::raft::IndexedCommand> batch;
            {
              std::lock_guard unapplied_lock(log->unapplied_mu);
              for (auto it = log->unapplied.begin(); it != log->unapplied.end() && it->first <= m->commit;) {
                batch.push_back(torvi::raft::IndexedCommand{it->first, std::move(it->second)});
                it = log->unapplied.erase(it);
              }
            }
            if (!batch.empty() && log->sm && log->sm->apply_batch(batch).size() != batch.size()) log->failed->store(true);
          },
          torvi::transport::UnaryLimits{});
    });
  };
}

std::optional<Node> open_node(const fs::path& dir, std::uint64_t id,
                              std::optional<torvi::raft::ExtraServiceRoutes> extra) {
  Node n;
  n.id = id;
  const int port = torvi::testutil::free_port();
  n.address = "127.0.0.1:" + std::to_string(port);
  auto m = ZoneManager::with_node_id_opts("bench-" + std::to_string(id), id,
                                          dir / ("n" + std::to_string(id)), {}, n.address,
                                          std::nullopt, n.address, std::move(extra), std::nullopt);
  if (!m) {
    std::fprintf(stderr, "zone_metastore_bench: %s\n", m.error().to_string().c_str());
    return std::nullopt;
  }
  n.zm = *m;
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (!torvi::testutil::accepts_connections(port) && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::err);
  std::vector<std::string> picked;
  long stat_loop = 0;
  long put1_loop = 0;
  long put3_loop = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "stat-loop" && i + 1 < argc) {
      stat_loop = std::atol(argv[++i]);
    } else if (a == "put1-loop" && i + 1 < argc) {
      put1_loop = std::atol(argv[++i]);
    } else if (a == "put3-loop" && i + 1 < argc) {
      put3_loop = std::atol(argv[++i]);
    } else if (a == "put" || a == "get" || a == "lock" || a == "stat") {
      picked.push_back(a);
    } else {
      return fail("unknown argument '" + a +
                  "' (put, get, lock, stat, stat-loop N, put1-loop N, put3-loop N)");
    }
  }
  auto wants = [&](const char* row) {
    if (stat_loop > 0 || put1_loop > 0 || put3_loop > 0) return false;
    return picked.empty() || std::find(picked.begin(), picked.end(), row) != picked.end();
  };
  const fs::path dir = fs::current_path() / "zone_metastore_bench.tmp";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  int status = 0;
  {
    std::vector<Node> nodes;
    // One log store per node for the floor's appends, and one for the caller's own copy.
    std::vector<std::shared_ptr<FloorLog>> floor_logs;
    for (int i = 0; i <= 3; ++i) {
      auto storage = torvi::raft::RaftStorage::open(dir / ("floor-log-" + std::to_string(i)));
      if (!storage) return fail("floor log store: " + storage.error().to_string());
      floor_logs.push_back(std::make_shared<FloorLog>());
      floor_logs.back()->storage = std::move(*storage);
      floor_logs.back()->id = static_cast<std::uint64_t>(i);
      auto store = torvi::raft::VeskStore::open(dir / ("floor-apply-" + std::to_string(i) + ".vesk"));
      if (!store) return fail("floor apply store: " + store.error().to_string());
      auto sm = torvi::raft::FullStateMachine::create(*store);
      if (!sm) return fail("floor state machine: " + sm.error().to_string());
      floor_logs.back()->sm.emplace(std::move(*sm));
    }
    auto acks = std::make_shared<AckBox>();
    // A single-replica profiling loop runs on one node alone, so that no other replica's traffic
    // shares its threads.
    const std::uint64_t node_count = stat_loop > 0 || put1_loop > 0 ? 1 : 3;
    for (std::uint64_t id = 1; id <= node_count; ++id) {
      auto n = open_node(dir, id, floor_routes(floor_logs[id], acks));
      if (!n) return fail("zone manager did not open");
      nodes.push_back(*n);
    }
    for (auto& n : nodes) {
      std::vector<std::string> others;
      for (auto& o : nodes) {
        if (o.id != n.id) others.push_back(std::to_string(o.id) + "@" + o.address);
      }
      if (auto z = n.zm->create_zone("trio", others); !z) return fail(z.error().to_string());
    }
    auto solo = nodes[0].zm->create_zone("solo", {});
    if (!solo || !(*solo)->wait_for_leader(std::chrono::seconds(10)))
      return fail("solo zone has no leader");
    std::shared_ptr<torvi::raft::ZoneHandle> trio;
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (!trio && Clock::now() < end) {
      for (auto& n : nodes) {
        auto h = n.zm->get_zone("trio");
        if (h && h->is_leader()) trio = h;
      }
      if (!trio) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!trio) return fail("trio zone has no leader");
    auto rt = trio->runtime();

    auto local = LocalMetaStore::open(dir / "local.vesk");
    LocalMetaStore::Options no_cache;
    no_cache.row_cache_bytes = 0;
    auto local_uncached = LocalMetaStore::open(dir / "local-uncached.vesk", no_cache);
    if (!local || !local_uncached) return fail("local metastore did not open");

    auto trio_store = ZoneMetaStore::create(trio->node(), rt, "/");
    auto solo_store = ZoneMetaStore::create((*solo)->node(), (*solo)->runtime(), "/");
    auto put_with = [](torvi::kernel::MetaStore& s, const char* side) {
      return [&s, side](int round) {
        return p50_us([&](int i) {
          return s.put(key(side, round, i), row(key(side, round, i))).has_value();
        });
      };
    };
    bool ok = true;
    // A profiling loop: `n` puts one after the other, their p50 printed.
    auto put_loop = [](ZoneMetaStore& s, const char* side, long n, const char* what) {
      std::vector<double> us;
      for (long i = 0; i < n; ++i) {
        const std::string p = key(side, 0, static_cast<int>(i));
        const auto start = Clock::now();
        if (!s.put(p, row(p))) return false;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      std::printf("%ld %s puts, p50 %.1f us\n", n, what, median(us));
      return true;
    };
    if (put1_loop > 0 && !put_loop(*solo_store, "loop", put1_loop, "single-replica"))
      return fail("single-replica put");
    if (put3_loop > 0 && !put_loop(*trio_store, "loop3", put3_loop, "3-replica")) return fail("3-replica put");
    if (wants("put")) {
      ok = ok && compare("put, 3-replica zone vs LocalMetaStore", put_with(*trio_store, "p3"),
                         put_with(**local, "lp3"), "<= 3x");
      // The floor: an append stored by a follower and answered over its node server, then the
      // apply's commit.
      std::vector<std::string> follower_addresses;
      std::string leader_address;
      for (auto& n : nodes) {
        auto h = n.zm->get_zone("trio");
        if (h && !h->is_leader()) follower_addresses.push_back(n.address);
        if (h && h->is_leader()) leader_address = n.address;
      }
      if (follower_addresses.size() != 2) return fail("trio zone has not two followers");
      auto apply_store = torvi::raft::VeskStore::open(dir / "floor-apply.vesk");
      if (!apply_store) return fail("floor apply store: " + apply_store.error().to_string());
      auto apply_sm = torvi::raft::FullStateMachine::create(*apply_store);
      if (!apply_sm) return fail("floor state machine: " + apply_sm.error().to_string());
      std::vector<std::string> follower_targets;
      for (const auto& address : follower_addresses) follower_targets.push_back(address);
      FloorClient client(follower_targets);
      auto answered = [](const grpc::Status& status, const std::string& body) {
        torvi::raft::StepMessageResponse resp;
        return status.ok() && resp.ParseFromArray(body.data(), static_cast<int>(body.size())) && resp.success();
      };
      std::uint64_t floor_index = 0;
      std::vector<double> call_us, apply_us;  // the single floor's parts
      auto floor = [&](const char* side, bool quorum) {
        return [&, side, quorum](int round) {
          return p50_us([&](int i) {
            const std::string p = key(side, round, i);
            const std::string encoded = torvi::raft::proto::encode_file_metadata(
                torvi::raft::to_zone_message(row(p), p));
            const torvi::raft::Command command =
                torvi::raft::Command::SetMetadata{p, torvi::raft::ByteString(encoded.begin(), encoded.end())};
            const auto data = torvi::raft::encode_command(command);
            const std::uint64_t index = ++floor_index;
            torvi::consensus::Message append;
            append.msg_type = torvi::consensus::MessageType::MsgAppend;
            append.from = 1;
            append.to = 2;
            append.term = 2;
            append.log_term = 2;
            append.index = index - 1;
            append.commit = index - 1;
            torvi::consensus::Entry e;
            e.term = 2;
            e.index = index;
            e.data.assign(data.begin(), data.end());
            append.entries.push_back(std::move(e));
            torvi::raft::StepMessageRequest req;
            req.set_zone_id("trio");
            req.set_message(append.encode());
            req.set_sender_address(leader_address);
            if (!quorum) {
              const auto start = Clock::now();
              if (!client.send(kFloorMethod, req.SerializeAsString(), {0}, 1, answered)) return false;
              call_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            } else {
              // Both followers get the append while the caller stores it in its own log store; the
              // first acknowledgement in makes the quorum.
              if (!client.fire(kReplicateMethod, req.SerializeAsString(), {0, 1})) return false;
              {
                std::lock_guard lock(floor_logs[0]->mu);
                const torvi::consensus::HardState hs{2, 1, index - 1, {}};
                if (!floor_logs[0]->storage->persist_ready(append.entries, hs)) return false;
              }
              if (!acks->wait(index, 1)) return false;
            }
            const auto start = Clock::now();
            auto applied = apply_sm->apply(index, command);
            if (!quorum) apply_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            return applied.has_value() && !std::any_of(floor_logs.begin(), floor_logs.end(), [](const auto& l) {
                     return l->failed->load();
                   });
          });
        };
      };
      ok = ok && compare("floor: 1 stored append over gRPC + 1 apply", floor("fl3", false),
                         put_with(**local, "lfl"), "reported");
      if (ok) {
        // Where the single floor goes: the call (its handler's store inside), that store as the
        // follower timed it, the apply; and a bare round trip (a method the server does not serve,
        // answered by its gRPC layer) for scale.
        auto bare = p50_us([&](int) {
          return client.send("/torvi.bench.Floor0/None", "", {0}, 1, [](const grpc::Status& status, const std::string&) {
            return status.error_code() == grpc::StatusCode::UNIMPLEMENTED;
          });
        });
        std::vector<double> store_us;
        for (int n = 1; n <= 3; ++n) {
          std::lock_guard lock(floor_logs[n]->mu);
          store_us.insert(store_us.end(), floor_logs[n]->store_us.begin(), floor_logs[n]->store_us.end());
        }
        std::printf("  floor parts p50: call %.1f us (follower's log store %.1f us inside), apply %.1f us; "
                    "bare round trip %.1f us\n",
                    median(call_us), median(store_us), median(apply_us), bare);
      }
      ok = ok && compare("floor, quorum of 3: own store + 2 appends", floor("fq3", true),
                         put_with(**local, "lfq"), "reported");
      ok = ok && compare("put, 3-replica zone vs its quorum floor", put_with(*trio_store, "pq3"), floor("fqq", true),
                         "<= 1.3x");
      ok = ok && compare("put, single-replica zone vs LocalMetaStore", put_with(*solo_store, "p1"),
                         put_with(**local, "lp1"), "<= 2.5x");
    }

    // Reads of rows that exist: cached (read once before) and uncached (a fresh store, or the
    // local store without its cache).
    if (wants("get")) {
      if (p50_us([&](int i) {
            return trio_store->put(key("g", 0, i), row(key("g", 0, i))).has_value();
          }) < 0 ||
          p50_us([&](int i) {
            return (*local)->put(key("g", 0, i), row(key("g", 0, i))).has_value();
          }) < 0 ||
          p50_us([&](int i) {
            return (*local_uncached)->put(key("g", 0, i), row(key("g", 0, i))).has_value();
          }) < 0) {
        return fail("seed puts");
      }
      auto get_with = [](torvi::kernel::MetaStore& s) {
        return [&s](int) {
          return p50_us([&](int i) {
            auto r = s.get(key("g", 0, i));
            return r && r->has_value();
          });
        };
      };
      for (int i = 0; i < kOps; ++i) {
        (void)trio_store->get(key("g", 0, i));
        (void)(*local)->get(key("g", 0, i));
      }
      ok = ok && compare("cached get vs LocalMetaStore cached get", get_with(*trio_store),
                         get_with(**local), "<= 1.5x");
      ok = ok && compare(
                     "uncached get vs LocalMetaStore uncached get",
                     [&](int) {
                       auto fresh = ZoneMetaStore::create(trio->node(), rt, "/");
                       return get_with(*fresh)(0);
                     },
                     get_with(**local_uncached), "<= 4x");
    }

    // Locks on the 3-replica zone: an acquire and its release beside two puts.
    if (wants("lock")) {
      auto dlocks = torvi::raft::federation::DistributedLocks::create(
          trio->node(), rt, std::make_shared<torvi::contracts::GuardedLockState>());
      auto lock_pair = [](torvi::contracts::Locks& l, const char* side) {
        return [&l, side](int round) {
          return p50_us([&](int i) {
            static int attempt = 0;
            const std::string path = key(side, round, i) + "." + std::to_string(++attempt);
            auto a = l.acquire(path, "bench", 1, 60, "bench");
            if (!a || !*a) {
              std::fprintf(stderr, "acquire %s: %s\n", path.c_str(),
                           a ? "refused" : a.error().c_str());
              return false;
            }
            auto r = l.release(path, "bench");
            if (!r || !*r) {
              std::fprintf(stderr, "release %s: %s\n", path.c_str(),
                           r ? "not held" : r.error().c_str());
              return false;
            }
            return true;
          });
        };
      };
      auto two_puts = [&](int round) {
        return p50_us([&](int i) {
          const std::string p = key("tp", round, i);
          return trio_store->put(p, row(p)).has_value() &&
                 trio_store->put(p + "x", row(p + "x")).has_value();
        });
      };
      ok = ok && compare("lock acquire+release vs two puts, 3 replicas", lock_pair(*dlocks, "dl"),
                         two_puts, "<= 1.2x");
      torvi::kernel::LocalLocks local_locks(std::make_shared<torvi::contracts::GuardedLockState>());
      ok = ok && compare("LocalLocks pair vs LocalMetaStore put (reported)",
                         lock_pair(local_locks, "ll"), put_with(**local, "lput"), "reported");
    }

    // Kernel stat of a warm file: "/" on a host directory with the LocalMetaStore, /z on the
    // single-replica zone.
    if (wants("stat") || stat_loop > 0) {
      if (auto root = nodes[0].zm->create_zone("root", {});
          !root || !(*root)->wait_for_leader(std::chrono::seconds(10))) {
        return fail("root zone has no leader");
      }
      auto k = torvi::kernel::Kernel::create();
      if (!k->set_metastore_path(dir / "kernel-meta.vesk")) return fail("kernel metastore");
      auto backend = torvi::backends::PathLocalBackend::create(dir / "files", false);
      if (!backend) return fail("host backend");
      auto cache = torvi::backends::PathLocalBackend::create(dir / "federation-cache", false);
      if (!cache) return fail("federation cache");
      k->set_federation_cache(*cache);
      torvi::kernel::SetattrRequest mount;
      mount.path = "/";
      mount.entry_type = torvi::kernel::DT_MOUNT;
      mount.zone_id = "root";
      mount.backend_name = "path_local";
      mount.backend = *backend;
      if (!k->sys_setattr(std::move(mount))) return fail("root mount");
      auto coord = torvi::raft::RaftDistributedCoordinator::create();
      coord->install_with_kernel(nodes[0].zm, nodes[0].zm->runtime_handle(), nodes[0].address, k,
                                 nullptr);
      if (!nodes[0].zm->mount("root", "/z", "solo", true)) return fail("zone mount");
      const auto wired_by = Clock::now() + std::chrono::seconds(10);
      while (coord->mounts_of("solo").empty() && Clock::now() < wired_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (coord->mounts_of("solo").empty()) return fail("zone mount not wired");
      auto ctx =
          torvi::contracts::OperationContext::make("bench", "root", false, std::nullopt, false);
      if (!k->sys_write_one("/z/warm", ctx, "warm", 0, true) ||
          !k->sys_write_one("/warm", ctx, "warm", 0, true)) {
        return fail("kernel write");
      }
      auto stat_of = [&](const char* path) {
        return [&k, path](int) {
          return p50_us([&](int) {
            auto s = k->sys_stat(path, "root");
            return s.has_value() && s->size == 4;
          });
        };
      };
      if (stat_loop > 0) {
        const auto start = Clock::now();
        for (long i = 0; i < stat_loop; ++i) {
          auto s = k->sys_stat("/z/warm", "root");
          if (!s || s->size != 4) return fail("zone-mount stat");
        }
        std::printf(
            "%ld zone-mount stats, %.3f us each\n", stat_loop,
            std::chrono::duration<double, std::micro>(Clock::now() - start).count() / stat_loop);
      } else {
        ok = ok && compare("kernel stat, zone mount vs local mount", stat_of("/z/warm"),
                           stat_of("/warm"), "<= 1.5x");
      }
      coord.reset();
      k.reset();
    }

    std::printf("operations retried after a dropped proposal: %d\n", g_retries);
    if (!ok) status = fail("a measured operation failed");
    for (auto& n : nodes) n.zm->shutdown();
  }
  fs::remove_all(dir, ec);
  return status;
}
