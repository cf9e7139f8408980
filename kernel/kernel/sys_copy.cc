// Copy of a regular file, within a mount or across mounts. The destination is snapshotted before
// it is overwritten and put back when its new row cannot be recorded.
#include <cerrno>
#include <limits>

#include <spdlog/spdlog.h>

#include "contracts/operation_context.h"
#include "kernel/core/lock.h"
#include "kernel/kernel/kernel.h"
#include "kernel/kernel/kernel_parts.h"
#include "lib/util/time.h"

namespace torvi::kernel {

// Carries the source's content through memory: reads it whole, writes it from offset 0 under the
// destination's key, and returns the content id and size the destination backend reports, which
// sys_copy puts in the new row. It records no row and undoes nothing; both are left to sys_copy.
std::expected<std::pair<std::string, std::uint64_t>, KernelError> Kernel::copy_bytes(
    const RouteResult& from, const RouteResult& to, const FileMetadata& source_row,
    std::string_view to_path, const contracts::OperationContext& ctx) {
  std::optional<std::string> bytes;
  if (!from.backend && from.target_zone_id) {
    // A zone mount keeps no bytes of its own: they are on the node that wrote them.
    auto got = row_content(from, source_row.path, source_row, ctx);
    if (!got) {
      return std::unexpected(KernelError::io("sys_copy: failed to read source content at " +
                                             source_row.path + ": " + got.error().to_string()));
    }
    bytes = std::move(*got);
  } else {
    if (!source_row.content_id || source_row.content_id->empty()) {
      return std::unexpected(KernelError::io("sys_copy: source has no content_id"));
    }
    if (from.backend) {
      if (auto r = from.backend->read_content(*source_row.content_id, ctx)) bytes = std::move(*r);
    }
    // `bytes` is an optional so that an empty file, which is a value of length 0, is not taken for
    // a failed read. A mount without a backend and a read that failed both end here.
    if (!bytes) {
      return std::unexpected(
          KernelError::io("sys_copy: failed to read source content at " + from.path));
    }
  }
  std::shared_ptr<ObjectStore> backend = to.backend;
  std::string key = to.path;
  // A zone mount has no backend to write to, so the bytes go into the federation cache under a key
  // made from the full path and the path within the mount. Without that cache `backend` stays null
  // and the copy is refused below.
  if (!backend && to.target_zone_id) {
    backend = federation_cache();
    key = federated_content_key(to_path, to.path);
  }
  if (!backend) {
    return std::unexpected(KernelError::io("sys_copy: failed to write destination at " + to.path));
  }
  auto w = backend->write_content(*bytes, key, ctx, 0);
  if (!w) return std::unexpected(KernelError::backend("sys_copy: " + w.error().to_string()));
  return std::pair{w->content_id, w->size};
}

// Checks permissions, resolves the source, locks both paths, puts the content in place and only
// then records the destination's row. Until that row is recorded a failure can still be undone;
// after it the copy stands. A missing route and a lock timeout are not errors: they come back as a
// result whose `success` was not set.
std::expected<SysCopyResult, KernelError> Kernel::sys_copy(std::string_view from,
                                                          std::string_view to,
                                                          const contracts::OperationContext& ctx,
                                                          bool follow_links) {
  auto canonical = canonical_path_pair(from, to);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  from = canonical->first;
  to = canonical->second;
  SysCopyResult out;
  out.path = std::string(to);
  if (auto ok = check_permission(from, Access::Read, ctx); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = check_permission(to, Access::Write, ctx); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto src = router_->route(from, ctx.zone_id);
  auto dst = router_->route(to, ctx.zone_id);
  if (!src || !dst) return out;

  // The copy is of the source's last acknowledged write, also one made through another node.
  if (auto ok = route_catch_up(*src); !ok) return std::unexpected(std::move(ok.error()));
  auto src_row = route_metastore_get(*src, from);
  if (!src_row) return std::unexpected(KernelError::not_found(std::string(from)));
  auto target = dt_link_target(from, *src_row);
  if (!target) return std::unexpected(std::move(target.error()));
  // One link is followed, since the inner call gets follow_links false. If /a links to /b and /b
  // to /c, copying /a starts again from /b, finds another link and is refused. Starting again also
  // checks read permission on the target and not just on the link.
  if (*target) {
    if (!follow_links) {
      return std::unexpected(KernelError::permission_denied("DT_LINK chain rejected (ELOOP) at " +
                                                            std::string(from)));
    }
    return sys_copy(**target, to, ctx, false);
  }
  if (src_row->entry_type != DT_REG) {
    return std::unexpected(KernelError::invalid_path(
        "sys_copy: source is not a regular file (entry_type=" +
        std::to_string(src_row->entry_type) + "): " + std::string(from)));
  }
  // Copying a file onto itself changes nothing.
  if (from == to) {
    out.content_id = src_row->content_id;
    out.size = src_row->size;
    out.gen = src_row->gen;
    out.version = src_row->version;
    out.success = true;
    return out;
  }

  // A file cannot hold a copy of itself below it; refused before any lock, since the two path
  // locks of such a copy cover each other and the second would only wait out its time.
  if (to.size() > from.size() && to.starts_with(from) && to[from.size()] == '/') {
    return std::unexpected(KernelError::invalid_path(
        "sys_copy: cannot copy " + std::string(from) + " into itself (" + std::string(to) + ")"));
  }

  PathPairLock locks(*lock_manager_, from, to, lock_wait_ms_);
  if (!locks.granted()) {
    out.lock_timed_out = true;
    return out;
  }
  // A zone mount keeps only rows: they refuse a copy below a file as a host directory does.
  if (!dst->backend && dst->target_zone_id && file_above(*dst, to)) {
    return std::unexpected(KernelError::backend(
        "sys_copy: " + ObjectStoreError::io(std::error_code(ENOTDIR, std::generic_category())).to_string()));
  }

  // Through a zone mount without a backend the copy is kept under a key of its own, like a write:
  // the destination's old bytes stay untouched until its new row is recorded.
  const bool src_zone = !src->backend && src->target_zone_id;
  const bool dst_zone = !dst->backend && dst->target_zone_id && federation_cache();
  // Read under the locks, because the next version and gen, the snapshot and the choice of undo
  // all rest on this row.
  auto dst_row = route_metastore_get(*dst, to);
  std::optional<std::string> snapshot;
  std::uint32_t version = 1;
  std::uint64_t gen = 1;
  if (dst_row) {
    if (dst_row->entry_type != DT_REG) {
      return std::unexpected(KernelError::invalid_path(
          "sys_copy: destination is not a regular file (entry_type=" +
          std::to_string(dst_row->entry_type) + "): " + std::string(to)));
    }
    // Both counters go up by one and stop at their maximum instead of wrapping to 0: version 7
    // becomes 8, while 4294967295 stays as it is. A destination without a row starts at 1 and 1.
    version = dst_row->version == std::numeric_limits<std::uint32_t>::max() ? dst_row->version
                                                                            : dst_row->version + 1;
    gen = dst_row->gen == std::numeric_limits<std::uint64_t>::max() ? dst_row->gen
                                                                    : dst_row->gen + 1;
    // A snapshot is needed only where the copy replaces the old bytes in place. If they cannot be
    // read the copy stops here, while the destination is still whole, as there would be nothing to
    // put back later.
    if (!dst->content_addressed && !dst_zone) {
      if (!dst->backend) {
        return std::unexpected(KernelError::io(
            "sys_copy: destination has tracked metadata but no backend: " + std::string(to)));
      }
      const std::string& key = dst_row->content_id && !dst_row->content_id->empty()
                                   ? *dst_row->content_id
                                   : dst->path;
      auto snap = dst->backend->read_content(key, ctx);
      if (!snap) {
        return std::unexpected(KernelError::backend(
            "sys_copy: failed to snapshot destination before overwrite: " +
            snap.error().to_string()));
      }
      snapshot = std::move(*snap);
    }
  } else if (!dst_zone && !dst->content_addressed && dst->backend &&
             dst->backend->get_content_size(dst->path)) {
    return std::unexpected(KernelError::io(
        "sys_copy: destination backend path already exists (untracked): " + std::string(to)));
  }

  std::pair<std::string, std::uint64_t> content;
  bool wrote = false;
  bool need_bytes = false;
  // There are three ways to fill the destination, cheapest first: the backend's own copy_file
  // within one mount, sharing the source's content id on a content-addressed mount, and carrying
  // the bytes over. Different mounts and zone mounts go straight to the last.
  if (src->mount_point != dst->mount_point || src_zone || dst_zone) {
    need_bytes = true;
  } else if (src->backend) {
    auto c = src->backend->copy_file(src->path, dst->path);
    if (c) {
      content = {c->content_id, c->size};
      // `wrote` tells the undo below that there are new bytes to take back. It stays false when a
      // content id is merely shared, because that content belongs to the source as well.
      wrote = true;
    } else if (c.error().kind() != ObjectStoreError::Kind::NotSupported) {
      // Only NotSupported falls through to the other ways; a real failure of copy_file ends the
      // call before any row is touched.
      return std::unexpected(KernelError::backend("sys_copy: " + c.error().to_string()));
    }
  }
  if (!wrote && !need_bytes) {
    if (src->content_addressed && src_row->content_id && !src_row->content_id->empty()) {
      content = {*src_row->content_id, src_row->size};
    } else {
      need_bytes = true;
    }
  }
  if (need_bytes) {
    auto c = copy_bytes(*src, *dst, *src_row, to, ctx);
    if (!c) return std::unexpected(std::move(c.error()));
    content = std::move(*c);
    wrote = true;
  }

  const auto now = static_cast<std::int64_t>(util::unix_millis_now());
  // An overwritten destination keeps its creation time and takes the current time as its
  // modification time; the mime type comes from the source.
  auto row = new_file_metadata(
      to, dst->zone_id, DT_REG, content.second, content.first, gen, version, src_row->mime_type,
      dst_row && dst_row->created_at_ms ? dst_row->created_at_ms : std::optional(now), now);
  auto store = store_for_mount_point(dst->mount_point);
  std::optional<std::string> put_error;
  // Told before the put, which by itself carries only the destination's row and not where the
  // content came from.
  if (store) store->announce_change(MetaStore::ChangeKind::Copy, from, to);
  bool unknown = false;
  if (!store) {
    put_error = "no metastore";
  } else if (auto put = store->put(to, row); !put) {
    put_error = put.error().to_string();
    unknown = put.error().outcome_unknown();
  }
  if (put_error && unknown) {
    // The row may still commit: the bytes it names stay. A row that never commits leaves a key
    // no row names, which the content reclaim gives back after its grace.
    locks.release();
    spdlog::info("copy: outcome unknown, copied content kept path={} content_id={}", to,
                 content.first);
    if (dst_zone) unsettled_content(*dst);
    return std::unexpected(
        KernelError::io("sys_copy: metastore.put: " + *put_error).mark_outcome_unknown());
  }
  if (put_error) {
    std::optional<std::string> undo_error;
    // The undo mirrors how the bytes got there: a zone copy deletes its new key, an overwrite
    // writes the snapshot back, and a new file is deleted. A destination with a row but no
    // snapshot is content-addressed, and nothing is put back. All this runs with the locks still
    // held, so that no other holder of them meets the half-undone state.
    if (wrote && dst_zone) {
      if (auto d = federation_cache()->delete_file(content.first); !d) {
        undo_error = d.error().to_string();
      }
    } else if (wrote && dst->backend) {
      if (snapshot) {
        if (auto w = dst->backend->write_content(*snapshot, dst->path, ctx, 0); !w) {
          undo_error = w.error().to_string();
        }
      } else if (!dst_row) {
        if (auto d = dst->backend->delete_file(dst->path); !d) undo_error = d.error().to_string();
      }
    }
    locks.release();
    if (!store && !undo_error) {
      return std::unexpected(KernelError::io("sys_copy: no metastore for " + dst->mount_point));
    }
    // When the undo failed as well, the answer carries both causes and names the place where
    // copied bytes may remain.
    if (undo_error) {
      return std::unexpected(KernelError::io("sys_copy: metastore.put failed (" + *put_error +
                                             ") and rollback also failed (" + *undo_error +
                                             "); destination bytes at " + dst->path +
                                             " may remain"));
    }
    return std::unexpected(KernelError::io("sys_copy: metastore.put: " + *put_error));
  }
  // This waits until the new row stands: had the put failed, the old row would still name the old
  // content.
  drop_own_cached_content(*dst, dst_row, row.content_id);
  // The locks go before the event is sent, so emitting it does not hold up others waiting for
  // either path.
  locks.release();
  emit_copy(to, row, ctx);

  out.content_id = row.content_id;
  out.size = row.size;
  out.gen = row.gen;
  out.version = row.version;
  out.success = true;
  return out;
}

}  // namespace torvi::kernel
