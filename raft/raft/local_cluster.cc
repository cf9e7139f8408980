/*
 * Runs the replicas of one zone in a single process, joined by a simulated network. What a driver
 * emits goes through send(), which applies partition, loss and delay under net_mu_, and deliver()
 * then puts it in the target's inbox. The cluster is driven either by step() and the run_until
 * calls, round by round while the caller blocks, or by start() and stop(), with one coroutine per
 * replica. Both ways advance the same drivers, so use one at a time.
 */
#include "raft/raft/local_cluster.h"

// g++ 12 inlines Asio's frame allocation (a plain operator new behind the frame's own operator new)
// and then reports the frame's operator delete as mismatched; both are Asio's pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"


#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <chrono>

#include "lib/rt/block_on.h"
#include "raft/raft/burst_gather.h"
#include "raft/raft/log_target.h"

namespace torvi::raft {

std::expected<std::unique_ptr<LocalZoneCluster>, RaftError> LocalZoneCluster::create(Options options) {
  auto rt = rt::Runtime::create(rt::RuntimeOptions{.name = "local-zone", .worker_threads = options.workers});
  if (!rt) return std::unexpected(RaftError::invalid_state("runtime: " + rt.error()));
  return std::unique_ptr<LocalZoneCluster>(new LocalZoneCluster(std::move(options), std::move(*rt)));
}

LocalZoneCluster::~LocalZoneCluster() {
  // The loops hold references into replicas_, so they must have ended before it is cleared.
  stop();
  // Drivers and handles go before the runtime their timers run on.
  replicas_.clear();
  for (auto& [id, rt] : replica_runtimes_) rt->shutdown();
  runtime_->shutdown();
}

rt::Handle LocalZoneCluster::runtime_of(std::uint64_t id) const {
  auto it = replica_runtimes_.find(id);
  return it == replica_runtimes_.end() ? runtime_->handle() : it->second->handle();
}

std::vector<std::uint64_t> LocalZoneCluster::ids() const {
  std::vector<std::uint64_t> out;
  for (const auto& [id, _] : replicas_) out.push_back(id);
  return out;
}

std::expected<void, RaftError> LocalZoneCluster::found(const std::vector<std::uint64_t>& ids) {
  for (std::uint64_t id : ids) {
    std::vector<std::uint64_t> peers;
    for (std::uint64_t p : ids) {
      // A replica's peers exclude itself: founding {1, 2, 3} gives replica 1 the peers 2 and 3. A
      // failure returns at once and leaves the replicas opened before it in place.
      if (p != id) peers.push_back(p);
    }
    if (auto r = open_replica(id, false, peers); !r) return r;
  }
  return {};
}

std::expected<void, RaftError> LocalZoneCluster::open_replica(std::uint64_t id, bool skip_bootstrap,
                                                              std::vector<std::uint64_t> peers) {
  ZoneRaftConfig cfg;
  cfg.node_id = id;
  cfg.peers = std::move(peers);
  cfg.self_address = address_of(id);
  cfg.skip_bootstrap = skip_bootstrap;
  cfg.election_tick = options_.election_tick;
  return open(id, std::move(cfg));
}

std::expected<void, RaftError> LocalZoneCluster::open(std::uint64_t id, ZoneRaftConfig config) {
  const auto dir = dir_of(id);
  auto storage = RaftStorage::open(dir / "raft");
  if (!storage) return std::unexpected(std::move(storage.error()));
  // The state machine and the replication log share this store; the Raft storage above lives in a
  // directory of its own.
  auto store = options_.sm_backend ? VeskStore::create(options_.sm_backend(id)) : VeskStore::open(dir / "sm");
  if (!store) return std::unexpected(RaftError::from(store.error()));
  auto sm = FullStateMachine::create(*store);
  if (!sm) return std::unexpected(std::move(sm.error()));
  auto rlog = ReplicationLog::open(*store, id);
  if (!rlog) return std::unexpected(std::move(rlog.error()));
  PeerMap::Peers initial;
  for (std::uint64_t p : config.peers) {
    auto addr = node_address_from_conf_context(p, address_of(p), false);
    // A peer whose address cannot be built is left out of the map without failing the open.
    if (addr) initial.emplace(p, std::move(*addr));
  }
  // The config is moved only now, after the loop has read its peers. With seed 7, replicas 1 and 2
  // get 7001 and 7002, so they differ from each other yet repeat between runs.
  auto built = ZoneConsensus::create(std::move(config), std::move(*storage), std::move(*sm),
                                     std::make_shared<ReplicationLog>(std::move(*rlog)), options_.seed * 1000 + id);
  if (!built) return std::unexpected(std::move(built.error()));
  auto r = std::make_unique<Replica>();
  r->id = id;
  r->handle = std::move(built->handle);
  r->driver = std::move(built->driver);
  r->peers = std::make_shared<SharedPeerMap>(PeerMap::with_peers(id, std::move(initial)));
  r->driver->set_peer_map(r->peers);
  // Messages the driver hands out by itself take the same route as those advance() returns, so the
  // network faults apply to both.
  r->driver->set_message_sink([this](std::vector<consensus::Message> msgs) { send(std::move(msgs)); });
  replicas_[id] = std::move(r);
  return {};
}

// A running loop keeps a reference to its replica, so call stop() before closing one.
void LocalZoneCluster::close_replica(std::uint64_t id) { replicas_.erase(id); }

void LocalZoneCluster::partition(std::set<std::uint64_t> group) {
  std::lock_guard lock(net_mu_);
  partition_ = std::move(group);
}

void LocalZoneCluster::heal() {
  std::lock_guard lock(net_mu_);
  partition_.clear();
}

void LocalZoneCluster::set_drop_rate(double p) {
  std::lock_guard lock(net_mu_);
  drop_rate_ = p;
}

void LocalZoneCluster::set_delay(std::uint32_t steps) {
  std::lock_guard lock(net_mu_);
  delay_ = steps;
}

bool LocalZoneCluster::cut(std::uint64_t from, std::uint64_t to) const {
  if (partition_.empty()) return false;
  // Only links that cross the group's edge are cut: with group {1}, 1 and 2 cannot talk in either
  // direction, but 2 and 3 still can.
  return partition_.contains(from) != partition_.contains(to);
}

void LocalZoneCluster::deliver(const consensus::Message& m) {
  auto it = replicas_.find(m.to);
  if (it == replicas_.end()) return;
  it->second->handle->try_step(m);  // a full inbox loses the message, as a network would
}

void LocalZoneCluster::send(std::vector<consensus::Message> messages) {
  std::vector<consensus::Message> now;
  {
    std::lock_guard lock(net_mu_);
    for (auto& m : messages) {
      if (cut(m.from, m.to)) continue;
      // The draw lies in [0, 1), so a rate of 1 loses everything, and a rate of 0 uses up no
      // random numbers.
      if (drop_rate_ > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < drop_rate_) continue;
      if (delay_ > 0) {
        // The delay counts milliseconds while the loops run and steps otherwise. The handler's
        // copy of t keeps the timer alive until it fires.
        if (running_) {
          auto t = std::make_shared<asio::steady_timer>(runtime_->handle().executor(),
                                                        std::chrono::milliseconds(delay_));
          t->async_wait([this, t, m = std::move(m)](std::error_code ec) {
            if (!ec) deliver(m);
          });
        } else {
          delayed_.emplace(step_no_ + delay_, std::move(m));
        }
        continue;
      }
      now.push_back(std::move(m));
    }
  }
  // Delivered after the lock is released, so net_mu_ is not held during try_step.
  for (const auto& m : now) deliver(m);
}

bool LocalZoneCluster::step(bool tick) {
  return rt::block_on_via(runtime_->handle(), [&]() -> asio::awaitable<bool> {
    bool moved = false;
    std::vector<consensus::Message> due;
    {
      std::lock_guard lock(net_mu_);
      ++step_no_;
      // Takes every message due by now: one sent in step 5 with a delay of 2 is keyed 7, stays put
      // in step 6 and goes out at the start of step 7.
      auto end = delayed_.upper_bound(step_no_);
      for (auto it = delayed_.begin(); it != end; ++it) due.push_back(std::move(it->second));
      delayed_.erase(delayed_.begin(), end);
    }
    for (const auto& m : due) deliver(m);
    moved = !due.empty();
    for (auto& [id, r] : replicas_) {
      if (r->driver->fatal_error()) continue;
      if (r->driver->handle_queued() > 0) moved = true;
      if (tick) r->driver->tick();
      // Asked after the tick and before advance(), so work raised by the tick counts as movement.
      if (r->driver->has_work()) moved = true;
      auto out = co_await r->driver->advance();
      // Stepped, a replica's applies end within its step, so a step is repeatable.
      co_await r->driver->wait_applies();
      if (!out) {
        r->last_error = out.error().to_string();
        continue;
      }
      // Without a delay this reaches the inboxes at once, so a replica later in this loop can
      // handle it in the same step, and an earlier one in the next.
      send(std::move(*out));
    }
    co_return moved;
  });
}

void LocalZoneCluster::run_until_idle(int max_rounds) {
  for (int i = 0; i < max_rounds; ++i) {
    if (!step(false)) {
      // A quiet step is not enough while messages are still delayed; further steps move step_no_
      // on until they fall due.
      std::lock_guard lock(net_mu_);
      if (delayed_.empty()) return;
    }
  }
}

bool LocalZoneCluster::run_until(const std::function<bool()>& pred, int max_ticks) {
  for (int i = 0; i < max_ticks; ++i) {
    if (pred()) return true;
    step(true);
    // Each tick's traffic is drained before the next tick, so elections are not outrun by ticks.
    // With max_ticks 0 the predicate is checked once and nothing moves.
    run_until_idle();
  }
  return pred();
}

std::optional<std::uint64_t> LocalZoneCluster::leader() const {
  std::optional<std::uint64_t> best;
  std::uint64_t best_term = 0;
  for (const auto& [id, r] : replicas_) {
    if (r->driver->fatal_error() || !r->handle->is_leader()) continue;
    // After a partition an old leader may not yet know it was replaced; of leaders at terms 2 and
    // 3, the one at 3 is returned.
    if (!best || r->handle->term() > best_term) {
      best = id;
      best_term = r->handle->term();
    }
  }
  return best;
}

asio::awaitable<void> LocalZoneCluster::run_loop(std::uint64_t id) {
  Replica& r = *replicas_.at(id);
  const auto interval = r.driver->config().tick_interval;
  auto last_tick = std::chrono::steady_clock::now();
  auto stop = stop_flag_;
  const auto stopping = [&stop] { return stop->load(); };
  auto bell = r.bell;
  r.driver->set_doorbell(bell);
  // Turn for turn what a node's zone loop does: sleep on the doorbell (every send on the driver
  // channel and every finished apply that someone waits for rings it) or the tick deadline, gather
  // what is queued into one Ready, tick when due, advance and send.
  bool look_again = false;
  while (!stopping() && !r.driver->fatal_error()) {
    const auto deadline = last_tick + interval;
    if (!look_again && std::chrono::steady_clock::now() < deadline) co_await bell->wait(deadline);
    look_again = false;
    if (stopping()) break;
    look_again = co_await gather_queued(*r.driver, *bell, BurstGather{}, stopping);
    if (r.driver->fatal_error()) break;
    if (std::chrono::steady_clock::now() - last_tick >= interval) {
      r.driver->tick();
      // Restarts from now instead of adding one interval, so a loop held up for several intervals
      // ticks once rather than in a burst.
      last_tick = std::chrono::steady_clock::now();
    }
    auto out = co_await r.driver->advance();
    if (!out) {
      r.last_error = out.error().to_string();
      // The error is kept for the test to read; the loop ends only if the driver reports it as
      // fatal.
      continue;
    }
    send(std::move(*out));
  }
  // stop() waits for this coroutine, so it also waits for the applies still under way.
  co_await r.driver->wait_applies();
  r.driver->set_doorbell(nullptr);
}

void LocalZoneCluster::start() {
  // A replica opened while the cluster is running gets no loop until the next stop() and start().
  if (running_) return;
  {
    std::lock_guard lock(net_mu_);
    // Set before any loop is spawned, so that their delayed messages go to timers and not to
    // delayed_, which only step() empties.
    running_ = true;
  }
  stop_flag_->store(false);
  for (auto& [id, r] : replicas_) {
    const std::uint64_t rid = id;
    // A runtime made by an earlier start() is used again.
    if (options_.workers_per_replica > 0 && !replica_runtimes_.contains(rid)) {
      auto made =
          rt::Runtime::create(rt::RuntimeOptions{.name = "local-zone-" + std::to_string(rid),
                                                 .worker_threads = options_.workers_per_replica});
      // Without a runtime of its own the replica runs on the shared one.
      if (made) replica_runtimes_.emplace(rid, std::move(*made));
    }
    const rt::Handle runtime = runtime_of(rid);
    // Made here, not in the loop, so that stop() can ring it even before the loop first ran.
    r->bell = std::make_shared<rt::Doorbell>(runtime.executor());
    loops_.push_back(runtime.spawn([this, rid]() { return run_loop(rid); }));
  }
}

void LocalZoneCluster::stop() {
  if (!running_) return;
  stop_flag_->store(true);
  // A loop asleep on its doorbell sees the flag at once instead of at its next tick.
  for (auto& [id, r] : replicas_) {
    if (r->bell) r->bell->ring();
  }
  // running_ stays true until the last loop has ended, since a loop may still send on its way out.
  for (auto& f : loops_) f.wait();
  loops_.clear();
  std::lock_guard lock(net_mu_);
  running_ = false;
}

}  // namespace torvi::raft
