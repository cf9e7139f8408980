// Notices, on a zone's leader, that so many voters have failed to receive its messages for long
// enough that the zone has lost its majority, and names each such voter once per run of failures.
// Owned by the zone's transport loop; not locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace torvi::raft {

class QuorumHealth {
 public:
  using Clock = std::chrono::steady_clock;

  struct Run {
    Clock::time_point first_failure;
    Clock::time_point last_failure;
  };

  // `unreachable_after`: a run this long makes its voter unreachable; `run_ends_after`: a run
  // whose latest failure is older than this ends.
  QuorumHealth(std::chrono::nanoseconds unreachable_after, std::chrono::nanoseconds run_ends_after)
      : unreachable_after_(unreachable_after), run_ends_after_(run_ends_after) {}

  // A delivery to `peer` failed at `now`: starts its run or extends it.
  void record_failure(std::uint64_t peer, Clock::time_point now);

  // Ends stale runs; then, on a leader whose voters (this node included) no longer have a
  // majority reachable, the unreachable voters not yet named in their run, in the order of
  // `voters`, each with the time since its run began.
  std::vector<std::pair<std::uint64_t, std::chrono::nanoseconds>> newly_at_risk(std::span<const std::uint64_t> voters,
                                                                               bool is_leader, Clock::time_point now);

  const std::unordered_map<std::uint64_t, Run>& failures() const { return failures_; }
  bool warned(std::uint64_t peer) const { return warned_.contains(peer); }

 private:
  std::chrono::nanoseconds unreachable_after_;
  std::chrono::nanoseconds run_ends_after_;
  std::unordered_map<std::uint64_t, Run> failures_;
  std::unordered_set<std::uint64_t> warned_;
};

}  // namespace torvi::raft
