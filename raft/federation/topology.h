// The founder's topology as given on the command line: zone ids to create ("a,b") and mounts that
// graft zones into the namespace ("/path=zone,..."). Forgiving about spacing and repeats; every
// mount item that cannot be used is reported with its reason so the boot can refuse to start.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace torvi::raft::topology {

struct DroppedMount {
  std::string raw;     // the item, trimmed
  std::string reason;  // one of the fixed reasons below
  bool operator==(const DroppedMount&) const = default;
};

inline constexpr std::string_view kMissingSeparator = "missing '=' separator between path and zone id";
inline constexpr std::string_view kEmptyPath = "empty path before '='";
inline constexpr std::string_view kEmptyZone = "empty zone id after '='";
inline constexpr std::string_view kNotAbsolute =
    "path does not start with '/' — on Windows MSYS / Git Bash the shell rewrites absolute Unix "
    "paths into Windows paths before exec; set MSYS_NO_PATHCONV=1 or single-quote the env value";

struct ParsedMounts {
  std::vector<DroppedMount> dropped;
  std::map<std::string, std::string> mounts;  // path -> zone id, byte order of paths
  bool saw_entries = false;                   // at least one non-empty item
  bool operator==(const ParsedMounts&) const = default;
};

// Comma-separated zone ids, trimmed, empty items and repeats skipped, first order kept.
std::vector<std::string> parse_zones_str(std::string_view text);
// Comma-separated "path=zone" items; a later item for the same path wins.
ParsedMounts parse_mounts_str(std::string_view text);

}  // namespace torvi::raft::topology
