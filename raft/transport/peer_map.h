// PeerMap: where each other member of a zone's consensus group is reached. The local node is a
// member of its own group but never a transport peer of itself, so the map refuses its own id.
//
// The map takes no lock of its own: each zone keeps one behind a shared reader-writer lock
// (SharedPeerMap), held only for one look-up, copy, insert or remove, never across a call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "lib/transport_primitives/peer_address.h"

namespace torvi::raft {

using transport_primitives::PeerAddress;

class PeerMap {
 public:
  using Peers = std::unordered_map<std::uint64_t, PeerAddress>;

  explicit PeerMap(std::uint64_t self_id) : self_id_(self_id) {}
  // Every pair goes through insert, so an entry for self_id is dropped.
  static PeerMap with_peers(std::uint64_t self_id, Peers peers);

  // False (and nothing changes) for self_id; otherwise stores, replacing an older address.
  bool insert(std::uint64_t node_id, PeerAddress address);
  std::optional<PeerAddress> remove(std::uint64_t node_id);
  std::optional<PeerAddress> get(std::uint64_t node_id) const;
  // The stored address, valid until the map changes; nullptr when none.
  const PeerAddress* find(std::uint64_t node_id) const {
    auto it = peers_.find(node_id);
    return it == peers_.end() ? nullptr : &it->second;
  }
  // An independent copy, for use after the lock is released.
  Peers snapshot() const { return peers_; }

  std::uint64_t self_id() const { return self_id_; }
  std::size_t size() const { return peers_.size(); }
  bool empty() const { return peers_.empty(); }

 private:
  Peers peers_;
  std::uint64_t self_id_;
};

// A zone's one map, shared by its registry entry, its apply path and its transport loop.
class SharedPeerMap {
 public:
  explicit SharedPeerMap(PeerMap map) : map_(std::move(map)) {}

  std::optional<PeerAddress> get(std::uint64_t node_id) const {
    std::shared_lock lock(mu_);
    return map_.get(node_id);
  }
  PeerMap::Peers snapshot() const {
    std::shared_lock lock(mu_);
    return map_.snapshot();
  }
  bool insert(std::uint64_t node_id, PeerAddress address) {
    std::unique_lock lock(mu_);
    const auto before = map_.get(node_id);
    const bool changed = !before || !(*before == address);
    const bool stored = map_.insert(node_id, std::move(address));
    if (stored && changed) version_.fetch_add(1, std::memory_order_release);
    return stored;
  }
  std::optional<PeerAddress> remove(std::uint64_t node_id) {
    std::unique_lock lock(mu_);
    auto removed = map_.remove(node_id);
    if (removed) version_.fetch_add(1, std::memory_order_release);
    return removed;
  }
  // Whether `node_id` is filed under the address `text` names, written as it is stored (see
  // PeerAddress::written_as); false leaves the question to a full parse.
  bool known_as(std::uint64_t node_id, std::string_view text, bool use_tls) const {
    std::shared_lock lock(mu_);
    const auto* known = map_.find(node_id);
    return known && known->node_id == node_id && known->written_as(text, use_tls);
  }
  std::uint64_t self_id() const { return map_.self_id(); }
  // Raised by every insert or remove that changed the map: whoever keeps a durable copy of it
  // (the zone's loop) writes again only when this moved.
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

 private:
  mutable std::shared_mutex mu_;
  PeerMap map_;
  std::atomic<std::uint64_t> version_{0};
};

}  // namespace torvi::raft
