/*
 * Turns the topology flags into zones and mounts and stops a boot whose flags contradict each
 * other or the node's known peers. Parsing comes first and both validation passes read its result
 * without changing it. Whether the data directory already has a root decides much of the outcome,
 * because several refusals apply only to a fresh node.
 */
#include "profiles/cluster/topology_guards.h"

#include "contracts/zone_id.h"
#include "profiles/cluster/logging.h"
#include "profiles/cluster/zone_jobs.h"

namespace torvi::profile::cluster {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger("torvi_cluster"); }

std::string join_values(const std::vector<std::string>& values) {
  std::string out;
  // Repeated flags and one comma list parse alike: {"a,b", "c"} becomes "a,b,c".
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + values[i];
  return out;
}

}  // namespace

// Inserted text is never scanned again, so a "{}" inside an argument stays literal. Once the
// arguments run out, later placeholders remain as written.
std::string fill_placeholders(std::string_view tmpl, const std::vector<std::string>& args) {
  std::string out;
  std::size_t next = 0;
  for (;;) {
    const auto at = tmpl.find("{}");
    if (at == std::string_view::npos || next >= args.size()) break;
    out += tmpl.substr(0, at);
    out += args[next++];
    tmpl.remove_prefix(at + 2);
  }
  out += tmpl;
  return out;
}

DeclaredTopology parse_declared_topology(const CommonArgs& args) {
  return DeclaredTopology{raft::topology::parse_zones_str(join_values(args.cluster_init)),
                          raft::topology::parse_mounts_str(join_values(args.cluster_init_mount))};
}

std::vector<std::string> declared_zone_ids(const DeclaredTopology& t) {
  std::vector<std::string> out = t.zones;
  for (const auto& [path, zone] : t.mounts.mounts) {
    // Duplicates are kept, so a zone both declared and mounted appears, and is validated, twice.
    if (zone != "root" && zone != "__control__") out.push_back(zone);
  }
  return out;
}

bool has_declared_topology(const DeclaredTopology& t) {
  return !t.zones.empty() || !t.mounts.mounts.empty();
}

bool peers_non_empty(std::string_view peers) {
  for (;;) {
    const auto comma = peers.find(',');
    const auto piece = peers.substr(0, comma);
    if (piece.find_first_not_of(" \t\r\n\v\f") != std::string_view::npos) return true;
    if (comma == std::string_view::npos) return false;
    peers.remove_prefix(comma + 1);
  }
}

std::expected<void, CliError> validate_declared_zone_ids(const DeclaredTopology& t,
                                                         bool data_dir_has_root) {
  for (const auto& id : declared_zone_ids(t)) {
    auto ok = contracts::validate_zone_id(id);
    if (ok) continue;
    // A fresh node stops at the first invalid id; a node with state goes on, so each invalid id
    // gets its own warning.
    if (!data_dir_has_root) {
      return std::unexpected(
          CliError{fill_placeholders(kInvalidZoneIdText, {id, ok.error().to_string()}), {}});
    }
    log()->warn("{} zone={} reason={} flag=--cluster-init / --cluster-init-mount",
                kInvalidZoneIdKeptText, id, ok.error().to_string());
  }
  return {};
}

std::expected<void, CliError> check_declared_topology_guards(
    const DeclaredTopology& t, bool peers_given, bool data_dir_has_root,
    const std::vector<std::string>& identity_peers) {
  const bool declared = has_declared_topology(t);
  if (declared && peers_given && !data_dir_has_root) {
    return std::unexpected(CliError{std::string(kFounderJoinerText), {}});
  }
  // Logged before the next guard because its refusal sends the reader to the reasons logged above.
  for (const auto& d : t.mounts.dropped) {
    log()->error("cluster-init mount entry dropped at parse raw={} reason={} flag=--cluster-init-mount",
                 d.raw, d.reason);
  }
  // saw_entries separates input that parsed to nothing, which is refused, from a blank flag, which
  // passes.
  if (t.mounts.saw_entries && t.mounts.mounts.empty()) {
    return std::unexpected(CliError{std::string(kEmptyMountsText), {}});
  }
  if (declared && !identity_peers.empty() && !data_dir_has_root) {
    return std::unexpected(CliError{
        fill_placeholders(kSplitBrainText, {list_notation(t.zones), list_notation(identity_peers)}),
        {}});
  }
  return {};
}

}  // namespace torvi::profile::cluster
