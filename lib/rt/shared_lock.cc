/*
 * Grants a side of the lock either at once, when free_for() allows it, or through a queue of
 * callbacks. The releasing thread does the bookkeeping: unlock() takes the side on behalf of each
 * waiter it admits, then runs the callback, which only wakes the waiter. A woken waiter therefore
 * builds its Guard without checking or counting again. mu_ covers the counters and the queue and
 * is never held across a wait.
 */
#include "lib/rt/shared_lock.h"

#include <asio/associated_executor.hpp>

#include <vector>

#include "lib/rt/block_on.h"

namespace torvi::rt {

bool AsyncSharedMutex::free_for(bool exclusive) const {
  // A non-empty queue refuses even a compatible newcomer: with one reader in and a writer queued,
  // a second reader gets false although writer_ is still false.
  if (!queue_.empty() || writer_) return false;
  return exclusive ? readers_ == 0 : true;
}

void AsyncSharedMutex::take(bool exclusive) {
  if (exclusive) {
    writer_ = true;
  } else {
    ++readers_;
  }
}

std::optional<AsyncSharedMutex::Guard> AsyncSharedMutex::try_acquire(bool exclusive) {
  std::lock_guard lock(mu_);
  if (!free_for(exclusive)) return std::nullopt;
  take(exclusive);
  return Guard(this, exclusive);
}

asio::awaitable<AsyncSharedMutex::Guard> AsyncSharedMutex::acquire(bool exclusive) {
  {
    std::lock_guard lock(mu_);
    if (free_for(exclusive)) {
      take(exclusive);
      co_return Guard(this, exclusive);
    }
  }
  // The side was taken for us by whoever released it; we only resume.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, exclusive](auto handler) {
        // std::function needs a copyable target and the completion handler is move-only, so it
        // sits behind a shared_ptr.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        std::unique_lock lock(mu_);
        if (free_for(exclusive)) {
          // Freed between the first check and now.
          take(exclusive);
          lock.unlock();
          auto ex = asio::get_associated_executor(*h);
          // Posted rather than called, so the coroutine never resumes inside this initiation.
          asio::post(ex, [h]() mutable { std::move (*h)(); });
          return;
        }
        queue_.push_back(Waiter{exclusive, [h] {
                                  auto ex = asio::get_associated_executor(*h);
                                  asio::post(ex, [h]() mutable { std::move (*h)(); });
                                }});
      },
      asio::use_awaitable);
  co_return Guard(this, exclusive);
}

AsyncSharedMutex::Guard AsyncSharedMutex::acquire_blocking(bool exclusive) {
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool granted = false;
  };
  auto signal = std::make_shared<Signal>();
  {
    std::lock_guard lock(mu_);
    if (free_for(exclusive)) {
      take(exclusive);
      return Guard(this, exclusive);
    }
    // The callback shares ownership of the signal, which stays alive until notify_one() returns
    // even if the waiter has already left.
    queue_.push_back(Waiter{exclusive, [signal] {
                              std::lock_guard l(signal->mu);
                              signal->granted = true;
                              signal->cv.notify_one();
                            }});
  }
  block_in_place([&] {
    std::unique_lock l(signal->mu);
    signal->cv.wait(l, [&] { return signal->granted; });
  });
  return Guard(this, exclusive);
}

void AsyncSharedMutex::unlock(bool exclusive) {
  std::vector<std::function<void()>> grants;
  {
    std::lock_guard lock(mu_);
    if (exclusive) {
      writer_ = false;
    } else {
      --readers_;
    }
    // Admits from the front until one does not fit. After a writer leaves, a queue of reader,
    // reader, writer gives readers_ = 2 and stops at the writer, which waits for the last of them.
    while (!queue_.empty()) {
      Waiter& w = queue_.front();
      if (writer_) break;
      if (w.exclusive && readers_ != 0) break;
      take(w.exclusive);
      grants.push_back(std::move(w.grant));
      queue_.pop_front();
      if (writer_) break;
    }
  }
  for (auto& g : grants) g();
}

std::size_t AsyncSharedMutex::readers() const {
  std::lock_guard lock(mu_);
  return readers_;
}

bool AsyncSharedMutex::writer() const {
  std::lock_guard lock(mu_);
  return writer_;
}

std::size_t AsyncSharedMutex::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace torvi::rt
