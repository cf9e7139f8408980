// Metadata sync: rows for content that reached a mount's backend without a kernel call, written
// by a reconcile thread per armed mount and by reads that find such content.
#include <pthread.h>

#include <limits>
#include <thread>

#include <spdlog/spdlog.h>

#include "contracts/operation_context.h"
#include "kernel/core/lock.h"
#include "kernel/kernel/kernel.h"
#include "kernel/kernel/kernel_parts.h"
#include "lib/util/time.h"

namespace torvi::kernel {

namespace {

// Size stays 0 for directories, and for files whose stat fails.
struct WalkEntry {
  std::string path;  // backend-relative
  bool is_dir = false;
  std::uint64_t size = 0;
};

// Appends entries depth first, a directory always ahead of what it holds. Paths are joined without
// a leading slash: prefix "a" and name "b" give "a/b". A listing that fails leaves out that
// subtree only; what was already collected stays in `out`.
void walk(ObjectStore& backend, const std::string& prefix, std::vector<WalkEntry>& out,
          int depth = 0) {
  // A backend whose listing loops (a link back to an ancestor) must not recurse forever.
  if (depth > 256) return;
  auto names = backend.list_dir(prefix);
  if (!names) return;
  for (auto name : *names) {
    bool is_dir = false;
    // The trailing slash is the listing's only mark of a directory, and it must come off so that
    // the joined path has no doubled separator.
    while (!name.empty() && name.back() == '/') {
      name.pop_back();
      is_dir = true;
    }
    // A name made up only of slashes would otherwise be joined as an empty component and walked
    // again.
    if (name.empty()) continue;
    std::string entry = prefix.empty() ? name : prefix + "/" + name;
    if (is_dir) {
      out.push_back(WalkEntry{entry, true, 0});
      walk(backend, entry, out, depth + 1);
    } else {
      auto st = backend.stat(entry);
      out.push_back(WalkEntry{entry, false, st ? st->size : 0});
    }
  }
}

// Joins with exactly one slash whatever the caller passes: "/" and "a/b" give "/a/b", "/m/" and
// "a/b" give "/m/a/b", and "/m" with an empty entry gives "/m".
std::string full_path(std::string_view mount_path, std::string_view entry) {
  while (!entry.empty() && entry.front() == '/') entry.remove_prefix(1);
  while (!mount_path.empty() && mount_path.back() == '/') mount_path.remove_suffix(1);
  if (mount_path.empty()) return "/" + std::string(entry);
  if (!entry.empty()) return std::string(mount_path) + "/" + std::string(entry);
  return std::string(mount_path);
}

// Returns how many rows were newly written; entries that already have a row are not counted, so a
// round that finds nothing new returns 0.
std::size_t materialise(const std::weak_ptr<Kernel>& weak, const std::vector<WalkEntry>& entries,
                        std::string_view mount_path, std::string_view zone) {
  std::size_t written = 0;
  for (const auto& e : entries) {
    // The strong reference lasts for one entry only, so a long list of entries does not keep the
    // kernel alive until its end.
    auto kernel = weak.lock();
    if (!kernel) continue;
    auto path = full_path(mount_path, e.path);
    // A file's content id is its backend-relative path, the same key that reconcile_mount_rows
    // later compares with the routed path. Directories get none.
    if (kernel->observe_backend_entry(path, e.is_dir, zone, e.size,
                                      e.is_dir ? std::nullopt : std::optional(e.path))) {
      ++written;
    }
  }
  return written;
}

}  // namespace

// Walks the backend once on the caller's thread, so rows for content already present have been
// attempted before this returns, then leaves later rounds to a detached thread. Without a route or
// a backend it returns before anything is registered.
void Kernel::arm_metadata_sync(std::string_view mount_path, std::string_view zone_id) {
  auto route = router_->route(mount_path, zone_id);
  if (!route) {
    spdlog::warn("arm_metadata_sync: no route for mount path={}", mount_path);
    return;
  }
  if (!route->backend) {
    spdlog::debug("arm_metadata_sync: mount has no local backend; nothing to sync path={}",
                  mount_path);
    return;
  }
  // The detached thread holds the kernel weakly, since a shared pointer there would keep it from
  // being destroyed. The backend is held strongly and lives at least as long as the thread.
  std::weak_ptr<Kernel> weak = weak_from_this();
  // The string_view arguments may dangle once this call returns, so the thread shares owned
  // copies.
  auto mount = std::make_shared<const std::string>(mount_path);
  auto zone = std::make_shared<const std::string>(zone_id);
  auto backend = route->backend;

  std::vector<WalkEntry> entries;
  walk(*backend, "", entries);
  auto written = materialise(weak, entries, *mount, *zone);
  spdlog::info("metadata sync initial walk path={} entries={} written={}", *mount, entries.size(),
               written);

  // Shared by the thread and the handle stored below, so the signal stays valid whichever of them
  // goes first.
  auto stop = std::make_shared<StopSignal>();
  const auto interval = metadata_sync_interval_;
  try {
    std::thread([weak, backend, mount, zone, stop, interval] {
      // Linux thread names are limited to 15 bytes.
      pthread_setname_np(pthread_self(), std::string("metadata-sync-reconcile").substr(0, 15).c_str());
      for (;;) {
        // Waiting comes first, so the first rescan follows the initial walk by one interval. A
        // true result means stop, false means the interval ran out.
        if (stop->wait_for(interval)) return;
        std::vector<WalkEntry> found;
        walk(*backend, "", found);
        if (auto n = materialise(weak, found, *mount, *zone); n > 0) {
          spdlog::info(
              "metadata sync reconcile materialised new backend content to metastore path={} "
              "count={}",
              *mount, n);
        }
      }
    }).detach();
  } catch (const std::system_error& e) {
    spdlog::error("failed to spawn metadata-sync-reconcile thread: {}", e.what());
  }

  auto handle = std::make_shared<MetadataSyncHandle>(stop);
  // The key joins zone and mount path, so "/" in zone "root" is stored as "/root".
  auto key = canonicalize_mount_path(mount_path, zone_id);
  std::shared_ptr<MetadataSyncHandle> old;
  {
    std::lock_guard lock(metadata_sync_mu_);
    auto& slot = metadata_sync_[key];
    // Arming a mount again swaps in the new handle. The old one is only moved out here and
    // released after the guard's scope, so its destructor does not run with metadata_sync_mu_
    // held.
    old = std::exchange(slot, std::move(handle));
  }
  old.reset();
  spdlog::info(
      "metadata sync armed — metastore kept authoritative for this mount's contents path={} "
      "zone={}",
      *mount, *zone);
}

// Compares the rows of one mount with the backend's files and returns how many rows were corrected
// or removed. A row that cannot be locked or stored is left out of the count and does not end the
// pass.
std::size_t Kernel::reconcile_mount_rows(std::string_view mount_path, std::string_view zone_id) {
  auto route = router_->route(mount_path, zone_id);
  // A non-empty routed path means the caller named something below a mount point, not the mount
  // itself.
  if (!route || !route->backend || !route->path.empty()) return 0;
  auto store = store_for_mount_point(route->mount_point);
  if (!store) return 0;
  const std::string prefix = mount_path == "/" ? std::string("/") : std::string(mount_path) + "/";
  auto rows = store->list(prefix);
  if (!rows) {
    spdlog::warn("reconcile: listing the rows of mount path={} failed: {}", mount_path,
                 rows.error().to_string());
    return 0;
  }
  const auto self = self_address_string();
  std::size_t fixed = 0;
  for (const auto& listed : *rows) {
    if (listed.entry_type != DT_REG || !listed.content_id) continue;
    // Routing each row again leaves out rows under this prefix that belong to another mount nested
    // inside it.
    auto own = router_->route(listed.path, zone_id);
    // Only rows whose content is this backend's file under the row's own key.
    if (!own || own->mount_point != route->mount_point || *listed.content_id != own->path) {
      continue;
    }
    // Decides whether a row may stay as it is. A stat that fails for a reason other than NotFound
    // counts as a match, so an unreachable backend does not make a row look stale.
    auto matches = [&](const FileMetadata& row) {
      auto st = route->backend->stat(own->path);
      if (st) return st->is_dir || st->size == row.size;
      // Content another node wrote is fetched from there; only our own may be missing here.
      return st.error().kind() != ObjectStoreError::Kind::NotFound ||
             row.last_writer_address != self;
    };
    // This check runs without the lock, so rows that agree with their content cost one stat and no
    // locking.
    if (matches(listed)) continue;
    auto lock = lock_manager_->blocking_acquire(listed.path, true, lock_wait_ms_);
    if (lock == 0) continue;
    // The row may have changed between the listing and the lock, so it is read and judged again.
    // If the listing said 3 bytes but a writer has since stored 6 in both file and row, nothing is
    // touched.
    auto current = store->get(listed.path);
    if (current && *current && !matches(**current)) {
      auto row = std::move(**current);
      auto st = route->backend->stat(own->path);
      // Starts out as success and turns into an error only if the put or the remove fails.
      MetaResult<void> done;
      if (st) {
        spdlog::warn("reconcile: row of path={} said {} bytes, the content holds {}; the row "
                     "follows the content",
                     row.path, row.size, st->size);
        row.size = st->size;
        row.version += 1;
        // The counter stays at its maximum instead of wrapping to 0.
        if (row.gen != std::numeric_limits<std::uint64_t>::max()) row.gen += 1;
        row.modified_at_ms = static_cast<std::int64_t>(util::unix_millis_now());
        done = store->put(row.path, row);
      } else {
        spdlog::warn("reconcile: content of path={} is gone; its row is removed", row.path);
        auto removed = store->remove(row.path);
        if (!removed) done = std::unexpected(std::move(removed.error()));
      }
      if (done) {
        ++fixed;
      } else {
        spdlog::warn("reconcile: row of path={} not repaired: {}", row.path,
                     done.error().to_string());
      }
    }
    // Each row that got its lock has to reach this line, so an early continue added above would
    // leave the path locked.
    lock_manager_->do_release(lock);
  }
  return fixed;
}

// Expects the canonical key, such as "/root" for "/" in zone "root", not the plain mount path.
bool Kernel::metadata_sync_armed(std::string_view mount_point) {
  std::lock_guard lock(metadata_sync_mu_);
  return metadata_sync_.contains(std::string(mount_point));
}

// Returns true only if this call created the row. An existing row, a missing store and a failed
// put all give false, and the latter two also log a warning.
bool Kernel::observe_backend_entry(std::string_view path, bool is_dir, std::string_view zone_id,
                                   std::uint64_t size, std::optional<std::string> content_id) {
  // A read that fails does not count as an existing row; the conditional put below then decides.
  auto existing = metastore_get(path);
  if (existing && *existing) return false;
  const auto now = static_cast<std::int64_t>(util::unix_millis_now());
  // Both times are the moment of discovery, as no time is taken from the backend.
  auto row = new_file_metadata(path, zone_id, is_dir ? DT_DIR : DT_REG, size,
                               std::move(content_id), 0, 1, std::nullopt, now, now);
  auto store = store_for_mount_point(route_mount_point(path, row.zone_id.value_or("root")));
  if (!store) {
    spdlog::warn(
        "observe_backend_entry: metastore_put failed; entry not materialized this round path={} "
        "error=no metastore wired",
        path);
    return false;
  }
  // Written only when no row exists, in one step: a kernel write that lands between the check
  // above and this put keeps its row.
  auto put = store->put_if_version(std::move(row), 0);
  if (!put) {
    spdlog::warn(
        "observe_backend_entry: metastore_put failed; entry not materialized this round path={} "
        "error={}",
        path, put.error().to_string());
    return false;
  }
  // Losing to another writer is a normal outcome, so it is not logged as a failure.
  if (!put->second) return false;
  spdlog::debug(
      "observe_backend_entry: metadata row proposed (backend content materialized to metastore) "
      "path={} is_dir={} size={}",
      path, is_dir, size);
  return true;
}

// Raises a write event only when the row is new, so reading the same file again does not notify
// observers twice. The reconcile thread calls observe_backend_entry directly and skips this
// dispatch.
void Kernel::observe_backend_content(std::string_view path, std::uint64_t size,
                                     std::optional<std::string> content_id,
                                     std::string_view zone_id,
                                     const contracts::OperationContext& ctx) {
  if (!ctx.observes_backend_content) return;
  if (!observe_backend_entry(path, false, zone_id, size, std::move(content_id))) return;
  auto event = FileEvent::make(FileEventKind::FileWrite, path);
  event.stamp_caller(ctx);
  event.size = size;
  dispatch_observers(event);
}

}  // namespace torvi::kernel
