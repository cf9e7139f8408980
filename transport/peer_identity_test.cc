/*
 * Issues certificates from test CAs and checks what identity is read back from them. The first
 * tests use `from_der`, where the signer plays no part, so a single CA serves them all. The
 * parsing test feeds URIs in directly, with no certificate. The last test adds the signer: it sets
 * up one cluster CA and several foreign anchors, then checks which of them claims each certificate
 * and what is left of the identity afterwards.
 */
#include "transport/peer_identity.h"

#include <gtest/gtest.h>

#include "transport/cert_testutil.h"

namespace torvi::transport {
namespace {

using testutil::issue;
using testutil::LeafSpec;
using testutil::leaf;
using testutil::make_ca;

TEST(PeerIdentity, DisplayIdTable) {
  // One row: the certificate to issue, the fields expected from it, and the text `display_id` must
  // give. An expected `nullopt` is checked as well, so a field that should stay absent cannot slip
  // in.
  struct Case {
    const char* name;
    LeafSpec spec;
    std::optional<std::uint64_t> node;
    std::optional<std::string> zone;
    std::optional<std::string> agent;
    std::string display;
  };
  // The URI in this certificate would read as node 7 on its own. With a second SAN extension the
  // row expects no node at all, and the display falls back to the common name "twice".
  auto two_sans = leaf("twice", {"torvi://zone/root/node/7"});
  two_sans.second_san_extension = true;
  auto bmp = leaf("bmp");
  // The name is present but in an encoding the row expects to be treated as unreadable: an
  // identity still comes back, with an empty display text.
  bmp.bmp_common_name = true;
  const std::vector<Case> cases = {
      {"node", leaf("n7", {"torvi://zone/root/node/7"}), 7, "root",
       std::nullopt, "node/7"},
      {"agent", leaf("a", {"torvi://agent/builder"}), std::nullopt,
       std::nullopt, "builder", "agent/builder"},
      {"bare agent prefix", leaf("cn-only", {"torvi://agent/"}),
       std::nullopt, std::nullopt, std::nullopt, "cn-only"},
      {"second node URI wins",
       leaf("x", {"torvi://zone/a1/node/1", "torvi://zone/b2/node/2"}), 2, "b2", std::nullopt,
       "node/2"},
      {"unparsable node URI skipped",
       leaf("x", {"torvi://zone/a1/node/3", "torvi://zone/b2/node/x9"}), 3, "a1",
       std::nullopt, "node/3"},
      {"node and agent", leaf("x", {"torvi://zone/root/node/9", "torvi://agent/bot"}), 9, "root",
       "bot", "agent/bot"},
      {"first agent URI wins", leaf("x", {"torvi://agent/one", "torvi://agent/two"}),
       std::nullopt, std::nullopt, "one", "agent/one"},
      {"two SAN extensions",
       two_sans,
       std::nullopt, std::nullopt, std::nullopt, "twice"},
      {"BMPString common name", bmp, std::nullopt,
       std::nullopt, std::nullopt, ""},
  };
  auto ca = make_ca("cluster");
  for (const auto& c : cases) {
    // Names the row in any failure below, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    auto id = from_der(issue(ca, c.spec).cert_der);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->node_id, c.node);
    EXPECT_EQ(id->zone_id, c.zone);
    EXPECT_EQ(id->agent_name, c.agent);
    EXPECT_FALSE(id->trust_domain.has_value());
    EXPECT_EQ(id->display_id(), c.display);
  }
}

TEST(PeerIdentity, SerialKeepsItsEncodedBytes) {
  auto ca = make_ca("cluster");
  // A serial whose top bit is set is encoded with a leading zero byte, which stays.
  auto spec = leaf("s");
  // The value is 0x8001, or 32769. DER integers are signed, so without the leading zero the set
  // top bit would make it negative.
  spec.serial_bytes = {0x00, 0x80, 0x01};
  auto cert = issue(ca, spec);
  auto id = from_der(cert.cert_der);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->serial, (std::vector<std::uint8_t>{0x00, 0x80, 0x01}));
}

TEST(PeerIdentity, GarbageGivesNone) {
  // A SEQUENCE header that announces three content bytes with only one following, so the input is
  // cut short.
  EXPECT_FALSE(from_der(std::vector<std::uint8_t>{0x30, 0x03, 0x01}).has_value());
  EXPECT_FALSE(from_der({}).has_value());
}

TEST(PeerIdentity, NodeUriParsing) {
  EXPECT_EQ(parse_node_identity_uri("torvi://zone/root/node/7"), (std::pair<std::string,
                                                                   std::uint64_t>{"root", 7}));
  // Each entry breaks one rule: empty zone, empty id, a sign, 2^64 (one more than a 64-bit id can
  // hold), a slash inside the zone, an agent URI, and trailing text after the digits.
  for (const char* bad : {"torvi://zone//node/7", "torvi://zone/root/node/", "torvi://zone/root/node/-1",
                          "torvi://zone/root/node/18446744073709551616", "torvi://zone/a/b/node/1",
                          "torvi://agent/x", "torvi://zone/root/node/7x"}) {
    EXPECT_FALSE(parse_node_identity_uri(bad).has_value()) << bad;
  }
}

TEST(PeerIdentity, ClassificationByIssuer) {
  auto cluster = make_ca("cluster");
  auto east = make_ca("east");
  auto west = make_ca("west");
  // The order matters: "west" comes first and must be passed over for certificates from east, and
  // the east CA is listed twice so that the test can tell the first match from a later one.
  std::vector<transport_primitives::ForeignCaAnchor> anchors = {
      {"west", west.cert_der}, {"east", east.cert_der}, {"east-again", east.cert_der}};

  auto own_node = issue(cluster, leaf("x", {"torvi://zone/root/node/7"}));
  auto id = classify_peer_cert(own_node.cert_der, cluster.cert_der, anchors);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->display_id(), "node/7");

  // Carries both a node and an agent URI. Under a foreign CA only the agent may survive, which the
  // two checks on node and zone below confirm.
  auto foreign_agent = issue(east, leaf("x", {"torvi://zone/z1/node/3", "torvi://agent/x"}));
  id = classify_peer_cert(foreign_agent.cert_der, cluster.cert_der, anchors);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->display_id(), "east/agent/x");  // the earliest anchor that verifies
  EXPECT_FALSE(id->node_id.has_value());
  EXPECT_FALSE(id->zone_id.has_value());

  // A foreign cluster's node is no node of ours.
  auto foreign_node = issue(east, leaf("x", {"torvi://zone/root/node/7"}));
  EXPECT_FALSE(classify_peer_cert(foreign_node.cert_der, cluster.cert_der, anchors));

  // Signed by nobody we know.
  auto stranger = issue(make_ca("stranger"), leaf("x", {"torvi://agent/x"}));
  EXPECT_FALSE(classify_peer_cert(stranger.cert_der, cluster.cert_der, anchors));

  // The cluster CA comes first even when an anchor holds the same key.
  std::vector<transport_primitives::ForeignCaAnchor> same = {{"dup", cluster.cert_der}};
  // Had the anchor matched first, the display would read "dup/agent/me".
  auto own_agent = issue(cluster, leaf("x", {"torvi://agent/me"}));
  id = classify_peer_cert(own_agent.cert_der, cluster.cert_der, same);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->display_id(), "agent/me");

  EXPECT_TRUE(is_signed_by(own_agent.cert_der, cluster.cert_der));
  EXPECT_FALSE(is_signed_by(own_agent.cert_der, east.cert_der));
  // Bytes that are no certificate count as a CA that signed nothing, so the answer is false.
  EXPECT_FALSE(is_signed_by(own_agent.cert_der, std::vector<std::uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace torvi::transport
