// Directory creation and removal. A directory is a DT_DIR row in the store that serves its path;
// the backend is asked to follow, and its answer is not used.
#include <algorithm>
#include <set>

#include "contracts/operation_context.h"
#include "kernel/core/lock.h"
#include "kernel/hal/distributed_coordinator.h"
#include "kernel/kernel/kernel.h"
#include "kernel/kernel/kernel_parts.h"

namespace torvi::kernel {

namespace {

std::string strip_trailing_slashes(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

}  // namespace

std::vector<std::string> missing_backend_dirs(ObjectStore& backend, std::string_view rel,
                                              bool ancestors) {
  std::vector<std::string> missing;
  auto absent = [&](std::string_view p) {
    auto st = backend.stat(p);
    return !st && st.error().kind() == ObjectStoreError::Kind::NotFound;
  };
  if (rel.empty() || !absent(rel)) return missing;  // the usual case: one look
  if (!ancestors || rel.find('/') == std::string_view::npos) {
    missing.emplace_back(rel);
    return missing;
  }
  // From the top down to the first missing level: everything below it is missing too, so a
  // deep new tree costs a look per existing level, not one per new level.
  std::size_t first_missing = rel.size();
  for (std::size_t end = rel.find('/'); ; end = rel.find('/', end + 1)) {
    const auto prefix = rel.substr(0, end == std::string_view::npos ? rel.size() : end);
    if (absent(prefix)) {
      first_missing = prefix.size();
      break;
    }
    if (end == std::string_view::npos) break;
  }
  for (std::size_t end = rel.size();;) {
    missing.emplace_back(rel.substr(0, end));
    if (end <= first_missing) break;
    end = rel.rfind('/', end - 1);
    if (end == std::string_view::npos || end < first_missing) break;
  }
  return missing;
}

void remove_backend_dirs(ObjectStore& backend, const std::vector<std::string>& dirs) {
  for (const auto& rel : dirs) (void)backend.rmdir(rel, false);
}

std::expected<void, KernelError> Kernel::sys_mkdir(std::string_view path,
                                                   const contracts::OperationContext& ctx,
                                                   bool parents, bool exist_ok) {
  auto canonical = canonical_path(path);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  path = *canonical;
  if (auto ok = check_permission(path, Access::Write, ctx); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto route = router_->route(path, ctx.zone_id);
  if (!route) return std::unexpected(KernelError::not_found(std::string(path)));

  if (route->path.empty()) {
    if (parents) {
      if (auto ok = ensure_parent_dirs(path, ctx.zone_id, route->metastore, ctx.cancel); !ok) return ok;
    }
    return {};
  }

  // A zone replicated here makes the directory through its own rows, which reach every node;
  // only a federated mount without local rows asks the zone's peers.
  if (!route->backend && !route->metastore && route->target_zone_id) {
    auto coord = coordinator();
    (void)coord->peer_mkdir(shared_from_this(), *route->target_zone_id, path, parents, exist_ok);
  }

  auto check_store = store_for_mount_point(route->mount_point);
  bool exists = false;
  if (check_store) {
    auto r = check_store->exists(path);
    exists = r && *r;
  }
  if (exists) {
    if (!parents && !exist_ok) {
      return std::unexpected(KernelError::io("Directory already exists: " + std::string(path)));
    }
    // exist_ok means "a directory is already there", not "anything is already there".
    if (auto row = check_store->get(path); row && *row && (*row)->entry_type != DT_DIR &&
                                           (*row)->entry_type != DT_MOUNT) {
      return std::unexpected(
          KernelError::exists("Path exists and is not a directory: " + std::string(path)));
    }
    if (parents) {
      if (auto ok = ensure_parent_dirs(path, ctx.zone_id, route->metastore, ctx.cancel); !ok) return ok;
    }
    return {};
  }

  bool implicit = false;
  if (check_store) {
    auto r = check_store->is_implicit_directory(path);
    implicit = r && *r;
  }
  if (implicit && !parents && !exist_ok) {
    return std::unexpected(KernelError::io("Directory already exists: " + std::string(path)));
  }

  // A directory goes only where a directory is: without `parents` the parent must already be
  // one, and with it no ancestor may be anything else. A replicated mount answers from the
  // zone's rows, as one node answers from its own.
  if (!parents && !implicit) {
    if (auto ok = check_parent_directory(*route, path, check_store); !ok) return ok;
  }

  // The ancestors' rows first: an ancestor that is a file refuses the call before the host is
  // touched.
  std::vector<std::pair<std::string, FileMetadata>> rows;
  if (parents) {
    auto missing = missing_parent_rows(path, ctx.zone_id, route->metastore, ctx.cancel);
    if (!missing) return std::unexpected(std::move(missing.error()));
    rows = std::move(*missing);
  }

  // The last point where a caller that has gone away costs nothing: past it the host is changed
  // and the call runs to its end (or undoes what it made).
  if (ctx.cancel.raised()) return std::unexpected(KernelError::cancelled());

  // Host directories this call makes are removed again when its rows are not recorded.
  std::vector<std::string> made;
  if (route->backend) {
    made = missing_backend_dirs(*route->backend, route->path, parents);
    auto done = route->backend->mkdir(route->path, parents);
    if (!done && !parents && done.error().kind() != ObjectStoreError::Kind::NotSupported) {
      // The parent is a directory by its row (one made by setattr, say) that the host does
      // not have yet: the host follows the rows, so its missing levels are made too.
      made = missing_backend_dirs(*route->backend, route->path, true);
      done = route->backend->mkdir(route->path, true);
    }
    if (!done && done.error().kind() != ObjectStoreError::Kind::NotSupported) {
      auto st = route->backend->stat(route->path);
      if (!st || !st->is_dir) {
        return std::unexpected(KernelError::backend("mkdir " + std::string(path) + ": " +
                                                    done.error().to_string()));
      }
    }
  }
  auto undo_made = [&] {
    if (route->backend) remove_backend_dirs(*route->backend, made);
  };

  auto store = route->metastore ? route->metastore : metastore();
  rows.emplace_back(std::string(path),
                    new_file_metadata(path, route->zone_id, DT_DIR, 0, std::nullopt, 0, 1,
                                      std::string("inode/directory"), std::nullopt, std::nullopt));
  if (!store) {
    undo_made();
    return std::unexpected(KernelError::io("no metastore wired"));
  }
  // The new directory and its new ancestors are recorded together: one commit, all or none.
  if (auto put = store->put_batch(rows); !put) {
    // Directories a row that may still commit names stay.
    if (!put.error().outcome_unknown()) undo_made();
    return std::unexpected(store_write_error(
        "metastore_put(" + std::string(path) + "): " + put.error().to_string(), put.error()));
  }
  emit_mkdir(path, ctx);
  return {};
}

std::expected<void, KernelError> Kernel::check_parent_directory(
    const RouteResult& route, std::string_view path, const std::shared_ptr<MetaStore>& store) {
  auto slash = route.path.rfind('/');
  if (slash == std::string::npos) return {};  // the parent is the mount point itself
  const std::string parent(path.substr(0, path.rfind('/')));
  const std::string parent_rel = route.path.substr(0, slash);
  auto not_a_directory = [&] {
    return std::unexpected(KernelError::io("Not a directory: " + parent));
  };
  if (store) {
    if (auto row = store->get(parent); row && *row) {
      if ((*row)->entry_type == DT_DIR || (*row)->entry_type == DT_MOUNT) return {};
      return not_a_directory();
    }
    if (auto r = store->is_implicit_directory(parent); r && *r) return {};
  }
  if (route.backend) {
    if (auto st = route.backend->stat(parent_rel)) {
      if (st->is_dir) return {};
      return not_a_directory();
    }
  }
  return std::unexpected(KernelError::not_found(parent));
}

std::expected<std::vector<std::pair<std::string, FileMetadata>>, KernelError>
Kernel::missing_parent_rows(std::string_view path, std::string_view zone_id,
                            const std::shared_ptr<MetaStore>& route_store,
                            const contracts::CancelFlag& cancel) {
  auto store = route_store ? route_store : metastore();
  std::vector<std::string> missing;
  std::string_view cur = path;
  while (store) {
    if (cancel.raised()) return std::unexpected(KernelError::cancelled());
    auto slash = cur.rfind('/');
    if (slash == std::string_view::npos || slash == 0) break;
    cur = cur.substr(0, slash);
    auto row = store->get(cur);
    if (!row) break;
    if (*row) {
      // Rows below a file would describe a directory the host cannot have.
      if ((*row)->entry_type != DT_DIR && (*row)->entry_type != DT_MOUNT) {
        return std::unexpected(KernelError::io("Not a directory: " + std::string(cur)));
      }
      break;
    }
    missing.emplace_back(cur);
  }
  std::vector<std::pair<std::string, FileMetadata>> rows;
  rows.reserve(missing.size());
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    rows.emplace_back(*it, new_file_metadata(*it, zone_id, DT_DIR, 0, std::nullopt, 0, 1,
                                             std::string("inode/directory"), std::nullopt,
                                             std::nullopt));
  }
  return rows;
}

std::expected<void, KernelError> Kernel::ensure_parent_dirs(
    std::string_view path, std::string_view zone_id,
    const std::shared_ptr<MetaStore>& route_store, const contracts::CancelFlag& cancel) {
  auto rows = missing_parent_rows(path, zone_id, route_store, cancel);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return {};
  auto store = route_store ? route_store : metastore();
  if (!store) return std::unexpected(KernelError::io("no metastore wired"));
  // One commit for every missing ancestor.
  if (auto put = store->put_batch(*rows); !put) {
    return std::unexpected(store_write_error(
        "metastore_put(" + rows->front().first + "): " + put.error().to_string(), put.error()));
  }
  return {};
}

std::expected<DirRemoval, KernelError> Kernel::remove_directory(
    std::string_view path, const contracts::OperationContext& ctx, bool recursive) {
  const std::string given(path);  // named as the caller spelled it in the refusal below
  auto canonical = canonical_path(path);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  path = *canonical;
  if (auto ok = check_permission(path, Access::Write, ctx); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto route = router_->route(path, ctx.zone_id);
  if (!route) return std::unexpected(KernelError::not_found(std::string(path)));

  auto check_store = store_for_mount_point(route->mount_point);
  if (check_store) {
    if (auto row = check_store->get(path); row && *row) {
      if ((*row)->entry_type == DT_MOUNT || (*row)->entry_type == 5) return DirRemoval{};
    }
  }

  if (ctx.cancel.raised()) return std::unexpected(KernelError::cancelled());
  auto lock = lock_manager_->blocking_acquire(path, true, lock_wait_ms_);
  if (lock == 0) {
    DirRemoval not_done;
    not_done.lock_timed_out = true;
    return not_done;
  }
  struct Release {
    LockManager& m;
    std::uint64_t id;
    ~Release() { m.do_release(id); }
  } release{*lock_manager_, lock};

  DirRemoval out;
  const std::string prefix = strip_trailing_slashes(path) + "/";
  std::vector<std::string> below;
  // A replicated store removes the rows below one by one, the directory's own row last: a
  // removal cut short leaves some of them, which the answer tells, and the same call again
  // finishes it. Nothing removed and the store refused: the delete was not made.
  auto cut_short = [&](const MetaStoreError& e, std::optional<std::size_t> left) {
    std::string text = "metastore_delete(" + std::string(path) + "): " + e.to_string();
    if (!left) {
      text += "; " + std::string(path) + " may be partly deleted: repeat the delete to finish it";
    } else if (*left < below.size()) {
      text += "; " + std::string(path) + " is partly deleted (" +
              std::to_string(below.size() - *left) + " of " + std::to_string(below.size()) +
              " entries below it removed): repeat the delete to finish it";
    }
    return store_write_error(std::move(text), e);
  };
  if (check_store) {
    auto children = check_store->list(prefix);
    if (children && !children->empty()) {
      if (!recursive) {
        return std::unexpected(KernelError::io("Directory not empty: " + given));
      }
      // A caller gone during the lock wait or the listing: nothing is removed yet, so stop here
      // rather than take the whole tree away for nobody. Once removal starts it finishes.
      if (ctx.cancel.raised()) return std::unexpected(KernelError::cancelled());
      below.reserve(children->size());
      for (auto& row : *children) below.push_back(std::move(row.path));
      auto removed = check_store->delete_batch(below);
      if (!removed) {
        // What is left is read back: the store tells only its first failure. Unreadable, the
        // answer cannot tell that nothing changed.
        std::optional<std::size_t> left;
        if (auto now = check_store->list(prefix)) {
          const std::set<std::string> still(below.begin(), below.end());
          left = std::ranges::count_if(*now, [&](const auto& r) { return still.contains(r.path); });
        }
        return std::unexpected(cut_short(removed.error(), left));
      }
      out.removed_rows = *removed;
    }
  }

  if (route->backend) (void)route->backend->rmdir(route->path, recursive);

  auto store = route->metastore ? route->metastore : metastore();
  if (!store) return std::unexpected(KernelError::io("no metastore wired"));
  if (auto del = store->remove(path); !del) return std::unexpected(cut_short(del.error(), 0));
  lock_manager_->do_release(std::exchange(release.id, 0));
  emit_rmdir(path, ctx);
  out.removed = true;
  return out;
}

}  // namespace torvi::kernel
