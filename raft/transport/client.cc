#include "raft/transport/client.h"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include <charconv>
#include <vector>

#include "lib/transport_primitives/channel.h"
#include "raft/proto/messages.h"
#include "raft/raft/log_target.h"

namespace torvi::raft {
namespace {

// An ApiChannel over the shared channel builder's channel.
class BuiltApiChannel final : public ApiChannel {
 public:
  BuiltApiChannel(transport_primitives::Channel channel, std::string endpoint,
                  std::chrono::milliseconds connect_timeout)
      : channel_(std::move(channel)), endpoint_(std::move(endpoint)), connect_timeout_(connect_timeout) {}
  asio::awaitable<ApiReply> unary(std::string method, std::string request) override {
    // gRPC answers UNAVAILABLE both for a call it could not start (no connection) and for one whose
    // connection broke after the request went out: only the first is known never to have
    // arrived. So the call is made on a connected channel only, and a failure to connect is told
    // apart here.
    if (auto up = co_await channel_.ensure_connected(endpoint_, connect_timeout_); !up) {
      co_return ApiReply{::grpc::Status(::grpc::StatusCode::UNAVAILABLE, up.error().to_string()), {}, false};
    }
    auto reply = co_await channel_.unary(std::move(method), std::move(request));
    std::string bytes(reply.bytes());
    co_return ApiReply{std::move(reply.status), std::move(bytes), true};
  }

 private:
  transport_primitives::Channel channel_;
  std::string endpoint_;
  std::chrono::milliseconds connect_timeout_;
};

std::string status_text(const ::grpc::Status& s) {
  return TransportError::status(static_cast<int>(s.error_code()), s.error_message()).to_string();
}

}  // namespace

ApiDialer grpc_api_dialer() {
  return [](std::string endpoint,
            ApiChannelOptions options) -> asio::awaitable<std::expected<std::shared_ptr<ApiChannel>, TransportError>> {
    transport_primitives::ChannelOptions o;
    const auto connect_timeout = options.connect_timeout;
    o.tls = std::move(options.tls);
    o.connect_timeout = options.connect_timeout;
    o.request_timeout = options.request_timeout;
    o.keepalive_interval = options.keepalive_interval;
    o.keepalive_timeout = options.keepalive_timeout;
    // Zone messages carry their own limits, checked by sender and receiver.
    o.max_receive_message_bytes = -1;
    o.max_send_message_bytes = -1;
    auto channel = co_await transport_primitives::connect_channel(endpoint, std::move(o));
    if (!channel) co_return std::unexpected(std::move(channel.error()));
    co_return std::make_shared<BuiltApiChannel>(std::move(*channel), std::move(endpoint), connect_timeout);
  };
}

asio::awaitable<std::expected<RaftApiClient, TransportError>> RaftApiClient::connect(std::string endpoint,
                                                                                   ClientConfig config) {
  auto tls = config.tls_slot ? config.tls_slot->get() : std::nullopt;
  node_log()->info("Connecting to Raft API at {} (tls={})", endpoint, tls.has_value());
  ApiChannelOptions options{tls, config.connect_timeout, config.request_timeout, config.keepalive_interval,
                            config.keepalive_timeout};
  auto channel = co_await config.dialer(endpoint, std::move(options));
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  node_log()->info("Connected to Raft API at {}", endpoint);
  co_return RaftApiClient(std::move(endpoint), std::move(config), std::move(*channel));
}

namespace {

// The cached client when it was dialled for `endpoint`, else a new one, cached in its place. The
// client stays in the cache while it is used: forwarded proposals in flight together share its
// connection. Were it taken out for the length of a call, every proposal forwarded beside it
// would dial a connection of its own, one after another under the cache's lock.
asio::awaitable<std::expected<std::shared_ptr<RaftApiClient>, RaftError>> cached_or_dial(
    const std::string& endpoint, const ClientConfig& pool, LeaderClientCache& cache) {
  auto guard = co_await cache.mutex.lock();
  if (cache.entry && cache.entry->first == endpoint) co_return cache.entry->second;
  cache.entry.reset();
  ClientConfig cfg = pool;
  cfg.connect_timeout = kForwardConnectTimeout;
  cfg.request_timeout = kForwardRequestTimeout;
  auto made = co_await RaftApiClient::connect(endpoint, std::move(cfg));
  if (!made) co_return std::unexpected(RaftError::transport(made.error().to_string()));
  auto client = std::make_shared<RaftApiClient>(std::move(*made));
  cache.entry.emplace(endpoint, client);
  co_return client;
}

std::expected<CommandResult, RaftError> map_propose_reply(const std::string& bytes) {
  auto response = proto::decode_message<ProposeResponse>(bytes);
  if (!response) {
    // As the gRPC layer reports a reply it cannot decode. The leader had the command: whatever
    // it answered, it may have entered it in its log.
    return std::unexpected(
        RaftError::transport(
            TransportError::status(static_cast<int>(::grpc::StatusCode::INTERNAL), response.error().to_string())
                .to_string())
            .mark_sent());
  }
  if (response->success()) {
    return proto_result_to_command_result(response->has_result() ? &response->result() : nullptr);
  }
  if (!response->has_error()) return std::unexpected(RaftError::raft("Propose failed"));
  const std::string& error = response->error();
  if (error.find("Not the leader") != std::string::npos || error.find("not leader") != std::string::npos) {
    return std::unexpected(RaftError::not_leader(std::nullopt));
  }
  return std::unexpected(RaftError::raft(error));
}

std::string propose_request(const Command& command, std::string zone_id) {
  const ByteString encoded = encode_command(command);
  ProposeRequest request;
  request.set_zone_id(std::move(zone_id));
  request.set_raw_command(std::string(encoded.begin(), encoded.end()));
  request.set_forwarded(true);
  return proto::encode_message(request);
}

}  // namespace

asio::awaitable<std::expected<CommandResult, RaftError>> RaftApiClient::propose(Command command,
                                                                              std::string zone_id,
                                                                              PeerAddress leader,
                                                                              const ClientConfig& pool,
                                                                              LeaderClientCache& cache) {
  std::string request = propose_request(command, std::move(zone_id));
  auto client = co_await cached_or_dial(leader.endpoint, pool, cache);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto reply = co_await (*client)->channel()->unary(kProposeMethod, std::move(request));
  if (!reply.status.ok()) {
    // A client whose call failed is not used again: the next forward dials afresh.
    auto guard = co_await cache.mutex.lock();
    if (cache.entry && cache.entry->second == *client) cache.entry.reset();
    // Only a call never made (no connection to the leader could be had) is known not to have
    // reached it. Any other failure, UNAVAILABLE included (a connection reset or closed once the
    // request was out), a deadline or a lost answer, may follow a request the leader took and
    // entered in its log, where it can still commit.
    if (!reply.sent) co_return std::unexpected(RaftError::transport(status_text(reply.status)));
    co_return std::unexpected(RaftError::transport(status_text(reply.status)).mark_sent());
  }
  co_return map_propose_reply(reply.bytes);
}

CommandResult proto_result_to_command_result(const RaftResponse* result) {
  if (result == nullptr) return CommandResult::Success{};
  // The leader answers a write its state machine refused (an existing control-state key, a stale
  // version, a seal that lost) with the result's flag down and a text. Reading only the payload
  // would turn that refusal into a success on the follower that forwarded it.
  if (!result->success() && result->has_error()) return CommandResult::Error{result->error()};
  switch (result->result_case()) {
    case RaftResponse::kLockResult: {
      const auto& lock = result->lock_result();
      contracts::LockAcquireResult out;
      if (lock.acquired()) {
        out.acquired = true;
        out.current_holders = 1;
        out.holders.push_back(contracts::HolderInfo{
            {}, lock.has_current_holder() ? lock.current_holder() : std::string(), 0, lock.expires_at_ms() / 1000});
      }
      return CommandResult::LockResult{std::move(out)};
    }
    case RaftResponse::kValue:
      return CommandResult::Value{ByteString(result->value().begin(), result->value().end())};
    case RaftResponse::kMetadataResult:
    case RaftResponse::RESULT_NOT_SET:
      return CommandResult::Success{};
  }
  return CommandResult::Success{};
}

}  // namespace torvi::raft
