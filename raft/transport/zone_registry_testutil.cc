/*
 * Runs zones for tests in one process: opening a zone builds its storage, state machine,
 * replication log and consensus driver under the options' directory, then hands the driver to a
 * transport loop spawned on the options' runtime. Later calls find the zone in a map by its id and
 * reach consensus through the stored handle. One mutex guards the zone map, the removal times and
 * the self address. Stopping and removal take entries out of the map under that mutex and wait for
 * the loops after releasing it. Each zone copies the self address when it opens, so that address
 * has to be set first.
 */
#include "raft/transport/zone_registry_testutil.h"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdlib>
#include <system_error>

#include "raft/raft/replication_log.h"
#include "raft/raft/storage.h"
#include "raft/transport/client_pool.h"
#include "raft/transport/transport_loop.h"

namespace torvi::raft::testing {

namespace tp = ::torvi::transport_primitives;
using namespace std::chrono_literals;

// Held by shared_ptr, so a caller that looked the zone up keeps a usable object after the map has
// dropped it.
struct TestZoneRegistry::Entry final : HostedZone {
  std::shared_ptr<ZoneConsensus> handle;
  // The same map goes to the driver, the forwarding path and the loop, so an address learned later
  // reaches them without reopening the zone.
  std::shared_ptr<SharedPeerMap> peers;
  // Empty once the stop signal has been sent, which is how a second halt() knows to return at
  // once.
  std::optional<rt::WatchSender<bool>> stop;
  std::future<void> done;
  std::filesystem::path dir;

  std::uint64_t last_index() const override { return handle->last_index(); }
  std::uint64_t applied_index() const override { return handle->last_applied(); }
  asio::awaitable<std::expected<void, RaftError>> step(consensus::Message message) override {
    co_return co_await handle->send_step(std::move(message));
  }
  bool try_step(consensus::Message message) override { return handle->try_step(std::move(message)); }
  asio::awaitable<std::expected<void, RaftError>> apply_ec_with_lww(Command command, std::uint64_t ts) override {
    // The success value is dropped, since the interface reports only success or an error.
    auto r = co_await handle->apply_ec_with_lww(std::move(command), ts);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::expected<void, RaftError>{};
  }
  std::shared_ptr<ZoneConsensus> consensus() override { return handle; }

  // Raises the loop's stop signal and waits for it to end (bounded); aborts a test that hangs.
  void halt() {
    if (!stop) return;
    stop->send(true);
    stop.reset();
    // This blocks the calling thread, so the runtime needs another thread free to finish the loop.
    if (done.valid() && done.wait_for(30s) != std::future_status::ready) std::abort();
  }
};

TestZoneRegistry::TestZoneRegistry(Options options) : options_(std::move(options)) {}

TestZoneRegistry::~TestZoneRegistry() { stop_all(); }

void TestZoneRegistry::set_self_address(std::string address) {
  std::lock_guard lock(mu_);
  self_address_ = std::move(address);
}

// Swapping the map out first keeps the mutex free during waits of up to 30 seconds per zone. A
// repeated call, such as the destructor's, finds an empty map. Directories stay on disk and no
// removal time is recorded.
void TestZoneRegistry::stop_all() {
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> zones;
  {
    std::lock_guard lock(mu_);
    zones.swap(zones_);
  }
  for (auto& [id, entry] : zones) entry->halt();
}

std::expected<std::shared_ptr<ZoneConsensus>, RaftError> TestZoneRegistry::open_zone(
    const std::string& zone_id, const std::map<std::uint64_t, std::string>& peers, bool found) {
  PeerTable table;
  for (const auto& [id, text] : peers) {
    auto address = tp::PeerAddress::parse(text, options_.tls.has_value(), false);
    if (!address) return std::unexpected(RaftError::config(address.error().to_string()));
    // The map key decides the peer's id, whatever id the address text carries.
    address->node_id = id;
    table.emplace(id, std::move(*address));
  }
  std::lock_guard lock(mu_);
  auto entry = open_locked(zone_id, std::move(table), found);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return (*entry)->handle;
}

// The caller holds mu_ throughout, so two requests for one id cannot both open its directory. A
// zone already in the map is returned as it is, and the peers and found arguments are then
// ignored.
std::expected<std::shared_ptr<TestZoneRegistry::Entry>, RaftError> TestZoneRegistry::open_locked(
    const std::string& zone_id, PeerTable peers, bool found) {
  if (auto it = zones_.find(zone_id); it != zones_.end()) return it->second;
  const std::uint64_t self = options_.node_id;
  // Callers may pass the whole membership; this node must not appear among its own peers.
  peers.erase(self);
  const auto dir = options_.dir / zone_id;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  auto storage = RaftStorage::open(dir / "raft");
  if (!storage) return std::unexpected(std::move(storage.error()));
  auto store = VeskStore::open(dir / "sm");
  if (!store) return std::unexpected(RaftError::from(store.error()));
  auto sm = FullStateMachine::create(*store);
  if (!sm) return std::unexpected(std::move(sm.error()));
  auto rlog = ReplicationLog::open(*store, self);
  if (!rlog) return std::unexpected(std::move(rlog.error()));
  ZoneRaftConfig config;
  config.node_id = self;
  config.self_address = self_address_;
  // A founding replica bootstraps with the peer ids. A joining one gets no peer ids in its config,
  // but its peer map below still holds their addresses.
  config.skip_bootstrap = !found;
  if (found) {
    for (const auto& [id, address] : peers) config.peers.push_back(id);
  }
  // The last argument differs between nodes for the same zone: for "alpha", node 2 passes 2 * 7919
  // + 5 = 15843 and node 3 passes 23762.
  auto built = ZoneConsensus::create(std::move(config), std::move(*storage), std::move(*sm),
                                     std::make_shared<ReplicationLog>(std::move(*rlog)), self * 7919 + zone_id.size());
  if (!built) return std::unexpected(std::move(built.error()));
  auto entry = std::make_shared<Entry>();
  entry->handle = std::move(built->handle);
  entry->dir = dir;
  entry->peers = std::make_shared<SharedPeerMap>(PeerMap::with_peers(self, PeerMap::Peers(peers.begin(), peers.end())));
  // Driver settings come before the loop is built, because the loop takes ownership of the driver.
  built->driver->set_peer_map(entry->peers);
  built->driver->set_peer_tls(options_.tls.has_value());
  ClientConfig clients;
  clients.tls_slot->set(options_.tls);
  entry->handle->enable_forwarding(clients, entry->peers, zone_id);
  auto loop = std::make_unique<TransportLoop>(std::move(built->driver), entry->peers,
                                              RaftClientPool::with_config(clients));
  loop->zone_id = zone_id;
  loop->self_address = self_address_;
  auto [tx, rx] = rt::make_watch<bool>(false);
  entry->stop.emplace(std::move(tx));
  entry->done = spawn_transport_loop(options_.runtime, std::move(loop), std::move(rx));
  // Registered last, so a failed open leaves no entry in the map, though directories may already
  // exist.
  zones_.emplace(zone_id, entry);
  return entry;
}

std::shared_ptr<ZoneConsensus> TestZoneRegistry::zone(const std::string& zone_id) {
  std::lock_guard lock(mu_);
  auto it = zones_.find(zone_id);
  return it == zones_.end() ? nullptr : it->second->handle;
}

std::shared_ptr<HostedZone> TestZoneRegistry::get_node(std::string_view zone_id) {
  ++lookups;
  std::lock_guard lock(mu_);
  auto it = zones_.find(zone_id);
  return it == zones_.end() ? nullptr : it->second;
}

// Every zone here is open: the same lookup (counted too).
std::shared_ptr<HostedZone> TestZoneRegistry::resident_node(std::string_view zone_id) { return get_node(zone_id); }

std::optional<PeerTable> TestZoneRegistry::get_peers(std::string_view zone_id) {
  std::lock_guard lock(mu_);
  auto it = zones_.find(zone_id);
  if (it == zones_.end()) return std::nullopt;
  auto peers = it->second->peers->snapshot();
  return PeerTable(peers.begin(), peers.end());
}

std::expected<std::shared_ptr<HostedZone>, tp::TransportError> TestZoneRegistry::join_zone_on_request(
    std::string_view zone_id, const PeerTable& initial_peers) {
  // Counts requests, including those that find the zone already open or fail.
  ++joins;
  std::lock_guard lock(mu_);
  auto entry = open_locked(std::string(zone_id), initial_peers, false);
  if (!entry) return std::unexpected(tp::TransportError::connection(entry.error().to_string()));
  return *entry;
}

void TestZoneRegistry::learn_peer_address(std::string_view zone_id, std::uint64_t node_id, std::string_view text) {
  if (node_id == 0 || text.empty() || node_id == options_.node_id) return;
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto it = zones_.find(zone_id);
    if (it == zones_.end()) return;
    // The copied pointer keeps the entry alive while parsing and inserting run without the mutex.
    entry = it->second;
  }
  auto address = tp::PeerAddress::parse(text, options_.tls.has_value(), false);
  if (!address) return;
  address->node_id = node_id;
  // Hearing the same address again changes nothing and leaves the learned count alone.
  if (auto known = entry->peers->get(node_id); known && *known == *address) return;
  entry->peers->insert(node_id, std::move(*address));
  ++learned;
}

// A recorded time does not expire here, and reopening the zone does not clear it; forget_removal()
// does.
std::optional<std::chrono::steady_clock::time_point> TestZoneRegistry::removed_at(std::string_view zone_id) {
  std::lock_guard lock(mu_);
  auto it = removed_.find(zone_id);
  if (it == removed_.end()) return std::nullopt;
  return it->second;
}

void TestZoneRegistry::forget_removal(std::string_view zone_id) {
  std::lock_guard lock(mu_);
  if (auto it = removed_.find(zone_id); it != removed_.end()) removed_.erase(it);
}

std::size_t TestZoneRegistry::zone_count() {
  std::lock_guard lock(mu_);
  return zones_.size();
}

// The id is taken by value because a coroutine can outlive the caller's string.
asio::awaitable<std::expected<void, tp::TransportError>> TestZoneRegistry::remove_zone(std::string zone_id) {
  ++removals;
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto it = zones_.find(zone_id);
    // Removing an unknown zone succeeds and records no time, so a repeated removal keeps the first
    // one.
    if (it == zones_.end()) co_return std::expected<void, tp::TransportError>{};
    entry = it->second;
    // Lookups miss the zone from here on, before its loop has ended. The block closes before the
    // first co_await, as a mutex must be unlocked by the thread that locked it.
    zones_.erase(it);
    removed_[zone_id] = options_.clock();
  }
  if (entry->stop) {
    entry->stop->send(true);
    entry->stop.reset();
  }
  // The loop runs on this runtime: wait for it without holding a worker.
  auto ex = co_await asio::this_coro::executor;
  // Polls without blocking: 3000 rounds of 10 ms give about 30 seconds, the same bound as halt().
  for (int i = 0; i < 3000 && entry->done.valid() && entry->done.wait_for(0s) != std::future_status::ready; ++i) {
    asio::steady_timer t(ex, 10ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  std::error_code ec;
  std::filesystem::remove_all(entry->dir, ec);
  if (ec) co_return std::unexpected(tp::TransportError::connection("remove " + entry->dir.string() + ": " + ec.message()));
  co_return std::expected<void, tp::TransportError>{};
}

}  // namespace torvi::raft::testing
