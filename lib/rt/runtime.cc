#include "lib/rt/runtime.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/platform/platform.h"
#include "lib/rt/return_path.h"
#include "lib/rt/runtime_core.h"

namespace torvi::rt {
namespace detail {
namespace {

thread_local ThreadMarker t_marker;
thread_local std::string t_thread_name;

// Destroying queued handlers needs the protected shutdown of the execution context.
class OwnedContext : public asio::io_context {
 public:
  using asio::io_context::io_context;
  void destroy_pending() { shutdown(); }
};

}  // namespace

ThreadMarker& thread_marker() { return t_marker; }

MarkerScope::MarkerScope(Core* core, ThreadRole role) : saved_(t_marker) {
  t_marker = ThreadMarker{core, role};
}
MarkerScope::~MarkerScope() { t_marker = saved_; }

struct Core::Impl {
  OwnedContext io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
};

Core::Core(RuntimeOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  impl_->guard.emplace(impl_->io.get_executor());
}

Core::~Core() = default;

asio::io_context& Core::io() {
  // Every use of the io_context from outside goes through here, so on-demand workers are
  // running before any work can be queued for them.
  if (!workers_started_.load(std::memory_order_acquire)) ensure_workers();
  return impl_->io;
}

void Core::ensure_workers() {
  std::lock_guard lock(mutex_);
  if (workers_started_.load(std::memory_order_relaxed) || shut_down_) return;
  if (auto started = start_workers_locked(); !started) {
    spdlog::error("runtime {}: {}", options_.name, started.error());
  }
}

void Core::run_thread(ThreadRole role) {
  platform::set_current_thread_name(options_.name);
  t_thread_name = options_.name;
  {
    MarkerScope marker(this, role);
    // A task that throws must not take the worker with it.
    while (true) {
      try {
        impl_->io.run();
        break;
      } catch (const std::exception& e) {
        spdlog::error("runtime {}: task failed: {}", options_.name, e.what());
      } catch (...) {
        spdlog::error("runtime {}: task failed", options_.name);
      }
    }
  }
  thread_done();
}

void Core::run_lent_worker(const std::shared_ptr<std::atomic<bool>>& released) {
  MarkerScope marker(this, ThreadRole::Worker);
  while (!released->load(std::memory_order_acquire) && !impl_->io.stopped()) {
    try {
      impl_->io.run_one_for(std::chrono::milliseconds(50));
    } catch (const std::exception& e) {
      spdlog::error("runtime {}: task failed: {}", options_.name, e.what());
    } catch (...) {
      spdlog::error("runtime {}: task failed", options_.name);
    }
  }
}

void Core::thread_done() {
  std::lock_guard lock(mutex_);
  --live_threads_;
  exit_cv_.notify_all();
}

std::expected<void, std::string> Core::start() {
  if (options_.start_workers_on_demand) return {};
  std::lock_guard lock(mutex_);
  return start_workers_locked();
}

std::expected<void, std::string> Core::start_workers_locked() {
  const std::size_t n = options_.kind == RuntimeKind::CurrentThread
                            ? 1
                            : (options_.worker_threads != 0
                                   ? options_.worker_threads
                                   : std::max(1u, std::thread::hardware_concurrency()));
  const ThreadRole role =
      options_.kind == RuntimeKind::CurrentThread ? ThreadRole::RuntimeThread : ThreadRole::Worker;
  // Marked first: a worker that failed to start is not retried on every use of the executor.
  workers_started_.store(true, std::memory_order_release);
  for (std::size_t i = 0; i < n; ++i) {
    try {
      ++live_threads_;
      workers_.emplace_back([self = shared_from_this(), role] { self->run_thread(role); });
    } catch (const std::system_error& e) {
      --live_threads_;
      return std::unexpected("failed to start runtime " + options_.name + ": " + e.what());
    }
  }
  return {};
}

void Core::submit_blocking(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (shut_down_) {
    lock.unlock();
    job = nullptr;  // breaks the job's promise outside the lock
    return;
  }
  queue_.push_back(std::move(job));
  std::vector<std::thread> finished = std::move(finished_);
  finished_.clear();
  if (idle_ < queue_.size() && pool_threads_ < options_.max_blocking_threads) {
    try {
      ++pool_threads_;
      ++live_threads_;
      std::thread t([self = shared_from_this()] { self->run_pool_thread(); });
      pool_.emplace(t.get_id(), std::move(t));
    } catch (const std::system_error& e) {
      --pool_threads_;
      --live_threads_;
      spdlog::error("runtime {}: cannot start a blocking thread: {}", options_.name, e.what());
    }
  }
  lock.unlock();
  // Woken after the unlock, so the pool thread does not wake only to block on our mutex.
  pool_cv_.notify_one();
  for (auto& t : finished) t.join();
}

void Core::run_pool_thread() {
  platform::set_current_thread_name(options_.name);
  t_thread_name = options_.name;
  MarkerScope marker(this, ThreadRole::Blocking);
  std::unique_lock lock(mutex_);
  while (true) {
    if (queue_.empty() && !shut_down_) {
      ++idle_;
      const bool woke = pool_cv_.wait_for(lock, options_.blocking_keep_alive,
                                          [&] { return !queue_.empty() || shut_down_; });
      --idle_;
      if (!woke) break;  // idle too long
    }
    if (shut_down_) break;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      spdlog::error("runtime {}: blocking task failed: {}", options_.name, e.what());
    } catch (...) {
      spdlog::error("runtime {}: blocking task failed", options_.name);
    }
    job = nullptr;
    lock.lock();
  }
  --pool_threads_;
  // Hand our own thread object to whoever joins next; shutdown may already have taken it.
  if (auto it = pool_.find(std::this_thread::get_id()); it != pool_.end()) {
    finished_.push_back(std::move(it->second));
    pool_.erase(it);
  }
  --live_threads_;
  exit_cv_.notify_all();
}

void Core::lend_worker(const std::shared_ptr<std::atomic<bool>>& released) {
  submit_blocking([self = shared_from_this(), released] { self->run_lent_worker(released); });
}

void Core::release_lent_worker(const std::shared_ptr<std::atomic<bool>>& released) {
  released->store(true, std::memory_order_release);
  asio::post(impl_->io, [] {});
}

bool Core::running() const {
  std::lock_guard lock(mutex_);
  return !shut_down_;
}

std::size_t Core::blocking_threads() const {
  std::lock_guard lock(mutex_);
  return pool_threads_;
}

std::size_t Core::idle_blocking_threads() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

std::size_t Core::worker_threads() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

void Core::shutdown(bool wait) {
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return;
    shut_down_ = true;
    dropped.swap(queue_);
    for (auto& t : workers_) threads.push_back(std::move(t));
    workers_.clear();
    for (auto& [id, t] : pool_) threads.push_back(std::move(t));
    pool_.clear();
    for (auto& t : finished_) threads.push_back(std::move(t));
    finished_.clear();
  }
  pool_cv_.notify_all();
  impl_->guard.reset();
  impl_->io.stop();
  dropped.clear();

  const auto self_id = std::this_thread::get_id();
  auto self_it = std::find_if(threads.begin(), threads.end(),
                              [&](const std::thread& t) { return t.get_id() == self_id; });
  if (self_it == threads.end() && wait) {
    for (auto& t : threads) t.join();
    finish_shutdown();
    return;
  }
  // Called from one of our own threads (it cannot join itself), or asked not to wait: the caller
  // detaches its own thread if it is one of ours, and a helper joins the rest, waits until every
  // thread has left the io_context, then cleans up.
  if (self_it != threads.end()) {
    self_it->detach();
    threads.erase(self_it);
  }
  auto joiner = [self = shared_from_this(), threads = std::move(threads)]() mutable {
    platform::set_current_thread_name(self->options_.name + "-drop");
    for (auto& t : threads) t.join();
    self->finish_shutdown();
  };
  try {
    std::thread(std::move(joiner)).detach();
  } catch (const std::system_error& e) {
    spdlog::error("runtime {}: cannot start the shutdown helper: {}", options_.name, e.what());
    std::abort();  // joinable threads would be destroyed: nothing sound is left to do
  }
}

bool Core::enter_queue() {
  // Sequentially consistent on both sides: either this caller sees the queue closed, or the
  // closer sees this caller and waits for it.
  queueing_.fetch_add(1);
  if (queue_closed_.load()) {
    queueing_.fetch_sub(1);
    return false;
  }
  return true;
}

void Core::leave_queue() { queueing_.fetch_sub(1); }

void Core::finish_shutdown() {
  {
    std::unique_lock lock(mutex_);
    exit_cv_.wait(lock, [&] { return live_threads_ == 0; });
  }
  // No runtime thread is left, so whoever is queueing now is a foreign thread in the middle of
  // one post: a short wait.
  queue_closed_.store(true);
  while (queueing_.load() != 0) std::this_thread::yield();
  // Queued handlers may hold handles or other resources: release them now that no thread runs
  // the io_context.
  impl_->io.destroy_pending();
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    finished.swap(finished_);
  }
  for (auto& t : finished) t.join();
}

}  // namespace detail

// ---- Handle, Runtime, EnterGuard ------------------------------------------------------------

asio::io_context::executor_type Handle::executor() const { return core_->io().get_executor(); }
const std::string& Handle::name() const { return core_->options().name; }
RuntimeKind Handle::kind() const { return core_->options().kind; }
bool Handle::is_running() const { return core_ && core_->running(); }

void Handle::post(std::function<void()> fn) const {
  if (!is_running()) return;
  detail::admit_to(*this, [&] { asio::post(core_->io(), std::move(fn)); });
}

namespace detail {

bool admit_to(const Handle& runtime, const std::function<void()>& queue_work) {
  Core* core = runtime.core().get();
  if (core == nullptr || !core->enter_queue()) return false;
  struct Leave {
    Core* core;
    ~Leave() { core->leave_queue(); }
  } leave{core};
  queue_work();
  return true;
}

namespace {

struct Parked {
  std::mutex mu;
  std::vector<std::shared_ptr<void>> tasks;
};
Parked& parked() {
  static auto* p = new Parked();  // lives for the process, as what it holds
  return *p;
}

}  // namespace

void park(std::shared_ptr<void> held) {
  auto& p = parked();
  std::lock_guard lock(p.mu);
  p.tasks.push_back(std::move(held));
}

}  // namespace detail

std::size_t parked_after_end() {
  auto& p = detail::parked();
  std::lock_guard lock(p.mu);
  return p.tasks.size();
}

void Handle::submit_blocking(std::function<void()> job) const { core_->submit_blocking(std::move(job)); }
std::size_t Handle::blocking_threads() const { return core_->blocking_threads(); }
std::size_t Handle::idle_blocking_threads() const { return core_->idle_blocking_threads(); }
std::size_t Handle::worker_threads() const { return core_->worker_threads(); }

EnterGuard::EnterGuard(std::shared_ptr<detail::Core> core)
    : core_(std::move(core)), saved_(detail::thread_marker()) {
  detail::thread_marker() = detail::ThreadMarker{core_.get(), ThreadRole::Entered};
}
EnterGuard::~EnterGuard() { detail::thread_marker() = saved_; }

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create(RuntimeOptions options) {
  auto core = std::make_shared<detail::Core>(std::move(options));
  std::unique_ptr<Runtime> rt(new Runtime(core));
  if (auto started = core->start(); !started) return std::unexpected(started.error());
  return rt;
}

Runtime::~Runtime() { shutdown(); }
void Runtime::shutdown() { core_->shutdown(); }
void Runtime::shutdown_background() { core_->shutdown(false); }
const std::string& Runtime::name() const { return core_->options().name; }

std::optional<CurrentRuntime> current() {
  const auto& m = detail::thread_marker();
  if (m.core == nullptr) return std::nullopt;
  return CurrentRuntime{Handle(m.core->shared_from_this()), m.core->options().kind, m.role};
}

const std::string& current_thread_name() { return detail::t_thread_name; }

}  // namespace torvi::rt
