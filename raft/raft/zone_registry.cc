/*
 * Keeps a node's raft zones: opens, creates, joins and removes them, runs one transport loop for
 * each, and hands out their nodes by id. A zone id may be hosted (known on disk) without being
 * resident (open); get_node turns the first into the second on first use, once arm_materialization
 * has supplied peers and a runtime. Setup and removal of one id exclude each other through its
 * slot in zone_ops_. A loop that ends reports to loop_ended, which a token ties to the open it
 * belongs to. The adapters near the end give services the same registry behind abstract
 * interfaces.
 */
#include "raft/raft/zone_registry.h"

// g++ 12 inlines Asio's frame allocation (a plain operator new behind the frame's own operator new)
// and then reports the frame's operator delete as mismatched; both are Asio's pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <mutex>
#include <future>
#include <set>
#include <thread>

#include "lib/rt/block_on.h"
#include "raft/identity.h"
#include "raft/raft/zone_persistence.h"
#include "raft/transport/client_pool.h"
#include "raft/transport/transport_loop.h"
#include "raft/zone_helpers.h"
#include "vesk/db.h"

namespace torvi::raft {

using transport_primitives::PeerAddress;
using transport_primitives::TransportError;

// Takes the zone's operation slot, trying once without waiting and then polling. Acquired means
// the caller now owns the slot and must erase it; with Resident or Busy the slot still belongs to
// whoever holds it. The resident callback lets a waiter leave early once the zone it wants is
// open.
OpSlotOutcome acquire_op_slot(ZoneOpTable& ops, const std::string& zone_id, ZoneOp op,
                              const std::function<bool()>& resident, const OpSlotTiming& timing) {
  if (ops.insert(zone_id, op)) return OpSlotOutcome::Acquired;
  // Callers include request handlers on the zone runtime's workers. Heartbeats for a zone being
  // opened arrive faster than the open ends, and every one of them waits here: asleep on the
  // workers they would take all of them, and the opening zone's own loop, which the open waits for,
  // could not run. The wait therefore hands its worker over while it sleeps.
  OpSlotOutcome outcome = OpSlotOutcome::Busy;
  rt::block_in_place([&] {
    const auto start = std::chrono::steady_clock::now();
    while (true) {
      // The slot is tried before resident() is asked, so Acquired does not mean that the zone is
      // closed: another setup may have just opened it and let go. Callers look once more after
      // getting the slot, as setup_zone_as does.
      if (ops.insert(zone_id, op)) {
        outcome = OpSlotOutcome::Acquired;
        return;
      }
      if (resident()) {
        outcome = OpSlotOutcome::Resident;
        return;
      }
      const auto elapsed = std::max(std::chrono::steady_clock::now() - start,
                                    std::chrono::steady_clock::duration::zero());
      // The elapsed time is cut to whole seconds and the comparison is strict. With a limit of 5
      // s, 5.9 s counts as 5 and the wait goes on; it ends at the first poll from 6 s on.
      if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) > timing.give_up_after) {
        // One last look, since the holder may have finished opening the zone after the check
        // above.
        outcome = resident() ? OpSlotOutcome::Resident : OpSlotOutcome::Busy;
        return;
      }
      std::this_thread::sleep_for(timing.poll);
    }
  });
  return outcome;
}

TransportError concurrent_op_error(std::string_view zone_id) {
  return TransportError::connection(fmt::format("Zone '{}' concurrent op in progress", zone_id));
}

// Corrects one wrong peer id by elimination. With members {1, 2, 3} and listed peers {1, 2, 9},
// only 3 is unlisted and only 9 is unknown, so peer 9 keeps its endpoint and becomes 3. The node's
// own id counts too: with listed peers {2, 9} and self 1, ids 1 and 3 are both left over and
// nothing changes.
void reconcile_peer_ids_from_conf_state(std::string_view zone_id, std::vector<PeerAddress>& peers,
                                        const consensus::ConfState& membership,
                                        std::uint64_t self_id) {
  std::set<std::uint64_t> named;
  for (const auto* ids : {&membership.voters, &membership.learners, &membership.voters_outgoing,
                          &membership.learners_next}) {
    named.insert(ids->begin(), ids->end());
  }
  // A replica with no stored membership names nobody, so there is nothing to compare the list with
  // and it stays as given.
  if (named.empty()) return;
  std::set<std::uint64_t> listed;
  for (const auto& p : peers) listed.insert(p.node_id);
  std::vector<std::uint64_t> only_named;
  std::vector<std::uint64_t> only_listed;
  // set_difference needs both ranges sorted, which is why the ids were gathered in std::set.
  std::set_difference(named.begin(), named.end(), listed.begin(), listed.end(),
                      std::back_inserter(only_named));
  std::set_difference(listed.begin(), listed.end(), named.begin(), named.end(),
                      std::back_inserter(only_listed));
  // One leftover on each side is the only case with a single possible pairing. With two unknown
  // peers and two unlisted members, any match would be a guess and could send one member's traffic
  // to another.
  if (only_named.size() != 1 || only_listed.size() != 1) return;
  for (auto it = peers.begin(); it != peers.end(); ++it) {
    auto& p = *it;
    if (p.node_id != only_listed[0]) continue;
    // The one id left is this node's own: the peer is not this zone's (the node's peers serve its
    // other zones), and the peer map would drop it under this node's id anyway.
    if (only_named[0] == self_id) {
      // Erasing makes the iterator invalid, so the function returns here instead of going on with
      // the loop.
      peers.erase(it);
      return;
    }
    spdlog::warn("Reconciled peer ID from persisted Raft ConfState zone={} old_id={} new_id={} endpoint={}",
                 zone_id, p.node_id, only_named[0], p.endpoint);
    p.node_id = only_named[0];
    return;
  }
}

// Builds the callback that copies a zone's membership, with addresses, into the identity file
// whenever it is called with a new ConfState. Without an identity directory it does nothing.
// Failures are only logged, because the entry that changed the membership has to be applied in
// either case.
ApplyCallback membership_callback(std::optional<std::filesystem::path> identity_dir,
                                  std::string zone_id, std::shared_ptr<SharedPeerMap> peers,
                                  std::uint64_t node_id, std::string self_address) {
  return [identity_dir = std::move(identity_dir), zone_id = std::move(zone_id),
          peers = std::move(peers), node_id, self_address = std::move(self_address)](
             const consensus::ConfState& conf, std::uint64_t) {
    if (!identity_dir) return;
    // Voters and learners of the new state are written down; the outgoing voters and the next
    // learners of a joint configuration are not added.
    std::vector<std::uint64_t> ids = conf.voters;
    ids.insert(ids.end(), conf.learners.begin(), conf.learners.end());
    // One copy of the map, so its lock is not held across the file work.
    const auto table = peers ? peers->snapshot() : PeerMap::Peers{};
    // The lookup answers nullopt both for an id the peer map lacks and for one whose target is
    // empty, so an empty string is not passed on as an address.
    auto members = identity::member_addresses(
        ids, node_id, self_address, [&](std::uint64_t id) -> std::optional<std::string> {
          auto it = table.find(id);
          if (it == table.end()) return std::nullopt;
          std::string target = it->second.grpc_target();
          if (target.empty()) return std::nullopt;
          return target;
        });
    // Set from inside the update's callback. If the update fails while this is still false, the
    // callback was not reached and the log speaks of a failed load; otherwise the write is what
    // failed.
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

// Waits until the replica has applied what it knows to be committed, up to timing.limit. Both
// indexes are read again on each round, so commits that arrive meanwhile move the goal. False
// means the limit passed, which is logged; the zone stays usable, though its reads may be behind.
bool wait_for_own_log_catch_up(std::string_view zone_id,
                               const std::function<std::uint64_t()>& commit_index,
                               const std::function<std::uint64_t()>& applied_index,
                               const CatchUpTiming& timing) {
  if (applied_index() >= commit_index()) return true;
  // The zone's loop applies on the runtime this wait may be running on: hand the worker over.
  bool caught_up = false;
  rt::block_in_place([&] {
    const auto deadline = std::chrono::steady_clock::now() + timing.limit;
    while (true) {
      // Commit is read before applied, so applied is compared with a mark no newer than itself. In
      // the other order, an entry committed and applied between the two reads would make a replica
      // that is up to date look behind.
      const std::uint64_t commit = commit_index();
      const std::uint64_t applied = applied_index();
      if (applied >= commit) {
        caught_up = true;
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        const auto secs = std::chrono::duration_cast<std::chrono::duration<double>>(timing.limit).count();
        spdlog::warn(
            "zone did not catch up with its own log within {}s; reads may observe partial state. "
            "Investigate the driver loop / state-machine apply backpressure for this zone. zone={} "
            "commit_index={} applied_index={}",
            secs, zone_id, commit, applied);
        return;
      }
      std::this_thread::sleep_for(timing.poll);
    }
  });
  return caught_up;
}


// ---- the registry ----

struct ZoneRaftRegistry::ZoneEntry {
  // The registry's own handle to the zone. Callers of get_node hold copies, so the zone object can
  // outlive its entry.
  ZoneNode node;
  // Disarmed before it is stored here, so dropping the entry at shutdown leaves the directory on
  // disk. remove_zone moves it into ZonePersistence::destroy to delete the files.
  std::optional<ZonePersistence> persistence;  // disarmed
  std::shared_ptr<SharedPeerMap> peers;
  // Guards the sends on the shutdown watch, since remove_zone and shutdown_all may signal the same
  // entry from different threads.
  std::mutex shutdown_mu;
  rt::WatchSender<bool> shutdown;
  // A shared future, because more than one party may wait for the loop's end: remove_zone through
  // the entry, and await_stopped_loops through the copy that shutdown_all puts aside.
  std::shared_future<void> transport_task;
  std::uint64_t node_id = 0;
  // Names this open of the zone to its loop's end notice.
  std::shared_ptr<void> token;

  void signal_shutdown() {
    std::lock_guard lock(shutdown_mu);
    shutdown.send(true);
  }
};

namespace {

TransportError conn(std::string text) { return TransportError::connection(std::move(text)); }

// Releases the zone's operation slot on every return path.
class OpSlotGuard {
 public:
  // Takes over a slot that was already acquired; it does not acquire one. Build it only after a
  // successful insert, because the destructor erases the id without asking who holds it.
  OpSlotGuard(ZoneOpTable& ops, std::string zone_id) : ops_(&ops), zone_id_(std::move(zone_id)) {}
  // A copy would release the slot twice, and the second erase could free it under another
  // operation that had taken it in between.
  OpSlotGuard(const OpSlotGuard&) = delete;
  OpSlotGuard& operator=(const OpSlotGuard&) = delete;
  ~OpSlotGuard() { ops_->erase(zone_id_); }

 private:
  ZoneOpTable* ops_;
  std::string zone_id_;
};

std::vector<std::uint8_t> key_bytes(std::string_view key) { return {key.begin(), key.end()}; }

// A zone whose loop was stopped by its owner applies nothing more, so its observers are dropped:
// one that holds the zone (itself, or through what it calls) would otherwise keep the zone and its
// databases open for the rest of the process. They are destroyed outside the list's lock, since
// letting go of one may unregister another.
void release_apply_observers(const std::shared_ptr<ApplyObservers>& observers) {
  if (!observers) return;
  std::vector<ApplyObservers::Item> items;
  std::vector<std::shared_ptr<const std::function<void()>>> on_restore;
  std::unique_lock lock(observers->mutex);
  items.swap(observers->items);
  on_restore.swap(observers->on_restore);
  lock.unlock();
}

}  // namespace

ZoneRaftRegistry::ZoneRaftRegistry(std::filesystem::path base_path, std::uint64_t node_id,
                                   std::optional<transport_primitives::TlsConfig> tls)
    : base_path_(std::move(base_path)), node_id_(node_id), tls_(std::make_shared<TlsSlot>()) {
  // One TLS slot is shared by pointer with the client configuration of each zone that gets opened,
  // so the zones do not carry settings of their own.
  tls_->set(std::move(tls));
}

std::shared_ptr<ZoneRaftRegistry> ZoneRaftRegistry::with_tls(std::filesystem::path base_path, std::uint64_t node_id,
                                                             std::optional<transport_primitives::TlsConfig> tls) {
  // The object must be owned by a shared_ptr: weak_from_this is what the loops and apply callbacks
  // use to reach the registry, and without such an owner it would give them an empty pointer.
  return std::shared_ptr<ZoneRaftRegistry>(new ZoneRaftRegistry(std::move(base_path), node_id, std::move(tls)));
}

// Dropping the entries drops each loop's shutdown sender, which ends the loop.
ZoneRaftRegistry::~ZoneRaftRegistry() = default;

// Takes effect for zones opened afterwards. An open copies the address into its loop and its
// identity callback, so zones already running keep the earlier one. The same holds for the
// identity directory.
void ZoneRaftRegistry::set_self_address(std::string address) {
  std::unique_lock lock(settings_mu_);
  self_address_ = std::move(address);
}

std::string ZoneRaftRegistry::self_address() const {
  std::shared_lock lock(settings_mu_);
  return self_address_;
}

void ZoneRaftRegistry::set_identity_dir(std::optional<std::filesystem::path> dir) {
  std::unique_lock lock(settings_mu_);
  identity_dir_ = std::move(dir);
}

std::optional<std::filesystem::path> ZoneRaftRegistry::identity_dir() const {
  std::shared_lock lock(settings_mu_);
  return identity_dir_;
}

std::optional<transport_primitives::TlsConfig> ZoneRaftRegistry::tls_config() const { return tls_->get(); }

void ZoneRaftRegistry::set_timings(RegistryTimings timings) {
  std::unique_lock lock(settings_mu_);
  timings_ = timings;
}

// Installs a hook that can make a step of setup_locked fail. When it returns text, the step that
// asks is not run and the open fails with that text in its error; nullopt lets the step go ahead.
void ZoneRaftRegistry::set_setup_fault(
    std::function<std::optional<std::string>(std::string_view zone_id, SetupStep step)> fault) {
  std::unique_lock lock(settings_mu_);
  setup_fault_ = std::move(fault);
}

// The opener stands in for VeskStore::open for both databases of a zone, the state machine's and
// the raft log's. An empty function brings the normal open back.
void ZoneRaftRegistry::set_store_opener(
    std::function<StorageResult<VeskStore>(const std::filesystem::path& file)> opener) {
  std::unique_lock lock(settings_mu_);
  store_opener_ = std::move(opener);
}

// Read once per open, so loops that are already running keep the settings they started with.
void ZoneRaftRegistry::set_transport_settings(TransportSettings settings) {
  std::unique_lock lock(settings_mu_);
  transport_settings_ = settings;
}

StorageResult<VeskStore> ZoneRaftRegistry::open_store(const std::filesystem::path& file) const {
  std::function<StorageResult<VeskStore>(const std::filesystem::path&)> opener;
  {
    std::shared_lock lock(settings_mu_);
    // The function is copied under the lock and called after it is released. Opening a file can
    // take long, and an opener that calls one of the setters here would otherwise block on itself.
    opener = store_opener_;
  }
  return opener ? opener(file) : VeskStore::open(file);
}

// Takes a zone out of the table after its loop ended and leaves a record of the stop. Returns
// false if the zone is no longer registered or has been opened again since, which the token shows.
// The id stays in hosted_zones_, so get_node can open the zone from disk later.
bool ZoneRaftRegistry::loop_ended(const std::string& zone_id, const std::shared_ptr<void>& token,
                                   std::string_view reason) {
  std::shared_ptr<ZoneEntry> taken;
  zones_.compute(zone_id, [&](std::optional<std::shared_ptr<ZoneEntry>>& slot) {
    if (slot && (*slot)->token == token) {
      // The entry is moved out and not destroyed here. Its last reference then goes when the
      // function returns, and not inside the table's callback, where closing a zone would run in
      // the middle of a table operation.
      taken = std::move(*slot);
      slot.reset();
    }
  });
  if (!taken) return false;  // removed or shut down meanwhile
  const auto now = std::chrono::steady_clock::now();
  const auto before = stopped_at_.get(zone_id);
  // A stop counts as repeated when the one before it lies less than kRepeatedStopWindow back. A
  // first stop, or one after a longer quiet time, is stored as not repeated, and get_node then
  // allows the next open at once.
  stopped_at_.upsert(zone_id, StopSeen{now, before && now - before->at < kRepeatedStopWindow});
  const std::string why = reason.empty() ? std::string("see the errors before") : std::string(reason);
  // Recorded before it is said: whoever reads the line finds the record.
  if (auto r = write_stopped_record(base_path_, zone_id, why); !r) {
    spdlog::warn("Failed to record the stop of zone '{}' for doctor: {}", zone_id, r.error().to_string());
  }
  spdlog::warn(
      "Zone '{}' stopped on its own on node {}: {}. Its files are closed; it is opened from disk again on its next "
      "use once the cause is gone (free space on the disk, write access to {}), or when the daemon restarts",
      zone_id, node_id_, why, (base_path_ / zone_id).string());
  return true;
}

std::optional<std::string> ZoneRaftRegistry::fault(std::string_view zone_id, SetupStep step) const {
  std::function<std::optional<std::string>(std::string_view, SetupStep)> f;
  {
    std::shared_lock lock(settings_mu_);
    f = setup_fault_;
  }
  return f ? f(zone_id, step) : std::nullopt;
}

// Looks in the table of open zones and nowhere else: it opens nothing, tests no directory, and
// gives null for a zone that is hosted but not open.
ZoneNode ZoneRaftRegistry::resident(const std::string& zone_id) const {
  auto node = zones_.read(zone_id, [](const std::shared_ptr<ZoneEntry>& e) { return e->node; });
  return node ? std::move(*node) : nullptr;
}

// The settings shared by the three ways to open a zone. Ticks last 10 ms, so a heartbeat every 3
// ticks goes out every 30 ms. Raft needs the election timeout to be longer than that, or followers
// would start elections against a live leader. election_tick_ is read at each open, so a change
// does not reach zones already running.
ZoneRaftConfig ZoneRaftRegistry::base_config() const {
  ZoneRaftConfig c;
  c.node_id = node_id_;
  c.tick_interval = std::chrono::milliseconds(10);
  c.election_tick = election_tick_.load();
  c.heartbeat_tick = 3;
  c.max_size_per_msg = 1048576;
  c.max_inflight_msgs = 256;
  return c;
}

// ---- zones on disk ----

std::expected<std::size_t, TransportError> ZoneRaftRegistry::index_persisted_zones() {
  // One listing and no lookup per directory: a node with many zones starts as fast as an empty
  // one. Each name is tested before anything relies on it (settle_indexed).
  auto scan = list_zone_dirs(base_path_);
  // Only names that were not hosted before are put on the list for testing, so a second listing
  // does not send zones already known back to it. The name is copied into hosted_zones_ first and
  // moved afterwards; the other order would insert a moved-from string.
  const auto take = [&](std::vector<std::string>& names) {
    std::lock_guard lock(unverified_mu_);
    for (auto& z : names) {
      if (hosted_zones_.insert(z, true)) unverified_.insert(std::move(z));
    }
    unverified_count_.store(unverified_.size());
  };
  if (!scan) {
    // A listing that broke off still counts for the names it had found: those zones can be used,
    // even though the caller gets the error.
    take(scan.error().found_before_error);
    return std::unexpected(conn(scan.error().message));
  }
  take(scan->zones);
  // This counts hosted ids whose directories have not been tested yet, so the number can drop
  // later as settle_indexed throws some of them out.
  const std::size_t n = hosted_zones_.size();
  spdlog::info("Indexed persisted zones (materialized on first access) hosted_zones={} base_path={}", n,
               base_path_.string());
  return n;
}

// Runs the postponed test of one indexed directory. Nullopt means the name was not waiting for a
// test, which says nothing about whether the zone exists; true or false is the result of a test
// made now. A failed test also takes the id out of hosted_zones_.
std::optional<bool> ZoneRaftRegistry::settle_indexed(const std::string& zone_id) const {
  // The atomic count spares lookups the mutex once nothing is left to test, which matters because
  // get_node and is_hosted come through here.
  if (unverified_count_.load() == 0) return std::nullopt;
  std::lock_guard lock(unverified_mu_);
  auto it = unverified_.find(zone_id);
  if (it == unverified_.end()) return std::nullopt;
  unverified_.erase(it);
  unverified_count_.store(unverified_.size());
  // The disk test runs under the lock on purpose. The name has already left the list, so without
  // the lock another thread could find nothing to test and read hosted_zones_ before a bad id was
  // erased from it.
  const bool persisted = is_persisted_zone(base_path_, zone_id);
  if (!persisted) hosted_zones_.erase(zone_id);
  return persisted;
}

// Tests the remaining names one by one until none are left or shutdown_all sets the stop flag. The
// lock is released between names, so lookups get their turn. The result counts the tests made by
// this call; a name that another thread settled first is not included.
std::size_t ZoneRaftRegistry::verify_indexed_zones() {
  std::size_t tested = 0;
  while (!stop_verifying_.load()) {
    std::string next;
    {
      std::lock_guard lock(unverified_mu_);
      if (unverified_.empty()) break;
      next = *unverified_.begin();
    }
    if (settle_indexed(next)) ++tested;
  }
  return tested;
}

// Allows get_node to open hosted zones on first use, with these peers and on this runtime. Without
// a list of allowed zones each hosted zone may be opened; an empty list allows none.
void ZoneRaftRegistry::arm_materialization(std::vector<PeerAddress> peers, rt::Handle runtime,
                                           std::optional<std::vector<std::string>> allowed_zones) {
  std::unique_lock lock(settings_mu_);
  materialization_ = MaterializationContext{std::move(runtime), std::move(peers), std::move(allowed_zones)};
}

// Stops further opens on first use. An open that has already copied the context runs to its end.
void ZoneRaftRegistry::disarm_materialization() {
  std::unique_lock lock(settings_mu_);
  materialization_.reset();
}

// Opens the given zones now, without consulting the list of allowed zones. Ids that break the id
// rule and ids without a persisted directory are skipped. The first zone that fails to open ends
// the call with its error, while the zones opened before it stay open. A zone that was open
// already counts as opened.
std::expected<std::size_t, TransportError> ZoneRaftRegistry::materialize_now(const std::vector<std::string>& zone_ids,
                                                                             const std::vector<PeerAddress>& peers,
                                                                             const rt::Handle& runtime) {
  std::size_t opened = 0;
  for (const auto& z : zone_ids) {
    if (!check_zone_id(z)) continue;
    // An indexed name is tested once, here or wherever it is first used.
    const auto settled = settle_indexed(z);
    if (!(settled ? *settled : is_persisted_zone(base_path_, z))) continue;
    // The directory may have appeared without ever being indexed, so the id is made known as
    // hosted before the open.
    hosted_zones_.insert(z, true);
    auto r = open_persisted_zone(z, peers, runtime);
    if (!r) return std::unexpected(std::move(r.error()));
    ++opened;
  }
  return opened;
}

// Callbacks are held by shared_ptr so that a caller can copy the list under the lock and run them
// without it. A callback may therefore register another one without a deadlock.
void ZoneRaftRegistry::add_on_membership(OnMembership callback) {
  std::unique_lock lock(settings_mu_);
  on_membership_->push_back(std::make_shared<OnMembership>(std::move(callback)));
}

// These run at the end of an open, when the zone is already in the table but its operation slot is
// still held. Looking the zone up from the callback works; trying to remove it there is refused as
// a concurrent operation.
void ZoneRaftRegistry::add_on_materialized(OnMaterialized callback) {
  std::unique_lock lock(settings_mu_);
  on_materialized_.push_back(std::make_shared<OnMaterialized>(std::move(callback)));
}

// These run before the zone's loop starts and before it is in the table, so a callback should use
// the handle it is given. Asking the registry for the same zone may end up waiting for the slot
// that this very open holds.
void ZoneRaftRegistry::add_on_opening(OnMaterialized callback) {
  std::unique_lock lock(settings_mu_);
  on_opening_.push_back(std::make_shared<OnMaterialized>(std::move(callback)));
}

// ---- opening ----

std::expected<ZoneNode, TransportError> ZoneRaftRegistry::create_zone(std::string_view zone_id,
                                                                       const std::vector<PeerAddress>& peers,
                                                                       const rt::Handle& runtime) {
  if (auto ok = check_zone_id(zone_id); !ok) return std::unexpected(std::move(ok.error()));
  // Creating the zone on purpose ends its time as recently removed, whether or not the setup
  // succeeds. join_zone does the same, while open_persisted_zone clears the mark only after a
  // successful open.
  recently_removed_.erase(std::string(zone_id));
  ZoneRaftConfig config = base_config();
  for (const auto& p : peers) {
    // The node itself is left out of the configured peer ids, though the full list is still passed
    // on for the peer map.
    if (p.node_id != node_id_) config.peers.push_back(p.node_id);
  }
  config.self_address = self_address();
  // This is the one way in that allows a bootstrap. Opening from disk and joining both skip it, so
  // that they do not start a second, separate group under an id that already has one.
  config.skip_bootstrap = false;
  return setup_zone(zone_id, std::move(config), peers, runtime, false);
}

std::expected<ZoneNode, TransportError> ZoneRaftRegistry::open_persisted_zone(std::string_view zone_id,
                                                                               const std::vector<PeerAddress>& peers,
                                                                               const rt::Handle& runtime) {
  if (auto ok = check_zone_id(zone_id); !ok) return std::unexpected(std::move(ok.error()));
  ZoneRaftConfig config = base_config();
  config.skip_bootstrap = true;
  // The role comes from the identity file, because setup_locked writes the role it is given back
  // there. Without this lookup, reopening a learner would turn its entry into a voter's. With no
  // directory, no readable file or no entry for the zone, it is taken as a voter.
  bool as_learner = false;
  if (auto dir = identity_dir()) {
    if (auto loaded = identity::load(*dir)) {
      for (const auto& z : loaded->zones) {
        if (z.zone_id == zone_id) as_learner = z.as_role == identity::Role::Learner;
      }
    }
  }
  auto handle = setup_zone_as(zone_id, std::move(config), peers, runtime, as_learner, SetupKind::Persisted);
  if (!handle) return handle;
  recently_removed_.erase(std::string(zone_id));
  CatchUpTiming timing;
  {
    std::shared_lock lock(settings_mu_);
    timing = timings_.catch_up;
  }
  const ZoneNode& h = *handle;
  // The result is dropped on purpose: a replica that is still behind after the limit is returned
  // all the same, and the wait has logged it.
  wait_for_own_log_catch_up(zone_id, [&] { return h->commit_index(); }, [&] { return h->last_applied(); }, timing);
  return handle;
}

std::expected<ZoneNode, TransportError> ZoneRaftRegistry::join_zone(std::string_view zone_id,
                                                                     const std::vector<PeerAddress>& peers,
                                                                     const rt::Handle& runtime, bool as_learner) {
  if (auto ok = check_zone_id(zone_id); !ok) return std::unexpected(std::move(ok.error()));
  recently_removed_.erase(std::string(zone_id));
  ZoneRaftConfig config = base_config();
  // The peers given here go to the peer map only; the configuration gets no peer ids and no
  // bootstrap.
  config.skip_bootstrap = true;
  return setup_zone(zone_id, std::move(config), peers, runtime, as_learner);
}

std::expected<ZoneNode, TransportError> ZoneRaftRegistry::setup_zone(std::string_view zone_id_view,
                                                                      ZoneRaftConfig config,
                                                                      std::vector<PeerAddress> peers,
                                                                      const rt::Handle& runtime, bool as_learner) {
  // SetupKind::Any lets a missing directory be created, whereas Persisted refuses it as a zone
  // that is gone.
  return setup_zone_as(zone_id_view, std::move(config), std::move(peers), runtime, as_learner, SetupKind::Any);
}

std::expected<ZoneNode, TransportError> ZoneRaftRegistry::setup_zone_as(std::string_view zone_id_view,
                                                                         ZoneRaftConfig config,
                                                                         std::vector<PeerAddress> peers,
                                                                         const rt::Handle& runtime, bool as_learner,
                                                                         SetupKind kind) {
  // No path is formed for an id the zone-id rule refuses.
  if (auto ok = check_zone_id(zone_id_view); !ok) return std::unexpected(std::move(ok.error()));
  const std::string zone_id(zone_id_view);
  config.node_id = node_id_;
  // An open zone is returned as it is. The peers, role and configuration of this call are then
  // ignored.
  if (auto h = resident(zone_id)) return h;
  // An indexed directory not tested yet gets its test first (a tombstoned one is deleted), as if
  // indexing had run it.
  (void)settle_indexed(zone_id);
  OpSlotTiming slot_timing;
  {
    std::shared_lock lock(settings_mu_);
    slot_timing = timings_.op_slot;
  }
  switch (acquire_op_slot(zone_ops_, zone_id, ZoneOp::Setup, [&] { return zones_.contains(zone_id); }, slot_timing)) {
    case OpSlotOutcome::Acquired:
      break;
    case OpSlotOutcome::Resident:
      // The zone was open a moment ago but may have been taken out since. The caller then gets the
      // concurrent-operation error and not a null node disguised as success.
      if (auto h = resident(zone_id)) return h;
      return std::unexpected(concurrent_op_error(zone_id));
    case OpSlotOutcome::Busy:
      return std::unexpected(concurrent_op_error(zone_id));
  }
  OpSlotGuard slot(zone_ops_, zone_id);
  // Another setup may have finished between the first check and getting the slot. Going on would
  // open the same files a second time.
  if (auto h = resident(zone_id)) return h;
  // The caller saw the zone hosted before it got the slot; a removal may have run to its end in
  // between and deleted the directory. Opening "from disk" must then not found an empty zone in
  // the removed one's place. (A tombstoned directory is refused below, and left as it is.)
  if (kind == SetupKind::Persisted) {
    std::error_code ec;
    // Only a clear "not found" ends the open here. Any other trouble with the path is left to
    // setup_locked, so a passing error does not make the node forget that it hosts the zone.
    if (std::filesystem::symlink_status(base_path_ / zone_id, ec).type() == std::filesystem::file_type::not_found) {
      hosted_zones_.erase(zone_id);
      return std::unexpected(conn(fmt::format("Zone '{}' not found", zone_id)));
    }
  }
  return setup_locked(zone_id, std::move(config), std::move(peers), runtime, as_learner);
}

std::expected<ZoneNode, TransportError> ZoneRaftRegistry::setup_locked(const std::string& zone_id,
                                                                        ZoneRaftConfig config,
                                                                        std::vector<PeerAddress> peers,
                                                                        const rt::Handle& runtime, bool as_learner) {
  // remove_zone writes the tombstone before it deletes anything, so a directory that has one may
  // be half deleted and must not be opened as a zone.
  if (ZonePersistence::has_tombstone(base_path_, zone_id)) {
    return std::unexpected(conn(fmt::format("Zone '{}' has a pending tombstone; cleanup before recreate", zone_id)));
  }
  // Declared first so that it goes last: the databases close before a new directory is removed.
  std::optional<ZonePersistence> persistence;
  {
    std::error_code ec;
    const auto path = base_path_ / zone_id;
    // symlink_status does not follow links, so a dangling link counts as existing. A path whose
    // status cannot be read takes the create branch, whose own error then reaches the caller.
    const bool exists = std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found &&
                        !ec;
    if (exists) {
      auto opened = ZonePersistence::open(base_path_, zone_id);
      if (!opened) {
        return std::unexpected(
            conn(fmt::format("Failed to open existing zone dir for '{}': {}", zone_id, opened.error().to_string())));
      }
      persistence.emplace(std::move(*opened));
    } else {
      auto created = ZonePersistence::create(base_path_, zone_id);
      if (!created) {
        return std::unexpected(
            conn(fmt::format("Failed to create zone dir for '{}': {}", zone_id, created.error().to_string())));
      }
      persistence.emplace(std::move(*created));
    }
  }
  const auto& dir = persistence->zone_path();

  if (auto f = fault(zone_id, SetupStep::OpenStore)) return std::unexpected(conn("Failed to open store: " + *f));
  auto store = open_store(dir / kStateMachineFile);
  if (!store) return std::unexpected(conn("Failed to open store: " + store.error().to_string()));

  if (auto f = fault(zone_id, SetupStep::OpenRaftStorage)) {
    return std::unexpected(conn("Failed to open raft storage: " + *f));
  }
  // The raft log lives in a database of its own, apart from the state machine's. The lambda is
  // called on the spot so that failing to open the file and failing to build the storage on it end
  // in one error check.
  auto storage = [&]() -> std::expected<std::unique_ptr<RaftStorage>, RaftError> {
    auto raft_store = open_store(dir / kRaftDir / "raft.vesk");
    if (!raft_store) return std::unexpected(RaftError::from(raft_store.error()));
    return RaftStorage::create(std::move(*raft_store));
  }();
  if (!storage) return std::unexpected(conn("Failed to open raft storage: " + storage.error().to_string()));

  if (auto state = (*storage)->initial_state()) {
    // Addresses are settled in order of trust: first a wrong id in the given list is corrected,
    // then the recorded addresses replace the given ones, and last the other open zones fill what
    // is still missing. Correcting after the record was merged in would compare against a list
    // that no longer is the caller's.
    reconcile_peer_ids_from_conf_state(zone_id, peers, state->conf_state, node_id_);
    // Where the members were last known to listen, as this replica recorded it: the entries that
    // carried their addresses may be compacted away, and the operator's peer list names only the
    // node this one joined through. The record wins over that list for the ids it names.
    if (auto recorded = (*storage)->member_addresses(); recorded && !recorded->empty()) {
      const bool tls = tls_->enabled();
      for (const auto& [id, text] : *recorded) {
        if (id == node_id_) continue;
        auto parsed = PeerAddress::parse(text, tls, false);
        // A recorded address that does not parse is skipped, and the id keeps the address from the
        // given list if it had one. The old entry is erased only after a good parse, so each
        // recorded id ends up with one address.
        if (!parsed) continue;
        parsed->node_id = id;
        std::erase_if(peers, [&](const PeerAddress& p) { return p.node_id == id; });
        peers.push_back(std::move(*parsed));
      }
    }
    // Members this open was given no address for: the node's other zones may know where they are.
    for (const auto* ids : {&state->conf_state.voters, &state->conf_state.learners}) {
      for (std::uint64_t id : *ids) {
        if (id == node_id_ || std::any_of(peers.begin(), peers.end(), [&](const auto& p) { return p.node_id == id; })) {
          continue;
        }
        zones_.for_each([&](const std::string&, const std::shared_ptr<ZoneEntry>& e) {
          // Asked again inside the loop because for_each goes on after a match. Without it, three
          // zones that know the member would add it three times.
          if (std::any_of(peers.begin(), peers.end(), [&](const auto& p) { return p.node_id == id; })) return;
          if (e && e->peers) {
            if (auto known = e->peers->get(id)) peers.push_back(*known);
          }
        });
      }
    }
  }

  if (auto f = fault(zone_id, SetupStep::CreateStateMachine)) {
    return std::unexpected(conn("Failed to create state machine: " + *f));
  }
  auto sm = FullStateMachine::create(*store);
  if (!sm) return std::unexpected(conn("Failed to create state machine: " + sm.error().to_string()));

  // Index 0 stands for no snapshot, and one without data has nothing to restore. A snapshot that
  // is there but cannot be read back fails the open, since the zone would otherwise run without
  // the lock state it holds.
  if (auto snap = (*storage)->snapshot(0); snap && snap->metadata.index != 0 && !snap->data.empty()) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(snap->data.data());
    // Only the lock table when the stored tables are already past the image: a whole restore would
    // rewind rows written after the snapshot, and last-writer-wins rows are in no log to replay.
    if (auto r = sm->rehydrate_from_snapshot({data, snap->data.size()}); !r) {
      return std::unexpected(conn(fmt::format("Failed to rehydrate state machine from stored snapshot at index {}: {}",
                                              snap->metadata.index, r.error().to_string())));
    }
    spdlog::info("Rehydrated advisory lock state from stored snapshot on startup zone={} snapshot_index={} "
                 "snapshot_term={}",
                 zone_id, snap->metadata.index, snap->metadata.term);
  }

  // Stays null for a passive replica, which is given no replication log.
  std::shared_ptr<ReplicationLog> rlog;
  if (!config.passive) {
    if (auto f = fault(zone_id, SetupStep::CreateReplicationLog)) {
      return std::unexpected(conn("Failed to create ReplicationLog: " + *f));
    }
    auto opened = ReplicationLog::open(*store, node_id_);
    if (!opened) return std::unexpected(conn("Failed to create ReplicationLog: " + opened.error().to_string()));
    rlog = std::make_shared<ReplicationLog>(std::move(*opened));
  }

  if (auto f = fault(zone_id, SetupStep::CreateConsensus)) {
    return std::unexpected(conn("Failed to create ZoneConsensus: " + *f));
  }
  auto built = ZoneConsensus::create(std::move(config), std::move(*storage), std::move(*sm), std::move(rlog));
  if (!built) return std::unexpected(conn("Failed to create ZoneConsensus: " + built.error().to_string()));
  // The consensus comes in two halves. The handle is shared by everybody who uses the zone, while
  // the driver goes to the transport loop and has no other owner.
  ZoneNode handle = std::move(built->handle);
  std::unique_ptr<ZoneConsensusDriver> driver = std::move(built->driver);
  // The zone removed this node before: the replica keeps refusing it until the node is a member
  // again, so that it never answers from the state it was left with.
  const auto recorded = read_removal_record(base_path_, zone_id);
  if (const auto removed_at = handle->settle_removal(recorded)) {
    // The file is written only when the index differs. With 40 recorded and 55 settled, 55 is
    // written; with 40 on both sides the file is left alone.
    if (recorded != removed_at) {
      if (auto w = write_removal_record(base_path_, zone_id, *removed_at); !w) {
        spdlog::warn("Failed to record the zone's membership of this node zone={} removed=true error={}", zone_id,
                     w.error().to_string());
      }
    }
    spdlog::warn("Zone '{}' removed this node (index={}); it refuses the zone until it joins it again", zone_id,
                 *removed_at);
  } else if (recorded) {
    if (auto w = clear_removal_record(base_path_, zone_id); !w) {
      spdlog::warn("Failed to record the zone's membership of this node zone={} removed=false error={}", zone_id,
                   w.error().to_string());
    }
    spdlog::info("Zone '{}' counts this node as a member past its recorded removal (index={}); it serves the zone",
                 zone_id, *recorded);
  }
  // The base path is captured by value and not through the registry, because the loop that runs
  // this callback may outlive the registry.
  driver->set_removal_cb([base = base_path_, zone_id](bool removed, std::uint64_t index) {
    auto r = removed ? write_removal_record(base, zone_id, index) : clear_removal_record(base, zone_id);
    if (!r) {
      spdlog::warn("Failed to record the zone's membership of this node zone={} removed={} error={}", zone_id,
                   removed, r.error().to_string());
    }
  });

  PeerMap::Peers keyed;
  // If an id appears twice in the list, the later entry wins.
  for (auto& p : peers) keyed.insert_or_assign(p.node_id, p);
  // One map is shared by the driver, the loop, request forwarding, the identity callback and the
  // registry entry, so an address that learn_peer_address adds later reaches all of them.
  auto peer_map = std::make_shared<SharedPeerMap>(PeerMap::with_peers(node_id_, std::move(keyed)));
  driver->set_peer_map(peer_map);
  driver->set_peer_tls(tls_->enabled());

  const auto identity_dir = this->identity_dir();
  const std::string self = self_address();
  if (identity_dir) {
    bool loaded = false;
    // The zone and the role are noted before the loop starts. A failure is logged and the open
    // goes on.
    auto r = identity::update(*identity_dir, [&](const identity::Identity& current) {
      loaded = true;
      return identity::persist_zone_intent(*identity_dir, current, zone_id,
                                           as_learner ? identity::Role::Learner : identity::Role::Voter);
    });
    if (!r && !loaded) {
      spdlog::warn("identity load failed before intent persist — setup continues zone={} error={}", zone_id, r.error());
    } else if (!r) {
      spdlog::warn("identity persist_zone_intent failed — setup continues zone={} error={}", zone_id, r.error());
    }
  }
  // The identity file first, then whoever listens (listeners added later are heard too).
  driver->set_apply_cb([identity_cb = membership_callback(identity_dir, zone_id, peer_map, node_id_, self),
                        weak = weak_from_this(), zone_id](const consensus::ConfState& conf, std::uint64_t self_id) {
    identity_cb(conf, self_id);
    // The registry is held weakly. It ends the loops when it is destroyed, so a loop that owned it
    // would keep it alive and neither would ever end.
    auto registry = weak.lock();
    if (!registry) return;
    std::vector<std::shared_ptr<OnMembership>> listeners;
    {
      std::shared_lock lock(registry->settings_mu_);
      // The list is copied so that listeners run without the settings lock, which a listener may
      // need for its own calls into the registry.
      listeners = *registry->on_membership_;
    }
    for (const auto& l : listeners) (*l)(zone_id, conf);
  });

  ClientConfig client;
  client.tls_slot = tls_;
  handle->enable_forwarding(client, peer_map, zone_id);
  TransportSettings loop_settings;
  {
    std::shared_lock lock(settings_mu_);
    loop_settings = transport_settings_;
  }
  auto loop = std::make_unique<TransportLoop>(std::move(driver), peer_map, RaftClientPool::with_config(client),
                                              loop_settings);
  loop->zone_id = zone_id;
  loop->self_address = self;
  {
    std::vector<std::shared_ptr<OnMaterialized>> opening;
    {
      std::shared_lock lock(settings_mu_);
      opening = on_opening_;
    }
    // The driver has not run yet, so what these callbacks attach is in place before the loop
    // applies its first entry.
    for (const auto& cb : opening) (*cb)(zone_id, handle);
  }
  auto [shutdown_tx, shutdown_rx] = rt::make_watch(false);
  // Only the pointer's identity matters, not the number in it. The task keeps a copy, so the
  // address cannot be reused by a later open while this loop can still report its end.
  auto token = std::make_shared<int>(0);
  // Ends with a notice to the registry (when it still exists), so that a zone that stopped on
  // its own does not stay registered as a zone nobody drives. The zone lets go of its observers
  // whichever way it stopped. One that stopped on its own also closes its state database first:
  // handles of it are held all over the node (stores, locks, hooks), and while any of them kept
  // the file open the zone could never be opened again.
  auto task = runtime
                  .spawn([loop = std::move(loop), rx = std::move(shutdown_rx), weak = weak_from_this(), zone_id,
                          token, observers = handle->observers(), weak_handle = std::weak_ptr<ZoneConsensus>(handle),
                          weak_db = std::weak_ptr<vesk::Database>(store->database())]() mutable
                        -> asio::awaitable<void> {
                    // Fetched before the loop is moved into run, because it is needed after the
                    // loop object has gone.
                    auto reason = loop->stop_reason();
                    co_await TransportLoop::run(std::move(loop), std::move(rx));
                    release_apply_observers(observers);
                    // An empty reason means the loop was told to stop. Its owner then decides
                    // about the files, and the database is not closed from here.
                    if (!reason->empty()) {
                      // Handle and database are held weakly so that the running task does not
                      // itself keep a dropped zone open. If the zone still exists, the close goes
                      // through it; otherwise whatever is left of the database is closed directly.
                      auto db = weak_db.lock();
                      if (auto h = weak_handle.lock()) {
                        auto closing = h->close_state_store(std::move(db));
                        co_await std::move(closing);
                      } else if (db) {
                        (void)db->close();
                      }
                    }
                    if (auto registry = weak.lock()) registry->loop_ended(zone_id, token, *reason);
                  })
                  .share();

  const std::size_t peer_count = peer_map->snapshot().size();
  spdlog::info("Zone '{}' registered (local_node_id={}, peers={})", zone_id, node_id_, peer_count);
  // From here on the directory is kept. The error returns above drop the persistence while it is
  // still armed, which removes a directory this call had created, so a failed setup leaves no
  // empty zone behind.
  persistence->disarm();

  auto entry = std::make_shared<ZoneEntry>();
  entry->node = handle;
  entry->persistence = std::move(persistence);
  entry->peers = std::move(peer_map);
  entry->shutdown = std::move(shutdown_tx);
  entry->transport_task = task;
  entry->node_id = node_id_;
  entry->token = token;
  zones_.upsert(zone_id, std::move(entry));
  hosted_zones_.insert(zone_id, true);
  // A loop that ended before its zone was registered found nothing to take out.
  if (task.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    // The loop's own notice may have come just after the zone was registered. The token check lets
    // one of the two calls take the entry, and the other finds nothing to do.
    loop_ended(zone_id, token, "its loop ended while the zone was being opened");
  } else {
    // The earlier stop is forgotten only once the zone is registered with a loop that is still
    // running.
    if (auto cleared = clear_stopped_record(base_path_, zone_id); !cleared) {
      spdlog::warn("Failed to clear the record of an earlier stop zone={} error={}", zone_id,
                   cleared.error().to_string());
    }
  }

  std::vector<std::shared_ptr<OnMaterialized>> callbacks;
  {
    std::shared_lock lock(settings_mu_);
    callbacks = on_materialized_;
  }
  for (const auto& cb : callbacks) (*cb)(zone_id, handle);
  return handle;
}

// ---- lookups ----

ZoneNode ZoneRaftRegistry::get_node(std::string_view zone_id_view) {
  // Gives the zone's node and opens a hosted zone if need be, which can block the calling thread
  // for the whole recovery. Null does not prove that the zone is absent: it is also the answer
  // when opening is not armed or not allowed, when the zone is held back after repeated stops, and
  // when the open failed.
  std::string zone_id(zone_id_view);
  if (auto h = resident(zone_id)) return h;
  (void)settle_indexed(zone_id);
  if (!hosted_zones_.contains(zone_id)) return nullptr;
  // A zone that stops again soon after it was opened again is not opened at once once more: while
  // its cause lasts (a disk still full) each open would stop at the next write, and every open
  // costs a recovery of its files. The first open after a stop is not held back.
  if (auto stop = stopped_at_.get(zone_id);
      stop && stop->repeated && std::chrono::steady_clock::now() - stop->at < kReopenPause) {
    // For example, a zone stops, is opened again and stops once more within the window. The second
    // stop is marked as repeated, and calls get null until kReopenPause has passed since it; then
    // one open is tried again.
    return nullptr;
  }
  std::optional<MaterializationContext> ctx;
  {
    std::shared_lock lock(settings_mu_);
    if (!materialization_) return nullptr;
    if (materialization_->allowed_zones &&
        std::find(materialization_->allowed_zones->begin(), materialization_->allowed_zones->end(), zone_id) ==
            materialization_->allowed_zones->end()) {
      spdlog::debug("zone is hosted but this process may not materialize it (load policy) zone={}", zone_id);
      return nullptr;
    }
    // The context is copied because the open below takes the settings lock itself, and locking a
    // shared mutex twice on one thread is undefined. The copy also survives a disarm that happens
    // during the open.
    ctx.emplace(MaterializationContext{materialization_->runtime, materialization_->peers, std::nullopt});
  }
  auto opened = open_persisted_zone(zone_id, ctx->peers, ctx->runtime);
  if (!opened) {
    spdlog::error("Failed to materialize a hosted zone — it will read as absent zone={} error={}", zone_id,
                  opened.error().to_string());
    // The id stays hosted unless the open found its directory gone, so the next call tries again.
    return nullptr;
  }
  spdlog::info("Zone materialized on first access zone={}", zone_id);
  return std::move(*opened);
}

// Answers for open zones only, with a copy that later changes to the peer map do not touch.
std::optional<PeerMap::Peers> ZoneRaftRegistry::get_peers(std::string_view zone_id) const {
  return zones_.read(std::string(zone_id), [](const std::shared_ptr<ZoneEntry>& e) { return e->peers->snapshot(); });
}

// Stores the address a peer was heard from. Returns true only if the named zone's map changed; a
// zone that is not open, id 0, an empty address and an address that does not parse all give false.
bool ZoneRaftRegistry::learn_peer_address(std::string_view zone_id, std::uint64_t node_id, std::string_view address) {
  if (node_id == 0 || address.empty()) return false;
  const bool tls = tls_->enabled();
  auto changed = zones_.read(std::string(zone_id), [&](const std::shared_ptr<ZoneEntry>& e) {
    // Every message carries its sender's address: the one already known is recognised without
    // parsing it again.
    if (e->peers->known_as(node_id, address, tls)) return false;
    auto parsed = PeerAddress::parse(address, tls, true);
    if (!parsed) return false;
    // The stored address names the id it was learned for.
    parsed->node_id = node_id;
    if (auto known = e->peers->get(node_id); known && *known == *parsed) return false;
    return e->peers->insert(node_id, std::move(*parsed));
  });
  // The node's other zones that count it as a member but never learned where it is (after a
  // restart, a zone whose learners never speak first would otherwise never reach them) take the
  // address too.
  std::optional<PeerAddress> parsed;
  // Other zones are visited only when the address was new to this one, so the usual repeated
  // message costs a single lookup. The text is parsed again because the first result was moved
  // into the zone's map.
  if (changed.value_or(false)) {
    if (auto p = PeerAddress::parse(address, tls, true)) parsed = std::move(*p);
  }
  if (parsed) {
    parsed->node_id = node_id;
    zones_.for_each([&](const std::string& other, const std::shared_ptr<ZoneEntry>& e) {
      // This only fills gaps. An address the other zone already has stays, even if it differs from
      // the new one.
      if (other == zone_id || !e || !e->node || e->peers->get(node_id)) return;
      if (!e->node->has_member(node_id)) return;
      e->peers->insert(node_id, *parsed);
      spdlog::info("peer address learned from another zone zone={} peer_node_id={} peer_addr={}", other, node_id,
                   parsed->grpc_target());
    });
  }
  return changed.value_or(false);
}

std::vector<std::string> ZoneRaftRegistry::list_zones() const {
  // Directories still waiting for their test are tested first, so that a deleted zone's leftovers
  // are not listed. The first call after indexing may therefore touch the disk once per zone. The
  // names are copied out because settle_indexed takes the same lock.
  if (unverified_count_.load() != 0) {
    std::vector<std::string> untested;
    {
      std::lock_guard lock(unverified_mu_);
      untested.assign(unverified_.begin(), unverified_.end());
    }
    for (const auto& z : untested) (void)settle_indexed(z);
  }
  std::vector<std::string> out;
  hosted_zones_.for_each([&](const std::string& z, bool) { out.push_back(z); });
  return out;
}

std::vector<std::string> ZoneRaftRegistry::resident_zones() const {
  std::vector<std::string> out;
  zones_.for_each([&](const std::string& z, const std::shared_ptr<ZoneEntry>&) { out.push_back(z); });
  return out;
}

bool ZoneRaftRegistry::is_hosted(std::string_view zone_id_view) const {
  const std::string zone_id(zone_id_view);
  (void)settle_indexed(zone_id);
  // True also for a zone that is on disk but not open; this call does not open it.
  return hosted_zones_.contains(zone_id);
}

// ---- removal ----

asio::awaitable<std::expected<void, TransportError>> ZoneRaftRegistry::remove_zone(std::string zone_id) {
  if (auto ok = check_zone_id(zone_id); !ok) co_return std::unexpected(std::move(ok.error()));
  // Unlike a setup, a removal does not wait for the slot: it tries once and leaves the retry to
  // the caller.
  if (!zone_ops_.insert(zone_id, ZoneOp::Remove)) {
    co_return std::unexpected(conn(fmt::format("Zone '{}' concurrent op in progress; retry remove shortly", zone_id)));
  }
  OpSlotGuard slot(zone_ops_, zone_id);
  // Only an open zone is found here; one that is merely hosted gives "not found". Taking the entry
  // out first means no new caller can get the zone while it is being torn down.
  auto taken = zones_.erase(zone_id);
  if (!taken) co_return std::unexpected(conn(fmt::format("Zone '{}' not found", zone_id)));
  std::shared_ptr<ZoneEntry> entry = std::move(*taken);
  recently_removed_.upsert(zone_id, std::chrono::steady_clock::now());
  const bool was_hosted = hosted_zones_.erase(zone_id).has_value();
  // Writing the tombstone is the point of no return. Until it succeeds the loop is still running,
  // so a failure only has to put the entry, the removal mark and the hosted id back. Afterwards
  // the zone counts as removed even if the process ends halfway.
  if (auto written = entry->persistence->write_tombstone(); !written) {
    zones_.upsert(zone_id, entry);
    recently_removed_.erase(zone_id);
    if (was_hosted) hosted_zones_.insert(zone_id, true);
    co_return std::unexpected(
        conn(fmt::format("Failed to write tombstone for zone '{}': {}", zone_id, written.error().to_string())));
  }
  entry->signal_shutdown();
  std::chrono::steady_clock::duration poll;
  {
    std::shared_lock lock(settings_mu_);
    poll = timings_.loop_end_poll;
  }
  if (entry->transport_task.valid()) {
    // Polls with an awaitable sleep instead of blocking on the future, since the loop may need the
    // very worker this coroutine runs on.
    while (entry->transport_task.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      co_await rt::sleep_for(poll);
    }
    try {
      // The loop has already ended; get() is called to bring out an exception it ended with. That
      // is logged and the removal goes on, because the tombstone is already written.
      entry->transport_task.get();
    } catch (const std::exception& e) {
      spdlog::warn("Transport loop task failed during remove_zone; continuing with destroy zone={} error={}", zone_id,
                   e.what());
    } catch (...) {
      spdlog::warn("Transport loop task failed during remove_zone; continuing with destroy zone={} error=unknown",
                   zone_id);
    }
  }
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  // The registry lets go of its own handle before the files are deleted. Callers may still hold
  // theirs.
  entry->node.reset();
  if (auto destroyed = ZonePersistence::destroy(std::move(*entry->persistence)); !destroyed) {
    // The removal still counts as successful. The tombstone keeps the directory from being opened
    // again until a later test of it cleans it up.
    spdlog::warn("Failed to delete zone dir; tombstone preserved for startup cleanup zone={} error={}", zone_id,
                 destroyed.error().to_string());
  }
  entry->persistence.reset();
  spdlog::info("Zone '{}' removed", zone_id);
  co_return std::expected<void, TransportError>{};
}

std::expected<void, TransportError> ZoneRaftRegistry::remove_zone_blocking(std::string zone_id,
                                                                           const rt::Handle& runtime) {
  // The id is captured by reference, which holds because this call does not return before the
  // coroutine has ended.
  return rt::block_on_via(runtime, [&]() { return remove_zone(zone_id); });
}

// Gives the time of a removal until the zone is created, joined, opened again or forget_removal is
// called. Nullopt covers both never removed and no longer remembered.
std::optional<std::chrono::steady_clock::time_point> ZoneRaftRegistry::removed_at(std::string_view zone_id) const {
  return recently_removed_.get(std::string(zone_id));
}

void ZoneRaftRegistry::forget_removal(std::string_view zone_id) { recently_removed_.erase(std::string(zone_id)); }

// Tells each open zone's loop to stop and drops its entry, without waiting and without deleting
// files. The futures are kept for await_stopped_loops. The ids stay hosted, so it is
// disarm_materialization that keeps get_node from opening the zones again.
void ZoneRaftRegistry::shutdown_all() {
  stop_verifying_.store(true);
  // Runs over a copy of the table, because entries are erased on the way.
  for (const auto& [id, entry] : zones_.snapshot()) {
    entry->signal_shutdown();
    zones_.erase(id);
    if (entry->transport_task.valid()) {
      std::lock_guard lock(stopping_mu_);
      stopping_.push_back(entry->transport_task);
    }
  }
  spdlog::info("All zones shut down");
}

// Blocks until the loops stopped by shutdown_all have ended or the limit has passed. The limit is
// for all of them together: with 5 s and ten loops the call takes about 5 s at most, not 50. False
// means some were still running, and a later call waits for those again.
bool ZoneRaftRegistry::await_stopped_loops(std::chrono::steady_clock::duration limit) {
  std::vector<std::shared_future<void>> tasks;
  {
    std::lock_guard lock(stopping_mu_);
    tasks.swap(stopping_);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::shared_future<void>> left;
  for (auto& t : tasks) {
    if (t.wait_until(deadline) != std::future_status::ready) left.push_back(std::move(t));
  }
  const bool all = left.empty();
  std::lock_guard lock(stopping_mu_);
  // Appended and not assigned, since shutdown_all may have added futures while the lock was free.
  stopping_.insert(stopping_.end(), left.begin(), left.end());
  return all;
}

// ---- the services' view ----

namespace {

// Presents a zone to the services through the HostedZone interface. It shares ownership of the
// node, so the object stays valid for a request even if the zone is removed meanwhile. The node
// given must not be null; ServiceRegistry checks that before it builds one.
class ConsensusZone final : public HostedZone {
 public:
  explicit ConsensusZone(ZoneNode zone) : zone_(std::move(zone)) {}
  std::uint64_t last_index() const override { return zone_->last_index(); }
  std::uint64_t applied_index() const override { return zone_->last_applied(); }
  asio::awaitable<std::expected<void, RaftError>> step(consensus::Message message) override {
    co_return co_await zone_->send_step(std::move(message));
  }
  bool try_step(consensus::Message message) override { return zone_->try_step(std::move(message)); }
  asio::awaitable<std::expected<void, RaftError>> apply_ec_with_lww(Command command, std::uint64_t timestamp) override {
    auto r = co_await zone_->apply_ec_with_lww(std::move(command), timestamp);
    if (!r) co_return std::unexpected(std::move(r.error()));
    // A write can pass through consensus and still be answered with an error by the state machine.
    // Both kinds of failure are turned into a RaftError here, so the caller has one result to
    // check.
    if (const auto* e = r->get_if<CommandResult::Error>()) co_return std::unexpected(RaftError::raft(e->text));
    co_return std::expected<void, RaftError>{};
  }
  std::shared_ptr<ZoneConsensus> consensus() override { return zone_; }
  std::optional<bool> admits(std::uint64_t node_id) const override { return zone_->is_member(node_id); }
  std::optional<std::uint64_t> removed_at(std::uint64_t node_id) const override { return zone_->removed_at(node_id); }

 private:
  ZoneNode zone_;
};

// Adapts the registry to the interface the services use, wrapping nodes in ConsensusZone and
// turning null into null. It carries the runtime because a join asked for by a request has to
// start a loop and the interface has no parameter for one.
class ServiceRegistry final : public ZoneServiceRegistry {
 public:
  ServiceRegistry(std::shared_ptr<ZoneRaftRegistry> registry, rt::Handle runtime)
      : registry_(std::move(registry)), runtime_(std::move(runtime)) {}

  std::shared_ptr<HostedZone> get_node(std::string_view zone_id) override {
    auto z = registry_->get_node(zone_id);
    return z ? std::make_shared<ConsensusZone>(std::move(z)) : nullptr;
  }
  std::shared_ptr<HostedZone> resident_node(std::string_view zone_id) override {
    auto z = registry_->resident_node(zone_id);
    return z ? std::make_shared<ConsensusZone>(std::move(z)) : nullptr;
  }
  std::optional<PeerTable> get_peers(std::string_view zone_id) override {
    auto peers = registry_->get_peers(zone_id);
    if (!peers) return std::nullopt;
    return PeerTable(peers->begin(), peers->end());
  }
  std::expected<std::shared_ptr<HostedZone>, TransportError> join_zone_on_request(
      std::string_view zone_id, const PeerTable& initial_peers) override {
    std::vector<PeerAddress> peers;
    for (const auto& [id, address] : initial_peers) {
      peers.push_back(address);
      // The id used as key in the table wins over whatever id the address itself carries.
      peers.back().node_id = id;
    }
    // A join that comes in by request is always set up as a voter.
    auto z = registry_->join_zone(zone_id, peers, runtime_, false);
    if (!z) return std::unexpected(std::move(z.error()));
    return std::make_shared<ConsensusZone>(std::move(*z));
  }
  void learn_peer_address(std::string_view zone_id, std::uint64_t node_id, std::string_view address) override {
    registry_->learn_peer_address(zone_id, node_id, address);
  }
  std::optional<std::chrono::steady_clock::time_point> removed_at(std::string_view zone_id) override {
    return registry_->removed_at(zone_id);
  }
  void forget_removal(std::string_view zone_id) override { registry_->forget_removal(zone_id); }
  // Counts hosted zones, open or not, and may run the postponed directory tests first because it
  // goes through list_zones.
  std::size_t zone_count() override { return registry_->list_zones().size(); }
  std::uint64_t node_id() const override { return registry_->node_id(); }
  std::filesystem::path base_dir() const override { return registry_->base_path(); }
  asio::awaitable<std::expected<void, TransportError>> remove_zone(std::string zone_id) override {
    // The frame keeps the registry alive for the whole removal.
    auto registry = registry_;
    co_return co_await registry->remove_zone(std::move(zone_id));
  }

 private:
  std::shared_ptr<ZoneRaftRegistry> registry_;
  rt::Handle runtime_;
};

}  // namespace

// The returned object shares ownership of the registry, so the registry and its zones live at
// least as long as the services hold it.
std::shared_ptr<ZoneServiceRegistry> zone_service_registry(std::shared_ptr<ZoneRaftRegistry> registry,
                                                           rt::Handle runtime) {
  return std::make_shared<ServiceRegistry>(std::move(registry), std::move(runtime));
}

// ---- the zone manager's own writes and reads ----

std::expected<void, RaftError> propose_entry_row(const rt::Handle& runtime, ZoneConsensus& zone, std::string key,
                                                 std::string value) {
  Command command = entry_row_command(std::move(key), std::move(value));
  // Blocks the calling thread until the proposal is answered. The command is moved out inside the
  // lambda, so the lambda may run only once; the references it captures hold because this frame
  // waits for it.
  auto answer = rt::block_on_via(runtime, [&]() { return zone.propose(std::move(command)); });
  return entry_row_outcome(std::move(answer));
}

std::expected<std::optional<std::uint64_t>, RaftError> increment_links_count(const rt::Handle& runtime,
                                                                             ZoneConsensus& zone, std::uint64_t delta) {
  Command command = links_count_command(delta);
  // Goes through the log like propose_entry_row and blocks in the same way. Only the delta is sent
  // and no total is read here first, so callers on different threads do not overwrite each other's
  // count.
  auto answer = rt::block_on_via(runtime, [&]() { return zone.propose(std::move(command)); });
  return links_count_outcome(std::move(answer));
}

namespace {

std::expected<std::optional<std::string>, RaftError> read_metadata_row(const rt::Handle& runtime, ZoneConsensus& zone,
                                                                       std::string_view key) {
  using Result = std::expected<std::optional<std::string>, RaftError>;
  const auto bytes = key_bytes(key);
  return rt::block_on_via(runtime, [&]() {
    // Reads this replica's state machine directly, without a round through the log, so a replica
    // that is behind returns an older row.
    return zone.with_state_machine([&](const FullStateMachine& sm) -> Result {
      auto v = sm.metadata().get(bytes);
      if (!v) return std::unexpected(RaftError::storage(v.error().to_string()));
      // A missing row is a success with an empty optional, unlike a failed read, which is an
      // error. A row that holds an empty value comes back as a present but empty string.
      if (!*v) return std::optional<std::string>{};
      return std::optional<std::string>(std::string((*v)->begin(), (*v)->end()));
    });
  });
}

}  // namespace

std::expected<std::optional<std::string>, RaftError> read_root_entry(const rt::Handle& runtime, ZoneConsensus& zone) {
  return read_metadata_row(runtime, zone, "/");
}

std::expected<std::optional<std::string>, RaftError> read_mount_entry(const rt::Handle& runtime, ZoneConsensus& zone,
                                                                      std::string_view mount_path) {
  // The path is used as the key byte for byte, so "/a" and "/a/" are different rows. Callers must
  // pass it in the form it was written with.
  return read_metadata_row(runtime, zone, mount_path);
}

}  // namespace torvi::raft
