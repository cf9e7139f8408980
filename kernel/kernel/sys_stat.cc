// Stat: the description of one path from the first source that knows it.
#include <cerrno>

#include "kernel/core/lock.h"
#include "kernel/core/stream.h"
#include "kernel/hal/distributed_coordinator.h"
#include "kernel/kernel/kernel.h"
#include "kernel/kernel/stat_convert.h"
#include "lib/rt/wait_here.h"

namespace torvi::kernel {

namespace {

constexpr std::string_view kZonesPrefix = "/__sys__/zones";

// Describes a directory that has no row to take values from, so size and mode are fixed. Callers
// choose the type and version, and the zones root lowers the mode afterwards.
SysStatResult directory_like(std::string_view path, std::string zone, std::uint8_t type,
                             std::uint32_t version) {
  SysStatResult s;
  s.path = std::string(path);
  s.mime_type = "inode/directory";
  s.zone_id = std::move(zone);
  s.size = 4096;
  s.mode = 0755;
  s.version = version;
  s.is_directory = true;
  s.entry_type = type;
  return s;
}

// A backend's answer supplies only the size and whether it is a directory, so times, content id
// and lock stay unset.
SysStatResult from_object_stat(std::string_view path, std::string zone, const ObjectStat& st) {
  if (st.is_dir) return directory_like(path, std::move(zone), DT_DIR, 0);
  SysStatResult s;
  s.path = std::string(path);
  s.zone_id = std::move(zone);
  s.mime_type = "application/octet-stream";
  s.size = st.size;
  s.mode = 0644;
  s.entry_type = DT_REG;
  return s;
}

// What a backend's stat failure means for the path: gone, or a real failure to answer.
bool absent(const ObjectStoreError& e) {
  if (e.kind() != ObjectStoreError::Kind::IOError) return true;  // NotFound, NotSupported
  const int code = e.code().value();
  // ENOTDIR means that a parent is a file, and ENAMETOOLONG that no such name can exist there, so
  // both count as absent. Any other code, such as EACCES, leaves the question open.
  return code == ENOENT || code == ENOTDIR || code == ENAMETOOLONG;
}

}  // namespace

SysStatResult stat_from_row(std::string_view path, const FileMetadata& row) {
  SysStatResult s;
  s.path = std::string(path);
  s.content_id = row.content_id;
  // A row without a zone is taken to belong to "root".
  s.zone_id = row.zone_id.value_or("root");
  s.last_writer_address = row.last_writer_address;
  s.link_target = row.link_target;
  s.owner_id = row.owner_id;
  s.created_at_ms = row.created_at_ms;
  s.modified_at_ms = row.modified_at_ms;
  s.version = row.version;
  s.gen = row.gen;
  const bool dir_like = row.entry_type == DT_DIR || row.entry_type == DT_MOUNT;
  s.is_directory = dir_like;
  s.mime_type = row.mime_type
                    ? *row.mime_type
                    : std::string(dir_like ? "inode/directory" : "application/octet-stream");
  // Only a stored size of 0 is shown as 4096 for a directory or mount; a larger stored size is
  // kept, and a file of size 0 stays 0.
  s.size = dir_like && row.size == 0 ? 4096 : row.size;
  s.mode = dir_like ? 0755 : 0644;
  s.entry_type = row.entry_type;
  return s;
}

// Folds errors into "nothing found", so a caller that must tell absence from failure needs
// stat_checked.
std::optional<SysStatResult> Kernel::sys_stat(std::string_view path, std::string_view zone_id) {
  auto r = stat_lookup(path, zone_id, false);
  return r ? std::move(*r) : std::nullopt;
}

std::expected<std::optional<SysStatResult>, KernelError> Kernel::stat_checked(
    std::string_view path, std::string_view zone_id) {
  return stat_lookup(path, zone_id, true);
}

// Strict: a store or backend that fails to answer ends the look-up with its error. Otherwise the
// failing source is passed over and the next one asked, as a plain stat always has.
std::expected<std::optional<SysStatResult>, KernelError> Kernel::stat_lookup(
    std::string_view path, std::string_view zone_id, bool strict) {
  auto canonical = canonical_path(path);
  if (!canonical) {
    if (strict) return std::unexpected(std::move(canonical.error()));
    return std::nullopt;
  }
  // From here on the path is a view into canonical, which therefore has to live until the function
  // returns.
  path = *canonical;
  // A path found in the trie is reported as absent before any other source is asked, in strict
  // mode too.
  if (path_trie_hit(path)) return std::nullopt;

  if (path.starts_with(kZonesPrefix)) {
    auto coord = coordinator();
    auto rest = path.substr(kZonesPrefix.size());
    if (rest.empty() || rest == "/") {
      auto s = directory_like(path, "root", DT_DIR, 0);
      s.mode = 0555;
      return s;
    }
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    // Exactly one component may follow: "/__sys__/zones/z1" leaves "z1", which is compared with
    // the listed zones. An unknown zone or a deeper path goes on to the ordinary look-up.
    if (!rest.empty() && rest.find('/') == std::string_view::npos) {
      for (const auto& zone : coord->list_zones()) {
        if (zone != rest) continue;
        SysStatResult s;
        s.path = std::string(path);
        s.mime_type = "application/x-torvi-zone";
        s.zone_id = zone;
        s.last_writer_address = self_address_string();
        s.mode = 0444;
        s.entry_type = DT_REG;
        return s;
      }
    }
  }

  auto route = router_->route(path, zone_id);
  // Without a route only the kernel's own store is asked, and the answer carries no lock details.
  if (!route) {
    auto row = metastore_get(path);
    if (!row) {
      if (strict) return std::unexpected(std::move(row.error()));
      return std::nullopt;
    }
    if (!*row) return std::nullopt;
    return stat_from_row(path, **row);
  }
  // An empty remainder means that the path is the mount point itself, which is answered without
  // asking a store or backend.
  if (route->path.empty()) return directory_like(path, route->zone_id, DT_MOUNT, 1);

  auto store = route->metastore ? route->metastore : metastore();
  std::optional<FileMetadata> found;
  if (store) {
    auto got = store->get(path);
    if (got) {
      found = std::move(*got);
    } else if (strict) {
      return std::unexpected(
          KernelError::io("metastore_get(" + std::string(path) + "): " + got.error().to_string()));
    }
  }
  if (found) {
    const auto& row = found;
    auto s = stat_from_row(path, *row);
    s.lock = lock_manager_->get_lock_info(
        path, LockRouteHint{zone_id, route->zone_id, route->mount_point, route->path});
    if (row->entry_type == DT_STREAM) {
      // The row of a stream holds its capacity as size, so the live tail replaces it. If no such
      // stream runs here, the values from the row stay.
      if (auto tail = streams_->tail(path)) s.size = *tail;
      if (auto ms = streams_->last_append_ms(path))
        s.modified_at_ms = static_cast<std::int64_t>(*ms);
    }
    return s;
  }

  // A path without its own row can still be a directory by the store's account, so this is asked
  // before the backend.
  if (store) {
    auto implicit = store->is_implicit_directory(path);
    if (!implicit && strict) {
      return std::unexpected(KernelError::io("metastore_is_implicit_directory(" +
                                             std::string(path) +
                                             "): " + implicit.error().to_string()));
    }
    if (implicit && *implicit) return directory_like(path, route->zone_id, DT_DIR, 0);
  }
  if (route->backend) {
    // The backend is asked with the path relative to the mount, whereas the stores above are asked
    // with the full path.
    auto st = route->backend->stat(route->path);
    if (st) return from_object_stat(path, route->zone_id, *st);
    if (strict && !absent(st.error())) {
      return std::unexpected(
          KernelError::io("backend stat(" + std::string(path) + "): " + st.error().to_string()));
    }
  }
  auto remote = sys_stat_remote(*route, path);
  // This error is passed on even when not strict; sys_stat then drops it.
  if (!remote) return std::unexpected(std::move(remote.error()));
  if (*remote) return from_object_stat(path, route->zone_id, **remote);
  return std::nullopt;
}

// An empty optional means either that there is no peer to ask or that the peer does not know the
// path. An error means that the question could not be answered, so the path must not be taken as
// absent.
std::expected<std::optional<ObjectStat>, KernelError> Kernel::sys_stat_remote(
    const RouteResult& route, std::string_view path) {
  // A zone replicated here answers from its own rows: a row it lacks is absent, not a question
  // for the peers (which may all be down while the local replica is complete).
  if (route.backend || route.metastore || !route.target_zone_id) return std::optional<ObjectStat>{};
  // Asking a peer is a wait: a thread that must not wait leaves the stat to one that may.
  if (!rt::may_wait_here()) {
    return std::unexpected(KernelError::io("stat of " + std::string(path) + " needs a peer"));
  }
  auto coord = coordinator();
  auto got = coord->peer_stat(shared_from_this(), *route.target_zone_id, path);
  if (!got) {
    return std::unexpected(KernelError::io("peer stat(" + std::string(path) + "): " + got.error()));
  }
  return std::move(*got);
}

}  // namespace torvi::kernel
