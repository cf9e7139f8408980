// Wake-ups for a coroutine that waits on several sources at once without racing a receive
// against a timer: each source stores its item in a queue of its own and rings the waiter's
// doorbell; the waiter wakes on the ring or on its deadline and then drains every source without
// waiting, so an item is never taken by a branch that lost a race.
//
// `Doorbell`: rings coalesce; one waiter at a time; wait() reports whether it was rung (a wake-up
// may be spurious, never missed). A pending wait is owned by the io_context, so stopping the
// runtime releases it cleanly.
//
// `NoticeQueue<T>`: an unbounded queue whose senders never wait; each send rings the doorbell.
// Closing it (the receiver is gone) makes later sends report false and drop their item.
#pragma once

// Before any Asio header (see runtime.h).
#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace torvi::rt {

class Doorbell {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Doorbell(asio::any_io_executor executor);
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  // From any thread; never waits.
  void ring();

  // Completes when the doorbell was rung since the last wait ended (true) or `deadline` passed
  // (false); no deadline waits for a ring alone. One waiter at a time.
  asio::awaitable<bool> wait(std::optional<Clock::time_point> deadline);

 private:
  // A ring that finds the waiter asleep costs one hand-off (the timer's cancel completes the
  // wait), and a deadline that passes resumes the waiter on the thread that saw it pass: an idle
  // zone loop wakes for its ticks and its peers' messages and for nothing else. The waiter's
  // continuation always sits in the timer's pending wait, owned by the io_context, so stopping the
  // runtime releases it.
  struct State {
    explicit State(asio::any_io_executor ex) : timer(std::move(ex)) {}
    std::mutex mu;             // guards every field and every call on `timer`
    asio::steady_timer timer;
    bool rung = false;
    bool waiting = false;      // a wait is pending on the timer
  };
  std::shared_ptr<State> state_;
};

template <typename T>
class NoticeQueue {
  struct State {
    std::mutex mu;
    std::deque<T> items;
    bool closed = false;
    std::shared_ptr<Doorbell> bell;
  };

 public:
  // A copyable sending end.
  class Sender {
   public:
    Sender() = default;
    // False when the queue is closed; the item is dropped.
    bool send(T item) const {
      if (!state_) return false;
      std::shared_ptr<Doorbell> bell;
      {
        std::lock_guard lock(state_->mu);
        if (state_->closed) return false;
        state_->items.push_back(std::move(item));
        bell = state_->bell;
      }
      if (bell) bell->ring();
      return true;
    }

   private:
    friend class NoticeQueue;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  explicit NoticeQueue(std::shared_ptr<Doorbell> bell) : state_(std::make_shared<State>()) {
    state_->bell = std::move(bell);
  }
  NoticeQueue(const NoticeQueue&) = delete;
  NoticeQueue& operator=(const NoticeQueue&) = delete;
  ~NoticeQueue() { close(); }

  Sender sender() const { return Sender(state_); }

  // Everything queued so far, in arrival order.
  std::vector<T> drain() {
    std::lock_guard lock(state_->mu);
    std::vector<T> out(std::make_move_iterator(state_->items.begin()),
                       std::make_move_iterator(state_->items.end()));
    state_->items.clear();
    return out;
  }

  // Later sends fail; what is queued is dropped.
  void close() {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->items.clear();
    state_->bell.reset();
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace torvi::rt
