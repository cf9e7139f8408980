// Mount entries: a live route in the router and a durable DT_MOUNT row in the parent mount's
// store. The row is written before the route is installed and deleted before it is removed.
#include <cctype>

#include <spdlog/spdlog.h>

#include "kernel/hal/distributed_coordinator.h"
#include "kernel/kernel/kernel.h"
#include "kernel/kernel/kernel_parts.h"

namespace torvi::kernel {

namespace {

// Adds and removes mounts. Creation first settles which metastore the mounted zone uses, then
// records the mount with its parent, and only then touches the router, the coordinator's wiring
// and the observers. Removal takes the durable row away first, then the metadata sync handle, then
// the live route. Both find the parent by cutting the last path component and routing the rest
// under "root". A failed row write or delete returns early, so the router is left as it was.
std::string parent_of(std::string_view path) {
  auto slash = path.rfind('/');
  // Both "/a" and "/" have their last slash at 0 and give "/", so root is its own parent; "/a/b"
  // gives "/a".
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// The casts matter: isspace is undefined for a negative char, which a non-ASCII byte can be.
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::expected<SysSetattrResult, KernelError> Kernel::create_mount_entry(SetattrRequest req) {
  const std::string path = req.path;
  const std::string zone = req.zone_id;
  auto coord = coordinator();
  const bool initialised = coord->is_initialized();
  auto self = shared_from_this();

  // A metastore supplied by the caller wins, and then no zone is created or joined here.
  std::shared_ptr<MetaStore> mount_store = std::move(req.metastore);
  if (!mount_store && !zone.empty() && initialised) {
    // A missing or all-blank peer trims to empty, which means creating the zone instead of joining
    // it.
    auto peer = trim(req.join_peer.value_or(std::string()));
    auto joined = peer.empty() ? coord->create_zone(self, zone)
                               : coord->join_cluster(self, zone, peer, false);
    if (!joined) return std::unexpected(KernelError::federation(joined.error()));
    // A failed lookup is not an error: mount_store stays null and the install after the route is
    // added is skipped.
    if (auto s = coord->metastore_for_zone(self, zone)) mount_store = std::move(*s);
  }

  const std::string parent = parent_of(path);
  auto parent_route = router_->route(parent, "root");
  if (!parent_route) {
    // Without a parent route, only "/" or the first mount in an empty router may go on, and no row
    // is written for it.
    if (path != "/" && !router_->canonical_keys().empty()) {
      return std::unexpected(KernelError::io(
          "no parent route for non-root mount " + path +
          " with existing topology; mount the enclosing tree first so the DT_MOUNT entry can be "
          "persisted"));
    }
  } else {
    if (zone != parent_route->zone_id && !parent_route->metastore) {
      spdlog::warn(
          "cross-zone DT_MOUNT row persisted to the node-local fallback store (parent has no "
          "replicated metastore) — local-only durability; raft replay/followers will not see it "
          "(#44) path={} zone={} parent_mount={}",
          path, zone, parent_route->mount_point);
    }
    auto store = store_for_mount_point(parent_route->mount_point);
    if (!store) {
      return std::unexpected(KernelError::io("no metastore available to persist DT_MOUNT entry for " +
                                             path + " (parent mount " +
                                             parent_route->mount_point + ")"));
    }
    // Mounting the same zone at the same path again leaves the row untouched. A failed get counts
    // as different, so the row is then written afresh.
    auto existing = store->get(path);
    const bool same = existing && *existing && (*existing)->entry_type == DT_MOUNT &&
                      (*existing)->target_zone_id == std::optional<std::string>(zone);
    if (!same) {
      FileMetadata row;
      row.path = path;
      row.entry_type = DT_MOUNT;
      // The row belongs to the parent's zone and points at the mounted one: zone "z" mounted under
      // a "root" parent gets zone_id "root" and target_zone_id "z".
      row.zone_id = parent_route->zone_id;
      row.target_zone_id = zone;
      row.version = 1;
      if (auto put = store->put(path, std::move(row)); !put) {
        spdlog::error(
            "DT_MOUNT metadata write failed; refusing to install unpersisted mount: {} path={} "
            "zone={}",
            put.error().to_string(), path, zone);
        return std::unexpected(KernelError::io("DT_MOUNT metadata persist failed for " + path +
                                               ": " + put.error().to_string()));
      }
    }
  }

  MountEntry entry;
  entry.content_addressed = req.backend && req.backend->is_content_addressed();
  entry.backend = req.backend;
  entry.is_external = req.is_external;
  router_->add(path, zone, std::move(entry));
  const std::string key = canonicalize_mount_path(path, zone);
  if (mount_store) router_->install_metastore(key, mount_store);

  // Mounts added before root had a backend carry a zone but no backend. Once root brings one, each
  // of these is added again with it; entries that already have a backend, the new root included,
  // are skipped.
  if (path == "/" && zone == "root" && req.backend) {
    std::size_t rebound = 0;
    for (const auto& k : router_->canonical_keys()) {
      auto e = router_->entry(k);
      if (!e || e->backend || !e->zone_id) continue;
      e->backend = req.backend;
      e->content_addressed = req.backend->is_content_addressed();
      auto [z, inner] = extract_zone_from_canonical(k);
      router_->add(inner, z, std::move(*e));
      ++rebound;
    }
    if (rebound > 0) {
      spdlog::info("add_mount(/): rebound {} federation mounts that replayed before root", rebound);
    }
  }

  std::string parent_zone = "root";
  if (parent_route && !parent_route->zone_id.empty()) parent_zone = parent_route->zone_id;
  // Wiring is needed only where the mount crosses zones. Its result is dropped, so a failure here
  // does not fail the mount.
  if (initialised && !zone.empty() && zone != parent_zone) {
    (void)coord->wire_mount(self, parent_zone, path, zone);
  }
  if (req.backend_metastore) router_->install_metastore(key, std::move(req.backend_metastore));

  auto event = FileEvent::make(FileEventKind::Mount, path);
  event.zone_id = zone;
  dispatch_observers(event);

  SysSetattrResult out;
  out.path = path;
  out.entry_type = DT_MOUNT;
  // Set even when a matching row was already there.
  out.created = true;
  out.backend_name = req.backend_name;
  return out;
}

// True when a row or a live route was removed, false when neither existed. With no parent route or
// store, the row step is skipped and the route is still removed.
std::expected<bool, KernelError> Kernel::remove_mount_entry(std::string_view path,
                                                            std::string_view zone_id) {
  bool deleted = false;
  if (auto parent_route = router_->route(parent_of(path), "root")) {
    if (auto store = store_for_mount_point(parent_route->mount_point)) {
      auto del = store->remove(path);
      if (!del) {
        spdlog::error(
            "DT_MOUNT metadata delete failed; refusing to remove live route while the durable row "
            "persists: {} path={} zone={}",
            del.error().to_string(), path, zone_id);
        return std::unexpected(KernelError::io("DT_MOUNT metadata delete failed for " +
                                               std::string(path) + ": " + del.error().to_string()));
      }
      deleted = *del;
    }
  }
  std::shared_ptr<MetadataSyncHandle> handle;
  {
    std::lock_guard lock(metadata_sync_mu_);
    auto it = metadata_sync_.find(canonicalize_mount_path(path, zone_id));
    if (it != metadata_sync_.end()) {
      // The handle is moved out under the lock and released after it, so if this is the last
      // reference its destructor does not run with metadata_sync_mu_ held.
      handle = std::move(it->second);
      metadata_sync_.erase(it);
    }
  }
  if (handle) {
    handle.reset();
    spdlog::debug("metadata sync disarmed on unmount path={}", path);
  }
  const bool removed = router_->remove(path, zone_id);
  if (deleted && !removed) {
    spdlog::debug(
        "DT_MOUNT row removed with no live route present (normal before replay wires routes "
        "back) path={} zone={}",
        path, zone_id);
  }
  return deleted || removed;
}

}  // namespace torvi::kernel
