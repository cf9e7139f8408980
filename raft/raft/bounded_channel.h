// A bounded many-to-one channel: any thread sends without waiting (full and closed are answers) or
// waits for room on its own executor; one consumer takes messages without waiting or waits for the
// next one, optionally against a deadline. A wait that ends by its deadline never takes a message,
// so none is lost between a timer and a delivery.
#pragma once

#include <cstddef>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace torvi::raft {

template <typename T>
class BoundedChannel : public std::enable_shared_from_this<BoundedChannel<T>> {
 public:
  enum class SendResult { Sent, Full, Closed };

  explicit BoundedChannel(std::size_t capacity) : capacity_(capacity) {}

  std::size_t capacity() const { return capacity_; }

  SendResult try_send(T value) { return offer(value); }

  // Waits for room; false once the channel is closed (the value is dropped).
  asio::awaitable<bool> send(T value) {
    co_return co_await send_unless(std::move(value), nullptr) == SendResult::Sent;
  }

  // Like send, but gives up (Full) once `abandoned` is set while it waits for room; whoever sets
  // it calls wake_senders() so the wait notices at once. A sender that gives up after it was
  // handed a freed slot passes the slot on to the next waiting sender.
  asio::awaitable<SendResult> send_unless(T value, std::shared_ptr<const std::atomic<bool>> abandoned) {
    for (;;) {
      if (abandoned && abandoned->load()) {
        pass_on_room();
        co_return SendResult::Full;
      }
      switch (offer(value)) {
        case SendResult::Sent: co_return SendResult::Sent;
        case SendResult::Closed: co_return SendResult::Closed;
        case SendResult::Full: break;
      }
      // The initiation captures by reference only: g++ 12 may destroy the temporary initiation
      // object of a co_await twice, which a reference count does not survive.
      auto keep = this->shared_from_this();
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [&keep, &abandoned](auto handler) {
            auto self = keep;
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            auto resume = [h] {
              auto ex = asio::get_associated_executor(*h);
              asio::post(ex, [h]() mutable { std::move (*h)(); });
            };
            std::unique_lock lock(self->mu_);
            // Checked under the lock: wake_senders() takes it after the flag was set.
            if (self->closed_ || self->queue_.size() < self->capacity_ || (abandoned && abandoned->load())) {
              lock.unlock();
              resume();
              return;
            }
            self->senders_.push_back(std::move(resume));
          },
          asio::use_awaitable);
    }
  }

  // Resumes every sender waiting for room; each looks again at the channel (and at its flag).
  void wake_senders() {
    std::deque<std::function<void()>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(senders_);
    }
    for (auto& w : all) w();
  }

  std::optional<T> try_receive() {
    std::optional<T> out;
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return std::nullopt;
      out.emplace(std::move(queue_.front()));
      queue_.pop_front();
      if (!senders_.empty()) {
        wake = std::move(senders_.front());
        senders_.pop_front();
      }
    }
    if (wake) wake();
    return out;
  }

  // The next message; none when the channel is closed and empty, or when `limit` passed first.
  asio::awaitable<std::optional<T>> receive(std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) {
    if (auto v = try_receive()) co_return v;
    auto ex = co_await asio::this_coro::executor;
    auto self = this->shared_from_this();
    // By reference only (see send). Everything the initiation needs from this frame is copied
    // before the waker is published: from then on a sender on another thread may resume this
    // coroutine, which finishes and frees the frame while the initiation is still running.
    const bool woken = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [&self_ref = self, &ex_ref = ex, &limit_ref = limit](auto handler) {
          auto self = self_ref;
          auto ex = ex_ref;
          const auto limit = limit_ref;
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          auto finish = [h](bool woken) {
            auto hx = asio::get_associated_executor(*h);
            asio::post(hx, [h, woken]() mutable { std::move (*h)(woken); });
          };
          std::unique_lock lock(self->mu_);
          if (!self->queue_.empty() || self->closed_ || std::exchange(self->wake_pending_, false)) {
            lock.unlock();
            finish(true);
            return;
          }
          auto mine = std::make_shared<std::function<void()>>([finish] { finish(true); });
          if (limit) {
            // Armed before the waker is published, so no sender can finish this wait first.
            auto timer = std::make_shared<asio::steady_timer>(ex, *limit);
            timer->async_wait([self, finish, timer, mine](std::error_code) {
              {
                std::lock_guard l(self->mu_);
                if (self->receiver_ != mine) return;  // a message, the close or a wake came first
                self->receiver_.reset();
              }
              finish(false);
            });
          }
          self->receiver_ = std::move(mine);
        },
        asio::use_awaitable);
    if (!woken) co_return std::nullopt;
    co_return try_receive();
  }

  // Ends the consumer's current wait without a message; when none waits, its next wait ends at
  // once. Lets an owner that stops the consumer loop not depend on the wait's deadline.
  void wake() {
    std::shared_ptr<std::function<void()>> w;
    {
      std::lock_guard lock(mu_);
      w = std::exchange(receiver_, nullptr);
      if (!w) wake_pending_ = true;
    }
    if (w) (*w)();
  }

  // Wakes the consumer as a new message would, without one: its current (or next) receive ends
  // and its notifier runs. For work the consumer finds elsewhere, such as a finished apply.
  void nudge() {
    wake();
    std::shared_ptr<const std::function<void()>> notify;
    {
      std::lock_guard lock(mu_);
      notify = notifier_;
    }
    if (notify) (*notify)();
  }

  // Refuses every later send, wakes every waiter and hands back what was queued.
  std::deque<T> close() {
    std::deque<T> left;
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      left.swap(queue_);
      if (receiver_) wake.push_back(*std::exchange(receiver_, nullptr));
      for (auto& s : senders_) wake.push_back(std::move(s));
      senders_.clear();
    }
    for (auto& w : wake) w();
    return left;
  }

  bool is_closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Called (outside the lock) after every message put on the channel: the consumer's wake-up when
  // it waits on several sources at once. Replaces any earlier one; empty removes it.
  void set_notifier(std::function<void()> notify) {
    auto n = notify ? std::make_shared<const std::function<void()>>(std::move(notify)) : nullptr;
    std::lock_guard lock(mu_);
    notifier_ = std::move(n);
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> queue_;
  bool closed_ = false;
  bool wake_pending_ = false;  // a wake() that found no waiter
  // Moves `value` in only when it is taken.
  void pass_on_room() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      if (closed_ || queue_.size() >= capacity_ || senders_.empty()) return;
      wake = std::move(senders_.front());
      senders_.pop_front();
    }
    wake();
  }

  SendResult offer(T& value) {
    std::shared_ptr<std::function<void()>> wake;
    std::shared_ptr<const std::function<void()>> notify;
    {
      std::lock_guard lock(mu_);
      if (closed_) return SendResult::Closed;
      if (queue_.size() >= capacity_) return SendResult::Full;
      queue_.push_back(std::move(value));
      wake = std::exchange(receiver_, nullptr);
      notify = notifier_;
    }
    if (wake) (*wake)();
    if (notify) (*notify)();
    return SendResult::Sent;
  }

  std::shared_ptr<std::function<void()>> receiver_;  // the one waiting consumer
  std::shared_ptr<const std::function<void()>> notifier_;
  std::deque<std::function<void()>> senders_;      // senders waiting for room
};

}  // namespace torvi::raft
