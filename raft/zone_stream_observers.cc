#include "raft/zone_stream_observers.h"

#include <chrono>
#include <map>
#include <mutex>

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

namespace {

// Changes a note named ahead of their rows, until their rows arrive. A note whose change never
// came (it failed before its rows) lapses: a later change of the same key is named by its rows.
class AnnouncedChanges {
 public:
  static constexpr auto kLapse = std::chrono::seconds(30);
  static constexpr std::size_t kMaxPending = 1024;

  void note(ChangeNote note) {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (note.kind == kernel::MetaStore::ChangeKind::RenameDone) {
      // Names the rename's rows never reached (a directory without a row of its own) are free.
      moving_.erase(note.from);
      if (auto it = from_.find(note.from); it != from_.end() && it->second.to == note.to) from_.erase(it);
      if (auto it = to_.find(note.to); it != to_.end() && it->second.from == note.from) to_.erase(it);
      return;
    }
    std::erase_if(moving_, [now](const auto& kv) { return kv.second.lapses <= now; });
    if (to_.size() + from_.size() >= kMaxPending) {
      std::erase_if(to_, [now](const auto& kv) { return kv.second.lapses <= now; });
      std::erase_if(from_, [now](const auto& kv) { return kv.second.lapses <= now; });
      if (to_.size() + from_.size() >= kMaxPending) return;
    }
    const Pending p{note.kind, note.from, note.to, now + kLapse};
    to_[note.to] = p;
    if (note.kind == kernel::MetaStore::ChangeKind::Rename) {
      from_[note.from] = p;
      if (moving_.size() < kMaxPending) moving_[note.from] = Moving{note.to, 0, false, now + kLapse};
    }
  }
  // Whether a row written at `key` lies below the new name of a directory being renamed: it is
  // part of that rename, which raises one event of its own.
  bool written_below_rename(const std::string& key) {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    for (auto& [from, m] : moving_) {
      if (m.lapses > now && key.size() > m.to.size() && key.starts_with(m.to) && key[m.to.size()] == '/') {
        ++m.below;
        return true;
      }
    }
    return false;
  }
  // For a row removed at or below the old name of a directory being renamed: the rename's one
  // event (old name, new name) when none was raised for it yet, else nothing. None when the row
  // is no part of such a rename.
  std::optional<std::optional<std::pair<std::string, std::string>>> removed_by_rename(const std::string& key) {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    for (auto& [from, m] : moving_) {
      if (m.lapses <= now) continue;
      if (key != from && !(key.size() > from.size() && key.starts_with(from) && key[from.size()] == '/')) continue;
      if (m.raised) return std::optional<std::pair<std::string, std::string>>();
      std::pair<std::string, std::string> event{from, m.to};
      if (key == from) {
        from_.erase(from);
        // Its own row goes first: with nothing moved below it, it was a file (or an empty
        // directory) and the rename is over.
        if (m.below == 0) {
          moving_.erase(from);
          return std::optional(std::move(event));
        }
      }
      m.raised = true;
      return std::optional(std::move(event));
    }
    return std::nullopt;
  }
  // The change announced for a row written at `key`, taken.
  std::optional<kernel::MetaStore::ChangeKind> take_written(const std::string& key) {
    std::lock_guard lock(mu_);
    auto p = take(to_, key);
    return p ? std::optional(p->kind) : std::nullopt;
  }
  // The destination of a rename announced for a row removed at `key`, taken.
  std::optional<std::string> take_renamed(const std::string& key) {
    std::lock_guard lock(mu_);
    auto p = take(from_, key);
    return p ? std::optional(std::move(p->to)) : std::nullopt;
  }

 private:
  struct Pending {
    kernel::MetaStore::ChangeKind kind;
    std::string from;
    std::string to;
    std::chrono::steady_clock::time_point lapses;
  };
  static std::optional<Pending> take(std::map<std::string, Pending>& m, const std::string& key) {
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    Pending p = std::move(it->second);
    m.erase(it);
    if (p.lapses <= std::chrono::steady_clock::now()) return std::nullopt;
    return p;
  }
  // A directory's rename from the old name (the key) until its rows have all moved.
  struct Moving {
    std::string to;
    std::size_t below = 0;  // rows written below the new name so far
    bool raised = false;    // its event was raised
    std::chrono::steady_clock::time_point lapses;
  };
  std::mutex mu_;
  std::map<std::string, Pending> to_;
  std::map<std::string, Pending> from_;
  std::map<std::string, Moving> moving_;
};

std::string mounted_path(const std::string& at, const std::string& key) {
  return key == "/" ? at : (at == "/" ? key : at + key);
}

}  // namespace

ApplyObserver make_row_event_observer(std::weak_ptr<kernel::Kernel> weak, std::string zone_id) {
  auto announced = std::make_shared<AnnouncedChanges>();
  return [weak = std::move(weak), zone_id = std::move(zone_id), announced](const AppliedEntry& e) {
    const auto* set = e.command.get_if<Command::SetMetadata>();
    const auto* del = e.command.get_if<Command::DeleteMetadata>();
    const std::string* key = set ? &set->key : del ? &del->key : nullptr;
    if (key == nullptr) return;
    if (del && key->starts_with(kChangeNotePrefix)) {
      if (auto note = parse_change_note(*key)) announced->note(std::move(*note));
      return;
    }
    // Rows of files only: the zone's own bookkeeping keys are not paths of its namespace.
    if (!key->starts_with('/') || key->starts_with("/__")) return;
    auto k = weak.lock();
    if (!k) return;
    auto kind = kernel::FileEventKind::FileDelete;
    std::optional<std::string> renamed_to;
    std::string at_key = *key;
    if (set && announced->written_below_rename(*key)) return;
    if (del) {
      if (auto moved = announced->removed_by_rename(*key)) {
        if (!*moved) return;
        at_key = (*moved)->first;
        renamed_to = (*moved)->second;
        kind = kernel::FileEventKind::FileRename;
      }
    }
    if (renamed_to) {
      // the rename's one event, at the old name
    } else if (set) {
      auto row = decode_zone_row(set->value);
      if (!row) return;
      kind = row->entry_type == kernel::DT_DIR ? kernel::FileEventKind::DirCreate : kernel::FileEventKind::FileWrite;
      if (auto announced_kind = announced->take_written(*key)) {
        // A rename's new row is named with its old one, as the rename's one event.
        if (*announced_kind == kernel::MetaStore::ChangeKind::Rename) return;
        kind = kernel::FileEventKind::FileCopy;
      }
    } else if ((renamed_to = announced->take_renamed(*key))) {
      kind = kernel::FileEventKind::FileRename;
    }
    for (const auto& at : zone_mount_paths(*k, zone_id)) {
      auto event = kernel::FileEvent::make(kind, mounted_path(at, at_key));
      if (renamed_to) event.new_path = mounted_path(at, *renamed_to);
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
