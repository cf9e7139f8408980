// Fan-out of a zone's consensus messages: one fire-and-forget task per message, which encodes it,
// gets a client for the receiver from the pool, delivers it with one StepMessage call, and on any
// failure drops the receiver's cached client and tells the loop the receiver was unreachable.
//
// Bounds: the whole attempt has an overall limit (30 s), which cancels the dial or call in flight
// and waits for its cancelled completion, so a task never outlives its work; every call carries
// the request deadline; a message larger than a peer's transport routes accept is refused before
// any dial; and at most a window of messages per peer is in flight, further ones fail at once
// (the consensus node sends again), so a hung peer cannot pile up dials and descriptors.
#pragma once

#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "consensus/records.h"
#include "lib/rt/doorbell.h"
#include "lib/transport_primitives/peer_address.h"
#include "raft/transport/peer_client.h"
#include "raft/transport/transport_settings.h"

namespace torvi::raft {

// A consensus message that did not reach its receiver.
struct TransportFailure {
  std::uint64_t peer_id = 0;
  bool is_snapshot = false;
  // Set when the receiver refused this node as removed from the zone by the entry at this index.
  std::uint64_t removed_at = 0;
  bool operator==(const TransportFailure&) const = default;
};

using FailureSender = rt::NoticeQueue<TransportFailure>::Sender;

// Messages in flight per peer of one zone, shared by the zone's loop and its send tasks.
class PeerSendWindow {
 public:
  explicit PeerSendWindow(std::size_t cap) : cap_(cap) {}
  // False when the peer's window is full.
  bool try_acquire(std::uint64_t peer);
  void release(std::uint64_t peer);
  std::size_t in_flight(std::uint64_t peer) const;

 private:
  std::size_t cap_;
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, std::size_t> counts_;
};

// Peers for which something was already reported once.
class ReportedOnce {
 public:
  // True the first time for a peer.
  bool first(std::uint64_t peer) {
    std::lock_guard lock(mu_);
    return seen_.insert(peer).second;
  }

 private:
  std::mutex mu_;
  std::unordered_set<std::uint64_t> seen_;
};

// Peers that answered that a message to their id reached another node (the id is not theirs):
// messages to such an id are held back for a while, not sent and refused one by one. The hold
// is of the id at the address that answered so: once the peer map names another address for the
// id (the node moved, or a wrong address was corrected), its messages go again at once.
class HeldPeers {
 public:
  using Clock = std::chrono::steady_clock;
  explicit HeldPeers(Clock::duration hold) : hold_(hold) {}
  // Holds back messages to `peer` at `address` from `now` on; true the first time the peer is
  // held there (to report it once), false while it is held again.
  bool hold(std::uint64_t peer, const std::string& address, Clock::time_point now);
  // Whether messages to `peer` at `address` are held back at `now`.
  bool held(std::uint64_t peer, const std::string& address, Clock::time_point now) const;

 private:
  struct Hold {
    std::string address;
    Clock::time_point until;
  };
  Clock::duration hold_;
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, Hold> holds_;
};

// How long messages to a peer id that a node refused as not its own are held back.
inline constexpr std::chrono::seconds kMisaddressedHold{60};

// Everything one send task owns.
struct MessageSend {
  std::shared_ptr<PeerClientPool> pool;
  std::string zone_id;
  std::string self_address;
  transport_primitives::PeerAddress address;
  consensus::Message message;
  FailureSender failures;
  std::shared_ptr<PeerSendWindow> window;  // released when the task ends; may be null
  std::shared_ptr<ReportedOnce> oversize_reported;
  TransportSettings settings;
  std::shared_ptr<HeldPeers> held;  // may be null
};

// The send task. Logs its failures and reports them; never throws.
asio::awaitable<void> send_message(MessageSend send);

// Whether send_all starts a message's delivery before it returns. Started from the loop's own
// thread, the call is made there and then (its write costs the loop ~0.1 ms on loopback).
// New entries and acknowledgements decide when the next commit happens, so they go at once; a
// leader's commit-index update or heartbeat carries no entry and starts on a later turn of the
// executor (one hand-off for all of them), so the loop goes straight on to storing and applying
// (the answer to the proposer). A turn whose messages are all heartbeats (an idle leader's beat)
// starts them at once too: nothing waits behind them (see MessageFanOut::send_all).
bool starts_at_once(const consensus::Message& m);

// The loop's side of the fan-out: looks each message's receiver up in a copy of the peer map and
// starts its delivery (see starts_at_once). A receiver with a cached client gets the message's
// call started there and then from the loop's thread, and a delivered message costs no further
// hand-off (an idle zone's heartbeats are nearly all of its traffic); any other message gets its
// task, on its own strand of the executor.
class MessageFanOut {
 public:
  MessageFanOut(asio::any_io_executor executor, std::shared_ptr<PeerClientPool> pool, FailureSender failures,
                TransportSettings settings)
      : executor_(std::move(executor)),
        pool_(std::move(pool)),
        failures_(std::move(failures)),
        settings_(settings),
        window_(std::make_shared<PeerSendWindow>(settings.peer_in_flight_cap)),
        oversize_reported_(std::make_shared<ReportedOnce>()),
        held_(std::make_shared<HeldPeers>(kMisaddressedHold)),
        keeper_(std::make_shared<transport_primitives::CallKeeper>(executor_)) {}
  ~MessageFanOut();
  MessageFanOut(const MessageFanOut&) = delete;
  MessageFanOut& operator=(const MessageFanOut&) = delete;

  void set_zone(std::string zone_id, std::string self_address) {
    zone_id_ = std::move(zone_id);
    self_address_ = std::move(self_address);
  }

  void send_all(std::vector<consensus::Message> messages,
                const std::unordered_map<std::uint64_t, transport_primitives::PeerAddress>& peers);

  const std::shared_ptr<PeerSendWindow>& window() const { return window_; }
  const std::shared_ptr<HeldPeers>& held() const { return held_; }

 private:
  // A message's call on the receiver's cached client when it has one, else its task.
  static void start(MessageSend send, const asio::any_io_executor& executor,
                    const std::shared_ptr<transport_primitives::CallKeeper>& keeper);

  asio::any_io_executor executor_;
  std::shared_ptr<PeerClientPool> pool_;
  FailureSender failures_;
  TransportSettings settings_;
  std::shared_ptr<PeerSendWindow> window_;
  std::shared_ptr<ReportedOnce> oversize_reported_;
  std::shared_ptr<HeldPeers> held_;
  std::shared_ptr<transport_primitives::CallKeeper> keeper_;
  ReportedOnce window_warned_;
  std::string zone_id_;
  std::string self_address_;
};

}  // namespace torvi::raft
