/*
 * Turns the --mount-driver option values into kernel mounts. A value is first split and checked
 * without touching the kernel; the mount loop then tests its zone, builds the driver, looks up the
 * mount that covers the parent path for its metastore, and sends one setattr request that creates
 * the mount. The parent is looked up value by value, after the earlier values were mounted, so the
 * order of the values matters when one path lies below another.
 */
#include "profiles/cluster/mount_driver.h"

#include <vector>

#include "profiles/cluster/text.h"

namespace torvi::profile::cluster {

std::expected<MountDriverSpec, std::string> parse_mount_driver_spec(std::string_view value) {
  std::vector<std::string_view> pieces;
  std::string_view rest = value;
  // Cuts at the first three colons at most, so whatever follows the third stays whole as the JSON:
  // `drv:z1:/tasks:{"n":1}` gives drv, z1, /tasks and `{"n":1}`. With fewer colons the list ends
  // up shorter, and its length tells below which part is missing.
  while (pieces.size() < 3) {
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) break;
    pieces.push_back(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  pieces.push_back(rest);
  const std::string v(value);
  if (pieces.size() < 2) return std::unexpected("--mount-driver: missing zone in '" + v + "'");
  if (pieces.size() < 3) return std::unexpected("--mount-driver: missing vfs-path in '" + v + "'");
  if (pieces.size() < 4) {
    return std::unexpected("--mount-driver: missing config-json in '" + v + "'");
  }
  // Trimming comes before the emptiness check, so a part of blanks alone is refused like an empty
  // one, and before the '/' check, so " /tasks " is accepted as /tasks.
  MountDriverSpec spec{std::string(trim_ws(pieces[0])), std::string(trim_ws(pieces[1])),
                       std::string(trim_ws(pieces[2])), std::string(trim_ws(pieces[3]))};
  if (spec.driver.empty() || spec.zone_id.empty() || spec.vfs_path.empty() ||
      spec.config_json.empty()) {
    return std::unexpected(
        "--mount-driver: name / zone / vfs-path / config-json must all be non-empty in '" + v +
        "'");
  }
  if (spec.vfs_path.front() != '/') {
    return std::unexpected("--mount-driver: vfs-path must start with '/' in '" + v + "' (got '" +
                           spec.vfs_path + "')");
  }
  if (spec.vfs_path == "/") {
    return std::unexpected(
        std::string("--mount-driver: vfs-path '/' is reserved for the boot-time PathLocalBackend "
                    "mount.  Operator-defined driver mounts must use a non-root path (e.g. "
                    "'/tasks', '/external/blobs')."));
  }
  return spec;
}

std::string driver_mount_parent(std::string_view vfs_path) {
  const auto slash = vfs_path.rfind('/');
  // A slash at index 0 means a direct child of the root: cutting "/tasks" there would give an
  // empty path, hence "/". A trailing slash counts as the last one, so "/a/b/" gives "/a/b".
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(vfs_path.substr(0, slash));
}

bool arms_metadata_sync(std::string_view driver) {
  return driver == "local-connector" || driver == "local_connector";
}

}  // namespace torvi::profile::cluster

#include "kernel/core/vfs_router.h"
#include "kernel/kernel/kernel.h"
#include "profiles/cluster/logging.h"

namespace torvi::profile::cluster {

std::expected<void, std::string> mount_driver_values(
    kernel::Kernel& kernel, const std::vector<std::string>& values,
    const std::function<bool(const std::string&)>& has_zone) {
  auto log = logging::logger("torvi_cluster");
  for (const auto& value : values) {
    auto spec = parse_mount_driver_spec(value);
    if (!spec) return std::unexpected("--mount-driver parse error: " + spec.error());
    // "root" passes without a call to has_zone. An unknown zone is logged and passed over, not an
    // error, so the values after it are still mounted.
    if (spec->zone_id != "root" && !has_zone(spec->zone_id)) {
      log->info(
          "skipping --mount-driver: target zone not loaded on this node — declare via "
          "--cluster-init (founder) or run `torvid-cluster join` (joiner) to bring the zone in "
          "first, then restart; --mount-driver re-applies on restart driver={} zone_id={} "
          "vfs_path={}",
          spec->driver, spec->zone_id, spec->vfs_path);
      continue;
    }
    auto driver = kernel.make_driver(spec->driver, spec->config_json);
    if (!driver) {
      return std::unexpected("make_driver(" + spec->driver + ", …): " + driver.error() +
                             " (is the dylib in --plugin-dir and was it loaded?)");
    }
    kernel::SetattrRequest req;
    req.path = spec->vfs_path;
    req.entry_type = kernel::DT_MOUNT;
    req.backend_name = spec->driver;
    req.io_profile = "memory";
    req.zone_id = "root";
    req.backend = *driver;
    // When the parent path does not route, the request goes out with its metastore as it was
    // default-made.
    if (auto parent = kernel.router()->route(driver_mount_parent(spec->vfs_path), "root")) {
      req.metastore = parent->metastore;
    }
    if (auto r = kernel.sys_setattr(std::move(req)); !r) {
      return std::unexpected("mount driver '" + spec->driver + "' at zone '" + spec->zone_id +
                             "' path '" + spec->vfs_path + "': " + r.error().to_string());
    }
    log->info("mounted driver plugin driver={} zone_id={} vfs_path={}", spec->driver,
              spec->zone_id, spec->vfs_path);
    // Reached only once the mount has succeeded, since a failed setattr has already returned.
    if (arms_metadata_sync(spec->driver)) kernel.arm_metadata_sync(spec->vfs_path, spec->zone_id);
  }
  return {};
}

}  // namespace torvi::profile::cluster
