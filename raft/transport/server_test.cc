#include "raft/transport/server.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>

#include "raft/transport/certgen.h"
#include "raft/transport/certgen_testutil.h"
#include "raft/transport/crl.h"
#include "raft/transport/enrollment_ledger.h"
#include "transport/grpc/vfs_testutil.h"
#include "transport/peer_identity.h"

namespace torvi::raft::transport {
namespace {

namespace fs = std::filesystem;
using ::torvi::transport::testutil::call_raw;
using ::torvi::transport::testutil::RawResult;

const std::string kJoin = "/torvi.raft.NodeEnrollmentService/JoinCluster";
const std::string kGetCrl = "/torvi.raft.NodeEnrollmentService/GetCrl";
constexpr std::uint64_t kOwnId = 0x1111;
constexpr std::uint64_t kMemberId = 0x2222;

// A founder's data directory with its listener on 127.0.0.1.
struct Founder {
  testutil::TempDir dir;
  fs::path tls;
  std::string token;
  std::atomic<int> membership_checks{0};
  std::atomic<std::int64_t> now{unix_now()};
  std::unique_ptr<EnrollmentListener> listener;

  explicit Founder(bool with_ca_material = true) {
    auto boot = bootstrap_tls(dir.path, "root", "founder", kOwnId, std::nullopt);
    EXPECT_TRUE(boot) << boot.error();
    tls = dir.path / "tls";
    token = testutil::read(tls / "join-token");
    EnrollmentSettings s;
    if (with_ca_material) {
      s.ca_cert_pem = testutil::read(tls / "ca.pem");
      s.ca_key_pem = testutil::read(tls / "ca-key.pem");
    }
    s.join_token_hash_path = tls / "join-token-hash";
    s.api_key_secret = "the-api-key-secret";
    s.revoked_serials_path = revoked_serials_path(dir.path);
    s.clock = [this] { return now.load(); };
    s.is_member = [this](std::uint64_t id) {
      ++membership_checks;
      return id == kOwnId || id == kMemberId;
    };
    auto started = EnrollmentListener::start(
        "127.0.0.1:0", std::move(s),
        {testutil::read(tls / "node.pem"), testutil::read(tls / "node-key.pem"),
         testutil::read(tls / "ca.pem")});
    EXPECT_TRUE(started) << started.error();
    listener = std::move(*started);
  }

  std::string ca_pem() const { return testutil::read(tls / "ca.pem"); }
  std::string password() const { return parse_join_token(token)->password; }
};

std::shared_ptr<::grpc::Channel> pinned_channel(int port, const std::string& trusted_ca_pem) {
  ::grpc::SslCredentialsOptions o;
  o.pem_root_certs = trusted_ca_pem;
  ::grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("torvi-node");
  args.SetInt("grpc.enable_http_proxy", 0);
  args.SetMaxSendMessageSize(-1);
  args.SetMaxReceiveMessageSize(-1);
  return ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                     ::grpc::SslCredentials(o), args);
}

std::string join_request(const std::string& password, std::uint64_t node_id,
                         const std::string& address = "10.0.0.9:2126", const std::string& zone = "") {
  JoinClusterRequest r;
  r.set_password(password);
  r.set_node_id(node_id);
  r.set_node_address(address);
  r.set_zone_id(zone);
  return r.SerializeAsString();
}

JoinClusterResponse joined(const RawResult& r) {
  EXPECT_EQ(r.code, 0) << r.message;
  JoinClusterResponse out;
  EXPECT_TRUE(r.response && out.ParseFromString(*r.response));
  return out;
}

TEST(EnrollmentListener, GoodTokenGetsAVerifiableCertificateWithItsNodeId) {
  Founder f;
  auto channel = pinned_channel(f.listener->port(), f.ca_pem());
  const std::uint64_t joiner_id = 0x0123456789abcdefull;
  auto reply = joined(call_raw(channel, kJoin, {join_request(f.password(), joiner_id)}));
  ASSERT_TRUE(reply.success()) << reply.error();
  EXPECT_FALSE(reply.has_error());
  EXPECT_EQ(reply.ca_pem(), f.ca_pem());
  EXPECT_EQ(reply.api_key_secret(), "the-api-key-secret");
  testutil::TempDir out;
  testutil::write(out.path / "node.pem", reply.node_cert_pem());
  testutil::write(out.path / "ca.pem", reply.ca_pem());
  auto v = testutil::run("openssl verify -CAfile " + (out.path / "ca.pem").string() + " " +
                         (out.path / "node.pem").string());
  EXPECT_EQ(v.status, 0) << v.output;
  auto id = ::torvi::transport::from_der(testutil::der_of_pem(reply.node_cert_pem()));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->node_id, joiner_id);
  EXPECT_EQ(id->zone_id, "root");
  EXPECT_NE(reply.node_key_pem().find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

  // The joiner keeps what it got once the CA matches its token; the files make a node that a
  // later first-start set-up reuses.
  testutil::TempDir joiner;
  const fs::path tls = joiner.path / "tls";
  JoinedMaterial material{reply.ca_pem(), reply.node_cert_pem(), reply.node_key_pem(),
                          reply.api_key_secret()};
  auto other_ca = generate_zone_ca("root");
  auto mismatch = store_joined_material(tls, *ca_fingerprint(other_ca->cert_pem), material);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().starts_with("CA fingerprint mismatch: expected 'SHA256:"));
  EXPECT_FALSE(fs::exists(tls / "node.pem"));
  ASSERT_TRUE(store_joined_material(tls, parse_join_token(f.token)->fingerprint, material));
  EXPECT_EQ(testutil::read(tls / "api-key-secret"), "the-api-key-secret");
  auto again = bootstrap_tls(joiner.path, "root", "joiner", joiner_id, std::nullopt);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(testutil::read(tls / "node.pem"), reply.node_cert_pem());
  EXPECT_FALSE(fs::exists(tls / "ca-key.pem"));
}

TEST(EnrollmentListener, RefusalsAreAnswersAndTheListenerStaysUp) {
  Founder f;
  auto channel = pinned_channel(f.listener->port(), f.ca_pem());
  struct Case {
    const char* what;
    std::string request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"wrong password", join_request(std::string(64, 'a'), 5), "Invalid join token password"},
      {"node id 0", join_request(f.password(), 0), "node id 0 is not a valid node id"},
      {"own id", join_request(f.password(), kOwnId),
       "node id " + std::to_string(kOwnId) + " is already a member of this cluster"},
      {"member id", join_request(f.password(), kMemberId),
       "node id " + std::to_string(kMemberId) + " is already a member of this cluster"},
      {"invalid zone", join_request(f.password(), 5, "h:1", "Bad_Zone"), "invalid zone id: "},
      {"reserved zone", join_request(f.password(), 5, "h:1", "__control__"), "invalid zone id: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto reply = joined(call_raw(channel, kJoin, {tc.request}));
    EXPECT_FALSE(reply.success());
    EXPECT_TRUE(reply.error().starts_with(tc.error)) << reply.error();
    EXPECT_TRUE(reply.ca_pem().empty() && reply.node_cert_pem().empty() && reply.node_key_pem().empty());
    EXPECT_FALSE(reply.has_api_key_secret());
  }
  // A wrong password never reaches the membership check.
  EXPECT_EQ(f.membership_checks.load(), 4);
  auto good = joined(call_raw(channel, kJoin, {join_request(f.password(), 6, "h:1", "zone-b")}));
  EXPECT_TRUE(good.success()) << good.error();
  auto id = ::torvi::transport::from_der(testutil::der_of_pem(good.node_cert_pem()));
  EXPECT_EQ(id->zone_id, "zone-b");
}

TEST(EnrollmentListener, TokenMintedAfterStartIsAccepted) {
  Founder f;
  auto channel = pinned_channel(f.listener->port(), f.ca_pem());
  auto fresh = generate_join_token(f.ca_pem());
  ASSERT_TRUE(fresh);
  const std::string password = parse_join_token(fresh->token)->password;
  EXPECT_FALSE(joined(call_raw(channel, kJoin, {join_request(password, 9)})).success());
  ASSERT_TRUE(append_join_token_hash(f.tls / "join-token-hash", fresh->hash, unix_now() + 60));
  EXPECT_TRUE(joined(call_raw(channel, kJoin, {join_request(password, 9)})).success());
}

// The ledger is the files: what one join spent or issued binds every later join, the listener
// restarted or not.
TEST(EnrollmentListener, ATokenEnrollsOneNodeOnceBeforeItExpires) {
  Founder f;
  auto channel = pinned_channel(f.listener->port(), f.ca_pem());
  const fs::path hashes = f.tls / "join-token-hash";
  auto mint = [&](std::int64_t expires) {
    auto t = generate_join_token(f.ca_pem());
    EXPECT_TRUE(append_join_token_hash(hashes, t->hash, expires));
    return parse_join_token(t->token)->password;
  };
  auto first = joined(call_raw(channel, kJoin, {join_request(f.password(), 21)}));
  ASSERT_TRUE(first.success()) << first.error();
  const auto issued = read_issued_node_certs(f.tls / kIssuedNodeCertsFile);
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(issued[0].node_id, 21u);
  EXPECT_EQ(issued[0].serial, *serial_from_cert_pem(first.node_cert_pem()));

  const std::string legacy = "legacy-password";
  {
    auto entries = read_join_token_entries(hashes);
    entries.push_back(JoinTokenEntry{join_token_hash_of(legacy), std::nullopt, std::nullopt});
    ASSERT_TRUE(write_join_token_entries(hashes, entries));
  }
  const std::string expiring = mint(f.now.load() + 60);
  struct Case {
    const char* what;
    std::string password;
    std::uint64_t node_id;
    std::int64_t advance;
    std::string error;  // empty: granted
  };
  const std::vector<Case> cases = {
      {"used token, other id", f.password(), 22, 0, "join token already used (it enrolled node 21)"},
      {"fresh token, id that holds a certificate", mint(f.now.load() + 60), 21, 0,
       "node id 21 is already a member of this cluster"},
      {"token without expiry", legacy, 23, 0, "join token has no recorded expiry"},
      {"token past its expiry", expiring, 24, 61, "join token expired"},
      {"fresh token, new id", mint(f.now.load() + 3600), 25, 0, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    f.now += tc.advance;
    auto reply = joined(call_raw(channel, kJoin, {join_request(tc.password, tc.node_id)}));
    EXPECT_EQ(reply.success(), tc.error.empty()) << reply.error();
    EXPECT_TRUE(reply.error().starts_with(tc.error)) << reply.error();
  }
  EXPECT_EQ(read_issued_node_certs(f.tls / kIssuedNodeCertsFile).size(), 2u);
}

TEST(EnrollmentListener, TransportRules) {
  Founder f;
  auto channel = pinned_channel(f.listener->port(), f.ca_pem());
  for (const std::string path : {"/torvi.raft.ZoneApiService/Propose", "/torvi.grpc.vfs.TorviVFSService/Ping",
                                 "/torvi.raft.NodeEnrollmentService/Other"}) {
    auto r = call_raw(channel, path, {""});
    EXPECT_EQ(r.code, 12) << path;
    EXPECT_FALSE(r.response.has_value());
  }
  // The largest request decodes (and is refused as a password); one byte more does not.
  const std::size_t limit = 4194304;
  JoinClusterRequest big;
  big.set_password(std::string(limit - 5, 'x'));
  ASSERT_EQ(big.ByteSizeLong(), limit);
  auto r = call_raw(channel, kJoin, {big.SerializeAsString()});
  EXPECT_EQ(r.code, 0) << r.message;
  big.set_password(std::string(limit - 4, 'x'));
  r = call_raw(channel, kJoin, {big.SerializeAsString()});
  EXPECT_EQ(r.code, 11) << r.message;
  r = call_raw(channel, kJoin, {});
  EXPECT_EQ(r.code, 13);
  EXPECT_EQ(r.message, "Missing request message.");

  // Plaintext gets no gRPC answer.
  ::grpc::ChannelArguments args;
  args.SetInt("grpc.enable_http_proxy", 0);
  auto plain = ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(f.listener->port()),
                                           ::grpc::InsecureChannelCredentials(), args);
  r = call_raw(plain, kGetCrl, {""}, std::chrono::seconds(5));
  EXPECT_NE(r.code, 0);
  EXPECT_FALSE(r.response.has_value());
}

TEST(EnrollmentListener, AListenerWithAnotherCaFailsThePinnedHandshake) {
  Founder real;
  Founder impostor;
  // The joiner pins the CA of its token: the impostor presents another chain.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  spdlog::drop("torvi_raft");
  auto logger = std::make_shared<spdlog::logger>("torvi_raft", sink);
  logger->set_level(spdlog::level::trace);
  spdlog::register_logger(logger);
  auto channel = pinned_channel(impostor.listener->port(), real.ca_pem());
  auto r = call_raw(channel, kJoin, {join_request(impostor.password(), 5)}, std::chrono::seconds(5));
  spdlog::drop("torvi_raft");
  EXPECT_EQ(r.code, 14) << r.message;
  EXPECT_FALSE(r.response.has_value());
  EXPECT_TRUE(sink->last_formatted().empty()) << "the impostor's handler ran";
  EXPECT_EQ(impostor.membership_checks.load(), 0);
}

TEST(EnrollmentListener, CrlWithoutTokenFollowsTheRevokedSerialsFile) {
  Founder f;
  auto channel = pinned_channel(f.listener->port(), f.ca_pem());
  auto fetch = [&] {
    auto r = call_raw(channel, kGetCrl, {""});
    EXPECT_EQ(r.code, 0) << r.message;
    GetCrlResponse crl;
    EXPECT_TRUE(r.response && crl.ParseFromString(*r.response));
    auto serials = crl_revoked_serials(crl.crl_pem(), f.ca_pem());
    EXPECT_TRUE(serials) << serials.error();
    return *serials;
  };
  auto empty = fetch();
  EXPECT_TRUE(empty.serials.empty());
  EXPECT_EQ(empty.crl_number, 0u);
  const Serial revoked = {0x00, 0x81, 0x02};
  ASSERT_TRUE(add_revoked_serial(revoked_serials_path(f.dir.path), revoked));
  auto one = fetch();
  EXPECT_EQ(one.serials, std::vector<Serial>{revoked});
  EXPECT_EQ(one.crl_number, 1u);
}

TEST(EnrollmentListener, WithoutCaMaterial) {
  Founder f(false);
  auto channel = pinned_channel(f.listener->port(), f.ca_pem());
  auto r = call_raw(channel, kGetCrl, {""});
  EXPECT_EQ(r.code, 9);
  EXPECT_EQ(r.message, "CA material not configured");
  auto reply = joined(call_raw(channel, kJoin, {join_request(f.password(), 5)}));
  EXPECT_FALSE(reply.success());
  EXPECT_EQ(reply.error(), "CA material not configured on this node");
}

TEST(EnrollmentListener, BindFailureIsReported) {
  Founder f;
  const std::string addr = "127.0.0.1:" + std::to_string(f.listener->port());
  auto second = EnrollmentListener::start(addr, {}, {});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().starts_with("bind " + addr + ": ")) << second.error();
}

}  // namespace
}  // namespace torvi::raft::transport
