#include "lib/transport_primitives/federated_tls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/crypto/pem.h"
#include "lib/transport_primitives/tls_testutil.h"

namespace torvi::transport_primitives {
namespace {

namespace tu = testutil;

class Verifier : public ::testing::Test {
 protected:
  void SetUp() override {
    auto v = FederatedClientCertVerifier::create(cluster_.cert_pem);
    ASSERT_TRUE(v) << v.error();
    v_ = *v;
  }
  std::expected<void, std::string> verify(const std::vector<std::vector<std::uint8_t>>& chain) {
    return v_->verify_client_cert(chain);
  }

  tu::TestCert cluster_ = tu::make_ca("cluster");
  tu::TestCert foreign_ = tu::make_ca("foreign");
  std::shared_ptr<FederatedClientCertVerifier> v_;
};

TEST_F(Verifier, ChainsToClusterCaDirectlyOrThroughIntermediates) {
  const auto leaf = tu::issue(cluster_, "node");
  EXPECT_TRUE(verify({leaf.cert_der}));
  const auto mid = tu::issue(cluster_, "mid", {.is_ca = true});
  const auto deep = tu::issue(mid, "deep");
  EXPECT_TRUE(verify({deep.cert_der, mid.cert_der}));
  auto missing_mid = verify({deep.cert_der});
  ASSERT_FALSE(missing_mid);
  EXPECT_TRUE(missing_mid.error().starts_with("client certificate: ")) << missing_mid.error();
  EXPECT_FALSE(verify({}));
  EXPECT_FALSE(verify({{1, 2, 3}}));
}

TEST_F(Verifier, ForeignSetIsReplacedWhole) {
  const auto leaf = tu::issue(foreign_, "agent");
  const auto third = tu::make_ca("third");
  const auto third_leaf = tu::issue(third, "agent-3");
  EXPECT_FALSE(verify({leaf.cert_der}));
  ASSERT_TRUE(v_->set_foreign_cas({{"f", foreign_.cert_der}}));
  EXPECT_TRUE(verify({leaf.cert_der}));
  ASSERT_TRUE(v_->set_foreign_cas({{"t", third.cert_der}}));
  EXPECT_FALSE(verify({leaf.cert_der}));
  EXPECT_TRUE(verify({third_leaf.cert_der}));
  EXPECT_EQ(v_->anchors(), (std::vector<ForeignCaAnchor>{{"t", third.cert_der}}));
  ASSERT_TRUE(v_->set_foreign_cas({}));
  EXPECT_FALSE(verify({third_leaf.cert_der}));
  EXPECT_TRUE(verify({tu::issue(cluster_, "node").cert_der}));
}

// Every cluster names its CA alike; a foreign CA with the cluster CA's name must still verify
// its own certificates, and neither CA's key may stand in for the other's.
TEST_F(Verifier, ForeignCaWithTheClusterCasNameVerifiesItsOwnLeaves) {
  const auto twin = tu::make_ca("cluster");
  const auto twin_leaf = tu::issue(twin, "node");
  const auto own_leaf = tu::issue(cluster_, "node");
  EXPECT_FALSE(verify({twin_leaf.cert_der}));
  ASSERT_TRUE(v_->set_foreign_cas({{"twin", twin.cert_der}}));
  EXPECT_TRUE(verify({twin_leaf.cert_der}));
  EXPECT_TRUE(verify({own_leaf.cert_der}));
  EXPECT_FALSE(verify({tu::issue(tu::make_ca("cluster"), "node").cert_der}));
}

TEST_F(Verifier, FailedReplacementKeepsPreviousSet) {
  const auto leaf = tu::issue(foreign_, "agent");
  ASSERT_TRUE(v_->set_foreign_cas({{"f", foreign_.cert_der}}));
  auto bad = v_->set_foreign_cas({{"f", foreign_.cert_der}, {"junk", {0x30, 0x03, 1, 2, 3}}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("foreign CA #1 is not a valid root: ")) << bad.error();
  EXPECT_TRUE(verify({leaf.cert_der}));
  EXPECT_EQ(v_->anchors().size(), 1u);
  auto trailing = foreign_.cert_der;
  trailing.push_back(0);
  auto bad0 = v_->set_foreign_cas({{"t", trailing}});
  ASSERT_FALSE(bad0);
  EXPECT_EQ(bad0.error(), "foreign CA #0 is not a valid root: trailing data after the certificate");
}

TEST_F(Verifier, HintsNameOnlyTheClusterCa) {
  ASSERT_EQ(v_->root_hint_subjects().size(), 1u);
  const auto before = v_->root_hint_subjects();
  ASSERT_TRUE(v_->set_foreign_cas({{"f", foreign_.cert_der}}));
  EXPECT_EQ(v_->root_hint_subjects(), before);
  EXPECT_TRUE(v_->client_auth_mandatory());
  EXPECT_TRUE(v_->offer_client_auth());
}

TEST_F(Verifier, DebugRenderingNamesItsFields) {
  ASSERT_TRUE(v_->set_foreign_cas({{"other.org", foreign_.cert_der}}));
  const std::string d = v_->debug_string();
  for (const char* field : {"FederatedClientCertVerifier", "cluster_ca_der", "base_hints", "inner",
                            "anchors", "other.org"}) {
    EXPECT_NE(d.find(field), std::string::npos) << field << " in " << d;
  }
}

TEST_F(Verifier, ConcurrentReplacementAndVerification) {
  const auto cluster_leaf = tu::issue(cluster_, "node");
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread reader([&] {
    while (!stop.load()) {
      if (!verify({cluster_leaf.cert_der})) ++failures;
    }
  });
  for (int i = 0; i < 200; ++i) {
    std::vector<ForeignCaAnchor> set;
    if (i % 2 == 0) set.push_back({"f", foreign_.cert_der});
    ASSERT_TRUE(v_->set_foreign_cas(set));
  }
  stop = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(VerifierCreate, Errors) {
  const auto ca = tu::make_ca("x");
  auto none = FederatedClientCertVerifier::create(ca.key_pem);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "cluster CA PEM has no CERTIFICATE block");
  auto garbage = FederatedClientCertVerifier::create(
      crypto::encode_pem_block("CERTIFICATE", std::vector<std::uint8_t>{1, 2, 3}));
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().starts_with("cluster CA is not a valid root: ")) << garbage.error();
  auto broken = FederatedClientCertVerifier::create("-----BEGIN CERTIFICATE-----\n");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("cluster CA PEM: ")) << broken.error();
}

TEST(ServerConfig, RefusesUnusableMaterial) {
  const auto ca = tu::make_ca("sc");
  auto v = FederatedClientCertVerifier::create(ca.cert_pem);
  ASSERT_TRUE(v);
  const auto node = tu::issue(ca, "node");
  const auto other = tu::issue(ca, "other");
  struct Case {
    std::string name;
    std::string cert;
    std::string key;
    std::string want;  // a prefix of the error
  };
  const std::vector<Case> cases = {
      {"cert text holds only a key", node.key_pem, node.key_pem,
       "server cert PEM has no CERTIFICATE block"},
      {"cert text malformed", "-----BEGIN CERTIFICATE-----\nAAAA\n", node.key_pem,
       "server cert PEM: missing END line"},
      {"RSA key block", node.cert_pem, crypto::encode_pem_block("RSA PRIVATE KEY", std::vector<std::uint8_t>{1}),
       "server key must be a PKCS#8 `PRIVATE KEY` block, found `RSA PRIVATE KEY`"},
      {"EC key block", node.cert_pem, tu::traditional_key_pem(node),
       "server key must be a PKCS#8 `PRIVATE KEY` block, found `EC PRIVATE KEY`"},
      {"key text malformed", node.cert_pem, "-----BEGIN PRIVATE KEY-----\nA\n-----END PRIVATE KEY-----\n",
       "server key PEM: invalid base64"},
      {"no key block", node.cert_pem, "nothing", "server key PEM: no PEM block found"},
      {"key of another certificate", node.cert_pem, other.key_pem, "server config: "},
      {"garbage key", node.cert_pem, crypto::encode_pem_block("PRIVATE KEY", std::vector<std::uint8_t>{1, 2}),
       "server config: "},
  };
  for (const auto& c : cases) {
    auto got = server_config(*v, c.cert, c.key);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().starts_with(c.want)) << c.name << ": " << got.error();
  }
  EXPECT_TRUE(server_config(*v, node.cert_pem + ca.cert_pem, node.key_pem));
}

}  // namespace
}  // namespace torvi::transport_primitives
