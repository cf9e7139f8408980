// The node's table of hosted zones: the pieces of its open sequence that stand on their own.
// The operation slot keeps one open or removal per zone at a time; the peer-id reconciliation
// lets a zone's persisted membership correct an ambiguous peer id; the membership callback keeps
// identity.json in step with each applied membership change; the catch-up wait lets a reopened
// zone apply its own committed log before it is handed out.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "consensus/records.h"
#include "lib/transport_primitives/peer_address.h"
#include "lib/transport_primitives/transport_error.h"
#include "lib/util/sharded_map.h"
#include "raft/raft/node.h"
#include "raft/transport/peer_map.h"

namespace torvi::raft {

enum class ZoneOp : std::uint8_t { Setup, Remove };

using ZoneOpTable = util::ShardedMap<std::string, ZoneOp>;

struct OpSlotTiming {
  std::chrono::steady_clock::duration poll = std::chrono::milliseconds(25);
  // Waiting stops once the whole seconds elapsed exceed this many.
  std::chrono::seconds give_up_after = std::chrono::seconds(2);
};

enum class OpSlotOutcome : std::uint8_t { Acquired, Resident, Busy };

// Takes the zone's slot for `op`, waiting in `poll` steps while another operation holds it; stops
// early when `resident()` says the zone was registered meanwhile. Busy: the wait ran out.
OpSlotOutcome acquire_op_slot(ZoneOpTable& ops, const std::string& zone_id, ZoneOp op,
                              const std::function<bool()>& resident, const OpSlotTiming& timing = {});

// "Zone '{}' concurrent op in progress"
transport_primitives::TransportError concurrent_op_error(std::string_view zone_id);

// When exactly one id of the persisted membership is missing from `peers` and exactly one peer id
// is missing from the membership, that peer takes the membership's id (logged). Else nothing.
void reconcile_peer_ids_from_conf_state(std::string_view zone_id,
                                        std::vector<transport_primitives::PeerAddress>& peers,
                                        const consensus::ConfState& membership);

// The callback a zone's consensus node runs after each applied membership change: the voters then
// the learners, resolved to addresses through the zone's peer map (own id: `self_address`), stored
// as the zone's members in identity.json under the process's identity lock. Failures only warn.
ApplyCallback membership_callback(std::optional<std::filesystem::path> identity_dir,
                                  std::string zone_id, std::shared_ptr<SharedPeerMap> peers,
                                  std::uint64_t node_id, std::string self_address);

struct CatchUpTiming {
  std::chrono::steady_clock::duration limit = std::chrono::seconds(10);
  std::chrono::steady_clock::duration poll = std::chrono::milliseconds(5);
};

// Blocks until applied >= commit or the limit passes (then warns); true when caught up.
bool wait_for_own_log_catch_up(std::string_view zone_id,
                               const std::function<std::uint64_t()>& commit_index,
                               const std::function<std::uint64_t()>& applied_index,
                               const CatchUpTiming& timing = {});

}  // namespace torvi::raft
