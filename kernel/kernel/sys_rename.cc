// Rename inside one mount. Content and rows must stay in step: when the backend moved first and
// the rows then fail to move, the content is moved back.
#include "contracts/operation_context.h"
#include "kernel/core/lock.h"
#include "kernel/hal/distributed_coordinator.h"
#include "kernel/kernel/kernel.h"
#include "kernel/kernel/kernel_parts.h"

namespace torvi::kernel {

std::expected<SysRenameResult, KernelError> Kernel::sys_rename(
    std::string_view from, std::string_view to, const contracts::OperationContext& ctx) {
  auto canonical = canonical_path_pair(from, to);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  from = canonical->first;
  to = canonical->second;
  // An entry cannot move below itself; refused before any lock, since the two path locks of such
  // a rename cover each other and the second would only wait out its time.
  if (to.size() > from.size() && to.starts_with(from) && (from == "/" || to[from.size()] == '/')) {
    return std::unexpected(KernelError::invalid_path(
        "sys_rename: cannot move " + std::string(from) + " into itself (" + std::string(to) + ")"));
  }
  if (auto ok = check_permission(from, Access::Write, ctx); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = check_permission(to, Access::Write, ctx); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  HookContext hc;
  hc.kind = HookKind::Rename;
  hc.path = std::string(from);
  hc.dest_path = std::string(to);
  hc.identity = HookIdentity::from(ctx);
  if (auto ok = dispatch_native_pre(hc); !ok) return std::unexpected(std::move(ok.error()));

  auto src = router_->route(from, ctx.zone_id);
  auto dst = router_->route(to, ctx.zone_id);
  if (!src || !dst) return SysRenameResult{};

  PathPairLock locks(*lock_manager_, from, to, lock_wait_ms_);
  if (!locks.granted()) {
    SysRenameResult not_done;
    not_done.lock_timed_out = true;
    return not_done;
  }

  // The rows moved are read below: an older row read through a lagging replica would be moved,
  // and the write that replaced it lost.
  if (auto ok = route_catch_up(*src); !ok) return std::unexpected(std::move(ok.error()));
  auto row = route_metastore_get(*src, from);
  bool is_directory = false;
  if (row) {
    if (row->entry_type == DT_PIPE || row->entry_type == DT_STREAM) {
      return std::unexpected(KernelError::io("rename not supported for entry type " +
                                             std::to_string(row->entry_type) + " at " +
                                             std::string(from)));
    }
    is_directory = row->entry_type == DT_DIR;
  } else if (route_has_children(*src, from)) {
    is_directory = true;
  } else {
    return std::unexpected(KernelError::not_found(std::string(from)));
  }
  if (mount_point_has_row(dst->mount_point, to)) {
    return std::unexpected(
        KernelError::exists("Destination path already exists: " + std::string(to)));
  }
  if (src->mount_point != dst->mount_point) {
    return std::unexpected(
        KernelError::io("sys_rename: cross-mount rename not supported; use copy + delete instead"));
  }

  // A zone replicated here renames through its own rows, which carry the change to every node;
  // only a federated mount without local rows asks the zone's peers.
  const bool federated = !src->backend && src->target_zone_id;
  if (federated && !src->metastore) {
    (void)coordinator()->peer_rename(shared_from_this(), *src->target_zone_id, from, to);
  }

  bool moved = false;
  if (!src->content_addressed && src->backend) {
    if (auto r = src->backend->rename(src->path, dst->path); !r) {
      return std::unexpected(
          KernelError::io("sys_rename: backend rename failed: " + r.error().to_string()));
    }
    moved = true;
  }
  auto store = store_for_mount_point(src->mount_point);
  // Behind a zone mount a content id is the key of the bytes on the node that wrote them, which
  // a rename leaves where they are: only the rows move.
  std::optional<std::string> meta_error;
  bool unknown = false;
  if (!store) {
    meta_error = "no store";
  } else if (auto r = store->rename_path(from, to, !src->content_addressed && !federated); !r) {
    meta_error = r.error().to_string();
    unknown = r.error().outcome_unknown();
  }
  if (meta_error && unknown) {
    // A row change that may still commit: nothing is undone. Should the new row land and the old
    // one stay, both name the same bytes, which stay while either does; the content moved on the
    // backend stays where the new row would find it.
    return std::unexpected(
        KernelError::io("sys_rename: metastore.rename_path: " + *meta_error).mark_outcome_unknown());
  }
  if (meta_error && federated && store && !is_directory) {
    // The new row may be in place while the old one could not go: the file stays under its old
    // name only, or a later delete of one name would take the bytes both rows name.
    auto old_row = store->get(from);
    auto new_row = store->get(to);
    if (old_row && *old_row && new_row && *new_row &&
        (*new_row)->content_id == (*old_row)->content_id) {
      (void)store->remove(to);
    }
  }
  if (meta_error) {
    std::optional<std::string> rollback_error;
    if (moved) {
      if (auto back = src->backend->rename(dst->path, src->path); !back) {
        rollback_error = back.error().to_string();
      }
    }
    if (!store) {
      if (rollback_error) {
        return std::unexpected(KernelError::io(
            "sys_rename: metastore failed and storage rollback also failed (data at " +
            std::string(to) + " is inaccessible): meta=no metastore rollback=" + *rollback_error));
      }
      return std::unexpected(KernelError::io("sys_rename: no metastore for " + src->mount_point));
    }
    if (rollback_error) {
      return std::unexpected(KernelError::io(
          "sys_rename: metastore failed and storage rollback also failed (data at " +
          std::string(to) + " is inaccessible): meta=" + *meta_error +
          " rollback=" + *rollback_error));
    }
    return std::unexpected(KernelError::io("sys_rename: metastore.rename_path: " + *meta_error));
  }
  if (src->content_addressed && src->backend) (void)src->backend->rename(src->path, dst->path);

  if (auto handle = file_handles_->take(std::string(from))) {
    // The open file now lives under the destination's host path: the handle must name it there,
    // or its next check would find the old host path gone and drop it.
    std::shared_ptr<FileHandle> moved;
    if (src->backend) {
      if (auto host = src->backend->resolve_physical_path(dst->path)) moved = FileHandle::open(*host);
    }
    file_handles_->put(std::string(to), moved ? std::move(moved) : std::move(handle));
  }
  locks.release();

  emit_rename(from, to, ctx);
  hc.is_directory = is_directory;
  dispatch_native_post(hc);

  SysRenameResult out;
  out.hit = out.success = true;
  out.is_directory = is_directory;
  out.post_hook_needed = rename_post_hooks_ != 0;
  if (row) {
    out.old_size = row->size;
    out.old_modified_at_ms = row->modified_at_ms;
    out.old_content_id = row->content_id;
    out.old_version = row->version;
  }
  return out;
}

}  // namespace torvi::kernel
