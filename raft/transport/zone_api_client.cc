/*
 * Carries one request message to a peer and brings back a decoded reply or an error. The
 * macro-made methods encode their request and hand it to the shared `call`, which checks the
 * channel, sends the bytes and decodes the answer. `connect_zone_api` must succeed first, as it
 * yields the client that owns the channel. `request_join_zone` chains both steps and turns either
 * kind of failure into text.
 */
#include "raft/transport/zone_api_client.h"

#include <chrono>

#include "raft/proto/messages.h"
#include "raft/proto/zone_services.h"

namespace torvi::raft::transport {

namespace tp = ::torvi::transport_primitives;

namespace {

// gRPC's own wording for a unary reply that ended OK without a message.
constexpr std::string_view kGrpcNoMessage = "No message returned for unary request";

}  // namespace

// The template can stay in this file because its instantiations come from the methods generated
// below. `method` is a view kept across a suspension, which works because they pass string
// literals; `request` is owned by the coroutine.
template <typename Response>
asio::awaitable<ZoneApiClient::Result<Response>> ZoneApiClient::call(std::string_view method,
                                                                     std::string request) const {
  // GetState(false) reports the state without asking for a connection. Idle and connecting
  // channels go on to the call; a shut-down or failing one is answered at once, without sending.
  const auto state = channel_.grpc_channel()->GetState(false);
  if (state == GRPC_CHANNEL_SHUTDOWN || state == GRPC_CHANNEL_TRANSIENT_FAILURE) {
    co_return std::unexpected(::grpc::Status(
        ::grpc::StatusCode::UNKNOWN,
        std::string("Service was not ready: ") +
            (state == GRPC_CHANNEL_SHUTDOWN ? "channel shut down" : "connection failed")));
  }
  auto reply = co_await channel_.unary(std::string(proto::kZoneApiPrefix) + std::string(method),
                                       std::move(request));
  if (!reply.status.ok()) {
    // Matches the start of gRPC's text, since the code INTERNAL alone also covers other failures,
    // which must reach the caller unchanged.
    if (reply.status.error_code() == ::grpc::StatusCode::INTERNAL &&
        std::string_view(reply.status.error_message()).starts_with(kGrpcNoMessage)) {
      co_return std::unexpected(::grpc::Status(::grpc::StatusCode::INTERNAL, "Missing response message."));
    }
    co_return std::unexpected(std::move(reply.status));
  }
  auto decoded = proto::decode_message<Response>(reply.bytes());
  if (!decoded) {
    co_return std::unexpected(::grpc::Status(::grpc::StatusCode::INTERNAL, decoded.error().to_string()));
  }
  co_return std::move(*decoded);
}

// #Method becomes the last part of the call's path, so the second macro argument must match the
// service's method name exactly. `r` is encoded before `call` starts, so nothing there refers to
// the message.
#define TORVI_ZONE_API_CALL(fn, Method, Req, Resp)                                                  \
  asio::awaitable<ZoneApiClient::Result<Resp>> ZoneApiClient::fn(Req r) const {               \
    co_return co_await call<Resp>(#Method, proto::encode_message(r));                                                       \
  }

TORVI_ZONE_API_CALL(propose, Propose, ProposeRequest, ProposeResponse)
TORVI_ZONE_API_CALL(query, Query, QueryRequest, QueryResponse)
TORVI_ZONE_API_CALL(get_cluster_info, GetClusterInfo, GetClusterInfoRequest, GetClusterInfoResponse)
TORVI_ZONE_API_CALL(join_zone, JoinZone, JoinZoneRequest, JoinZoneResponse)
TORVI_ZONE_API_CALL(discover_zones, DiscoverZones, DiscoverZonesRequest, DiscoverZonesResponse)
TORVI_ZONE_API_CALL(remove_voter, RemoveVoter, RemoveVoterRequest, RemoveVoterResponse)
TORVI_ZONE_API_CALL(delete_zone, DeleteZone, DeleteZoneRequest, DeleteZoneResponse)
TORVI_ZONE_API_CALL(get_search_capabilities, GetSearchCapabilities, GetSearchCapabilitiesRequest,
                    GetSearchCapabilitiesResponse)
TORVI_ZONE_API_CALL(read_blob, ReadBlob, ReadBlobRequest, ReadBlobResponse)
TORVI_ZONE_API_CALL(mint_agent, MintAgent, MintAgentRequest, MintAgentResponse)
TORVI_ZONE_API_CALL(revoke_agent, RevokeAgent, RevokeAgentRequest, RevokeAgentResponse)
TORVI_ZONE_API_CALL(mint_key, MintKey, MintKeyRequest, MintKeyResponse)
TORVI_ZONE_API_CALL(revoke_key, RevokeKey, RevokeKeyRequest, RevokeKeyResponse)
TORVI_ZONE_API_CALL(list_keys, ListKeys, ListKeysRequest, ListKeysResponse)
TORVI_ZONE_API_CALL(register_foreign_ca, RegisterForeignCa, RegisterForeignCaRequest, RegisterForeignCaResponse)
TORVI_ZONE_API_CALL(unregister_foreign_ca, UnregisterForeignCa, UnregisterForeignCaRequest,
                    UnregisterForeignCaResponse)
TORVI_ZONE_API_CALL(list_foreign_cas, ListForeignCas, ListForeignCasRequest, ListForeignCasResponse)

#undef TORVI_ZONE_API_CALL

asio::awaitable<std::expected<ZoneApiClient, std::string>> connect_zone_api(std::optional<tp::TlsConfig> tls,
                                                                           std::string target, std::string label,
                                                                           std::uint64_t timeout_secs) {
  tp::ChannelOptions options;
  options.tls = std::move(tls);
  // Saturates instead of overflowing for absurd values; no dial waits that long anyway.
  const auto timeout = std::chrono::milliseconds(
      timeout_secs > 1'000'000'000ULL ? 1'000'000'000'000LL : static_cast<long long>(timeout_secs) * 1000);
  // The same duration bounds the dial and, separately, a request: with 3 seconds both get 3000 ms,
  // so connecting and then calling may take longer than 3 seconds together. The cap joins
  // smoothly, as 1,000,000,000 seconds times 1000 is the capped value itself.
  options.connect_timeout = timeout;
  options.request_timeout = timeout;
  // `target` is passed without a move because the error text below still needs it.
  auto channel = co_await tp::connect_channel(target, std::move(options));
  if (!channel) co_return std::unexpected(label + " connect to " + target + " failed: " + channel.error().to_string());
  co_return ZoneApiClient(std::move(*channel));
}

asio::awaitable<std::expected<JoinZoneResponse, std::string>> request_join_zone(
    std::optional<tp::TlsConfig> tls, std::string target, std::string zone_id, std::string node_address,
    std::uint64_t node_id, std::uint64_t timeout_secs, bool as_learner, bool publish_address) {
  auto client = co_await connect_zone_api(std::move(tls), std::move(target), "JoinZone", timeout_secs);
  if (!client) co_return std::unexpected(std::move(client.error()));
  JoinZoneRequest request;
  request.set_zone_id(std::move(zone_id));
  request.set_node_id(node_id);
  request.set_node_address(std::move(node_address));
  request.set_as_learner(as_learner);
  request.set_publish_address(publish_address);
  // The client lives in this coroutine's frame, so it outlasts the awaited call, which uses the
  // client's channel.
  auto reply = co_await client->join_zone(request);
  if (!reply) co_return std::unexpected("JoinZone RPC failed: " + tp::status_display(reply.error()));
  co_return std::move(*reply);
}

}  // namespace torvi::raft::transport
