// The Watch calls' own subscription to the kernel's events. A call subscribes once, before it
// starts waiting, and keeps its queue for the whole wait: an event that lands between two wait
// slices is queued, never lost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <functional>

#include "kernel/core/file_watch.h"
#include "kernel/core/glob.h"

namespace torvi::transport {

class WatchHub : public kernel::MutationObserver {
 public:
  class Subscription {
   public:
    ~Subscription() {
      if (listeners_) listeners_->remove();
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    // The next queued event, waiting up to `timeout` for one.
    std::optional<kernel::FileEvent> next(std::chrono::milliseconds timeout);

   private:
    friend class WatchHub;
    Subscription(kernel::Glob glob, std::shared_ptr<kernel::EventListeners> listeners)
        : glob_(std::move(glob)), listeners_(std::move(listeners)) {
      if (listeners_) listeners_->add();
    }
    kernel::Glob glob_;
    std::shared_ptr<kernel::EventListeners> listeners_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<kernel::FileEvent> queue_;
  };

  // A queue of the events whose path matches `pattern`, from now until the handle is dropped.
  std::shared_ptr<Subscription> subscribe(std::string_view pattern);
  void on_mutation(const kernel::FileEvent& event) override;
  std::size_t subscriber_count();
  // Paths whose changes reach the hub from the zone replica (kernel::kReplicaEventOrigin) on
  // every node: the writer's own event for them is not queued a second time.
  void set_replicated(std::function<bool(std::string_view path)> replicated);
  // Each subscription counts itself in `listeners` while it lives (the kernel's watch registry's,
  // for a hub added there with `add_counted_tap`).
  void count_subscriptions_in(std::shared_ptr<kernel::EventListeners> listeners);

 private:
  std::function<bool(std::string_view)> replicated_;
  std::shared_ptr<kernel::EventListeners> listeners_;
  std::mutex mu_;
  std::vector<std::weak_ptr<Subscription>> subs_;
};

}  // namespace torvi::transport
