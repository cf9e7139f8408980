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

using transport_primitives::ClientEndpoint;

int clamp_ms(std::chrono::milliseconds d) {
  return static_cast<int>(std::min<std::int64_t>(d.count(), 2'147'483'647));
}

// "http://host:port" / "https://host:port" to "host:port".
std::expected<std::string, std::string> target_of(std::string_view endpoint) {
  std::string_view rest;
  if (endpoint.starts_with("http://")) {
    rest = endpoint.substr(7);
  } else if (endpoint.starts_with("https://")) {
    rest = endpoint.substr(8);
  } else {
    return std::unexpected("no http:// or https:// scheme in '" + std::string(endpoint) + "'");
  }
  while (rest.ends_with('/')) rest.remove_suffix(1);
  const auto colon = rest.rfind(':');
  if (rest.empty() || colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size() ||
      rest.find_first_of(" /?#@\t\r\n") != std::string_view::npos) {
    return std::unexpected("not host:port in '" + std::string(endpoint) + "'");
  }
  unsigned port = 0;
  auto port_text = rest.substr(colon + 1);
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return std::unexpected("invalid port in '" + std::string(endpoint) + "'");
  }
  return std::string(rest);
}

class GrpcApiChannel final : public ApiChannel {
 public:
  GrpcApiChannel(std::shared_ptr<::grpc::Channel> channel, std::chrono::milliseconds request_timeout)
      : channel_(std::move(channel)), stub_(channel_), request_timeout_(request_timeout) {}

  asio::awaitable<ApiReply> unary(std::string method, std::string request) override {
    struct Call {
      ::grpc::ClientContext context;
      ::grpc::ByteBuffer request;
      ::grpc::ByteBuffer reply;
    };
    auto call = std::make_shared<Call>();
    call->context.set_deadline(std::chrono::system_clock::now() + request_timeout_);
    ::grpc::Slice slice(request.data(), request.size());
    call->request = ::grpc::ByteBuffer(&slice, 1);
    auto status = co_await asio::async_initiate<decltype(asio::use_awaitable), void(::grpc::Status)>(
        [&](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          stub_.UnaryCall(&call->context, method, ::grpc::StubOptions(), &call->request, &call->reply,
                          [h, call](::grpc::Status s) {
                            auto ex = asio::get_associated_executor(*h);
                            asio::post(ex, [h, s = std::move(s)]() mutable { std::move (*h)(std::move(s)); });
                          });
        },
        asio::use_awaitable);
    ApiReply out{std::move(status), {}};
    if (!out.status.ok()) co_return out;
    std::vector<::grpc::Slice> slices;
    if (!call->reply.Dump(&slices).ok()) {
      out.status = ::grpc::Status(::grpc::StatusCode::INTERNAL, "unreadable reply");
      co_return out;
    }
    for (const auto& s : slices) out.bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    co_return out;
  }

 private:
  std::shared_ptr<::grpc::Channel> channel_;
  ::grpc::GenericStub stub_;
  std::chrono::milliseconds request_timeout_;
};

std::string status_text(const ::grpc::Status& s) {
  return TransportError::status(static_cast<int>(s.error_code()), s.error_message()).to_string();
}

}  // namespace

ApiDialer grpc_api_dialer() {
  return [](std::string endpoint,
            ApiChannelOptions options) -> asio::awaitable<std::expected<std::shared_ptr<ApiChannel>, TransportError>> {
    auto target = target_of(endpoint);
    if (!target) co_return std::unexpected(TransportError::invalid_address(target.error()));
    ClientEndpoint ep = transport_primitives::client_endpoint(*target);
    ep.arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    ep.arguments.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
    ep.arguments.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, clamp_ms(options.connect_timeout));
    if (options.keepalive_interval) {
      ep.arguments.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, clamp_ms(*options.keepalive_interval));
      ep.arguments.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
      ep.arguments.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
    }
    if (options.keepalive_timeout) {
      ep.arguments.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, clamp_ms(*options.keepalive_timeout));
    }
    ep.arguments.SetMaxReceiveMessageSize(-1);
    ep.arguments.SetMaxSendMessageSize(-1);
    if (options.tls) {
      auto secured = transport_primitives::apply_tls(std::move(ep), *options.tls);
      if (!secured) co_return std::unexpected(std::move(secured.error()));
      ep = std::move(*secured);
    }
    auto channel = ep.connect();
    if (!channel) co_return std::unexpected(TransportError::grpc_transport("channel refused by gRPC"));
    co_return std::make_shared<GrpcApiChannel>(std::move(channel), options.request_timeout);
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

// The cached client when it was dialled for `endpoint`; otherwise a new one (the cache is left
// empty either way until a reply comes).
asio::awaitable<std::expected<std::shared_ptr<RaftApiClient>, RaftError>> take_or_dial(const std::string& endpoint,
                                                                                      const ClientConfig& pool,
                                                                                      LeaderClientCache& cache) {
  auto guard = co_await cache.mutex.lock();
  auto taken = std::exchange(cache.entry, std::nullopt);
  if (taken && taken->first == endpoint) co_return std::move(taken->second);
  taken.reset();
  ClientConfig cfg = pool;
  cfg.connect_timeout = kForwardConnectTimeout;
  cfg.request_timeout = kForwardRequestTimeout;
  auto made = co_await RaftApiClient::connect(endpoint, std::move(cfg));
  if (!made) co_return std::unexpected(RaftError::transport(made.error().to_string()));
  co_return std::make_shared<RaftApiClient>(std::move(*made));
}

std::expected<CommandResult, RaftError> map_propose_reply(const std::string& bytes) {
  auto response = proto::decode_message<ProposeResponse>(bytes);
  if (!response) {
    // As the gRPC layer reports a reply it cannot decode.
    return std::unexpected(RaftError::transport(
        TransportError::status(static_cast<int>(::grpc::StatusCode::INTERNAL), response.error().to_string())
            .to_string()));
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
  auto client = co_await take_or_dial(leader.endpoint, pool, cache);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto reply = co_await (*client)->channel()->unary(kProposeMethod, std::move(request));
  if (!reply.status.ok()) co_return std::unexpected(RaftError::transport(status_text(reply.status)));
  {
    auto guard = co_await cache.mutex.lock();
    cache.entry.emplace(leader.endpoint, *client);
  }
  co_return map_propose_reply(reply.bytes);
}

CommandResult proto_result_to_command_result(const RaftResponse* result) {
  if (result == nullptr) return CommandResult::Success{};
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
