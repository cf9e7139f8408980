/*
 * Keeps the peer addresses of one node by node id and turns away the node's own id. Bulk
 * construction goes through insert, so the self check and its debug line exist in one place.
 */
#include "raft/transport/peer_map.h"

#include "raft/raft/log_target.h"

namespace torvi::raft {

PeerMap PeerMap::with_peers(std::uint64_t self_id, Peers peers) {
  PeerMap map(self_id);
  for (auto& [id, address] : peers) map.insert(id, std::move(address));
  return map;
}

bool PeerMap::insert(std::uint64_t node_id, PeerAddress address) {
  if (node_id == self_id_) {
    transport_log()->debug(
        "peer map: dropped self-entry (self is a ConfState member, not a transport peer) self_id={}",
        self_id_);
    return false;
  }
  peers_.insert_or_assign(node_id, std::move(address));
  return true;
}

std::optional<PeerAddress> PeerMap::remove(std::uint64_t node_id) {
  auto it = peers_.find(node_id);
  if (it == peers_.end()) return std::nullopt;
  // Moved out before the erase, which destroys the stored address and invalidates the iterator.
  PeerAddress out = std::move(it->second);
  peers_.erase(it);
  return out;
}

std::optional<PeerAddress> PeerMap::get(std::uint64_t node_id) const {
  auto it = peers_.find(node_id);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

}  // namespace torvi::raft
