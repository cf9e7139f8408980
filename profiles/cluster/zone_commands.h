// `join` and `share`: one change of the zone topology made on a stopped node's data directory
// through its zone manager; the daemon started later resumes from what they left.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <ostream>

#include "profiles/cluster/args.h"
#include "profiles/cluster/boot_plan.h"
#include "profiles/cluster/error_report.h"

namespace torvi::raft {
class ZoneManager;
}

namespace torvi::profile::cluster {

// The zone bring-up `join` hands to the joiner road, for the zone manager the command opened.
using MakeZoneBringUp = std::function<ZoneBringUp(const std::shared_ptr<raft::ZoneManager>&)>;

// Joins `remote_zone_id` through the live member `peer_addr`, mounts it at `local_path` inside
// the parent zone and adds the member to the identity file's peers.
std::expected<void, CliError> run_join(const cmd::Join& join, const CommonArgs& args, const MakeZoneBringUp& bring_up,
                                       std::ostream& out);

// Turns a subtree of the parent zone into a zone of its own (with this node's known peers as
// voters) and, with --mount-at, mounts it.
std::expected<void, CliError> run_share(const cmd::Share& share, const CommonArgs& args, std::ostream& out);

}  // namespace torvi::profile::cluster
