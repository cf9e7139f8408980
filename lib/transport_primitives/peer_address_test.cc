/*
 * Pins down what the address functions accept, what they refuse and the exact error texts, mostly
 * through tables of cases run in a loop. Accepted texts are followed through to the endpoint, the
 * gRPC target and the node id. The cheap written_as check is held against parse itself: whatever
 * it accepts must parse back to the stored value. The shared whitespace trimming is tested here
 * too, since the parser relies on it for the text and for the host.
 */
#include "lib/transport_primitives/peer_address.h"

#include <gtest/gtest.h>

#include "lib/transport_primitives/unicode_trim.h"

namespace torvi::transport_primitives {
namespace {

TEST(PeerAddressParse, AcceptedForms) {
  struct Case {
    std::string in;
    bool tls;
    bool allow_id;
    std::string host;
    // Port 0 marks a text that must be refused; no accepted address can have it.
    std::uint16_t port;
    std::string endpoint;
    std::string target;
    std::uint64_t node_id;  // 0: the id derived from the host
  };
  // The rows sit on the limits: 65535 is the largest port and 18446744073709551615 the largest id,
  // here also with a plus sign. In the rows with a written scheme, the tls flag asks for the
  // opposite one, which shows that the flag alone decides.
  const std::vector<Case> cases = {
      {"10.0.0.5:2126", true, false, "10.0.0.5", 2126, "https://10.0.0.5:2126", "10.0.0.5:2126", 0},
      {"  https://node-b:2126 ", false, false, "node-b", 2126, "http://node-b:2126", "node-b:2126", 0},
      {"http://node-b:2126", true, false, "node-b", 2126, "https://node-b:2126", "node-b:2126", 0},
      {"[::1]:2126", true, false, "::1", 2126, "https://[::1]:2126", "[::1]:2126", 0},
      {"node-b:+80", false, false, "node-b", 80, "http://node-b:80", "node-b:80", 0},
      {"node-b:65535", false, false, "node-b", 65535, "http://node-b:65535", "node-b:65535", 0},
      {"7@node-b:2126", true, true, "node-b", 2126, "https://node-b:2126", "node-b:2126", 7},
      {"+18446744073709551615@h:1", true, true, "h", 1, "https://h:1", "h:1", UINT64_MAX},
      {"[ node-c ]:9", false, false, "node-c", 9, "http://node-c:9", "node-c:9", 0},
      {"\u00a0node-d:9\u3000", false, false, "node-d", 9, "http://node-d:9", "node-d:9", 0},
      {"HTTP://node-b:1", false, false, "HTTP", 0, "", "", 0},  // scheme match is case-sensitive
  };
  for (const auto& c : cases) {
    auto got = PeerAddress::parse(c.in, c.tls, c.allow_id);
    if (c.port == 0) {
      EXPECT_FALSE(got) << c.in;
      continue;
    }
    // Stops the test on failure, because the checks below read through got.
    ASSERT_TRUE(got) << c.in << ": " << got.error().to_string();
    EXPECT_EQ(got->host, c.host) << c.in;
    EXPECT_EQ(got->port, c.port) << c.in;
    EXPECT_EQ(got->endpoint, c.endpoint) << c.in;
    EXPECT_EQ(got->grpc_target(), c.target) << c.in;
    EXPECT_EQ(got->node_id, c.node_id ? c.node_id : hostname_to_node_id(c.host)) << c.in;
  }
}

// The whole message is compared, so changing the wording in the parser means changing it here.
TEST(PeerAddressParse, RefusedFormsWithTheirTexts) {
  struct Case {
    std::string in;
    bool allow_id;
    std::string want;
  };
  // The id and the suggested replacement in this text are cut from the input at its '@'.
  const std::string legacy =
      "invalid address: peer address '7@node-b:2126' uses the legacy 'id@host:port' form "
      "(id='7'); pass just 'host:port' (e.g. 'node-b:2126').  Peer node_id is opaque + random "
      "per boot \u2014 the transport layer learns it from the first inbound raft message via "
      "learn_peer_address; carrying an explicit id in the operator-facing address book had no "
      "protocol purpose.";
  const std::vector<Case> cases = {
      {"::1:2126", false, "invalid address: IPv6 addresses must be bracketed: '::1:2126'"},
      {"[::1]", false, "invalid address: expected ':port' after host in '[::1]'"},
      {"[::1]x", false, "invalid address: expected ':port' after host in '[::1]x'"},
      {"[::1:2126", false, "invalid address: missing closing ']' in '[::1:2126'"},
      {"node-b", false, "invalid address: expected 'host:port', got 'node-b'"},
      {"node-b:0", false, "invalid address: port must be 1-65535 in 'node-b:0'"},
      {"node-b:65536", false, "invalid address: invalid port in 'node-b:65536': '65536'"},
      {"node-b:", false, "invalid address: invalid port in 'node-b:': ''"},
      {"node-b:-1", false, "invalid address: invalid port in 'node-b:-1': '-1'"},
      {"node-b: 80", false, "invalid address: invalid port in 'node-b: 80': ' 80'"},
      {"node-b:+", false, "invalid address: invalid port in 'node-b:+': '+'"},
      {"node-b:99999999999999999999999", false,
       "invalid address: invalid port in 'node-b:99999999999999999999999': "
       "'99999999999999999999999'"},
      {"   :80", false, "invalid address: host cannot be empty: ':80'"},
      {"[   ]:80", false, "invalid address: host cannot be empty: '[   ]:80'"},
      {" https://:80", false, "invalid address: host cannot be empty: 'https://:80'"},
      {"7@node-b:2126", false, legacy},
      {"0@node-b:2126", true, "invalid address: node id must be non-zero in '0@node-b:2126'"},
      {"x@node-b:2126", true, "invalid address: invalid node id in 'x@node-b:2126': 'x'"},
      {"@node-b:2126", true, "invalid address: invalid node id in '@node-b:2126': ''"},
      {"-3@node-b:2126", true, "invalid address: invalid node id in '-3@node-b:2126': '-3'"},
      {"18446744073709551616@h:1", true,
       "invalid address: invalid node id in '18446744073709551616@h:1': '18446744073709551616'"},
  };
  for (const auto& c : cases) {
    // The TLS flag is fixed because it only picks the scheme of an address that has already passed
    // every check.
    auto got = PeerAddress::parse(c.in, true, c.allow_id);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().kind(), TransportError::Kind::InvalidAddress);
    EXPECT_EQ(got.error().to_string(), c.want) << c.in;
  }
}

TEST(PeerAddressList, ParsesInOrderOrFailsWhole) {
  auto two = PeerAddress::parse_peer_list_operator("node-a:1, node-b:2", true);
  ASSERT_TRUE(two) << two.error().to_string();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].host, "node-a");
  EXPECT_EQ((*two)[1].endpoint, "https://node-b:2");

  // Five commas make six pieces, four of them blank, so two peers remain.
  auto skips = PeerAddress::parse_peer_list_operator(",node-a:1,, ,node-b:2,", false);
  ASSERT_TRUE(skips);
  EXPECT_EQ(skips->size(), 2u);
  // An empty list is a success with no peers, not an error.
  EXPECT_TRUE(PeerAddress::parse_peer_list_operator("", false)->empty());

  // The good first entry is lost with the bad second one, and the error quotes the piece without
  // the space after its comma.
  auto bad = PeerAddress::parse_peer_list_operator("node-a:1, node-b, node-c:3", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "invalid address: expected 'host:port', got 'node-b'");
  // Operator lists never accept the legacy id form.
  EXPECT_FALSE(PeerAddress::parse_peer_list_operator("7@node-a:1", true));
}

TEST(PeerAddress, GrpcTargetOfEndpointOnlyValue) {
  PeerAddress p{.host = "", .port = 0, .node_id = 1, .endpoint = "http://https://h:5"};
  EXPECT_EQ(p.grpc_target(), "h:5");
}

TEST(FormatHostPort, BracketsOnlyBareIpv6) {
  EXPECT_EQ(format_host_port("node-b", 80), "node-b:80");
  EXPECT_EQ(format_host_port("::1", 80), "[::1]:80");
  EXPECT_EQ(format_host_port("[::1]", 80), "[::1]:80");
  EXPECT_EQ(format_host_port("[::1", 80), "[::1:80");  // begins with '[': taken as written
}

// The cheap check must never call a text the stored address when a parse of that text gives
// something else: a peer that moved would keep its old address.
TEST(PeerAddress, WrittenAsOnlyWhatParsesBackToIt) {
  // The parse results are dereferenced unchecked, so these three texts must stay valid.
  const PeerAddress v4 = *PeerAddress::parse("127.0.0.1:7002", true, false);
  const PeerAddress v6 = *PeerAddress::parse("[::1]:2126", true, false);
  const PeerAddress plain = *PeerAddress::parse("node_b.x-y:80", false, false);
  // Its endpoint does match "h:5" under https, so only the test for an empty host or zero port
  // turns it down.
  const PeerAddress endpoint_only{.host = "", .port = 0, .node_id = 1, .endpoint = "https://h:5"};
  // Host, port and endpoint all agree with "a b:5"; the space in the host is what makes the check
  // refuse.
  const PeerAddress odd_host{.host = "a b", .port = 5, .node_id = 1, .endpoint = "https://a b:5"};
  struct Case {
    const PeerAddress* stored;
    std::string text;
    bool tls;
    bool written;
  };
  // Most rows change one thing about a matching text: a character more or less, a sign, a leading
  // zero, letter case or a bracket. Several of them would still parse to the stored address, which
  // is allowed, since false promises nothing.
  const std::vector<Case> cases = {
      {&v4, "127.0.0.1:7002", true, true},
      {&v4, "127.0.0.1:7002", false, false},         // the other scheme
      {&v4, "https://127.0.0.1:7002", true, false},  // parses to it, but not written so
      {&v4, " 127.0.0.1:7002", true, false},
      {&v4, "127.0.0.1:07002", true, false},
      {&v4, "127.0.0.1:+7002", true, false},
      {&v4, "127.0.0.1:7003", true, false},
      {&v4, "127.0.0.1:700", true, false},
      {&v4, "127.0.0.1:70020", true, false},
      {&v4, "127.0.0.10:7002", true, false},
      {&v4, "27.0.0.1:7002", true, false},
      {&v4, "7@127.0.0.1:7002", true, false},
      {&v4, "", true, false},
      {&v6, "[::1]:2126", true, true},
      {&v6, "::1:2126", true, false},
      {&v6, "[::1]2126", true, false},
      {&v6, "[::2]:2126", true, false},
      {&plain, "node_b.x-y:80", false, true},
      {&plain, "NODE_B.x-y:80", false, false},
      {&plain, "node_b.x-y:80 ", false, false},
      {&endpoint_only, "h:5", true, false},
      {&odd_host, "a b:5", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + (c.tls ? " (tls)" : " (plain)"));
    EXPECT_EQ(c.stored->written_as(c.text, c.tls), c.written);
    if (!c.written) continue;
    // Ids are allowed here to try the wider grammar: an accepted text must not be read as
    // "id@host:port" either.
    auto parsed = PeerAddress::parse(c.text, c.tls, true);
    ASSERT_TRUE(parsed);
    // Equality covers node_id as well, which holds because the stored values also took their ids
    // from the host.
    EXPECT_EQ(*parsed, *c.stored);
  }
}

// There is no error result to check: the host and port themselves tell whether the text was
// usable.
TEST(SplitHostPort, NeverFails) {
  struct Case {
    std::string in;
    std::string host;
    std::uint16_t port;
  };
  // A bad port loses only the port, so "node-b:70000" keeps its host. A missing colon, or a second
  // one as in any IPv6 text, loses both.
  const std::vector<Case> cases = {
      {"node-b:2126", "node-b", 2126}, {" node-b :2126", "node-b", 2126},
      {"[::1]:2126", "", 0},           {"::1:2126", "", 0},
      {"node-b", "", 0},               {"node-b:http", "node-b", 0},
      {"node-b:0", "node-b", 0},       {"node-b:70000", "node-b", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_host_port(c.in), std::make_pair(c.host, c.port)) << c.in;
  }
}

TEST(HostnameToNodeId, FirstEightDigestBytesLittleEndian) {
  EXPECT_EQ(hostname_to_node_id("abc"), 16919744041952114874ull);
  // The same number in hex shows the byte order: the lowest byte, 0xBA, is the first byte of the
  // digest.
  EXPECT_EQ(hostname_to_node_id("abc"), 0xEACF018FBF1678BAull);
  // Ports do not matter: the id depends on the host alone.
  EXPECT_EQ(PeerAddress::parse("abc:1", true, false)->node_id,
            PeerAddress::parse("abc:2", true, false)->node_id);
  EXPECT_NE(hostname_to_node_id("node-a"), hostname_to_node_id("node-b"));
}

TEST(TrimUnicodeWhitespace, TrimsTheWhiteSpaceSetOnly) {
  // ASCII spaces lead and mostly multi-byte ones trail, so both ends are tried, with characters of
  // one, two and three bytes.
  EXPECT_EQ(trim_unicode_whitespace(" \t\r\n\v\f x \u0085\u00a0\u1680\u2000\u200a\u2028\u2029"
                                    "\u202f\u205f\u3000"),
            "x");
  EXPECT_EQ(trim_unicode_whitespace("\ufeffx"), "\ufeffx");  // a byte-order mark is not space
  EXPECT_EQ(trim_unicode_whitespace("x\u200b"), "x\u200b");   // nor is a zero-width space
  // 0xA0 alone is the second byte of an encoded no-break space, so trimming byte by byte would
  // wrongly remove it.
  EXPECT_EQ(trim_unicode_whitespace("\xa0x\xa0"), "\xa0x\xa0");  // stray bytes are kept
  EXPECT_EQ(trim_unicode_whitespace("  "), "");
}

}  // namespace
}  // namespace torvi::transport_primitives
