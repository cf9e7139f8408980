// A counting semaphore for coroutines: a waiting acquire suspends its coroutine and holds no
// thread. Waiters are served first come, first served; a released permit passes straight to the
// oldest waiter, resumed on its own executor.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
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

  asio::awaitable<Permit> acquire() {
    {
      std::lock_guard lk(mu_);
      if (available_ > 0 && waiters_.empty()) {
        --available_;
        co_return Permit(shared_from_this());
      }
    }
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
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
          waiters_.push_back(std::move(wake));
        },
        asio::use_awaitable);
    co_return Permit(shared_from_this());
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
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();  // the permit passes to the oldest waiter
  }

  mutable std::mutex mu_;
  std::size_t available_;
  std::deque<std::function<void()>> waiters_;
};

}  // namespace torvi::transport
