#include "lib/rt/doorbell.h"

#include <system_error>

namespace torvi::rt {

Doorbell::Doorbell(asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

void Doorbell::ring() {
  std::lock_guard lock(state_->mu);
  if (state_->rung) return;  // rings fold into the one not yet taken
  state_->rung = true;
  if (state_->waiting) state_->timer.cancel();
}

asio::awaitable<bool> Doorbell::wait(std::optional<Clock::time_point> deadline) {
  bool already = false;
  {
    std::lock_guard lock(state_->mu);
    already = std::exchange(state_->rung, false);
  }
  if (already) {
    // Taken without a timer; the waiter still yields, so work queued meanwhile runs first. The
    // yield goes to the runtime's shared queue, never to the calling thread's own: a waiter may be
    // running inside another task (started from it, as a zone's loop spawned by a call), and a
    // task that goes on to block would hold a continuation queued on its thread until it returns.
    co_await asio::post(asio::use_awaitable);
    co_return true;
  }
  // The initiation is a named local: g++ 12 destroys some temporaries of a co_await expression
  // twice, which would drop the state's reference count once too often.
  auto initiation = [s = state_, deadline](auto handler) {
    std::lock_guard lock(s->mu);
    auto finish = [](auto h, bool rung) {
      auto ex = asio::get_associated_executor(h);
      asio::dispatch(ex, [h = std::move(h), rung]() mutable { std::move(h)(rung); });
    };
    if (std::exchange(s->rung, false)) {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(true); });
      return;
    }
    s->waiting = true;
    s->timer.expires_at(deadline.value_or(Clock::time_point::max()));
    s->timer.async_wait([s, finish, handler = std::move(handler)](std::error_code) mutable {
      bool rung = false;
      {
        std::lock_guard lock(s->mu);
        s->waiting = false;
        rung = std::exchange(s->rung, false);
      }
      finish(std::move(handler), rung);
    });
  };
  const bool rung = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(initiation, asio::use_awaitable);
  co_return rung;
}

}  // namespace torvi::rt
