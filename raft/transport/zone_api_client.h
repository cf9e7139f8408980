// The client side of torvi.raft.ZoneApiService for one request at a time: a stub with one call per
// method over a connected channel, `connect_zone_api` (one timeout for the dial and the call, an
// error text naming the request) and `request_join_zone`.
//
// Includes gRPC headers: network code only.
#pragma once

#include <asio/awaitable.hpp>
#include <grpcpp/support/status.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lib/transport_primitives/channel.h"
#include "lib/transport_primitives/tls.h"
#include "proto/raft.pb.h"

namespace torvi::raft::transport {

// One call per method (requests by value: the calls may start after the caller's temporaries are
// gone): the reply message, or the call's status. A channel that cannot send is
// UNKNOWN "Service was not ready: {}"; a reply without a message is INTERNAL "Missing response
// message."; a reply that does not decode is INTERNAL with the decoder's text.
class ZoneApiClient {
 public:
  template <typename Response>
  using Result = std::expected<Response, ::grpc::Status>;

  explicit ZoneApiClient(transport_primitives::Channel channel) : channel_(std::move(channel)) {}

  asio::awaitable<Result<ProposeResponse>> propose(ProposeRequest r) const;
  asio::awaitable<Result<QueryResponse>> query(QueryRequest r) const;
  asio::awaitable<Result<GetClusterInfoResponse>> get_cluster_info(GetClusterInfoRequest r) const;
  asio::awaitable<Result<JoinZoneResponse>> join_zone(JoinZoneRequest r) const;
  asio::awaitable<Result<DiscoverZonesResponse>> discover_zones(DiscoverZonesRequest r) const;
  asio::awaitable<Result<RemoveVoterResponse>> remove_voter(RemoveVoterRequest r) const;
  asio::awaitable<Result<DeleteZoneResponse>> delete_zone(DeleteZoneRequest r) const;
  asio::awaitable<Result<GetSearchCapabilitiesResponse>> get_search_capabilities(GetSearchCapabilitiesRequest r) const;
  asio::awaitable<Result<ReadBlobResponse>> read_blob(ReadBlobRequest r) const;
  asio::awaitable<Result<MintAgentResponse>> mint_agent(MintAgentRequest r) const;
  asio::awaitable<Result<RevokeAgentResponse>> revoke_agent(RevokeAgentRequest r) const;
  asio::awaitable<Result<MintKeyResponse>> mint_key(MintKeyRequest r) const;
  asio::awaitable<Result<RevokeKeyResponse>> revoke_key(RevokeKeyRequest r) const;
  asio::awaitable<Result<ListKeysResponse>> list_keys(ListKeysRequest r) const;
  asio::awaitable<Result<RegisterForeignCaResponse>> register_foreign_ca(RegisterForeignCaRequest r) const;
  asio::awaitable<Result<UnregisterForeignCaResponse>> unregister_foreign_ca(UnregisterForeignCaRequest r) const;
  asio::awaitable<Result<ListForeignCasResponse>> list_foreign_cas(ListForeignCasRequest r) const;

  const transport_primitives::Channel& channel() const { return channel_; }

 private:
  template <typename Response>
  asio::awaitable<Result<Response>> call(std::string_view method, std::string request) const;

  transport_primitives::Channel channel_;
};

// Dials `target` with `tls` (none: plaintext), `timeout_secs` bounding the dial and every call.
// Errors read "{label} connect to {target} failed: {transport error}".
asio::awaitable<std::expected<ZoneApiClient, std::string>> connect_zone_api(
    std::optional<transport_primitives::TlsConfig> tls, std::string target, std::string label,
    std::uint64_t timeout_secs);

// Asks the node at `target` to take this node into `zone_id` (as a learner when `as_learner`);
// with `publish_address`, a member asks that `node_address` be committed as its new address.
// The peer's reply comes back as it is, `success` false included; errors are the dial's text or
// "JoinZone RPC failed: {status}".
asio::awaitable<std::expected<JoinZoneResponse, std::string>> request_join_zone(
    std::optional<transport_primitives::TlsConfig> tls, std::string target, std::string zone_id,
    std::string node_address, std::uint64_t node_id, std::uint64_t timeout_secs, bool as_learner,
    bool publish_address = false);

}  // namespace torvi::raft::transport
