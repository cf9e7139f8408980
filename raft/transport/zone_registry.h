// What the zone services need of the node's zone registry: the hosted zones, their peers, the
// zones removed here lately, and the join of a zone on request. The zone manager's registry
// implements it; the service tests put a small in-memory one behind it.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "consensus/records.h"
#include "lib/transport_primitives/peer_address.h"
#include "lib/transport_primitives/transport_error.h"
#include "raft/raft/command.h"
#include "raft/raft/error.h"

namespace torvi::raft {

class ZoneConsensus;

// One hosted zone as the services reach it.
class HostedZone {
 public:
  virtual ~HostedZone() = default;
  // The cached last index of the zone's consensus log and the state machine's applied index.
  virtual std::uint64_t last_index() const = 0;
  virtual std::uint64_t applied_index() const = 0;
  // Queues a consensus message on the zone's driver, waiting while its queue is full; fails
  // with RaftError::channel_closed() once the zone is shutting down.
  virtual asio::awaitable<std::expected<void, RaftError>> step(consensus::Message message) = 0;
  // Queues the message only when the zone's queue has room right now; never waits, so any thread
  // may call it. False when it did not (full, closing, or a zone that does not offer this): the
  // message is gone then, and the caller steps a fresh copy through step().
  virtual bool try_step(consensus::Message message) {
    (void)message;
    return false;
  }
  // Applies an eventually consistent write unless a newer one is stored (last writer wins).
  virtual asio::awaitable<std::expected<void, RaftError>> apply_ec_with_lww(Command command,
                                                                           std::uint64_t timestamp) = 0;
  // The zone's consensus handle (proposals, membership, reads of its state machine); never null.
  virtual std::shared_ptr<ZoneConsensus> consensus() = 0;
  // Whether `node_id` is a voter or learner of the zone's current configuration; none when this
  // replica knows no configuration yet (it waits for its leader) or does not tell.
  virtual std::optional<bool> admits(std::uint64_t node_id) const {
    (void)node_id;
    return std::nullopt;
  }
  // The index of the entry that removed `node_id`, when this replica applied that removal; none
  // for a node never added, or one whose removal this replica does not know of.
  virtual std::optional<std::uint64_t> removed_at(std::uint64_t node_id) const {
    (void)node_id;
    return std::nullopt;
  }
};

using PeerTable = std::map<std::uint64_t, transport_primitives::PeerAddress>;

class ZoneServiceRegistry {
 public:
  virtual ~ZoneServiceRegistry() = default;
  // The zone when hosted (opened from disk when persisted but not yet open).
  virtual std::shared_ptr<HostedZone> get_node(std::string_view zone_id) = 0;
  // The zone when it is running here now; never opens one, so any thread may ask. None when it is
  // not (or this registry does not tell): the caller then takes get_node on the runtime.
  virtual std::shared_ptr<HostedZone> resident_node(std::string_view zone_id) {
    (void)zone_id;
    return nullptr;
  }
  // A copy of the zone's peer map; none when the zone is not hosted.
  virtual std::optional<PeerTable> get_peers(std::string_view zone_id) = 0;
  // Creates the zone here as a would-be voter with the join-on-request settings, starting empty
  // and configured by the zone's leader; an existing zone is returned as it is.
  virtual std::expected<std::shared_ptr<HostedZone>, transport_primitives::TransportError> join_zone_on_request(
      std::string_view zone_id, const PeerTable& initial_peers) = 0;
  // Records where node `node_id` of the zone can be reached; nothing for id 0, an empty or
  // unreadable address, or one already known.
  virtual void learn_peer_address(std::string_view zone_id, std::uint64_t node_id, std::string_view address) = 0;
  // When the zone was removed from this node, if lately.
  virtual std::optional<std::chrono::steady_clock::time_point> removed_at(std::string_view zone_id) = 0;
  virtual void forget_removal(std::string_view zone_id) = 0;
  virtual std::size_t zone_count() = 0;
  // This node's id as the registry holds it.
  virtual std::uint64_t node_id() const = 0;
  // The data directory; each zone's directory is its child named by the zone id.
  virtual std::filesystem::path base_dir() const = 0;
  // Removes this node's replica of the zone (tombstone, loop stopped, directory deleted); errors
  // are of the connection kind ("Zone '{}' concurrent op in progress; retry remove shortly", ...).
  virtual asio::awaitable<std::expected<void, transport_primitives::TransportError>> remove_zone(
      std::string zone_id) = 0;
};

}  // namespace torvi::raft
