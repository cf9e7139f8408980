#include "raft/transport/node_server.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>

#include "raft/transport/certgen.h"
#include "raft/transport/certgen_testutil.h"
#include "raft/transport/node_server_testutil.h"
#include "transport/grpc/vfs_testutil.h"
#include "transport/peer_identity.h"

namespace torvi::raft::transport {
namespace {

namespace tp = ::torvi::transport_primitives;
using ::torvi::transport::testutil::call_raw;
using ::torvi::transport::testutil::RawResult;

// Services that only count their calls and answer defaults.
struct Counter {
  std::mutex mu;
  std::vector<std::string> calls;
  std::optional<std::vector<std::uint8_t>> mint_key_caller_der;
  std::optional<std::uint64_t> last_caller_node;

  void record(std::string name, std::optional<std::uint64_t> caller) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(name));
    last_caller_node = caller;
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

#define FAKE(method, Req, Resp)                                \
  void method(const Req&, proto::Reply<Resp> reply) override { \
    counter->record(#method, reply.caller_node());             \
    reply.ok(Resp());                                          \
  }

struct FakeTransport final : proto::ZoneTransportService {
  std::shared_ptr<Counter> counter;
  explicit FakeTransport(std::shared_ptr<Counter> c) : counter(std::move(c)) {}
  FAKE(step_message, StepMessageRequest, StepMessageResponse)
  FAKE(replicate_entries, ReplicateEntriesRequest, ReplicateEntriesResponse)
  FAKE(snapshot_ec_state, SnapshotEcStateRequest, SnapshotEcStateResponse)
};

struct FakeApi final : proto::ZoneApiService {
  std::shared_ptr<Counter> counter;
  explicit FakeApi(std::shared_ptr<Counter> c) : counter(std::move(c)) {}
  FAKE(propose, ProposeRequest, ProposeResponse)
  FAKE(query, QueryRequest, QueryResponse)
  FAKE(get_cluster_info, GetClusterInfoRequest, GetClusterInfoResponse)
  FAKE(join_zone, JoinZoneRequest, JoinZoneResponse)
  FAKE(discover_zones, DiscoverZonesRequest, DiscoverZonesResponse)
  FAKE(remove_voter, RemoveVoterRequest, RemoveVoterResponse)
  FAKE(delete_zone, DeleteZoneRequest, DeleteZoneResponse)
  FAKE(get_search_capabilities, GetSearchCapabilitiesRequest, GetSearchCapabilitiesResponse)
  FAKE(read_blob, ReadBlobRequest, ReadBlobResponse)
  FAKE(mint_agent, MintAgentRequest, MintAgentResponse)
  FAKE(revoke_agent, RevokeAgentRequest, RevokeAgentResponse)
  FAKE(revoke_key, RevokeKeyRequest, RevokeKeyResponse)
  FAKE(list_keys, ListKeysRequest, ListKeysResponse)
  FAKE(register_foreign_ca, RegisterForeignCaRequest, RegisterForeignCaResponse)
  FAKE(unregister_foreign_ca, UnregisterForeignCaRequest, UnregisterForeignCaResponse)
  FAKE(list_foreign_cas, ListForeignCasRequest, ListForeignCasResponse)
  FAKE(get_crl, GetCrlRequest, GetCrlResponse)
  // The key minter judges the caller's certificate itself: it must reach it.
  void mint_key(const MintKeyRequest&, proto::Reply<MintKeyResponse> reply) override {
    counter->record("mint_key", reply.caller_node());
    {
      std::lock_guard lock(counter->mu);
      counter->mint_key_caller_der = ::torvi::transport::leaf_certificate(reply.call().auth());
    }
    reply.ok(MintKeyResponse());
  }
};

#undef FAKE

NodeServices fake_services(const std::shared_ptr<Counter>& counter) {
  return NodeServices{std::make_shared<FakeTransport>(counter), std::make_shared<FakeApi>(counter),
                      [] { return std::size_t{2}; }};
}

using testutil::pki;
using CertAndKey = ::torvi::raft::transport::CertAndKey;

std::shared_ptr<::grpc::Channel> client(int port, const CertAndKey* identity) {
  return testutil::mtls_client(port, identity);
}

struct TlsNode {
  std::shared_ptr<Counter> counter = std::make_shared<Counter>();
  std::shared_ptr<tp::FederatedClientCertVerifier> verifier;
  std::unique_ptr<RunningNodeServer> server;

  TlsNode() {
    verifier = *tp::FederatedClientCertVerifier::create(pki().ca.cert_pem);
    auto foreign = tp::FederatedClientCertVerifier::create(pki().foreign_ca.cert_pem);
    EXPECT_TRUE(verifier->set_foreign_cas({tp::ForeignCaAnchor{"other.example", (*foreign)->cluster_ca_der()}}));
    auto started = RaftGrpcServer(tp::TlsConfig{pki().server.cert_pem, pki().server.key_pem, pki().ca.cert_pem},
                                  "127.0.0.1:0", fake_services(counter))
                       .with_foreign_ca_verifier(verifier)
                       .start();
    EXPECT_TRUE(started) << started.error().to_string();
    server = std::move(*started);
  }
  int port() const { return server->port(); }
};

std::string api(const std::string& m) { return std::string(proto::kZoneApiPrefix) + m; }
std::string tr(const std::string& m) { return std::string(proto::kZoneTransportPrefix) + m; }

std::string join_zone(std::uint64_t node_id) {
  JoinZoneRequest r;
  r.set_zone_id("alpha");
  r.set_node_id(node_id);
  return r.SerializeAsString();
}
std::string replicate(std::uint64_t sender) {
  ReplicateEntriesRequest r;
  r.set_zone_id("alpha");
  r.set_sender_node_id(sender);
  return r.SerializeAsString();
}
std::string snapshot(std::uint64_t sender) {
  SnapshotEcStateRequest r;
  r.set_zone_id("alpha");
  r.set_sender_node_id(sender);
  return r.SerializeAsString();
}

enum class Who { Node7, Agent, ForeignNode };

const CertAndKey* cert_of(Who who) {
  switch (who) {
    case Who::Node7: return &pki().node7;
    case Who::Agent: return &pki().agent;
    case Who::ForeignNode: return &pki().foreign_node;
  }
  return nullptr;
}

constexpr int kOk = 0;
constexpr int kDenied = 7;

TEST(NodeServerCallerPolicy, CertificateByMethod) {
  TlsNode node;
  struct Row {
    Who who;
    std::string method;
    std::string body;
    int code;
    std::string message;  // exact, when refused
  };
  const std::vector<Row> rows = {
      // A node of a federated cluster is verified at the handshake but is no node of ours.
      {Who::ForeignNode, tr("StepMessage"), "", kDenied, "StepMessage: caller is not a node of this cluster"},
      {Who::ForeignNode, api("Propose"), "", kDenied, "Propose: caller is not a node of this cluster"},
      {Who::ForeignNode, api("JoinZone"), join_zone(7), kDenied, "JoinZone: caller is not a node of this cluster"},
      {Who::ForeignNode, api("GetClusterInfo"), "", kDenied, "GetClusterInfo: caller is not of this cluster"},
      {Who::ForeignNode, api("MintKey"), "", kDenied, "MintKey: caller is not of this cluster"},
      {Who::ForeignNode, api("DiscoverZones"), "", kOk, ""},
      {Who::ForeignNode, api("ReadBlob"), "", kDenied, "ReadBlob: caller is not a node of this cluster"},
      // An agent of this cluster reaches the operator methods only.
      {Who::Agent, tr("StepMessage"), "", kDenied, "StepMessage: caller is not a node of this cluster"},
      {Who::Agent, tr("ReplicateEntries"), replicate(7), kDenied,
       "ReplicateEntries: caller is not a node of this cluster"},
      {Who::Agent, tr("SnapshotEcState"), snapshot(7), kDenied,
       "SnapshotEcState: caller is not a node of this cluster"},
      {Who::Agent, api("Propose"), "", kDenied, "Propose: caller is not a node of this cluster"},
      {Who::Agent, api("Query"), "", kDenied, "Query: caller is not a node of this cluster"},
      {Who::Agent, api("ReadBlob"), "", kDenied, "ReadBlob: caller is not a node of this cluster"},
      {Who::Agent, api("RemoveVoter"), "", kDenied, "RemoveVoter: caller is not a node of this cluster"},
      {Who::Agent, api("JoinZone"), join_zone(7), kDenied, "JoinZone: caller is not a node of this cluster"},
      {Who::Agent, api("DeleteZone"), "", kDenied, "DeleteZone: caller is not a node of this cluster"},
      // The revocation list members pass on to one another: nodes only.
      {Who::Agent, api("GetCrl"), "", kDenied, "GetCrl: caller is not a node of this cluster"},
      {Who::ForeignNode, api("GetCrl"), "", kDenied, "GetCrl: caller is not a node of this cluster"},
      {Who::Agent, api("GetClusterInfo"), "", kOk, ""},
      {Who::Agent, api("GetSearchCapabilities"), "", kOk, ""},
      {Who::Agent, api("ListForeignCas"), "", kOk, ""},
      {Who::Agent, api("DiscoverZones"), "", kOk, ""},
      // A node of this cluster, whatever zone its certificate names, speaks only for itself.
      {Who::Node7, tr("StepMessage"), "", kOk, ""},
      {Who::Node7, tr("ReplicateEntries"), replicate(7), kOk, ""},
      {Who::Node7, tr("ReplicateEntries"), replicate(8), kDenied,
       "ReplicateEntries: message names node 8 but the caller is node 7"},
      {Who::Node7, tr("SnapshotEcState"), snapshot(8), kDenied,
       "SnapshotEcState: message names node 8 but the caller is node 7"},
      {Who::Node7, api("JoinZone"), join_zone(8), kDenied, "JoinZone: message names node 8 but the caller is node 7"},
      {Who::Node7, api("JoinZone"), join_zone(7), kOk, ""},
      {Who::Node7, api("Propose"), "", kOk, ""},
      {Who::Node7, api("DeleteZone"), "", kOk, ""},
      {Who::Node7, api("GetClusterInfo"), "", kOk, ""},
      {Who::Node7, api("ReadBlob"), "", kOk, ""},
      {Who::Node7, api("GetCrl"), "", kOk, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " as " + std::to_string(static_cast<int>(row.who)));
    const std::size_t before = node.counter->count();
    RawResult r = call_raw(client(node.port(), cert_of(row.who)), row.method, {row.body});
    EXPECT_EQ(r.code, row.code) << r.message;
    if (row.code == kOk) {
      EXPECT_EQ(node.counter->count(), before + 1);
      if (row.who == Who::Node7) {
        EXPECT_EQ(node.counter->last_caller_node, 7u);
      }
    } else {
      EXPECT_EQ(r.message, row.message);
      EXPECT_EQ(node.counter->count(), before) << "a refused call reached the service";
    }
  }
}

TEST(NodeServerCallerPolicy, KeyMinterSeesTheAgentsCertificate) {
  TlsNode node;
  RawResult r = call_raw(client(node.port(), &pki().agent), api("MintKey"), {""});
  ASSERT_EQ(r.code, kOk) << r.message;
  std::lock_guard lock(node.counter->mu);
  ASSERT_TRUE(node.counter->mint_key_caller_der);
  EXPECT_EQ(*node.counter->mint_key_caller_der, testutil::der_of_pem(pki().agent.cert_pem));
}

TEST(NodeServerCallerPolicy, HandshakeRefusesUnverifiedClients) {
  TlsNode node;
  const std::vector<const CertAndKey*> clients = {nullptr, &pki().stranger};
  for (const auto* identity : clients) {
    RawResult r = call_raw(client(node.port(), identity), api("DiscoverZones"), {""}, std::chrono::seconds(10));
    EXPECT_EQ(r.code, 14) << r.message;  // UNAVAILABLE: no connection
  }
  EXPECT_EQ(node.counter->count(), 0u);
}

TEST(NodeServerCallerPolicy, ARefusedCallIsAnsweredBeforeItsBody) {
  TlsNode node;
  // A call whose body never comes is still answered: the refusal cannot have waited for it.
  {
    auto channel = client(node.port(), &pki().agent);
    ::grpc::GenericStub stub(channel);
    ::grpc::CompletionQueue cq;
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    auto call = stub.PrepareCall(&ctx, tr("StepMessage"), &cq);
    call->StartCall(reinterpret_cast<void*>(1));
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(cq.Next(&tag, &ok));
    ::grpc::Status status;
    call->Finish(&status, reinterpret_cast<void*>(2));
    ASSERT_TRUE(cq.Next(&tag, &ok));
    EXPECT_EQ(tag, reinterpret_cast<void*>(2));
    EXPECT_EQ(status.error_code(), ::grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(status.error_message(), "StepMessage: caller is not a node of this cluster");
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
  }
  // And a 100 MiB one gets the refusal, not a size or transport failure.
  StepMessageRequest big;
  big.set_zone_id("alpha");
  big.set_message(std::string(100u << 20, 'x'));
  RawResult r = call_raw(client(node.port(), &pki().agent), tr("StepMessage"), {big.SerializeAsString()});
  EXPECT_EQ(r.code, kDenied) << r.message;
  EXPECT_EQ(node.counter->count(), 0u);
}

// Verdicts are kept per certificate and request thread, so a connection that already made calls
// is answered from what was kept: revocation and the recorder, set or changed after that, must
// still reach its next call, and a verdict kept for one caller must never answer another's.
TEST(NodeServerCallerPolicy, RevocationAndTheRecorderReachEveryCallOfAnOpenConnection) {
  auto counter = std::make_shared<Counter>();
  auto revocation = new_service_slot<RevocationCheck>();
  auto seen = new_service_slot<NodeCertSeen>();
  auto started =
      RaftGrpcServer(tp::TlsConfig{pki().server.cert_pem, pki().server.key_pem, pki().ca.cert_pem},
                     "127.0.0.1:0", fake_services(counter))
          .with_revocation(revocation)
          .with_node_cert_seen(seen)
          .start();
  ASSERT_TRUE(started) << started.error().to_string();
  const int port = (*started)->port();
  const auto node7 = ::torvi::transport::from_der(testutil::der_of_pem(pki().node7.cert_pem));
  const auto agent = ::torvi::transport::from_der(testutil::der_of_pem(pki().agent.cert_pem));
  ASSERT_TRUE(node7 && node7->node_id && agent && agent->agent_name);

  struct Heard {
    std::uint64_t node;
    std::vector<std::uint8_t> serial;
  };
  std::mutex told_mu;
  std::vector<Heard> told;
  auto recorder = std::make_shared<NodeCertSeen>(
      [&](std::uint64_t node, const std::vector<std::uint8_t>& serial, const std::string&) {
        std::lock_guard lock(told_mu);
        told.push_back({node, serial});
      });
  auto told_count = [&] {
    std::lock_guard lock(told_mu);
    return told.size();
  };
  auto revoke = [&](std::optional<std::vector<std::uint8_t>> serial) {
    revocation->set(std::make_shared<RevocationCheck>(
        [serial](const std::vector<std::uint8_t>& s) { return serial && s == *serial; }));
  };

  // One connection per caller for the whole test.
  const auto as_node = client(port, &pki().node7);
  const auto as_agent = client(port, &pki().agent);
  constexpr int kUnauthenticated = 16;
  // A thread that told the recorder of a caller need not tell it again.
  enum class Told { Yes, No, Maybe };
  struct Row {
    std::string name;
    std::function<void()> before;
    bool node;  // else the agent
    std::string method;
    int code;
    std::string message;  // exact, when refused
    Told recorder;        // what the recorder hears of this row's calls
  };
  const std::vector<Row> rows = {
      {"verdicts kept before any recorder", [] {}, true, api("ReadBlob"), kOk, "", Told::No},
      {"a recorder set later hears the kept caller", [&] { seen->set(recorder); }, true,
       api("ReadBlob"), kOk, "", Told::Yes},
      {"an agent is never told", [] {}, false, api("GetClusterInfo"), kOk, "", Told::No},
      {"a revocation refuses the kept node's next call", [&] { revoke(node7->serial); }, true,
       api("ReadBlob"), kUnauthenticated, "ReadBlob: the caller's certificate is revoked",
       Told::No},
      {"and its consensus traffic", [] {}, true, tr("StepMessage"), kUnauthenticated,
       "StepMessage: the caller's certificate is revoked", Told::No},
      {"the agent beside it is not revoked", [] {}, false, api("GetClusterInfo"), kOk, "",
       Told::No},
      {"the agent stays no node", [] {}, false, api("ReadBlob"), 7,
       "ReadBlob: caller is not a node of this cluster", Told::No},
      {"lifted, the node is admitted again", [&] { revoke(std::nullopt); }, true, api("ReadBlob"),
       kOk, "", Told::Maybe},
      {"a revoked agent is refused", [&] { revoke(agent->serial); }, false, api("GetClusterInfo"),
       kUnauthenticated, "GetClusterInfo: the caller's certificate is revoked", Told::No},
      {"a recorder replaced is told again",
       [&] {
         seen->set(std::make_shared<NodeCertSeen>(*recorder));
         revoke(std::nullopt);
       },
       true, api("ReadBlob"), kOk, "", Told::Yes},
  };
  // Enough calls per row that several request threads serve the connection, with the verdict
  // kept and fresh.
  constexpr int kCalls = 12;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.before();
    const std::size_t told_before = told_count();
    for (int i = 0; i < kCalls; ++i) {
      RawResult r = call_raw(row.node ? as_node : as_agent, row.method, {""});
      ASSERT_EQ(r.code, row.code) << r.message;
      if (row.code != kOk) {
        EXPECT_EQ(r.message, row.message);
      }
    }
    if (row.recorder != Told::Maybe) {
      EXPECT_EQ(told_count() > told_before, row.recorder == Told::Yes);
    }
  }
  std::lock_guard lock(told_mu);
  for (const auto& t : told) {
    EXPECT_EQ(t.node, *node7->node_id);
    EXPECT_EQ(t.serial, node7->serial);
  }
}

TEST(NodeServer, ForeignCaSetAfterStartIsAdmittedAtTheNextHandshake) {
  auto counter = std::make_shared<Counter>();
  auto verifier = *tp::FederatedClientCertVerifier::create(pki().ca.cert_pem);
  auto server = RaftGrpcServer(tp::TlsConfig{pki().server.cert_pem, pki().server.key_pem, pki().ca.cert_pem},
                               "127.0.0.1:0", fake_services(counter))
                    .with_foreign_ca_verifier(verifier)
                    .start();
  ASSERT_TRUE(server) << server.error().to_string();
  EXPECT_EQ(call_raw(client((*server)->port(), &pki().foreign_node), api("DiscoverZones"), {""}).code, 14);
  auto foreign = *tp::FederatedClientCertVerifier::create(pki().foreign_ca.cert_pem);
  ASSERT_TRUE(verifier->set_foreign_cas({tp::ForeignCaAnchor{"other.example", foreign->cluster_ca_der()}}));
  EXPECT_EQ(call_raw(client((*server)->port(), &pki().foreign_node), api("DiscoverZones"), {""}).code, kOk);
}

TEST(NodeServer, PlaintextAdmitsEveryCallerAndRoutesOnlyItsServices) {
  auto counter = std::make_shared<Counter>();
  auto server = RaftGrpcServer(std::nullopt, "127.0.0.1:0", fake_services(counter)).start();
  ASSERT_TRUE(server) << server.error().to_string();
  auto channel = ::grpc::CreateChannel("127.0.0.1:" + std::to_string((*server)->port()),
                                       ::grpc::InsecureChannelCredentials());
  struct Row {
    std::string method;
    std::string body;
    int code;
  };
  const std::vector<Row> rows = {
      {tr("StepMessage"), "", kOk},
      {api("JoinZone"), join_zone(8), kOk},  // no certificate, so no id to bind
      {"/torvi.raft.NodeEnrollmentService/JoinCluster", "", 12},
      {"/torvi.raft.NodeEnrollmentService/GetCrl", "", 12},
      {"/torvi.grpc.vfs.TorviVFSService/Ping", "", 12},
      {api("NoSuchMethod"), "", 12},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    EXPECT_EQ(call_raw(channel, row.method, {row.body}).code, row.code);
  }
  EXPECT_EQ(counter->count(), 2u);
  EXPECT_FALSE(counter->last_caller_node);
}

TEST(NodeServer, ExtraRoutesComeFirst) {
  auto counter = std::make_shared<Counter>();
  auto extra_counter = std::make_shared<Counter>();
  auto server = RaftGrpcServer(std::nullopt, "127.0.0.1:0", fake_services(counter))
                    .with_extra_services([extra_counter](::torvi::transport::RouteTable& routes) {
                      proto::add_zone_transport_routes(routes, std::make_shared<FakeTransport>(extra_counter));
                    })
                    .start();
  ASSERT_TRUE(server);
  auto channel = ::grpc::CreateChannel("127.0.0.1:" + std::to_string((*server)->port()),
                                       ::grpc::InsecureChannelCredentials());
  EXPECT_EQ(call_raw(channel, tr("StepMessage"), {""}).code, kOk);
  EXPECT_EQ(extra_counter->count(), 1u);
  EXPECT_EQ(counter->count(), 0u);
}

void use_stderr_logger() {
  spdlog::drop("torvi_raft");
  spdlog::register_logger(std::make_shared<spdlog::logger>("torvi_raft",
                                                           std::make_shared<spdlog::sinks::stderr_sink_mt>()));
}

TEST(NodeServerDeathTest, ServeFailuresEndTheProcessWithTheLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto counter = std::make_shared<Counter>();
  auto holder = RaftGrpcServer(std::nullopt, "127.0.0.1:0", fake_services(counter)).start();
  ASSERT_TRUE(holder);
  const std::string taken = "127.0.0.1:" + std::to_string((*holder)->port());
  const tp::TlsConfig tls{pki().server.cert_pem, pki().server.key_pem, pki().ca.cert_pem};
  tp::TlsConfig no_ca = tls;
  no_ca.ca_pem = "not a certificate";
  struct Row {
    std::string name;
    std::optional<tp::TlsConfig> tls;
    std::string bind;
    std::string error;
  };
  const std::vector<Row> rows = {
      // A death test runs in a fresh process whose holder got another port: match any.
      {"plaintext port in use", std::nullopt, taken, "grpc transport error: bind 127.0.0.1:[0-9]+: Address already in use"},
      {"tls port in use", tls, taken, "connection error: bind 127.0.0.1:[0-9]+: Address already in use"},
      {"ca without certificate", no_ca, "127.0.0.1:0", "cluster CA PEM has no CERTIFICATE block"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EXIT(
        {
          use_stderr_logger();
          serve_with_shutdown(RaftGrpcServer(row.tls, row.bind, fake_services(counter)), [] {});
          std::exit(0);
        },
        ::testing::ExitedWithCode(1), std::string("terminated with error.*") + row.error);
  }
}

TEST(NodeServer, CompletedShutdownReturnsQuietly) {
  auto counter = std::make_shared<Counter>();
  std::atomic<bool> waited{false};
  serve_with_shutdown(RaftGrpcServer(std::nullopt, "127.0.0.1:0", fake_services(counter)), [&] { waited = true; });
  EXPECT_TRUE(waited);
}

}  // namespace
}  // namespace torvi::raft::transport

