/*
 * Checks the quorum arithmetic, the in-flight window and the handling of rejected appends without
 * running a node. The committed-index cases go through one helper that builds a configuration and
 * then sets matched by hand, so an expected value can be worked out from the sets in its case.
 */
#include "consensus/progress.h"

#include <gtest/gtest.h>

namespace torvi::consensus {
namespace {

ProgressTracker tracker(std::set<uint64_t> in, std::set<uint64_t> out, std::map<uint64_t, uint64_t> matched) {
  ProgressTracker t(16);
  t.apply_config(in, out, {}, {}, false, 1);
  // at() throws for a node outside the configuration, so matched may name members only.
  for (auto [id, m] : matched) t.progress.at(id).matched = m;
  return t;
}

TEST(ProgressTracker, CommittedIndexNeedsEveryQuorum) {
  struct Case {
    const char* name;
    std::set<uint64_t> in, out;
    std::map<uint64_t, uint64_t> matched;
    uint64_t want;
  } cases[] = {
      {"single", {1}, {}, {{1, 7}}, 7},
      {"three, majority at 5", {1, 2, 3}, {}, {{1, 9}, {2, 5}, {3, 1}}, 5},
      {"four needs three", {1, 2, 3, 4}, {}, {{1, 9}, {2, 8}, {3, 2}, {4, 1}}, 2},
      {"joint takes the lower quorum", {1, 2, 3}, {1, 4, 5}, {{1, 9}, {2, 9}, {3, 9}, {4, 3}, {5, 2}}, 3},
  };
  // In the joint case the incoming set stands at 9, while the outgoing matches 9, 3 and 2 have
  // their majority at 3.
  for (const auto& c : cases) EXPECT_EQ(tracker(c.in, c.out, c.matched).committed_index(), c.want) << c.name;
}

TEST(ProgressTracker, VotesNeedEveryQuorumAndIgnoreLearners) {
  ProgressTracker t(16);
  t.apply_config({1, 2, 3}, {1, 4, 5}, {6}, {}, false, 1);
  EXPECT_EQ(t.tally({{1, true}, {2, true}}), VoteResult::Pending);  // incoming won, outgoing open
  EXPECT_EQ(t.tally({{1, true}, {2, true}, {4, true}}), VoteResult::Won);
  EXPECT_EQ(t.tally({{1, true}, {2, true}, {4, false}, {5, false}}), VoteResult::Lost);
  EXPECT_EQ(t.tally({{6, true}, {1, true}}), VoteResult::Pending);
  EXPECT_TRUE(t.progress.at(6).is_learner);
  EXPECT_FALSE(t.progress.at(4).is_learner);
}

TEST(Inflights, WindowFillsAndFrees) {
  Inflights in(3);
  in.add(5);
  in.add(7);
  in.add(9);
  EXPECT_TRUE(in.full());
  in.add(11);  // refused while full
  EXPECT_EQ(in.count(), 3u);
  in.free_to(7);
  EXPECT_EQ(in.count(), 1u);
  // 9 is left in the last slot, so 11 and 13 wrap around to the first two.
  in.add(11);
  in.add(13);
  EXPECT_TRUE(in.full());
  in.free_first_one();
  EXPECT_FALSE(in.full());
  in.free_to(100);
  EXPECT_EQ(in.count(), 0u);
}

TEST(Progress, StaleRejectionsAreIgnored) {
  Progress p(10, 8);
  p.matched = 5;
  // Probe: only the answer to the append at next - 1 counts.
  EXPECT_FALSE(p.maybe_decr_to(4, 3));
  EXPECT_TRUE(p.maybe_decr_to(9, 6));
  EXPECT_EQ(p.next, 7u);
  p.become_replicate();
  p.next = 12;
  EXPECT_FALSE(p.maybe_decr_to(5, 0));  // already matched
  EXPECT_TRUE(p.maybe_decr_to(8, 0));
  // In Replicate state next falls back to matched + 1, here 5 + 1, whatever the hint says.
  EXPECT_EQ(p.next, 6u);
}

}  // namespace
}  // namespace torvi::consensus
