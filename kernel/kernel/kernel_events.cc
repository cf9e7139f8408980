// Observers, watches and the event builders of the mutating calls.
#include <algorithm>
#include <limits>

#include "contracts/operation_context.h"
#include "kernel/kernel/kernel.h"

namespace torvi::kernel {

// Keeps the observers in a list that is copied and swapped on registration, and turns mutations
// into events for them. Each emit call builds a FileEvent of its kind, stamps the caller on it,
// adds what the kind needs and hands it to dispatch_observers. Dispatch runs the observers on the
// calling thread in registration order and then notifies the file watches, which is where
// sys_watch waits.
void Kernel::register_observer(std::shared_ptr<MutationObserver> observer, std::string name,
                               std::uint32_t event_mask) {
  std::lock_guard lock(observers_mu_);
  auto next = std::make_shared<std::vector<ObserverEntry>>(*observers_);
  next->push_back(ObserverEntry{std::move(name), std::move(observer), event_mask});
  observers_ = std::move(next);
  // Set after the list is swapped and still under the lock, so whoever sees a kind's bit finds its
  // observer listed.
  observer_kinds_.fetch_or(event_mask, std::memory_order_seq_cst);
}

void Kernel::dispatch_observers(const FileEvent& event) {
  std::shared_ptr<const std::vector<ObserverEntry>> snapshot;
  {
    std::lock_guard lock(observers_mu_);
    // Only the pointer is copied under the lock: an observer may register another from on_mutation
    // without deadlock, and the newcomer sees later events only.
    snapshot = observers_;
  }
  const auto bits = static_cast<std::uint32_t>(event.kind);
  for (const auto& entry : *snapshot) {
    // One shared bit is enough: mask 0b0110 takes kind 0b0010, and mask 0 takes nothing.
    if ((entry.event_mask & bits) == 0) continue;
    try {
      entry.observer->on_mutation(event);
    } catch (...) {
      // The change is already stored; an observer's failure is its own.
    }
  }
  file_watches_->notify(event);
}

std::expected<std::optional<FileEvent>, KernelError> Kernel::sys_watch(
    std::string_view pattern, std::uint64_t timeout_ms, const contracts::OperationContext& ctx) {
  const std::string canonical = canonical_or_same(pattern);
  pattern = canonical;
  if (auto allowed = check_permission(pattern, Access::Read, ctx); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  // Clamped before the cast, since a timeout of 2^64-1 would otherwise turn into -1 ms.
  const auto ms = static_cast<std::int64_t>(
      std::min<std::uint64_t>(timeout_ms, std::numeric_limits<std::int64_t>::max()));
  return file_watches_->wait(pattern, std::chrono::milliseconds(ms));
}

namespace {
FileEvent stamped(FileEventKind kind, std::string_view path,
                  const contracts::OperationContext& ctx) {
  auto e = FileEvent::make(kind, path);
  e.stamp_caller(ctx);
  return e;
}
}  // namespace

void Kernel::emit_rename(std::string_view from, std::string_view to,
                         const contracts::OperationContext& ctx) {
  auto e = stamped(FileEventKind::FileRename, from, ctx);
  e.new_path = std::string(to);
  dispatch_observers(e);
}

void Kernel::emit_unlink(std::string_view path, const FileMetadata& removed,
                         const contracts::OperationContext& ctx) {
  auto e = stamped(FileEventKind::FileDelete, path, ctx);
  e.size = removed.size;
  e.content_id = removed.content_id;
  dispatch_observers(e);
}

void Kernel::emit_copy(std::string_view dest, const FileMetadata& row,
                       const contracts::OperationContext& ctx) {
  auto e = stamped(FileEventKind::FileCopy, dest, ctx);
  e.size = row.size;
  e.content_id = row.content_id;
  e.version = row.version;
  e.gen = row.gen;
  dispatch_observers(e);
}

void Kernel::emit_mkdir(std::string_view path, const contracts::OperationContext& ctx) {
  dispatch_observers(stamped(FileEventKind::DirCreate, path, ctx));
}

void Kernel::emit_rmdir(std::string_view path, const contracts::OperationContext& ctx) {
  dispatch_observers(stamped(FileEventKind::DirDelete, path, ctx));
}

}  // namespace torvi::kernel
