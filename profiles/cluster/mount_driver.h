// --mount-driver values: "<plugin-name>:<zone-id>:<vfs-path>:<config-json>", the driver of a
// loaded plugin mounted at a path of a zone once the declared topology has settled.
#pragma once

#include <expected>
#include <functional>
#include <vector>
#include <string>
#include <string_view>

namespace torvi::profile::cluster {

struct MountDriverSpec {
  std::string driver;
  std::string zone_id;
  std::string vfs_path;
  std::string config_json;  // may hold ':' itself
  bool operator==(const MountDriverSpec&) const = default;
};

std::expected<MountDriverSpec, std::string> parse_mount_driver_spec(std::string_view value);

// The path whose mount a driver mount inherits its metastore from: the part before the last '/',
// "/" when that is empty or there is no '/'.
std::string driver_mount_parent(std::string_view vfs_path);

// Drivers whose mounts keep their metadata in sync with the external store.
bool arms_metadata_sync(std::string_view driver);

}  // namespace torvi::profile::cluster

namespace torvi::kernel {
class Kernel;
}

namespace torvi::profile::cluster {

// Mounts each --mount-driver value in order once the topology has settled: parse, skip a zone
// this node does not host (`has_zone`; "root" always counts), build the driver from its loaded
// plugin, mount it at its path with the metastore of the parent's mount, and arm metadata sync
// for the local connector. The first failure stops, with the boot's text; earlier mounts stay.
std::expected<void, std::string> mount_driver_values(
    kernel::Kernel& kernel, const std::vector<std::string>& values,
    const std::function<bool(const std::string&)>& has_zone);

}  // namespace torvi::profile::cluster
