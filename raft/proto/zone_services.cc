#include "raft/proto/zone_services.h"

#include <grpcpp/generic/async_generic_service.h>

#include <cstdint>
#include <exception>
#include <string_view>
#include <unordered_map>

namespace torvi::raft::proto {

namespace {

using transport::CallContext;
using transport::RpcStatus;
using transport::StatusCode;

struct Method {
  const google::protobuf::Descriptor* request = nullptr;
  transport::UnaryHandler handler;
};

using MethodTable = std::unordered_map<std::string, Method>;

// One method of a service: decode type and the operation to run with the decoded request.
template <typename Svc, typename Req, typename Resp>
void add(MethodTable& table, const std::shared_ptr<Svc>& service, const std::string& prefix, const char* name,
         void (Svc::*op)(const Req&, Reply<Resp>)) {
  table.emplace(prefix + name,
                Method{Req::descriptor(), [service, op](std::shared_ptr<CallContext> call) {
                         Reply<Resp> reply(call);
                         // An implementation that throws must not take the server down; the
                         // client gets INTERNAL instead of waiting for its deadline.
                         try {
                           ((*service).*op)(call->request_as<Req>(), reply);
                         } catch (const std::exception& e) {
                           reply.fail(RpcStatus{StatusCode::Internal, std::string("internal error: ") + e.what()});
                         } catch (...) {
                           reply.fail(RpcStatus{StatusCode::Internal, "internal error"});
                         }
                       }});
}

void route(transport::RouteTable& routes, const std::string& prefix, MethodTable table, std::size_t max_request) {
  transport::UnaryLimits limits;
  limits.max_request_bytes = max_request;
  // Replies are bounded only by the 32-bit length of a gRPC frame.
  limits.max_response_bytes = UINT32_MAX;
  auto shared = std::make_shared<const MethodTable>(std::move(table));
  routes.add_prefix(prefix, [shared, limits](::grpc::GenericCallbackServerContext* ctx) -> ::grpc::ServerGenericBidiReactor* {
    std::string_view path = ctx->method();
    if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    auto it = shared->find(std::string(path));
    if (it == shared->end()) return transport::unimplemented_method_reply();
    return transport::start_unary_call(ctx, it->second.request, it->second.handler, limits);
  });
}

}  // namespace

void add_zone_api_routes(transport::RouteTable& routes, std::shared_ptr<ZoneApiService> service) {
  const std::string p = kZoneApiPrefix;
  MethodTable t;
  using S = ZoneApiService;
  add(t, service, p, "Propose", &S::propose);
  add(t, service, p, "Query", &S::query);
  add(t, service, p, "GetClusterInfo", &S::get_cluster_info);
  add(t, service, p, "JoinZone", &S::join_zone);
  add(t, service, p, "DiscoverZones", &S::discover_zones);
  add(t, service, p, "RemoveVoter", &S::remove_voter);
  add(t, service, p, "DeleteZone", &S::delete_zone);
  add(t, service, p, "GetSearchCapabilities", &S::get_search_capabilities);
  add(t, service, p, "ReadBlob", &S::read_blob);
  add(t, service, p, "MintAgent", &S::mint_agent);
  add(t, service, p, "MintKey", &S::mint_key);
  add(t, service, p, "RevokeKey", &S::revoke_key);
  add(t, service, p, "ListKeys", &S::list_keys);
  add(t, service, p, "RegisterForeignCa", &S::register_foreign_ca);
  add(t, service, p, "UnregisterForeignCa", &S::unregister_foreign_ca);
  add(t, service, p, "ListForeignCas", &S::list_foreign_cas);
  route(routes, p, std::move(t), kZoneApiMaxMessageBytes);
}

void add_zone_transport_routes(transport::RouteTable& routes, std::shared_ptr<ZoneTransportService> service) {
  const std::string p = kZoneTransportPrefix;
  MethodTable t;
  using S = ZoneTransportService;
  add(t, service, p, "StepMessage", &S::step_message);
  add(t, service, p, "ReplicateEntries", &S::replicate_entries);
  add(t, service, p, "SnapshotEcState", &S::snapshot_ec_state);
  route(routes, p, std::move(t), kZoneTransportMaxMessageBytes);
}

void add_node_enrollment_routes(transport::RouteTable& routes, std::shared_ptr<NodeEnrollmentService> service) {
  const std::string p = kNodeEnrollmentPrefix;
  MethodTable t;
  using S = NodeEnrollmentService;
  add(t, service, p, "JoinCluster", &S::join_cluster);
  add(t, service, p, "GetCrl", &S::get_crl);
  route(routes, p, std::move(t), kNodeEnrollmentMaxMessageBytes);
}

}  // namespace torvi::raft::proto
