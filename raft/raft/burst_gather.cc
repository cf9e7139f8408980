#include "raft/raft/burst_gather.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

#include "lib/rt/doorbell.h"
#include "raft/raft/node.h"

namespace torvi::raft {

asio::awaitable<bool> gather_queued(ZoneConsensusDriver& driver, rt::Doorbell& bell,
                                    const BurstGather& limits,
                                    const std::function<bool()>& stopping,
                                    std::atomic<std::uint64_t>* gathers) {
  using Clock = std::chrono::steady_clock;
  auto first = driver.drain_queued();
  if (first.taken == 0) co_return false;
  std::size_t taken = first.taken;
  bool burst = first.found_full;
  bool waited = false;
  const auto until = Clock::now() + limits.limit;
  while (taken < limits.max_messages && !driver.fatal_error() && !driver.channel_closed() &&
         !stopping()) {
    const auto now = Clock::now();
    if (now >= until) break;
    if (burst) {
      if (!waited && gathers) gathers->fetch_add(1, std::memory_order_relaxed);
      waited = true;
      // The refused senders come again: give them a quiet gap to send in. A ring may be for a
      // send already drained or for a notice; then the drain finds nothing and the wait goes on.
      if (!co_await bell.wait(std::min(until, now + limits.quiet))) break;
    } else {
      // A lone message had no sender beside it: it goes on at once, where a yield would cost it a
      // pass through the runtime's queue (often a wake-up of another thread) on every hop of a
      // lone write. Beside others, senders in the middle of a send finish theirs; nobody is
      // waited for.
      if (taken == 1) break;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    const auto more = driver.drain_queued();
    if (more.taken == 0 && !burst) break;
    taken += more.taken;
    burst = burst || more.found_full;
  }
  co_return waited;
}

}  // namespace torvi::raft
