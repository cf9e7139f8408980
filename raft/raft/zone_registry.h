// The node's table of hosted zones: the pieces of its open sequence that stand on their own.
// The operation slot keeps one open or removal per zone at a time; the peer-id reconciliation
// lets a zone's persisted membership correct an ambiguous peer id; the membership callback keeps
// identity.json in step with each applied membership change; the catch-up wait lets a reopened
// zone apply its own committed log before it is handed out.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "consensus/records.h"
#include "lib/transport_primitives/peer_address.h"
#include "lib/transport_primitives/transport_error.h"
#include "lib/util/sharded_map.h"
#include "lib/rt/runtime.h"
#include "lib/transport_primitives/tls.h"
#include "raft/raft/node.h"
#include "raft/storage/vesk_store.h"
#include "raft/transport/peer_map.h"
#include "raft/transport/transport_settings.h"
#include "raft/transport/zone_registry.h"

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
// When the one id left is `self_id` (this node's), that peer is not a member and is dropped.
void reconcile_peer_ids_from_conf_state(std::string_view zone_id,
                                        std::vector<transport_primitives::PeerAddress>& peers,
                                        const consensus::ConfState& membership,
                                        std::uint64_t self_id);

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


// ---- the registry ----

using ZoneNode = std::shared_ptr<ZoneConsensus>;
// Run after every registration of a zone, with its id and handle; may be shared between threads.
using OnMaterialized = std::function<void(const std::string& zone_id, const ZoneNode& zone)>;
// Told after each membership change a zone applies here: the zone and its new configuration.
using OnMembership = std::function<void(const std::string& zone_id, const consensus::ConfState& conf)>;

// Where zones found on disk are opened on first use, with which peers, and which ones may be.
struct MaterializationContext {
  rt::Handle runtime;
  std::vector<transport_primitives::PeerAddress> peers;
  // Absent: any hosted zone may be opened.
  std::optional<std::vector<std::string>> allowed_zones;
};

// The steps of the open sequence, for tests that make one of them fail.
enum class SetupStep : std::uint8_t { OpenStore, OpenRaftStorage, CreateStateMachine, CreateReplicationLog, CreateConsensus };

struct RegistryTimings {
  OpSlotTiming op_slot;
  CatchUpTiming catch_up;
  // How often remove_zone looks whether the zone's loop has ended.
  std::chrono::steady_clock::duration loop_end_poll = std::chrono::milliseconds(2);
};

// The node-local table of hosted zones. Every way a zone comes alive here (created, opened at
// start-up or on first use, joined, or named by a peer's consensus message) runs setup_zone, which
// holds the zone's operation slot so that an open and a removal of one zone never overlap.
// Errors are connection-kind TransportErrors. Shared by reference counting; any thread may call.
class ZoneRaftRegistry : public std::enable_shared_from_this<ZoneRaftRegistry> {
 public:
  struct ZoneEntry;

  // A registry with empty tables over `base_path` (the node's data directory). `node_id` is the
  // node's one id (its ".node_id"); `tls` the client TLS of peer channels (none: plaintext).
  static std::shared_ptr<ZoneRaftRegistry> with_tls(std::filesystem::path base_path, std::uint64_t node_id,
                                                    std::optional<transport_primitives::TlsConfig> tls);
  ~ZoneRaftRegistry();
  ZoneRaftRegistry(const ZoneRaftRegistry&) = delete;
  ZoneRaftRegistry& operator=(const ZoneRaftRegistry&) = delete;

  // ---- settings ----
  void set_self_address(std::string address);
  std::string self_address() const;
  void set_identity_dir(std::optional<std::filesystem::path> dir);
  // Ticks a follower waits without word from a leader before it stands for election, for zones
  // opened from now on (10 until set).
  void set_election_tick(std::uint64_t ticks) { election_tick_.store(ticks); }
  std::optional<std::filesystem::path> identity_dir() const;
  std::optional<transport_primitives::TlsConfig> tls_config() const;
  // The slot every zone's client pools read at each dial: material set later is used from then on.
  const std::shared_ptr<TlsSlot>& tls_slot() const { return tls_; }
  std::uint64_t node_id() const { return node_id_; }
  const std::filesystem::path& base_path() const { return base_path_; }
  void set_timings(RegistryTimings timings);
  // Test seam: a step for which this returns a text fails with it (as that step's own error).
  void set_setup_fault(std::function<std::optional<std::string>(std::string_view zone_id, SetupStep step)> fault);
  // Test seam: opens a zone's database files (`sm`, `raft/raft.vesk`) instead of VeskStore::open.
  void set_store_opener(std::function<StorageResult<VeskStore>(const std::filesystem::path& file)> opener);
  // The settings of the transport loops of zones opened from now on.
  void set_transport_settings(TransportSettings settings);

  // ---- zones on disk ----
  // Adds every zone directory to the hosted zones from one listing (opens none). The persisted-
  // zone test of each (a tombstoned directory is deleted, one without its log is no zone) runs
  // when the zone is first looked up, listed, opened or created here, or by
  // verify_indexed_zones, whichever comes first: no lookup ever finds a zone that fails it.
  // Returns the number of hosted zones, counting those not yet tested. Errors: "Failed to read
  // base_path {}: {}", "Failed to read dir entry: {}" (zones found before it stay hosted).
  std::expected<std::size_t, transport_primitives::TransportError> index_persisted_zones();
  // Runs the persisted-zone test on every directory indexing has not tested yet; stops early once
  // shutdown_all was called (lookups still test their own zone). Returns the number tested.
  std::size_t verify_indexed_zones();
  // Replaces the context of lazy opening.
  void arm_materialization(std::vector<transport_primitives::PeerAddress> peers, rt::Handle runtime,
                           std::optional<std::vector<std::string>> allowed_zones);
  // Ends lazy opening: hosted zones that are not resident read as absent until it is armed again
  // (explicit opens still work).
  void disarm_materialization();
  // Opens each persisted zone of `zone_ids` in order; stops at the first failure with its error.
  std::expected<std::size_t, transport_primitives::TransportError> materialize_now(
      const std::vector<std::string>& zone_ids, const std::vector<transport_primitives::PeerAddress>& peers,
      const rt::Handle& runtime);
  void add_on_materialized(OnMaterialized callback);
  // Runs `callback` as each zone opens from now on, before its loop applies any entry: what an
  // apply observer registered there hears includes the entries a restarted replica catches up on.
  void add_on_opening(OnMaterialized callback);
  // Runs `callback` on the apply path of every zone, after each membership change it applies
  // from now on; it must be quick and must not wait.
  void add_on_membership(OnMembership callback);

  // ---- opening ----
  // A new zone founded here with this node and `peers` (this node left out of them) as voters.
  std::expected<ZoneNode, transport_primitives::TransportError> create_zone(
      std::string_view zone_id, const std::vector<transport_primitives::PeerAddress>& peers,
      const rt::Handle& runtime);
  // A zone whose directory exists, resumed from its persisted state (learner when identity.json
  // records it so), then given up to 10 s to apply its own committed log.
  std::expected<ZoneNode, transport_primitives::TransportError> open_persisted_zone(
      std::string_view zone_id, const std::vector<transport_primitives::PeerAddress>& peers,
      const rt::Handle& runtime);
  // Joins an existing zone (the zone manager's join, a peer's message for an unknown zone): never
  // bootstraps, starts empty and is configured by the zone's leader. Clears a removal record.
  std::expected<ZoneNode, transport_primitives::TransportError> join_zone(
      std::string_view zone_id, const std::vector<transport_primitives::PeerAddress>& peers,
      const rt::Handle& runtime, bool as_learner);
  // The one open sequence (see the .cc). `config.node_id` is set to this registry's id.
  std::expected<ZoneNode, transport_primitives::TransportError> setup_zone(
      std::string_view zone_id, ZoneRaftConfig config, std::vector<transport_primitives::PeerAddress> peers,
      const rt::Handle& runtime, bool as_learner);

  // ---- lookups ----
  // The resident zone; a hosted one opened on first use when materialization is armed and allowed.
  // Null when absent (a failed open is logged and reads as absent).
  ZoneNode get_node(std::string_view zone_id);
  // The resident zone, or null; never opens one.
  ZoneNode resident_node(std::string_view zone_id) const { return resident(std::string(zone_id)); }
  // A copy of the resident zone's peer map; never opens a zone.
  std::optional<PeerMap::Peers> get_peers(std::string_view zone_id) const;
  // Records where `node_id` of the resident zone is reached. Callers pass only an id that the
  // caller's verified certificate names (or a plaintext loopback sender). False when nothing
  // changed: id 0, empty or unparsable text, zone not resident, own id, address already known.
  bool learn_peer_address(std::string_view zone_id, std::uint64_t node_id, std::string_view address);
  std::vector<std::string> list_zones() const;
  std::vector<std::string> resident_zones() const;
  bool is_hosted(std::string_view zone_id) const;

  // ---- removal ----
  // Takes the zone out, leaves a tombstone, stops its loop and deletes its directory. Errors:
  // "Zone '{}' concurrent op in progress; retry remove shortly", "Zone '{}' not found",
  // "Failed to write tombstone for zone '{}': {}" (the zone keeps running).
  asio::awaitable<std::expected<void, transport_primitives::TransportError>> remove_zone(std::string zone_id);
  // remove_zone run to completion on `runtime` from synchronous code.
  std::expected<void, transport_primitives::TransportError> remove_zone_blocking(std::string zone_id,
                                                                                 const rt::Handle& runtime);
  std::optional<std::chrono::steady_clock::time_point> removed_at(std::string_view zone_id) const;
  void forget_removal(std::string_view zone_id);

  // Signals every resident zone's loop to stop and forgets the zones (directories untouched,
  // loops not awaited). Hosted zones stay listed and may be opened again. A zone whose loop was
  // stopped so (or by a removal, or by the registry's end) drops its apply observers once the
  // loop has ended, so that none of them keeps the zone's databases open.
  void shutdown_all();
  // Waits up to `limit` for the loops that shutdown_all signalled to end, so that their zones'
  // files are closed (a zone opened again before that fails to lock its databases). True when
  // all have ended.
  bool await_stopped_loops(std::chrono::steady_clock::duration limit);

 private:
  ZoneRaftRegistry(std::filesystem::path base_path, std::uint64_t node_id,
                   std::optional<transport_primitives::TlsConfig> tls);

  // Persisted: the zone's directory must still exist once the slot is held (else "Zone '{}' not found").
  enum class SetupKind : std::uint8_t { Any, Persisted };
  std::expected<ZoneNode, transport_primitives::TransportError> setup_zone_as(
      std::string_view zone_id, ZoneRaftConfig config, std::vector<transport_primitives::PeerAddress> peers,
      const rt::Handle& runtime, bool as_learner, SetupKind kind);

  ZoneRaftConfig base_config() const;
  ZoneNode resident(const std::string& zone_id) const;
  std::expected<ZoneNode, transport_primitives::TransportError> setup_locked(
      const std::string& zone_id, ZoneRaftConfig config, std::vector<transport_primitives::PeerAddress> peers,
      const rt::Handle& runtime, bool as_learner);
  std::optional<std::string> fault(std::string_view zone_id, SetupStep step) const;
  StorageResult<VeskStore> open_store(const std::filesystem::path& file) const;
  // A zone's loop ended without being told to (its zone stopped after a fatal or lasting storage
  // error, `reason`): the zone leaves the resident table, stays hosted, is recorded as stopped
  // (for doctor) and is opened from disk again on its next use. False when the zone was no longer registered under this open (removed or shut
  // down meanwhile).
  bool loop_ended(const std::string& zone_id, const std::shared_ptr<void>& token, std::string_view reason);
  // The persisted-zone test of a name indexing took untested: run once, a failing name leaves
  // the hosted zones. None when the name was not waiting for it.
  std::optional<bool> settle_indexed(const std::string& zone_id) const;

  std::filesystem::path base_path_;
  std::uint64_t node_id_;
  std::shared_ptr<TlsSlot> tls_;

  util::ShardedMap<std::string, std::shared_ptr<ZoneEntry>> zones_;
  // Mutable: a const lookup may settle an indexed name (settle_indexed) and drop it.
  mutable util::ShardedMap<std::string, bool> hosted_zones_;
  // Names indexed but not yet tested. The test of a name runs under the mutex, so no caller sees
  // the name as hosted while another is still deciding it; the count lets lookups skip the lock.
  mutable std::mutex unverified_mu_;
  mutable std::unordered_set<std::string> unverified_;
  mutable std::atomic<std::size_t> unverified_count_{0};
  std::atomic<bool> stop_verifying_{false};
  ZoneOpTable zone_ops_;
  util::ShardedMap<std::string, std::chrono::steady_clock::time_point> recently_removed_;
  // Zones whose loop ended on its own: when, and whether it stopped again within the window of its
  // stop before; a lookup opens such a zone again only after the pause.
  struct StopSeen {
    std::chrono::steady_clock::time_point at;
    bool repeated = false;
  };
  static constexpr std::chrono::seconds kReopenPause{5};
  static constexpr std::chrono::seconds kRepeatedStopWindow{60};
  util::ShardedMap<std::string, StopSeen> stopped_at_;

  mutable std::shared_mutex settings_mu_;
  std::string self_address_;
  std::optional<std::filesystem::path> identity_dir_;
  std::atomic<std::uint64_t> election_tick_{10};
  std::optional<MaterializationContext> materialization_;
  std::vector<std::shared_ptr<OnMaterialized>> on_materialized_;
  std::vector<std::shared_ptr<OnMaterialized>> on_opening_;
  std::shared_ptr<std::vector<std::shared_ptr<OnMembership>>> on_membership_ =
      std::make_shared<std::vector<std::shared_ptr<OnMembership>>>();
  RegistryTimings timings_;
  std::function<std::optional<std::string>(std::string_view, SetupStep)> setup_fault_;
  std::function<StorageResult<VeskStore>(const std::filesystem::path&)> store_opener_;
  TransportSettings transport_settings_;
  std::mutex stopping_mu_;
  std::vector<std::shared_future<void>> stopping_;
};

// The registry as the node server's zone services see it. Joins on request run their loops on
// `runtime`.
std::shared_ptr<ZoneServiceRegistry> zone_service_registry(std::shared_ptr<ZoneRaftRegistry> registry,
                                                           rt::Handle runtime);

// ---- the zone manager's own writes and reads, blocking the calling thread ----
// Each runs its asynchronous part on `runtime` (rt::block_on_via), from plain threads and from
// runtime threads alike.

// Proposes SetMetadata(key, value): Success or Value is success; an Error result is a Raft error
// with its text; a lock or CAS result is InvalidState "unexpected propose result: {}".
std::expected<void, RaftError> propose_entry_row(const rt::Handle& runtime, ZoneConsensus& zone, std::string key,
                                                 std::string value);
// Adds `delta` to "__i_links_count__": the new count when the reply carries one (8 bytes), none
// for Success or an empty Value.
std::expected<std::optional<std::uint64_t>, RaftError> increment_links_count(const rt::Handle& runtime,
                                                                             ZoneConsensus& zone, std::uint64_t delta);
// The stored row (undecoded) under "/" or under the mount path as given; none when absent.
std::expected<std::optional<std::string>, RaftError> read_root_entry(const rt::Handle& runtime, ZoneConsensus& zone);
std::expected<std::optional<std::string>, RaftError> read_mount_entry(const rt::Handle& runtime, ZoneConsensus& zone,
                                                                      std::string_view mount_path);

}  // namespace torvi::raft
