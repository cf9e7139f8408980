// The single-path write: one link hop, stream appends and pipe pushes, and otherwise the content
// stored in the mount's backend under an exclusive path lock with a new metadata row.
#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "contracts/operation_context.h"
#include "kernel/core/lock.h"
#include "kernel/core/pipe.h"
#include "kernel/core/stream.h"
#include "kernel/kernel/kernel.h"
#include "kernel/kernel/kernel_parts.h"
#include "lib/util/time.h"
#include "lib/util/uuid.h"

namespace torvi::kernel {

std::string federated_content_key(std::string_view path, std::string_view rel) {
  // The mount's own path: the file's path without its backend-relative part.
  std::string_view mount = path;
  if (!rel.empty() && path.size() > rel.size() && path.ends_with(rel) &&
      path[path.size() - rel.size() - 1] == '/') {
    mount = path.substr(0, path.size() - rel.size() - 1);
  }
  while (!mount.empty() && mount.back() == '/') mount.remove_suffix(1);
  return std::string(mount) + "/.torvi-content/" + util::uuid_v4();
}

bool is_federated_content_key(std::string_view key) {
  constexpr std::string_view kDir = "/.torvi-content/";
  constexpr std::size_t kUuid = 36;
  if (key.size() < kDir.size() + kUuid || key.starts_with("/__")) return false;
  const std::string_view id = key.substr(key.size() - kUuid);
  if (key.substr(key.size() - kUuid - kDir.size(), kDir.size()) != kDir) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void Kernel::unsettled_content(const RouteResult& route) const {
  if (route.backend || !route.target_zone_id) return;
  if (auto sink = unsettled_sink_.load()) (*sink)(*route.target_zone_id);
}

namespace {

HookContext post_write_context(std::string_view path, const contracts::OperationContext& ctx,
                               std::uint64_t size, std::string content,
                               std::optional<std::string> content_id, std::uint32_t version) {
  HookContext hc;
  hc.kind = HookKind::WriteAfter;
  hc.path = std::string(path);
  hc.identity = HookIdentity::from(ctx);
  hc.written_size = size;
  hc.content = std::move(content);
  hc.content_id = std::move(content_id);
  hc.version = version;
  return hc;
}

// The refusal a host directory gives for the same write, word for word.
KernelError host_refusal(int error) {
  return KernelError::backend(ObjectStoreError::io(std::error_code(error, std::generic_category())).to_string());
}

// A write the host's disk refused for a reason the operator can mend (a full disk, a read-only
// or unwritable directory): the backend's own text first, then one sentence naming the node, the
// file and the host directory, and what to do. Logged too, since the node's operator may not be
// the caller. Other failures keep the backend's text alone.
KernelError backend_write_failure(const ObjectStoreError& e, std::string_view path, ObjectStore& backend,
                                  std::string_view key, const std::optional<std::string>& node) {
  const int code = e.kind() == ObjectStoreError::Kind::IOError ? e.code().value() : 0;
  const bool full = code == ENOSPC || code == EDQUOT || code == EFBIG;
  const bool refused = code == EROFS || code == EACCES || code == EPERM;
  if (!full && !refused) return KernelError::backend(e.to_string());
  std::string where = backend.resolve_physical_path(key).value_or(std::string(key));
  if (auto slash = where.rfind('/'); slash != std::string::npos && slash > 0) where.resize(slash);
  const std::string who = node ? "node " + *node : std::string("this node");
  const std::string told =
      full ? fmt::format("{} could not store {}: no space is left for it in {} (a full disk or a size limit); free "
                         "space there and write again",
                         who, path, where)
           : fmt::format("{} could not store {}: it may not write to {} (read-only or not permitted); give the "
                         "daemon write access there and write again",
                         who, path, where);
  spdlog::warn("{} ({})", told, e.to_string());
  return KernelError::backend(e.to_string() + ": " + told);
}

SysWriteResult not_applied(WriteNotApplied why) {
  SysWriteResult r;
  r.not_applied = why;
  return r;
}

}  // namespace

std::expected<SysWriteResult, KernelError> Kernel::sys_write_one(
    std::string_view path, const contracts::OperationContext& ctx, std::string_view content,
    std::uint64_t offset, bool follow_links) {
  auto canonical = canonical_path(path);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  path = *canonical;
  if (path_trie_hit(path)) return SysWriteResult{};
  auto replacement = apply_mutating_write_hooks(path, ctx, content);
  if (!replacement) return std::unexpected(std::move(replacement.error()));
  if (*replacement) content = **replacement;

  auto route = router_->route(path, ctx.zone_id);
  // Streams and pipes are the kernel's own objects: their rows may sit in its store with no
  // mount above them, and an append reaches them all the same.
  std::optional<FileMetadata> row;
  if (route) {
    row = route_metastore_get(*route, path);
  } else if (auto r = metastore_get(path); r && *r) {
    row = std::move(*r);
  }
  const bool post = write_post_hooks_ != 0;

  if (row) {
    switch (row->entry_type) {
      case DT_LINK: {
        auto target = dt_link_target(path, *row);
        if (!target) return std::unexpected(std::move(target.error()));
        if (!follow_links) {
          return std::unexpected(KernelError::permission_denied(
              "DT_LINK chain rejected (ELOOP) at " + std::string(path)));
        }
        return sys_write_one(**target, ctx, content, offset, false);
      }
      case DT_STREAM: {
        if (!streams_->get(path)) {
          if (auto other = served_elsewhere(path, *row)) return std::unexpected(std::move(*other));
        }
        follow_stream_close(path, *row);
        auto r = streams_->write_nowait(path, content);
        if (!r) {
          const auto& e = r.error();
          if (e.kind == StreamManagerError::Kind::Backend) {
            if (e.backend.kind == StreamError::Kind::Closed) {
              return std::unexpected(
                  KernelError(KernelError::Kind::StreamClosed, e.backend.text));
            }
            if (e.backend.kind == StreamError::Kind::Full)
              return not_applied(WriteNotApplied::StreamFull);
          }
          // A replicated stream's append reaches here as its store's text, which tells an entry
          // that may still land from one refused.
          const std::string why = e.to_string();
          return std::unexpected(
              KernelError::io("DT_STREAM append at " + std::string(path) + " failed: " + why)
                  .mark_outcome_unknown(why.find("may still land") != std::string::npos));
        }
        dispatch_native_post(
            post_write_context(path, ctx, *r, std::string(content), std::nullopt, 0));
        SysWriteResult w;
        w.written = true;
        w.post_hook_needed = post;
        w.size = *r;
        return w;
      }
      case DT_PIPE: {
        auto pipe = pipes_->get(path);
        if (!pipe && restore_wal_pipe(path, *row)) pipe = pipes_->get(path);
        if (!pipe) {
          if (auto other = served_elsewhere(path, *row)) return std::unexpected(std::move(*other));
          return not_applied(WriteNotApplied::PipeNotOpen);
        }
        auto r = pipe->push(content);
        if (!r) {
          if (r.error().kind == PipeError::Kind::Closed) {
            return std::unexpected(KernelError(KernelError::Kind::PipeClosed, r.error().text));
          }
          return not_applied(WriteNotApplied::PipeRefused);
        }
        pipes_->notify_pushed(path);
        dispatch_native_post(
            post_write_context(path, ctx, *r, std::string(content), std::nullopt, 0));
        SysWriteResult w;
        w.written = true;
        w.post_hook_needed = post;
        w.size = *r;
        return w;
      }
      default:
        break;
    }
  }

  if (!route) return std::unexpected(KernelError::not_found(std::string(path)));
  if (!row && !route->backend && !route->target_zone_id) {
    if (auto other = session_served_elsewhere(path)) return std::unexpected(std::move(*other));
  }
  auto lock = lock_manager_->blocking_acquire(path, true, lock_wait_ms_);
  if (lock == 0) return not_applied(WriteNotApplied::LockTimeout);
  if (auto refused = refuse_file_over_tree(path, *route)) {
    lock_manager_->do_release(lock);
    return std::unexpected(std::move(*refused));
  }
  auto result = write_under_lock(path, ctx, content, *route, offset);
  lock_manager_->do_release(lock);
  return result;
}

std::optional<KernelError> Kernel::refuse_file_over_tree(std::string_view path, const RouteResult& route) {
  // A mount with a backend of its own has a host tree that refuses these itself. A zone mount
  // keeps only rows, so the rows must refuse what a host directory would.
  if (route.backend || !route.target_zone_id) return std::nullopt;
  if (route.path.empty()) return host_refusal(EISDIR);  // the mount itself
  auto row = route_metastore_get(route, path);
  if (row) {
    if (row->entry_type == DT_DIR || row->entry_type == DT_MOUNT) return host_refusal(EISDIR);
    return std::nullopt;  // a file already: its directories were checked when it was made
  }
  if (route_has_children(route, path)) return host_refusal(EISDIR);
  if (file_above(route, path)) return host_refusal(ENOTDIR);
  return std::nullopt;
}

std::optional<std::string> Kernel::file_above(const RouteResult& route, std::string_view path) {
  // A new entry needs every directory above it inside the mount; a file there cannot be one.
  if (path.size() < route.path.size()) return std::nullopt;
  const std::size_t mount_end = path.size() - route.path.size();
  for (auto slash = path.rfind('/'); slash != std::string_view::npos && slash >= mount_end;
       slash = slash == 0 ? std::string_view::npos : path.rfind('/', slash - 1)) {
    const std::string_view above = path.substr(0, slash);
    auto parent = route_metastore_get(route, above);
    if (!parent) continue;
    if (parent->entry_type == DT_REG) return std::string(above);
    break;  // a directory (or another kind of entry): what lies above it was checked when it was made
  }
  return std::nullopt;
}

std::expected<SysWriteResult, KernelError> Kernel::write_under_lock(
    std::string_view path, const contracts::OperationContext& ctx, std::string_view content,
    const RouteResult& route, std::uint64_t offset) {
  std::string key;
  if (offset == 0) {
    key = route.path;
  } else {
    // The bytes kept go on from the last acknowledged write, also one made through another node.
    if (auto ok = route_catch_up(route); !ok) return std::unexpected(std::move(ok.error()));
    auto current = route_metastore_get(route, path);
    if (!current) return std::unexpected(KernelError::not_found(std::string(path)));
    key = current->content_id.value_or(std::string());
  }

  std::shared_ptr<ObjectStore> backend = route.backend;
  const bool own_backend = static_cast<bool>(backend);
  std::string merged;
  if (!backend) {
    auto cache = route.target_zone_id ? federation_cache() : nullptr;
    if (!cache) {
      return std::unexpected(KernelError::io("write " + std::string(path) +
                                             ": its mount has no backend to hold file content"));
    }
    backend = std::move(cache);
    if (offset != 0) {
      // The bytes being extended may live on another node: the whole new content is made here
      // and kept under a key of its own, like any other write through this mount.
      auto current = route_metastore_get(route, path);
      if (!current) return std::unexpected(KernelError::not_found(std::string(path)));
      auto base = row_content(route, path, *current, ctx);
      if (!base) return std::unexpected(std::move(base.error()));
      merged = std::move(*base);
      // The content is made in memory: a hole past the end is bounded like a request's content.
      constexpr std::uint64_t kMaxHole = 64ull << 20;
      if (offset > merged.size() + kMaxHole) {
        return std::unexpected(KernelError::invalid_path(
            "write offset " + std::to_string(offset) + " lies more than 64 MiB past the end of " +
            std::string(path)));
      }
      if (merged.size() < offset) merged.resize(static_cast<std::size_t>(offset), '\0');
      merged.replace(static_cast<std::size_t>(offset),
                     std::min(content.size(), merged.size() - static_cast<std::size_t>(offset)),
                     content);
      content = merged;
      offset = 0;
    }
    key = federated_content_key(path, route.path);
  }

  // The previous row, read once under the lock before the backend is touched: should the new row
  // not be recorded, the content it describes must still be there. It also gives the new row and
  // the answer their previous values: every kernel call that changes this path's row holds the
  // path's lock, and storing the content changes no row. (A row recorded without the lock, for
  // content found on the backend, is written only where none exists, and this write's row
  // replaces it as it would have a moment later.)
  const auto previous = route_metastore_get(route, path);
  const bool overwrite = previous && previous->content_id && !previous->content_id->empty() &&
                         *previous->content_id == key;

  // An overwrite is staged aside where the backend can, and made current only once its row is
  // recorded: a failed row leaves the old content untouched, with nothing read back. Elsewhere a
  // copy of the old content is kept to put back.
  std::optional<StagedContent> staged;
  if (overwrite && offset == 0 && own_backend) {
    auto s = backend->stage_content(content, key, ctx);
    if (s) {
      staged = std::move(*s);
    } else if (s.error().kind() != ObjectStoreError::Kind::NotSupported) {
      return std::unexpected(backend_write_failure(s.error(), path, *backend, key, self_address_string()));
    }
  }
  std::optional<std::string> restore;
  bool restorable = false;
  if (!staged && (offset == 0 || own_backend)) {
    if (overwrite) {
      if (auto old = backend->read_content(key, ctx)) {
        restore = std::move(*old);
        restorable = true;
      }
    } else if (!previous) {
      restorable = true;  // nothing was tracked here: undoing means deleting the new content
    }
  }

  if (!own_backend) {
    // The new bytes have a key of their own: undoing means deleting them, the old stay as they are.
    restore.reset();
    restorable = true;
  }

  // A new file may need host directories; those this call makes go again if it fails. A
  // backend that names what it made needs no look beforehand.
  std::vector<std::string> made;
  const bool new_file = own_backend && offset == 0 && !previous;
  const bool dirs_reported = new_file && backend->reports_made_dirs();
  if (new_file && !dirs_reported) {
    if (auto slash = key.rfind('/'); slash != std::string::npos) {
      made = missing_backend_dirs(*backend, std::string_view(key).substr(0, slash), true);
    }
  }

  ObjectResult<WriteResult> stored =
      staged ? ObjectResult<WriteResult>(staged->result)
             : backend->write_content(content, key, ctx, offset);
  if (!stored) {
    remove_backend_dirs(*backend, made);
    return std::unexpected(backend_write_failure(stored.error(), path, *backend, key, self_address_string()));
  }
  if (dirs_reported && !staged) made = std::move(stored->made_dirs);

  const std::string vpath(path);
  auto open_handle = [&] {
    if (!own_backend) return;
    // The file the backend just wrote and still holds open, where it offers one: no second
    // lookup and open of a path that names it.
    if (stored->file) {
      if (auto handle = FileHandle::adopt(*stored->file)) {
        file_handles_->put(vpath, std::move(handle));
        return;
      }
    }
    if (auto host = backend->resolve_physical_path(stored->content_id)) {
      if (auto handle = FileHandle::open(*host)) file_handles_->put(vpath, std::move(handle));
    }
  };
  if (!staged) open_handle();

  const auto now = static_cast<std::int64_t>(util::unix_millis_now());
  const std::uint32_t version = previous ? previous->version + 1u : 1u;
  const std::uint64_t gen =
      previous ? (previous->gen == std::numeric_limits<std::uint64_t>::max() ? previous->gen
                                                                              : previous->gen + 1)
               : 1;
  std::optional<std::int64_t> created_at =
      previous && previous->created_at_ms ? previous->created_at_ms : std::optional(now);
  auto row = new_file_metadata(path, route.zone_id, DT_REG, stored->size, stored->content_id, gen,
                               version, std::nullopt, created_at, now);

  auto store = route.metastore ? route.metastore : metastore();
  std::optional<KernelError> put_error;
  if (!store) {
    put_error = KernelError::io("no metastore wired");
  } else if (auto put = store->put(path, row); !put) {
    put_error = store_write_error("metastore_put(" + vpath + "): " + put.error().to_string(),
                                  put.error());
  }
  if (put_error && put_error->outcome_unknown()) {
    // The row may still commit (its entry is in a log and a later leader may apply it), and a
    // committed row must find the bytes it names: they stay, made current where staged. Should
    // the row never commit, the content reclaim gives back a key no row names after its grace.
    if (staged) {
      if (auto published = backend->publish_staged(*staged); !published) {
        backend->discard_staged(*staged);
        spdlog::warn("write: outcome unknown and the staged content not made current path={} "
                     "error={}",
                     vpath, published.error().to_string());
      } else {
        open_handle();
      }
    }
    spdlog::info("write: outcome unknown, new content kept path={} content_id={}", vpath,
                 stored->content_id);
    unsettled_content(route);
    return std::unexpected(std::move(*put_error));
  }
  if (put_error && staged) {
    backend->discard_staged(*staged);  // the old content was never touched
    if (auto h = file_handles_->take(vpath)) h.reset();
    return std::unexpected(std::move(*put_error));
  }
  if (put_error) {
    // Keep content and row in step: the row still describes the previous content.
    if (restorable) {
      std::optional<std::string> undo_error;
      if (restore) {
        if (auto w = backend->write_content(*restore, key, ctx, 0); !w) {
          undo_error = w.error().to_string();
        }
      } else if (auto d = backend->delete_file(key); !d) {
        undo_error = d.error().to_string();
      }
      if (undo_error) {
        spdlog::warn("write: metastore put failed and the previous content was not restored "
                     "path={} error={}",
                     vpath, *undo_error);
      } else if (!restore) {
        remove_backend_dirs(*backend, made);
      }
    }
    if (auto h = file_handles_->take(vpath)) h.reset();
    return std::unexpected(std::move(*put_error));
  }

  if (staged) {
    if (auto published = backend->publish_staged(*staged); !published) {
      // The new row is recorded but the old content is still current: the old row goes back.
      // Should that fail too, the next open brings the row in step with the content.
      backend->discard_staged(*staged);
      if (auto h = file_handles_->take(vpath)) h.reset();
      if (previous) {
        if (auto back = store->put(path, *previous); !back) {
          spdlog::warn("write: staged content not made current and the previous row not put "
                       "back path={} error={}",
                       vpath, back.error().to_string());
        }
      }
      return std::unexpected(KernelError::backend(published.error().to_string()));
    }
    open_handle();
  }

  // The bytes this node kept for the row just replaced are named by no row any more.
  drop_own_cached_content(route, previous, row.content_id);

  if (event_wanted(FileEventKind::FileWrite)) {
    auto event = FileEvent::make(FileEventKind::FileWrite, path);
    event.stamp_caller(ctx);
    event.size = row.size;
    event.content_id = row.content_id;
    event.version = row.version;
    event.gen = row.gen;
    event.old_content_id = previous ? previous->content_id : std::nullopt;
    event.created = !previous || previous->version == 0;
    dispatch_observers(event);
  }

  auto hc = post_write_context(path, ctx, row.size, std::string(), row.content_id, row.version);
  dispatch_native_post(hc);

  SysWriteResult w;
  w.written = true;
  w.created = !previous;
  w.post_hook_needed = write_post_hooks_ != 0;
  w.content_id = stored->content_id;
  w.size = stored->size;
  w.version = version;
  w.gen = gen;
  if (previous) {
    w.old_size = previous->size;
    w.old_modified_at_ms = previous->modified_at_ms;
    w.old_content_id = previous->content_id;
    w.old_version = previous->version;
  }
  return w;
}

}  // namespace torvi::kernel
