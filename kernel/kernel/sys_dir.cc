// Directory creation and removal. A directory is a DT_DIR row in the store that serves its path;
// the backend is asked to follow, and its answer is not used.
#include "contracts/operation_context.h"
#include "kernel/core/lock.h"
#include "kernel/hal/distributed_coordinator.h"
#include "kernel/kernel/kernel.h"

namespace torvi::kernel {

namespace {

std::string strip_trailing_slashes(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

}  // namespace

std::expected<void, KernelError> Kernel::sys_mkdir(std::string_view path,
                                                   const contracts::OperationContext& ctx,
                                                   bool parents, bool exist_ok) {
  if (auto ok = check_path(path); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_permission(path, Access::Write, ctx); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto route = router_->route(path, ctx.zone_id);
  if (!route) return std::unexpected(KernelError::not_found(std::string(path)));

  if (route->path.empty()) {
    if (parents) {
      if (auto ok = ensure_parent_dirs(path, ctx.zone_id, route->metastore); !ok) return ok;
    }
    return {};
  }

  if (!route->backend && route->target_zone_id) {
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
      if (auto ok = ensure_parent_dirs(path, ctx.zone_id, route->metastore); !ok) return ok;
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

  if (route->backend) (void)route->backend->mkdir(route->path, parents);
  if (parents) {
    if (auto ok = ensure_parent_dirs(path, ctx.zone_id, route->metastore); !ok) return ok;
  }

  auto row = new_file_metadata(path, route->zone_id, DT_DIR, 0, std::nullopt, 0, 1,
                               std::string("inode/directory"), std::nullopt, std::nullopt);
  auto store = route->metastore ? route->metastore : metastore();
  if (!store) return std::unexpected(KernelError::io("no metastore wired"));
  if (auto put = store->put(path, std::move(row)); !put) {
    return std::unexpected(KernelError::io("metastore_put(" + std::string(path) +
                                           "): " + put.error().to_string()));
  }
  emit_mkdir(path, ctx);
  return {};
}

std::expected<void, KernelError> Kernel::ensure_parent_dirs(
    std::string_view path, std::string_view zone_id,
    const std::shared_ptr<MetaStore>& route_store) {
  auto store = route_store ? route_store : metastore();
  std::vector<std::string> missing;
  std::string_view cur = path;
  while (store) {
    auto slash = cur.rfind('/');
    if (slash == std::string_view::npos || slash == 0) break;
    cur = cur.substr(0, slash);
    auto r = store->exists(cur);
    if (!r || *r) break;
    missing.emplace_back(cur);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!store) return std::unexpected(KernelError::io("no metastore wired"));
    auto row = new_file_metadata(*it, zone_id, DT_DIR, 0, std::nullopt, 0, 1,
                                 std::string("inode/directory"), std::nullopt, std::nullopt);
    if (auto put = store->put(*it, std::move(row)); !put) {
      return std::unexpected(
          KernelError::io("metastore_put(" + *it + "): " + put.error().to_string()));
    }
  }
  return {};
}

std::expected<DirRemoval, KernelError> Kernel::remove_directory(
    std::string_view path, const contracts::OperationContext& ctx, bool recursive) {
  if (auto ok = check_path(path); !ok) return std::unexpected(std::move(ok.error()));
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

  auto lock = lock_manager_->blocking_acquire(path, true, lock_wait_ms_);
  if (lock == 0) return DirRemoval{};
  struct Release {
    LockManager& m;
    std::uint64_t id;
    ~Release() { m.do_release(id); }
  } release{*lock_manager_, lock};

  DirRemoval out;
  const std::string prefix = strip_trailing_slashes(path) + "/";
  if (check_store) {
    auto children = check_store->list(prefix);
    if (children && !children->empty()) {
      if (!recursive) {
        return std::unexpected(KernelError::io("Directory not empty: " + std::string(path)));
      }
      std::vector<std::string> paths;
      paths.reserve(children->size());
      for (auto& row : *children) paths.push_back(std::move(row.path));
      auto removed = check_store->delete_batch(paths);
      out.removed_rows = removed ? *removed : 0;
    }
  }

  if (route->backend) (void)route->backend->rmdir(route->path, recursive);

  auto store = route->metastore ? route->metastore : metastore();
  if (!store) return std::unexpected(KernelError::io("no metastore wired"));
  if (auto del = store->remove(path); !del) {
    return std::unexpected(KernelError::io("metastore_delete(" + std::string(path) +
                                           "): " + del.error().to_string()));
  }
  lock_manager_->do_release(std::exchange(release.id, 0));
  emit_rmdir(path, ctx);
  out.removed = true;
  return out;
}

}  // namespace torvi::kernel
