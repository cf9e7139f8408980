/*
 * Keeps one run of delivery failures per peer and derives from these runs whether the leader still
 * reaches a majority. Failures arrive through record_failure; newly_at_risk ends old runs,
 * measures the rest and reports a voter once per run. The caller passes the time in, so both
 * methods must be given instants of the same clock.
 */
#include "raft/transport/quorum_health.h"

#include <algorithm>

namespace torvi::raft {
namespace {

// Time from `then` to `now`; an instant later than `now` counts as no time.
std::chrono::nanoseconds since(QuorumHealth::Clock::time_point then, QuorumHealth::Clock::time_point now) {
  return now > then ? std::chrono::nanoseconds(now - then) : std::chrono::nanoseconds(0);
}

}  // namespace

void QuorumHealth::record_failure(std::uint64_t peer, Clock::time_point now) {
  auto [it, inserted] = failures_.try_emplace(peer, Run{now, now});
  if (!inserted) it->second.last_failure = now;
}

std::vector<std::pair<std::uint64_t, std::chrono::nanoseconds>> QuorumHealth::newly_at_risk(
    std::span<const std::uint64_t> voters, bool is_leader, Clock::time_point now) {
  // The warned mark goes with its run, so a later run can be reported again. A last failure
  // exactly run_ends_after_ old still keeps it.
  std::erase_if(failures_, [&](const auto& kv) {
    if (since(kv.second.last_failure, now) <= run_ends_after_) return false;
    warned_.erase(kv.first);
    return true;
  });
  std::vector<std::pair<std::uint64_t, std::chrono::nanoseconds>> out;
  if (!is_leader || voters.empty() || failures_.empty()) return out;

  std::vector<std::pair<std::uint64_t, std::chrono::nanoseconds>> unreachable;
  for (std::uint64_t v : voters) {
    auto it = failures_.find(v);
    if (it == failures_.end()) continue;
    auto run = since(it->second.first_failure, now);
    if (run >= unreachable_after_) unreachable.emplace_back(v, run);
  }
  const std::size_t n = voters.size();
  const std::size_t reachable = n - std::min(n, unreachable.size());
  // With 3 voters and 2 unreachable, 1 > 1 is false and the zone is at risk; with 1 unreachable, 2
  // > 1 holds.
  if (reachable > n / 2) return out;
  for (auto& [v, run] : unreachable) {
    if (warned_.insert(v).second) out.emplace_back(v, run);
  }
  return out;
}

}  // namespace torvi::raft
