// The client side of the zone API that the consensus node needs: forwarding a follower's proposal
// to the zone's leader over ZoneApiService/Propose, with one cached leader client per zone, and
// the mapping of the leader's result back into a CommandResult.
//
// Includes gRPC headers: network code only.
#pragma once

#include <cstddef>

#include <asio/awaitable.hpp>
#include <grpcpp/support/status.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "lib/rt/shared_lock.h"
#include "lib/transport_primitives/peer_address.h"
#include "lib/transport_primitives/tls.h"
#include "lib/transport_primitives/transport_error.h"
#include "proto/raft.pb.h"
#include "raft/raft/command.h"
#include "raft/raft/error.h"

namespace torvi::raft {

using transport_primitives::PeerAddress;
using transport_primitives::TlsConfig;
using transport_primitives::TransportError;

// The node's client TLS material, shared by every pool of the node and read at each dial, so
// material put in later is used from the next dial on. Empty: plaintext.
class TlsSlot {
 public:
  std::optional<TlsConfig> get() const {
    std::shared_lock lock(mu_);
    return tls_;
  }
  // Whether a configuration is set, without copying its certificates and key.
  bool enabled() const {
    std::shared_lock lock(mu_);
    return tls_.has_value();
  }
  void set(std::optional<TlsConfig> tls) {
    std::unique_lock lock(mu_);
    tls_ = std::move(tls);
  }

 private:
  mutable std::shared_mutex mu_;
  std::optional<TlsConfig> tls_;
};

// Options of one outbound channel.
struct ApiChannelOptions {
  std::optional<TlsConfig> tls;
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds request_timeout{0};
  std::optional<std::chrono::milliseconds> keepalive_interval;
  std::optional<std::chrono::milliseconds> keepalive_timeout;
};

struct ApiReply {
  ::grpc::Status status;
  std::string bytes;  // the reply message when the status is OK
  // Whether the request may have reached the peer: false only for a call never made (no
  // connection could be had). A call that broke once made, or that ran out of time, may have been
  // acted on, whatever its status says.
  bool sent = true;
};

// A channel to one node; copies of a client share it and multiplex their calls on it.
class ApiChannel {
 public:
  virtual ~ApiChannel() = default;
  // One unary call with raw request bytes, bounded by the channel's request time-out. The call is
  // made only on a connected channel, so that a failure to connect is told as never sent.
  virtual asio::awaitable<ApiReply> unary(std::string method, std::string request) = 0;
};

using ApiDialer = std::function<asio::awaitable<std::expected<std::shared_ptr<ApiChannel>, TransportError>>(
    std::string endpoint, ApiChannelOptions options)>;

// Dials with the shared channel builder (connect_channel): eager, bounded by the connect time-out;
// a target that is not "http(s)://host:port" is InvalidAddress.
ApiDialer grpc_api_dialer();

// Dial settings of a zone's peer clients.
struct ClientConfig {
  std::shared_ptr<TlsSlot> tls_slot = std::make_shared<TlsSlot>();
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{10'000};
  std::chrono::milliseconds keepalive_interval{30'000};
  std::chrono::milliseconds keepalive_timeout{10'000};
  // How channels are made; gRPC unless a test puts its own in.
  ApiDialer dialer = grpc_api_dialer();
};

class RaftApiClient;

// The leader client a zone forwards through, and the endpoint it was dialled for. Proposals of
// one zone share it; the lock is never held across a Propose call.
struct LeaderClientCache {
  rt::AsyncSharedMutex mutex;
  std::optional<std::pair<std::string, std::shared_ptr<RaftApiClient>>> entry;
};

inline constexpr std::chrono::milliseconds kForwardConnectTimeout{2'000};
inline constexpr std::chrono::milliseconds kForwardRequestTimeout{5'000};
inline constexpr const char* kProposeMethod = "/torvi.raft.ZoneApiService/Propose";

class RaftApiClient {
 public:
  RaftApiClient(std::string endpoint, ClientConfig config, std::shared_ptr<ApiChannel> channel)
      : endpoint_(std::move(endpoint)), config_(std::move(config)), channel_(std::move(channel)) {}

  // Dials `endpoint` with the config's TLS (copied from its slot now), time-outs and keep-alive.
  static asio::awaitable<std::expected<RaftApiClient, TransportError>> connect(std::string endpoint,
                                                                             ClientConfig config);

  // Forwards `command` to `leader` with forwarded = true, so the leader proposes it only if it
  // leads and never forwards again. Reuses the cached client when it was dialled for the leader's
  // endpoint, else dials (2 s to connect, 5 s per call, `pool`'s TLS slot and keep-alive). Any reply
  // leaves the client cached; a failed call leaves the cache empty.
  static asio::awaitable<std::expected<CommandResult, RaftError>> propose(Command command,
                                                                        std::string zone_id,
                                                                        PeerAddress leader,
                                                                        const ClientConfig& pool,
                                                                        LeaderClientCache& cache);

  const std::string& endpoint() const { return endpoint_; }
  const ClientConfig& config() const { return config_; }
  const std::shared_ptr<ApiChannel>& channel() const { return channel_; }

 private:
  std::string endpoint_;
  ClientConfig config_;
  std::shared_ptr<ApiChannel> channel_;
};

// The leader's result as a CommandResult: absent, empty or metadata is Success, bytes a Value, a
// lock result a LockResult (one holder with the expiry in seconds when acquired, none otherwise).
CommandResult proto_result_to_command_result(const RaftResponse* result);

}  // namespace torvi::raft
