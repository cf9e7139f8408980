#include "transport/grpc/watch_hub.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "kernel/core/replica_events.h"

namespace torvi::transport {

namespace {

// A target of its own, so that whoever waits for a watch to be in place can follow the
// subscriptions without every other debug line.
spdlog::logger& watch_logger() {
  static const auto logger = spdlog::default_logger()->clone("vfs_watch");
  return *logger;
}

}  // namespace

// A subscriber falling this far behind loses its oldest events rather than grow without bound.
constexpr std::size_t kMaxQueued = 4096;

std::optional<kernel::FileEvent> WatchHub::Subscription::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !queue_.empty(); })) return std::nullopt;
  kernel::FileEvent event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

std::shared_ptr<WatchHub::Subscription> WatchHub::subscribe(std::string_view pattern) {
  auto glob = kernel::Glob::compile(pattern);
  std::lock_guard lock(mu_);
  // Counted before it can be handed an event: a write that finds no one counted makes none.
  std::shared_ptr<Subscription> sub(
      new Subscription(glob ? std::move(*glob) : kernel::Glob::literal(pattern), listeners_));
  std::erase_if(subs_, [](const auto& w) { return w.expired(); });
  subs_.push_back(sub);
  watch_logger().debug("watch subscribed: {}", pattern);
  return sub;
}

void WatchHub::set_replicated(std::function<bool(std::string_view)> replicated) {
  std::lock_guard lock(mu_);
  replicated_ = std::move(replicated);
}

void WatchHub::count_subscriptions_in(std::shared_ptr<kernel::EventListeners> listeners) {
  std::lock_guard lock(mu_);
  listeners_ = std::move(listeners);
}

void WatchHub::on_mutation(const kernel::FileEvent& event) {
  using K = kernel::FileEventKind;
  const bool change = event.kind == K::FileWrite || event.kind == K::FileDelete || event.kind == K::DirCreate ||
                      event.kind == K::DirDelete || event.kind == K::FileRename || event.kind == K::FileCopy;
  if (change && event.origin != kernel::kReplicaEventOrigin) {
    std::function<bool(std::string_view)> replicated;
    {
      std::lock_guard lock(mu_);
      replicated = replicated_;
    }
    if (replicated && replicated(event.path)) return;  // the replica raises it on every node
  }
  std::vector<std::shared_ptr<Subscription>> hits;
  {
    std::lock_guard lock(mu_);
    for (const auto& w : subs_) {
      if (auto sub = w.lock(); sub && sub->glob_.matches(event.path)) hits.push_back(sub);
    }
  }
  for (const auto& sub : hits) {
    {
      std::lock_guard lock(sub->mu_);
      if (sub->queue_.size() >= kMaxQueued) sub->queue_.pop_front();
      sub->queue_.push_back(event);
    }
    sub->cv_.notify_one();
  }
}

std::size_t WatchHub::subscriber_count() {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(subs_.begin(), subs_.end(), [](const auto& w) { return !w.expired(); }));
}

}  // namespace torvi::transport
