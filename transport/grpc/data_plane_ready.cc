/*
 * Implements a one-way gate that calls waiting callbacks when it opens, when their time runs out
 * or when it is destroyed. The gate keeps weak pointers, so a caller must hold the returned wait
 * for its callback to come.
 */
#include "transport/grpc/data_plane_ready.h"

#include <algorithm>

namespace torvi::transport {

// Taking `done_` out under the lock makes the first caller win, and later calls find it empty. The
// callback runs after the lock is released, so it may call `cancel` on the same wait.
void ReadyWait::fire(bool ready) {
  std::function<void(bool)> done;
  {
    std::lock_guard lock(mu_);
    done = std::move(done_);
    done_ = nullptr;
    if (timer_) timer_->cancel();
  }
  if (done) done(ready);
}

std::shared_ptr<DataPlaneReady> DataPlaneReady::pending() {
  return std::shared_ptr<DataPlaneReady>(new DataPlaneReady());
}

DataPlaneReady::~DataPlaneReady() {
  // The writer is gone: nobody can open the gate any more.
  for (auto& w : waiters_) {
    if (auto s = w.lock()) s->fire(false);
  }
}

void DataPlaneReady::mark_ready() {
  std::vector<std::weak_ptr<ReadyWait>> waiters;
  {
    std::lock_guard lock(mu_);
    value_ = true;
    ++version_;
    // Moving the list out lets callbacks run without the gate's lock, so they may use the gate.
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) {
    if (auto s = w.lock()) s->fire(true);
  }
  ready_.store(true, std::memory_order_release);
}

// `value_` is checked again under the lock, so an opening just after the first check is not
// missed.
std::shared_ptr<ReadyWait> DataPlaneReady::wait(const rt::Handle& runtime,
                                                std::chrono::nanoseconds timeout,
                                                std::function<void(bool)> done) {
  auto waiter = std::make_shared<ReadyWait>();
  if (is_ready()) {
    done(true);
    return waiter;
  }
  {
    std::lock_guard lock(mu_);
    if (!value_) {
      std::erase_if(waiters_, [](const auto& w) { return w.expired(); });
      waiter->done_ = std::move(done);
      waiters_.push_back(waiter);
    }
  }
  if (done) {  // the cell already held true
    done(true);
    return waiter;
  }
  {
    std::lock_guard lock(waiter->mu_);
    if (!waiter->done_) return waiter;  // completed meanwhile
    waiter->timer_.emplace(runtime.executor());
    // A limit past the clock's range means no deadline.
    const auto now = std::chrono::steady_clock::now();
    const auto room = std::chrono::steady_clock::time_point::max() - now;
    // Comparing with the remaining room first keeps the addition from overflowing.
    if (timeout < room) {
      waiter->timer_->expires_at(now + std::chrono::duration_cast<
                                           std::chrono::steady_clock::duration>(timeout));
      // A weak pointer, so the timer does not keep an abandoned wait alive.
      waiter->timer_->async_wait([weak = std::weak_ptr<ReadyWait>(waiter)](std::error_code ec) {
        if (ec) return;
        if (auto s = weak.lock()) s->fire(false);
      });
    }
  }
  return waiter;
}

std::size_t DataPlaneReady::waiter_count() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(waiters_.begin(), waiters_.end(), [](const auto& w) {
        auto s = w.lock();
        if (!s) return false;
        std::lock_guard l(s->mu_);
        return static_cast<bool>(s->done_);
      }));
}

}  // namespace torvi::transport
