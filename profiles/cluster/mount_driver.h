// --mount-driver values: "<plugin-name>:<zone-id>:<vfs-path>:<config-json>", the driver of a
// loaded plugin mounted at a path of a zone once the declared topology has settled.
#pragma once

#include <expected>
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
