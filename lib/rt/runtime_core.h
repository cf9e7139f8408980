// The shared state behind a runtime and its handles. Internal to lib/rt.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/rt/runtime.h"

namespace torvi::rt::detail {

// Sets the calling thread's marker for a scope.
class MarkerScope {
 public:
  MarkerScope(Core* core, ThreadRole role);
  MarkerScope(const MarkerScope&) = delete;
  ~MarkerScope();

 private:
  ThreadMarker saved_;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(RuntimeOptions options);
  ~Core();

  std::expected<void, std::string> start();
  // Starts the workers if they are not running yet (on-demand runtimes).
  void ensure_workers();
  // `wait` false: never joins on the calling thread; a detached helper joins and cleans up.
  void shutdown(bool wait = true);

  asio::io_context& io();
  const RuntimeOptions& options() const { return options_; }
  bool running() const;

  void submit_blocking(std::function<void()> job);
  std::size_t blocking_threads() const;
  std::size_t idle_blocking_threads() const;
  std::size_t worker_threads() const;

  // Work handed to the io_context from any thread passes between these two, so that none lands
  // while finish_shutdown() drops the queue (Asio drains it without its lock). False: refused.
  bool enter_queue();
  void leave_queue();

  // Borrows a blocking-pool thread to run the io_context as an extra worker until released.
  void lend_worker(const std::shared_ptr<std::atomic<bool>>& released);
  void release_lent_worker(const std::shared_ptr<std::atomic<bool>>& released);

 private:
  struct Impl;
  void run_thread(ThreadRole role);
  void run_pool_thread();
  void run_lent_worker(const std::shared_ptr<std::atomic<bool>>& released);
  void thread_done();
  void finish_shutdown();
  std::expected<void, std::string> start_workers_locked();

  const RuntimeOptions options_;
  std::unique_ptr<Impl> impl_;

  mutable std::mutex mutex_;
  std::condition_variable pool_cv_;
  std::condition_variable exit_cv_;
  bool shut_down_ = false;
  std::atomic<bool> workers_started_{false};
  std::vector<std::thread> workers_;
  std::unordered_map<std::thread::id, std::thread> pool_;
  std::vector<std::thread> finished_;  // pool threads that left; joined by the next caller
  std::deque<std::function<void()>> queue_;
  std::size_t pool_threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t live_threads_ = 0;  // every thread that may still touch the io_context
  std::atomic<std::size_t> queueing_{0};  // callers between enter_queue() and leave_queue()
  std::atomic<bool> queue_closed_{false};
};

}  // namespace torvi::rt::detail
