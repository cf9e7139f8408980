#include "raft/raft/zone_registry.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>
#include <thread>

#include "raft/identity.h"

namespace torvi::raft {

using transport_primitives::PeerAddress;
using transport_primitives::TransportError;

OpSlotOutcome acquire_op_slot(ZoneOpTable& ops, const std::string& zone_id, ZoneOp op,
                              const std::function<bool()>& resident, const OpSlotTiming& timing) {
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    if (ops.insert(zone_id, op)) return OpSlotOutcome::Acquired;
    if (resident()) return OpSlotOutcome::Resident;
    const auto elapsed = std::max(std::chrono::steady_clock::now() - start,
                                  std::chrono::steady_clock::duration::zero());
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) > timing.give_up_after) {
      return resident() ? OpSlotOutcome::Resident : OpSlotOutcome::Busy;
    }
    std::this_thread::sleep_for(timing.poll);
  }
}

TransportError concurrent_op_error(std::string_view zone_id) {
  return TransportError::connection(fmt::format("Zone '{}' concurrent op in progress", zone_id));
}

void reconcile_peer_ids_from_conf_state(std::string_view zone_id, std::vector<PeerAddress>& peers,
                                        const consensus::ConfState& membership) {
  std::set<std::uint64_t> named;
  for (const auto* ids : {&membership.voters, &membership.learners, &membership.voters_outgoing,
                          &membership.learners_next}) {
    named.insert(ids->begin(), ids->end());
  }
  if (named.empty()) return;
  std::set<std::uint64_t> listed;
  for (const auto& p : peers) listed.insert(p.node_id);
  std::vector<std::uint64_t> only_named;
  std::vector<std::uint64_t> only_listed;
  std::set_difference(named.begin(), named.end(), listed.begin(), listed.end(),
                      std::back_inserter(only_named));
  std::set_difference(listed.begin(), listed.end(), named.begin(), named.end(),
                      std::back_inserter(only_listed));
  if (only_named.size() != 1 || only_listed.size() != 1) return;
  for (auto& p : peers) {
    if (p.node_id != only_listed[0]) continue;
    spdlog::warn("Reconciled peer ID from persisted Raft ConfState zone={} old_id={} new_id={} endpoint={}",
                 zone_id, p.node_id, only_named[0], p.endpoint);
    p.node_id = only_named[0];
    return;
  }
}

ApplyCallback membership_callback(std::optional<std::filesystem::path> identity_dir,
                                  std::string zone_id, std::shared_ptr<SharedPeerMap> peers,
                                  std::uint64_t node_id, std::string self_address) {
  return [identity_dir = std::move(identity_dir), zone_id = std::move(zone_id),
          peers = std::move(peers), node_id, self_address = std::move(self_address)](
             const consensus::ConfState& conf, std::uint64_t) {
    if (!identity_dir) return;
    std::vector<std::uint64_t> ids = conf.voters;
    ids.insert(ids.end(), conf.learners.begin(), conf.learners.end());
    // One copy of the map, so its lock is not held across the file work.
    const auto table = peers ? peers->snapshot() : PeerMap::Peers{};
    auto members = identity::member_addresses(
        ids, node_id, self_address, [&](std::uint64_t id) -> std::optional<std::string> {
          auto it = table.find(id);
          if (it == table.end()) return std::nullopt;
          std::string target = it->second.grpc_target();
          if (target.empty()) return std::nullopt;
          return target;
        });
    bool loaded = false;
    auto r = identity::update(*identity_dir, [&](const identity::Identity& current) {
      loaded = true;
      return identity::persist_zone_members(*identity_dir, current, zone_id, std::move(members));
    });
    if (r) return;
    if (!loaded) {
      spdlog::warn("identity load failed inside apply callback — apply continues zone={} error={}",
                   zone_id, r.error());
    } else {
      spdlog::warn("identity persist_zone_members failed — apply continues zone={} error={}",
                   zone_id, r.error());
    }
  };
}

bool wait_for_own_log_catch_up(std::string_view zone_id,
                               const std::function<std::uint64_t()>& commit_index,
                               const std::function<std::uint64_t()>& applied_index,
                               const CatchUpTiming& timing) {
  const auto deadline = std::chrono::steady_clock::now() + timing.limit;
  while (true) {
    const std::uint64_t commit = commit_index();
    const std::uint64_t applied = applied_index();
    if (applied >= commit) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      const auto secs = std::chrono::duration_cast<std::chrono::duration<double>>(timing.limit).count();
      spdlog::warn(
          "zone did not catch up with its own log within {}s; reads may observe partial state. "
          "Investigate the driver loop / state-machine apply backpressure for this zone. zone={} "
          "commit_index={} applied_index={}",
          secs, zone_id, commit, applied);
      return false;
    }
    std::this_thread::sleep_for(timing.poll);
  }
}

}  // namespace torvi::raft
