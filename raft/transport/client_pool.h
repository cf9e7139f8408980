// The zone transport's client pool: one connected client per peer node, reused for 60 s after
// its dial, so consensus and replication calls share one HTTP/2 connection per peer.
//
// Concurrent misses for one node share the dial in progress: a hung peer costs one socket, not
// one per message. A failed dial is reported to every waiter and leaves nothing cached (an
// expired entry stays until a dial succeeds); the next connect dials again.
//
// Includes gRPC headers: network code only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "raft/transport/client.h"
#include "raft/transport/peer_client.h"

namespace torvi::raft {

class RaftClientPool final : public PeerClientPool {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kTtl{60};

  // A pool with an empty cache. The TLS slot of `config` is read at every dial; its dialer is
  // not used (the pool's calls carry their own deadlines).
  static std::shared_ptr<RaftClientPool> with_config(ClientConfig config,
                                                     Clock clock = [] { return std::chrono::steady_clock::now(); });

  asio::awaitable<std::expected<std::shared_ptr<PeerClient>, transport_primitives::TransportError>> connect(
      transport_primitives::PeerAddress address, asio::cancellation_slot cancel) override;
  void remove(std::uint64_t node_id) override;
  std::shared_ptr<PeerClient> cached(std::uint64_t node_id) override;

  struct State;

 private:
  explicit RaftClientPool(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace torvi::raft
