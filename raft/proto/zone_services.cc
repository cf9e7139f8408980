/*
 * Turns the zone services into prefix routes whose calls end in one operation of a service object.
 * The add_*_routes functions fill a table from full method path to request type and handler, and
 * route() then freezes it and shares it among calls. For a call, the route looks up the path, asks
 * the caller policy if there is one, and has the body decoded. The handler then compares the
 * sender id the message names with the caller's node id and runs the operation, which answers
 * through its Reply.
 */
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

using BoundHandler = std::function<void(std::shared_ptr<CallContext>, std::optional<std::uint64_t>)>;

struct Method {
  std::string name;  // the method's own name, for the caller policy
  const google::protobuf::Descriptor* request = nullptr;
  BoundHandler handler;
  // Served from body to answer on the thread that polled the call (see start_unary_call).
  bool served_where_polled = false;
};

// Finishes a call with a status without reading its body.
class Refused final : public transport::CallReactor {
 public:
  // The cast relies on StatusCode using the same numbers as gRPC's own codes.
  explicit Refused(const RpcStatus& status)
      : status_(static_cast<::grpc::StatusCode>(status.code), status.message) {}
  void OnStart() override { Finish(status_); }
  // OnDone is gRPC's last callback on a reactor, so the object frees itself here; it must
  // therefore be created with new and not touched after being handed over.
  void OnDone() override { delete this; }

 private:
  ::grpc::Status status_;
};

// Reads the node id a message names for its sender; a null pointer means the method has no such id
// to compare.
template <typename Req>
using SenderOf = std::optional<std::uint64_t> (*)(const Req&);

using MethodTable = std::unordered_map<std::string, Method>;

// Runs the operation; one that throws must not take the server down, and its client gets
// INTERNAL instead of waiting for its deadline.
template <typename Svc, typename Req, typename Resp>
void run_op(Svc& service, void (Svc::*op)(const Req&, Reply<Resp>), const Req& request,
            Reply<Resp>& reply) {
  // The operation receives a copy of the reply, so this one can still answer after the operation's
  // copy is gone. If the operation had already answered before it threw, the fail() below is
  // ignored.
  try {
    (service.*op)(request, reply);
  } catch (const std::exception& e) {
    reply.fail(RpcStatus{StatusCode::Internal, std::string("internal error: ") + e.what()});
  } catch (...) {
    reply.fail(RpcStatus{StatusCode::Internal, "internal error"});
  }
}

// One method of a service: decode type and the operation to run with the decoded request.
template <typename Svc, typename Req, typename Resp>
Method& add(MethodTable& table, const std::shared_ptr<Svc>& service, const std::string& prefix, const char* name,
            void (Svc::*op)(const Req&, Reply<Resp>), SenderOf<Req> sender_of = nullptr) {
  std::string method_name = name;
  // The same Req gives the descriptor used for decoding and the type the handler reads back, so
  // the two cannot disagree. emplace keeps the first entry if a path is added twice. The returned
  // reference survives later insertions, which lets a caller set flags on the entry.
  return table.emplace(prefix + name,
                Method{method_name, Req::descriptor(),
                       [service, op, sender_of, method_name](std::shared_ptr<CallContext> call,
                                                             std::optional<std::uint64_t> caller_node) {
                         Reply<Resp> reply(call, caller_node);
                         // Without a policy, or when the policy gives no node id, nothing is
                         // compared and the operation runs with whatever id the message names.
                         if (caller_node && sender_of) {
                           if (auto named = sender_of(call->request_as<Req>()); named && *named != *caller_node) {
                             reply.fail(RpcStatus{StatusCode::PermissionDenied,
                                                  sender_mismatch_text(method_name, *named, *caller_node)});
                             return;
                           }
                         }
                         run_op(*service, op, call->request_as<Req>(), reply);
                       }}).first->second;
}

// Takes the table by value because it becomes immutable here: methods and their flags must be
// complete before this call. An empty policy admits each call with no caller node id.
void route(transport::RouteTable& routes, const std::string& prefix, MethodTable table, std::size_t max_request,
           CallerPolicy policy = {}) {
  transport::UnaryLimits limits;
  limits.max_request_bytes = max_request;
  // Replies are bounded only by the 32-bit length of a gRPC frame.
  limits.max_response_bytes = UINT32_MAX;
  // Calls may arrive on several threads at once; the table is const from here on, so they look up
  // methods without a lock.
  auto shared = std::make_shared<const MethodTable>(std::move(table));
  routes.add_prefix(prefix, [shared, limits, policy](::grpc::GenericServerContext* ctx)
                                -> transport::CallReactor* {
    std::string_view path = ctx->method();
    if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    // Keys are full paths compared byte for byte, so "/torvi.raft.ZoneApiService/Query?x=1" finds
    // Query once its tail is cut, while a different case or a trailing space finds nothing.
    auto it = shared->find(std::string(path));
    if (it == shared->end()) return transport::unimplemented_method_reply();
    const Method& method = it->second;
    std::optional<std::uint64_t> caller_node;
    if (policy) {
      // Judged before the body is read: a refused caller costs no decoding and no memory.
      auto auth = ctx->auth_context();
      if (!auth) return new Refused(RpcStatus{StatusCode::PermissionDenied, method.name + ": no caller identity"});
      CallerVerdict verdict = policy(method.name, *auth);
      if (verdict.refusal) return new Refused(*verdict.refusal);
      // Stays empty for an admitted caller that the policy does not identify as a node.
      caller_node = verdict.node_id;
    }
    // Each call works on its own copy of the handler, which also holds a share of the service
    // until the call lets it go.
    BoundHandler handler = method.handler;
    transport::InlinePredicate here;
    // The predicate accepts any message; left empty, it gives start_unary_call no reason to serve
    // the call in place.
    if (method.served_where_polled) here = [](const google::protobuf::Message&) { return true; };
    return transport::start_unary_call(
        ctx, method.request,
        [handler = std::move(handler), caller_node](std::shared_ptr<CallContext> call) {
          handler(std::move(call), caller_node);
        },
        limits, std::move(here));
  });
}

// An id left unset reads as 0 and is compared like any other, so a caller known as node 3 is
// refused when the message leaves it out.
std::optional<std::uint64_t> join_zone_sender(const JoinZoneRequest& r) { return r.node_id(); }
std::optional<std::uint64_t> replicate_sender(const ReplicateEntriesRequest& r) { return r.sender_node_id(); }
std::optional<std::uint64_t> snapshot_sender(const SnapshotEcStateRequest& r) { return r.sender_node_id(); }

}  // namespace

// Both ids have the same type, so swapping them compiles silently: ("JoinZone", 3, 7) gives
// "JoinZone: message names node 3 but the caller is node 7".
std::string sender_mismatch_text(std::string_view method, std::uint64_t named, std::uint64_t caller) {
  return std::string(method) + ": message names node " + std::to_string(named) + " but the caller is node " +
         std::to_string(caller);
}

void add_zone_api_routes(transport::RouteTable& routes, std::shared_ptr<ZoneApiService> service,
                         CallerPolicy policy) {
  const std::string p = kZoneApiPrefix;
  MethodTable t;
  using S = ZoneApiService;
  add(t, service, p, "Propose", &S::propose);
  add(t, service, p, "Query", &S::query);
  add(t, service, p, "GetClusterInfo", &S::get_cluster_info);
  // The only method of this service whose message id is held against the caller's certificate.
  add(t, service, p, "JoinZone", &S::join_zone, &join_zone_sender);
  add(t, service, p, "DiscoverZones", &S::discover_zones);
  add(t, service, p, "RemoveVoter", &S::remove_voter);
  add(t, service, p, "DeleteZone", &S::delete_zone);
  add(t, service, p, "GetSearchCapabilities", &S::get_search_capabilities);
  // A blob read is a short disk read another node waits for: the thread that polled it reads and
  // answers, unless the read meets a wait (a backend on another node), which the service hands on.
  add(t, service, p, "ReadBlob", &S::read_blob).served_where_polled = true;
  add(t, service, p, "MintAgent", &S::mint_agent);
  add(t, service, p, "RevokeAgent", &S::revoke_agent);
  add(t, service, p, "MintKey", &S::mint_key);
  add(t, service, p, "RevokeKey", &S::revoke_key);
  add(t, service, p, "ListKeys", &S::list_keys);
  add(t, service, p, "RegisterForeignCa", &S::register_foreign_ca);
  add(t, service, p, "UnregisterForeignCa", &S::unregister_foreign_ca);
  add(t, service, p, "ListForeignCas", &S::list_foreign_cas);
  add(t, service, p, "GetCrl", &S::get_crl);
  route(routes, p, std::move(t), kZoneApiMaxMessageBytes, std::move(policy));
}

void add_zone_transport_routes(transport::RouteTable& routes, std::shared_ptr<ZoneTransportService> service,
                               CallerPolicy policy) {
  const std::string p = kZoneTransportPrefix;
  MethodTable t;
  using S = ZoneTransportService;
  // No id is compared here by the route; the operation can read the caller's node from its reply.
  add(t, service, p, "StepMessage", &S::step_message);
  add(t, service, p, "ReplicateEntries", &S::replicate_entries, &replicate_sender);
  add(t, service, p, "SnapshotEcState", &S::snapshot_ec_state, &snapshot_sender);
  route(routes, p, std::move(t), kZoneTransportMaxMessageBytes, std::move(policy));
}

// Takes no policy, so operations see an empty caller_node() and have to judge the caller from the
// call's context themselves.
void add_node_enrollment_routes(transport::RouteTable& routes, std::shared_ptr<NodeEnrollmentService> service) {
  const std::string p = kNodeEnrollmentPrefix;
  MethodTable t;
  using S = NodeEnrollmentService;
  add(t, service, p, "JoinCluster", &S::join_cluster);
  add(t, service, p, "GetCrl", &S::get_crl);
  route(routes, p, std::move(t), kNodeEnrollmentMaxMessageBytes);
}

}  // namespace torvi::raft::proto
