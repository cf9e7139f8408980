// The way back onto a runtime for a completion that a library delivers on a thread of its own
// (the client queue's threads, a server's polling threads).
#pragma once

#include <asio/execution/context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "lib/rt/runtime.h"

namespace torvi::rt {

namespace detail {
// Keeps `held` for the life of the process.
void park(std::shared_ptr<void> held);
}  // namespace detail

// How many completions came back after their runtime had ended (and were parked).
std::size_t parked_after_end();

// The runtime whose io_context runs `ex`, when the calling thread belongs to it.
template <typename Executor>
std::optional<Handle> runtime_running(const Executor& ex) {
  auto cur = current();
  if (!cur) return std::nullopt;
  const asio::execution_context* target = &asio::query(ex, asio::execution::context);
  const asio::execution_context* own = &cur->handle.executor().context();
  if (target != own) return std::nullopt;
  return std::move(cur->handle);
}

// Taken where an operation starts, from the executor its handler runs on. On a runtime it holds
// a handle, so the runtime's io_context outlives the post. Once that runtime has stopped taking
// work the task neither runs nor is destroyed: it is parked for the life of the process. What
// such a task holds (a coroutine frame with timers of the ended io_context, the last gRPC
// channel) can be released neither on a library's thread nor after its io_context was shut
// down. On an io_context that is no runtime's, its owner keeps it alive and the post is plain.
class ReturnPath {
 public:
  template <typename Executor>
  explicit ReturnPath(const Executor& ex) : runtime_(runtime_running(ex)) {}

  template <typename Executor, typename F>
  void post(const Executor& ex, F task) const {
    if (!runtime_) {
      asio::post(ex, std::move(task));
      return;
    }
    bool queued = false;
    detail::admit_to(*runtime_, [&] {
      asio::post(ex, std::move(task));
      queued = true;
    });
    if (!queued) detail::park(std::make_shared<F>(std::move(task)));
  }

 private:
  std::optional<Handle> runtime_;
};

}  // namespace torvi::rt
