// Everything the zone-manager opening settles before the zone manager itself starts: the data
// directory, host name, node id and TLS material, the operator's peers merged into the node
// identity file, the advertised address and its guard, and the peer book. The daemon, the
// offline `auth` and the dispatcher's zone commands all open the same way.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/transport_primitives/peer_address.h"
#include "profiles/cluster/args.h"
#include "profiles/cluster/error_report.h"
#include "profiles/cluster/self_address.h"
#include "profiles/cluster/zone_jobs.h"
#include "raft/identity.h"
#include "raft/transport/certgen.h"

namespace torvi::transport {
class RouteTable;
}

namespace torvi::raft {
class ZoneConsensus;
}

namespace torvi::profile::cluster {

struct ZoneManagerOpening {
  std::string hostname;
  std::uint64_t node_id = 0;
  std::string data_dir;                                // its UTF-8 text
  std::optional<raft::transport::TlsBootstrap> tls;    // none under --no-tls
  std::vector<transport_primitives::PeerAddress> peers;  // --peers as parsed, in order
  std::filesystem::path identity_dir;
  std::vector<std::string> identity_peers;             // after the merge
  std::vector<raft::identity::IdentityZone> identity_zones;
  std::string bind_addr;
  std::string self_address;
  std::vector<std::string> peer_book;                  // "<node id>@<target>", self excluded
};

// How a command other than the daemon opens the zone manager.
struct OpeningOptions {
  // Only a founding boot makes a cluster CA; a command on a directory without one fails instead.
  bool may_create_ca = true;
  // The node server's listening address in place of the bind address (the node's own address,
  // recorded in its zones, stays the configured one).
  std::optional<std::string> serve_on;
  // Heard as each zone opens, before it applies anything (the manager's `on_zone_opening`).
  std::function<void(const std::string& zone_id, const std::shared_ptr<raft::ZoneConsensus>& zone)>
      on_zone_opening;
};

// Steps up to (not including) starting the zone manager; files written on the way stay when a
// later step fails.
std::expected<ZoneManagerOpening, CliError> prepare_zone_manager_opening(
    const CommonArgs& args, const EnvLookup& env = process_env_utf8, const OpeningOptions& options = {});

}  // namespace torvi::profile::cluster

namespace torvi::raft {
class ZoneManager;
}

namespace torvi::profile::cluster {

struct OpenedZoneManager {
  std::string self_address;
  std::vector<transport_primitives::PeerAddress> peers;  // the parsed --peers
  std::vector<std::string> identity_peers;
  std::vector<raft::identity::IdentityZone> identity_zones;
  std::shared_ptr<raft::ZoneManager> zone_manager;
  std::uint64_t node_id = 0;
};

// Prepares as above, then starts the zone manager (its runtime, registry and node server on the
// bind address) with the identity directory handed to its registry. `extra_routes` are served
// beside the zone services; `startup_zones` are opened at once (none: "root").
std::expected<OpenedZoneManager, CliError> open_zone_manager(
    const CommonArgs& args,
    std::optional<std::function<void(::torvi::transport::RouteTable&)>> extra_routes,
    std::optional<std::vector<std::string>> startup_zones, const EnvLookup& env = process_env_utf8,
    const OpeningOptions& options = {});

// The boot's view of a running zone manager.
std::shared_ptr<BootZoneManager> boot_zone_manager(std::shared_ptr<raft::ZoneManager> zm);

}  // namespace torvi::profile::cluster
