// Named asynchronous runtimes over Asio: an io_context driven by N worker threads (or by one
// thread for the single-threaded kind), a blocking pool that grows on demand up to a cap, and
// timers. Each thread records which runtime it belongs to, so synchronous code can tell what
// kind of thread it runs on (see block_on.h).
//
// Ownership: `Runtime` owns the threads; destroying it (or calling shutdown()) stops the
// runtime. Hold it in a std::shared_ptr to share it. `Handle` is a cheap, copyable, non-owning
// reference: after shutdown its operations do nothing, and spawn_blocking answers an error.
// Destroying the runtime from one of its own threads is allowed: the final joins then happen on
// a detached helper thread instead of the thread joining itself.
#pragma once

// Before any Asio header: Asio picks its frame allocator (aligned_alloc or operator new) from
// whether the standard library's configuration is already visible, and every translation unit
// must pick the same one.
#include <cstddef>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace torvi::rt {

enum class RuntimeKind {
  MultiThread,    // N workers drive the io_context
  CurrentThread,  // one runtime thread drives it
};

// What the calling thread is to its current runtime.
enum class ThreadRole {
  Worker,         // a worker of a multi-threaded runtime (or a pool thread lent as one)
  RuntimeThread,  // the one thread of a single-threaded runtime
  Blocking,       // a thread of the runtime's blocking pool
  Entered,        // a foreign thread that entered the runtime's handle
};

struct RuntimeOptions {
  std::string name = "torvi-rt";
  RuntimeKind kind = RuntimeKind::MultiThread;
  // Multi-threaded only; 0 means one per hardware thread.
  std::size_t worker_threads = 0;
  std::size_t max_blocking_threads = 512;
  // An idle blocking-pool thread exits after this long.
  std::chrono::milliseconds blocking_keep_alive{10'000};
  // Workers start at the first use of the executor (spawn, post, timers, block_on) rather than at
  // creation: a short-lived process whose work runs on the blocking pool never starts them.
  bool start_workers_on_demand = false;
};

namespace detail {
class Core;

// What each thread records about its runtime.
struct ThreadMarker {
  Core* core = nullptr;
  ThreadRole role = ThreadRole::Entered;
};
ThreadMarker& thread_marker();
}  // namespace detail

class Handle;

namespace detail {
// Runs `queue_work` (which hands work to the runtime's io_context) unless the runtime's queue is
// being or has been dropped; true when it ran. Holds no lock while it runs.
bool admit_to(const Handle& runtime, const std::function<void()>& queue_work);
}  // namespace detail

// Restores the calling thread's previous runtime marker when it goes.
class EnterGuard {
 public:
  EnterGuard(EnterGuard&&) = delete;
  ~EnterGuard();

 private:
  friend class Handle;
  explicit EnterGuard(std::shared_ptr<detail::Core> core);
  std::shared_ptr<detail::Core> core_;
  detail::ThreadMarker saved_;
};

class Handle {
 public:
  Handle() = default;
  explicit Handle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

  asio::io_context::executor_type executor() const;
  const std::string& name() const;
  RuntimeKind kind() const;
  bool valid() const { return core_ != nullptr; }
  // False once the runtime has begun shutting down.
  bool is_running() const;

  // Runs `fn` on one of the runtime's threads.
  void post(std::function<void()> fn) const;

  // Starts a coroutine made by `factory()` on the runtime. The factory is called on a runtime
  // thread and kept alive for the coroutine's whole run, so lambda captures stay valid. The
  // future receives its result or exception (and a broken promise if the runtime stops first).
  // A spawn after shutdown began never runs: its future is a broken promise at once, not only
  // when the last handle goes (the queue was already dropped, so a waiter would hang until then).
  template <typename F>
  auto spawn(F factory) const {
    using T = typename std::invoke_result_t<F&>::value_type;
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    bool queued = false;
    if (is_running()) {
      detail::admit_to(*this, [&] {
        asio::co_spawn(
            executor(),
            [factory = std::move(factory), promise]() mutable -> asio::awaitable<void> {
              try {
                if constexpr (std::is_void_v<T>) {
                  co_await factory();
                  promise->set_value();
                } else {
                  promise->set_value(co_await factory());
                }
              } catch (...) {
                promise->set_exception(std::current_exception());
              }
            },
            asio::detached);
        queued = true;
      });
    }
    if (!queued) promise->set_exception(std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)));
    return future;
  }

  // Runs `fn` on a thread of the blocking pool, starting a new one when none is idle and the
  // cap allows; otherwise it waits in the queue. After shutdown the future holds an error.
  template <typename F>
  auto spawn_blocking(F fn) const {
    using R = std::invoke_result_t<F&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto future = task->get_future();
    submit_blocking([task] { (*task)(); });
    return future;
  }

  asio::steady_timer make_timer() const { return asio::steady_timer(executor()); }

  // Marks the calling thread as inside this runtime until the guard goes.
  EnterGuard enter() const { return EnterGuard(core_); }

  bool operator==(const Handle& o) const { return core_ == o.core_; }

  // Counters for tests and diagnostics.
  std::size_t blocking_threads() const;
  std::size_t idle_blocking_threads() const;
  std::size_t worker_threads() const;

  const std::shared_ptr<detail::Core>& core() const { return core_; }

 private:
  void submit_blocking(std::function<void()> job) const;
  std::shared_ptr<detail::Core> core_;
};

class Runtime {
 public:
  // Starts the runtime's threads. Fails only when the OS refuses a thread.
  static std::expected<std::unique_ptr<Runtime>, std::string> create(RuntimeOptions options);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  Handle handle() const { return Handle(core_); }
  const std::string& name() const;

  // Stops the io_context, drops queued blocking jobs, and joins every thread (or, when called on
  // one of the runtime's own threads, leaves the joins to a detached helper). Idempotent.
  void shutdown();
  // The same stop, but the calling thread never joins: the joins and the clean-up run on a
  // detached helper. For threads that must not wait for this runtime's threads, such as a
  // worker of another runtime that this one's tasks may be waiting on. Idempotent.
  void shutdown_background();

 private:
  explicit Runtime(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::Core> core_;
};

struct CurrentRuntime {
  Handle handle;
  RuntimeKind kind;
  ThreadRole role;
};

// The calling thread's runtime, if any.
std::optional<CurrentRuntime> current();

// The full name of the calling thread as its runtime gave it (the OS keeps only 15 bytes);
// empty for threads no runtime started.
const std::string& current_thread_name();

// Waits `d` on the calling coroutine's executor.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace torvi::rt
