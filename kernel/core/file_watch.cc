/*
 * Creates file events and delivers them to taps and to callers blocked in wait. A waiter registers
 * a glob with its own queue under mu_ and then sleeps on that queue's condition variable. notify
 * collects matching queues and live taps under the shared lock, and delivers after releasing it.
 * The registry lock and a queue's mutex are not held together, and the listener count rises and
 * falls with each registered watch.
 */
#include "kernel/core/file_watch.h"

#include <algorithm>

#include "contracts/operation_context.h"
#include "lib/util/time.h"
#include "lib/util/uuid.h"

namespace torvi::kernel {

std::string_view event_kind_name(FileEventKind kind) {
  switch (kind) {
    case FileEventKind::FileWrite: return "FileWrite";
    case FileEventKind::FileDelete: return "FileDelete";
    case FileEventKind::FileRename: return "FileRename";
    case FileEventKind::MetadataChange: return "MetadataChange";
    case FileEventKind::DirCreate: return "DirCreate";
    case FileEventKind::DirDelete: return "DirDelete";
    case FileEventKind::ConflictDetected: return "ConflictDetected";
    case FileEventKind::FileCopy: return "FileCopy";
    case FileEventKind::Mount: return "Mount";
    case FileEventKind::Unmount: return "Unmount";
    case FileEventKind::RemoteFetch: return "RemoteFetch";
  }
  // Reached by a value that is no single kind, such as 3, the mask of FileWrite and FileDelete.
  return "Unknown";
}

std::string now_iso8601() { return util::now_rfc3339_micros(); }

FileEvent FileEvent::make(FileEventKind kind, std::string_view path) {
  FileEvent e;
  e.kind = kind;
  e.path = std::string(path);
  e.timestamp = now_iso8601();
  e.event_id = util::uuid_v4_batched();
  return e;
}

// An empty user or absent agent leaves the event's field as it was, while the zone is overwritten.
void FileEvent::stamp_caller(const contracts::OperationContext& ctx) {
  zone_id = ctx.zone_id;
  if (!ctx.user_id.empty()) user_id = ctx.user_id;
  if (ctx.agent_id) agent_id = *ctx.agent_id;
}

// The count raised here is not lowered again, even when the tap expires, so listening() stays true
// from then on.
void FileWatchRegistry::add_tap(std::weak_ptr<MutationObserver> tap) {
  // It may hand an event to a caller at any time: events stay wanted from now on.
  listeners_->add();
  add_counted_tap(std::move(tap));
}

void FileWatchRegistry::add_counted_tap(std::weak_ptr<MutationObserver> tap) {
  std::lock_guard lock(mu_);
  // Expired taps are erased here because notify holds only the shared lock and can merely skip
  // them.
  std::erase_if(taps_, [](const auto& w) { return w.expired(); });
  taps_.push_back(std::move(tap));
}

void FileWatchRegistry::notify(const FileEvent& event) {
  // Shared ownership keeps a queue or tap alive during delivery, even if its waiter times out
  // meanwhile. Delivering without mu_ also lets a tap call back into the registry.
  std::vector<std::shared_ptr<WatchNotify>> hits;
  std::vector<std::shared_ptr<MutationObserver>> taps;
  {
    std::shared_lock lock(mu_);
    for (const auto& w : watches_) {
      if (w.glob.matches(event.path)) hits.push_back(w.notify);
    }
    for (const auto& t : taps_) {
      if (auto tap = t.lock()) taps.push_back(std::move(tap));
    }
  }
  for (const auto& tap : taps) {
    try {
      tap->on_mutation(event);
    } catch (...) {
      // The change is already stored; a watcher's failure is its own.
    }
  }
  for (const auto& n : hits) {
    {
      std::lock_guard lock(n->mutex);
      n->queue.push_back(event);
    }
    // One waiter per queue, so waking one is enough.
    n->cv.notify_one();
  }
}

std::optional<FileEvent> FileWatchRegistry::wait(std::string_view pattern,
                                                 std::chrono::milliseconds timeout) {
  auto notify = std::make_shared<WatchNotify>();
  const std::uint64_t id = next_id_.fetch_add(1);
  auto glob = Glob::compile(pattern);
  {
    std::lock_guard lock(mu_);
    listeners_->add();
    // A pattern that does not compile, such as "[a", watches the path with exactly that text.
    watches_.push_back(WatchEntry{std::string(pattern),
                                  glob ? std::move(*glob) : Glob::literal(pattern), id, notify});
  }
  // Declared before the queue lock below, so on return the queue lock is released first and mu_ is
  // taken afterwards.
  struct Withdraw {
    FileWatchRegistry* self;
    std::uint64_t id;
    ~Withdraw() {
      std::lock_guard lock(self->mu_);
      self->listeners_->remove();
      auto& v = self->watches_;
      for (std::size_t i = 0; i < v.size(); ++i) {
        // With watches A, B, C, withdrawing A leaves C, B.
        if (v[i].id == id) {
          // The last entry takes its place: order among watches does not matter.
          if (i + 1 != v.size()) v[i] = std::move(v.back());
          v.pop_back();
          break;
        }
      }
    }
  } withdraw{this, id};

  // Timeouts beyond a century are a century: the deadline must not overflow the clock.
  constexpr std::chrono::milliseconds kCentury = std::chrono::hours(24 * 365 * 100);
  // A century is about 3.15e18 nanoseconds, below the signed 64-bit limit of about 9.22e18. A zero
  // or negative timeout only checks what is already queued.
  const auto deadline = std::chrono::steady_clock::now() + std::min(timeout, kCentury);
  std::unique_lock lock(notify->mutex);
  // The predicate also catches an event queued between registration and this wait, and ignores
  // spurious wake-ups.
  if (!notify->cv.wait_until(lock, deadline, [&] { return !notify->queue.empty(); })) {
    return std::nullopt;
  }
  FileEvent first = std::move(notify->queue.front());
  notify->queue.pop_front();
  return first;
}

std::size_t FileWatchRegistry::watch_count() const {
  std::shared_lock lock(mu_);
  return watches_.size();
}

}  // namespace torvi::kernel
