#include "raft/raft/zone_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "lib/rt/runtime.h"
#include "raft/identity.h"
#include "raft/raft/log_capture_testutil.h"
#include "raft/transport/certgen_testutil.h"

namespace torvi::raft {
namespace {

using testing::LogCapture;
using transport::testutil::TempDir;
using transport_primitives::PeerAddress;

PeerAddress addr(std::string_view text) { return PeerAddress::parse(text, false, true).value(); }

consensus::ConfState conf_state(std::vector<std::uint64_t> voters, std::vector<std::uint64_t> learners = {},
                                 std::vector<std::uint64_t> outgoing = {},
                                 std::vector<std::uint64_t> next = {}) {
  consensus::ConfState c;
  c.voters = std::move(voters);
  c.learners = std::move(learners);
  c.voters_outgoing = std::move(outgoing);
  c.learners_next = std::move(next);
  return c;
}

TEST(ZoneOpSlot, OneHolderAtATime) {
  ZoneOpTable ops;
  const OpSlotTiming fast{std::chrono::milliseconds(1), std::chrono::seconds(0)};
  EXPECT_EQ(acquire_op_slot(ops, "alpha", ZoneOp::Setup, [] { return false; }, fast),
            OpSlotOutcome::Acquired);
  EXPECT_EQ(ops.get("alpha"), ZoneOp::Setup);
  // Held: a second caller gives up once the whole seconds elapsed exceed the limit (0 here:
  // after one second), or returns early when the zone became resident.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(acquire_op_slot(ops, "alpha", ZoneOp::Remove, [] { return false; }, fast),
            OpSlotOutcome::Busy);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(acquire_op_slot(ops, "alpha", ZoneOp::Setup, [] { return true; }, fast),
            OpSlotOutcome::Resident);
  EXPECT_EQ(ops.get("alpha"), ZoneOp::Setup);  // the holder's entry is untouched
  // Another zone is independent.
  EXPECT_EQ(acquire_op_slot(ops, "beta", ZoneOp::Remove, [] { return false; }, fast),
            OpSlotOutcome::Acquired);
  // Released meanwhile: the waiter gets it.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ops.erase("alpha");
  });
  EXPECT_EQ(acquire_op_slot(ops, "alpha", ZoneOp::Remove, [] { return false; },
                            {std::chrono::milliseconds(1), std::chrono::seconds(5)}),
            OpSlotOutcome::Acquired);
  release.join();
  EXPECT_EQ(ops.get("alpha"), ZoneOp::Remove);
  EXPECT_EQ(concurrent_op_error("alpha").to_string(),
            "connection error: Zone 'alpha' concurrent op in progress");
}

// Waiters on a busy slot sleep on whatever thread called them, often a worker of the zone runtime.
// With every worker taken by waiters, the task that would release the slot must still run.
TEST(ZoneOpSlot, WaitersOnEveryWorkerLeaveTheRuntimeRunning) {
  rt::RuntimeOptions options;
  options.worker_threads = 2;
  auto runtime = rt::Runtime::create(options);
  ASSERT_TRUE(runtime);
  const rt::Handle h = (*runtime)->handle();
  ZoneOpTable ops;
  ASSERT_TRUE(ops.insert("alpha", ZoneOp::Setup));
  const OpSlotTiming patient{std::chrono::milliseconds(5), std::chrono::seconds(20)};
  std::atomic<int> waiting{0};
  std::vector<std::future<OpSlotOutcome>> waiters;
  for (int i = 0; i < 4; ++i) {  // twice the workers
    waiters.push_back(h.spawn([&]() -> asio::awaitable<OpSlotOutcome> {
      ++waiting;
      const auto got = acquire_op_slot(ops, "alpha", ZoneOp::Setup, [] { return false; }, patient);
      if (got == OpSlotOutcome::Acquired) ops.erase("alpha");  // next waiter's turn
      co_return got;
    }));
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (waiting.load() < 4 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(waiting.load(), 4);
  // The holder lets go from a task of the same runtime.
  auto release = h.spawn([&]() -> asio::awaitable<void> {
    ops.erase("alpha");
    co_return;
  });
  release.get();
  for (auto& w : waiters) EXPECT_EQ(w.get(), OpSlotOutcome::Acquired);
}

TEST(ZonePeerIds, ReconciliationFromPersistedMembership) {
  struct Case {
    std::string name;
    consensus::ConfState membership;
    std::vector<std::uint64_t> want;
    int warnings;
  };
  const std::vector<Case> cases = {
      {"one each side", conf_state({1, 2, 9}), {1, 2, 9}, 1},
      {"learner counts", conf_state({1, 2}, {9}), {1, 2, 9}, 1},
      {"outgoing and incoming count", conf_state({1}, {}, {2}, {9}), {1, 2, 9}, 1},
      {"two unknown", conf_state({1, 2, 8, 9}), {1, 2, 7}, 0},
      {"empty membership", {}, {1, 2, 7}, 0},
      {"all known", conf_state({1, 2, 7}), {1, 2, 7}, 0},
      // This node's own id (5) is no peer's: the peer left over is not a member.
      {"own id the one unlisted", conf_state({1, 2, 5}), {1, 2}, 0},
      {"own id and another unlisted", conf_state({1, 2, 5, 9}), {1, 2, 7}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    std::vector<PeerAddress> peers = {addr("1@a:1"), addr("2@b:2"), addr("7@c:3")};
    reconcile_peer_ids_from_conf_state("z", peers, c.membership, 5);
    std::vector<std::uint64_t> ids;
    for (const auto& p : peers) ids.push_back(p.node_id);
    EXPECT_EQ(ids, c.want);
    EXPECT_EQ(log.count("Reconciled peer ID from persisted Raft ConfState zone=z old_id=7 new_id=9 "
                        "endpoint=http://c:3"),
              c.warnings);
  }
}

TEST(ZoneMembership, CallbackWritesVotersThenLearners) {
  TempDir t;
  PeerMap::Peers table{{1, addr("1@10.0.0.1:1")}, {3, addr("3@[::1]:3")}, {5, addr("5@e:5")}};
  auto peers = std::make_shared<SharedPeerMap>(PeerMap::with_peers(2, table));
  const consensus::ConfState conf = conf_state({1, 2}, {3, 4});  // 4 has no address: omitted

  membership_callback(t.path, "alpha", peers, 2, "self:2")(conf, 2);
  auto got = identity::load(t.path).value();
  ASSERT_EQ(got.zones.size(), 1u);
  EXPECT_EQ(got.zones[0].members,
            (std::vector<std::string>{"10.0.0.1:1", "self:2", "[::1]:3"}));

  // An empty self address leaves this node out.
  membership_callback(t.path, "beta", peers, 2, "")(conf, 2);
  EXPECT_EQ(identity::load(t.path).value().zones[1].members,
            (std::vector<std::string>{"10.0.0.1:1", "[::1]:3"}));

  // No identity directory: nothing written anywhere.
  TempDir empty;
  membership_callback(std::nullopt, "alpha", peers, 2, "self:2")(conf, 2);

  // A file that does not load: a warning, and the file stays as it was.
  transport::testutil::write(empty.path / "identity.json", "{");
  LogCapture log;
  membership_callback(empty.path, "alpha", peers, 2, "self:2")(conf, 2);
  EXPECT_EQ(transport::testutil::read(empty.path / "identity.json"), "{");
  EXPECT_EQ(log.count("identity load failed inside apply callback — apply continues zone=alpha"), 1);
  // A write that fails: the other warning.
  std::filesystem::create_directory(t.path / "identity.json.tmp");
  membership_callback(t.path, "alpha", peers, 2, "")(conf, 2);
  EXPECT_EQ(log.count("identity persist_zone_members failed — apply continues zone=alpha"), 1);
}

// Membership changes of many zones applied on many threads: every zone's record ends with the
// list its last change wrote.
TEST(ZoneMembership, CallbacksOfManyZonesOnManyThreads) {
  TempDir t;
  constexpr int kZones = 8;
  constexpr int kRounds = 10;
  auto peers = std::make_shared<SharedPeerMap>(
      PeerMap::with_peers(1, {{2, addr("2@b:2")}, {3, addr("3@c:3")}}));
  std::vector<std::thread> threads;
  for (int z = 0; z < kZones; ++z) {
    threads.emplace_back([&, z] {
      auto cb = membership_callback(t.path, "zone" + std::to_string(z), peers, 1, "self:1");
      for (int round = 0; round < kRounds; ++round) {
        // Alternate memberships; the last round (odd) keeps only the voters 1 and 3.
        consensus::ConfState conf = round % 2 == 0 ? conf_state({1, 2}, {3})
                                                   : conf_state({1, 3});
        cb(conf, 1);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto got = identity::load(t.path).value();
  ASSERT_EQ(got.zones.size(), static_cast<std::size_t>(kZones));
  for (const auto& z : got.zones) {
    EXPECT_EQ(z.members, (std::vector<std::string>{"self:1", "c:3"})) << z.zone_id;
  }
}

TEST(ZoneCatchUp, WaitsForAppliedToReachCommit) {
  std::atomic<std::uint64_t> applied{3};
  std::thread apply([&] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      applied.fetch_add(1);
    }
  });
  EXPECT_TRUE(wait_for_own_log_catch_up(
      "z", [] { return std::uint64_t{8}; }, [&] { return applied.load(); },
      {std::chrono::seconds(10), std::chrono::milliseconds(1)}));
  apply.join();
  EXPECT_EQ(applied.load(), 8u);

  LogCapture log;
  EXPECT_FALSE(wait_for_own_log_catch_up(
      "z", [] { return std::uint64_t{9}; }, [] { return std::uint64_t{4}; },
      {std::chrono::milliseconds(20), std::chrono::milliseconds(1)}));
  EXPECT_EQ(log.count("zone did not catch up with its own log within 0.02s; reads may observe "
                      "partial state. Investigate the driver loop / state-machine apply "
                      "backpressure for this zone. zone=z commit_index=9 applied_index=4"),
            1);
}

}  // namespace
}  // namespace torvi::raft
