// The zone services on a node's gRPC server: the interfaces of ZoneApiService (17 methods),
// ZoneTransportService (3) and NodeEnrollmentService (2), and the routing that gives each its
// prefix on a ::torvi::transport::RouteTable.
//
// A route matches the whole method path (a query string cut off), decodes the request strictly
// within the service's size limit, runs the operation once, and sends its reply or status
// unchanged. Any other path under the prefix is answered UNIMPLEMENTED with no message, and the
// service is not touched. Operations get the call's context (the caller's TLS identity, whether
// the client went away); checking who may call belongs to the implementation.
//
// Includes gRPC headers: network code only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "proto/raft.pb.h"
#include "raft/proto/messages.h"
#include "transport/grpc/status.h"
#include "transport/grpc/unary_call.h"

namespace torvi::raft::proto {

// Largest request of each service. A snapshot travels in one StepMessage, so the transport
// service takes far more than the 4 MiB of the others; senders check the same limit.
inline constexpr std::size_t kZoneApiMaxMessageBytes = 4194304;
inline constexpr std::size_t kZoneTransportMaxMessageBytes = 256u * 1024 * 1024;
inline constexpr std::size_t kNodeEnrollmentMaxMessageBytes = 4194304;
// The server's receive limit must lie above this (gRPC refuses larger messages itself, with
// its own status, before a route sees them).
inline constexpr std::size_t kZoneRoutesLargestRequest = kZoneTransportMaxMessageBytes;

inline constexpr const char* kZoneApiPrefix = "/torvi.raft.ZoneApiService/";
inline constexpr const char* kZoneTransportPrefix = "/torvi.raft.ZoneTransportService/";
inline constexpr const char* kNodeEnrollmentPrefix = "/torvi.raft.NodeEnrollmentService/";

// The answer side of one call. Copies share the call; the first ok() or fail() ends it and later
// ones are ignored. Dropping every copy without answering leaves the client waiting until its
// deadline, so every path of an operation answers.
template <typename Response>
class Reply {
 public:
  explicit Reply(std::shared_ptr<::torvi::transport::CallContext> call,
                 std::optional<std::uint64_t> caller_node = std::nullopt)
      : call_(std::move(call)), caller_node_(caller_node) {}
  ::torvi::transport::CallContext& call() const { return *call_; }
  // The node id of the caller's certificate when the server's caller policy judged the call to
  // come from a node of this cluster; ids a message names for its sender must equal it.
  std::optional<std::uint64_t> caller_node() const { return caller_node_; }
  const std::shared_ptr<::torvi::transport::CallContext>& shared_call() const { return call_; }

  void ok(const Response& response) const {
    if (has_negative_zero(response)) {
      Response copy = response;
      normalize_negative_zero(copy);
      call_->reply(copy);
    } else {
      call_->reply(response);
    }
  }
  void fail(::torvi::transport::RpcStatus status) const { call_->fail(std::move(status)); }

 private:
  std::shared_ptr<::torvi::transport::CallContext> call_;
  std::optional<std::uint64_t> caller_node_;
};

// Who may call a method, judged from the connection's TLS identity before the request body is
// read: a refusal ends the call with its status at once and the service is not touched.
struct CallerVerdict {
  std::optional<::torvi::transport::RpcStatus> refusal;
  // The calling node's id, for the methods whose message names its sender.
  std::optional<std::uint64_t> node_id;
};
// Called with the method's own name ("StepMessage") and the call's auth context (never null).
using CallerPolicy = std::function<CallerVerdict(std::string_view method, const ::grpc::AuthContext& auth)>;

// "{method}: message names node {n} but the caller is node {m}".
std::string sender_mismatch_text(std::string_view method, std::uint64_t named, std::uint64_t caller);

class ZoneApiService {
 public:
  virtual ~ZoneApiService() = default;
  virtual void propose(const ProposeRequest& request, Reply<ProposeResponse> reply) = 0;
  virtual void query(const QueryRequest& request, Reply<QueryResponse> reply) = 0;
  virtual void get_cluster_info(const GetClusterInfoRequest& request, Reply<GetClusterInfoResponse> reply) = 0;
  virtual void join_zone(const JoinZoneRequest& request, Reply<JoinZoneResponse> reply) = 0;
  virtual void discover_zones(const DiscoverZonesRequest& request, Reply<DiscoverZonesResponse> reply) = 0;
  virtual void remove_voter(const RemoveVoterRequest& request, Reply<RemoveVoterResponse> reply) = 0;
  virtual void delete_zone(const DeleteZoneRequest& request, Reply<DeleteZoneResponse> reply) = 0;
  virtual void get_search_capabilities(const GetSearchCapabilitiesRequest& request,
                                       Reply<GetSearchCapabilitiesResponse> reply) = 0;
  virtual void read_blob(const ReadBlobRequest& request, Reply<ReadBlobResponse> reply) = 0;
  virtual void mint_agent(const MintAgentRequest& request, Reply<MintAgentResponse> reply) = 0;
  virtual void revoke_agent(const RevokeAgentRequest& request,
                            Reply<RevokeAgentResponse> reply) = 0;
  virtual void mint_key(const MintKeyRequest& request, Reply<MintKeyResponse> reply) = 0;
  virtual void revoke_key(const RevokeKeyRequest& request, Reply<RevokeKeyResponse> reply) = 0;
  virtual void list_keys(const ListKeysRequest& request, Reply<ListKeysResponse> reply) = 0;
  virtual void register_foreign_ca(const RegisterForeignCaRequest& request,
                                   Reply<RegisterForeignCaResponse> reply) = 0;
  virtual void unregister_foreign_ca(const UnregisterForeignCaRequest& request,
                                     Reply<UnregisterForeignCaResponse> reply) = 0;
  virtual void list_foreign_cas(const ListForeignCasRequest& request, Reply<ListForeignCasResponse> reply) = 0;
  // Implementations that keep no revocation list answer UNIMPLEMENTED.
  virtual void get_crl(const GetCrlRequest&, Reply<GetCrlResponse> reply) {
    reply.fail(::torvi::transport::RpcStatus{::torvi::transport::StatusCode::Unimplemented, ""});
  }
};

class ZoneTransportService {
 public:
  virtual ~ZoneTransportService() = default;
  virtual void step_message(const StepMessageRequest& request, Reply<StepMessageResponse> reply) = 0;
  virtual void replicate_entries(const ReplicateEntriesRequest& request, Reply<ReplicateEntriesResponse> reply) = 0;
  virtual void snapshot_ec_state(const SnapshotEcStateRequest& request, Reply<SnapshotEcStateResponse> reply) = 0;
};

class NodeEnrollmentService {
 public:
  virtual ~NodeEnrollmentService() = default;
  virtual void join_cluster(const JoinClusterRequest& request, Reply<JoinClusterResponse> reply) = 0;
  virtual void get_crl(const GetCrlRequest& request, Reply<GetCrlResponse> reply) = 0;
};

// Each adds one prefix route; the routes hold the service for as long as the table lives. With a
// policy every call is judged first; ReplicateEntries, SnapshotEcState and JoinZone then refuse
// a decoded sender id (`sender_node_id`, `node_id`) other than the caller's own node id.
void add_zone_api_routes(::torvi::transport::RouteTable& routes, std::shared_ptr<ZoneApiService> service,
                         CallerPolicy policy = {});
void add_zone_transport_routes(::torvi::transport::RouteTable& routes, std::shared_ptr<ZoneTransportService> service,
                               CallerPolicy policy = {});
void add_node_enrollment_routes(::torvi::transport::RouteTable& routes, std::shared_ptr<NodeEnrollmentService> service);

}  // namespace torvi::raft::proto
