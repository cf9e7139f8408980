// AsyncSharedMutex: a reader-writer lock that coroutines wait for without holding a thread, and
// that synchronous code can also take (blocking its thread). Holders may await while holding it.
//
// Grants are first come, first served: a waiting writer holds back readers that arrive after it,
// so a steady stream of readers cannot starve the writer (and a reader waiting behind a writer
// does not jump it). A coroutine that waits is resumed on its own executor. Waits cannot be
// cancelled: a waiter keeps its place until it is granted.
//
// A blocking acquire on a worker of a multi-threaded runtime lends that runtime a blocking-pool
// thread while it waits (see block_on.h), so the holder it waits for can still run. It must not
// be called on the thread of a single-threaded runtime whose tasks hold the lock: that would wait
// forever.
#pragma once

#include <cstddef>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace torvi::rt {

class AsyncSharedMutex {
 public:
  // Releases its side of the lock when it goes (or at release()).
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)), exclusive_(o.exclusive_) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        mutex_ = std::exchange(o.mutex_, nullptr);
        exclusive_ = o.exclusive_;
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (auto* m = std::exchange(mutex_, nullptr)) m->unlock(exclusive_);
    }
    bool owns_lock() const { return mutex_ != nullptr; }
    bool exclusive() const { return exclusive_; }

   private:
    friend class AsyncSharedMutex;
    Guard(AsyncSharedMutex* m, bool exclusive) : mutex_(m), exclusive_(exclusive) {}
    AsyncSharedMutex* mutex_ = nullptr;
    bool exclusive_ = false;
  };

  AsyncSharedMutex() = default;
  AsyncSharedMutex(const AsyncSharedMutex&) = delete;
  AsyncSharedMutex& operator=(const AsyncSharedMutex&) = delete;

  asio::awaitable<Guard> lock() { return acquire(true); }
  asio::awaitable<Guard> lock_shared() { return acquire(false); }

  // Without waiting: a guard, or none when the side is not free right now.
  std::optional<Guard> try_lock() { return try_acquire(true); }
  std::optional<Guard> try_lock_shared() { return try_acquire(false); }

  // Blocks the calling thread until granted.
  Guard lock_blocking() { return acquire_blocking(true); }
  Guard lock_shared_blocking() { return acquire_blocking(false); }

  // Diagnostics for tests.
  std::size_t readers() const;
  bool writer() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    bool exclusive;
    std::function<void()> grant;  // called without the mutex held
  };

  asio::awaitable<Guard> acquire(bool exclusive);
  std::optional<Guard> try_acquire(bool exclusive);
  Guard acquire_blocking(bool exclusive);
  // Under mu_: whether a newcomer may take the side at once.
  bool free_for(bool exclusive) const;
  void take(bool exclusive);
  void unlock(bool exclusive);

  mutable std::mutex mu_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> queue_;
};

}  // namespace torvi::rt
