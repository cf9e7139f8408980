#include "raft/zone_handle.h"

#include <thread>

namespace torvi::raft {

bool ZoneHandle::wait_for_leader(std::chrono::steady_clock::duration timeout,
                                 std::chrono::steady_clock::duration step) const {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // A deadline past the clock's range waits as long as the clock can count.
  const auto deadline = timeout > Clock::time_point::max() - start ? Clock::time_point::max() : start + timeout;
  while (Clock::now() < deadline) {
    if (is_leader()) return true;
    // sleep_for resumes after a signal for the rest of the slice.
    std::this_thread::sleep_for(std::min(step, deadline - Clock::now()));
  }
  return is_leader();
}

}  // namespace torvi::raft
