/*
 * Pins down the JSON form of a foreign CA anchor, its fingerprint, and the picking of certificates
 * out of PEM text. The encoder's output is compared byte for byte and then fed back through the
 * decoder, so the two are held to each other as well as to fixed strings. Refused input is
 * compared by its whole message, position included, so a change in the reader's wording or column
 * counting shows up here. Random anchors then cover combinations the fixed cases miss.
 */
#include "lib/transport_primitives/foreign_ca.h"

#include <gtest/gtest.h>

#include <random>

#include "lib/crypto/pem.h"
#include "lib/transport_primitives/tls_testutil.h"

namespace torvi::transport_primitives {
namespace {

TEST(ForeignCaAnchor, EncodesCompactAndRoundTrips) {
  const ForeignCaAnchor a{"d1", {48, 130, 1}};
  const std::string json = a.encode();
  EXPECT_EQ(json, R"({"trust_domain_id":"d1","ca_cert_der":[48,130,1]})");
  // The braces take 2 characters, the two quoted names 17 and 13, the two colons and the comma
  // between members 3, "d1" with its quotes 4 and the byte array 10, which makes 49.
  EXPECT_EQ(json.size(), 49u);
  auto back = ForeignCaAnchor::decode(json);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, a);
}

TEST(ForeignCaAnchor, EscapesTheIdAsJsonStrings) {
  const ForeignCaAnchor a{"q\"b\\\b\t\n\f\r\x01\x1f\x7f \u00e9", {}};
  const std::string json = a.encode();
  EXPECT_EQ(json, "{\"trust_domain_id\":\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f \u00e9\","
                  "\"ca_cert_der\":[]}");
  auto back = ForeignCaAnchor::decode(json);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, a);
}

TEST(ForeignCaAnchor, FingerprintOfEmptyCertificate) {
  const ForeignCaAnchor a{"d", {}};
  // This is the well-known SHA-256 of zero bytes, which also shows that an empty certificate is
  // hashed like any other instead of being refused.
  EXPECT_EQ(a.fingerprint_hex(),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ForeignCaAnchor, FingerprintIsAlways71LowerHexCharacters) {
  const auto ca = testutil::make_ca("fp-ca");
  // One byte, 5000 bytes and a real certificate: the first two are not valid DER, so the
  // fingerprint must not depend on parsing. The length is 7 for the prefix plus 64 hex digits.
  for (const auto& der : {std::vector<std::uint8_t>{0}, std::vector<std::uint8_t>(5000, 0xFF),
                          ca.cert_der}) {
    const std::string fp = ForeignCaAnchor{"d", der}.fingerprint_hex();
    ASSERT_EQ(fp.size(), 71u);
    EXPECT_TRUE(fp.starts_with("sha256:"));
    for (char c : fp.substr(7)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  const ForeignCaAnchor one{"d", {1}};
  const ForeignCaAnchor two{"d", {2}};
  EXPECT_NE(one.fingerprint_hex(), two.fingerprint_hex());
  EXPECT_EQ(tofu::cert_fingerprint(std::vector<std::uint8_t>{}).size(), 32u);
}

TEST(ForeignCaAnchorDecode, AcceptedForms) {
  const ForeignCaAnchor want{"d1", {48, 130, 1}};
  const std::vector<std::string> inputs = {
      R"({"ca_cert_der":[48,130,1],"trust_domain_id":"d1"})",
      R"( {"trust_domain_id":"d1","extra":{"a":[1,{"b":null}],"c":-1.5e3},"ca_cert_der":[48,130,1]} )",
      "\n{ \"trust_domain_id\" : \"\\u0064\\u0031\" ,\r\n\t\"ca_cert_der\" : [ 48 , 130 , 1 ] }\n",
      R"(["d1",[48,130,1]])",
      R"({"trust_domain_id":"d1","ca_cert_der":[48,130,1],"x":true,"y":false,"z":"s"})",
  };
  for (const auto& in : inputs) {
    auto got = ForeignCaAnchor::decode(in);
    ASSERT_TRUE(got) << in << ": " << got.error().to_string();
    EXPECT_EQ(*got, want) << in;
  }
  // The surrogate pair must join into one code point: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
  // stored as four UTF-8 bytes.
  auto unicode = ForeignCaAnchor::decode(R"({"trust_domain_id":"\ud83d\ude00\u00e9","ca_cert_der":[]})");
  ASSERT_TRUE(unicode);
  EXPECT_EQ(unicode->trust_domain_id, "\U0001F600\u00e9");
}

TEST(ForeignCaAnchorDecode, RefusedFormsWithPositions) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Columns count from 1. A bad value is reported at its first character: in the first case the
  // opening bracket is column 39, so 256 is at 40. A missing field is reported one past the
  // closing brace, so 25 for a 24-character object, while a short array is reported at its closing
  // bracket. In the last case the k-th bracket sits at column 5 + k, so 134 is the 129th.
  const std::vector<Case> cases = {
      {R"({"trust_domain_id":"d1","ca_cert_der":[256]})",
       "invalid value: integer `256`, expected u8 at line 1 column 40"},
      {R"({"trust_domain_id":"d1","ca_cert_der":[-1]})",
       "invalid value: integer `-1`, expected u8 at line 1 column 40"},
      {R"({"trust_domain_id":"d1","ca_cert_der":[1.5]})",
       "invalid type: floating point `1.5`, expected u8 at line 1 column 40"},
      {R"({"trust_domain_id":"d1","ca_cert_der":["1"]})",
       "invalid type: string \"1\", expected u8 at line 1 column 40"},
      {R"({"trust_domain_id":"d1","ca_cert_der":[1]} x)", "trailing characters at line 1 column 44"},
      {R"({"trust_domain_id":"d1","trust_domain_id":"d2","ca_cert_der":[]})",
       "duplicate field `trust_domain_id` at line 1 column 25"},
      {R"({"trust_domain_id":"d1"})", "missing field `ca_cert_der` at line 1 column 25"},
      {R"({"ca_cert_der":[]})", "missing field `trust_domain_id` at line 1 column 19"},
      {R"(["d1"])", "invalid length 1, expected struct ForeignCaAnchor with 2 elements at line 1 column 6"},
      {R"([])", "invalid length 0, expected struct ForeignCaAnchor with 2 elements at line 1 column 2"},
      {R"(["d1",[],3])", "trailing characters at line 1 column 9"},
      {R"({"trust_domain_id":7,"ca_cert_der":[]})",
       "invalid type: integer `7`, expected a string at line 1 column 20"},
      {R"({"trust_domain_id":"d","ca_cert_der":"AAE="})",
       "invalid type: string \"AAE=\", expected a sequence at line 1 column 38"},
      {"7", "invalid type: integer `7`, expected struct ForeignCaAnchor at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {"{\n\"trust_domain_id\":\"d\",\n", "EOF while parsing an object at line 3 column 1"},
      {R"({"trust_domain_id":"d","ca_cert_der":[1,]})", "trailing comma at line 1 column 41"},
      {"{\"trust_domain_id\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 22"},
      {"{\"trust_domain_id\":\"a\xff\"}", "invalid unicode code point at line 1 column 22"},
      {R"({"trust_domain_id":"\ud800","ca_cert_der":[]})",
       "unexpected end of hex escape at line 1 column 27"},
      {R"({"trust_domain_id":"\q"})", "invalid escape at line 1 column 22"},
      {R"({"x":01,"trust_domain_id":"d","ca_cert_der":[]})", "invalid number at line 1 column 7"},
      {"{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}",
       "recursion limit exceeded at line 1 column 134"},
  };
  for (const auto& c : cases) {
    auto got = ForeignCaAnchor::decode(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().to_string(), c.want) << c.in;
  }
}

TEST(ForeignCaAnchorDecode, RandomAnchorsRoundTripAndMutationsNeverCrash) {
  // The seed differs on each run and is printed by the round-trip assertions; putting it in place
  // of the random device repeats the same sequence.
  const std::uint64_t seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  // Each piece is a whole UTF-8 sequence, so any concatenation stays valid; a lone byte such as
  // 0xFF would be refused by the decoder and break the round trip.
  const std::vector<std::string> pieces = {"a", "Z", "\"", "\\", "\n", "\x01", "\x1f", "\u00e9",
                                           "\U0001F600", " ", "{", "]", ":", ","};
  for (int i = 0; i < 300; ++i) {
    ForeignCaAnchor a;
    for (std::size_t n = rng() % 12; n > 0; --n) a.trust_domain_id += pieces[rng() % pieces.size()];
    a.ca_cert_der.resize(rng() % 40);
    for (auto& b : a.ca_cert_der) b = static_cast<std::uint8_t>(rng());
    const std::string json = a.encode();
    auto back = ForeignCaAnchor::decode(json);
    ASSERT_TRUE(back) << json << " seed " << seed << ": " << back.error().to_string();
    ASSERT_EQ(*back, a) << "seed " << seed;
    // Damaged copies must fail cleanly or decode to something; either way no crash.
    std::string damaged = json;
    // Up to three edits per copy. An erase can shorten the text, and the emptiness check keeps the
    // modulo below from dividing by zero.
    for (int k = 0; k < 3 && !damaged.empty(); ++k) {
      const std::size_t at = rng() % damaged.size();
      switch (rng() % 3) {
        case 0: damaged.erase(at, 1); break;
        case 1: damaged.insert(at, 1, static_cast<char>(rng())); break;
        default: damaged[at] = static_cast<char>(rng());
      }
    }
    (void)ForeignCaAnchor::decode(damaged);
  }
}

TEST(CertificatePem, FirstCertificateSkipsOtherBlocks) {
  const auto ca = testutil::make_ca("pem-ca");
  // The key block comes first in the text, so taking simply the first block of any kind would fail
  // here.
  auto der = first_certificate_der(ca.key_pem + ca.cert_pem, "cluster CA");
  ASSERT_TRUE(der) << der.error();
  EXPECT_EQ(*der, ca.cert_der);

  auto none = first_certificate_der(ca.key_pem, "cluster CA");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "cluster CA PEM has no CERTIFICATE block");

  // A block without its END line is an error of the reader, not the same as having no certificate,
  // and the two messages differ in form.
  auto broken = first_certificate_der("-----BEGIN CERTIFICATE-----\nAAA\n", "cluster CA");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(),
            "cluster CA PEM: missing END line for 'CERTIFICATE' block begun at line 1");
}

TEST(CertificatePem, ChainInFileOrder) {
  const auto root = testutil::make_ca("chain-root");
  const auto mid = testutil::issue(root, "chain-mid", {.is_ca = true});
  const auto leaf = testutil::issue(mid, "chain-leaf");
  // The leaf is put first, as a TLS peer sends its chain, and the result must keep that order
  // without sorting by issuer.
  auto ders = certificate_ders(leaf.cert_pem + mid.cert_pem + root.cert_pem, "server cert");
  ASSERT_TRUE(ders) << ders.error();
  ASSERT_EQ(ders->size(), 3u);
  EXPECT_EQ((*ders)[0], leaf.cert_der);
  EXPECT_EQ((*ders)[1], mid.cert_der);
  EXPECT_EQ((*ders)[2], root.cert_der);
  // Text without any block is not an error for the list form; it gives an empty list, unlike
  // first_certificate_der.
  EXPECT_TRUE(certificate_ders("no pem at all", "x")->empty());
}

}  // namespace
}  // namespace torvi::transport_primitives
