// The topology a node declares on its command line (--cluster-init zones it founds,
// --cluster-init-mount mounts of zones under paths) and the guards that refuse contradictory
// combinations before any zone is created or joined, so a corrected command line boots the same
// node again.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "profiles/cluster/args.h"
#include "profiles/cluster/error_report.h"
#include "raft/federation/topology.h"

namespace torvi::profile::cluster {

inline constexpr std::string_view kInvalidZoneIdText =
    "declared zone id {} (--cluster-init / --cluster-init-mount) is not valid: {}.\n                       The id becomes the first path segment of everything in the zone and cannot                      be changed afterwards — pointing --cluster-init at a different id later                      creates a NEW empty zone and abandons the old one, with no error at any                      layer. Choose a conforming id now.";
inline constexpr std::string_view kInvalidZoneIdKeptText =
    "declared zone id does not satisfy the zone-id format; kept because this                      node already has persisted state. The id is the first path segment of                      everything in the zone, so migrating means creating a conforming zone and                      moving the data — it cannot be renamed.";
inline constexpr std::string_view kFounderJoinerText =
    "--cluster-init and --peers are mutually exclusive: --cluster-init declares 'I am FOUNDING this cluster', --peers declares 'I am JOINING an existing one'. Two nodes each founding the same zone name produce a split-brain (two disjoint raft groups sharing a zone name, whose histories can never merge). Choose one:\n  (a) FOUNDER — keep --cluster-init (+ --accept-enrollments), drop --peers.\n  (b) JOINER  — keep --peers (+ --token), drop --cluster-init.";
inline constexpr std::string_view kEmptyMountsText =
    "--cluster-init-mount parsed to zero mounts despite non-empty input — refusing to start with a silently broken federation topology.  Inspect the per-entry reasons logged above (one common trigger is MSYS path conversion on Windows Git Bash; export MSYS_NO_PATHCONV=1 or single-quote the value).";
inline constexpr std::string_view kSplitBrainText =
    "split-brain guard: --cluster-init is set (zones={}) but identity.json already lists peers={}.  Founding a SOLO zone on a node that already knows peers is the both-founder misconfig — it produces two independent raft clusters sharing the same zone name whose leader histories cannot merge.  Choose one role:\n  (a) FOUNDER — this node is the source of truth.  Remove the persisted peers first: rm -f IDENTITY_DIR/identity.json (leave data_dir alone if you have prior state to reuse), then re-run.\n  (b) JOINER — the persisted peers are the actual founders. Drop --cluster-init and let the daemon rejoin them (add --peers/--token only if identity was also wiped).";

struct DeclaredTopology {
  std::vector<std::string> zones;      // --cluster-init values joined with ","
  raft::topology::ParsedMounts mounts;  // --cluster-init-mount values joined with ","
};

DeclaredTopology parse_declared_topology(const CommonArgs& args);

// The declared zones, then the zones of the declared mounts in path order, "root" and
// "__control__" left out.
std::vector<std::string> declared_zone_ids(const DeclaredTopology& t);

bool has_declared_topology(const DeclaredTopology& t);

// At least one comma-separated piece of --peers is not blank.
bool peers_non_empty(std::string_view peers);

// Fills each "{}" of `tmpl` with the next argument.
std::string fill_placeholders(std::string_view tmpl, const std::vector<std::string>& args);

// First pass, before the kernel exists: an invalid declared zone id stops a fresh node and is
// only warned about on a node that already has persisted state.
std::expected<void, CliError> validate_declared_zone_ids(const DeclaredTopology& t,
                                                         bool data_dir_has_root);

// Second pass, after the zone manager is open: the founder-and-joiner, empty-mounts and
// split-brain guards, in that order. Dropped mount entries are logged at ERROR. Reads and
// writes nothing on disk.
std::expected<void, CliError> check_declared_topology_guards(
    const DeclaredTopology& t, bool peers_given, bool data_dir_has_root,
    const std::vector<std::string>& identity_peers);

}  // namespace torvi::profile::cluster
