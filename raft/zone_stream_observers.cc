#include "raft/zone_stream_observers.h"

#include "raft/content_reclaim.h"

#include "kernel/core/stream.h"
#include "kernel/core/replica_events.h"
#include "kernel/core/vfs_router.h"
#include "raft/zone_meta_store.h"

namespace torvi::raft {

namespace {
constexpr std::string_view kWalPrefix = "/__wal_stream__/";
}

std::optional<std::string> wal_stream_path(std::string_view key) {
  if (key.size() < kWalPrefix.size() || !key.starts_with(kWalPrefix)) return std::nullopt;
  std::string_view rest = key.substr(kWalPrefix.size());
  const auto slash = rest.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  return std::string(rest.substr(0, slash));
}

ApplyObserver make_stream_wakeup_observer(std::weak_ptr<kernel::Kernel> weak) {
  return [weak = std::move(weak)](const AppliedEntry& e) {
    const auto* a = e.command.get_if<Command::AppendStreamEntry>();
    if (a == nullptr) return;
    auto path = wal_stream_path(a->stream);
    if (!path) return;
    auto k = weak.lock();
    if (!k) return;
    k->streams().wake_waiters(*path);
    // Raised on every node by the apply, for whoever appended: watches only, never observers.
    auto event = kernel::FileEvent::make(kernel::FileEventKind::FileWrite, *path);
    event.origin = std::string(kernel::kReplicaEventOrigin);
    k->file_watches()->notify(event);
  };
}

ApplyObserver make_retention_gc_observer(rt::Handle runtime, TrimmedSegmentsSink gc) {
  return [runtime = std::move(runtime), gc = std::move(gc)](const AppliedEntry& e) {
    const auto* t = e.command.get_if<Command::TrimStreamSegments>();
    if (t == nullptr) return;
    auto path = wal_stream_path(t->stream);
    if (!path) return;
    // Slow blob storage must never hold up applying.
    (void)runtime.spawn_blocking([gc, path = std::move(*path), dropped = t->dropped_segments] { gc(path, dropped); });
  };
}

ApplyObserver make_retention_gc_observer(rt::Handle runtime, std::weak_ptr<kernel::Kernel> weak) {
  auto alive = weak;
  auto inner = make_retention_gc_observer(
      std::move(runtime), [weak = std::move(weak)](const std::string& path, const auto& dropped) {
        if (auto k = weak.lock()) k->gc_trimmed_cold_segments(path, dropped);
      });
  return [alive = std::move(alive), inner = std::move(inner)](const AppliedEntry& e) {
    if (alive.expired()) return;
    inner(e);
  };
}

ApplyObserver make_row_event_observer(std::weak_ptr<kernel::Kernel> weak, std::string zone_id) {
  return [weak = std::move(weak), zone_id = std::move(zone_id)](const AppliedEntry& e) {
    const auto* set = e.command.get_if<Command::SetMetadata>();
    const auto* del = e.command.get_if<Command::DeleteMetadata>();
    const std::string* key = set ? &set->key : del ? &del->key : nullptr;
    // Rows of files only: the zone's own bookkeeping keys are not paths of its namespace.
    if (key == nullptr || !key->starts_with('/') || key->starts_with("/__")) return;
    auto k = weak.lock();
    if (!k) return;
    auto kind = kernel::FileEventKind::FileDelete;
    if (set) {
      auto row = decode_zone_row(set->value);
      if (!row) return;
      kind = row->entry_type == kernel::DT_DIR ? kernel::FileEventKind::DirCreate : kernel::FileEventKind::FileWrite;
    }
    for (const auto& at : zone_mount_paths(*k, zone_id)) {
      auto event = kernel::FileEvent::make(kind, *key == "/" ? at : (at == "/" ? *key : at + *key));
      event.zone_id = zone_id;
      event.origin = std::string(kernel::kReplicaEventOrigin);
      k->dispatch_observers(event);
    }
  };
}

void register_stream_observers(const ZoneConsensus& zone, rt::Handle runtime, std::weak_ptr<kernel::Kernel> kernel,
                               std::string zone_id) {
  const auto& list = zone.observers();
  if (!list) return;
  if (!zone_id.empty()) register_apply_observer(list, kRowEventObserver, make_row_event_observer(kernel, zone_id));
  register_apply_observer(list, kStreamWakeupObserver, make_stream_wakeup_observer(kernel));
  register_apply_observer(list, kRetentionGcObserver, make_retention_gc_observer(std::move(runtime), std::move(kernel)));
}

}  // namespace torvi::raft
