/*
 * Tests the node-only check with freshly generated certificates and the loopback check with a
 * table of host texts. The certificate cases differ in one respect at a time, such as the signing
 * CA or the kind of subject, and compare the full refusal text.
 */
#include "profiles/cluster/node_guard.h"

#include <gtest/gtest.h>

#include "lib/crypto/pem.h"
#include "raft/transport/certgen.h"

namespace torvi::profile::cluster {
namespace {

using raft::transport::generate_agent_cert;
using raft::transport::generate_node_cert;
using raft::transport::generate_zone_ca;

// Takes the first PEM block and checks nothing, so call it only on a PEM whose generation has been
// asserted.
std::vector<std::uint8_t> der(const std::string& pem) {
  return crypto::parse_pem_blocks(pem)->front().contents;
}

TEST(RequireNodeCaller, OnlyNodesOfThisCluster) {
  // Both CAs are made for the same zone name, so the foreign node can be told apart by its
  // signature and not by the name of its CA.
  auto ca = generate_zone_ca("root");
  auto other = generate_zone_ca("root");
  ASSERT_TRUE(ca && other);
  auto node = generate_node_cert(7, "zone-a", ca->cert_pem, ca->key_pem, {}, "n7");
  auto foreign_node = generate_node_cert(9, "root", other->cert_pem, other->key_pem, {}, "n9");
  auto agent = generate_agent_cert("builder", ca->cert_pem, ca->key_pem);
  ASSERT_TRUE(node && foreign_node && agent);
  const auto ca_der = der(ca->cert_pem);

  struct Case {
    const char* what;
    std::optional<std::vector<std::uint8_t>> cert;
    std::string error;  // empty: allowed
  };
  // The garbage bytes are present but do not parse, which separates that refusal from the one for
  // no certificate. The accepted node was issued for "zone-a" while the CA belongs to "root": the
  // zone in a node's certificate does not matter here.
  const std::vector<Case> cases = {
      {"no certificate", std::nullopt, "ListKeys requires an mTLS client certificate"},
      {"garbage", std::vector<std::uint8_t>{0x30, 0x03, 0x01, 0x02, 0x03},
       "ListKeys: client certificate did not parse"},
      {"agent", der(agent->cert_pem),
       "ListKeys is a node-only operation; caller agent/builder is not a cluster node"},
      {"node of another cluster", der(foreign_node->cert_pem),
       "ListKeys is a node-only operation; caller node/9 is not a cluster node"},
      {"CA certificate itself", ca_der,
       "ListKeys is a node-only operation; caller torvi-zone-root-ca is not a cluster node"},
      {"cluster node of any zone", der(node->cert_pem), ""},
  };
  for (const auto& tc : cases) {
    auto r = require_node_caller(tc.cert, "ListKeys", ca_der);
    if (tc.error.empty()) {
      EXPECT_TRUE(r) << tc.what << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << tc.what;
      EXPECT_EQ(r.error(), tc.error) << tc.what;
    }
  }
}

TEST(IsLoopbackHost, Table) {
  // Includes the near misses: an address with a port, a longer name that starts with "localhost",
  // the wildcard addresses, the empty text and the first address past the 127 block.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"LocalHost", true},  {"localhost", true}, {"127.0.0.1", true},   {"127.5.6.7", true},
      {"[::1]", true},      {"::1", true},       {"0:0::1", true},      {"0.0.0.0", false},
      {"::", false},        {"10.0.0.1", false}, {"127.0.0.1:2126", false},
      {"localhost.example", false}, {"", false}, {"128.0.0.1", false}, {"[[::1]]", true},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(is_loopback_host(host), want) << host;
}

}  // namespace
}  // namespace torvi::profile::cluster
