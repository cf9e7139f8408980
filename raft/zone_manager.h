// ZoneManager: the node's one owner of everything zone-related. It runs the "torvi-zone-mgr"
// runtime, the zone registry and the node gRPC server (with the slots through which the daemon
// plugs blob reading, key and agent minting and foreign-CA registration into it), and carries the
// node's zone operations: create, join, cluster-wide removal, status, shut-down, the declared
// topology, mounts and shared subtrees.
//
// The operations are synchronous and block their caller: call them from threads that may block
// (a blocking pool), never from a runtime worker's task. Their asynchronous work (proposals,
// state-machine reads, peer calls, the server's stop signal) runs on the manager's own runtime.
// Reads are local reads of this node's replica; writes are single proposals, made here when this
// node leads the zone and forwarded to the leader otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/rt/runtime.h"
#include "lib/rt/shared_lock.h"
#include "lib/rt/watch.h"
#include "lib/transport_primitives/federated_tls.h"
#include "lib/transport_primitives/peer_address.h"
#include "lib/transport_primitives/tls.h"
#include "lib/transport_primitives/transport_error.h"
#include "raft/blob_fetcher/blob_fetcher.h"
#include "raft/raft/error.h"
#include "raft/storage/vesk_store.h"
#include "raft/transport/service_slots.h"
#include "raft/zone_handle.h"
#include "raft/zone_helpers.h"

namespace torvi::transport {
class RouteTable;
}

namespace torvi::raft {

class ZoneRaftRegistry;

// The node's TLS files, read whole at construction.
struct TlsFilePaths {
  std::filesystem::path cert;  // node certificate PEM
  std::filesystem::path key;   // node private key PEM
  std::filesystem::path ca;    // cluster CA PEM
};

// Routes the node server serves before the zone services (the daemon's VFS and plugin routes).
using ExtraServiceRoutes = std::function<void(::torvi::transport::RouteTable&)>;

// The status of one zone as this node sees it.
struct ClusterStatus {
  std::string zone_id;
  std::uint64_t node_id = 0;
  std::uint64_t leader_id = 0;
  std::uint64_t term = 0;
  std::uint64_t commit_index = 0;
  std::uint64_t applied_index = 0;
  std::uint64_t voter_count = 0;    // voters of the configuration that are not witnesses
  std::uint64_t witness_count = 0;  // voters that are witnesses
  bool hosted = false;
  bool is_leader = false;
  bool operator==(const ClusterStatus&) const = default;
};

// What tests and the benchmark change; the defaults are the system's.
struct ZoneManagerTuning {
  // Online processors, none when unknown; the runtime gets max(4, this) workers.
  std::function<std::optional<long>()> online_processors;
  // Identity directory handed to the registry (membership records); none keeps the registry's.
  std::optional<std::filesystem::path> identity_dir;
  // The share's wait for this node to lead the new zone, and its poll.
  std::chrono::steady_clock::duration share_leader_wait = std::chrono::seconds(10);
  std::chrono::steady_clock::duration share_leader_poll = std::chrono::milliseconds(50);
  // The limit of one DeleteZone call (connection and call).
  std::chrono::steady_clock::duration delete_zone_timeout = std::chrono::seconds(10);
  // How the registry opens each zone database; none opens the file as it is.
  std::function<StorageResult<VeskStore>(const std::filesystem::path& file)> store_opener;
  // Ticks (10 ms each) a follower waits without word from a leader before it stands for
  // election; none keeps 10. Tests that run several nodes on a loaded machine give a longer one,
  // so that a late heartbeat does not move the leader under writes that cannot be repeated.
  std::optional<std::uint64_t> election_tick;
  // Heard as each zone opens, the zones opened at start included, before it applies anything.
  std::function<void(const std::string& zone_id, const std::shared_ptr<ZoneConsensus>& zone)> on_zone_opening;
};

// Worker threads of the manager's runtime for a processor count: at least 4.
std::size_t zone_manager_workers(std::optional<long> online_processors);

// Completes once, when the receiver sees a change (any value sent, or the sender dropped).
asio::awaitable<void> server_shutdown_signal(rt::WatchReceiver<bool> receiver);

class ZoneManager {
 public:
  // Builds the runtime, the registry (indexing the data directory, opening `startup_zones` or
  // "root") and starts the node server on `bind_addr` (an IP socket address). Call from ordinary
  // code, not from a runtime task. A bind failure ends the process with status 1.
  static std::expected<std::shared_ptr<ZoneManager>, RaftError> with_node_id_opts(
      std::string hostname, std::uint64_t node_id, std::filesystem::path data_dir,
      std::vector<std::string> peers, std::string bind_addr, std::optional<TlsFilePaths> tls_paths,
      std::optional<std::string> advertise_addr, std::optional<ExtraServiceRoutes> extra_services,
      std::optional<std::vector<std::string>> startup_zones, ZoneManagerTuning tuning = {});

  // Stops the zones and the server, then the runtime. On a thread that runs a runtime's work
  // (this one's or another's) it never waits for this runtime's threads; on any other thread (a
  // plain one, or one that only entered a runtime's handle) it waits for them, so that the zones'
  // loops have ended and their files are closed once it returns.
  ~ZoneManager();
  ZoneManager(const ZoneManager&) = delete;
  ZoneManager& operator=(const ZoneManager&) = delete;

  rt::Handle runtime_handle() const;
  std::size_t worker_threads() const { return workers_; }
  std::uint64_t node_id() const { return node_id_; }
  bool tls_enabled() const { return tls_enabled_; }
  const std::vector<std::string>& boot_peers() const { return boot_peers_; }
  const std::shared_ptr<ZoneRaftRegistry>& registry() const { return registry_; }
  const std::shared_ptr<transport_primitives::FederatedClientCertVerifier>& foreign_ca_verifier() const {
    return foreign_ca_verifier_;
  }
  // The node server's slots: the daemon fills them after construction; the server reads them at
  // each call.
  const std::shared_ptr<BlobFetcherSlot>& blob_fetcher_slot() const { return blob_fetcher_slot_; }
  const std::shared_ptr<AgentMinterSlot>& agent_minter_slot() const { return agent_minter_slot_; }
  const std::shared_ptr<KeyMinterSlot>& key_minter_slot() const { return key_minter_slot_; }
  const std::shared_ptr<ForeignCaRegistrarSlot>& foreign_ca_registrar_slot() const { return foreign_ca_registrar_slot_; }
  // Whether a caller's certificate serial is revoked, asked by the server on every zone call.
  const std::shared_ptr<RevocationSlot>& revocation_slot() const { return revocation_slot_; }
  const std::shared_ptr<NodeCertSeenSlot>& node_cert_seen_slot() const { return node_cert_seen_slot_; }
  const std::shared_ptr<CrlServerSlot>& crl_server_slot() const { return crl_server_slot_; }

  // ---- creation and joining ----
  // Founds the zone with this node and `peers` as voters; the existing zone when it already
  // exists here with the same members (this node left out of the comparison).
  std::expected<std::shared_ptr<ZoneHandle>, RaftError> create_zone(std::string_view zone_id,
                                                                    const std::vector<std::string>& peers);
  // Opens a replica of a zone that runs elsewhere; its leader adds it later.
  std::expected<std::shared_ptr<ZoneHandle>, RaftError> join_zone(std::string_view zone_id,
                                                                  const std::vector<std::string>& peers,
                                                                  bool as_learner);

  // ---- removal ----
  // Refuses while other zones mount the zone (unless `force`), asks every non-witness peer to
  // delete its replica, then deletes this node's.
  std::expected<void, RaftError> remove_zone(std::string_view zone_id, bool force);
  // None when the zone is not hosted here.
  std::expected<std::optional<std::int64_t>, RaftError> get_links_count(std::string_view zone_id);
  // Lowers the zone's links count by `mounts`, mount entries pointing at it that were deleted;
  // the count never goes below 0. Whoever deletes a mount entry calls it, as every writer of one
  // raised the count: without it a zone once mounted could never be removed without force.
  // Nothing when the zone is not hosted here (its count is not readable here either).
  std::expected<void, RaftError> release_links(std::string_view zone_id, std::uint64_t mounts);

  // ---- queries ----
  std::shared_ptr<ZoneHandle> get_zone(std::string_view zone_id);  // null when not hosted
  // The peer map's entries for the members of the zone's applied configuration, this node's too.
  std::vector<ZonePeerInfo> zone_peers(std::string_view zone_id);
  ClusterStatus cluster_status(std::string_view zone_id);

  // ---- shut-down ----
  // Signals every zone and the server to stop; from then on hosted zones are no longer opened on
  // first use (get_zone of one that is not open answers null). On a thread that may wait (see the
  // destructor) it waits, bounded, for the zones' loops to end; never for the server. Repeatable.
  void shutdown();

  // ---- declared topology ----
  std::expected<void, RaftError> bootstrap_static(const std::vector<std::string>& zones,
                                                  std::vector<std::string> peers,
                                                  const std::map<std::string, std::string>& mounts);
  // One pass; true when nothing is left pending.
  std::expected<bool, RaftError> apply_topology(std::string_view root_zone_id);
  std::map<std::string, std::string> pending_mounts() const;
  // "id@host:port" of every peer of "root".
  std::vector<std::string> current_peer_strings() const;

  // ---- mounts and shares ----
  std::expected<void, RaftError> mount(std::string_view parent_zone_id, std::string_view mount_point,
                                       std::string_view target_zone_id, bool increment_links);
  // Whether `path` of the declared mounts (`mounts`, the paths of --cluster-init-mount) is a mount
  // of `target_zone_id` in its parent zone on this replica; false when the parent is not hosted.
  std::expected<bool, RaftError> mounted(const std::map<std::string, std::string>& mounts,
                                         std::string_view path, std::string_view target_zone_id,
                                         std::string_view root_zone_id);
  // What mount() would refuse about the mount point itself (a mount of another zone, not a
  // directory), asked before anything is made for the mount; the parent zone must be hosted.
  std::expected<void, RaftError> check_mount_point(std::string_view parent_zone_id, std::string_view mount_point,
                                                   std::string_view target_zone_id);
  std::expected<std::uint64_t, RaftError> share_subtree_core(std::string_view parent_zone_id,
                                                             std::string_view prefix,
                                                             std::string_view new_zone_id);
  std::expected<void, RaftError> register_share(std::string_view name, std::string_view zone_id);
  std::expected<std::optional<std::string>, RaftError> lookup_share(std::string_view name);

 private:
  ZoneManager() = default;

  const rt::Handle& rt() const;
  std::shared_ptr<ZoneConsensus> node_of(std::string_view zone_id) const;

  // The row under `key` of the zone's metadata on this replica (undecoded); none when absent.
  std::expected<std::optional<std::string>, RaftError> read_row(ZoneConsensus& node, std::string_view key);
  std::expected<void, RaftError> propose_row(ZoneConsensus& node, std::string key, std::string value);
  std::expected<std::optional<std::uint64_t>, RaftError> raise_links(ZoneConsensus& node, std::uint64_t delta);
  std::expected<std::optional<std::int64_t>, RaftError> read_links_count(ZoneConsensus& node);

  struct MountRow {
    bool present = false;
    std::int32_t entry_type = 0;
    std::string target;
  };
  std::expected<MountRow, RaftError> existing_mount_row(ZoneConsensus& parent, std::string_view mount_point);
  // The hosted parent zone and its row at the mount point.
  std::expected<std::pair<std::shared_ptr<ZoneConsensus>, MountRow>, RaftError> parent_mount_row(
      std::string_view parent_zone_id, std::string_view mount_point);
  // The refusal of a mount of `target_zone_id` over `existing`; none when it may go there.
  static std::optional<RaftError> refused_mount_point(const MountRow& existing, std::string_view parent_zone_id,
                                                      std::string_view mount_point, std::string_view target_zone_id);
  // False when the root zone is not hosted here or its root row could not be written yet.
  std::expected<bool, RaftError> ensure_root_entry(std::string_view root_zone_id);
  std::expected<void, RaftError> write_mount_entry(std::string_view parent_zone_id, std::string_view mount_point,
                                                   std::string_view target_zone_id);
  // Asks one peer to delete its replica of the zone (DeleteZone over the registry's TLS).
  std::expected<void, transport_primitives::TransportError> delete_on_peer(std::string_view zone_id,
                                                                           const transport_primitives::PeerAddress& peer,
                                                                           bool force);
  // Raises the zone's links count to `at_least` when it is lower; never lowers it.
  std::expected<void, RaftError> ensure_links_count(std::string_view target_zone_id, std::int64_t at_least);

  std::unique_ptr<rt::Runtime> runtime_;
  rt::Handle handle_;
  std::size_t workers_ = 0;
  std::vector<std::string> boot_peers_;
  std::shared_ptr<ZoneRaftRegistry> registry_;
  std::uint64_t node_id_ = 0;
  bool tls_enabled_ = false;
  std::shared_ptr<transport_primitives::FederatedClientCertVerifier> foreign_ca_verifier_;
  std::shared_ptr<BlobFetcherSlot> blob_fetcher_slot_;
  std::shared_ptr<AgentMinterSlot> agent_minter_slot_;
  std::shared_ptr<KeyMinterSlot> key_minter_slot_;
  std::shared_ptr<ForeignCaRegistrarSlot> foreign_ca_registrar_slot_;
  std::shared_ptr<RevocationSlot> revocation_slot_;
  std::shared_ptr<NodeCertSeenSlot> node_cert_seen_slot_;
  std::shared_ptr<CrlServerSlot> crl_server_slot_;
  ZoneManagerTuning tuning_;

  // The node server, started with the manager and stopped (taken out) once by shutdown or the
  // destructor, on the caller's thread while the runtime still runs the handlers in flight.
  void stop_server();
  struct Server;
  std::mutex server_mu_;
  std::unique_ptr<Server> server_;

  // One pass of the topology at a time, and bootstrap_static never inside one.
  std::mutex pass_mu_;
  std::map<std::string, std::string> declared_mounts_;  // under pass_mu_
  mutable std::mutex pending_mu_;
  std::map<std::string, std::string> pending_mounts_;
};

}  // namespace torvi::raft
