// Rename inside one mount. Content and rows must stay in step: when the backend moved first and
// the rows then fail to move, the content is moved back.
#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "contracts/operation_context.h"
#include "kernel/core/lock.h"
#include "kernel/hal/distributed_coordinator.h"
#include "kernel/kernel/kernel.h"
#include "kernel/kernel/kernel_parts.h"

namespace torvi::kernel {

namespace {

std::string dir_prefix(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p) + "/";
}

// Whether `copy` is what moving `source` made: every field the rows carry to other nodes
// (a moved row keeps its content, version and writer), the path aside.
bool moved_copy(const FileMetadata& source, const FileMetadata& copy) {
  return source.entry_type == copy.entry_type && source.content_id == copy.content_id &&
         source.size == copy.size && source.version == copy.version && source.gen == copy.gen &&
         source.link_target == copy.link_target && source.target_zone_id == copy.target_zone_id &&
         source.last_writer_address == copy.last_writer_address;
}

// Whether what lies at and below `to` is what a rename of `from` that was cut short leaves. The
// rows move one by one: the rows below first, then the source's own row, and only then do the
// old rows go, the source's own row first. So where the destination has its own row, every
// source row left has its copy below it, and every row below it is a copy of a source row (of
// one that went already, once the source's own row went); the destination's own row is the
// copy of the source's, or the source's went already. A directory of the destination's own
// (even an empty one) or any other row there stays the destination's.
bool cut_rename_left(MetaStore& store, std::string_view from, std::string_view to,
                     bool rewrite_ids) {
  const std::string from_dir = dir_prefix(from);
  const std::string to_dir = dir_prefix(to);
  if (from_dir == to_dir || to_dir.starts_with(from_dir) || from_dir.starts_with(to_dir)) {
    return false;
  }
  auto src_top = store.get(from);
  auto dst_top = store.get(to);
  auto src_rows = store.list(from_dir);
  auto dst_rows = store.list(to_dir);
  if (!src_top || !dst_top || !src_rows || !dst_rows || !*dst_top) return false;
  std::map<std::string, const FileMetadata*> sources;
  for (const auto& r : *src_rows) {
    if (r.path.starts_with(from_dir)) sources.emplace(r.path.substr(from_dir.size()), &r);
  }
  auto copies = [rewrite_ids](const FileMetadata& source, const FileMetadata& copy) {
    FileMetadata expected = source;
    if (rewrite_ids) pas_update_content_id(expected, source.path, copy.path);
    return moved_copy(expected, copy);
  };
  // Once the source's own row went, so may have the sources of some copies.
  const bool removing = !*src_top;
  std::set<std::string> copied;
  for (const auto& r : *dst_rows) {
    if (!r.path.starts_with(to_dir)) continue;
    auto it = sources.find(r.path.substr(to_dir.size()));
    if (it == sources.end() && removing) continue;
    if (it == sources.end() || !copies(*it->second, r)) return false;
    copied.insert(it->first);
  }
  if (!std::ranges::all_of(sources, [&](const auto& s) { return copied.contains(s.first); })) {
    return false;
  }
  const FileMetadata& top = **dst_top;
  if (removing) return top.entry_type == DT_DIR && !sources.empty();
  // A directory row alone says nothing of where it came from: one with nothing below it is the
  // destination's own empty directory.
  return copies(**src_top, top) && (top.entry_type != DT_DIR || !sources.empty());
}

// The first pipe or stream below the directory `from`, in path order: their contents are kept
// under their paths (in memory, or as a zone's entries keyed by the path), which no row move
// carries, so a directory holding one is not renamed.
std::optional<FileMetadata> first_ipc_below(MetaStore& store, std::string_view from) {
  auto rows = store.list(dir_prefix(from));
  if (!rows) return std::nullopt;
  std::optional<FileMetadata> first;
  for (auto& r : *rows) {
    if ((r.entry_type == DT_PIPE || r.entry_type == DT_STREAM) && (!first || r.path < first->path)) {
      first = std::move(r);
    }
  }
  return first;
}

}  // namespace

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
  if (is_directory) {
    if (auto store = store_for_mount_point(src->mount_point)) {
      if (auto ipc = first_ipc_below(*store, from)) {
        return std::unexpected(KernelError::io(
            "rename not supported for entry type " + std::to_string(ipc->entry_type) + " at " +
            ipc->path + ", which lies below " + std::string(from) + "; nothing was moved"));
      }
    }
  }
  if (mount_point_has_row(dst->mount_point, to)) {
    // Content the backend moves first is never partly moved by the rows: only a rename whose
    // rows alone carry the move is finished by repeating it.
    const bool rows_only = src->content_addressed || !src->backend;
    const bool rewrite_ids = !src->content_addressed && !src->target_zone_id;
    auto store = store_for_mount_point(dst->mount_point);
    if (!rows_only || src->mount_point != dst->mount_point || !store ||
        !cut_rename_left(*store, from, to, rewrite_ids)) {
      return std::unexpected(
          KernelError::exists("Destination path already exists: " + std::string(to)));
    }
  }
  if (src->mount_point != dst->mount_point) {
    return std::unexpected(
        KernelError::io("sys_rename: cross-mount rename not supported; use copy + delete instead"));
  }
  // A zone mount keeps only rows: they refuse an entry below a file as a host directory's rename
  // does, or the file would list children no node can read.
  if (!dst->backend && dst->target_zone_id && file_above(*dst, to)) {
    return std::unexpected(KernelError::io(
        "sys_rename: backend rename failed: " +
        ObjectStoreError::io(std::error_code(ENOTDIR, std::generic_category())).to_string()));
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
  // Nodes that raise this change from the zone's rows name it a rename, not a write and a delete.
  if (store) store->announce_change(MetaStore::ChangeKind::Rename, from, to);
  bool unknown = false;
  if (!store) {
    meta_error = "no store";
  } else if (auto r = store->rename_path(from, to, !src->content_addressed && !federated); !r) {
    meta_error = r.error().to_string();
    unknown = r.error().outcome_unknown();
  }
  // A directory's rows have moved (or will not): what is written below the new name from here
  // on is a change of its own.
  if (store && is_directory) store->announce_change(MetaStore::ChangeKind::RenameDone, from, to);
  // The rows move one by one: a move cut short leaves some under each name (a file's new row
  // beside its old one), and the same call again finishes it.
  auto partly_moved = [&]() -> std::string {
    if (moved || !(mount_point_has_row(dst->mount_point, to) ||
                   (is_directory && route_has_children(*dst, to)))) {
      return {};
    }
    return "; " + std::string(from) + " is partly moved to " + std::string(to) +
           ": repeat the rename to finish it";
  };
  if (meta_error && unknown) {
    // A row change that may still commit: nothing is undone. Should the new row land and the old
    // one stay, both name the same bytes, which stay while either does; the content moved on the
    // backend stays where the new row would find it.
    return std::unexpected(
        KernelError::io("sys_rename: metastore.rename_path: " + *meta_error + partly_moved())
            .mark_outcome_unknown());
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
    return std::unexpected(
        KernelError::io("sys_rename: metastore.rename_path: " + *meta_error + partly_moved()));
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
