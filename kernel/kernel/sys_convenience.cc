// The batch-stat, extended-metadata and create-on-write calls of the VFS service.
#include "contracts/operation_context.h"
#include "kernel/kernel/kernel.h"
#include "kernel/kernel/kernel_parts.h"
#include "kernel/kernel/stat_convert.h"
#include "lib/util/time.h"

namespace torvi::kernel {

// Gives one result per asked path, in the order asked: a stat, nothing, or an error. Paths the
// batched read finds rows for are answered from it, the others one at a time by stat_lookup. With
// three paths of which only the first and third have rows there, the second alone costs a look-up
// of its own and still lands in the middle. `strict` is only handed on to stat_lookup; a row found
// in the batch is answered the same either way.
std::vector<std::expected<std::optional<SysStatResult>, KernelError>> Kernel::stat_batch_lookup(
    const std::vector<std::string>& asked, std::string_view zone_id, bool strict) {
  std::vector<std::expected<std::optional<SysStatResult>, KernelError>> out;
  if (asked.empty()) return out;
  std::vector<std::string> paths;
  paths.reserve(asked.size());
  for (const auto& p : asked) paths.push_back(canonical_or_same(p));
  out.reserve(paths.size());
  auto store = store_for_mount_point(route_mount_point(paths.front(), zone_id));
  if (store) {
    // One batched read of the first path's store; whatever it does not hold (or a failed batch)
    // goes through the single-path look-up, which reports its own failures.
    if (auto rows = store->get_batch(paths); rows && rows->size() == paths.size()) {
      for (std::size_t i = 0; i < paths.size(); ++i) {
        if ((*rows)[i]) {
          out.emplace_back(stat_from_row(paths[i], *(*rows)[i]));
        } else {
          out.push_back(stat_lookup(paths[i], zone_id, strict));
        }
      }
      return out;
    }
  }
  // Reached without a store, or when the batch failed or gave a different number of rows than
  // paths, since the loop above pairs them by index. `out` is still empty here: once that loop
  // starts, the call returns from it.
  for (const auto& p : paths) out.push_back(stat_lookup(p, zone_id, strict));
  return out;
}

// Keeps a failed look-up apart from a path with nothing there, which stat_batch below folds
// together.
std::vector<std::expected<std::optional<SysStatResult>, KernelError>> Kernel::stat_batch_checked(
    const std::vector<std::string>& paths, std::string_view zone_id) {
  return stat_batch_lookup(paths, zone_id, true);
}

std::vector<std::optional<SysStatResult>> Kernel::stat_batch(const std::vector<std::string>& paths,
                                                             std::string_view zone_id) {
  std::vector<std::optional<SysStatResult>> out;
  out.reserve(paths.size());
  for (auto& r : stat_batch_lookup(paths, zone_id, false)) {
    // An error becomes nullopt, the same answer as for a missing path, so one failing path does
    // not spoil the rest. A caller that must tell the two apart needs stat_batch_checked.
    out.push_back(r ? std::move(*r) : std::nullopt);
  }
  return out;
}

// Asks metastore() for one key over all the paths in a single call. It does not go through
// xattr_store, so no path is routed to the store of its mount, and one failure is the answer for
// the whole list.
std::expected<std::vector<std::pair<std::string, std::optional<std::string>>>, KernelError>
Kernel::get_xattr_bulk(const std::vector<std::string>& asked, std::string_view key) {
  std::vector<std::string> paths;
  paths.reserve(asked.size());
  for (const auto& p : asked) paths.push_back(canonical_or_same(p));
  auto store = metastore();
  if (!store) return std::unexpected(KernelError::io("no metastore wired"));
  auto r = store->get_file_metadata_bulk(paths, key);
  if (!r) {
    return std::unexpected(
        KernelError::io("metastore_get_file_metadata_bulk: " + r.error().to_string()));
  }
  return std::move(*r);
}

// Writes, and when a write at offset 0 stored nothing because the path has no row, records an
// empty row and writes once more. There is no loop: whatever the second attempt answers is the
// caller's result.
std::expected<SysWriteResult, KernelError> Kernel::write(std::string_view path,
                                                         const contracts::OperationContext& ctx,
                                                         std::string_view content,
                                                         std::uint64_t offset) {
  auto canonical = canonical_path(path);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  // `path` is now a view into `canonical`, which has to stay alive and unchanged until the call
  // returns.
  path = *canonical;
  auto first = sys_write_one(path, ctx, content, offset, true);
  if (!first) return first;
  // A write at a later offset never creates the file here; its unwritten result goes back as it
  // is.
  if (offset != 0 || first->written) return first;
  auto route = router_->route(path, ctx.zone_id);
  if (!route) return std::unexpected(KernelError::not_found(std::string(path)));
  // A write that stored nothing (lock wait, full pipe or stream) must not put a placeholder over
  // whatever the path already holds.
  if (route_metastore_get(*route, path)) return first;
  auto store = route->metastore ? route->metastore : metastore();
  if (!store) return std::unexpected(KernelError::io("no metastore wired"));
  const auto now = static_cast<std::int64_t>(util::unix_millis_now());
  // The placeholder describes an empty file: size 0, no content id, gen 0, version 1.
  auto placeholder = new_file_metadata(path, route->zone_id, DT_REG, 0, std::nullopt, 0, 1,
                                       std::nullopt, now, now);
  // Only when the path still has no row: a concurrent writer's row stays.
  auto put = store->put_if_version(std::move(placeholder), 0);
  // Only an error ends the call. The put's value is not looked at, so the write is tried again
  // whichever way the version check went.
  if (!put) {
    return std::unexpected(store_write_error(
        "write create(" + std::string(path) + "): " + put.error().to_string(), put.error()));
  }
  return sys_write_one(path, ctx, content, 0, true);
}

// An attribute without a value comes back as nullopt; an error means that the store could not be
// picked or could not answer.
std::expected<std::optional<std::string>, KernelError> Kernel::get_xattr(std::string_view path,
                                                                         std::string_view key) {
  const std::string canonical = canonical_or_same(path);
  path = canonical;
  auto store = xattr_store(path);
  if (!store) return std::unexpected(std::move(store.error()));
  auto r = (*store)->get_file_metadata(path, key);
  if (!r) {
    return std::unexpected(KernelError::io("metastore_get_file_metadata(" + std::string(path) +
                                           ", " + std::string(key) +
                                           "): " + r.error().to_string()));
  }
  return std::move(*r);
}

std::expected<void, KernelError> Kernel::set_xattr(std::string_view path, std::string_view key,
                                                   std::string_view value) {
  const std::string canonical = canonical_or_same(path);
  path = canonical;
  auto store = xattr_store(path);
  if (!store) return std::unexpected(std::move(store.error()));
  // An attribute of nothing would be found again by a file created there later.
  bool present = false;
  // A row is enough. Without one, or when the row cannot be read, the backend is asked, so a host
  // file that has no row yet can carry attributes too.
  if (auto row = (*store)->get(path); row && *row) {
    present = true;
  } else if (auto route = router_->route(path, "root"); route && route->backend) {
    present = static_cast<bool>(route->backend->stat(route->path));
  }
  if (!present) return std::unexpected(KernelError::not_found(std::string(path)));
  auto r = (*store)->set_file_metadata(path, key, std::string(value));
  if (!r) {
    return std::unexpected(KernelError::io("metastore_set_file_metadata(" + std::string(path) +
                                           ", " + std::string(key) +
                                           "): " + r.error().to_string()));
  }
  return {};
}

// Picks the store of the path's own mount, routed in the "root" zone, for both get_xattr and
// set_xattr, so that a value is looked for where it was put.
std::expected<std::shared_ptr<MetaStore>, KernelError> Kernel::xattr_store(std::string_view path) {
  auto store = store_for_mount_point(route_mount_point(path, "root"));
  if (!store) return std::unexpected(KernelError::io("no metastore wired"));
  // A zone's commands carry rows, not per-file attributes: say so rather than fail as if broken
  // or answer "no value" for an attribute that was never kept.
  if (!store->holds_file_metadata()) {
    // The route is looked up only to word the refusal: a mount with a target zone is called
    // replicated, and any other store is named as the reason itself.
    auto route = router_->route(path, "root");
    if (route && route->target_zone_id) {
      return std::unexpected(KernelError::not_supported(
          "extended attributes are not supported on a replicated mount: " + std::string(path)));
    }
    return std::unexpected(KernelError::not_supported(
        "extended attributes are not supported by the metastore of this mount: " +
        std::string(path)));
  }
  return store;
}

}  // namespace torvi::kernel
