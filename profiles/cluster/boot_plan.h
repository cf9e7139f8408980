// The boot plan and its arms: every node first holds its own solo `root` zone; then a founder
// creates its declared zones, a joiner brings up the zones it was told of or discovers them
// from its peers, a resuming node re-asserts its own topology and reconciles, and a refusal
// stops the boot. The zone manager and the coordinator's zone bring-up are given as interfaces,
// so the order, the texts and the waits are the same whatever implements them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/transport_primitives/peer_address.h"
#include "lib/transport_primitives/tls.h"
#include "lib/transport_primitives/transport_error.h"
#include "profiles/cluster/boot_hooks.h"
#include "profiles/cluster/error_report.h"
#include "profiles/cluster/topology_guards.h"
#include "profiles/cluster/zone_jobs.h"
#include "raft/identity.h"

namespace torvi::raft {
class ZoneManager;
}

namespace torvi::profile::cluster {

using transport_primitives::PeerAddress;

// Takes back, from this node, a zone that a join brought here and could not make it a member of
// (`why` is the join's error, `peers` whom it asked); answers the words that tell the operator so.
using ZoneTakeBack = std::function<std::string(const std::string& zone, const std::string& why,
                                               const std::vector<PeerAddress>& peers)>;

// Takes back a zone a command or a boot brought to this node and that must not stay: its replica
// on this node (directory included; no peer is asked, the zone may live on elsewhere) and, unless
// the identity file named it before (in `named_before`), its entry there. Answers the words that
// tell the operator so.
std::string undo_zone(const std::shared_ptr<raft::ZoneManager>& zm, const std::filesystem::path& identity_dir,
                      const std::string& zone_id, const std::vector<raft::identity::IdentityZone>& named_before);

// The take-back of a failed join on this node: undo_zone, and the `remove-voter` line for the
// learner the zone's leader may have added meanwhile.
ZoneTakeBack take_back_failed_joins(const std::shared_ptr<raft::ZoneManager>& zm, std::filesystem::path identity_dir,
                                    std::vector<raft::identity::IdentityZone> named_before);

// The coordinator's bring-up of one zone on this node (resume, found alone, or join through the
// peers), blocking: zone, node id, own address, peers, bootstrap flag, JoinZone attempt limit
// (none: unbounded), as-learner. The error is a text.
using ZoneBringUp = std::function<std::expected<void, std::string>(
    const std::string& zone, std::uint64_t node_id, const std::string& self_address,
    const std::vector<PeerAddress>& peers, bool bootstrap,
    std::optional<std::uint32_t> max_join_attempts, bool as_learner)>;

// Asks one peer which federation zones it has and where they are mounted.
using DiscoverZones = std::function<asio::awaitable<
    std::expected<std::vector<DiscoveredZone>, transport_primitives::TransportError>>(
    const PeerAddress& peer)>;

// DiscoverZones over `daemon_channel` (10 s to connect, 10 s per call) with the cluster TLS.
DiscoverZones discover_zones_over_grpc(std::optional<transport_primitives::TlsConfig> tls);

struct BootZones {
  rt::Handle pool;  // the blocking pool of the boot's runtime
  std::shared_ptr<BootZoneManager> zm;
  ZoneBringUp bring_up;
  DiscoverZones discover;
  std::uint64_t node_id = 0;
  std::string self_address;
  std::filesystem::path data_dir;
  bool tls_on = true;
  // None: a zone whose join fails stays as the join left it.
  ZoneTakeBack take_back;
};

// Brings the parent zone up when its store is missing, then each zone in order (at most 15
// JoinZone attempts each), then writes the mounts in path order. A zone not on this node before
// whose join fails is taken back.
asio::awaitable<std::expected<void, std::string>> join_zones_for_boot(
    BootZones b, std::vector<PeerAddress> peers, std::string parent_zone,
    std::vector<std::string> zones, std::vector<bool> as_learner, MountMap mounts);

// The one warning of a node that resumes with peers while --cluster-init/--cluster-init-mount
// declare zones it does not host or mounts not in place (a founder restarted with other values):
// a resumed node keeps its zones and mounts, so the values are not applied. None when all is there.
std::optional<std::string> declared_not_applied(BootZoneManager& zm,
                                                const DeclaredTopology& declared);

// Asks every peer once, merges what they report and joins it; the number of zones joined.
asio::awaitable<std::expected<std::size_t, std::string>> reconcile_federation_from_peers(
    BootZones b, std::vector<PeerAddress> peers);

struct DiscoveryTimings {
  std::chrono::steady_clock::duration budget = std::chrono::seconds(60);
  std::chrono::steady_clock::duration pause = std::chrono::seconds(2);
};

// What the opened zone manager reports of the node's peers and identity.
struct OpenedPeers {
  std::vector<PeerAddress> peers;  // the parsed --peers
  std::vector<std::string> identity_peers;
  std::vector<raft::identity::IdentityZone> identity_zones;
};

// Plans the boot and carries the plan out: the solo root zone (unless refused), then the arm.
asio::awaitable<std::expected<void, CliError>> run_boot_plan(BootZones b, DeclaredTopology declared,
                                                             OpenedPeers opened,
                                                             bool data_dir_has_root,
                                                             DiscoveryTimings timings = {});

// The credential-store zone of a TLS node: a founder (CA key holder) creates it alone; any other
// node joins it as a learner through its peers.
asio::awaitable<std::expected<void, CliError>> bring_up_control_zone(BootZones b,
                                                                     std::vector<PeerAddress> peers,
                                                                     bool founder);

}  // namespace torvi::profile::cluster
