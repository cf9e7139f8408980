/*
 * Drives QuorumHealth through timed scenarios built from the default TransportSettings, and checks
 * how parse_ec_wal_retention treats odd input. Each scenario starts with a fresh tracker and
 * carries it through its steps, so a later step depends on the runs and warned marks left by
 * earlier ones. Times are offsets from one base instant and nothing sleeps.
 */
#include "raft/transport/quorum_health.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "raft/transport/transport_settings.h"

namespace torvi::raft {
namespace {

using namespace std::chrono_literals;
using Clock = QuorumHealth::Clock;
using Risk = std::vector<std::pair<std::uint64_t, std::chrono::nanoseconds>>;

// The expectations below rest on these defaults: unreachable after 5 s, run ended once its last
// failure is more than 10 s old. Changing a default means recomputing the tables.
QuorumHealth fresh() {
  TransportSettings s;
  return QuorumHealth(s.quorum_unreachable_after, s.quorum_run_ends_after);
}

// One step of a scenario: failures recorded at an offset, then one call at an offset.
struct Step {
  std::vector<std::pair<std::uint64_t, std::chrono::milliseconds>> failures;  // peer, at
  std::chrono::milliseconds call_at;
  std::vector<std::uint64_t> voters;
  bool leader;
  Risk want;
  std::vector<std::uint64_t> tracked_after;  // peers with a run after the call
};

TEST(QuorumHealth, Scenarios) {
  const Clock::time_point t0 = Clock::now();
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<std::uint64_t> v3 = {1, 2, 3};
  // In the first case both peers fail at 0 ms and are named at 5 s. At 10 s the age equals the
  // limit, so the runs stay but are not named twice; at 10.5 s they end. Failures at 11 s open new
  // runs, named at 16 s with 5 s each, not 16 s.
  const std::vector<Case> cases = {
      {"exactly 10 s old keeps the run; 10.5 s ends it with its warned mark",
       {{{{2, 0ms}, {3, 0ms}}, 5000ms, v3, true, {{2, 5s}, {3, 5s}}, {2, 3}},
        {{}, 10000ms, v3, true, {}, {2, 3}},
        {{}, 10500ms, v3, true, {}, {}},
        // A new run after the quiet time is named again.
        {{{2, 11000ms}, {3, 11000ms}}, 16000ms, v3, true, {{2, 5s}, {3, 5s}}, {2, 3}}}},
      {"4.9 s is not unreachable; with two voters the other is named at 5 s",
       {{{{2, 0ms}}, 4900ms, {1, 2}, true, {}, {2}},
        {{{2, 4950ms}}, 5000ms, {1, 2}, true, {{2, 5s}}, {2}}}},
      {"three voters, one peer failing for 8 s: the majority holds",
       {{{{2, 0ms}, {2, 7000ms}}, 8000ms, v3, true, {}, {2}}}},
      {"three voters, both peers failing: both once, in voter order",
       {{{{3, 0ms}, {2, 500ms}}, 6000ms, v3, true, {{2, 5500ms}, {3, 6s}}, {2, 3}},
        {{{2, 6500ms}, {3, 6500ms}}, 7000ms, v3, true, {}, {2, 3}}}},
      {"a follower gets nothing, but its stale runs end",
       {{{{2, 0ms}, {3, 0ms}}, 6000ms, v3, false, {}, {2, 3}},
        {{{3, 9000ms}}, 10500ms, v3, false, {}, {3}}}},
      {"a failing node that is not a voter is never named",
       {{{{2, 0ms}, {3, 0ms}, {9, 0ms}}, 6000ms, v3, true, {{2, 6s}, {3, 6s}}, {2, 3, 9}}}},
      {"an instant later than now counts as no time",
       {{{{2, 5000ms}, {3, 5000ms}}, 0ms, v3, true, {}, {2, 3}}}},
      {"no voters", {{{{2, 0ms}}, 6000ms, {}, true, {}, {2}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = fresh();
    int i = 0;
    for (const auto& s : c.steps) {
      SCOPED_TRACE("step " + std::to_string(i++));
      // Recorded in table order and before the call, even where the offset lies after call_at, as
      // the case with later instants needs.
      for (auto [peer, at] : s.failures) q.record_failure(peer, t0 + at);
      EXPECT_EQ(q.newly_at_risk(s.voters, s.leader, t0 + s.call_at), s.want);
      std::vector<std::uint64_t> tracked;
      // Probing a fixed ascending list gives a stable order, which the unordered map does not. A
      // scenario using another peer id must add it here.
      for (std::uint64_t p : {1, 2, 3, 9}) {
        if (q.failures().contains(p)) tracked.push_back(p);
      }
      EXPECT_EQ(tracked, s.tracked_after);
    }
  }
}

// The length of a run is counted from first_failure and its end from last_failure, so a repeat may
// move only the latter.
TEST(QuorumHealth, RecordKeepsTheFirstFailureOfARun) {
  auto q = fresh();
  const auto t0 = Clock::now();
  q.record_failure(2, t0);
  q.record_failure(2, t0 + 3s);
  ASSERT_TRUE(q.failures().contains(2));
  EXPECT_EQ(q.failures().at(2).first_failure, t0);
  EXPECT_EQ(q.failures().at(2).last_failure, t0 + 3s);
}

TEST(EcWalRetention, ParsesOnlyPlainPositiveNumbers) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint64_t want;
  };
  // 10000 is the fallback for an unset or rejected value. One leading plus is accepted, spaces are
  // not, and 2^64 - 1 is the largest value taken, one below the overflowing row.
  const std::vector<Case> cases = {
      {std::nullopt, 10000},
      {"5", 5},
      {"+5", 5},
      {"18446744073709551615", 18446744073709551615ull},
      {"0", 10000},
      {"-1", 10000},
      {" 5", 10000},
      {"5 ", 10000},
      {"5x", 10000},
      {"++5", 10000},
      {"+", 10000},
      {"", 10000},
      {"18446744073709551616", 10000},  // 2^64
      {"\xff", 10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? std::string(*c.value) : std::string("<unset>"));
    EXPECT_EQ(parse_ec_wal_retention(c.value), c.want);
  }
}

}  // namespace
}  // namespace torvi::raft
