// Synchronous work started from asynchronous code: the closure runs once on a runtime's blocking
// pool while the awaiting coroutine is suspended, so no worker thread ever blocks. A closure that
// throws, or that the pool drops before it ran (the runtime is shutting down), is a job failure:
// the awaiting side gets its text instead of an unwinding exception. A coroutine that stops
// waiting leaves the job running to its end.
#pragma once

// Before any Asio header (see runtime.h).
#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "lib/rt/doorbell.h"
#include "lib/rt/runtime.h"

namespace torvi::profile::cluster {

// A job's value, or the failure text of a job that did not complete.
template <typename T>
using JobOutcome = std::expected<T, std::string>;

inline constexpr const char* kJobDropped = "blocking job dropped before it ran (runtime shutting down)";

namespace detail {

template <typename Out>
struct JobState {
  explicit JobState(asio::any_io_executor ex) : bell(std::move(ex)) {}
  rt::Doorbell bell;
  std::mutex mu;
  std::optional<Out> out;

  // The first outcome wins; the waiter is woken once it is stored.
  void deliver(Out o) {
    {
      std::lock_guard lk(mu);
      if (out) return;
      out.emplace(std::move(o));
    }
    bell.ring();
  }
  std::optional<Out> take() {
    std::lock_guard lk(mu);
    return std::move(out);
  }
  bool done() {
    std::lock_guard lk(mu);
    return out.has_value();
  }
};

// Travels with the job: a job the pool drops without running still answers its waiter.
template <typename Out>
struct DropGuard {
  explicit DropGuard(std::shared_ptr<JobState<Out>> s) : state(std::move(s)) {}
  DropGuard(const DropGuard&) = delete;
  DropGuard& operator=(const DropGuard&) = delete;
  ~DropGuard() { state->deliver(std::unexpected(std::string(kJobDropped))); }
  std::shared_ptr<JobState<Out>> state;
};

}  // namespace detail

template <typename F>
auto run_blocking(rt::Handle pool, F fn)
    -> asio::awaitable<JobOutcome<std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  using Out = JobOutcome<R>;
  auto state = std::make_shared<detail::JobState<Out>>(co_await asio::this_coro::executor);
  auto guard = std::make_shared<detail::DropGuard<Out>>(state);
  pool.spawn_blocking([state, guard, job = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        job();
        state->deliver(Out{});
      } else {
        state->deliver(Out(job()));
      }
    } catch (const std::exception& e) {
      state->deliver(std::unexpected(std::string(e.what())));
    } catch (...) {
      state->deliver(std::unexpected(std::string("job failed with an unknown exception")));
    }
  });
  guard.reset();
  while (!state->done()) {
    auto wait = state->bell.wait(std::nullopt);
    co_await std::move(wait);
  }
  co_return std::move(*state->take());
}

}  // namespace torvi::profile::cluster
