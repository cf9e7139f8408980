// Bounded waits for tests of the zone transport: poll a condition until it holds or a limit passes.
#pragma once

#include <chrono>
#include <thread>

namespace torvi::raft::testing {

template <typename P>
bool eventually(P pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

}  // namespace torvi::raft::testing
