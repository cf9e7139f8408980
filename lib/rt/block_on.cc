#include "lib/rt/block_on.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "lib/rt/runtime_core.h"

namespace torvi::rt::detail {

void Waiter::complete(std::exception_ptr error) {
  // Notify under the lock: the waiter may destroy this object as soon as it sees done_.
  std::lock_guard lock(mutex_);
  done_ = true;
  error_ = std::move(error);
  cv_.notify_one();
}

void Waiter::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return done_; });
  if (error_) std::rethrow_exception(error_);
}

Completion::~Completion() {
  if (waiter_ != nullptr) {
    waiter_->complete(std::make_exception_ptr(
        std::runtime_error("rt: runtime shut down before the work finished")));
  }
}

namespace {

// Way 1: wait on this thread while the handle's runtime runs the work.
void block_directly(const Handle& handle, const std::function<void(Waiter&)>& start) {
  if (!handle.valid()) throw std::invalid_argument("rt: empty runtime handle");
  if (!handle.is_running()) {
    throw std::runtime_error("rt: runtime " + handle.name() + " is shut down");
  }
  // The thread leaves any runtime context while it waits.
  MarkerScope outside(nullptr, ThreadRole::Entered);
  Waiter waiter;
  start(waiter);
  waiter.wait();
}

}  // namespace

// Way 2.1: while the calling worker waits, a pool thread stands in for it.
class LentWorker {
 public:
  explicit LentWorker(Core& core)
      : core_(core), released_(std::make_shared<std::atomic<bool>>(false)) {
    core_.lend_worker(released_);
  }
  LentWorker(const LentWorker&) = delete;
  // Runs on return and while an exception passes.
  ~LentWorker() { core_.release_lent_worker(released_); }

 private:
  Core& core_;
  std::shared_ptr<std::atomic<bool>> released_;
};

void run_bridge(const Handle& handle, const std::function<void(Waiter&)>& start) {
  const ThreadMarker marker = thread_marker();
  if (marker.core == nullptr) {
    block_directly(handle, start);
    return;
  }
  if (marker.core->options().kind == RuntimeKind::MultiThread) {
    if (marker.role == ThreadRole::Worker) {
      auto keep = marker.core->shared_from_this();
      LentWorker lent(*keep);
      block_directly(handle, start);
    } else {
      block_directly(handle, start);
    }
    return;
  }
  // Single-threaded runtime: run way 1 on a scratch thread, which has no current runtime.
  std::exception_ptr failure;
  std::thread scratch([&] {
    try {
      block_directly(handle, start);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  scratch.join();
  if (failure) throw std::runtime_error("rt::dispatch scratch thread panicked");
}

}  // namespace torvi::rt::detail

namespace torvi::rt {

void block_in_place(const std::function<void()>& fn) {
  const detail::ThreadMarker marker = detail::thread_marker();
  if (marker.core != nullptr && marker.core->options().kind == RuntimeKind::MultiThread &&
      marker.role == ThreadRole::Worker) {
    auto keep = marker.core->shared_from_this();
    detail::LentWorker lent(*keep);
    fn();
    return;
  }
  fn();
}

}  // namespace torvi::rt
