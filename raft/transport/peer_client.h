// The seam through which a zone's transport reaches its peers: a pool that hands out one client
// per peer node, and the three zone transport calls on a client. The node's gRPC client pool
// implements it; tests put an in-memory network behind it.
//
// Every call and dial is cancellable: the caller passes a cancellation slot and, when it emits,
// the operation ends soon with an error (a dial with its TransportError, a call with a status).
// An implementation clears its slot handler before it completes, and completes exactly once.
#pragma once

#include <cstddef>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "lib/transport_primitives/channel.h"
#include "lib/transport_primitives/peer_address.h"
#include "lib/transport_primitives/transport_error.h"
#include "proto/raft.pb.h"

namespace torvi::raft {

// A peer's reply, or the call's end with a gRPC status (TransportError of the status kind; a
// passed deadline or a cancel is a status too).
template <typename Reply>
using PeerCallResult = std::expected<Reply, transport_primitives::TransportError>;

struct PeerCallOptions {
  // The call's deadline, counted from its start.
  std::chrono::nanoseconds deadline = std::chrono::seconds(10);
  asio::cancellation_slot cancel;
};

class PeerClient {
 public:
  virtual ~PeerClient() = default;

  // The endpoint URL this client dialled.
  virtual const std::string& endpoint() const = 0;

  virtual asio::awaitable<PeerCallResult<StepMessageResponse>> step_message(StepMessageRequest request,
                                                                            PeerCallOptions options) = 0;
  virtual asio::awaitable<PeerCallResult<ReplicateEntriesResponse>> replicate_entries(ReplicateEntriesRequest request,
                                                                                      PeerCallOptions options) = 0;
  virtual asio::awaitable<PeerCallResult<SnapshotEcStateResponse>> snapshot_ec_state(SnapshotEcStateRequest request,
                                                                                     PeerCallOptions options) = 0;

  // Starts a StepMessage call (the request already encoded) from the calling thread and returns
  // true; `done` then runs once, on a thread of the transport's own, with the outcome, which is
  // what step_message would have returned. The finished call is handed to `keeper`. False when
  // the client cannot start a call this way (nothing started, `done` never runs).
  virtual bool start_step_message(std::string /*encoded_request*/, std::chrono::nanoseconds /*deadline*/,
                                  std::function<void(PeerCallResult<StepMessageResponse>)> /*done*/,
                                  const std::shared_ptr<transport_primitives::CallKeeper>& /*keeper*/) {
    return false;
  }
};

class PeerClientPool {
 public:
  virtual ~PeerClientPool() = default;

  // The cached client of the address's node id, or a new dial. A failed (or cancelled) dial is
  // its TransportError and caches nothing.
  virtual asio::awaitable<std::expected<std::shared_ptr<PeerClient>, transport_primitives::TransportError>> connect(
      transport_primitives::PeerAddress address, asio::cancellation_slot cancel) = 0;

  // Drops the node's cached client; calls already running on it finish normally.
  virtual void remove(std::uint64_t node_id) = 0;

  // The node's cached client when connect() would hand it out without dialling, else null.
  virtual std::shared_ptr<PeerClient> cached(std::uint64_t /*node_id*/) { return nullptr; }
};

}  // namespace torvi::raft
