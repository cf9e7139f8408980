// Unit behaviour of the raw node: configuration, construction from stored state, the Ready/advance
// protocol, refusals, and robustness against anything a peer can send.
#include "consensus/raw_node.h"

#include <gtest/gtest.h>

#include <map>

#include <limits>
#include <random>

#include "consensus/sim_testutil.h"

namespace torvi::consensus {
namespace {

// Everything but the id keeps its default. The tests below count on the default election tick of
// 10 and a heartbeat every 3 ticks.
Config config(uint64_t id) {
  Config c;
  c.id = id;
  return c;
}

// Each case starts from valid defaults and breaks one rule, so the error can only come from that
// rule. The full text is compared, so rewording a message means changing it here as well. The case
// with min and max both 12 shows that the range of election timeouts may not be empty.
TEST(ConfigValidate, RefusesInconsistentSettings) {
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    const char* text;  // empty: valid
  } cases[] = {
      {"defaults", [](Config&) {}, ""},
      {"zero id", [](Config& c) { c.id = 0; }, "invalid node id"},
      {"zero heartbeat", [](Config& c) { c.heartbeat_tick = 0; }, "heartbeat tick must greater than 0"},
      {"election not above heartbeat", [](Config& c) { c.election_tick = 3; },
       "election tick must be greater than heartbeat tick"},
      {"min below election", [](Config& c) { c.min_election_tick = 5; },
       "min election tick 5 must not be less than election_tick 10"},
      {"min not below max", [](Config& c) { c.min_election_tick = 12; c.max_election_tick = 12; },
       "min election tick 12 should be less than max election tick 12"},
      {"no inflight", [](Config& c) { c.max_inflight_msgs = 0; }, "max inflight messages must be greater than 0"},
      {"lease without check quorum", [](Config& c) { c.read_only_option = ReadOnlyOption::LeaseBased; },
       "read_only_option == LeaseBased requires check_quorum == true"},
      {"uncommitted below message size", [](Config& c) { c.max_uncommitted_size = 10; },
       "max uncommitted size should greater than max_size_per_msg"},
  };
  for (const auto& c : cases) {
    Config cfg = config(1);
    c.edit(cfg);
    auto r = cfg.validate();
    if (std::string(c.text).empty()) {
      EXPECT_TRUE(r.has_value()) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().to_string(), c.text) << c.name;
    }
  }
}

// The stored commit must lie between the first index less one and the last index. Two entries with
// commit 2 sit on the upper edge and pass, while commit 5 over an empty log, where only 0 is
// allowed, fails. Membership is checked too: a node may not be voter and learner at once, and 0 is
// no valid id.
TEST(RawNodeCreate, RefusesBadStoredState) {
  auto entries = [](std::initializer_list<std::pair<uint64_t, uint64_t>> v) {
    std::vector<Entry> out;
    for (auto [i, t] : v) {
      Entry e;
      e.index = i;
      e.term = t;
      out.push_back(e);
    }
    return out;
  };
  struct Case {
    const char* name;
    std::function<void(MemStorage&)> setup;
    bool ok;
  } cases[] = {
      {"empty storage", [](MemStorage&) {}, true},
      {"commit within log",
       [&](MemStorage& s) {
         (void)s.append(entries({{1, 1}, {2, 1}}));
         // The fields are term, vote and commit, so this is term 1, no vote, commit 2.
         s.set_hard_state(HardState{1, 0, 2, {}});
       },
       true},
      {"commit above last index", [](MemStorage& s) { s.set_hard_state(HardState{1, 0, 5, {}}); }, false},
      {"voter also learner",
       [](MemStorage& s) {
         ConfState cs;
         cs.voters = {1, 2};
         cs.learners = {2};
         s.set_conf_state(cs);
       },
       false},
      {"node zero in membership",
       [](MemStorage& s) {
         ConfState cs;
         cs.voters = {0};
         s.set_conf_state(cs);
       },
       false},
      {"joint state restores",
       [](MemStorage& s) {
         ConfState cs;
         cs.voters = {1, 2, 3};
         cs.voters_outgoing = {1, 2, 4};
         cs.auto_leave = true;
         s.set_conf_state(cs);
       },
       true},
  };
  for (const auto& c : cases) {
    MemStorage s;
    c.setup(s);
    auto r = RawNode::create(config(1), s, 1);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error().to_string());
  }
  MemStorage s;
  Config bad = config(1);
  // Above the default election tick of 10, so create must fail on the config, with its own error
  // kind, although the storage is fine.
  bad.heartbeat_tick = 20;
  auto r = RawNode::create(bad, s, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Error::Kind::ConfigInvalid);
}

TEST(RawNodeCreate, JointStateRestoredAndLeftByEmptyChange) {
  MemStorage s;
  ConfState cs;
  cs.voters = {1, 2, 3};
  cs.voters_outgoing = {1, 2, 4};
  s.set_conf_state(cs);
  auto r = RawNode::create(config(1), s, 1);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->voters_incoming(), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(r->voters_outgoing(), (std::vector<uint64_t>{1, 2, 4}));
  // Progress is kept once per node over both voter sets: {1, 2, 3} and {1, 2, 4} together make 4.
  // Leaving drops node 4, which only the outgoing set had, and 3 remain.
  EXPECT_EQ(r->progress_count(), 4u);
  // Entering another joint state is refused; the empty change leaves it.
  ConfChangeV2 add;
  add.changes.push_back(ConfChangeSingle{ConfChangeType::AddNode, 5, {}});
  EXPECT_FALSE(r->apply_conf_change(add).has_value());
  // A change with no entries means leave the joint state. It is applied directly, without going
  // through the log, since only the membership rules are under test.
  auto left = r->apply_conf_change(ConfChangeV2{});
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->voters, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_TRUE(left->voters_outgoing.empty());
  EXPECT_EQ(r->progress_count(), 3u);
}

// Each node applies the same committed change on its own, so a refusal must follow from the change
// and the current membership alone, or the nodes would end up with different members. The exact
// texts are compared for that reason, and a refused change must leave the voters as they were.
TEST(RawNodeConfChange, RefusalsAreDeterministic) {
  struct Case {
    const char* name;
    ConfChangeV2 cc;
    const char* text;
  };
  auto single = [](ConfChangeType t, uint64_t id) {
    ConfChangeV2 v;
    v.changes.push_back(ConfChangeSingle{t, id, {}});
    return v;
  };
  ConfChangeV2 two = single(ConfChangeType::AddNode, 4);
  two.changes.push_back(ConfChangeSingle{ConfChangeType::AddNode, 5, {}});
  ConfChangeV2 explicit_joint = single(ConfChangeType::AddNode, 4);
  // The explicit transition is refused even though this change touches a single voter.
  explicit_joint.transition = ConfChangeTransition::Explicit;
  // Removes 1, then removes, adds and removes 2 again. Node 2 ends up outside, so two voters have
  // changed in all and the single-step rule refuses it.
  ConfChangeV2 remove_all = single(ConfChangeType::RemoveNode, 1);
  remove_all.changes.push_back(ConfChangeSingle{ConfChangeType::RemoveNode, 2, {}});
  remove_all.changes.push_back(ConfChangeSingle{ConfChangeType::AddNode, 2, {}});
  remove_all.changes.push_back(ConfChangeSingle{ConfChangeType::RemoveNode, 2, {}});
  Case cases[] = {
      {"two voters at once", two, "conf change refused: more than one voter changed without joint consensus"},
      {"explicit joint", explicit_joint,
       "conf change refused: joint consensus is not supported; use single-step changes"},
      {"leave when not joint", ConfChangeV2{}, "conf change refused: not in a joint configuration; nothing to leave"},
      {"node zero", single(ConfChangeType::AddNode, 0), "conf change refused: node id 0 is not a valid member"},
      {"more than one voter removed", remove_all,
       "conf change refused: more than one voter changed without joint consensus"},
  };
  for (const auto& c : cases) {
    // A fresh node for each case, so that no case can depend on what an earlier one left behind.
    MemStorage s;
    ConfState cs;
    cs.voters = {1, 2};
    s.set_conf_state(cs);
    auto r = RawNode::create(config(1), s, 1);
    ASSERT_TRUE(r.has_value());
    auto res = r->apply_conf_change(c.cc);
    ASSERT_FALSE(res.has_value()) << c.name;
    EXPECT_EQ(res.error().to_string(), c.text) << c.name;
    EXPECT_EQ(r->voters_incoming(), (std::vector<uint64_t>{1, 2})) << c.name;
  }
  // Removing the last voter.
  MemStorage s;
  ConfState cs;
  cs.voters = {1};
  s.set_conf_state(cs);
  auto r = RawNode::create(config(1), s, 1);
  // Only one voter changes, so the single-step rule lets it through and the rule against an empty
  // voter set must catch it.
  auto res = r->apply_conf_change(single(ConfChangeType::RemoveNode, 1));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().to_string(), "conf change refused: removed all voters");
}

// A single-voter node: campaigns, becomes leader, commits through Ready/advance alone.
struct SingleNode {
  // Declared before node because Raft keeps a reference to it: it must be built first and
  // destroyed last, and a SingleNode must not be copied or moved.
  MemStorage storage;
  std::optional<RawNode> node;
  SingleNode() {
    ConfState cs;
    cs.voters = {1};
    storage.set_conf_state(cs);
    node.emplace(*RawNode::create(config(1), storage, 1));
  }
  // Entries go in before the hard state, so the stored commit never points past the stored log.
  // Snapshots are not handled, as a lone voter has no leader to send one.
  void persist(const Ready& rd) {
    if (!rd.entries.empty()) (void)storage.append(rd.entries);
    if (rd.hs) storage.set_hard_state(*rd.hs);
  }
};

// Follows one entry through the whole cycle: offered for storage, committed inside advance,
// applied, and finally its commit index offered as a hard state. A lone voter wins its own
// election at once, so no messages from others are needed.
TEST(RawNodeReady, SingleNodeCommitsAfterAdvance) {
  SingleNode n;
  ASSERT_TRUE(n.node->campaign().has_value());
  EXPECT_EQ(n.node->role(), StateRole::Leader);
  ASSERT_TRUE(n.node->has_ready());
  Ready rd = n.node->ready();
  ASSERT_EQ(rd.entries.size(), 1u);  // the new leader's empty entry
  ASSERT_TRUE(rd.hs.has_value());
  EXPECT_EQ(rd.hs->term, 1u);
  EXPECT_EQ(rd.hs->vote, 1u);
  // Entry 1 is neither stored nor committed yet, so the first Ready cannot hand it out.
  EXPECT_TRUE(rd.committed_entries.empty());
  n.persist(rd);
  LightReady lr = n.node->advance(rd);
  // Persisting raised the leader's own match, which commits the entry.
  ASSERT_TRUE(lr.commit_index.has_value());
  EXPECT_EQ(*lr.commit_index, 1u);
  ASSERT_EQ(lr.committed_entries.size(), 1u);
  n.node->advance_apply();
  EXPECT_EQ(n.node->applied(), 1u);
  // The changed commit shows up as a hard state in the next Ready.
  ASSERT_TRUE(n.node->has_ready());
  Ready rd2 = n.node->ready();
  ASSERT_TRUE(rd2.hs.has_value());
  EXPECT_EQ(rd2.hs->commit, 1u);
  // The entry already left with the LightReady, so only the commit index is new.
  EXPECT_TRUE(rd2.committed_entries.empty());
  n.persist(rd2);
  n.node->advance(rd2);
  // With the last hard state acknowledged nothing is outstanding; a node that still reported work
  // here would keep its driver looping.
  EXPECT_FALSE(n.node->has_ready());
}

TEST(RawNodeReady, UnacknowledgedReadyIsOfferedAgain) {
  SingleNode n;
  ASSERT_TRUE(n.node->campaign().has_value());
  Ready rd = n.node->ready();
  n.persist(rd);
  n.node->advance(rd);
  // Clears the election's own work first, so the next Ready holds just the proposed entry.
  n.node->advance_apply();
  ASSERT_TRUE(n.node->propose("", "a").has_value());
  Ready first = n.node->ready();
  ASSERT_EQ(first.entries.size(), 1u);
  // The application failed to persist: nothing was acknowledged, the same work comes back.
  Ready again = n.node->ready();
  EXPECT_EQ(again.entries, first.entries);
  // The hard state is present in both: the commit rose to 1 inside the advance above, after that
  // Ready's hard state had been taken.
  EXPECT_EQ(again.hs, first.hs);
  n.persist(again);
  LightReady lr = n.node->advance(again);
  // Only entry 2 comes out, since entry 1 was handed out in the earlier round.
  ASSERT_EQ(lr.committed_entries.size(), 1u);
  EXPECT_EQ(lr.committed_entries[0].data, "a");
  // Committed entries handed out but not reported applied are not handed out twice.
  EXPECT_FALSE(n.node->ready().committed_entries.size() > 0);
}

// Node 1 of voters {1, 2, 3} over `s`.
std::expected<RawNode, Error> node_of_three(MemStorage& s) {
  // Two of the three voters make a quorum, so this node can neither win an election nor commit
  // without an answer from 2 or 3, which the tests build by hand.
  ConfState cs;
  cs.voters = {1, 2, 3};
  s.set_conf_state(cs);
  return RawNode::create(config(1), s, 1);
}

// A batch of proposals is one append per follower, its entries at consecutive indexes in order.
TEST(RawNodePropose, ABatchIsOneAppendPerFollower) {
  MemStorage s;
  auto n = node_of_three(s);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->propose_batch({"x"}).error().kind, Error::Kind::ProposalDropped);  // not leading
  ASSERT_TRUE(n->campaign().has_value());
  // A granted vote from node 2; with the node's own that makes 2 of 3. The term is read after
  // campaign, which raised it, because a response from an older term would not count.
  Message vote;
  vote.msg_type = MessageType::MsgRequestVoteResponse;
  vote.from = 2;
  vote.to = 1;
  vote.term = n->term();
  ASSERT_TRUE(n->step(vote).has_value());
  ASSERT_EQ(n->role(), StateRole::Leader);
  auto persist = [&](const Ready& rd) {
    if (!rd.entries.empty()) (void)s.append(rd.entries);
    if (rd.hs) s.set_hard_state(*rd.hs);
  };
  Ready rd = n->ready();
  persist(rd);
  // Acknowledges the term and vote too, so later messages of this leader appear in messages and
  // not in persisted_messages.
  n->advance(rd);
  // Both followers take the leader's empty entry, so their progress leaves probing.
  const uint64_t empty_at = n->last_index();
  for (uint64_t f : {2u, 3u}) {
    Message ack;
    ack.msg_type = MessageType::MsgAppendResponse;
    ack.from = f;
    ack.to = 1;
    ack.term = n->term();
    ack.index = empty_at;
    ASSERT_TRUE(n->step(ack).has_value());
  }
  // Drains what the two acknowledgements set off, such as the commit of the empty entry, so the
  // next Ready shows the batch alone.
  rd = n->ready();
  persist(rd);
  n->advance(rd);
  n->advance_apply();

  ASSERT_TRUE(n->propose_batch({"a", "b", "c"}).has_value());
  rd = n->ready();
  ASSERT_EQ(rd.entries.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rd.entries[i].index, empty_at + 1 + i);
    EXPECT_EQ(rd.entries[i].entry_type, EntryType::EntryNormal);
    EXPECT_TRUE(rd.entries[i].context.empty());
  }
  EXPECT_EQ(rd.entries[0].data, "a");
  EXPECT_EQ(rd.entries[2].data, "c");
  std::map<uint64_t, size_t> appends;
  // Only messages is searched: the leader's term and vote are already acknowledged, so its appends
  // may leave before the batch is stored.
  for (const auto& m : rd.messages) {
    if (m.msg_type != MessageType::MsgAppend) continue;
    ++appends[m.to];
    EXPECT_EQ(m.entries.size(), 3u);
  }
  // The map must be equal, so a second append to a follower, or one to any other node, fails the
  // test as surely as a missing one.
  EXPECT_EQ(appends, (std::map<uint64_t, size_t>{{2, 1}, {3, 1}}));
  EXPECT_TRUE(n->propose_batch({}).has_value());
}

// Each message breaks one rule and is otherwise acceptable, so the error kind shows which check
// refused it. Two cases use node 9, which is not tracked and so may not send responses. The case
// without a term uses an append, because a read index request would be allowed to have none.
TEST(RawNodeStep, RefusesLocalAndUntrackedAndMisaddressed) {
  MemStorage s;
  auto n = node_of_three(s);
  ASSERT_TRUE(n.has_value());
  auto msg = [](MessageType t, uint64_t from, uint64_t to, uint64_t term) {
    Message m;
    m.msg_type = t;
    m.from = from;
    m.to = to;
    m.term = term;
    return m;
  };
  struct Case {
    const char* name;
    Message m;
    Error::Kind kind;
  } cases[] = {
      {"hup", msg(MessageType::MsgHup, 2, 1, 1), Error::Kind::StepLocalMessage},
      {"beat", msg(MessageType::MsgBeat, 2, 1, 1), Error::Kind::StepLocalMessage},
      {"unreachable", msg(MessageType::MsgUnreachable, 2, 1, 1), Error::Kind::StepLocalMessage},
      {"snap status", msg(MessageType::MsgSnapStatus, 2, 1, 1), Error::Kind::StepLocalMessage},
      {"check quorum", msg(MessageType::MsgCheckQuorum, 2, 1, 1), Error::Kind::StepLocalMessage},
      {"response from stranger", msg(MessageType::MsgAppendResponse, 9, 1, 1), Error::Kind::StepPeerNotFound},
      {"vote response from stranger", msg(MessageType::MsgRequestVoteResponse, 9, 1, 1),
       Error::Kind::StepPeerNotFound},
      {"wrong recipient", msg(MessageType::MsgHeartbeat, 2, 3, 1), Error::Kind::InvalidMessage},
      {"no sender", msg(MessageType::MsgHeartbeat, 0, 1, 1), Error::Kind::InvalidMessage},
      {"no term", msg(MessageType::MsgAppend, 2, 1, 0), Error::Kind::InvalidMessage},
      {"unknown type", msg(static_cast<MessageType>(77), 2, 1, 1), Error::Kind::InvalidMessage},
      {"peer proposal", msg(MessageType::MsgPropose, 2, 1, 1), Error::Kind::ProposalDropped},
  };
  for (const auto& c : cases) {
    auto r = n->step(c.m);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
  }
  // The refused messages carried term 1; had one reached the state machine, the term could have
  // moved.
  EXPECT_EQ(n->term(), 0u);
}

TEST(RawNodeStep, ProposalsOffLeaderAndSecondConfChangeAreRefused) {
  sim::Cluster c({1, 2, 3});
  auto leader = c.wait_for_leader();
  ASSERT_TRUE(leader.has_value());
  // Picks a node other than the leader: 2 when 1 leads, else 1.
  uint64_t f = *leader == 1 ? 2 : 1;
  auto r = c.raw(f).propose("", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "raft: proposal dropped");
  // A learner does not count towards the quorum, so the change cannot disturb the commits this
  // test waits for.
  ConfChange cc{ConfChangeType::AddLearnerNode, 9, "addr", 0, {}};
  ASSERT_TRUE(c.raw(*leader).propose_conf_change("", cc).has_value());
  // The first change is in the log but not applied. Two pending at once could together change more
  // than one step, so the second is refused until then.
  auto second = c.raw(*leader).propose_conf_change("", ConfChange{ConfChangeType::AddLearnerNode, 8, "", 0, {}});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, Error::Kind::ConfChange);
  // Once the first change is applied, a new one is taken.
  c.process_all();
  // These rounds let the first change be replicated, committed and applied on the leader, which
  // lifts the block.
  c.deliver_all();
  c.tick_all();
  c.deliver_all();
  EXPECT_TRUE(c.raw(*leader).propose_conf_change("", ConfChange{ConfChangeType::AddLearnerNode, 8, "", 0, {}})
                  .has_value());
  EXPECT_TRUE(c.violations().empty());
}

// A commit index from a peer is only a hint. The heartbeat names 1000 while the log is empty, so
// commit stays 0; the append with the same hint brings entry 1 and commit stops there.
TEST(RawNodeStep, CommitHintAboveLogIsClamped) {
  MemStorage s;
  ConfState cs;
  cs.voters = {1, 2, 3};
  s.set_conf_state(cs);
  auto n = RawNode::create(config(1), s, 1);
  Message hb;
  hb.msg_type = MessageType::MsgHeartbeat;
  hb.from = 2;
  hb.to = 1;
  hb.term = 1;
  hb.commit = 1000;
  ASSERT_TRUE(n->step(hb).has_value());
  EXPECT_EQ(n->commit(), 0u);
  // Copies sender, term and the commit of 1000. No previous index or term is set, so entry 1
  // follows on the empty log's start at (0, 0).
  Message app = hb;
  app.msg_type = MessageType::MsgAppend;
  Entry e;
  e.index = 1;
  e.term = 1;
  app.entries = {e};
  ASSERT_TRUE(n->step(app).has_value());
  EXPECT_EQ(n->commit(), 1u);  // only what the message vouches for
}

// Random and hostile messages never crash a node and never break its invariants.
TEST(RawNodeStep, SurvivesHostileMessages) {
  // Fixed, so that a failure repeats. Each round adds its number to it for the cluster, and the
  // message shows both.
  const uint64_t seed = 4242;
  std::mt19937_64 rng(seed);
  // Draws evenly from the list, so a value written several times is more likely: target below
  // comes up three times in four.
  auto pick = [&](std::initializer_list<uint64_t> v) { return *(v.begin() + rng() % v.size()); };
  // The largest value makes any index plus one wrap to 0, which is where unchecked arithmetic
  // would show.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (int round = 0; round < 150; ++round) {
    sim::Cluster c({1, 2, 3}, {}, {}, sim::Cluster::default_config(), seed + round);
    auto leader = c.wait_for_leader();
    ASSERT_TRUE(leader.has_value());
    // Gives the logs a few committed entries, so that the random messages have something to
    // conflict with.
    for (int i = 0; i < 5; ++i) (void)c.propose(*leader, "v" + std::to_string(i));
    c.deliver_all();
    for (int k = 0; k < 300; ++k) {
      uint64_t target = 1 + rng() % 3;
      Message m;
      m.msg_type = static_cast<MessageType>(rng() % 21);
      m.to = pick({target, target, target, 7});
      m.from = pick({1, 2, 3, 4, 0});
      // A node's own id as sender is refused at the door, so the next node stands in (1 to 2, 2 to
      // 3, 3 to 1) and more messages get through to the state machine.
      if (m.from == target) m.from = target % 3 + 1;
      uint64_t t = c.raw(target).term();
      // The current term is listed twice because messages from other terms are often dropped
      // early. Term 0 is kept from wrapping when one is subtracted.
      m.term = pick({t, t, t + 1, t == 0 ? 0 : t - 1, 0, kMax});
      m.index = pick({0, 1, 3, 5, 100, kMax, kMax - 1});
      m.log_term = pick({0, 1, t, kMax});
      m.commit = pick({0, 2, 9, 1000, kMax});
      m.reject = rng() % 2;
      m.reject_hint = pick({0, 1, 5, kMax});
      for (int e = static_cast<int>(rng() % 4); e > 0; --e) {
        Entry en;
        // The first choice continues from the message's index; the others give repeated, misplaced
        // and extreme indexes.
        en.index = pick({m.index + 1, m.index, 2, kMax});
        en.term = pick({m.term, 1, kMax});
        en.entry_type = static_cast<EntryType>(rng() % 4);
        en.data = "junk";
        m.entries.push_back(en);
      }
      if (rng() % 5 == 0) {
        m.has_snapshot = true;
        m.snapshot.metadata.index = pick({0, 1, 3, 50, kMax});
        m.snapshot.metadata.term = pick({0, 1, t, kMax});
        // A single voter that may be 0 or leave out the receiving node, so snapshots with bad or
        // foreign memberships are tried as well.
        m.snapshot.metadata.conf_state.voters = {pick({0, 1, 2, 3, 9})};
        m.snapshot.data = "";
      }
      m.context = rng() % 3 == 0 ? "ctx" : "";
      (void)c.raw(target).step(m);
      // Runs the Ready cycle after every message, so damage shows at the message that caused it
      // and not rounds later. Whether step accepted or refused the message does not matter.
      c.process(target);
      const RawNode& r = c.raw(target);
      ASSERT_LE(r.commit(), r.last_index()) << "seed " << seed << " round " << round;
    }
  }
}

// A node woken only for its timeouts must lose nothing: every tick before the one that
// ticks_until_timeout() names only counts (no message, no change of role or term), and the named
// tick acts. Walked through a leader whose followers never answer: heartbeats, the quorum check
// that makes it step down, then the pre-vote campaigns of its election timer; and a learner, which
// no tick moves.
TEST(RawNodeTick, OnlyTheNamedTickActs) {
  MemStorage s;
  auto cfg = config(1);
  // Without the quorum check a leader that hears nobody would go on leading, and the later half of
  // the walk would never be reached.
  cfg.check_quorum = true;
  // With pre-vote an unanswered election leaves the term alone, so each timeout looks the same and
  // can be counted.
  cfg.pre_vote = true;
  ConfState cs;
  cs.voters = {1, 2, 3};
  s.set_conf_state(cs);
  auto n = RawNode::create(cfg, s, 7);
  ASSERT_TRUE(n.has_value());
  // Drains the node until it is quiet, so a Ready seen later can only come from a tick. The
  // messages are dropped, which is how the followers come to be silent.
  auto settle = [&] {
    while (n->has_ready()) {
      Ready rd = n->ready();
      if (!rd.entries.empty()) (void)s.append(rd.entries);
      if (rd.hs) s.set_hard_state(*rd.hs);
      n->advance(rd);
    }
  };
  // A forced campaign skips the pre-vote even with pre_vote on, so one ordinary vote response is
  // enough to win.
  ASSERT_TRUE(n->campaign().has_value());
  Message vote;
  vote.msg_type = MessageType::MsgRequestVoteResponse;
  vote.from = 2;
  vote.to = 1;
  vote.term = n->term();
  ASSERT_TRUE(n->step(vote).has_value());
  ASSERT_EQ(n->role(), StateRole::Leader);
  settle();

  std::map<std::string, int> seen;
  for (int round = 0; round < 12; ++round) {
    // While it leads, the answers run 3, 3, 3 and then 1: heartbeats fall due at 3, 6 and 9, and
    // the quorum check one tick later at 10.
    const uint64_t k = n->ticks_until_timeout();
    ASSERT_GE(k, 1u);
    // The default election timeout is drawn below twice the election tick, so with 10 no wait is
    // longer than 20.
    ASSERT_LE(k, 2 * cfg.election_tick);
    const StateRole role = n->role();
    const uint64_t term = n->term();
    // One tick fewer than named; each must leave no Ready and the same role and term.
    for (uint64_t i = 1; i < k; ++i) {
      n->tick();
      ASSERT_FALSE(n->has_ready()) << "round " << round << " tick " << i << " of " << k;
      ASSERT_EQ(n->role(), role) << "round " << round << " tick " << i << " of " << k;
      ASSERT_EQ(n->term(), term);
    }
    n->tick();
    bool heartbeats = false, pre_votes = false;
    if (n->has_ready()) {
      const Ready rd = n->ready();
      // Both lists are searched because a leader's heartbeats are in messages, while the requests
      // of a node that does not lead wait in persisted_messages.
      for (const auto* msgs : {&rd.messages, &rd.persisted_messages}) {
        for (const auto& m : *msgs) {
          heartbeats = heartbeats || m.msg_type == MessageType::MsgHeartbeat;
          pre_votes = pre_votes || m.msg_type == MessageType::MsgRequestPreVote;
        }
      }
    }
    // Stepping down sends nothing and changes neither term nor vote, so it may leave no Ready and
    // is read from the role.
    const bool stepped_down = role == StateRole::Leader && n->role() == StateRole::Follower;
    ASSERT_TRUE(heartbeats || pre_votes || stepped_down)
        << "round " << round << ": tick " << k << " did nothing";
    seen[heartbeats ? "heartbeats" : pre_votes ? "pre-votes" : "stepped down"]++;
    settle();
  }
  EXPECT_EQ(seen["heartbeats"], 3);  // at ticks 3, 6 and 9; the quorum check at 10 ends the lead
  EXPECT_EQ(seen["stepped down"], 1);
  // The 12 rounds are 3 heartbeats, 1 step-down and 8 election timeouts, each of which sends
  // pre-votes that nobody answers.
  EXPECT_EQ(seen["pre-votes"], 8);

  MemStorage ls;
  ConfState lcs;
  lcs.voters = {2, 3};
  // Node 1 is a learner here and may not campaign. As it does not lead either, no timer of its own
  // can come due.
  lcs.learners = {1};
  ls.set_conf_state(lcs);
  auto learner = RawNode::create(cfg, ls, 7);
  ASSERT_TRUE(learner.has_value());
  EXPECT_EQ(learner->ticks_until_timeout(), std::numeric_limits<uint64_t>::max());
  // Five times the longest wait a voter could have had above, so a timer that still ran would have
  // fired.
  for (int i = 0; i < 100; ++i) learner->tick();
  EXPECT_FALSE(learner->has_ready());
  EXPECT_EQ(learner->role(), StateRole::Follower);
}

}  // namespace
}  // namespace torvi::consensus
