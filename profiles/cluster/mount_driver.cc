#include "profiles/cluster/mount_driver.h"

#include <vector>

namespace torvi::profile::cluster {

namespace {

std::string_view trim_ws(std::string_view s) {
  const auto ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::expected<MountDriverSpec, std::string> parse_mount_driver_spec(std::string_view value) {
  std::vector<std::string_view> pieces;
  std::string_view rest = value;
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
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(vfs_path.substr(0, slash));
}

bool arms_metadata_sync(std::string_view driver) {
  return driver == "local-connector" || driver == "local_connector";
}

}  // namespace torvi::profile::cluster
