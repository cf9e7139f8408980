/*
 * Runs a real gRPC server inside the test process, on a loopback port the system picks, with a
 * fake service behind it. The server object and the fake share the recorded requests and the
 * scripted answer, both under the fake's mutex, so a test thread may change the answer or read the
 * record while calls are being served. Construction starts the server or throws; stop() shuts it
 * down and may be called again.
 */
#include "raft/transport/zone_server_testutil.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <stdexcept>

#include "lib/transport_primitives/server_limits.h"
#include "transport/grpc/vfs_service.h"

namespace torvi::raft::testing {

using namespace torvi::raft::proto;

#define EMPTY_OP(Name, Req, Resp) \
  void Name(const Req&, Reply<Resp> reply) override { reply.ok(Resp()); }

class FakeZoneApi final : public ZoneApiService {
 public:
  void propose(const ProposeRequest& request, Reply<ProposeResponse> reply) override {
    std::function<ProposeResponse(const ProposeRequest&)> fn;
    {
      // The request is recorded and the callback copied under the lock, but the callback runs
      // after the lock is released: it may block, or call on_propose or proposals, without
      // deadlocking on this non-recursive mutex.
      std::lock_guard lock(mu);
      seen.push_back(request);
      fn = answer;
    }
    if (fn) {
      reply.ok(fn(request));
    } else {
      ProposeResponse ok;
      ok.set_success(true);
      reply.ok(ok);
    }
  }
  EMPTY_OP(query, QueryRequest, QueryResponse)
  EMPTY_OP(get_cluster_info, GetClusterInfoRequest, GetClusterInfoResponse)
  EMPTY_OP(join_zone, JoinZoneRequest, JoinZoneResponse)
  EMPTY_OP(discover_zones, DiscoverZonesRequest, DiscoverZonesResponse)
  EMPTY_OP(remove_voter, RemoveVoterRequest, RemoveVoterResponse)
  EMPTY_OP(delete_zone, DeleteZoneRequest, DeleteZoneResponse)
  EMPTY_OP(get_search_capabilities, GetSearchCapabilitiesRequest, GetSearchCapabilitiesResponse)
  EMPTY_OP(read_blob, ReadBlobRequest, ReadBlobResponse)
  EMPTY_OP(mint_agent, MintAgentRequest, MintAgentResponse)
  EMPTY_OP(revoke_agent, RevokeAgentRequest, RevokeAgentResponse)
  EMPTY_OP(mint_key, MintKeyRequest, MintKeyResponse)
  EMPTY_OP(revoke_key, RevokeKeyRequest, RevokeKeyResponse)
  EMPTY_OP(list_keys, ListKeysRequest, ListKeysResponse)
  EMPTY_OP(register_foreign_ca, RegisterForeignCaRequest, RegisterForeignCaResponse)
  EMPTY_OP(unregister_foreign_ca, UnregisterForeignCaRequest, UnregisterForeignCaResponse)
  EMPTY_OP(list_foreign_cas, ListForeignCasRequest, ListForeignCasResponse)

  std::mutex mu;
  std::vector<ProposeRequest> seen;
  std::function<ProposeResponse(const ProposeRequest&)> answer;
};

#undef EMPTY_OP

ZoneApiTestServer::ZoneApiTestServer() : api_(std::make_shared<FakeZoneApi>()) {
  add_zone_api_routes(routes_, api_);
  ::grpc::ServerBuilder builder;
  transport_primitives::apply_server_limits(builder);
  transport::configure_vfs_server(builder, kZoneRoutesLargestRequest);
  // With port sharing off, another process cannot bind the same port and take some of the
  // connections.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int port = 0;
  // Port 0 asks for a free port; the builder writes the chosen one to `port` when the server
  // starts, so a 0 left there means nothing was bound.
  builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  server_ = routes_.build_and_start(builder);
  if (!server_ || port == 0) throw std::runtime_error("zone API test server did not start");
  address = "127.0.0.1:" + std::to_string(port);
}

ZoneApiTestServer::~ZoneApiTestServer() { stop(); }

void ZoneApiTestServer::stop() {
  // An empty server_ means already stopped, so the destructor does nothing after an explicit
  // stop().
  if (!server_) return;
  routes_.shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  server_->Wait();
  server_.reset();
}

void ZoneApiTestServer::on_propose(std::function<ProposeResponse(const ProposeRequest&)> fn) {
  std::lock_guard lock(api_->mu);
  api_->answer = std::move(fn);
}

std::vector<ProposeRequest> ZoneApiTestServer::proposals() const {
  std::lock_guard lock(api_->mu);
  return api_->seen;
}

}  // namespace torvi::raft::testing
