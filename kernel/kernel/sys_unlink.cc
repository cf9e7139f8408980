// Unlink: what removal means depends on the row's entry type.
#include <spdlog/spdlog.h>

#include "contracts/operation_context.h"
#include "kernel/core/lock.h"
#include "kernel/core/pipe.h"
#include "kernel/core/stream.h"
#include "kernel/hal/distributed_coordinator.h"
#include "kernel/kernel/kernel.h"
#include "kernel/kernel/kernel_parts.h"

namespace torvi::kernel {

std::optional<bool> Kernel::forward_peer_delete(const RouteResult& route, std::string_view path) {
  // A zone replicated here deletes its own row; only a mount without local rows asks the peers.
  if (route.backend || route.metastore || !route.target_zone_id) return std::nullopt;
  return coordinator()->peer_delete_file(shared_from_this(), *route.target_zone_id, path);
}

std::expected<SysUnlinkResult, KernelError> Kernel::sys_unlink(
    std::string_view path, const contracts::OperationContext& ctx, bool recursive) {
  SysUnlinkResult out;
  out.path = std::string(path);
  const bool post = delete_post_hooks_ != 0;
  auto canonical = canonical_path(path);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  path = *canonical;
  if (path_trie_hit(path)) return out;
  if (auto ok = check_permission(path, Access::Write, ctx); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  HookContext hc;
  hc.kind = HookKind::Delete;
  hc.path = std::string(path);
  hc.identity = HookIdentity::from(ctx);
  if (auto ok = dispatch_native_pre(hc); !ok) return std::unexpected(std::move(ok.error()));

  auto route = router_->route(path, ctx.zone_id);
  if (!route) return out;

  std::optional<FileMetadata> row;
  // The mount table key's own zone: a federation mount is filed under the zone it was added in,
  // not under the zone it serves, and is removed from there.
  std::optional<std::string> mount_key_zone;
  if (route->path.empty() && extract_zone_from_canonical(route->mount_point).first != route->zone_id) {
    mount_key_zone = extract_zone_from_canonical(route->mount_point).first;
    FileMetadata m;
    m.path = std::string(path);
    m.entry_type = DT_MOUNT;
    m.zone_id = route->zone_id;
    m.target_zone_id = route->zone_id;
    m.version = 1;
    row = std::move(m);
  } else {
    row = route_metastore_get(*route, path);
  }

  auto answered = [&](bool success, const FileMetadata& r) {
    SysUnlinkResult res;
    res.path = std::string(path);
    res.old_content_id = r.content_id;
    res.old_size = r.size;
    res.success = success;
    res.post_hook_needed = post;
    res.entry_type = r.entry_type;
    return res;
  };

  if (!row) {
    // A directory that only its rows below imply goes as one with a row of its own would: its
    // rows with it when recursive, else refused as not empty. A mount's own root is not such a
    // directory: its rows are the whole mount.
    if (!route->path.empty() && route_has_children(*route, path)) {
      auto removed = remove_directory(path, ctx, recursive);
      if (!removed) return std::unexpected(std::move(removed.error()));
      out.success = removed->removed;
      out.post_hook_needed = removed->post_hook_needed;
      out.lock_timed_out = removed->lock_timed_out;
      out.entry_type = DT_DIR;
      return out;
    }
    if (auto peer = forward_peer_delete(*route, path); peer && *peer) {
      out.success = true;
      out.post_hook_needed = post;
      return out;
    }
    if (route->backend) {
      auto del = route->backend->delete_file(route->path);
      if (del) {
        out.success = true;
        out.post_hook_needed = post;
        return out;
      }
      if (del.error().kind() == ObjectStoreError::Kind::IOError && del.error().code()) {
        spdlog::warn(
            "sys_unlink: backend.delete_file failed on metastore-miss fall-through; surfacing as "
            "miss path={} error={}",
            path, del.error().to_string());
      }
    }
    return out;
  }

  switch (row->entry_type) {
    case DT_DIR: {
      auto removed = remove_directory(path, ctx, recursive);
      if (!removed) return std::unexpected(std::move(removed.error()));
      auto res = answered(removed->removed, *row);
      res.post_hook_needed = removed->post_hook_needed;
      res.lock_timed_out = removed->lock_timed_out;
      return res;
    }
    case DT_MOUNT: {
      std::string zone = mount_key_zone        ? *mount_key_zone
                         : row->target_zone_id ? *row->target_zone_id
                         : row->zone_id         ? *row->zone_id
                                                : ctx.zone_id;
      auto removed = remove_mount_entry(path, zone);
      if (!removed) return std::unexpected(std::move(removed.error()));
      return answered(*removed, *row);
    }
    case DT_PIPE:
    case DT_STREAM: {
      // Another node's pipe or stream goes only through that node, which ends it with its row;
      // the row of an owner that left the zone for good goes through any node.
      if (auto other = served_elsewhere(path, *row); other && !pipes_->contains(path) &&
                                                     !streams_->get(path) &&
                                                     !owner_gone(path, *row)) {
        return std::unexpected(std::move(*other));
      }
      // The object may be gone (after a restart) while its row stays: the row goes either way.
      auto destroyed = row->entry_type == DT_PIPE ? destroy_pipe(path) : destroy_stream(path);
      if (!destroyed) {
        auto store = route->metastore ? route->metastore : metastore();
        if (store) (void)store->remove(path);
      }
      return answered(true, *row);
    }
    case 5: {
      auto res = answered(false, *row);
      res.post_hook_needed = false;
      res.old_content_id.reset();
      res.old_size = 0;
      return res;
    }
    default:
      break;
  }

  if (auto peer = forward_peer_delete(*route, path)) return answered(*peer, *row);

  auto lock = lock_manager_->blocking_acquire(path, true, lock_wait_ms_);
  if (lock == 0) {
    out.entry_type = row->entry_type;
    out.lock_timed_out = true;
    return out;
  }
  auto store = route->metastore ? route->metastore : metastore();
  if (!store) {
    lock_manager_->do_release(lock);
    return std::unexpected(KernelError::io("no metastore wired"));
  }
  if (auto del = store->remove(path); !del) {
    lock_manager_->do_release(lock);
    // Refused or unknown, the bytes stay: a removal that commits later gives them back on apply.
    return std::unexpected(store_write_error(
        "metastore_delete(" + std::string(path) + "): " + del.error().to_string(), del.error()));
  }
  if (route->backend) (void)route->backend->delete_file(route->path);
  // Bytes this node wrote through a zone mount go with their row (another writer's stay there).
  drop_own_cached_content(*route, row);
  (void)file_handles_->take(std::string(path));
  lock_manager_->do_release(lock);

  emit_unlink(path, *row, ctx);
  dispatch_native_post(hc);
  return answered(true, *row);
}

}  // namespace torvi::kernel
