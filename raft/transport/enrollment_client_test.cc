/*
 * Runs the joining node's client against enrollment listeners on loopback and checks both the
 * outcome and how far each attempt got. Founder bootstraps a TLS directory, starts a listener from
 * it and hands out a JoinClusterCall that would succeed; failure tests spoil one thing and compare
 * the error. Its handled counter helps tell a refusal in the handshake from one by the founder.
 * The last tests start from a token and look at which files were written.
 */
#include "raft/transport/enrollment_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "raft/transport/certgen.h"
#include "raft/transport/certgen_testutil.h"
#include "raft/transport/node_server_testutil.h"
#include "raft/transport/server.h"
#include "transport/peer_identity.h"

namespace torvi::raft::transport {
namespace {

namespace fs = std::filesystem;
using Kind = transport_primitives::TransportError::Kind;

// A founder's enrollment listener on 127.0.0.1 that counts the join requests its handler sees
// with a good password (each asks whether the id is a member).
struct Founder {
  testutil::TempDir dir;
  fs::path tls;
  JoinTokenParts token;
  std::atomic<int> handled{0};
  // Declared last and so destroyed first: is_member reaches handled through this, so the counter
  // has to outlive the listener.
  std::unique_ptr<EnrollmentListener> listener;

  // The listener's certificates and the token come from the same bootstrap, so the fingerprint in
  // the token matches the CA that the listener presents.
  Founder() {
    auto boot = bootstrap_tls(dir.path, "root", "founder", 1, std::nullopt);
    EXPECT_TRUE(boot) << boot.error();
    tls = dir.path / "tls";
    token = *parse_join_token(testutil::read(tls / "join-token"));
    EnrollmentSettings s;
    s.ca_cert_pem = testutil::read(tls / "ca.pem");
    s.ca_key_pem = testutil::read(tls / "ca-key.pem");
    s.join_token_hash_path = tls / "join-token-hash";
    s.api_key_secret = "the-secret";
    // Knows only node 1 as a member, so the default id 42 can join and id 1 is refused.
    s.is_member = [this](std::uint64_t id) {
      ++handled;
      return id == 1;
    };
    // Port 0 lets the system pick a free port, so several founders can run side by side; call asks
    // the listener for the number.
    auto started = EnrollmentListener::start(
        "127.0.0.1:0", std::move(s),
        {testutil::read(tls / "node.pem"), testutil::read(tls / "node-key.pem"), testutil::read(tls / "ca.pem")});
    EXPECT_TRUE(started) << started.error();
    listener = std::move(*started);
  }
  JoinClusterCall call(std::uint64_t node_id = 42) const {
    return JoinClusterCall{"https://127.0.0.1:" + std::to_string(listener->port()), "", "root", token.password,
                           node_id, 10, token.fingerprint};
  }
};

TEST(RequestJoinCluster, PinnedFounderAnswers) {
  Founder founder;
  auto joined = request_join_cluster(founder.call());
  ASSERT_TRUE(joined) << joined.error().to_string();
  EXPECT_TRUE(joined->success());
  EXPECT_EQ(joined->ca_pem(), testutil::read(founder.tls / "ca.pem"));
  EXPECT_EQ(joined->api_key_secret(), "the-secret");
  EXPECT_FALSE(joined->node_key_pem().empty());
  EXPECT_EQ(founder.handled.load(), 1);
}

TEST(RequestJoinCluster, AnotherCaFailsTheDialBeforeThePasswordLeaves) {
  Founder founder;
  Founder impostor_ca;  // only for a fingerprint that is not the founder's
  JoinClusterCall call = founder.call();
  call.ca_fingerprint = impostor_ca.token.fingerprint;
  auto joined = request_join_cluster(call);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind(), Kind::Connection);
  EXPECT_TRUE(joined.error().text().starts_with("JoinCluster connect failed: the server's chain holds no CA"))
      << joined.error().text();
  // The password in this call is the right one, so a request that got through would have been
  // counted.
  EXPECT_EQ(founder.handled.load(), 0);
}

// The CA certificate is public: an impostor can present it beside its own leaf.
TEST(RequestJoinCluster, PinnedCaMustHaveSignedTheServersCertificate) {
  Founder founder;
  Founder impostor;
  // Presents the impostor's own leaf and key beside the founder's CA: the fingerprint matches, and
  // only the signature check tells them apart. The settings stay empty because the handshake fails
  // before a join is handled.
  auto fake = EnrollmentListener::start(
      "127.0.0.1:0", {},
      {testutil::read(impostor.tls / "node.pem"), testutil::read(impostor.tls / "node-key.pem"),
       testutil::read(founder.tls / "ca.pem")});
  ASSERT_TRUE(fake) << fake.error();
  JoinClusterCall call = founder.call();
  call.endpoint = "https://127.0.0.1:" + std::to_string((*fake)->port());
  auto joined = request_join_cluster(call);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().text(),
            "JoinCluster connect failed: the pinned CA did not issue the server's certificate for torvi-node");
}

TEST(RequestJoinCluster, Failures) {
  Founder founder;
  const std::string closed_port = std::to_string(testutil::loopback_socket(false).port);

  struct Row {
    std::string name;
    std::function<void(JoinClusterCall&)> change;
    Kind kind;
    std::string text_prefix;
  };
  // Each row changes one field of a call that would succeed. The kind shows the stage reached:
  // InvalidAddress before dialling, Connection while dialling, Rpc once the founder has answered.
  const std::vector<Row> rows = {
      {"space in the endpoint", [](JoinClusterCall& c) { c.endpoint = "https://127.0.0.1 :1"; }, Kind::InvalidAddress,
       "'https://127.0.0.1 :1': invalid character"},
      {"plaintext scheme", [](JoinClusterCall& c) { c.endpoint = "http://127.0.0.1:1"; }, Kind::InvalidAddress,
       "'http://127.0.0.1:1': expected an https:// URI"},
      {"nothing listening", [&](JoinClusterCall& c) { c.endpoint = "https://127.0.0.1:" + closed_port; },
       Kind::Connection, "JoinCluster connect failed: "},
      {"wrong password", [](JoinClusterCall& c) { c.password = std::string(64, '0'); }, Kind::Rpc,
       "JoinCluster rejected: Invalid join token password"},
      {"member id", [](JoinClusterCall& c) { c.node_id = 1; }, Kind::Rpc, "JoinCluster rejected: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    JoinClusterCall call = founder.call();
    row.change(call);
    auto joined = request_join_cluster(call);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind(), row.kind) << joined.error().to_string();
    EXPECT_TRUE(joined.error().text().starts_with(row.text_prefix)) << joined.error().text();
  }
}

TEST(JoinClusterAndProvisionTls, WritesTheFoundersMaterial) {
  Founder founder;
  testutil::TempDir joiner;
  const fs::path tls = joiner.path / "tls";
  const std::string token = testutil::read(founder.tls / "join-token");
  auto joined = join_cluster_and_provision_tls("127.0.0.1:" + std::to_string(founder.listener->port()), token, 42, tls);
  ASSERT_TRUE(joined) << joined.error().to_string();
  EXPECT_EQ(testutil::read(tls / "ca.pem"), testutil::read(founder.tls / "ca.pem"));
  EXPECT_EQ(testutil::read(tls / "api-key-secret"), "the-secret");
  // The id passed in has to come back inside the issued certificate.
  auto id = ::torvi::transport::from_der(testutil::der_of_pem(testutil::read(tls / "node.pem")));
  ASSERT_TRUE(id && id->node_id);
  EXPECT_EQ(*id->node_id, 42u);
}

TEST(JoinClusterAndProvisionTls, RefusalsWriteNothing) {
  Founder founder;
  Founder other;
  const std::string port = std::to_string(founder.listener->port());
  const std::string good = testutil::read(founder.tls / "join-token");
  // Keeps the valid password and replaces what follows the separator with the other founder's
  // fingerprint, so the pin is the only thing wrong.
  const std::string foreign_pin = good.substr(0, good.find("::server:")) + "::server:" + other.token.fingerprint;
  struct Row {
    std::string name;
    std::string token;
    std::string error;  // display text, prefix
  };
  // The first three tokens fail while being parsed and give config errors. The last one parses,
  // gets as far as the handshake and gives a raft error with the transport's text nested in it.
  const std::vector<Row> rows = {
      {"no prefix", "X01abc::server:SHA256:x", "config error: Invalid join token: must start with 'T01'"},
      {"no separator", "T01abc", "config error: Invalid join token: missing '::server:' separator"},
      {"empty password", "T01::server:SHA256:x", "config error: Invalid join token: empty password"},
      {"another CA pinned", foreign_pin,
       "raft error: JoinCluster RPC failed: JoinCluster connect failed: the server's chain holds no CA"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testutil::TempDir joiner;
    auto joined = join_cluster_and_provision_tls("http://127.0.0.1:" + port, row.token, 42, joiner.path / "tls");
    ASSERT_FALSE(joined);
    const std::string shown = joined.error().to_string();
    // A token's refusal is its whole text; a refused call goes on with the transport's.
    if (row.error.starts_with("config error: ")) {
      EXPECT_EQ(shown, row.error);
    } else {
      EXPECT_TRUE(shown.starts_with(row.error)) << shown;
    }
    // Not even the directory may exist, since each refusal comes before anything is stored.
    EXPECT_FALSE(fs::exists(joiner.path / "tls"));
  }
  // Covers all rows together: the last token carries the right password, and it must not have got
  // to the handler.
  EXPECT_EQ(founder.handled.load(), 0);
}

}  // namespace
}  // namespace torvi::raft::transport
