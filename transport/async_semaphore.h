// A counting semaphore for coroutines: a waiting acquire suspends its coroutine and holds no
// thread. A released permit passes straight to a waiter, resumed on its own executor: the oldest
// of those whose `ready` test passes (a waiter without one always passes), else the oldest of
// all, so a permit never stays free while anyone waits. The test lets a holder that could not
// use the permit yet (its next step waits on something else) stand aside for one that can.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace torvi::transport {

class AsyncSemaphore : public std::enable_shared_from_this<AsyncSemaphore> {
 public:
  // Returns its permit when it goes.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<AsyncSemaphore> owner) : owner_(std::move(owner)) {}
    Permit(Permit&& o) noexcept = default;
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        reset();
        owner_ = std::move(o.owner_);
      }
      return *this;
    }
    ~Permit() { reset(); }
    void reset() {
      if (auto o = std::exchange(owner_, nullptr)) o->release();
    }

   private:
    std::shared_ptr<AsyncSemaphore> owner_;
  };

  static std::shared_ptr<AsyncSemaphore> make(std::size_t permits) {
    return std::shared_ptr<AsyncSemaphore>(new AsyncSemaphore(permits));
  }

  // `ready` is called under this semaphore's lock, on the releasing thread: it must be quick and
  // must not touch this semaphore.
  asio::awaitable<Permit> acquire(std::function<bool()> ready = {}) {
    if (auto now = try_acquire()) co_return std::move(*now);
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, &ready](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          std::function<void()> wake = [h] {
            auto ex = asio::get_associated_executor(*h);
            asio::post(ex, [h]() mutable { std::move (*h)(); });
          };
          std::unique_lock lk(mu_);
          // A permit may have come back between the first look and now.
          if (available_ > 0 && waiters_.empty()) {
            --available_;
            lk.unlock();
            wake();
            return;
          }
          waiters_.push_back(Waiter{std::move(wake), std::move(ready)});
        },
        asio::use_awaitable);
    co_return Permit(shared_from_this());
  }

  // As acquire() without a test, waiting on the calling thread (which blocks until a permit
  // passes to it) in the same line as the coroutines that wait.
  Permit wait_acquire() {
    if (auto now = try_acquire()) return std::move(*now);
    struct Turn {
      std::mutex mu;
      std::condition_variable cv;
      bool given = false;
    };
    auto turn = std::make_shared<Turn>();
    {
      std::lock_guard lk(mu_);
      if (available_ > 0 && waiters_.empty()) {
        --available_;
        return Permit(shared_from_this());
      }
      waiters_.push_back(Waiter{[turn] {
                                  std::lock_guard l(turn->mu);
                                  turn->given = true;
                                  turn->cv.notify_one();
                                },
                                {}});
    }
    std::unique_lock l(turn->mu);
    turn->cv.wait(l, [&] { return turn->given; });
    return Permit(shared_from_this());
  }

  // As acquire() without a test or a coroutine: `then` gets the permit once, on the calling thread
  // when one is free, else on the thread that releases the one passed to it. It must not block.
  void acquire_then(std::function<void(Permit)> then) {
    {
      std::lock_guard lk(mu_);
      if (available_ == 0 || !waiters_.empty()) {
        waiters_.push_back(Waiter{[self = shared_from_this(), then = std::move(then)]() mutable {
                                    then(Permit(std::move(self)));
                                  },
                                  {}});
        return;
      }
      --available_;
    }
    then(Permit(shared_from_this()));
  }

  // A permit free now that no waiter is owed; nothing otherwise.
  std::optional<Permit> try_acquire() {
    std::lock_guard lk(mu_);
    if (available_ == 0 || !waiters_.empty()) return std::nullopt;
    --available_;
    return Permit(shared_from_this());
  }

  std::size_t available() const {
    std::lock_guard lk(mu_);
    return available_;
  }
  std::size_t waiting() const {
    std::lock_guard lk(mu_);
    return waiters_.size();
  }

 private:
  explicit AsyncSemaphore(std::size_t permits) : available_(permits) {}

  void release() {
    std::function<void()> next;
    {
      std::lock_guard lk(mu_);
      if (waiters_.empty()) {
        ++available_;
        return;
      }
      auto chosen = std::find_if(waiters_.begin(), waiters_.end(),
                                 [](const Waiter& w) { return !w.ready || w.ready(); });
      if (chosen == waiters_.end()) chosen = waiters_.begin();
      next = std::move(chosen->wake);
      waiters_.erase(chosen);
    }
    next();  // the permit passes to the chosen waiter
  }

  struct Waiter {
    std::function<void()> wake;
    std::function<bool()> ready;
  };
  mutable std::mutex mu_;
  std::size_t available_;
  std::deque<Waiter> waiters_;
};

}  // namespace torvi::transport
