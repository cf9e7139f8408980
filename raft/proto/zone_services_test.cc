/*
 * Runs the zone routes on a real gRPC server on loopback and checks which calls reach an operation
 * and what the client gets back. ZoneServer registers three fake services, starts the server and
 * opens a channel; tests send raw bytes to a path with call_raw and compare status, message and
 * response. The fakes count each call before they answer or throw, so once a client has its result
 * the counters already show whether the operation ran. Some fakes also echo a size or a zone id,
 * which shows that the request arrived whole.
 */
#include "raft/proto/zone_services.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lib/transport_primitives/server_limits.h"
#include "transport/grpc/vfs_service.h"
#include "transport/grpc/vfs_testutil.h"

namespace torvi::raft::proto {
namespace {

using transport::RpcStatus;
using transport::StatusCode;
using transport::testutil::call_raw;

// Counts the calls of every operation; each answers its default reply unless told otherwise.
class Counter {
 public:
  // Operations run on the server's threads, possibly several at once, while the test thread reads
  // the counts.
  void hit(const std::string& name) {
    std::lock_guard lock(mu_);
    ++counts_[name];
  }
  // Returns a copy, so a test may index it with [] for a name that was not hit and get 0 without
  // adding it to the counter.
  std::map<std::string, int> counts() const {
    std::lock_guard lock(mu_);
    return counts_;
  }
  int total() const {
    // Must not hold mu_ here: counts() locks it, and a std::mutex cannot be locked twice by one
    // thread.
    int n = 0;
    for (const auto& [_, c] : counts()) n += c;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, int> counts_;
};

// The counter key is the C++ operation name, such as "join_zone", not the gRPC method name. The
// class using the macro needs a Counter member named calls.
#define FAKE_OP(Name, Req, Resp)                         \
  void Name(const Req&, Reply<Resp> reply) override {    \
    calls.hit(#Name);                                    \
    reply.ok(Resp());                                    \
  }

class FakeApi final : public ZoneApiService {
 public:
  Counter calls;
  void propose(const ProposeRequest& request, Reply<ProposeResponse> reply) override {
    calls.hit("propose");
    ProposeResponse r;
    r.set_success(true);
    // Echoes the byte count, so a test can tell that a large command was not cut short.
    r.set_applied_index(request.raw_command().size());
    reply.ok(r);
  }
  void query(const QueryRequest& request, Reply<QueryResponse> reply) override {
    calls.hit("query");
    QueryResponse r;
    r.set_success(true);
    auto* row = r.mutable_result()->mutable_metadata_result()->mutable_metadata();
    row->set_path(request.zone_id());
    // Protobuf writes a negative zero to the wire although it equals the default; Reply::ok has to
    // turn it into plain zero for the field to vanish.
    row->set_ttl_seconds(-0.0);
    reply.ok(r);
  }
  void get_cluster_info(const GetClusterInfoRequest& request, Reply<GetClusterInfoResponse> reply) override {
    calls.hit("get_cluster_info");
    // The text carries the decoded zone id, so a match at the client proves both the decoding and
    // that the status passes through unchanged.
    reply.fail(RpcStatus{StatusCode::NotFound, "zone '" + request.zone_id() + "' is not held here"});
  }
  FAKE_OP(join_zone, JoinZoneRequest, JoinZoneResponse)
  FAKE_OP(discover_zones, DiscoverZonesRequest, DiscoverZonesResponse)
  FAKE_OP(remove_voter, RemoveVoterRequest, RemoveVoterResponse)
  FAKE_OP(delete_zone, DeleteZoneRequest, DeleteZoneResponse)
  FAKE_OP(get_search_capabilities, GetSearchCapabilitiesRequest, GetSearchCapabilitiesResponse)
  FAKE_OP(read_blob, ReadBlobRequest, ReadBlobResponse)
  FAKE_OP(mint_agent, MintAgentRequest, MintAgentResponse)
  FAKE_OP(revoke_agent, RevokeAgentRequest, RevokeAgentResponse)
  FAKE_OP(mint_key, MintKeyRequest, MintKeyResponse)
  FAKE_OP(revoke_key, RevokeKeyRequest, RevokeKeyResponse)
  FAKE_OP(list_keys, ListKeysRequest, ListKeysResponse)
  FAKE_OP(register_foreign_ca, RegisterForeignCaRequest, RegisterForeignCaResponse)
  FAKE_OP(unregister_foreign_ca, UnregisterForeignCaRequest, UnregisterForeignCaResponse)
  void list_foreign_cas(const ListForeignCasRequest&, Reply<ListForeignCasResponse>) override {
    calls.hit("list_foreign_cas");
    // Throws without answering: the client gets a status only because the handler around the
    // operation catches this and fails the call.
    throw std::runtime_error("boom");
  }
};

class FakeTransport final : public ZoneTransportService {
 public:
  Counter calls;
  void step_message(const StepMessageRequest& request, Reply<StepMessageResponse> reply) override {
    calls.hit("step_message");
    StepMessageResponse r;
    r.set_success(true);
    r.set_error(std::to_string(request.message().size()));
    reply.ok(r);
  }
  FAKE_OP(replicate_entries, ReplicateEntriesRequest, ReplicateEntriesResponse)
  FAKE_OP(snapshot_ec_state, SnapshotEcStateRequest, SnapshotEcStateResponse)
};

class FakeEnrollment final : public NodeEnrollmentService {
 public:
  Counter calls;
  FAKE_OP(join_cluster, JoinClusterRequest, JoinClusterResponse)
  FAKE_OP(get_crl, GetCrlRequest, GetCrlResponse)
};

#undef FAKE_OP

// Owns the server, the fakes behind it and a client channel. The fakes are created by their member
// initializers, so they exist when the constructor body registers them.
class ZoneServer {
 public:
  ZoneServer() {
    // Inside this class the bare name transport is the fake service, while transport:: still finds
    // the namespace, because lookup before :: ignores data members.
    add_zone_transport_routes(routes_, transport);
    add_zone_api_routes(routes_, api);
    add_node_enrollment_routes(routes_, enrollment);
    ::grpc::ServerBuilder builder;
    transport_primitives::apply_server_limits(builder);
    // The server's own receive limit has to admit the largest transport request. A request just
    // over 4 MiB then reaches the zone route, which refuses it with its own status and text.
    transport::configure_vfs_server(builder, kZoneRoutesLargestRequest);
    // Keeps another process from binding the same port and taking some of the connections.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    int port = 0;
    // Port 0 lets the system choose a free port; gRPC writes the number into port when the server
    // starts, so it is read only after build_and_start.
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    server_ = routes_.build_and_start(builder);
    if (!server_ || port == 0) throw std::runtime_error("zone test server did not start");
    ::grpc::ChannelArguments args;
    // A proxy set in the environment must not capture loopback calls.
    args.SetInt("grpc.enable_http_proxy", 0);
    // With -1 the client has no size limits of its own, so a size refusal seen in a test comes
    // from the server.
    args.SetMaxReceiveMessageSize(-1);
    args.SetMaxSendMessageSize(-1);
    channel = ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials(),
                                          args);
  }
  ~ZoneServer() {
    // Calls still running after five seconds are cancelled, so a stuck operation does not block
    // here for as long as its client would wait.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    server_->Wait();
  }
  // Adds three separate snapshots, so the sum is exact only while no call is in progress.
  int total_calls() const { return api->calls.total() + transport->calls.total() + enrollment->calls.total(); }

  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<FakeEnrollment> enrollment = std::make_shared<FakeEnrollment>();
  std::shared_ptr<::grpc::Channel> channel;

 private:
  // Declared before server_, and so destroyed after it: the routes outlive the server that uses
  // them.
  transport::RouteTable routes_;
  transport::RoutedServer server_;
};

const std::string kApi = kZoneApiPrefix;
const std::string kTransport = kZoneTransportPrefix;

TEST(ZoneRoutes, PathsThatNameNoMethodAreUnimplemented) {
  ZoneServer server;
  // Covers wrong case, a bare prefix, an extra path segment, a trailing space and methods that
  // belong to another service.
  const std::string paths[] = {
      kApi + "propose",        kApi,         kApi + "Propose/extra", kTransport + "Propose",
      kTransport + "Query",    kTransport,   kApi + "StepMessage",   "/torvi.raft.NodeEnrollmentService/Propose",
      kApi + "Propose ",       kApi + "PROPOSE",
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    auto r = call_raw(server.channel, path, {""});
    // 12 is gRPC's UNIMPLEMENTED.
    EXPECT_EQ(r.code, 12);
    EXPECT_EQ(r.message, "");
    EXPECT_FALSE(r.response.has_value());
  }
  EXPECT_EQ(server.total_calls(), 0);
}

TEST(ZoneRoutes, EveryMethodReachesItsOperationOnce) {
  ZoneServer server;
  // Maps gRPC method names to counter keys. GetClusterInfo and ListForeignCas are not listed
  // because their fakes do not answer OK; RequestFaultsAndLimits calls them.
  const std::map<std::string, std::string> api = {
      {"Propose", "propose"},
      {"Query", "query"},
      {"JoinZone", "join_zone"},
      {"DiscoverZones", "discover_zones"},
      {"RemoveVoter", "remove_voter"},
      {"DeleteZone", "delete_zone"},
      {"GetSearchCapabilities", "get_search_capabilities"},
      {"ReadBlob", "read_blob"},
      {"MintAgent", "mint_agent"},
      {"MintKey", "mint_key"},
      {"RevokeKey", "revoke_key"},
      {"ListKeys", "list_keys"},
      {"RegisterForeignCa", "register_foreign_ca"},
      {"UnregisterForeignCa", "unregister_foreign_ca"},
  };
  for (const auto& [method, op] : api) {
    SCOPED_TRACE(method);
    // One zero-length message is a valid request with all fields unset.
    auto r = call_raw(server.channel, kApi + method, {""});
    EXPECT_EQ(r.code, 0) << r.message;
    EXPECT_TRUE(r.response.has_value());
    EXPECT_EQ(server.api->calls.counts()[op], 1);
  }
  for (const auto& [method, op] : std::map<std::string, std::string>{{"StepMessage", "step_message"},
                                                                    {"ReplicateEntries", "replicate_entries"},
                                                                    {"SnapshotEcState", "snapshot_ec_state"}}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(call_raw(server.channel, kTransport + method, {""}).code, 0);
    EXPECT_EQ(server.transport->calls.counts()[op], 1);
  }
  for (const auto& [method, op] :
       std::map<std::string, std::string>{{"JoinCluster", "join_cluster"}, {"GetCrl", "get_crl"}}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(call_raw(server.channel, kNodeEnrollmentPrefix + method, {""}).code, 0);
    EXPECT_EQ(server.enrollment->calls.counts()[op], 1);
  }
}

// A ProposeRequest of exactly `size` bytes (raw_command fills it).
std::string propose_of_size(std::size_t size) {
  // Tag and length prefix take a few bytes that depend on n, so n is searched upwards from size -
  // 12. For 4194304 the tag takes 1 byte and the length 4, giving n = 4194299. Some sizes cannot
  // be met: 127 bytes encode to 129 and 128 to 131, so asking for 130 throws.
  for (std::size_t n = size > 12 ? size - 12 : 0; n <= size; ++n) {
    ProposeRequest p;
    p.set_raw_command(std::string(n, 'c'));
    if (p.ByteSizeLong() == size) return p.SerializeAsString();
  }
  throw std::logic_error("no request of that size");
}

TEST(ZoneRoutes, RequestFaultsAndLimits) {
  ZoneServer server;
  const std::string garbage("\x22\x05\x61", 3);  // raw_command whose length runs past the end
  std::string fault;
  {
    ProposeRequest scratch;
    // The expected text comes from the decoder itself; the assertion below pins only its start,
    // which names the message and field.
    fault = wire::decode(garbage, scratch).error().to_string();
  }
  ASSERT_TRUE(fault.starts_with("failed to decode Protobuf message: ProposeRequest.raw_command: "));
  StepMessageRequest big_step;
  // 5 MiB is above the API limit but within the transport limit, so it shows that each service
  // applies its own.
  big_step.set_message(std::string(5u << 20, 's'));
  DiscoverZonesRequest discover_extra;
  // Adds field 3 with value 9, which the message type does not define; the call must still
  // succeed.
  discover_extra.GetReflection()->MutableUnknownFields(&discover_extra)->AddVarint(3, 9);

  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> messages;
    int code;
    std::string message;
    bool called;
  };
  // An empty messages list sends no message at all and is an error, while {""} sends one empty
  // message and is accepted. Code 13 is INTERNAL, 11 OUT_OF_RANGE and 5 NOT_FOUND.
  const Case cases[] = {
      {"query_with_query_string", kApi + "Query?x=1", {""}, 0, "", true},
      {"empty_body", kApi + "Propose", {}, 13, "Missing request message.", false},
      {"garbage", kApi + "Propose", {garbage}, 13, fault, false},
      {"zero_length_message", kApi + "Propose", {""}, 0, "", true},
      {"extra_fields_in_empty_request", kApi + "DiscoverZones", {discover_extra.SerializeAsString()}, 0, "", true},
      {"exactly_4_mib", kApi + "Propose", {propose_of_size(4194304)}, 0, "", true},
      {"one_byte_over_4_mib", kApi + "Propose", {propose_of_size(4194305)}, 11,
       "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes", false},
      {"five_mib_step_message", kTransport + "StepMessage", {big_step.SerializeAsString()}, 0, "", true},
      {"operation_status_unchanged", kApi + "GetClusterInfo", {"\x0a\x01z"}, 5, "zone 'z' is not held here", true},
      {"operation_that_throws", kApi + "ListForeignCas", {""}, 13, "internal error: boom", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one server, so each looks at the growth of the count, not its value. A
    // throwing operation still counts as called.
    const int before = server.total_calls();
    auto r = call_raw(server.channel, c.path, c.messages);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.response.has_value(), c.code == 0);
    EXPECT_EQ(server.total_calls() - before, c.called ? 1 : 0);
  }
  // The 4 MiB request reached the operation whole, and so did the 5 MiB consensus message.
  auto exact = call_raw(server.channel, kApi + "Propose", {propose_of_size(4194304)});
  ProposeResponse pr;
  ASSERT_TRUE(exact.response && pr.ParseFromString(*exact.response));
  // The 5 bytes are the field's tag (1) and its length (4), leaving 4194299 for the command.
  EXPECT_EQ(pr.applied_index(), 4194304u - 5);
  auto step = call_raw(server.channel, kTransport + "StepMessage", {big_step.SerializeAsString()});
  StepMessageResponse sr;
  ASSERT_TRUE(step.response && sr.ParseFromString(*step.response));
  EXPECT_EQ(sr.error(), std::to_string(5u << 20));
}

TEST(ZoneRoutes, RepliesAreEncodedWithoutNegativeZero) {
  ZoneServer server;
  QueryRequest q;
  q.set_zone_id("/p");
  auto r = call_raw(server.channel, kApi + "Query", {q.SerializeAsString()});
  ASSERT_EQ(r.code, 0) << r.message;
  ASSERT_TRUE(r.response.has_value());
  // success, then result { metadata_result { metadata { path "/p" } } } and nothing for the ttl.
  EXPECT_EQ(*r.response, std::string("\x08\x01\x22\x08\x1a\x06\x0a\x04\x0a\x02/p", 12));
}

TEST(ZoneRoutes, CompressedRequestsAreRefused) {
  ZoneServer server;
  auto r = call_raw(server.channel, kApi + "Propose", {""}, std::chrono::seconds(10),
                    [](::grpc::ClientContext& ctx) { ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP); });
  // The refusal comes before the operation, as the zero count below shows, although the same
  // request uncompressed succeeds.
  EXPECT_EQ(r.code, 12) << r.message;
  EXPECT_FALSE(r.response.has_value());
  EXPECT_EQ(server.total_calls(), 0);
}

TEST(ZoneRoutes, ConcurrentCallsShareOneServiceAndLeaveNoReference) {
  ZoneServer server;
  // Handlers in the route table already hold shares of the service, so the count is measured
  // before the first call instead of assumed to be 1.
  const long base = server.api.use_count();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 8; ++i) {
        // Threads only count successes; the checks run on the main thread after the joins. Eight
        // threads making eight calls each give 64.
        if (call_raw(server.channel, kApi + "Propose", {""}).code == 0) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 64);
  EXPECT_EQ(server.api->calls.counts()["propose"], 64);
  // A client can have its answer before the server has dropped the handler copy for that call, so
  // the count may take a moment to fall back. The deadline turns a leaked reference into a failed
  // check instead of an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (server.api.use_count() != base && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(server.api.use_count(), base);
}

}  // namespace
}  // namespace torvi::raft::proto
