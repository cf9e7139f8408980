#include "lib/transport_primitives/channel.h"

#include <gtest/gtest.h>

#include "lib/crypto/pem.h"
#include "lib/transport_primitives/tls_testutil.h"

namespace torvi::transport_primitives {
namespace {

namespace tu = testutil;

TEST(ApplyTls, RefusedMaterialIsGrpcTransportAndLeavesEndpoint) {
  const auto ca = tu::make_ca("c");
  const auto node = tu::issue(ca, "n");
  const auto other = tu::issue(ca, "o");
  struct Case {
    std::string name;
    TlsConfig tls;
  };
  const std::vector<Case> cases = {
      {"no CA", {node.cert_pem, node.key_pem, ""}},
      {"CA garbage", {node.cert_pem, node.key_pem,
                      crypto::encode_pem_block("CERTIFICATE", std::vector<std::uint8_t>{1})}},
      {"no client cert", {"", node.key_pem, ca.cert_pem}},
      {"no key", {node.cert_pem, "", ca.cert_pem}},
      {"mismatched key", {node.cert_pem, other.key_pem, ca.cert_pem}},
      {"broken key PEM", {node.cert_pem, "-----BEGIN PRIVATE KEY-----\n", ca.cert_pem}},
  };
  for (const auto& c : cases) {
    ClientEndpoint e = client_endpoint("127.0.0.1:1");
    const auto before = e.credentials;
    auto got = apply_tls(e, c.tls);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind(), TransportError::Kind::GrpcTransport) << c.name;
    EXPECT_TRUE(got.error().to_string().starts_with("grpc transport error: ")) << c.name;
    EXPECT_EQ(e.credentials, before);
  }
  // Client keys in the traditional form are fine on the client side.
  auto ok = apply_tls(client_endpoint("127.0.0.1:1"),
                      {node.cert_pem, tu::traditional_key_pem(node), ca.cert_pem});
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->target, "127.0.0.1:1");
}

}  // namespace
}  // namespace torvi::transport_primitives
