#include "lib/rt/doorbell.h"

#include <system_error>

namespace torvi::rt {

Doorbell::Doorbell(asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

void Doorbell::ring() {
  // One posted ring at a time is enough: rings before it runs are folded into it.
  if (state_->ring_posted.exchange(true)) return;
  asio::post(state_->strand, [s = state_] {
    s->ring_posted.store(false);
    s->rung = true;
    s->timer.cancel();
  });
}

asio::awaitable<bool> Doorbell::wait(std::optional<Clock::time_point> deadline) {
  // The initiation is a named local: g++ 12 destroys some temporaries of a co_await expression
  // twice, which would drop the state's reference count once too often.
  auto initiation = [s = state_, deadline](auto handler) {
    asio::dispatch(s->strand, [s, deadline, handler = std::move(handler)]() mutable {
      auto finish = [](auto h, bool rung) {
        auto ex = asio::get_associated_executor(h);
        asio::post(ex, [h = std::move(h), rung]() mutable { std::move(h)(rung); });
      };
      if (s->rung) {
        s->rung = false;
        finish(std::move(handler), true);
        return;
      }
      s->timer.expires_at(deadline.value_or(Clock::time_point::max()));
      s->timer.async_wait([s, finish, handler = std::move(handler)](std::error_code) mutable {
        const bool rung = std::exchange(s->rung, false);
        finish(std::move(handler), rung);
      });
    });
  };
  const bool rung = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(initiation, asio::use_awaitable);
  co_return rung;
}

}  // namespace torvi::rt
