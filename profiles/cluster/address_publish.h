// A member that comes back at another address has the zones it belongs to commit the new one,
// through any member it can reach (which hands it to the zone's leader). Members learn an address
// from a node's own messages too, but two members that both moved never hear each other, and a
// node that joins later replays only what the log carries.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/transport_primitives/tls.h"
#include "profiles/cluster/zone_jobs.h"
#include "raft/identity.h"

namespace torvi::profile::cluster {

// `address` without an "http://" or "https://" in front.
std::string_view without_scheme(std::string_view address);

// The zones of the identity file, as this boot found it, whose recorded members do not name
// `self_address`: this node was last recorded elsewhere. Zones recorded with no member, or with
// this node alone, have no one to tell.
std::vector<raft::identity::IdentityZone> zones_moved_from(const std::vector<raft::identity::IdentityZone>& recorded,
                                                           std::string_view self_address);

struct AddressPublication {
  std::uint64_t node_id = 0;
  std::string self_address;
  std::optional<transport_primitives::TlsConfig> tls;
  std::vector<raft::identity::IdentityZone> zones;
  // The addresses to ask for `zone`, asked each round afresh (what the node learns meanwhile
  // counts).
  std::function<std::vector<std::string>(const std::string& zone)> targets;
  std::chrono::steady_clock::duration pause = std::chrono::seconds(1);
  std::uint32_t timeout_seconds = 3;
  // A zone not published after this long is named in a warning (once).
  std::chrono::steady_clock::duration warn_after = std::chrono::seconds(30);
};

// Asks, round after round, until each zone has committed the address or `stop`: every target in
// turn, and the leader a member names. Logs each zone once it is done.
asio::awaitable<void> publish_moved_address(AddressPublication publication, std::shared_ptr<TaskStop> stop);

}  // namespace torvi::profile::cluster
