// One-shot reply channels between the zone's callers and its driver: the driver sends at most one
// value; a sender dropped without sending closes the channel, which the receiver sees (the request
// was dropped). The receiver waits on its own executor, optionally against a deadline, without
// holding a thread; or, from a plain thread, blocks in place and is woken by the sender itself.
#pragma once

#include <cstddef>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace torvi::raft {

namespace oneshot_detail {

template <typename T>
struct State {
  std::mutex mu;
  std::optional<T> value;
  bool closed = false;  // the sender went without sending
  bool receiver_gone = false;
  bool interrupted = false;  // the receiver's owner stopped waiting
  // Set while a receiver waits; whoever takes it completes the wait.
  std::function<void()> waker;
  // A blocking receive sleeps here until its waker has been taken.
  std::condition_variable taken;
};

}  // namespace oneshot_detail

// Why a receive ended without a value.
enum class RecvFailure { Closed, TimedOut, Interrupted };

template <typename T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<oneshot_detail::State<T>> s) : state_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneShotSender() { close(); }

  // False when the receiver is gone (the value is dropped) or this sender was used already.
  bool send(T value) {
    auto s = std::exchange(state_, nullptr);
    if (!s) return false;
    std::function<void()> waker;
    {
      std::lock_guard lock(s->mu);
      if (s->receiver_gone) return false;
      s->value.emplace(std::move(value));
      waker = std::exchange(s->waker, nullptr);
    }
    if (waker) waker();
    return true;
  }
  bool receiver_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->receiver_gone;
  }

 private:
  void close() {
    auto s = std::exchange(state_, nullptr);
    if (!s) return;
    std::function<void()> wake;
    {
      std::lock_guard lock(s->mu);
      s->closed = true;
      wake = std::exchange(s->waker, nullptr);
    }
    if (wake) wake();
  }
  std::shared_ptr<oneshot_detail::State<T>> state_;
};

template <typename T>
class OneShotReceiver {
 public:
  using Outcome = std::variant<T, RecvFailure>;

  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<oneshot_detail::State<T>> s) : state_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  ~OneShotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->receiver_gone = true;
  }

  // The value, Closed when the sender went without one, TimedOut when `limit` passed first (none:
  // no limit). One receive per channel.
  asio::awaitable<Outcome> receive(std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) {
    auto ex = co_await asio::this_coro::executor;
    auto state = state_;
    // The initiation captures by reference only: g++ 12 may destroy the temporary initiation object
    // of a co_await twice, which a reference count does not survive.
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
        [&state_ref = state, &ex, &limit](auto handler) {
          auto state = state_ref;
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          // A timer left behind is cancelled after the receiver resumed, off the answer's way (a
          // cancel queues the timer's handler, and the worker that runs it may have to be woken).
          auto finish = [h](Outcome o, std::shared_ptr<asio::steady_timer> timer = nullptr) {
            auto hx = asio::get_associated_executor(*h);
            asio::post(hx, [h, o = std::move(o), timer = std::move(timer)]() mutable {
              std::move (*h)(std::move(o));
              if (timer) timer->cancel();
            });
          };
          std::unique_lock lock(state->mu);
          if (auto ready = take(*state)) {
            lock.unlock();
            finish(std::move(*ready));
            return;
          }
          if (state->interrupted) {
            lock.unlock();
            finish(Outcome(RecvFailure::Interrupted));
            return;
          }
          std::shared_ptr<asio::steady_timer> timer;
          if (limit) {
            // Armed before the sender can see the waker: the waker's cancel must never run while
            // this thread is still inside async_wait (a timer is not safe for concurrent calls).
            timer = std::make_shared<asio::steady_timer>(ex, *limit);
            timer->async_wait([state, finish](std::error_code ec) {
              if (ec) return;
              {
                std::lock_guard l(state->mu);
                if (!state->waker) return;  // the sender got there first
                state->waker = nullptr;
              }
              finish(Outcome(RecvFailure::TimedOut));
            });
          }
          state->waker = [state, finish, timer] {
            // Called once, by the sender after it set the value or closed, or by an
            // interrupter; never under the lock.
            std::optional<Outcome> got;
            {
              std::lock_guard l(state->mu);
              got = take(*state);
              if (!got && state->interrupted) got = Outcome(RecvFailure::Interrupted);
            }
            // The timer goes with the answer and is cancelled once the receiver has resumed: its
            // wait was started before this waker could be seen and its handler never touches it,
            // so nothing else uses the timer meanwhile.
            finish(got ? std::move(*got) : Outcome(RecvFailure::Closed), timer);
          };
        },
        asio::use_awaitable);
  }

  // The same wait on the calling thread, which sleeps until the sender sends or goes, an
  // interrupter runs, or `limit` passes: the sender's own thread wakes it, with no executor in
  // between. Blocks the thread: not for a runtime worker (lend it first, rt::block_in_place).
  Outcome receive_blocking(std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) {
    auto state = state_;
    std::unique_lock lock(state->mu);
    if (auto ready = take(*state)) return std::move(*ready);
    if (state->interrupted) return Outcome(RecvFailure::Interrupted);
    // The waker only signals: whoever took it did so under the lock, after setting the value, the
    // close or the interruption. It holds the state (a cycle until taken), so the signal never
    // reaches a freed condition.
    state->waker = [state] { state->taken.notify_one(); };
    const auto taken = [&state] { return !state->waker; };
    if (limit) {
      if (!state->taken.wait_for(lock, *limit, taken)) {
        state->waker = nullptr;
        return Outcome(RecvFailure::TimedOut);
      }
    } else {
      state->taken.wait(lock, taken);
    }
    if (auto ready = take(*state)) return std::move(*ready);
    if (state->interrupted) return Outcome(RecvFailure::Interrupted);
    return Outcome(RecvFailure::Closed);
  }

  // Ends the current (or next) receive with Interrupted unless a value or the close came first;
  // callable from any thread, also after the receiver is gone.
  std::function<void()> interrupter() const {
    return [s = state_] {
      if (!s) return;
      std::function<void()> wake;
      {
        std::lock_guard lock(s->mu);
        s->interrupted = true;
        wake = std::exchange(s->waker, nullptr);
      }
      if (wake) wake();
    };
  }

 private:
  static std::optional<Outcome> take(oneshot_detail::State<T>& s) {
    if (s.value) {
      Outcome o(std::move(*s.value));
      s.value.reset();
      return o;
    }
    if (s.closed) return Outcome(RecvFailure::Closed);
    return std::nullopt;
  }
  std::shared_ptr<oneshot_detail::State<T>> state_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<oneshot_detail::State<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace torvi::raft
