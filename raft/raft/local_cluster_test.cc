#include "raft/raft/local_cluster.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/rt/block_on.h"
#include "raft/raft/log_capture_testutil.h"
#include "raft/raft/positional.h"
#include "raft/raft/temp_dir_testutil.h"
#include "vesk/crash_backend_testutil.h"

namespace torvi::raft {
namespace {

using namespace std::chrono_literals;
using consensus::ConfChangeType;

using testing::TempDir;

std::unique_ptr<LocalZoneCluster> make(const std::filesystem::path& dir, LocalZoneCluster::Options o = {}) {
  o.dir = dir;
  auto c = LocalZoneCluster::create(std::move(o));
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

template <typename T>
bool ready(const std::future<T>& f) {
  return f.wait_for(0s) == std::future_status::ready;
}

std::map<std::string, std::string> rows(LocalZoneCluster& c, std::uint64_t id) {
  auto h = c.replica(id).handle;
  auto got = rt::block_on_via(c.runtime(), [h] {
    return h->with_state_machine([](const FullStateMachine& sm) { return sm.list_metadata(""); });
  });
  std::map<std::string, std::string> out;
  if (!got) return out;
  for (auto& [k, v] : *got) out[k] = std::string(v.begin(), v.end());
  return out;
}

Command set(std::string key, std::string value) {
  return Command::SetMetadata{std::move(key), ByteString(value.begin(), value.end())};
}

// Founds {1,2,3}, elects a leader and returns it.
std::uint64_t founded(LocalZoneCluster& c) {
  EXPECT_TRUE(c.found({1, 2, 3}).has_value());
  EXPECT_TRUE(c.run_until([&] { return c.leader().has_value(); }));
  return c.leader().value_or(0);
}

std::future<ProposalReply> propose_on(LocalZoneCluster& c, std::uint64_t id, Command cmd) {
  return c.runtime().spawn([h = c.replica(id).handle, cmd]() { return h->propose(cmd); });
}

TEST(LocalZoneCluster, WriteOnTheLeaderReachesEveryReplica) {
  TempDir dir;
  auto c = make(dir.path);
  const auto leader = founded(*c);
  ASSERT_NE(leader, 0u);
  auto f = propose_on(*c, leader, set("/x", "1"));
  ASSERT_TRUE(c->run_until([&] { return ready(f); }));
  auto got = f.get();
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_TRUE(c->run_until([&] {
    for (auto id : c->ids()) {
      if (rows(*c, id) != std::map<std::string, std::string>{{"/x", "1"}}) return false;
    }
    return true;
  }));
  for (auto id : c->ids()) EXPECT_EQ(c->replica(id).handle->voter_ids(), (std::vector<std::uint64_t>{1, 2, 3}));
}

// The counts the benchmark reports: proposals queued together are one group on the leader, and
// every replica writes and applies each entry once.
TEST(LocalZoneCluster, CountersFollowProposalGroupsLogWritesAndApplies) {
  TempDir dir;
  auto c = make(dir.path);
  const auto leader = founded(*c);
  ASSERT_NE(leader, 0u);
  // The new leader's first entry is applied everywhere before counting starts.
  ASSERT_TRUE(c->run_until([&] {
    const auto last = c->replica(leader).handle->last_index();
    for (auto id : c->ids()) {
      if (c->replica(id).handle->last_applied() != last) return false;
    }
    return true;
  }));
  struct Counts {
    std::uint64_t groups, proposals, log_writes, log_entries, apply_batches, apply_entries, readies;
  };
  auto counts = [&](std::uint64_t id) {
    const auto& k = c->replica(id).driver->counters();
    return Counts{k.proposal_groups.load(), k.proposals.load(),     k.log_writes.load(), k.log_entries.load(),
                  k.apply_batches.load(),   k.apply_entries.load(), k.readies.load()};
  };
  std::map<std::uint64_t, Counts> before;
  for (auto id : c->ids()) before[id] = counts(id);

  auto h = c->replica(leader).handle;
  std::vector<OneShotReceiver<ProposalReply>> waiting;
  for (const char* key : {"/a", "/b", "/c"}) {
    auto rx = h->propose_if_leader(set(key, "v"));
    ASSERT_TRUE(rx.has_value()) << rx.error().to_string();
    waiting.push_back(std::move(*rx));
  }
  ASSERT_TRUE(c->run_until([&] {
    for (auto id : c->ids()) {
      if (rows(*c, id).size() != 3) return false;
    }
    return true;
  }));
  for (auto& rx : waiting) {
    auto got = rx.receive_blocking(10s);
    ASSERT_TRUE(std::holds_alternative<ProposalReply>(got));
    EXPECT_TRUE(std::get<ProposalReply>(got).has_value());
  }
  for (auto id : c->ids()) {
    const Counts a = counts(id), b = before[id];
    SCOPED_TRACE("replica " + std::to_string(id));
    EXPECT_EQ(a.groups - b.groups, id == leader ? 1u : 0u);
    EXPECT_EQ(a.proposals - b.proposals, id == leader ? 3u : 0u);
    EXPECT_EQ(a.log_entries - b.log_entries, 3u);
    EXPECT_GE(a.log_writes - b.log_writes, 1u);
    EXPECT_EQ(a.apply_entries - b.apply_entries, 3u);
    EXPECT_GE(a.apply_batches - b.apply_batches, 1u);
    EXPECT_GE(a.readies - b.readies, a.log_writes - b.log_writes);
  }
}

// Free-running, the leader's loop gathers proposals sent at once by several proposers into one
// Ready: each proposer still gets its own answer, in the order it proposed. Proposer p adds p + 1
// to its own counter, so its k-th answer is (k + 1) * (p + 1): an answer swapped with another
// proposer's, or two of its own answered out of order, shows.
TEST(LocalZoneCluster, GatheredProposalsKeepTheirOrderAndEachGetsItsOwnAnswer) {
  TempDir dir;
  LocalZoneCluster::Options o;
  o.election_tick = LocalZoneCluster::kPatientElectionTick;
  auto c = make(dir.path, o);
  const auto leader = founded(*c);
  ASSERT_NE(leader, 0u);
  const auto& counters = c->replica(leader).driver->counters();
  const auto groups_before = counters.proposal_groups.load();
  const auto proposals_before = counters.proposals.load();
  c->start();
  auto h = c->replica(leader).handle;
  constexpr int kProposers = 8;
  constexpr int kRounds = 3;
  constexpr int kBackToBack = 8;
  std::vector<std::string> failures(kProposers);
  std::vector<std::thread> proposers;
  for (int p = 0; p < kProposers; ++p) {
    proposers.emplace_back([&, p] {
      const std::string key = "/c" + std::to_string(p);
      std::int64_t expected = 0;
      for (int round = 0; round < kRounds && failures[p].empty(); ++round) {
        std::vector<OneShotReceiver<ProposalReply>> waiting;
        for (int k = 0; k < kBackToBack; ++k) {
          auto rx = h->propose_if_leader(Command::IncrementCounter{key, p + 1});
          if (!rx) {
            failures[p] = rx.error().to_string();
            return;
          }
          waiting.push_back(std::move(*rx));
        }
        for (auto& rx : waiting) {
          expected += p + 1;
          auto got = rx.receive_blocking(20s);
          auto* reply = std::get_if<ProposalReply>(&got);
          if (!reply || !reply->has_value()) {
            failures[p] = "no answer";
            return;
          }
          const auto* value = std::get_if<CommandResult::Value>(&(*reply)->value);
          const auto want = be_u64(static_cast<std::uint64_t>(expected));
          if (!value || value->bytes != ByteString(want.begin(), want.end())) {
            failures[p] = "wrong answer at " + std::to_string(expected);
            return;
          }
        }
      }
    });
  }
  for (auto& t : proposers) t.join();
  c->stop();
  for (int p = 0; p < kProposers; ++p) EXPECT_EQ(failures[p], "") << "proposer " << p;
  // Proposals were gathered: fewer groups than proposals reached the node.
  EXPECT_EQ(counters.proposals.load() - proposals_before,
            std::uint64_t{kProposers * kRounds * kBackToBack});
  EXPECT_LT(counters.proposal_groups.load() - groups_before,
            counters.proposals.load() - proposals_before);
}

// Each replica on a runtime of its own, as each node drives its replica on its own process's
// runtime: a replica whose only worker is held (a long sync, a stalled node) holds up neither the
// leader nor the other follower, and catches up once it runs again. On one shared runtime of one
// worker nothing would commit meanwhile.
TEST(LocalZoneCluster, AReplicaOnItsOwnRuntimeStallsNoOther) {
  TempDir dir;
  LocalZoneCluster::Options o;
  o.workers = 1;
  o.workers_per_replica = 1;
  o.election_tick = LocalZoneCluster::kPatientElectionTick;
  auto c = make(dir.path, o);
  const auto leader = founded(*c);
  ASSERT_NE(leader, 0u);
  const std::uint64_t stalled = leader == 1 ? 2 : 1;
  c->start();
  EXPECT_FALSE(c->runtime_of(leader) == c->runtime_of(stalled));
  EXPECT_FALSE(c->runtime_of(leader) == c->runtime());

  std::promise<void> release;
  bool released = false;
  auto let_go = [&] {
    if (!released) release.set_value();
    released = true;
  };
  // Released on every way out, so that a failed assertion never leaves a worker held at teardown.
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } guard{let_go};
  auto held = std::make_shared<std::promise<void>>();
  c->runtime_of(stalled).post([f = release.get_future().share(), held]() {
    held->set_value();
    f.wait();
  });
  ASSERT_EQ(held->get_future().wait_for(20s), std::future_status::ready);

  auto h = c->replica(leader).handle;
  auto done = c->runtime_of(leader).spawn([h]() -> asio::awaitable<int> {
    int ok = 0;
    for (int i = 0; i < 20; ++i) {
      auto r = co_await h->propose(set("/s" + std::to_string(i), "v"));
      if (r) ++ok;
    }
    co_return ok;
  });
  const bool committed = done.wait_for(30s) == std::future_status::ready;
  let_go();
  ASSERT_TRUE(committed) << "the leader stalled behind the held replica";
  EXPECT_EQ(done.get(), 20);

  const auto target = c->replica(leader).handle->last_applied();
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (c->replica(stalled).handle->last_applied() < target &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  c->stop();
  EXPECT_GE(c->replica(stalled).handle->last_applied(), target);
  EXPECT_EQ(rows(*c, stalled), rows(*c, leader));
  EXPECT_TRUE(rows(*c, stalled).contains("/s19"));
}

TEST(LocalZoneCluster, LearnerJoinsRebuildsTheFoundingMembershipAndIsPromoted) {
  TempDir dir;
  testing::LogCapture log;
  auto c = make(dir.path);
  const auto leader = founded(*c);
  auto w = propose_on(*c, leader, set("/before", "b"));
  ASSERT_TRUE(c->run_until([&] { return ready(w); }));
  ASSERT_TRUE(c->open_replica(4).has_value());
  auto h = c->replica(leader).handle;
  auto add = c->runtime().spawn([h] { return h->propose_conf_change(ConfChangeType::AddLearnerNode, 4, "node-4:1"); });
  ASSERT_TRUE(c->run_until([&] { return ready(add); }));
  auto added = add.get();
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  EXPECT_EQ(added->learners, (std::vector<std::uint64_t>{4}));
  // The new member learns the founders from the replayed founding entries.
  ASSERT_TRUE(c->run_until([&] { return rows(*c, 4).contains("/before"); }));
  EXPECT_EQ(c->replica(4).handle->voter_ids(), (std::vector<std::uint64_t>{1, 2, 3}));
  auto m = c->runtime().spawn([h] { return h->membership(); });
  ASSERT_TRUE(c->run_until([&] { return ready(m); }));
  EXPECT_EQ(m.get()->caught_up_learners, (std::vector<std::uint64_t>{4}));
  auto promote = c->runtime().spawn([h] { return h->propose_conf_change(ConfChangeType::AddNode, 4, "node-4:1"); });
  ASSERT_TRUE(c->run_until([&] { return ready(promote); }));
  auto promoted = promote.get();
  ASSERT_TRUE(promoted.has_value()) << promoted.error().to_string();
  EXPECT_EQ(promoted->voters, (std::vector<std::uint64_t>{1, 2, 3, 4}));
  ASSERT_TRUE(c->run_until([&] { return c->replica(4).handle->voter_ids().size() == 4; }));
  // Every replica applied each change once (a change handed out twice would be applied twice).
  ASSERT_TRUE(c->run_until([&] {
    for (auto id : c->ids()) {
      if (c->replica(id).handle->last_applied() < c->replica(leader).handle->last_applied()) return false;
    }
    return true;
  }));
  EXPECT_EQ(log.count("change_type=AddLearnerNode peer_node_id=4 voters=[1, 2, 3]"), 4);
  EXPECT_EQ(log.count("change_type=AddNode peer_node_id=4 voters=[1, 2, 3, 4]"), 4);
  // The leader's peer map holds the new member's address.
  auto addr = c->replica(leader).peers->get(4);
  ASSERT_TRUE(addr.has_value());
  EXPECT_EQ(addr->endpoint, "http://node-4:1");
}

TEST(LocalZoneCluster, DeposedLeadersWaitingProposalIsDroppedNotAnsweredWithAnotherEntry) {
  TempDir dir;
  auto c = make(dir.path);
  const auto old = founded(*c);
  c->partition({old});
  auto stranded = propose_on(*c, old, set("/lost", "old"));
  // The majority elects a new leader and commits its own entry at the same index.
  ASSERT_TRUE(c->run_until([&] {
    auto l = c->leader();
    return l && *l != old;
  }));
  const auto fresh = *c->leader();
  auto won = propose_on(*c, fresh, set("/kept", "new"));
  ASSERT_TRUE(c->run_until([&] { return ready(won); }));
  ASSERT_TRUE(won.get().has_value());
  c->heal();
  ASSERT_TRUE(c->run_until([&] { return ready(stranded); }));
  auto got = stranded.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), RaftError::proposal_dropped());
  ASSERT_TRUE(c->run_until([&] { return rows(*c, old) == std::map<std::string, std::string>{{"/kept", "new"}}; }));
}

// A proposal is taken on the cached role and reaches the driver later; on a loaded machine the
// leader may have stepped down in between. Nothing of it entered the log, so the caller is told
// "not leader" (and offers it to the leader), never a failure it cannot tell from a lost entry.
TEST(LocalZoneCluster, AProposalThatReachesADeposedLeadersDriverIsRefusedAsNotLeader) {
  TempDir dir;
  auto c = make(dir.path);
  const auto old = founded(*c);
  const std::uint64_t other = old == 1 ? 2 : 1;
  auto h = c->replica(old).handle;
  ASSERT_TRUE(h->is_leader());
  const std::uint64_t last = h->last_index();
  consensus::Message newer;
  newer.msg_type = consensus::MessageType::MsgHeartbeat;
  newer.from = other;
  newer.to = old;
  newer.term = h->term() + 1;
  ASSERT_TRUE(h->try_step(newer));
  auto rx = h->propose_if_leader(set("/raced", "v"));
  ASSERT_TRUE(rx.has_value());
  c->step(false);
  auto got = rx->receive_blocking(10s);
  auto* reply = std::get_if<ProposalReply>(&got);
  ASSERT_NE(reply, nullptr);
  ASSERT_FALSE(reply->has_value());
  EXPECT_EQ(reply->error().kind(), RaftError::Kind::NotLeader) << reply->error().to_string();
  EXPECT_FALSE(h->is_leader());
  EXPECT_EQ(h->last_index(), last);
}

// A zone's replicas as the daemon configures them: a leader cut off from the others stops calling
// itself leader within a few election timeouts, and a voter cut off from the others does not raise
// its term while it cannot win (the others' terms stay put, so it rejoins without an election).
TEST(LocalZoneCluster, ACutOffLeaderStepsDownAndACutOffVoterKeepsItsTerm) {
  TempDir dir;
  auto c = make(dir.path);
  const auto old = founded(*c);
  auto h = c->replica(old).handle;
  const std::uint64_t term = h->term();
  c->partition({old});
  // 60 ticks are three to six election timeouts.
  for (int i = 0; i < 60; ++i) c->step(true);
  EXPECT_FALSE(h->is_leader()) << "a leader that hears no voter still calls itself leader";
  EXPECT_EQ(h->term(), term) << "the cut-off node raised its term while it could not win";
  ASSERT_TRUE(c->run_until([&] {
    auto l = c->leader();
    return l && *l != old;
  }));
  c->heal();
  ASSERT_TRUE(c->run_until([&] { return c->replica(old).handle->leader_id() == *c->leader(); }));

  const auto lead = *c->leader();
  const std::uint64_t follower = lead == 1 ? 2 : 1;
  const std::uint64_t settled = c->replica(lead).handle->term();
  c->partition({follower});
  for (int i = 0; i < 300; ++i) c->step(true);
  EXPECT_EQ(c->replica(follower).handle->term(), settled);
  c->heal();
  ASSERT_TRUE(c->run_until([&] { return c->replica(follower).handle->leader_id() == lead; }));
  EXPECT_EQ(c->leader(), lead);
  EXPECT_EQ(c->replica(lead).handle->term(), settled);
}

TEST(LocalZoneCluster, ReplicaReopenedFromItsFilesHasTheSameState) {
  TempDir dir;
  auto c = make(dir.path);
  const auto leader = founded(*c);
  for (int i = 0; i < 5; ++i) {
    auto f = propose_on(*c, leader, set("/k" + std::to_string(i), std::to_string(i)));
    ASSERT_TRUE(c->run_until([&] { return ready(f); }));
  }
  const std::uint64_t follower = leader == 1 ? 2 : 1;
  ASSERT_TRUE(c->run_until([&] { return rows(*c, follower).size() == 5; }));
  const auto before_rows = rows(*c, follower);
  const auto before_applied = c->replica(follower).handle->last_applied();
  c->close_replica(follower);
  ASSERT_TRUE(c->open_replica(follower).has_value());
  EXPECT_EQ(rows(*c, follower), before_rows);
  EXPECT_EQ(c->replica(follower).handle->last_applied(), before_applied);
  EXPECT_EQ(c->replica(follower).driver->raw_node().applied(), before_applied);
  EXPECT_EQ(c->replica(follower).handle->voter_ids(), (std::vector<std::uint64_t>{1, 2, 3}));
  auto f = propose_on(*c, leader, set("/after", "a"));
  ASSERT_TRUE(c->run_until([&] { return ready(f) && rows(*c, follower).contains("/after"); }));
}

// A replica reopened without replaying its log keeps every lock its log holds: those in its stored
// snapshot, those taken or released by entries between the snapshot and the stored applied index,
// and those of lock-only entries after it (delivered again).
TEST(LocalZoneCluster, ReopenedReplicaKeepsTheLocksOfItsWholeLog) {
  struct Row {
    const char* name;
    std::uint64_t follower_threshold;  // 0: no snapshot
  };
  for (const Row& row : {Row{"no snapshot", 0}, Row{"snapshot in between", 4}}) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    auto c = make(dir.path);
    const auto leader = founded(*c);
    const std::uint64_t follower = leader == 1 ? 2 : 1;
    c->replica(follower).driver->set_snapshot_threshold(row.follower_threshold);
    auto acquire = [](std::string path) {
      std::string id = "id-" + path;
      return Command::AcquireLock{std::move(path), std::move(id), 1, 3600, "holder", 1'000};
    };
    std::vector<Command> commands = {acquire("/in-image"), acquire("/released"), set("/s1", "1"), set("/s2", "2"),
                                     set("/s3", "3"), set("/s4", "4"), set("/s5", "5"), acquire("/after-image"),
                                     Command::ReleaseLock{"/released", "id-/released"}, set("/s6", "6"),
                                     acquire("/tail")};
    for (auto& cmd : commands) {
      auto f = propose_on(*c, leader, cmd);
      ASSERT_TRUE(c->run_until([&] { return ready(f); }));
      ASSERT_TRUE(f.get().has_value());
    }
    const auto target = c->replica(leader).handle->last_applied();
    ASSERT_TRUE(c->run_until([&] { return c->replica(follower).handle->last_applied() >= target; }));
    auto lock_table = [&](std::uint64_t id) {
      const auto& table = c->replica(id).handle->advisory();
      std::lock_guard lock(table->mutex);
      return table->state.entries();
    };
    const auto before = lock_table(follower);
    std::vector<std::string> paths;
    for (const auto& l : before) paths.push_back(l.path);
    ASSERT_EQ(paths, (std::vector<std::string>{"/after-image", "/in-image", "/tail"}));
    if (row.follower_threshold != 0) {
      ASSERT_GT(c->replica(follower).driver->storage().first_index_impl().value_or(0), 1u);
    }
    c->close_replica(follower);
    ASSERT_TRUE(c->open_replica(follower).has_value());
    // At once: what the snapshot and the entries up to the applied index hold. The lock-only entry
    // at the end may come again once the leader tells the commit index; it then applies once.
    auto now = lock_table(follower);
    std::erase_if(now, [](const contracts::LockInfo& l) { return l.path == "/tail"; });
    auto want = before;
    std::erase_if(want, [](const contracts::LockInfo& l) { return l.path == "/tail"; });
    EXPECT_EQ(now, want);
    EXPECT_TRUE(c->run_until([&] { return lock_table(follower) == before; }));
    // What the reopened replica answers afterwards still agrees with the leader.
    auto f = propose_on(*c, leader, Command::ReleaseLock{"/in-image", "id-/in-image"});
    ASSERT_TRUE(c->run_until([&] { return ready(f); }));
    ASSERT_TRUE(f.get().has_value());
    ASSERT_TRUE(c->run_until([&] { return c->replica(follower).handle->last_applied() >= target + 1; }));
    EXPECT_EQ(lock_table(follower), lock_table(leader));
  }
}

// A hard state whose commit index alone moved is not stored on its own (one sync less per commit);
// an open raises the stored commit index to what the state machine applied, so nothing is
// delivered again and the reopened node stands where it stood.
TEST(LocalZoneCluster, CommitIndexRidesWithTheNextWriteAndAnOpenCatchesItUp) {
  TempDir dir;
  auto c = make(dir.path);
  ASSERT_TRUE(c->found({1}).has_value());
  ASSERT_TRUE(c->run_until([&] { return c->leader().has_value(); }));
  auto stored_commit = [&] { return c->replica(1).driver->storage().initial_state_impl().value().hard_state.commit; };
  for (int i = 0; i < 3; ++i) {
    auto f = propose_on(*c, 1, set("/k" + std::to_string(i), "v"));
    ASSERT_TRUE(c->run_until([&] { return ready(f); }));
    ASSERT_TRUE(f.get().has_value());
  }
  c->run_until_idle();
  const std::uint64_t applied = c->replica(1).handle->last_applied();
  EXPECT_EQ(c->replica(1).driver->raw_node().commit(), applied);
  EXPECT_LT(stored_commit(), applied);  // the last commit index waits for the next write
  const auto before = rows(*c, 1);
  c->close_replica(1);
  ASSERT_TRUE(c->open_replica(1).has_value());
  EXPECT_EQ(stored_commit(), applied);
  EXPECT_EQ(c->replica(1).driver->raw_node().applied(), applied);
  EXPECT_EQ(rows(*c, 1), before);
  ASSERT_TRUE(c->run_until([&] { return c->leader().has_value(); }));
  auto f = propose_on(*c, 1, set("/after", "a"));
  ASSERT_TRUE(c->run_until([&] { return ready(f); }));
  ASSERT_TRUE(f.get().has_value());
  EXPECT_EQ(rows(*c, 1).size(), before.size() + 1);
}

TEST(LocalZoneCluster, FailedApplyCommitStopsOnlyThatZone) {
  TempDir dir;
  testing::LogCapture log;
  std::shared_ptr<vesk::testing::CrashState> bad = std::make_shared<vesk::testing::CrashState>();
  LocalZoneCluster::Options o;
  o.sm_backend = [bad](std::uint64_t id) -> std::unique_ptr<vesk::StorageBackend> {
    if (id == 3) return std::make_unique<vesk::testing::CrashBackend>(bad);
    return std::make_unique<vesk::testing::CrashBackend>(std::make_shared<vesk::testing::CrashState>());
  };
  auto c = make(dir.path, o);
  ASSERT_TRUE(c->found({1, 2, 3}).has_value());
  ASSERT_TRUE(c->run_until([&] {
    auto l = c->leader();
    return l && *l != 3;
  }));
  const auto leader = *c->leader();
  TempDir other_dir;
  auto other = make(other_dir.path);  // another zone of the same process
  const auto other_leader = founded(*other);

  bad->fail_at = bad->calls;  // the next write or sync of replica 3's state file fails, and every later one
  bad->fail_sticky = true;
  auto f = propose_on(*c, leader, set("/y", "1"));
  ASSERT_TRUE(c->run_until([&] { return ready(f) && c->replica(3).driver->fatal_error().has_value(); }));
  EXPECT_TRUE(f.get().has_value());
  EXPECT_TRUE(c->replica(3).driver->fatal_error()->starts_with("Fatal: "));
  EXPECT_TRUE(c->replica(3).driver->fatal_error()->ends_with(kApplyFatalAdvice));
  EXPECT_EQ(log.count("Fatal: "), 1);
  auto closed = c->replica(3).handle->propose_if_leader(Command::Noop{});
  EXPECT_FALSE(closed.has_value());
  auto h3 = c->replica(3).handle;
  auto membership = rt::block_on_via(c->runtime(), [h3] { return h3->membership(); });
  EXPECT_EQ(membership.error(), RaftError::channel_closed());
  // The zone's other replicas and the other zone go on.
  auto g = propose_on(*c, leader, set("/z", "2"));
  ASSERT_TRUE(c->run_until([&] { return ready(g); }));
  EXPECT_TRUE(g.get().has_value());
  auto o2 = propose_on(*other, other_leader, set("/o", "3"));
  ASSERT_TRUE(other->run_until([&] { return ready(o2); }));
  EXPECT_TRUE(o2.get().has_value());
}

}  // namespace
}  // namespace torvi::raft
