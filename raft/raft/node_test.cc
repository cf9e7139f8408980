#include "raft/raft/node.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "lib/rt/block_on.h"
#include "lib/rt/runtime.h"
#include "raft/raft/driver_access_testutil.h"
#include "raft/raft/log_capture_testutil.h"
#include "raft/raft/temp_dir_testutil.h"
#include "raft/storage/closed_file_testutil.h"
#include "vesk/crash_backend_testutil.h"

namespace torvi::raft {

namespace {

using consensus::ConfChange;
using consensus::ConfChangeType;
using consensus::ConfChangeV2;
using consensus::ConfState;
using consensus::Entry;
using consensus::EntryType;
using namespace std::chrono_literals;


// One zone directory: raft/raft.vesk and sm, opened into a node on demand.
struct ZoneDir {
  explicit ZoneDir(const std::string& name) : tmp(name), dir(tmp.path) {}
  ~ZoneDir() { built.reset(); }

  std::unique_ptr<RaftStorage> raft_storage() {
    auto s = RaftStorage::open(dir / "raft");
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    return std::move(*s);
  }
  std::expected<ZoneConsensus::Built, RaftError> build(ZoneRaftConfig cfg, std::unique_ptr<RaftStorage> raft = nullptr) {
    built.reset();
    if (!raft) raft = raft_storage();
    auto store = VeskStore::open(dir / "sm");
    EXPECT_TRUE(store.has_value());
    auto sm = FullStateMachine::create(*store);
    EXPECT_TRUE(sm.has_value());
    return ZoneConsensus::create(std::move(cfg), std::move(raft), std::move(*sm), nullptr, 7);
  }
  ZoneConsensus::Built& open(ZoneRaftConfig cfg) {
    auto b = build(std::move(cfg));
    EXPECT_TRUE(b.has_value()) << b.error().to_string();
    built.emplace(std::move(*b));
    return *built;
  }
  // The same, with the state database on a test byte store (faults, held syncs).
  ZoneConsensus::Built& open_on(ZoneRaftConfig cfg, std::shared_ptr<vesk::testing::CrashState> state) {
    built.reset();
    auto store = VeskStore::create(std::make_unique<vesk::testing::CrashBackend>(std::move(state)));
    EXPECT_TRUE(store.has_value());
    auto sm = FullStateMachine::create(*store);
    EXPECT_TRUE(sm.has_value());
    auto b = ZoneConsensus::create(std::move(cfg), raft_storage(), std::move(*sm), nullptr, 7);
    EXPECT_TRUE(b.has_value()) << b.error().to_string();
    built.emplace(std::move(*b));
    return *built;
  }
  void close() { built.reset(); }
  template <typename F>
  auto run(F f) {
    return rt::block_on_via(rt->handle(), std::move(f));
  }
  // Advances the driver until it has nothing ready (bounded).
  void settle() {
    for (int i = 0; i < 50; ++i) {
      built->driver->handle_queued();
      run([&] { return built->driver->wait_applies(); });
      if (!built->driver->has_work()) return;
      auto r = run([&] { return built->driver->advance(); });
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    }
  }
  void lead() {
    auto f = rt->handle().spawn([h = built->handle] { return h->campaign(); });
    // On a busy machine the task may send its message late: keep taking messages until it is
    // answered, or the get() below would wait for ever.
    for (const auto end = std::chrono::steady_clock::now() + 10s;
         f.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < end;) {
      built->driver->handle_queued();
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(f.wait_for(0s), std::future_status::ready) << "the campaign was not answered within 10 s";
    ASSERT_TRUE(f.get().has_value());
    settle();
    ASSERT_TRUE(built->handle->is_leader());
  }
  // Closes the zone while the apply of a row "/kept" waits for the state machine's lock, then lets
  // the apply go on: its proposer is still answered with the applied result.
  void close_while_applying() {
    auto& b = *built;
    auto held = b.driver->state_machine()->lock.lock_blocking();
    auto rx = b.handle->propose_if_leader(Command::SetMetadata{"/kept", ByteString{'1'}});
    ASSERT_TRUE(rx.has_value());
    b.driver->handle_queued();
    auto r = run([&] { return b.driver->advance(); });
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_TRUE(b.driver->applying());
    close();
    held.release();
    auto got = run([&] { return rx->receive(10s); });
    ASSERT_TRUE(std::holds_alternative<ProposalReply>(got));
    EXPECT_TRUE(std::get<ProposalReply>(got).has_value());
  }

  testing::TempDir tmp;
  std::filesystem::path dir;
  std::unique_ptr<rt::Runtime> rt = std::move(*rt::Runtime::create(rt::RuntimeOptions{.name = "node-test", .worker_threads = 2}));
  std::optional<ZoneConsensus::Built> built;
};

ZoneRaftConfig config(std::uint64_t id, std::vector<std::uint64_t> peers = {}, bool skip = false) {
  ZoneRaftConfig c;
  c.node_id = id;
  c.peers = std::move(peers);
  c.self_address = "10.0.0." + std::to_string(id) + ":2126";
  c.skip_bootstrap = skip;
  return c;
}

TEST(ZoneConstruction, FreshStoreBootstrapsItselfOnceAndRestartsWithoutWriting) {
  ZoneDir z("fresh");
  testing::LogCapture log;
  {
    auto& b = z.open(config(1));
    EXPECT_EQ(b.handle->voter_ids(), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(b.driver->raw_node().applied(), 1u);
    auto& st = b.driver->storage();
    auto e1 = st.get_entry(1);
    ASSERT_TRUE(e1.has_value() && e1->has_value());
    EXPECT_EQ((*e1)->entry_type, EntryType::EntryConfChange);
    EXPECT_EQ((*e1)->term, 1u);
    EXPECT_TRUE((*e1)->context.empty());
    auto cc = ConfChange::decode((*e1)->data);
    ASSERT_TRUE(cc.has_value());
    EXPECT_EQ(cc->node_id, 1u);
    EXPECT_EQ(cc->context, "10.0.0.1:2126");
    auto init = st.initial_state_impl();
    ASSERT_TRUE(init.has_value());
    EXPECT_EQ(init->hard_state.term, 1u);
    EXPECT_EQ(init->hard_state.vote, 0u);
    EXPECT_EQ(init->hard_state.commit, 1u);
    EXPECT_EQ(*st.last_index_impl(), 1u);
  }
  EXPECT_EQ(log.count("Bootstrapped ConfState with voters: [1]; persisted AddNode(self) log entry at index 1, term 1, commit 1"), 1);
  z.close();
  auto& again = z.open(config(1));
  EXPECT_EQ(log.count("Restart with persisted ConfState (voters=[1]); preserving membership"), 1);
  EXPECT_EQ(*again.driver->storage().last_index_impl(), 1u);
  EXPECT_EQ(again.handle->voter_ids(), (std::vector<std::uint64_t>{1}));
}

TEST(ZoneConstruction, FoundersWithPeersWriteTheSameLog) {
  std::vector<std::vector<std::string>> logs;
  for (std::uint64_t id : {2, 1, 3}) {
    ZoneDir z("founders");
    std::vector<std::uint64_t> peers;
    for (std::uint64_t p : {1, 2, 3}) {
      if (p != id) peers.push_back(p);
    }
    auto& b = z.open(config(id, peers));
    EXPECT_EQ(b.handle->voter_ids(), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(b.driver->raw_node().applied(), 3u);
    auto init = b.driver->storage().initial_state_impl();
    EXPECT_EQ(init->hard_state, (consensus::HardState{1, 0, 3, {}}));
    std::vector<std::string> entries;
    for (std::uint64_t i = 1; i <= 3; ++i) entries.push_back((*b.driver->storage().get_entry(i))->encode());
    auto cc = ConfChange::decode(ConfChange::decode((*b.driver->storage().get_entry(2))->data)->encode());
    EXPECT_EQ(cc->node_id, 2u);
    EXPECT_TRUE(cc->context.empty());
    logs.push_back(entries);
  }
  EXPECT_EQ(logs[0], logs[1]);
  EXPECT_EQ(logs[1], logs[2]);
}

TEST(ZoneConstruction, MembershipCheckAndSkippedBootstrap) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> stored_voters;
    bool skip;
    std::optional<std::string> error;
    std::vector<std::uint64_t> voters_after;
  };
  const std::vector<Case> cases = {
      {"partial wipe", {2, 3}, false,
       "storage error: persisted ConfState voters=[2, 3] does not contain self id=1 — partial wipe detected. Either "
       "restore .node_id or wipe <TORVI_DATA_DIR> entirely and JoinZone fresh.",
       {}},
      {"joining node does not check", {2, 3}, true, std::nullopt, {2, 3}},
      {"fresh join writes nothing", {}, true, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    ZoneDir z("check");
    if (!c.stored_voters.empty()) {
      auto st = z.raft_storage();
      ConfState cs;
      cs.voters = c.stored_voters;
      ASSERT_TRUE(st->set_conf_state(cs).has_value());
    }
    auto b = z.build(config(1, {}, c.skip));
    if (c.error) {
      ASSERT_FALSE(b.has_value()) << c.what;
      EXPECT_EQ(b.error().to_string(), *c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(b.has_value()) << c.what << ": " << b.error().to_string();
    EXPECT_EQ(b->handle->voter_ids(), c.voters_after) << c.what;
    EXPECT_EQ(*b->driver->storage().last_index_impl(), 0u) << c.what;
  }
}

TEST(ZoneConstruction, SnapshotThresholdFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 8192}, {" 500\t", 500},  {"+7", 7},    {"0", 0},           {"-1", 8192}, {"", 8192},
      {"+", 8192},          {"-", 8192},      {"abc", 8192}, {"99999999999999999999", 8192},
      {"18446744073709551615", 18446744073709551615ull}, {"\u3000" "42", 42}, {"4 2", 8192}, {"\xff", 8192},
  };
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv(kSnapshotThresholdEnv, c.value->c_str(), 1);
    } else {
      ::unsetenv(kSnapshotThresholdEnv);
    }
    EXPECT_EQ(snapshot_threshold_from_env(), c.want) << (c.value ? *c.value : "<unset>");
  }
  ::setenv(kSnapshotThresholdEnv, "500", 1);
  ZoneDir z("threshold");
  EXPECT_EQ(z.open(config(1)).driver->snapshot_threshold(), 500u);
  ::unsetenv(kSnapshotThresholdEnv);
}

TEST(ZoneConstruction, ObserverRegisteredAgainMovesToTheEnd) {
  auto list = std::make_shared<ApplyObservers>();
  std::vector<std::string> calls;
  auto named = [&](std::string tag) { return [&calls, tag](const AppliedEntry&) { calls.push_back(tag); }; };
  register_apply_observer(list, "a2a_stream_wakeup", named("wake-1"));
  register_apply_observer(list, std::nullopt, named("anon"));
  register_apply_observer(list, "federation_mount", named("mount"));
  register_apply_observer(list, "a2a_stream_wakeup", named("wake-2"));
  register_apply_observer(nullptr, "dropped", named("never"));
  std::vector<std::string> names;
  for (const auto& it : list->items) names.push_back(it.name ? std::string(*it.name) : "-");
  EXPECT_EQ(names, (std::vector<std::string>{"-", "federation_mount", "a2a_stream_wakeup"}));
  Command noop;
  for (const auto& it : list->items) (*it.callback)(AppliedEntry{1, noop, std::nullopt});
  EXPECT_EQ(calls, (std::vector<std::string>{"anon", "mount", "wake-2"}));
}

// ---- the driver ----

TEST(ZoneDriver, FullChannelClosedChannelAndProposalIds) {
  ZoneDir z("driver");
  auto& b = z.open(config(1));
  z.lead();
  testing::LogCapture log;
  Command cmd = Command::SetMetadata{"/k", ByteString{1}};
  std::vector<OneShotReceiver<ProposalReply>> waiting;
  for (std::size_t i = 0; i < kDriverChannelCapacity; ++i) {
    auto rx = b.handle->propose_if_leader(cmd);
    ASSERT_TRUE(rx.has_value()) << i;
    waiting.push_back(std::move(*rx));
  }
  auto full = b.handle->propose_if_leader(cmd);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), RaftError::channel_full(256));
  EXPECT_EQ(log.count("raft driver channel full, applying backpressure"), 1);
  EXPECT_EQ(log.count("capacity=256"), 1);

  // The driver takes them; their entries carry consecutive ids.
  const std::uint64_t first_id = b.driver->next_proposal_id();
  const std::uint64_t before = *b.driver->storage().last_index_impl();
  // A drain tells whether it found the channel full (senders were being refused).
  const auto drained = b.driver->drain_queued();
  EXPECT_EQ(drained.taken, kDriverChannelCapacity);
  EXPECT_TRUE(drained.found_full);
  EXPECT_TRUE(b.handle->propose_if_leader(cmd).has_value());
  const auto one = b.driver->drain_queued();
  EXPECT_EQ(one.taken, 1u);
  EXPECT_FALSE(one.found_full);
  z.settle();
  for (std::uint64_t k = 0; k < 2; ++k) {
    auto e = b.driver->storage().get_entry(before + 1 + k);
    ASSERT_TRUE(e.has_value() && e->has_value());
    std::uint64_t id = 0;
    for (int i = 0; i < 8; ++i) id = (id << 8) | static_cast<std::uint8_t>((*e)->data[i]);
    EXPECT_EQ(id, first_id + k);
  }
  auto got = z.run([&]() { return waiting.front().receive(1s); });
  ASSERT_TRUE(std::holds_alternative<ProposalReply>(got));
  EXPECT_TRUE(std::get<ProposalReply>(got).has_value());

  // A second life of the node starts its ids elsewhere.
  z.close();
  auto& again = z.open(config(1));
  EXPECT_NE(again.driver->next_proposal_id(), first_id);
  EXPECT_GT(again.driver->next_proposal_id() - first_id, 1'000'000u);

  // A driver that went closes the channel for every sender.
  auto handle = again.handle;
  z.close();
  EXPECT_EQ(handle->propose_if_leader(cmd).error().kind(), RaftError::Kind::NotLeader);
  auto campaign = z.run([&] { return handle->campaign(); });
  EXPECT_EQ(campaign.error(), RaftError::channel_closed());
  auto members = z.run([&] { return handle->membership(); });
  EXPECT_EQ(members.error(), RaftError::channel_closed());
}

TEST(ZoneDriver, ProposalNotAnsweredInTimeIsTimeoutTen) {
  ZoneDir z("timeout");
  auto& b = z.open(config(1));
  z.lead();
  b.handle->waits().propose_timeout = 30ms;
  auto got = z.run([&] { return b.handle->propose(Command::Noop{}); });
  EXPECT_EQ(got, std::unexpected(RaftError::timeout(10)));
  // Applying it later is fine.
  z.settle();
  EXPECT_EQ(b.driver->pending_proposals(), 0u);
}

// The loop goes on while a batch is applied: a second batch is stored and queued behind the first,
// and proposers are answered only once their entries are applied and observed, in log order.
// The state machine's write lock, held by the test, keeps the first apply in flight.
TEST(ApplyPipeline, LoopGoesOnWhileABatchIsAppliedAndAnswersFollowTheApplies) {
  ZoneDir z("pipeline");
  auto& b = z.open(config(1));
  z.lead();
  std::mutex seen_mu;
  std::vector<std::uint64_t> observed;
  register_apply_observer(b.handle->observers(), "order", [&](const AppliedEntry& e) {
    std::lock_guard lock(seen_mu);
    observed.push_back(e.index);
  });
  auto advance = [&] {
    auto r = z.run([&] { return b.driver->advance(); });
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  };
  const std::uint64_t start = b.handle->last_applied();
  auto held = b.driver->state_machine()->lock.lock_blocking();
  std::vector<OneShotReceiver<ProposalReply>> replies;
  for (const char* path : {"/a", "/b", "/c"}) {
    auto rx = b.handle->propose_if_leader(Command::SetMetadata{path, ByteString{'1'}});
    ASSERT_TRUE(rx.has_value());
    replies.push_back(std::move(*rx));
    b.driver->handle_queued();
    advance();  // stored and committed; the apply waits behind the held lock, the loop does not
  }
  EXPECT_TRUE(b.driver->applying());
  EXPECT_EQ(b.driver->pending_proposals(), 0u);  // every waiter went with its entry
  EXPECT_EQ(b.handle->last_applied(), start);
  EXPECT_EQ(b.driver->raw_node().applied(), start);
  for (auto& rx : replies) {
    auto early = z.run([&] { return rx.receive(0ms); });
    EXPECT_EQ(std::get<RecvFailure>(early), RecvFailure::TimedOut);
  }
  held.release();
  for (std::size_t i = 0; i < replies.size(); ++i) {
    auto got = z.run([&] { return replies[i].receive(10s); });
    ASSERT_TRUE(std::holds_alternative<ProposalReply>(got)) << i;
    EXPECT_TRUE(std::get<ProposalReply>(got).has_value()) << i;
    // Answered means applied and observed here.
    EXPECT_GE(b.handle->last_applied(), start + 1 + i);
    std::lock_guard lock(seen_mu);
    EXPECT_NE(std::find(observed.begin(), observed.end(), start + 1 + i), observed.end()) << i;
  }
  z.settle();
  EXPECT_EQ(observed, (std::vector<std::uint64_t>{start + 1, start + 2, start + 3}));
  EXPECT_EQ(b.driver->raw_node().applied(), start + 3);
  auto rows = z.run([&] {
    return b.handle->with_state_machine([](const FullStateMachine& sm) { return sm.list_metadata(""); });
  });
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 3u);
}

// A batch whose commit fails stops the zone; the batch queued behind it is not applied, and the
// proposers of both are answered ProposalDropped, never a result.
TEST(ApplyPipeline, FailedApplyWithALaterBatchQueuedStopsTheZone) {
  ZoneDir z("pipeline-fail");
  testing::LogCapture log;
  auto state = std::make_shared<vesk::testing::CrashState>();
  auto& b = z.open_on(config(1), state);
  z.lead();
  const std::uint64_t start = b.handle->last_applied();
  auto held = b.driver->state_machine()->lock.lock_blocking();
  std::vector<OneShotReceiver<ProposalReply>> replies;
  for (const char* path : {"/a", "/b"}) {
    auto rx = b.handle->propose_if_leader(Command::SetMetadata{path, ByteString{'1'}});
    ASSERT_TRUE(rx.has_value());
    replies.push_back(std::move(*rx));
    b.driver->handle_queued();
    auto r = z.run([&] { return b.driver->advance(); });
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  state->fail_at = state->calls;  // every later write or sync of the state file fails
  state->fail_sticky = true;
  held.release();
  for (auto& rx : replies) {
    auto got = z.run([&] { return rx.receive(10s); });
    EXPECT_EQ(std::get<RecvFailure>(got), RecvFailure::Closed);
  }
  z.run([&] { return b.driver->wait_applies(); });
  auto r = z.run([&] { return b.driver->advance(); });
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(b.driver->fatal_error().has_value());
  EXPECT_TRUE(b.driver->fatal_error()->starts_with("Fatal: ")) << *b.driver->fatal_error();
  EXPECT_EQ(log.count("Fatal: "), 1);
  EXPECT_EQ(b.handle->last_applied(), start);
  EXPECT_EQ(b.driver->raw_node().applied(), start);
  EXPECT_EQ(b.handle->propose_if_leader(Command::Noop{}).error(), RaftError::channel_closed());
}

// An apply that waits in its own sync (no lock held by anyone else) must not hold up the loop: the
// next Ready is stored meanwhile, and the proposers are answered only once the sync is through.
TEST(ApplyPipeline, AnApplyInItsSyncLeavesTheLoopFreeToStoreTheNextReady) {
  ZoneDir z("pipeline-sync");
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool armed = false;
    bool entered = false;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  auto state = std::make_shared<vesk::testing::CrashState>();
  state->on_sync = [gate](vesk::testing::CrashState&) {
    std::unique_lock lock(gate->mu);
    if (!gate->armed) return;
    gate->entered = true;
    gate->cv.notify_all();
    // Bounded, so a loop stuck behind this sync fails the test instead of hanging it.
    gate->cv.wait_for(lock, 20s, [&] { return gate->open; });
  };
  auto release = [gate] {
    std::lock_guard lock(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
  };
  auto& b = z.open_on(config(1), state);
  z.lead();
  const std::uint64_t start = b.handle->last_applied();
  {
    std::lock_guard lock(gate->mu);
    gate->armed = true;
  }
  // Runs one advance on the runtime; false when it did not end within the bound.
  auto advance_within = [&](std::chrono::seconds limit) {
    auto f = z.rt->handle().spawn([d = b.driver.get()] { return d->advance(); });
    if (f.wait_for(limit) != std::future_status::ready) return false;
    auto r = f.get();
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return true;
  };
  std::vector<OneShotReceiver<ProposalReply>> replies;
  for (const char* path : {"/first", "/second"}) {
    auto rx = b.handle->propose_if_leader(Command::SetMetadata{path, ByteString{'1'}});
    ASSERT_TRUE(rx.has_value());
    replies.push_back(std::move(*rx));
    b.driver->handle_queued();
    if (!advance_within(5s)) {
      release();
      FAIL() << "advance() waited for the apply's sync";
    }
  }
  {
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, 10s, [&] { return gate->entered; }));
  }
  // Both entries are in the log while the first apply still waits in its sync.
  EXPECT_EQ(b.driver->raw_node().last_index(), start + 2);
  EXPECT_EQ(b.handle->last_applied(), start);
  auto early = z.run([&] { return replies[0].receive(0ms); });
  EXPECT_EQ(std::get<RecvFailure>(early), RecvFailure::TimedOut);
  release();
  for (std::size_t i = 0; i < replies.size(); ++i) {
    auto got = z.run([&] { return replies[i].receive(10s); });
    ASSERT_TRUE(std::holds_alternative<ProposalReply>(got)) << i;
    EXPECT_TRUE(std::get<ProposalReply>(got).has_value()) << i;
  }
  z.settle();
  EXPECT_EQ(b.handle->last_applied(), start + 2);
}

// A loop waiting for its next message learns of a finished apply without another message or tick
// when a read waits for the applied index, or when the apply failed (the zone must stop).
TEST(ApplyPipeline, AFinishedApplyEndsTheLoopsWaitWhenAReadWaitsOrTheApplyFailed) {
  struct Case {
    const char* name;
    bool read;
    bool fail;
  };
  for (const Case& c : {Case{"read", true, false}, Case{"fail", false, true}}) {
    SCOPED_TRACE(c.name);
    ZoneDir z(std::string("pipeline-wake-") + c.name);
    auto state = std::make_shared<vesk::testing::CrashState>();
    auto& b = z.open_on(config(1), state);
    z.lead();
    const std::uint64_t start = b.handle->last_applied();
    auto advance = [&] { return z.run([&] { return b.driver->advance(); }); };
    auto held = b.driver->state_machine()->lock.lock_blocking();
    auto rx = b.handle->propose_if_leader(Command::SetMetadata{"/w", ByteString{'1'}});
    ASSERT_TRUE(rx.has_value());
    b.driver->handle_queued();
    ASSERT_TRUE(advance().has_value());  // committed; its apply waits for the held lock
    std::future<ReadIndexReply> read;
    if (c.read) {
      read = z.rt->handle().spawn([h = b.handle] { return h->read_index(); });
      bool taken = false;
      for (int i = 0; i < 5000 && !taken; ++i) {
        taken = b.driver->handle_queued() > 0;
        if (!taken) std::this_thread::sleep_for(1ms);
      }
      ASSERT_TRUE(taken);
      ASSERT_TRUE(advance().has_value());
      ASSERT_EQ(b.driver->pending_reads(), 1u);  // confirmed, waiting for the apply
    }
    if (c.fail) {
      state->fail_at = state->calls;
      state->fail_sticky = true;
    }
    // No message and no tick comes: only the finished apply may end this wait before its limit.
    auto wait = z.rt->handle().spawn([d = b.driver.get()] { return d->receive(60s); });
    held.release();
    ASSERT_EQ(wait.wait_for(20s), std::future_status::ready) << "the loop did not learn of the apply";
    EXPECT_FALSE(wait.get().has_value());
    auto after = advance();
    if (c.read) {
      ASSERT_TRUE(after.has_value()) << after.error().to_string();
      ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
      EXPECT_TRUE(read.get().has_value());
      EXPECT_EQ(b.handle->last_applied(), start + 1);
    } else {
      EXPECT_FALSE(after.has_value());
      EXPECT_TRUE(b.driver->fatal_error().has_value());
    }
  }
}

// A read index is answered once the entries below it were applied with their observers run: a
// zone store's row cache lets go of a replaced row in its observer, and a change that caught up
// this way must not read that row (the state machine's own applied index moves before observers).
TEST(ApplyPipeline, AReadIndexIsAnsweredOnlyOnceTheObserversOfItsEntriesRan) {
  ZoneDir z("read-after-observers");
  auto& b = z.open(config(1));
  z.lead();
  std::promise<void> entered;
  std::promise<void> open_gate;
  std::shared_future<void> gate = open_gate.get_future().share();
  std::atomic<bool> in_observer{false};
  register_apply_observer(b.handle->observers(), "gate", [&, gate](const AppliedEntry& e) {
    if (e.command.get_if<Command::SetMetadata>() == nullptr || in_observer.exchange(true)) return;
    entered.set_value();
    gate.wait_for(30s);
  });
  const std::uint64_t start = b.handle->last_applied();
  auto rx = b.handle->propose_if_leader(Command::SetMetadata{"/w", ByteString{'1'}});
  ASSERT_TRUE(rx.has_value());
  b.driver->handle_queued();
  ASSERT_TRUE(z.run([&] { return b.driver->advance(); }).has_value());
  ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);
  ASSERT_EQ(b.handle->last_applied(), start + 1);  // the state machine's index already moved

  auto read = z.rt->handle().spawn([h = b.handle] { return h->read_index(); });
  bool taken = false;
  for (int i = 0; i < 5000 && !taken; ++i) {
    taken = b.driver->handle_queued() > 0;
    if (!taken) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(taken);
  ASSERT_TRUE(z.run([&] { return b.driver->advance(); }).has_value());
  EXPECT_EQ(read.wait_for(100ms), std::future_status::timeout)
      << "answered while an observer had not run";

  open_gate.set_value();
  for (int i = 0; i < 2000 && read.wait_for(0s) != std::future_status::ready; ++i) {
    std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(z.run([&] { return b.driver->advance(); }).has_value());
  }
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(read.get().has_value());
}

// The driver goes while an apply is in flight: the apply still ends, its proposer is answered with
// the result, and what it touches outlives the driver.
TEST(ApplyPipeline, DriverDroppedWithAnApplyInFlightLosesNoAnswer) {
  ZoneDir z("pipeline-drop");
  auto& b = z.open(config(1));
  z.lead();
  auto sm = b.driver->state_machine();
  ASSERT_NO_FATAL_FAILURE(z.close_while_applying());
  auto read = sm->lock.lock_shared_blocking();
  auto rows = sm->sm.list_metadata("/kept");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 1u);
}

// The lane's task keeps the lane until its frame goes, which may be after the zone's loop ended
// and dropped driver and handle: the state database must not stay open for it. The lane is held
// here as that task holds it, with the lane idle or still applying when the driver goes.
TEST(ApplyPipeline, AHeldLaneKeepsNoDatabaseOpenOnceItsDriverWent) {
  for (const bool applying : {false, true}) {
    SCOPED_TRACE(applying ? "applying" : "idle");
    ZoneDir z("pipeline-release");
    auto& b = z.open(config(1));
    z.lead();
    const auto lane = DriverTestAccess::lane(*b.driver);
    if (applying) {
      ASSERT_NO_FATAL_FAILURE(z.close_while_applying());
    } else {
      z.close();
    }
    // Bounded: the lane lets go once idle, a moment after it answered.
    std::string failure;
    for (const auto end = std::chrono::steady_clock::now() + 10s;
         !(failure = torvi::testutil::reopen_failure(z.dir / "sm")).empty() &&
         std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(failure, "");
  }
}

// A proposer blocked on its own thread is woken by whoever answers: after the apply and its
// observers, by the drop of its proposal, or by its time limit; off the leader it is sent back to
// the forwarding road before anything is proposed.
TEST(ZoneDriver, BlockingProposerIsAnsweredAfterObserversOrDroppedOrTimedOut) {
  enum class End { Applied, Dropped, TimedOut, NotLeader };
  for (End end : {End::Applied, End::Dropped, End::TimedOut, End::NotLeader}) {
    SCOPED_TRACE(static_cast<int>(end));
    ZoneDir z("blocking");
    auto& b = z.open(config(1));
    if (end != End::NotLeader) z.lead();
    if (end == End::TimedOut) b.handle->waits().propose_timeout = 30ms;
    std::promise<void> open_gate;
    std::shared_future<void> gate = open_gate.get_future().share();
    std::atomic<bool> observed{false};
    register_apply_observer(b.handle->observers(), "gate", [&, gate](const AppliedEntry& e) {
      if (e.command.get_if<Command::SetMetadata>() == nullptr) return;
      gate.wait_for(30s);
      observed = true;
    });
    const std::uint64_t start = b.handle->last_applied();
    auto handle = b.handle;
    auto caller = std::async(std::launch::async, [handle] {
      return handle->propose_here_blocking(Command::SetMetadata{"/held", ByteString{'1'}});
    });
    if (end == End::NotLeader) {
      ASSERT_EQ(caller.wait_for(30s), std::future_status::ready);
      EXPECT_FALSE(caller.get().has_value());
      EXPECT_EQ(b.driver->pending_proposals(), 0u);
      continue;
    }
    if (end != End::TimedOut) {
      for (int i = 0; i < 3000 && b.driver->pending_proposals() == 0; ++i) {
        b.driver->handle_queued();
        if (b.driver->pending_proposals() == 0) std::this_thread::sleep_for(1ms);
      }
      ASSERT_EQ(b.driver->pending_proposals(), 1u);
    }
    if (end == End::Applied) {
      auto r = z.run([&] { return b.driver->advance(); });
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      // Applied and held in the observer: not answered yet.
      EXPECT_EQ(caller.wait_for(50ms), std::future_status::timeout);
      open_gate.set_value();
    }
    if (end == End::Dropped) z.close();
    ASSERT_EQ(caller.wait_for(30s), std::future_status::ready);
    auto got = caller.get();
    ASSERT_TRUE(got.has_value());
    switch (end) {
      case End::Applied:
        ASSERT_TRUE(got->has_value()) << got->error().to_string();
        EXPECT_TRUE(observed.load());
        EXPECT_GE(handle->last_applied(), start + 1);
        break;
      case End::Dropped: EXPECT_EQ(*got, std::unexpected(RaftError::proposal_dropped())); break;
      case End::TimedOut: EXPECT_EQ(*got, std::unexpected(RaftError::timeout(10))); break;
      case End::NotLeader: break;
    }
    if (end != End::Applied) open_gate.set_value();
  }
}

// A new leader refuses membership changes until it has applied its term's first entry. Once the
// apply lane has applied it, a change is accepted even before the node's next advance().
TEST(ZoneDriver, AMembershipChangeRightAfterAnApplyIsJudgedOnWhatWasApplied) {
  ZoneDir z("conf-after-apply");
  auto& b = z.open(config(1));
  auto won = z.rt->handle().spawn([h = b.handle] { return h->campaign(); });
  for (const auto end = std::chrono::steady_clock::now() + 10s;
       won.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < end;) {
    b.driver->handle_queued();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(won.wait_for(0s), std::future_status::ready) << "the campaign was not answered within 10 s";
  ASSERT_TRUE(won.get().has_value());
  {
    // Applies wait for the lock, so no advance() below can learn them.
    auto held = b.driver->state_machine()->lock.lock_blocking();
    for (int i = 0; i < 10 && b.driver->raw_node().has_ready(); ++i) {
      auto r = z.run([&] { return b.driver->advance(); });
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }
  }
  z.run([&] { return b.driver->wait_applies(); });
  ASSERT_LT(b.driver->raw_node().applied(), b.handle->last_applied());
  auto change = z.rt->handle().spawn([h = b.handle] {
    return h->propose_conf_change(consensus::ConfChangeType::AddLearnerNode, 2, "10.0.0.2:2126");
  });
  bool taken = false;
  for (int i = 0; i < 5000 && !taken; ++i) {
    taken = b.driver->handle_queued() > 0;
    if (!taken) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(taken);
  z.settle();
  ASSERT_EQ(change.wait_for(10s), std::future_status::ready);
  auto added = change.get();
  EXPECT_TRUE(added.has_value()) << added.error().to_string();
}

TEST(ZoneDriver, MembershipListsLearnersAscendingAndCaughtUpOnlyAtCommitZero) {
  ZoneDir z("members");
  {
    auto st = z.raft_storage();
    ConfState cs;
    cs.voters = {1};
    cs.learners = {5, 3};
    ASSERT_TRUE(st->set_conf_state(cs).has_value());
  }
  auto& b = z.open(config(1, {}, true));
  auto ask = [&] {
    auto f = z.rt->handle().spawn([h = b.handle] { return h->membership(); });
    for (int i = 0; i < 1000 && f.wait_for(0s) != std::future_status::ready; ++i) {
      b.driver->handle_queued();
      std::this_thread::sleep_for(1ms);
    }
    return f.get();
  };
  auto m = ask();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (Membership{{1}, {3, 5}, {3, 5}}));
  z.lead();  // commits an entry: no learner has matched it
  m = ask();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (Membership{{1}, {3, 5}, {}}));
}

TEST(ZoneDriver, JointMembershipVotersAreBothSets) {
  ZoneDir z("joint");
  {
    auto st = z.raft_storage();
    ConfState cs;
    cs.voters = {1, 2, 3};
    cs.voters_outgoing = {1, 2, 4};
    cs.learners = {9};
    ASSERT_TRUE(st->set_conf_state(cs).has_value());
  }
  auto& b = z.open(config(1, {}, true));
  EXPECT_EQ(b.handle->voter_ids(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(voter_ids_from_raw_node(b.driver->raw_node()), (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

// ---- applying committed entries ----

TEST(NodeAddress, FromConfContext) {
  struct Case {
    std::string context;
    bool tls;
    std::optional<PeerAddress> want;
  };
  auto pa = [](std::string host, std::uint16_t port, std::string endpoint) {
    PeerAddress a;
    a.host = std::move(host);
    a.port = port;
    a.node_id = 4;
    a.endpoint = std::move(endpoint);
    return std::optional<PeerAddress>(a);
  };
  const std::vector<Case> cases = {
      {"", true, std::nullopt},
      {"10.0.0.7:2126", true, pa("10.0.0.7", 2126, "https://10.0.0.7:2126")},
      {"10.0.0.7:2126", false, pa("10.0.0.7", 2126, "http://10.0.0.7:2126")},
      {"http://node-b:2126", true, pa("node-b", 2126, "http://node-b:2126")},
      {"https://node-b:2126", false, pa("node-b", 2126, "https://node-b:2126")},
      {"node-b", true, pa("", 0, "https://node-b")},
      {"[::1]:2126", true, pa("", 0, "https://[::1]:2126")},
      {"h:99999", false, pa("h", 0, "http://h:99999")},
      {"h\xff:1", false, pa("h\xEF\xBF\xBD", 1, "http://h\xEF\xBF\xBD:1")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(node_address_from_conf_context(4, c.context, c.tls), c.want) << c.context << " tls=" << c.tls;
  }
}

Entry normal(std::uint64_t index, std::string data) {
  Entry e;
  e.entry_type = EntryType::EntryNormal;
  e.term = 2;
  e.index = index;
  e.data = std::move(data);
  return e;
}

std::string with_id(std::uint64_t id, const Command& c) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(id & 0xff);
    id >>= 8;
  }
  auto enc = encode_command(c);
  out.append(enc.begin(), enc.end());
  return out;
}

Entry conf(std::uint64_t index, ConfChangeType t, std::uint64_t node, std::string context) {
  ConfChange cc;
  cc.change_type = t;
  cc.node_id = node;
  cc.context = std::move(context);
  Entry e;
  e.entry_type = EntryType::EntryConfChange;
  e.term = 2;
  e.index = index;
  e.data = cc.encode();
  return e;
}

// Each case applies its entries on a fresh single-voter node (node 1, applied 1, peer map empty)
// and checks what the state machine, the membership, the peer map and the waiters saw.
TEST(ApplyEntries, CommittedEntryTable) {
  struct Waiter {
    bool conf;
    std::uint64_t key;  // proposal id or node id
    std::string want;   // "ok", "dropped" (no answer), or the error's text
  };
  struct Case {
    const char* what;
    std::function<std::vector<Entry>()> entries;
    std::uint64_t applied_after;
    std::vector<std::uint64_t> voters_after;
    std::vector<std::uint64_t> learners_after;
    std::map<std::uint64_t, std::string> peers_after;  // id -> endpoint
    std::vector<Waiter> waiters;
    std::vector<std::string> rows;  // metadata keys present after
    bool conf_changed = false;      // a membership change was accepted and stored
  };
  const Command set_a = Command::SetMetadata{"/a", ByteString{1}};
  const Command set_b = Command::SetMetadata{"/b", ByteString{2}};
  const std::vector<Case> cases = {
      {"empty list", [] { return std::vector<Entry>{}; }, 1, {1}, {}, {}, {}, {}},
      {"empty data of either type is a Noop",
       [] {
         Entry c = conf(3, ConfChangeType::AddNode, 2, "x:1");
         c.data.clear();
         return std::vector<Entry>{normal(2, ""), c};
       },
       3, {1}, {}, {}, {}, {}},
      {"short data is skipped, later entries applied",
       [&] { return std::vector<Entry>{normal(2, "1234567"), normal(3, with_id(50, set_a))}; },
       3, {1}, {}, {}, {{false, 50, "ok"}}, {"/a"}},
      {"undecodable command is a Noop at its index, the list goes on",
       [&] { return std::vector<Entry>{normal(2, std::string(8, '\x01')), normal(3, with_id(51, set_b))}; },
       3, {1}, {}, {}, {{false, 0x0101010101010101ull, "serialization"}, {false, 51, "ok"}}, {"/b"}},
      {"entry proposed elsewhere is applied, no waiter",
       [&] { return std::vector<Entry>{normal(2, with_id(999, set_a))}; }, 2, {1}, {}, {}, {}, {"/a"}},
      {"AddNode with an address",
       [] { return std::vector<Entry>{conf(2, ConfChangeType::AddNode, 2, "10.0.0.2:2126")}; },
       2, {1, 2}, {}, {{2, "http://10.0.0.2:2126"}}, {{true, 2, "ok"}}, {}, true},
      {"AddNode without context changes membership only",
       [] { return std::vector<Entry>{conf(2, ConfChangeType::AddNode, 2, "")}; }, 2, {1, 2}, {}, {}, {{true, 2, "ok"}}, {}, true},
      {"AddNode of self never enters the peer map",
       [] { return std::vector<Entry>{conf(2, ConfChangeType::AddNode, 1, "10.0.0.1:2126")}; }, 2, {1}, {}, {}, {}, {}, true},
      {"learner then removal",
       [] {
         return std::vector<Entry>{conf(2, ConfChangeType::AddLearnerNode, 3, "n3:1"),
                                   conf(3, ConfChangeType::RemoveNode, 3, "")};
       },
       3, {1}, {}, {}, {{true, 3, "ok"}}, {}, true},
      {"v2 adding two nodes gives both the one address and answers both",
       [] {
         ConfChangeV2 cc;
         cc.transition = consensus::ConfChangeTransition::Auto;
         cc.changes = {{ConfChangeType::AddLearnerNode, 5, {}}, {ConfChangeType::AddLearnerNode, 6, {}}};
         cc.context = "n56:7";
         Entry e;
         e.entry_type = EntryType::EntryConfChangeV2;
         e.term = 2;
         e.index = 2;
         e.data = cc.encode();
         return std::vector<Entry>{e};
       },
       2, {1}, {5, 6}, {{5, "http://n56:7"}, {6, "http://n56:7"}}, {{true, 5, "ok"}, {true, 6, "ok"}}, {}, true},
      {"refused change answers raft error and still advances",
       [] {
         ConfChangeV2 cc;  // two voters at once needs a joint transition, which is refused
         cc.transition = consensus::ConfChangeTransition::Explicit;
         cc.changes = {{ConfChangeType::AddNode, 7, {}}, {ConfChangeType::AddNode, 8, {}}};
         Entry e;
         e.entry_type = EntryType::EntryConfChangeV2;
         e.term = 2;
         e.index = 2;
         e.data = cc.encode();
         return std::vector<Entry>{e, normal(3, with_id(52, Command::SetMetadata{"/c", ByteString{3}}))};
       },
       3, {1}, {}, {}, {{true, 7, "raft error: "}, {true, 8, "raft error: "}, {false, 52, "ok"}}, {"/c"}},
      {"undecodable membership data is a Noop",
       [] {
         Entry e = conf(2, ConfChangeType::AddNode, 2, "");
         e.data = "\xff\xff\xff";
         return std::vector<Entry>{e};
       },
       2, {1}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    ZoneDir z("apply");
    auto& b = z.open(config(1));
    auto peers = std::make_shared<SharedPeerMap>(PeerMap(1));
    b.driver->set_peer_map(peers);
    std::vector<OneShotReceiver<ProposalReply>> proposals;
    std::vector<OneShotReceiver<ConfChangeReply>> confs;
    for (const auto& w : c.waiters) {
      if (w.conf) {
        confs.push_back(DriverTestAccess::wait_conf(*b.driver, w.key));
      } else {
        proposals.push_back(DriverTestAccess::wait_proposal(*b.driver, w.key));
      }
    }
    auto r = z.run([&] { return b.driver->apply_entries(c.entries()); });
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().to_string();
    EXPECT_EQ(b.handle->last_applied(), c.applied_after) << c.what;
    b.driver->refresh_cached_status();
    EXPECT_EQ(b.handle->voter_ids(), c.voters_after) << c.what;
    EXPECT_EQ(b.driver->raw_node().learners(), c.learners_after) << c.what;
    std::map<std::uint64_t, std::string> endpoints;
    for (const auto& [id, a] : peers->snapshot()) endpoints[id] = a.endpoint;
    EXPECT_EQ(endpoints, c.peers_after) << c.what;
    std::size_t pi = 0, ci = 0;
    for (const auto& w : c.waiters) {
      std::string seen;
      if (w.conf) {
        auto got = z.run([&] { return confs[ci++].receive(0ms); });
        if (auto* v = std::get_if<ConfChangeReply>(&got)) {
          seen = v->has_value() ? "ok" : v->error().to_string();
        } else {
          seen = "dropped";
        }
      } else {
        auto got = z.run([&] { return proposals[pi++].receive(0ms); });
        if (auto* v = std::get_if<ProposalReply>(&got)) {
          seen = v->has_value() ? "ok" : (v->error().kind() == RaftError::Kind::Serialization ? "serialization"
                                                                                              : v->error().to_string());
        } else {
          seen = "dropped";
        }
      }
      EXPECT_TRUE(seen.starts_with(w.want)) << c.what << ": waiter " << w.key << " saw " << seen;
    }
    auto rows = z.run([&] {
      return b.handle->with_state_machine([](const FullStateMachine& sm) { return sm.list_metadata(""); });
    });
    ASSERT_TRUE(rows.has_value());
    std::vector<std::string> keys;
    for (const auto& [k, _] : *rows) keys.push_back(k);
    EXPECT_EQ(keys, c.rows) << c.what;
    EXPECT_EQ(b.driver->conf_changed_since_snapshot(), c.conf_changed) << c.what;
  }
}

// The node already runs the new membership when storing it fails: the zone stops rather than come
// back later with the old one.
TEST(ApplyEntries, UnstorableMembershipStopsTheZone) {
  ZoneDir z("conf-fatal");
  testing::LogCapture log;
  auto state = std::make_shared<vesk::testing::CrashState>();
  auto store = VeskStore::create(std::make_unique<vesk::testing::CrashBackend>(state));
  ASSERT_TRUE(store.has_value());
  auto raft = RaftStorage::create(std::move(*store));
  ASSERT_TRUE(raft.has_value());
  auto b = z.build(config(1), std::move(*raft));
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  auto handle = b->handle;
  auto pending = DriverTestAccess::wait_conf(*b->driver, 2);
  state->fail_at = state->calls;
  state->fail_sticky = true;
  auto r = z.run([&] { return b->driver->apply_entries({conf(2, ConfChangeType::AddNode, 2, "a:1")}); });
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(b->driver->fatal_error().has_value());
  EXPECT_TRUE(b->driver->fatal_error()->starts_with("Fatal: failed to store ConfState at index 2: "))
      << *b->driver->fatal_error();
  EXPECT_TRUE(b->driver->fatal_error()->ends_with(std::string(". ") + kApplyFatalAdvice));
  EXPECT_EQ(log.count("Fatal: failed to store ConfState at index 2"), 1);
  auto got = z.run([&] { return pending.receive(0ms); });
  EXPECT_EQ(std::get<RecvFailure>(got), RecvFailure::Closed);  // the caller sees ProposalDropped
  auto campaign = z.run([&] { return handle->campaign(); });
  EXPECT_EQ(campaign.error(), RaftError::channel_closed());
}

TEST(ApplyEntries, MembershipCallbackSeesTheNewMembership) {
  ZoneDir z("callback");
  auto& b = z.open(config(1));
  std::vector<std::pair<std::vector<std::uint64_t>, std::uint64_t>> seen;
  b.driver->set_apply_cb([&](const ConfState& cs, std::uint64_t self) { seen.emplace_back(cs.voters, self); });
  auto r = z.run([&] {
    return b.driver->apply_entries({conf(2, ConfChangeType::AddNode, 2, "a:1"), normal(3, with_id(1, Command::Noop{}))});
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(seen, (std::vector<std::pair<std::vector<std::uint64_t>, std::uint64_t>>{{{1, 2}, 1}}));
  auto stored = b.driver->storage().conf_state();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->voters, (std::vector<std::uint64_t>{1, 2}));
}

// Entries handed out again (a Ready offered again after its store failed, while its committed
// entries were being applied) are applied once: a lock command or a membership change run twice
// would leave this replica apart from the others.
TEST(ApplyEntries, EntriesHandedOutAgainAreAppliedOnce) {
  ZoneDir z("again");
  auto& b = z.open(config(1));
  int changes = 0;
  b.driver->set_apply_cb([&](const ConfState&, std::uint64_t) { ++changes; });
  const Command acquire = Command::AcquireLock{"/p", "L1", 1, 60, "h", 100};
  const Command release = Command::ReleaseLock{"/p", "L1"};
  auto first = [&] {
    return std::vector<Entry>{normal(2, with_id(1, acquire)), normal(3, with_id(2, release)),
                              conf(4, ConfChangeType::AddLearnerNode, 2, "a:1")};
  };
  ASSERT_TRUE(z.run([&] { return b.driver->apply_entries(first()); }).has_value());
  auto again = first();
  again.push_back(normal(5, with_id(3, Command::Noop{})));
  ASSERT_TRUE(z.run([&] { return b.driver->apply_entries(again); }).has_value());
  EXPECT_EQ(changes, 1);
  std::lock_guard lock(b.handle->advisory()->mutex);
  EXPECT_TRUE(b.handle->advisory()->state.entries().empty());
  EXPECT_EQ(b.handle->last_applied(), 5u);
}

}  // namespace
}  // namespace torvi::raft
