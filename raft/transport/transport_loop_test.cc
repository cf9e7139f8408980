#include "raft/transport/transport_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "lib/rt/block_on.h"
#include "raft/raft/driver_access_testutil.h"
#include "raft/raft/local_cluster.h"
#include "raft/transport/local_peer_network.h"
#include "raft/transport/log_sink_testutil.h"
#include "raft/transport/wait_testutil.h"
#include "raft/transport/zone_transport_service.h"
#include "vesk/crash_backend_testutil.h"

namespace torvi::raft {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using consensus::MessageType;

struct TempDir {
  TempDir()
      : path(std::filesystem::temp_directory_path() /
             ("torvi-loop-" + std::to_string(::getpid()) + "-" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()))) {
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

template <typename T>
bool ready(const std::future<T>& f) {
  return f.wait_for(0s) == std::future_status::ready;
}

Command set(std::string key, std::string value) {
  return Command::SetMetadata{std::move(key), ByteString(value.begin(), value.end())};
}

// The replicas of one zone, each driven by its own transport loop on one runtime, joined by the
// in-memory peer network (StepMessage into the receiver's driver channel, EC batches through
// last-writer-wins).
class LoopZone {
 public:
  struct Options {
    std::vector<std::uint64_t> ids = {1, 2, 3};
    TransportSettings settings;
    std::uint64_t snapshot_threshold = 0;
    std::set<std::uint64_t> witnesses;
    LocalZoneCluster::Options cluster;
    // When false the loops wait for start(): the zone can be driven by hand before (see
    // LocalZoneCluster::run_until) and requests queued for the loop's first turn.
    bool start_loops = true;
  };

  explicit LoopZone(Options o) : options_(std::move(o)) {
    auto r = rt::Runtime::create(rt::RuntimeOptions{.name = "loop-test", .worker_threads = 2});
    EXPECT_TRUE(r.has_value());
    runtime_ = std::move(*r);
    options_.cluster.dir = dir_.path;
    auto c = LocalZoneCluster::create(options_.cluster);
    EXPECT_TRUE(c.has_value());
    cluster_ = std::move(*c);
    EXPECT_TRUE(cluster_->found(options_.ids).has_value());
    net_->on_step([this](std::uint64_t, std::uint64_t to, StepMessageRequest req) -> asio::awaitable<StepMessageResponse> {
      StepMessageResponse reply;
      auto h = handle(to);
      auto m = consensus::Message::decode(req.message());
      if (!h || !m) {
        reply.set_success(false);
        reply.set_error("no such zone here");
        co_return reply;
      }
      auto sent = co_await h->send_step(std::move(*m));
      reply.set_success(sent.has_value());
      if (!sent) reply.set_error(sent.error().to_string());
      co_return reply;
    });
    if (options_.start_loops) {
      for (auto id : options_.ids) start(id);
    }
  }

  ~LoopZone() {
    for (auto id : options_.ids) stop(id);
    for (auto id : joined_) stop(id);
    cluster_.reset();
    runtime_->shutdown();
  }

  void start(std::uint64_t id) {
    auto& r = cluster_->replica(id);
    if (options_.snapshot_threshold) r.driver->set_snapshot_threshold(options_.snapshot_threshold);
    auto channel = DriverTestAccess::channel(*r.driver);
    auto loop_state_machine = r.driver->state_machine();
    auto loop = std::make_unique<TransportLoop>(std::move(r.driver), r.peers, net_->pool_for(id), options_.settings);
    loop->zone_id = "z1";
    loop->self_address = LocalZoneCluster::address_of(id);
    loop->witness = options_.witnesses.contains(id);
    auto [tx, rx] = rt::make_watch<bool>(false);
    Running run;
    run.cycles = loop->cycle_counter();
    run.readies = loop->ready_counter();
    run.appends = loop->append_counter();
    run.gathers = loop->gather_counter();
    run.stop = std::move(tx);
    run.done = spawn_transport_loop(runtime_->handle(), std::move(loop), std::move(rx));
    std::lock_guard lock(mu_);
    handles_[id] = r.handle;
    state_machines_[id] = loop_state_machine;
    channels_[id] = std::move(channel);
    running_[id] = std::move(run);
  }

  // Stops the replica's loop (bounded) and closes its files.
  void stop(std::uint64_t id) {
    Running run;
    {
      std::lock_guard lock(mu_);
      auto it = running_.find(id);
      if (it == running_.end()) return;
      run = std::move(it->second);
      running_.erase(it);
      handles_.erase(id);
      state_machines_.erase(id);  // the replica's files close with it
    }
    run.stop.send(true);
    if (run.done.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "loop " << id << " did not stop";
      std::abort();
    }
    if (cluster_->has(id)) cluster_->close_replica(id);
  }

  // Opens a replica that is not yet a member (no bootstrap) and starts its loop.
  void join(std::uint64_t id) {
    ASSERT_TRUE(cluster_->open_replica(id, true, options_.ids).has_value());
    joined_.push_back(id);
    start(id);
  }

  void reopen(std::uint64_t id) {
    ASSERT_TRUE(cluster_->open_replica(id, true, peers_of(id)).has_value());
    start(id);
  }

  std::shared_ptr<ZoneConsensus> handle(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = handles_.find(id);
    return it == handles_.end() ? nullptr : it->second;
  }

  std::optional<std::uint64_t> leader() {
    std::optional<std::uint64_t> best;
    std::uint64_t best_term = 0;
    for (auto id : options_.ids) {
      auto h = handle(id);
      if (!h || !h->is_leader()) continue;
      if (!best || h->term() > best_term) {
        best = id;
        best_term = h->term();
      }
    }
    return best;
  }

  std::uint64_t wait_leader() {
    std::optional<std::uint64_t> l;
    EXPECT_TRUE(eventually([&] { return (l = leader()).has_value(); }));
    return l.value_or(0);
  }

  std::future<ProposalReply> propose(std::uint64_t id, Command c) {
    auto h = handle(id);
    return runtime_->handle().spawn([h, c = std::move(c)]() -> asio::awaitable<ProposalReply> { co_return co_await h->propose(c); });
  }

  std::map<std::string, std::string> rows(std::uint64_t id) {
    auto h = handle(id);
    auto got = rt::block_on_via(runtime_->handle(), [h] {
      return h->with_state_machine([](const FullStateMachine& sm) { return sm.list_metadata(""); });
    });
    std::map<std::string, std::string> out;
    if (!got) return out;
    for (auto& [k, v] : *got) out[k] = std::string(v.begin(), v.end());
    return out;
  }

  // The replica's state machine behind its lock, as its loop was started with.
  std::shared_ptr<LockedStateMachine> state_machine(std::uint64_t id) {
    std::lock_guard lock(mu_);
    return state_machines_.at(id);
  }

  std::uint64_t cycles(std::uint64_t id) {
    std::lock_guard lock(mu_);
    return running_.at(id).cycles->load();
  }
  std::uint64_t readies(std::uint64_t id) {
    std::lock_guard lock(mu_);
    return running_.at(id).readies->load();
  }
  std::uint64_t appends(std::uint64_t id) {
    std::lock_guard lock(mu_);
    return running_.at(id).appends->load();
  }
  std::uint64_t gathers(std::uint64_t id) {
    std::lock_guard lock(mu_);
    return running_.at(id).gathers->load();
  }
  // Closes the replica's driver channel while its driver and loop live on.
  void close_channel(std::uint64_t id) {
    std::lock_guard lock(mu_);
    channels_.at(id)->close();
  }
  bool loop_ended(std::uint64_t id) {
    std::lock_guard lock(mu_);
    return ready(running_.at(id).done);
  }

  // Links between `a` and `b` fail at the dial, both ways.
  void cut(std::uint64_t a, std::uint64_t b) {
    net_->set_link(a, b, LinkBehaviour::dial_fail("cut"));
    net_->set_link(b, a, LinkBehaviour::dial_fail("cut"));
  }
  void heal(std::uint64_t a, std::uint64_t b) {
    net_->set_link(a, b, LinkBehaviour{});
    net_->set_link(b, a, LinkBehaviour{});
  }

  LocalPeerNetwork& net() { return *net_; }
  rt::Handle runtime() { return runtime_->handle(); }
  LocalZoneCluster& cluster() { return *cluster_; }

 private:
  struct Running {
    rt::WatchSender<bool> stop;
    std::future<void> done;
    std::shared_ptr<std::atomic<std::uint64_t>> cycles;
    std::shared_ptr<std::atomic<std::uint64_t>> readies;
    std::shared_ptr<std::atomic<std::uint64_t>> appends;
    std::shared_ptr<std::atomic<std::uint64_t>> gathers;
  };
  std::vector<std::uint64_t> peers_of(std::uint64_t id) const {
    std::vector<std::uint64_t> out;
    for (auto p : options_.ids) {
      if (p != id) out.push_back(p);
    }
    return out;
  }

  TempDir dir_;
  Options options_;
  std::vector<std::uint64_t> joined_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::unique_ptr<LocalZoneCluster> cluster_;
  std::shared_ptr<LocalPeerNetwork> net_ = LocalPeerNetwork::create();
  std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<ZoneConsensus>> handles_;
  std::map<std::uint64_t, Running> running_;
  std::map<std::uint64_t, std::shared_ptr<DriverChannel>> channels_;
  std::map<std::uint64_t, std::shared_ptr<LockedStateMachine>> state_machines_;
};

// Proposes keys /k<from>.. on `leader` in waves that fit the driver channel (each proposal also
// brings one append response per follower into it); every one must succeed.
void propose_many(LoopZone& z, std::uint64_t leader, int from, int n) {
  constexpr int kWave = 32;
  int failed = 0;
  std::string first_error;
  for (int base = from; base < from + n; base += kWave) {
    std::vector<std::future<ProposalReply>> wave;
    for (int i = base; i < std::min(base + kWave, from + n); ++i) {
      wave.push_back(z.propose(leader, set("/k" + std::to_string(i), std::to_string(i))));
    }
    for (auto& f : wave) {
      ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
      auto r = f.get();
      if (!r && failed++ == 0) first_error = r.error().to_string();
    }
  }
  EXPECT_EQ(failed, 0) << first_error;
}

// Options for tests that are about replication, not elections: a leader that keeps its place
// while a busy machine makes the loops wait for a core.
LoopZone::Options patient() {
  LoopZone::Options o;
  o.cluster.election_tick = LocalZoneCluster::kPatientElectionTick;
  return o;
}

TEST(TransportLoop, ThreeLoopsElectReplicateAndAgree) {
  testing::LogSink sink;
  LoopZone z(patient());
  const auto leader = z.wait_leader();
  ASSERT_NE(leader, 0u);
  EXPECT_GE(sink.count("info Transport loop started (zone=z1, tick_interval=10ms, peers=2)"), 3);
  propose_many(z, leader, 0, 2000);
  ASSERT_TRUE(eventually([&] { return z.rows(1).size() == 2000 && z.rows(2).size() == 2000 && z.rows(3).size() == 2000; }));
  EXPECT_EQ(z.rows(1), z.rows(2));
  EXPECT_EQ(z.rows(1), z.rows(3));
  EXPECT_EQ(sink.count("advance() error"), 0);
}

TEST(TransportLoop, AFollowerCutOffCatchesUpBySnapshot) {
  testing::LogSink sink;
  LoopZone::Options o = patient();
  o.snapshot_threshold = 64;
  LoopZone z(o);
  auto leader = z.wait_leader();
  const std::uint64_t lagging = leader == 3 ? 2 : 3;
  const std::uint64_t other = 6 - leader - lagging;
  z.cut(leader, lagging);
  z.cut(other, lagging);
  propose_many(z, leader, 0, 500);
  // The loop compacts after it applied, which may be just after the last proposal's answer.
  EXPECT_TRUE(eventually([&] { return sink.count("info raft SC log snapshot+compact") >= 1; }));
  z.heal(leader, lagging);
  z.heal(other, lagging);
  ASSERT_TRUE(eventually([&] { return z.rows(lagging).size() == 500; }));
  EXPECT_EQ(z.rows(lagging), z.rows(leader));
  EXPECT_GE(sink.count("info Applying snapshot from leader"), 1);
}

TEST(TransportLoop, ALoopShutDownAndReopenedResumes) {
  testing::LogSink sink;
  LoopZone z({});
  auto leader = z.wait_leader();
  propose_many(z, leader, 0, 50);
  const std::uint64_t follower = leader == 1 ? 2 : 1;
  ASSERT_TRUE(eventually([&] { return z.rows(follower).size() == 50; }));
  z.stop(follower);
  EXPECT_GE(sink.count("info Transport loop shutting down"), 1);
  propose_many(z, leader, 50, 50);
  z.reopen(follower);
  ASSERT_TRUE(eventually([&] { return z.rows(follower).size() == 100; }));
  EXPECT_EQ(z.rows(follower), z.rows(leader));
}

TEST(TransportLoop, QuorumWarningsOnlyWhenTheMajorityIsLost) {
  testing::LogSink sink;
  LoopZone::Options o;
  o.settings.quorum_unreachable_after = 300ms;
  o.settings.quorum_run_ends_after = 5s;
  LoopZone z(o);
  const auto leader = z.wait_leader();
  const std::uint64_t a = leader == 1 ? 2 : 1;
  const std::uint64_t b = 6 - leader - a;
  // One voter down: its failures are reported, the majority holds, nothing is said.
  z.stop(a);
  const auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return std::chrono::steady_clock::now() - since > 900ms; }));
  EXPECT_GE(sink.count("Raft message send failed: send to node " + std::to_string(a)), 10);
  EXPECT_EQ(sink.count("BLOCK QUORUM"), 0);
  // Both down: each voter named once, with its address and the counts.
  z.stop(b);
  ASSERT_TRUE(eventually([&] { return sink.count("BLOCK QUORUM") >= 2; }));
  const std::string text =
      "warning voter unreachable long enough to BLOCK QUORUM — this zone cannot commit (safe_commit stalls). Most "
      "common cause: a stale-identity join (a node that changed its node_id after joining, or rejoined a re-founded "
      "zone — identity.json survives data-dir wipes). Fix: `torvid-cluster remove-voter <peer_addr> <zone>` to drop "
      "the dead voter, or re-found with a fresh --identity-dir on EVERY node. zone=z1 voter=";
  for (auto v : {a, b}) {
    const std::string fields =
        text + std::to_string(v) + " voter_addr=" + LocalZoneCluster::address_of(v) + " unreachable_secs=";
    EXPECT_EQ(sink.count(fields), 1) << v;
  }
  EXPECT_EQ(sink.count(" voters=3 quorum=2"), 2);
  const auto later = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return std::chrono::steady_clock::now() - later > 300ms; }));
  EXPECT_EQ(sink.count("BLOCK QUORUM"), 2);
}

// An idle zone's loops wake for their timeouts and messages, not for every tick: a follower runs
// about once per heartbeat (every third tick). Asleep between heartbeats, its election timer still
// fires when they stop, and a leader cut off from both followers still steps down by its quorum
// check.
TEST(TransportLoop, AnIdleZoneWakesForHeartbeatsNotTicksAndStillElects) {
  LoopZone z(patient());
  const auto leader = z.wait_leader();
  ASSERT_NE(leader, 0u);
  const std::uint64_t a = leader == 1 ? 2 : 1;
  const std::uint64_t b = 6 - leader - a;
  // Settled: the followers acknowledged the leader's first entry.
  ASSERT_TRUE(eventually(
      [&] { return z.handle(a)->commit_index() >= 1 && z.handle(b)->commit_index() >= 1; }));
  const std::uint64_t before = z.cycles(a);
  const auto since = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  const double per_second = static_cast<double>(z.cycles(a) - before) / seconds;
  // 100 ticks a second; a heartbeat every 30 ms.
  EXPECT_LT(per_second, 60) << "follower " << a << " ran " << per_second << " cycles a second";
  ASSERT_EQ(z.leader(), leader);

  const std::uint64_t term = z.handle(leader)->term();
  z.cut(leader, a);
  z.cut(leader, b);
  ASSERT_TRUE(eventually([&] { return !z.handle(leader)->is_leader(); }));
  ASSERT_TRUE(eventually([&] { return z.handle(a)->is_leader() || z.handle(b)->is_leader(); }));
  EXPECT_GT(std::max(z.handle(a)->term(), z.handle(b)->term()), term);
}

TEST(TransportLoop, AWitnessNeverSendsVoteRequests) {
  testing::LogSink sink;
  LoopZone::Options o;
  o.witnesses = {3};
  LoopZone z(o);
  auto leader = z.wait_leader();
  ASSERT_NE(leader, 3u);
  // Asked to campaign, the witness holds its vote requests back.
  auto w = z.handle(3);
  (void)rt::block_on_via(z.runtime(), [w] { return w->campaign(); });
  ASSERT_TRUE(eventually([&] { return sink.count("debug Witness node 3 suppressed 2 campaign message(s)") == 1; }));
  // The leader goes: the witness starts no election of its own, the other node wins.
  leader = z.wait_leader();
  ASSERT_NE(leader, 3u);
  z.stop(leader);
  const std::uint64_t other = 6 - leader - 3;
  ASSERT_TRUE(eventually([&] { return z.handle(other)->is_leader(); }));
  EXPECT_FALSE(z.handle(3)->is_leader());
  EXPECT_LE(z.handle(3)->term(), z.handle(other)->term());
  for (const auto& s : z.net().steps()) {
    if (s.from != 3) continue;
    auto m = consensus::Message::decode(s.request.message());
    ASSERT_TRUE(m.has_value());
    EXPECT_NE(m->msg_type, MessageType::MsgRequestVote);
    EXPECT_NE(m->msg_type, MessageType::MsgRequestPreVote);
  }
  // Its election timer runs (so that its lease on a gone leader ends); the pre-votes it asks for
  // when the timer fires are held back like the campaign's vote requests.
  EXPECT_GE(sink.count("debug Witness node 3 suppressed"), 1);
}

TEST(TransportLoop, ReadIndexReadsAreAnsweredOnceApplied) {
  LoopZone z({});
  auto leader = z.wait_leader();
  const std::uint64_t follower = leader == 1 ? 2 : 1;
  for (int i = 0; i < 5; ++i) {
    auto f = z.propose(leader, set("/r" + std::to_string(i), "v"));
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    ASSERT_TRUE(f.get().has_value());
    auto h = z.handle(follower);
    auto read = rt::block_on_via(z.runtime(), [h] { return h->read_index(); });
    ASSERT_TRUE(read.has_value()) << (read ? "" : read.error().to_string());
    EXPECT_TRUE(z.rows(follower).contains("/r" + std::to_string(i)));
  }
  auto h = z.handle(leader);
  auto read = rt::block_on_via(z.runtime(), [h] { return h->read_index(); });
  EXPECT_TRUE(read.has_value());
}

TEST(TransportLoop, AnIdleSingleNodeLeaderParksAndWakesOnAProposal) {
  testing::LogSink sink;
  LoopZone::Options o;
  o.ids = {1};
  LoopZone z(o);
  ASSERT_EQ(z.wait_leader(), 1u);
  ASSERT_TRUE(eventually([&] { return sink.count("trace transport loop parked (no timed work) zone=z1") >= 1; }));
  // Parked: ten tick intervals pass without a cycle.
  std::uint64_t before = z.cycles(1);
  const auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return std::chrono::steady_clock::now() - since > 100ms; }));
  EXPECT_EQ(z.cycles(1), before);
  auto f = z.propose(1, set("/wake", "1"));
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(f.get().has_value());
  EXPECT_GT(z.cycles(1), before);
}

// A loop told to stop while a committed entry is being applied ends only after that apply: the
// proposer gets its result, and the zone's files are not written after the loop has ended.
TEST(TransportLoop, AStopWithAnApplyInFlightAnswersItAndEndsAfterIt) {
  LoopZone::Options o;
  o.ids = {1};
  LoopZone z(o);
  ASSERT_EQ(z.wait_leader(), 1u);
  auto sm = z.state_machine(1);
  auto h = z.handle(1);
  const std::uint64_t commit = h->commit_index();
  auto held = sm->lock.lock_blocking();  // keeps the apply in flight
  auto f = z.propose(1, set("/inflight", "1"));
  ASSERT_TRUE(eventually([&] { return h->commit_index() > commit; }));
  auto stopped = std::async(std::launch::async, [&] { z.stop(1); });
  held.release();
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
  stopped.get();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  auto r = f.get();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  auto read = sm->lock.lock_shared_blocking();
  auto rows = sm->sm.list_metadata("/inflight");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 1u);
  EXPECT_EQ(sm->sm.last_applied(), h->commit_index());
}

// Waits for every reply (60 s for all of them) and counts the successful ones.
int answered(std::vector<OneShotReceiver<ProposalReply>>& waiting, rt::Handle runtime) {
  int good = 0;
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (auto& rx : waiting) {
    const auto left = std::max<std::chrono::steady_clock::duration>(until - std::chrono::steady_clock::now(), 0s);
    auto got = rt::block_on_via(runtime, [&rx, left] { return rx.receive(left); });
    if (auto* r = std::get_if<ProposalReply>(&got); r && r->has_value()) ++good;
  }
  return good;
}

// Proposes without waiting, trying again while the channel is full; counts the refusals, each of
// which must be ChannelFull and come at once (the call never waits for room).
std::optional<OneShotReceiver<ProposalReply>> propose_through_full(ZoneConsensus& h, Command c, int& refused) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    auto rx = h.propose_if_leader(c);
    if (rx) return std::move(*rx);
    EXPECT_EQ(rx.error(), RaftError::channel_full(kDriverChannelCapacity));
    if (rx.error().kind() != RaftError::Kind::ChannelFull) return std::nullopt;
    ++refused;
    std::this_thread::yield();
  }
  ADD_FAILURE() << "the channel stayed full";
  return std::nullopt;
}

// A burst of four channel-fulls is stored by one log append: the loop's first drain finds the
// channel full, and it takes what the refused proposer sends again before it builds the Ready.
// The gathering ends by its message cap here (its waits are made long, so none of them ends it).
TEST(TransportLoop, ABurstLargerThanTheChannelIsStoredByOneAppend) {
  testing::LogSink sink;  // every refusal logs a warning
  LoopZone::Options o;
  o.ids = {1};
  o.start_loops = false;
  o.settings.burst_gather_quiet = 120s;
  o.settings.burst_gather_limit = 120s;
  o.settings.burst_gather_max_messages = 1000;
  LoopZone z(o);
  auto h = z.cluster().replica(1).handle;
  ASSERT_TRUE(z.cluster().run_until([&] { return h->is_leader(); }, 1000));
  // The channel is full before the loop's first turn; one more is refused at once.
  std::vector<OneShotReceiver<ProposalReply>> waiting;
  for (std::size_t i = 0; i < kDriverChannelCapacity; ++i) {
    auto rx = h->propose_if_leader(set("/b" + std::to_string(i), "v"));
    ASSERT_TRUE(rx.has_value()) << i;
    waiting.push_back(std::move(*rx));
  }
  auto refused_now = h->propose_if_leader(set("/over", "v"));
  ASSERT_FALSE(refused_now.has_value());
  EXPECT_EQ(refused_now.error(), RaftError::channel_full(kDriverChannelCapacity));

  z.start(1);
  int refused = 1;
  for (int i = kDriverChannelCapacity; i < 1000; ++i) {
    auto rx = propose_through_full(*h, set("/b" + std::to_string(i), "v"), refused);
    ASSERT_TRUE(rx.has_value());
    waiting.push_back(std::move(*rx));
  }
  EXPECT_EQ(answered(waiting, z.runtime()), 1000);
  EXPECT_EQ(z.rows(1).size(), 1000u);
  // 1,000 proposals are four channel-fulls; they were stored by one append of one Ready.
  EXPECT_EQ(z.appends(1), 1u);
  EXPECT_EQ(z.gathers(1), 1u);
  EXPECT_LT(z.readies(1), 1000 / kDriverChannelCapacity + 1);
}

// A request that finds the channel not full is never held back to wait for others: with every
// wait of the gathering made longer than the test's limit, lone proposals are still answered,
// and no gathering happened, on a lone leader and on the leader of three voters (whose channel
// also brings its followers' acknowledgements).
TEST(TransportLoop, ALoneProposalIsNotHeldBackByTheGathering) {
  for (std::vector<std::uint64_t> ids : {std::vector<std::uint64_t>{1}, std::vector<std::uint64_t>{1, 2, 3}}) {
    SCOPED_TRACE(ids.size());
    LoopZone::Options o;
    o.ids = ids;
    o.settings.burst_gather_quiet = 120s;
    o.settings.burst_gather_limit = 120s;
    LoopZone z(o);
    const auto leader = z.wait_leader();
    ASSERT_NE(leader, 0u);
    for (int i = 0; i < 5; ++i) {
      auto f = z.propose(leader, set("/lone" + std::to_string(i), "v"));
      ASSERT_EQ(f.wait_for(30s), std::future_status::ready) << i;
      EXPECT_TRUE(f.get().has_value()) << i;
    }
    for (auto id : ids) EXPECT_EQ(z.gathers(id), 0u) << id;
  }
}

// A proposer that never pauses does not keep the loop gathering: it stops at its message cap or
// at its time limit, whichever the case sets, and entries are applied while the flood goes on.
TEST(TransportLoop, AnEndlessBurstStillCommitsWhileItLasts) {
  struct Case {
    const char* name;
    std::size_t cap;
    std::chrono::nanoseconds limit;
  };
  for (const auto& c : {Case{"message cap", 300, 120s}, Case{"time limit", 1u << 30, 50ms}}) {
    SCOPED_TRACE(c.name);
    testing::LogSink sink;  // every refusal logs a warning
    LoopZone::Options o;
    o.ids = {1};
    o.settings.burst_gather_quiet = 120s;
    o.settings.burst_gather_limit = c.limit;
    o.settings.burst_gather_max_messages = c.cap;
    LoopZone z(o);
    ASSERT_EQ(z.wait_leader(), 1u);
    auto h = z.handle(1);
    const auto applied_before = h->last_applied();
    std::atomic<bool> stop{false};
    std::thread flood([&] {
      const auto until = std::chrono::steady_clock::now() + 60s;
      for (int i = 0; !stop.load() && std::chrono::steady_clock::now() < until; ++i) {
        (void)h->propose_if_leader(set("/f" + std::to_string(i), "v"));  // replies are not awaited
      }
    });
    // Applied while the proposer still floods the channel.
    const bool progressed = eventually([&] { return h->last_applied() >= applied_before + 600; });
    stop.store(true);
    flood.join();
    EXPECT_TRUE(progressed);  // within 30 s; the flood would have gone on for 60 s
    EXPECT_GE(z.gathers(1), 1u);
  }
}

// Only a stopping driver closes its channel, and then the loop ends; should the channel close
// anyway, the loop stops draining it and goes on ticking: the node still times out and asks for
// votes. It cannot win (no answer reaches it), so it asks without raising its term, and the other
// two keep their leader and term.
TEST(TransportLoop, AClosedDriverChannelLeavesTheLoopTicking) {
  LoopZone z(patient());
  const auto leader = z.wait_leader();
  const std::uint64_t cut_off = leader == 1 ? 2 : 1;
  ASSERT_TRUE(eventually([&] { return z.handle(cut_off)->leader_id() == leader; }));
  const std::uint64_t term = z.handle(cut_off)->term();
  const std::uint64_t cycles = z.cycles(cut_off);
  z.close_channel(cut_off);
  // No message reaches it any more, so only its own ticks can make it give up its leader.
  ASSERT_TRUE(eventually([&] { return z.handle(cut_off)->leader_id() == 0; }));
  EXPECT_GT(z.cycles(cut_off), cycles);
  EXPECT_FALSE(z.loop_ended(cut_off));
  const auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return std::chrono::steady_clock::now() - since > 1s; }));
  EXPECT_EQ(z.handle(cut_off)->term(), term);
  EXPECT_TRUE(z.handle(leader)->is_leader());
  EXPECT_EQ(z.handle(leader)->term(), term);
}

// The leader stops replicating to a node once the entry that removes it applies, so a removed node
// cut off at that moment never applies its own removal. The peers' refusal of it as removed is
// what tells it; a refusal of a node they merely do not know yet (its addition has not reached
// them) must not.
TEST(TransportLoop, ANodeThatMissedItsRemovalLearnsItFromThePeersRefusal) {
  LoopZone z(patient());
  const auto leader = z.wait_leader();
  ASSERT_NE(leader, 0u);
  const std::uint64_t removed = leader == 3 ? 2 : 3;
  const std::uint64_t other = 6 - leader - removed;
  propose_many(z, leader, 0, 1);
  ASSERT_TRUE(eventually([&] { return z.rows(removed).size() == 1; }));
  z.cut(leader, removed);
  z.cut(other, removed);
  auto h = z.handle(leader);
  auto changed = z.runtime().spawn([h, removed]() -> asio::awaitable<ConfChangeReply> {
    co_return co_await h->propose_conf_change(consensus::ConfChangeType::RemoveNode, removed, "");
  });
  ASSERT_EQ(changed.wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(changed.get().has_value());
  ASSERT_TRUE(eventually([&] { return z.handle(other)->removed_at(removed).has_value(); }));
  const std::uint64_t index = z.handle(leader)->removed_at(removed).value_or(0);
  ASSERT_GT(index, 0u);
  EXPECT_LT(z.handle(removed)->last_applied(), index);

  // Refused as a stranger: it goes on serving.
  for (std::uint64_t peer : {leader, other}) {
    z.net().set_link(removed, peer, LinkBehaviour::status(7, transport::not_a_member_text(removed, "z1")));
  }
  const int before = z.net().removals(removed, leader);
  ASSERT_TRUE(eventually([&] { return z.net().removals(removed, leader) >= before + 3; }));
  EXPECT_FALSE(z.handle(removed)->removed());

  // Refused as removed, by the entry it never got: it stops serving, saying why.
  const std::string refusal = transport::not_a_member_text(removed, "z1", index);
  EXPECT_EQ(transport::removed_at_in_refusal(refusal), index);
  for (std::uint64_t peer : {leader, other}) {
    z.net().set_link(removed, peer, LinkBehaviour::status(7, refusal));
  }
  ASSERT_TRUE(eventually([&] { return z.handle(removed)->removed(); }));
  auto answer = z.propose(removed, set("/after", "x"));
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  auto r = answer.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("was removed from zone"), std::string::npos) << r.error().to_string();
  // The others go on.
  propose_many(z, leader, 1, 1);
}

// A removal is a fact of the zone's applied state: a member reopened from its files still refuses
// the removed node as removed. The node added back while cut off catches up by a snapshot whose
// membership names it: from then on it serves the zone again.
TEST(TransportLoop, ARemovalOutlivesAReopenAndARemovedNodeFollowsTheSnapshotThatNamesIt) {
  LoopZone::Options o = patient();
  o.snapshot_threshold = 64;
  LoopZone z(o);
  const auto leader = z.wait_leader();
  ASSERT_NE(leader, 0u);
  const std::uint64_t removed = leader == 3 ? 2 : 3;
  const std::uint64_t other = 6 - leader - removed;
  propose_many(z, leader, 0, 1);
  ASSERT_TRUE(eventually([&] { return z.rows(removed).size() == 1; }));
  auto change = [&](consensus::ConfChangeType type) {
    auto h = z.handle(z.wait_leader());
    const std::string context =
        type == consensus::ConfChangeType::RemoveNode ? std::string() : LocalZoneCluster::address_of(removed);
    auto f = z.runtime().spawn([h, type, removed, context]() -> asio::awaitable<ConfChangeReply> {
      co_return co_await h->propose_conf_change(type, removed, context);
    });
    return f.wait_for(60s) == std::future_status::ready && f.get().has_value();
  };
  ASSERT_TRUE(change(consensus::ConfChangeType::RemoveNode));
  ASSERT_TRUE(eventually([&] { return z.handle(removed)->removed(); }));
  ASSERT_TRUE(eventually([&] { return z.handle(other)->removed_at(removed).has_value(); }));
  const auto index = z.handle(other)->removed_at(removed);

  z.stop(other);
  z.reopen(other);
  EXPECT_EQ(z.handle(other)->removed_at(removed), index) << "the reopened member forgot the removal";

  const auto now_leader = z.wait_leader();
  ASSERT_NE(now_leader, 0u);
  for (std::uint64_t id : {leader, other}) z.cut(id, removed);
  ASSERT_TRUE(change(consensus::ConfChangeType::AddLearnerNode));
  propose_many(z, z.wait_leader(), 1, 300);
  for (std::uint64_t id : {leader, other}) z.heal(id, removed);
  ASSERT_TRUE(eventually([&] { return z.rows(removed).size() == 301; }));
  EXPECT_TRUE(eventually([&] { return !z.handle(removed)->removed(); }))
      << "a node the snapshot names as a member still refuses the zone";
  EXPECT_FALSE(z.handle(other)->removed_at(removed).has_value());
}

// Member 4 joins `z` as a learner and catches up on one row; `leader` is the zone's leader.
void add_caught_up_learner(LoopZone& z, std::uint64_t& leader) {
  leader = z.wait_leader();
  ASSERT_NE(leader, 0u);
  z.join(4);
  auto h = z.handle(leader);
  auto added = z.runtime().spawn([h]() -> asio::awaitable<ConfChangeReply> {
    co_return co_await h->propose_conf_change(consensus::ConfChangeType::AddLearnerNode, 4,
                                              LocalZoneCluster::address_of(4));
  });
  ASSERT_EQ(added.wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(added.get().has_value());
  propose_many(z, leader, 0, 1);
  ASSERT_TRUE(eventually([&] { return z.rows(4).size() == 1; }));
}

// A learner that no longer hears its leader says where it is to every peer it knows. An operator's
// peer list gives an address under the id derived from its host until the node's own id is
// learned; addressed to that id, the greeting is refused by the node there, so where the address
// is also known under a member's id only that one is greeted. An address known under nothing else
// is still greeted: its receiver learns the learner's address before refusing the message.
TEST(TransportLoop, ALearnerGreetsAnAddressUnderItsMembersIdNotItsPlaceholder) {
  LoopZone z(patient());
  std::uint64_t leader = 0;
  ASSERT_NO_FATAL_FAILURE(add_caught_up_learner(z, leader));

  auto placeholder = [](std::uint64_t member) {
    const std::string address = LocalZoneCluster::address_of(member);
    auto parsed = transport_primitives::PeerAddress::parse(address, false, false);
    EXPECT_TRUE(parsed.has_value());
    return *parsed;
  };
  const auto beside_leader = placeholder(leader);
  auto alone = *transport_primitives::PeerAddress::parse("node-9:1", false, false);
  ASSERT_NE(beside_leader.node_id, leader);
  z.cluster().replica(4).peers->insert(beside_leader.node_id, beside_leader);
  z.cluster().replica(4).peers->insert(alone.node_id, alone);
  z.cut(leader, 4);

  auto greetings_to = [&](std::uint64_t to) {
    int n = 0;
    for (const auto& seen : z.net().steps()) {
      auto m = consensus::Message::decode(seen.request.message());
      if (m && seen.from == 4 && m->msg_type == MessageType::MsgHeartbeatResponse && m->to == to)
        ++n;
    }
    return n;
  };
  const std::uint64_t other = leader == 1 ? 2 : 1;
  ASSERT_TRUE(
      eventually([&] { return greetings_to(other) >= 2 && greetings_to(alone.node_id) >= 2; }));
  EXPECT_EQ(greetings_to(beside_leader.node_id), 0);
}

// A learner never campaigns, so its ticks only count towards its greeting: while its leader's
// heartbeats come it runs about once per heartbeat, not once per tick, and once they stop it still
// greets when its election timeout has passed.
TEST(TransportLoop, AnIdleLearnerWakesForHeartbeatsAndStillGreetsWhenUnheard) {
  LoopZone z(patient());
  std::uint64_t leader = 0;
  ASSERT_NO_FATAL_FAILURE(add_caught_up_learner(z, leader));

  const std::uint64_t before = z.cycles(4);
  const auto since = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  const double per_second = static_cast<double>(z.cycles(4) - before) / seconds;
  // 100 ticks a second; a heartbeat every 30 ms.
  EXPECT_LT(per_second, 60) << "learner ran " << per_second << " cycles a second";

  z.cut(leader, 4);
  auto greetings = [&] {
    int n = 0;
    for (const auto& seen : z.net().steps()) {
      auto m = consensus::Message::decode(seen.request.message());
      if (m && seen.from == 4 && m->msg_type == MessageType::MsgHeartbeatResponse &&
          m->to != leader)
        ++n;
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return greetings() >= 1; }));
}

TEST(TransportLoop, EndsOnAWatchValueOrADroppedSender) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped sender" : "value");
    testing::LogSink sink;
    auto r = rt::Runtime::create(rt::RuntimeOptions{.name = "loop-end", .worker_threads = 1});
    ASSERT_TRUE(r.has_value());
    TempDir dir;
    LocalZoneCluster::Options co;
    co.dir = dir.path;
    auto c = LocalZoneCluster::create(co);
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->found({1}).has_value());
    auto& rep = (*c)->replica(1);
    auto net = LocalPeerNetwork::create();
    auto loop = std::make_unique<TransportLoop>(std::move(rep.driver), rep.peers, net->pool_for(1));
    auto [tx, rx] = rt::make_watch<bool>(false);
    auto done = spawn_transport_loop((*r)->handle(), std::move(loop), std::move(rx));
    EXPECT_TRUE(eventually([&] { return sink.count("info Transport loop started (zone=<single>, tick_interval=10ms, peers=0)") == 1; }));
    EXPECT_TRUE(eventually([&] { return rep.handle->is_leader(); }));
    EXPECT_FALSE(ready(done));
    if (drop) {
      auto gone = std::move(tx);
    } else {
      tx.send(false);  // any new value, whatever it is
    }
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(sink.count("info Transport loop shutting down"), 1);
    // The driver went with the loop: its channel is closed.
    auto closed = rep.handle->propose_if_leader(Command::Noop{});
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error(), RaftError::channel_closed());
    (*r)->shutdown();
  }
}

}  // namespace
}  // namespace torvi::raft
