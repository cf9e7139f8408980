// An overall time limit over the awaited steps of one network task. When it passes, it emits
// terminal cancellation on its slot, which the dial or call in flight takes to end itself; the
// task then sees expired() and still awaits that step's (cancelled) completion, so nothing it
// started outlives it. Must be used on the task's own strand (the timer's handler and the task's
// steps never run at the same time).
#pragma once

#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <system_error>

namespace torvi::raft {

class AttemptLimit {
 public:
  AttemptLimit(const asio::any_io_executor& strand, std::chrono::nanoseconds limit)
      : state_(std::make_shared<State>(strand)) {
    state_->timer.expires_after(limit);
    state_->timer.async_wait([s = state_](std::error_code ec) {
      if (ec || s->done) return;
      s->expired = true;
      s->signal.emit(asio::cancellation_type::terminal);
    });
  }
  AttemptLimit(const AttemptLimit&) = delete;
  AttemptLimit& operator=(const AttemptLimit&) = delete;
  ~AttemptLimit() { finish(); }

  asio::cancellation_slot slot() { return state_->signal.slot(); }
  bool expired() const { return state_->expired; }

  // The work is over: a later expiry changes nothing.
  void finish() {
    if (state_->done) return;
    state_->done = true;
    state_->timer.cancel();
  }

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    asio::cancellation_signal signal;
    bool expired = false;
    bool done = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace torvi::raft
