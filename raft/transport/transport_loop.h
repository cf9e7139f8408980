// The one task per hosted zone that drives the zone: it ticks the zone's consensus node, hands it
// the driver channel's requests, carries out each Ready (persist, apply, advance, snapshot), sends
// the node's messages one fire-and-forget task each, spreads the zone's eventually consistent
// writes with per-peer back-off and a majority watermark, and warns once when dead voters block
// the quorum. It owns the driver; other components reach the zone only through the driver
// channel, the shared peer map and the state machine's lock.
//
// The wait never races a message-carrying receive against a timer: the loop sleeps on one
// doorbell (rung by every driver-channel send, every notice of its network tasks and the shutdown
// watch) or its tick deadline, then takes, without waiting, the shutdown signal, the notices,
// every queued request, and the tick that is due. A single-node leader with nothing ready and no
// peer arms no deadline at all (it parks) and wakes only for a request or the shutdown signal.
//
// The loop ends when the shutdown watch changes or its sender goes, or when the zone stopped
// after a fatal error (that zone alone; the driver goes with the loop, so its channel is closed
// and waiters are answered). It never ends because the driver channel closed: it keeps ticking.
#pragma once

#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "lib/rt/doorbell.h"
#include "lib/rt/runtime.h"
#include "lib/rt/watch.h"
#include "raft/raft/node.h"
#include "raft/transport/ec_schedule.h"
#include "raft/transport/message_send.h"
#include "raft/transport/peer_client.h"
#include "raft/transport/peer_map.h"
#include "raft/transport/quorum_health.h"
#include "raft/transport/transport_settings.h"

namespace torvi::raft {

class TransportLoop {
 public:
  // Takes the driver and the pool; shares the peer map. The EC log retention comes from
  // TORVI_EC_WAL_RETENTION (see transport_settings.h).
  TransportLoop(std::unique_ptr<ZoneConsensusDriver> driver, std::shared_ptr<SharedPeerMap> peer_map,
                std::shared_ptr<PeerClientPool> client_pool, TransportSettings settings = {});

  // Set by the owner before run().
  std::string zone_id;
  std::string self_address;
  // A witness holds back its vote and pre-vote requests: it never campaigns.
  bool witness = false;

  // Cycles run so far (the loop's wake-ups that did work); shared so it can be read after run()
  // took the loop.
  std::shared_ptr<std::atomic<std::uint64_t>> cycle_counter() const { return cycles_; }
  // Readies taken, those of them that stored log entries (each a log commit), and bursts gathered
  // (drains that found the channel full and waited for more before the Ready); shared like the
  // cycle count.
  std::shared_ptr<std::atomic<std::uint64_t>> ready_counter() const { return readies_; }
  std::shared_ptr<std::atomic<std::uint64_t>> append_counter() const { return appends_; }
  std::shared_ptr<std::atomic<std::uint64_t>> gather_counter() const { return gathers_; }
  std::uint64_t self_node_id() const { return self_node_id_; }
  // Why the loop ended without being told to (the zone's fatal error, its storage failing, an
  // unexpected error); empty until then and after a stop by the owner. Shared like the counters.
  std::shared_ptr<std::string> stop_reason() const { return stop_reason_; }
  std::uint64_t ec_wal_retention() const { return ec_.wal_retention(); }
  void set_ec_wal_retention(std::uint64_t retention);

  // Runs until the watch changes or its sender goes (or the zone stops after a fatal error), then
  // drops the loop.
  static asio::awaitable<void> run(std::unique_ptr<TransportLoop> loop, rt::WatchReceiver<bool> shutdown);

 private:
  asio::awaitable<void> run_cycles(rt::WatchReceiver<bool>& shutdown);
  bool parked() const;
  // The ticks the loop may sleep through (and take at once on waking): 1 unless the zone is idle.
  std::uint64_t ticks_ahead(bool storage_failing) const;
  // A bound on the ticks slept through, well above any election timeout.
  static constexpr std::uint64_t kMostTicksAhead = 1000;
  // Hands the queued requests to the driver, gathering a burst (see TransportSettings); true when
  // it waited on the doorbell, whose rings it may then have taken from other sources.
  asio::awaitable<bool> gather_queued(const rt::WatchReceiver<bool>& shutdown);
  void take_failures(EcClock::time_point now);
  void check_quorum(EcClock::time_point now);
  void spawn_ec_replications(EcClock::time_point now);
  void filter_witness_messages(std::vector<consensus::Message>& out) const;

  std::unique_ptr<ZoneConsensusDriver> driver_;
  std::shared_ptr<SharedPeerMap> peer_map_;
  std::shared_ptr<PeerClientPool> pool_;
  TransportSettings settings_;
  std::uint64_t self_node_id_;
  QuorumHealth quorum_health_;
  EcScheduler ec_;
  std::shared_ptr<std::atomic<std::uint64_t>> cycles_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> readies_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> appends_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Written once by the loop as it ends; read after run() returned.
  std::shared_ptr<std::string> stop_reason_ = std::make_shared<std::string>();
  std::shared_ptr<std::atomic<std::uint64_t>> gathers_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<ReportedOnce> ec_oversize_reported_ = std::make_shared<ReportedOnce>();
  std::chrono::steady_clock::time_point last_tick_;
  static constexpr std::chrono::seconds kGreetingEvery{2};
  std::chrono::steady_clock::time_point last_greeting_{};
  void greet_if_unheard();
  // Writes the members' addresses to the zone's log storage when the peer map changed, so that a
  // restart from this directory reaches every member (see RaftStorage::member_addresses).
  void keep_member_addresses();
  std::optional<std::uint64_t> members_version_;
  std::optional<std::map<std::uint64_t, std::string>> stored_members_;
  // Made when run() starts, on its executor.
  asio::any_io_executor executor_;
  std::shared_ptr<rt::Doorbell> bell_;
  std::unique_ptr<rt::NoticeQueue<TransportFailure>> failures_;
  std::unique_ptr<rt::NoticeQueue<EcCompletion>> completions_;
  std::unique_ptr<MessageFanOut> fan_out_;
};

// Starts the loop's run() on `runtime`; the future is ready once the loop has ended.
std::future<void> spawn_transport_loop(const rt::Handle& runtime, std::unique_ptr<TransportLoop> loop,
                                       rt::WatchReceiver<bool> shutdown);

}  // namespace torvi::raft
