// The bridge from synchronous code to asynchronous work: block_on_via(handle, work) runs the
// coroutine made by `work()` on `handle`'s runtime and returns its result, whatever thread calls:
//
//  1. No runtime is current (a plain thread): the caller waits for the work. No thread is made.
//  2. A multi-threaded runtime is current:
//     a. on one of its workers, a blocking-pool thread is lent to that runtime as an extra
//        worker for the duration of the call, so the caller's other queued tasks keep running
//        while it waits;
//     b. on a thread of its blocking pool, or a thread that entered its handle: as in 1.
//  3. A single-threaded runtime is current: it may be the very thread the work would need, so
//     the call runs way 1 on one scratch thread, joined before returning.
//
// The work always runs on `handle`'s runtime, so whatever it spawns goes there. `handle` must be
// a multi-threaded runtime: its workers drive the work. There is no time limit or cancellation;
// put time limits inside the work. The work may borrow from the caller's frame: the call returns
// only after the work's coroutine has finished.
//
// Exceptions play the role of panics. In ways 1 and 2 the work's own exception reaches the
// caller; in way 3 the caller gets std::runtime_error("rt::dispatch scratch thread panicked").
// If the runtime shuts down before the work finishes, the caller gets a std::runtime_error
// instead of waiting forever.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "lib/rt/runtime.h"

namespace torvi::rt {

namespace detail {

// One waiting caller. complete() is called once, by whoever finishes the work.
class Waiter {
 public:
  void complete(std::exception_ptr error);
  // Blocks until complete(); rethrows the work's exception.
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::exception_ptr error_;
};

// Completes its waiter exactly once: explicitly, or with a shutdown error when the coroutine
// frame holding it is destroyed unfinished.
class Completion {
 public:
  explicit Completion(Waiter* w) : waiter_(w) {}
  Completion(Completion&& o) noexcept : waiter_(std::exchange(o.waiter_, nullptr)) {}
  Completion& operator=(Completion&&) = delete;
  ~Completion();
  void complete(std::exception_ptr error) { std::exchange(waiter_, nullptr)->complete(error); }

 private:
  Waiter* waiter_;
};

// Chooses the way for the calling thread and runs `start` (which launches the work and arranges
// for the waiter to complete) accordingly.
void run_bridge(const Handle& handle, const std::function<void(Waiter&)>& start);

}  // namespace detail

// Runs `fn` on the calling thread, which may block inside it (on a lock, a condition). On a worker
// of a multi-threaded runtime a blocking-pool thread stands in for the worker meanwhile, so the
// runtime's other tasks keep running; elsewhere `fn` simply runs.
void block_in_place(const std::function<void()>& fn);

template <typename F>
auto block_on_via(const Handle& handle, F work) ->
    typename std::invoke_result_t<F&>::value_type {
  using T = typename std::invoke_result_t<F&>::value_type;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
  detail::run_bridge(handle, [&](detail::Waiter& waiter) {
    asio::co_spawn(
        handle.executor(),
        [&result, &work, done = detail::Completion(&waiter)]() mutable -> asio::awaitable<void> {
          std::exception_ptr error;
          try {
            if constexpr (std::is_void_v<T>) {
              co_await work();
            } else {
              result.emplace(co_await work());
            }
          } catch (...) {
            error = std::current_exception();
          }
          // Past this point the caller may return: touch nothing of its frame.
          done.complete(std::move(error));
        },
        asio::detached);
  });
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

template <typename F>
auto block_on_via(const Runtime& runtime, F work) {
  return block_on_via(runtime.handle(), std::move(work));
}

}  // namespace torvi::rt
