/*
 * Picks one boot action by testing the inputs in a fixed order, where the first condition that
 * holds decides. Later branches rely on the earlier ones having returned, so moving a check
 * changes which action or refusal comes out. The helpers above the planner only build the text of
 * a refusal and the contents of a join.
 */
#include "raft/bootstrap.h"

#include <fmt/format.h>

namespace torvi::raft::bootstrap {
namespace {

// ["a", "b"]: each element quoted, a quote or backslash inside escaped with a backslash.
std::string list_text(const std::vector<std::string>& items) {
  // Items a:1 and b:2 give ["a:1", "b:2"]; no items give [].
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

// Zones and roles are filled in one pass, which keeps them matched by position. Peers come from
// `in.peers` alone; `identity_peers` only help choose the branch. Each caller has already ruled
// out declarations, so the mounts copied here are empty.
BootAction join(const BootInputs& in) {
  BootAction::Join j{in.peers, {}, {}, in.declared_mounts};
  for (const auto& z : in.identity_zones) {
    j.zones.push_back(z.zone_id);
    j.roles.push_back(z.as_role);
  }
  return {std::move(j)};
}

}  // namespace

BootAction plan_boot_action(const BootInputs& in) {
  // Comes first so that a node with data resumes even under inputs that would be refused on a
  // fresh one.
  if (in.data_dir_has_root) return {BootAction::Resume{}};
  // Mounts without zones count as a declaration too.
  const bool declared = !in.declared_zones.empty() || !in.declared_mounts.empty();
  if (!in.identity_peers.empty()) {
    if (!declared) return join(in);
    return {BootAction::Refuse{
        kSplitBrainReason,
        fmt::format(
            "identity.json already lists peers ({}) but TORVI_FEDERATION_ZONES is set (zones={}).  "
            "This is the both-founder misconfig: a node that already knows peers must join them, "
            "not auto-create.  Either (a) FOUNDER: rm the identity file and re-run, or (b) JOINER: "
            "unset TORVI_FEDERATION_ZONES / TORVI_FEDERATION_MOUNTS and let the daemon join via "
            "identity peers.",
            list_text(in.identity_peers), list_text(in.declared_zones))}};
  }
  // No identity peers from here on, which is what the refusal below means by "empty identity".
  if (!in.peers.empty()) {
    if (!declared) return join(in);
    std::vector<std::string> targets;
    for (const auto& p : in.peers) targets.push_back(p.grpc_target());
    return {BootAction::Refuse{
        kAmbiguousFounderReason,
        fmt::format(
            "empty identity + --peers={} + TORVI_FEDERATION_ZONES={} is ambiguous.  --peers "
            "declares 'I am a joiner, contact these nodes'; TORVI_FEDERATION_ZONES declares 'I am "
            "a founder, auto-create these zones'.  Two fresh nodes both booting this way would "
            "deterministically produce a split-brain.  Choose one: (a) FOUNDER — drop --peers, "
            "keep TORVI_FEDERATION_ZONES, or (b) JOINER — drop TORVI_FEDERATION_ZONES / "
            "TORVI_FEDERATION_MOUNTS, keep --peers.",
            list_text(targets), list_text(in.declared_zones))}};
  }
  // Neither source named a peer, so a declaration is no longer ambiguous.
  if (declared) return {BootAction::Static{in.declared_zones, in.declared_mounts, {}}};
  // Zones remembered without any peer still join, with an empty peer list.
  if (!in.identity_zones.empty()) return join(in);
  return {BootAction::Static{}};
}

}  // namespace torvi::raft::bootstrap
