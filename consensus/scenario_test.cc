// Cluster scenarios: elections, overwritten entries of a partitioned leader, the commit rule for
// entries of older terms, learners and promotion, removals, snapshots, flow control and read index.
#include <gtest/gtest.h>

#include "consensus/raw_node.h"
#include "consensus/sim_testutil.h"

namespace torvi::consensus {
namespace {

using sim::Cluster;

std::vector<std::string> applied_data(Cluster& c, uint64_t id) {
  std::vector<std::string> out;
  for (const auto& [i, d] : c.node(id).sm.applied) out.push_back(d);
  return out;
}

// Lets everything settle: heartbeats go round and answers come back.
void settle(Cluster& c, int rounds = 3) {
  for (int i = 0; i < rounds; ++i) {
    c.deliver_all();
    if (auto l = c.leader()) c.tick(*l);
    c.deliver_all();
  }
}

TEST(Scenario, ElectionInThreeAndFiveNodes) {
  for (size_t size : {3u, 5u}) {
    std::vector<uint64_t> ids;
    for (uint64_t i = 1; i <= size; ++i) ids.push_back(i);
    Cluster c(ids);
    auto leader = c.wait_for_leader();
    ASSERT_TRUE(leader.has_value()) << size;
    settle(c);
    uint64_t term = c.raw(*leader).term();
    for (uint64_t id : ids) {
      const RawNode& r = c.raw(id);
      EXPECT_EQ(r.term(), term) << size << " node " << id;
      EXPECT_EQ(r.leader_id(), *leader) << size << " node " << id;
      EXPECT_EQ(r.role(), id == *leader ? StateRole::Leader : StateRole::Follower);
      // The new leader's empty entry is committed everywhere.
      EXPECT_EQ(r.commit(), 1u) << size << " node " << id;
    }
    EXPECT_TRUE(c.violations().empty()) << c.violations().front();
  }
}

TEST(Scenario, VotesAreDurableAcrossRestart) {
  Cluster c({1, 2, 3});
  // Node 2 votes for 1 in term 1 and restarts: it must not vote for 3 in the same term.
  c.isolate(3);
  ASSERT_TRUE(c.raw(1).campaign().has_value());
  c.process(1);
  c.deliver_all();
  ASSERT_EQ(c.raw(1).role(), StateRole::Leader);
  c.crash(2);
  c.restart(2);
  EXPECT_EQ(c.raw(2).raft().vote, 1u);
  Message vote;
  vote.msg_type = MessageType::MsgRequestVote;
  vote.from = 3;
  vote.to = 2;
  vote.term = 1;
  vote.index = 10;
  vote.log_term = 1;
  ASSERT_TRUE(c.raw(2).step(vote).has_value());
  Ready rd = c.raw(2).ready();
  ASSERT_EQ(rd.persisted_messages.size(), 1u);
  EXPECT_TRUE(rd.persisted_messages[0].reject);
}

TEST(Scenario, PartitionedLeaderEntriesAreOverwritten) {
  Cluster c({1, 2, 3, 4, 5});
  ASSERT_TRUE(c.raw(1).campaign().has_value());
  c.process(1);
  c.deliver_all();
  ASSERT_EQ(c.leader(), 1u);
  settle(c);
  c.isolate(1);
  ASSERT_TRUE(c.propose(1, "lost").has_value());
  c.deliver_all();
  EXPECT_EQ(c.raw(1).commit(), 1u);
  // The majority side elects a new leader and commits.
  std::optional<uint64_t> leader;
  for (int t = 0; t < 100 && !leader; ++t) {
    for (uint64_t id : {2, 3, 4, 5}) c.tick(id);
    c.deliver_all();
    for (uint64_t id : {2, 3, 4, 5}) {
      if (c.raw(id).role() == StateRole::Leader) leader = id;
    }
  }
  ASSERT_TRUE(leader.has_value());
  ASSERT_TRUE(c.propose(*leader, "kept").has_value());
  settle(c);
  c.heal();
  for (int i = 0; i < 5; ++i) {
    c.tick(*leader);
    c.deliver_all();
  }
  EXPECT_EQ(c.raw(1).role(), StateRole::Follower);
  for (uint64_t id = 1; id <= 5; ++id) {
    EXPECT_EQ(applied_data(c, id), std::vector<std::string>{"kept"}) << "node " << id;
  }
  EXPECT_TRUE(c.violations().empty()) << c.violations().front();
}

// An entry of an older term replicated on a majority is not committed by that count; only an entry
// of the leader's own term commits it.
TEST(Scenario, OldTermEntryIsNotCommittedByCount) {
  Config cfg = Cluster::default_config();
  cfg.max_size_per_msg = 1;  // one entry per append
  Cluster c({1, 2, 3}, {}, {}, cfg);
  auto entry = [](uint64_t i, uint64_t t) {
    Entry e;
    e.index = i;
    e.term = t;
    return e;
  };
  for (uint64_t id : {1, 2, 3}) {
    c.crash(id);
    auto& s = *c.node(id).storage;
    std::vector<Entry> log = {entry(1, 1)};
    if (id == 1) log.push_back(entry(2, 2));  // written by 1 as leader of term 2, never replicated
    ASSERT_TRUE(s.append(log).has_value());
    s.set_hard_state(HardState{2, id == 1 ? 1u : 0u, 1, {}});
    c.restart(id);
  }
  // Entries of index 3 (the new leader's own entry) are held back.
  c.filter = [](Message& m) {
    std::erase_if(m.entries, [](const Entry& e) { return e.index >= 3; });
    return true;
  };
  ASSERT_TRUE(c.raw(1).campaign().has_value());
  c.process(1);
  c.deliver_all();
  ASSERT_EQ(c.raw(1).role(), StateRole::Leader);
  ASSERT_EQ(c.raw(1).term(), 3u);
  for (int i = 0; i < 5; ++i) {
    c.tick(1);
    c.deliver_all();
  }
  // Index 2 (term 2) is on all three nodes, yet nothing past 1 is committed.
  EXPECT_EQ(c.raw(2).raft().log.term(2).value_or(0), 2u);
  EXPECT_EQ(c.raw(1).progress(2)->matched, 2u);
  EXPECT_EQ(c.raw(1).commit(), 1u);
  c.filter = nullptr;
  for (int i = 0; i < 3; ++i) {
    c.tick(1);
    c.deliver_all();
  }
  EXPECT_EQ(c.raw(1).commit(), 3u);
  EXPECT_TRUE(c.violations().empty()) << c.violations().front();
}

TEST(Scenario, LearnerAddedCaughtUpAndPromoted) {
  Cluster c({1, 2, 3}, {}, {4});
  ASSERT_TRUE(c.raw(1).campaign().has_value());
  c.process(1);
  c.deliver_all();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.propose(1, "e" + std::to_string(i)).has_value());
  settle(c);
  // A node with an empty membership never campaigns.
  for (int i = 0; i < 50; ++i) c.tick(4);
  EXPECT_EQ(c.raw(4).role(), StateRole::Follower);
  EXPECT_EQ(c.raw(4).term(), 0u);
  // The initial membership is not in the log: node 4 learns it from a snapshot.
  c.snapshot_and_compact(1);
  ASSERT_TRUE(c.raw(1).propose_conf_change("node-4:2126", ConfChange{ConfChangeType::AddLearnerNode, 4, "", 0, {}})
                  .has_value());
  c.process(1);
  settle(c, 5);
  EXPECT_EQ(c.raw(1).learners(), std::vector<uint64_t>{4});
  ASSERT_TRUE(c.raw(1).progress(4).has_value());
  EXPECT_EQ(c.raw(1).progress(4)->matched, c.raw(1).commit());
  EXPECT_EQ(applied_data(c, 4), applied_data(c, 1));
  // Learners do not count toward a quorum: with two voters cut off nothing commits.
  c.partition({{1, 4}, {2, 3}});
  uint64_t before = c.raw(1).commit();
  ASSERT_TRUE(c.propose(1, "no quorum").has_value());
  for (int i = 0; i < 3; ++i) {
    c.tick(1);
    c.deliver_all();
  }
  EXPECT_EQ(c.raw(1).commit(), before);
  EXPECT_EQ(c.raw(1).progress(4)->matched, c.raw(1).last_index());
  // A learner never campaigns, even without a leader.
  for (int i = 0; i < 60; ++i) c.tick(4);
  EXPECT_NE(c.raw(4).role(), StateRole::Candidate);
  c.heal();
  settle(c, 5);
  ASSERT_TRUE(c.raw(1).propose_conf_change("", ConfChange{ConfChangeType::AddNode, 4, "", 0, {}}).has_value());
  c.process(1);
  settle(c, 5);
  EXPECT_EQ(c.raw(1).voters_incoming(), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_TRUE(c.raw(1).learners().empty());
  EXPECT_EQ(c.raw(4).voters_incoming(), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_TRUE(c.violations().empty()) << c.violations().front();
}

TEST(Scenario, VoterRemovedAndLeaderRemovingItself) {
  Cluster c({1, 2, 3, 4});
  ASSERT_TRUE(c.raw(1).campaign().has_value());
  c.process(1);
  settle(c);
  ASSERT_TRUE(c.raw(1).propose_conf_change("", ConfChange{ConfChangeType::RemoveNode, 4, "", 0, {}}).has_value());
  c.process(1);
  settle(c, 4);
  EXPECT_EQ(c.raw(1).voters_incoming(), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_FALSE(c.raw(1).progress(4).has_value());
  // The leader removes itself: it steps down and the rest elect a leader among themselves.
  ASSERT_TRUE(c.raw(1).propose_conf_change("", ConfChange{ConfChangeType::RemoveNode, 1, "", 0, {}}).has_value());
  c.process(1);
  settle(c, 4);
  EXPECT_NE(c.raw(1).role(), StateRole::Leader);
  std::optional<uint64_t> leader;
  for (int t = 0; t < 200 && !leader; ++t) {
    c.tick_all();
    c.deliver_all();
    for (uint64_t id : {2, 3}) {
      if (c.raw(id).role() == StateRole::Leader) leader = id;
    }
  }
  ASSERT_TRUE(leader.has_value());
  EXPECT_EQ(c.raw(*leader).voters_incoming(), (std::vector<uint64_t>{2, 3}));
  ASSERT_TRUE(c.propose(*leader, "after").has_value());
  settle(c);
  for (uint64_t id : {2, 3}) EXPECT_EQ(applied_data(c, id).back(), "after");
  // The removed node never campaigns.
  EXPECT_NE(c.raw(1).role(), StateRole::Candidate);
  EXPECT_TRUE(c.violations().empty()) << c.violations().front();
}

TEST(Scenario, FollowerBehindCompactedLogCatchesUpBySnapshot) {
  Cluster c({1, 2, 3});
  ASSERT_TRUE(c.raw(1).campaign().has_value());
  c.process(1);
  settle(c);
  c.isolate(3);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(c.propose(1, "v" + std::to_string(i)).has_value());
  c.deliver_all();
  c.tick(1);
  c.deliver_all();
  c.snapshot_and_compact(1);
  ASSERT_GT(c.node(1).storage->first_index().value(), 20u);
  c.heal();
  for (int i = 0; i < 6; ++i) {
    c.tick(1);
    c.deliver_all();
  }
  EXPECT_EQ(applied_data(c, 3), applied_data(c, 1));
  EXPECT_EQ(applied_data(c, 3).size(), 30u);
  EXPECT_GT(c.node(3).storage->first_index().value(), 20u);  // installed from the snapshot
  EXPECT_EQ(c.raw(1).progress(3)->state, ProgressState::Replicate);
  EXPECT_EQ(c.raw(1).progress(3)->matched, c.raw(1).last_index());
  EXPECT_TRUE(c.violations().empty()) << c.violations().front();
}

TEST(Scenario, InflightWindowLimitsAppends) {
  Config cfg = Cluster::default_config();
  cfg.max_inflight_msgs = 3;
  cfg.max_size_per_msg = 1;
  Cluster c({1, 2}, {}, {}, cfg);
  ASSERT_TRUE(c.raw(1).campaign().has_value());
  c.process(1);
  settle(c);
  ASSERT_EQ(c.raw(1).progress(2)->state, ProgressState::Replicate);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(c.propose(1, "x").has_value());
  auto appends = [&] {
    size_t n = 0;
    for (const auto& f : c.net) n += f.msg.msg_type == MessageType::MsgAppend ? 1 : 0;
    return n;
  };
  EXPECT_EQ(appends(), 3u);
  // One acknowledgement opens one slot.
  size_t k = 0;
  while (c.net[k].msg.msg_type != MessageType::MsgAppend) ++k;
  c.deliver(k);  // node 2 answers
  for (size_t j = 0; j < c.net.size(); ++j) {
    if (c.net[j].msg.msg_type == MessageType::MsgAppendResponse) {
      c.deliver(j);
      break;
    }
  }
  EXPECT_EQ(appends(), 3u);
  c.deliver_all();
  EXPECT_EQ(c.raw(1).progress(2)->matched, c.raw(1).last_index());
}

TEST(Scenario, UnreachableMovesPeerToProbe) {
  Cluster c({1, 2, 3});
  ASSERT_TRUE(c.raw(1).campaign().has_value());
  c.process(1);
  settle(c);
  ASSERT_EQ(c.raw(1).progress(2)->state, ProgressState::Replicate);
  c.raw(1).report_unreachable(2);
  EXPECT_EQ(c.raw(1).progress(2)->state, ProgressState::Probe);
  // A later answer brings it back to replication.
  ASSERT_TRUE(c.propose(1, "y").has_value());
  settle(c);
  EXPECT_EQ(c.raw(1).progress(2)->state, ProgressState::Replicate);
}

TEST(Scenario, ReadIndexWaitsForLeaderToConfirmItsTerm) {
  Cluster c({1, 2, 3});
  ASSERT_TRUE(c.raw(1).campaign().has_value());
  c.process(1);
  // Votes come back; the empty entry of the new term is not yet committed.
  while (c.raw(1).role() != StateRole::Leader) c.deliver(0);
  c.net.clear();
  ASSERT_EQ(c.raw(1).commit(), 0u);
  ASSERT_TRUE(c.raw(1).read_index("r1").has_value());
  c.process(1);
  EXPECT_TRUE(c.node(1).reads.empty());
  // Commit of the leader's entry, then a quorum of heartbeat answers, releases the read.
  for (int i = 0; i < 3 && c.node(1).reads.empty(); ++i) {
    c.tick(1);
    c.deliver_all();
  }
  ASSERT_EQ(c.node(1).reads.size(), 1u);
  EXPECT_EQ(c.node(1).reads[0].request_ctx, "r1");
  EXPECT_EQ(c.node(1).reads[0].index, 1u);
  // A follower's read is forwarded and answered by the leader.
  ASSERT_TRUE(c.raw(2).read_index("r2").has_value());
  c.process(2);
  c.deliver_all();
  ASSERT_EQ(c.node(2).reads.size(), 1u);
  EXPECT_EQ(c.node(2).reads[0].request_ctx, "r2");
  // An isolated leader cannot confirm its leadership: the read is never answered.
  c.isolate(1);
  ASSERT_TRUE(c.raw(1).read_index("r3").has_value());
  for (int i = 0; i < 5; ++i) {
    c.tick(1);
    c.deliver_all();
  }
  EXPECT_EQ(c.node(1).reads.size(), 1u);
}

TEST(Scenario, LostSnapshotIsRetried) {
  Cluster c({1, 2, 3});
  ASSERT_TRUE(c.raw(1).campaign().has_value());
  c.process(1);
  settle(c);
  c.isolate(3);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(c.propose(1, "s" + std::to_string(i)).has_value());
  settle(c);
  c.snapshot_and_compact(1);
  c.heal();
  // Every snapshot message silently disappears for a while, with no failure report.
  c.filter = [](Message& m) { return m.msg_type != MessageType::MsgSnapshot; };
  for (int i = 0; i < 10; ++i) {
    c.tick(1);
    c.deliver_all();
  }
  EXPECT_EQ(c.raw(1).progress(3)->state, ProgressState::Snapshot);
  c.filter = nullptr;
  for (int i = 0; i < 40 && applied_data(c, 3).size() < 10; ++i) {
    c.tick(1);
    c.deliver_all();
  }
  EXPECT_EQ(applied_data(c, 3), applied_data(c, 1));
}

}  // namespace
}  // namespace torvi::consensus

namespace torvi::consensus {
namespace {

TEST(Scenario, CheckQuorumAndPreVoteWhenEnabled) {
  Config cfg = sim::Cluster::default_config();
  cfg.check_quorum = true;
  cfg.pre_vote = true;
  sim::Cluster c({1, 2, 3}, {}, {}, cfg);
  ASSERT_TRUE(c.raw(1).campaign().has_value());
  c.process(1);
  c.deliver_all();
  ASSERT_EQ(c.raw(1).role(), StateRole::Leader);
  uint64_t term = c.raw(1).term();
  // An isolated follower keeps pre-voting without raising its term.
  c.isolate(3);
  for (int i = 0; i < 60; ++i) {
    c.tick_all();
    c.deliver_all();
  }
  EXPECT_EQ(c.raw(3).term(), term);
  EXPECT_EQ(c.raw(1).role(), StateRole::Leader);
  // On healing it rejoins without disturbing the leader.
  c.heal();
  for (int i = 0; i < 5; ++i) {
    c.tick_all();
    c.deliver_all();
  }
  EXPECT_EQ(c.raw(1).role(), StateRole::Leader);
  EXPECT_EQ(c.raw(1).term(), term);
  // An isolated leader notices it lost its quorum and steps down.
  c.isolate(1);
  for (int i = 0; i < 25; ++i) c.tick(1);
  EXPECT_EQ(c.raw(1).role(), StateRole::Follower);
  EXPECT_TRUE(c.violations().empty()) << c.violations().front();
}

TEST(Scenario, AnAskedForCampaignWinsWhileALeaderLeadsAndAStaleLeaderLearnsTheNewTerm) {
  Config cfg = sim::Cluster::default_config();
  cfg.check_quorum = true;
  cfg.pre_vote = true;
  sim::Cluster c({1, 2, 3}, {}, {}, cfg);
  ASSERT_TRUE(c.raw(1).campaign().has_value());
  c.process(1);
  c.deliver_all();
  ASSERT_EQ(c.raw(1).role(), StateRole::Leader);
  const uint64_t term = c.raw(1).term();
  // The owner's campaign goes past the pre-vote and the leader lease of the other voters.
  ASSERT_TRUE(c.raw(2).campaign().has_value());
  c.process(2);
  c.deliver_all();
  EXPECT_EQ(c.raw(2).role(), StateRole::Leader);
  EXPECT_EQ(c.raw(2).term(), term + 1);
  EXPECT_EQ(c.raw(1).role(), StateRole::Follower);

  // A leader cut off while the others elect again keeps its old term until one of them answers
  // it: its first heartbeat after the cut brings back the newer term.
  c.isolate(2);
  ASSERT_TRUE(c.raw(3).campaign().has_value());
  c.process(3);
  c.deliver_all();
  ASSERT_EQ(c.raw(3).role(), StateRole::Leader);
  EXPECT_EQ(c.raw(2).role(), StateRole::Leader);
  c.heal();
  // Only the stale leader ticks: what it learns comes from the answer to its own heartbeat.
  for (int i = 0; i < 3; ++i) c.tick(2);
  c.deliver_all();
  EXPECT_EQ(c.raw(2).role(), StateRole::Follower);
  EXPECT_EQ(c.raw(2).term(), term + 2);
  EXPECT_TRUE(c.violations().empty()) << c.violations().front();
}

}  // namespace
}  // namespace torvi::consensus
