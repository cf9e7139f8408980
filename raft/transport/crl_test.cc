/*
 * Exercises the revocation list from both ends: lists signed by generate_crl are checked by the
 * openssl command line and read back through crl_revoked_serials, and the two files behind them
 * are checked by their contents. One serial is followed from a certificate through the caller
 * identity, the serials file and the signed list, where its bytes have to stay the same at each
 * stop. The failure cases match on the start of the error text, which tells the stage that
 * refused. The CRL number is stepped through a sequence of lists sharing one number file, so the
 * order of those steps matters.
 */
#include "raft/transport/crl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/crypto/base64.h"
#include "lib/crypto/pem.h"
#include "raft/transport/certgen.h"
#include "raft/transport/certgen_testutil.h"
#include "transport/cert_testutil.h"
#include "transport/peer_identity.h"

namespace torvi::raft::transport {
namespace {

namespace fs = std::filesystem;
using namespace testutil;

// A fresh cluster CA with its key. VerificationFailures relies on two calls of make() giving
// different keys.
struct Ca {
  CertAndKey material;
  static Ca make() {
    auto ca = generate_zone_ca("root");
    EXPECT_TRUE(ca);
    return Ca{*ca};
  }
};

// Returns the path as text because callers splice it, unquoted, into openssl command lines; names
// passed here must therefore hold no spaces.
std::string write_to(const fs::path& dir, const std::string& name, const std::string& text) {
  const fs::path p = dir / name;
  write(p, text);
  return p.string();
}

TEST(Crl, OpensslAcceptsOursAndEntriesKeepTheirOrder) {
  TempDir dir;
  Ca ca = Ca::make();
  // As numbers these are 0x7f01, 0x8002, 5 and 0x100, neither rising nor falling, so a list sorted
  // on the way would fail the comparison below. The second needs its 0x00 because 0x80 has the top
  // bit set, and the last ends in a zero byte that must survive too.
  const std::vector<Serial> serials = {{0x7f, 0x01}, {0x00, 0x80, 0x02}, {0x05}, {0x01, 0x00}};
  auto crl = generate_crl(serials, 4, ca.material.cert_pem, ca.material.key_pem);
  ASSERT_TRUE(crl) << crl.error();
  EXPECT_TRUE(crl->starts_with("-----BEGIN X509 CRL-----\n"));
  const auto ca_path = write_to(dir.path, "ca.pem", ca.material.cert_pem);
  const auto crl_path = write_to(dir.path, "crl.pem", *crl);
  auto verify = run("openssl crl -in " + crl_path + " -CAfile " + ca_path + " -noout -verify");
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_NE(verify.output.find("verify OK"), std::string::npos) << verify.output;
  auto text = run("openssl crl -in " + crl_path + " -noout -text");
  EXPECT_NE(text.output.find("Version 2"), std::string::npos) << text.output;
  // Matches the line break and indentation of openssl's text output. Nothing anchors the end of
  // the number, so 40 would match as well; the exact value is checked through crl_number below.
  EXPECT_NE(text.output.find("X509v3 CRL Number: \n                4"), std::string::npos)
      << text.output;
  EXPECT_NE(text.output.find("X509v3 Authority Key Identifier"), std::string::npos);

  auto back = crl_revoked_serials(*crl, ca.material.cert_pem);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->serials, serials);
  EXPECT_EQ(back->crl_number, 4u);
}

TEST(Crl, EmptyListHasNoEntriesAndNumberZero) {
  TempDir dir;
  Ca ca = Ca::make();
  // An empty list is still a signed list: reading it has to give an empty vector and the number 0,
  // not an error.
  auto crl = generate_crl({}, 0, ca.material.cert_pem, ca.material.key_pem);
  ASSERT_TRUE(crl) << crl.error();
  auto text = run("openssl crl -in " + write_to(dir.path, "crl.pem", *crl) + " -noout -text");
  EXPECT_NE(text.output.find("No Revoked Certificates."), std::string::npos) << text.output;
  auto back = crl_revoked_serials(*crl, ca.material.cert_pem);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(back->serials.empty());
  EXPECT_EQ(back->crl_number, 0u);
}

TEST(Crl, SerialsAgreeBetweenFileListCertificateAndCallerIdentity) {
  TempDir dir;
  // A CA of the test fixtures, so that one leaf can carry a serial whose DER content starts with
  // the 0x00 sign byte.
  auto fixture_ca = ::torvi::transport::testutil::make_ca("fixture-ca");
  auto spec = ::torvi::transport::testutil::leaf("agent", {"torvi://agent/a"});
  // 0x9a has its top bit set, so DER needs the 0x00 in front to keep the number positive. A step
  // that dropped it would give three bytes instead of four, and comparisons by bytes would miss
  // the certificate.
  spec.serial_bytes = {0x00, 0x9a, 0x01, 0x02};
  auto signed_leaf = ::torvi::transport::testutil::issue(fixture_ca, spec);
  Ca ours = Ca::make();
  auto agent = generate_agent_cert("b", ours.material.cert_pem, ours.material.key_pem);
  ASSERT_TRUE(agent);

  struct Case {
    const char* what;
    std::string ca_cert;
    std::string ca_key;
    std::string leaf;
  };
  const std::vector<Case> cases = {
      {"sign byte", fixture_ca.cert_pem, fixture_ca.key_pem, signed_leaf.cert_pem},
      {"cluster agent", ours.material.cert_pem, ours.material.key_pem, agent->cert_pem},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto serial = serial_from_cert_pem(tc.leaf);
    ASSERT_TRUE(serial) << serial.error();
    // The identity is built from the DER of the same leaf, so both ways of extracting a serial see
    // identical input.
    auto identity = ::torvi::transport::from_der(der_of_pem(tc.leaf));
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->serial, *serial);
    // The directories under the temporary one are not created here, so add_revoked_serial has to
    // make them itself. Each case has its own directory, which is why its file holds exactly one
    // serial.
    const fs::path file = dir.path / tc.what / "tls" / "revoked-serials";
    ASSERT_TRUE(add_revoked_serial(file, *serial));
    auto from_file = read_revoked_serials(file);
    ASSERT_EQ(from_file.size(), 1u);
    EXPECT_EQ(from_file[0], *serial);
    auto crl = generate_crl(from_file, 1, tc.ca_cert, tc.ca_key);
    ASSERT_TRUE(crl) << crl.error();
    auto back = crl_revoked_serials(*crl, tc.ca_cert);
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->serials.size(), 1u);
    EXPECT_EQ(back->serials[0], *serial);
  }
  // Guards the premise of the first case: had the fixture lost the sign byte, the loop could pass
  // without ever seeing one.
  EXPECT_EQ(serial_from_cert_pem(signed_leaf.cert_pem)->front(), 0x00);
}

TEST(Crl, VerificationFailures) {
  Ca ca = Ca::make();
  Ca other = Ca::make();
  auto crl = generate_crl({{0x11, 0x22, 0x33}}, 1, ca.material.cert_pem, ca.material.key_pem);
  ASSERT_TRUE(crl);
  // The same list with one byte of an entry's serial changed after signing.
  auto blocks = crypto::parse_pem_blocks(*crl);
  auto der = blocks->front().contents;
  // The entry's serial as a DER INTEGER: tag 0x02, length 3, then the content. Searching with tag
  // and length makes a chance match elsewhere in the list less likely.
  const std::vector<std::uint8_t> needle = {0x02, 0x03, 0x11, 0x22, 0x33};
  auto at = std::search(der.begin(), der.end(), needle.begin(), needle.end());
  ASSERT_NE(at, der.end());
  // Index 4 is the last content byte, so 0x33 becomes 0x32. Tag and length stay as they were,
  // which keeps the list parseable and leaves the signature as the thing that fails.
  at[4] ^= 0x01;
  const std::string flipped = crypto::encode_pem_block("X509 CRL", der);

  struct Case {
    const char* what;
    std::string crl;
    std::string ca;
    std::string prefix;
  };
  // Each row spoils one input and keeps the other valid, so a prefix can have only one cause. The
  // two-byte blocks are valid PEM around contents that do not parse, which separates the PEM stage
  // from the DER stage.
  const std::vector<Case> cases = {
      {"another CA", *crl, other.material.cert_pem, "CRL not signed by cluster CA: "},
      {"flipped byte", flipped, ca.material.cert_pem, "CRL not signed by cluster CA: "},
      {"CA not PEM", *crl, "junk", "CA PEM: "},
      {"CA not a certificate", *crl, crypto::encode_pem_block("CERTIFICATE", std::vector<std::uint8_t>{1, 2}), "CA DER: "},
      {"CRL not PEM", "junk", ca.material.cert_pem, "CRL PEM: "},
      {"CRL not DER", crypto::encode_pem_block("X509 CRL", std::vector<std::uint8_t>{1, 2}), ca.material.cert_pem, "CRL DER: "},
  };
  for (const auto& tc : cases) {
    auto r = crl_revoked_serials(tc.crl, tc.ca);
    ASSERT_FALSE(r) << tc.what;
    EXPECT_TRUE(r.error().starts_with(tc.prefix)) << tc.what << ": " << r.error();
  }
}

TEST(Crl, SigningRefusals) {
  Ca ca = Ca::make();
  // The outer braces are the list and the inner ones a serial without bytes, which has no INTEGER
  // encoding. This differs from the plain {} below, which is a list without entries.
  auto bad_serial = generate_crl({{}}, 1, ca.material.cert_pem, ca.material.key_pem);
  ASSERT_FALSE(bad_serial);
  EXPECT_TRUE(bad_serial.error().starts_with("Failed to sign CRL: ")) << bad_serial.error();
  // A certificate whose key usage leaves out cRLSign (a node's) may not sign a list.
  auto node = generate_node_cert(1, "root", ca.material.cert_pem, ca.material.key_pem, {}, "n");
  ASSERT_TRUE(node);
  // The list is empty so that no serial can be the reason for the refusal.
  auto refused = generate_crl({}, 1, node->cert_pem, node->key_pem);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to sign CRL: ")) << refused.error();
  EXPECT_FALSE(generate_crl({}, 1, "x", ca.material.key_pem));
}

TEST(RevokedSerialsFile, AddsOnceAndDropsUnreadableLines) {
  TempDir dir;
  const fs::path file = revoked_serials_path(dir.path);
  EXPECT_EQ(file, dir.path / "tls" / "revoked-serials");
  // Nothing has been written yet: a missing file reads as an empty list.
  EXPECT_TRUE(read_revoked_serials(file).empty());

  const Serial a(20, 0x41);
  ASSERT_TRUE(add_revoked_serial(file, a));
  EXPECT_EQ(read(file), crypto::base64_encode(a) + "\n");
  // 20 bytes make seven groups of three, the last one filled up, and each group encodes to four
  // characters: 7 * 4 = 28.
  EXPECT_EQ(crypto::base64_encode(a).size(), 28u);
  // A rewrite goes through a temporary sibling that replaces the file and so brings a new inode.
  // An unchanged inode number shows that the second addition wrote nothing.
  struct stat before {};
  ::stat(file.c_str(), &before);
  ASSERT_TRUE(add_revoked_serial(file, a));
  struct stat after {};
  ::stat(file.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino) << "a serial already listed rewrote the file";

  // A line without its '=' fill and one with white space around it.
  const Serial b = {0x01, 0x02};
  // AQI is b's own encoding without the final '=', so it is dropped as not canonical, while the
  // padded form is accepted once the spaces around it are trimmed.
  write(file, crypto::base64_encode(a) + "\nAQI\n  " + crypto::base64_encode(b) + "  \n\n");
  EXPECT_EQ(read_revoked_serials(file), (std::vector<Serial>{a, b}));
  const Serial c = {0x03};
  // An addition writes the file anew from the serials it could read, so the bad line, the spaces
  // and the blank line are gone afterwards.
  ASSERT_TRUE(add_revoked_serial(file, c));
  EXPECT_EQ(read(file), crypto::base64_encode(a) + "\n" + crypto::base64_encode(b) + "\n" +
                            crypto::base64_encode(c) + "\n");
}

// The number only grows, whatever the serials file does between two lists.
TEST(CrlNumber, GrowsWithEveryDifferentListAndKeepsItForTheSame) {
  TempDir dir;
  const fs::path file = dir.path / std::string(kCrlNumberFile);
  const Serial a = {0x01}, b = {0x02}, c = {0x03};
  struct Step {
    std::vector<Serial> serials;
    std::uint64_t number;
  };
  // Each step sees the number stored by the one before. The list {c} has one serial yet gets 5,
  // which shows that the count matters only for the first list.
  const std::vector<Step> steps = {
      {{a, b}, 2},     // the first list gets its count
      {{a, b}, 2},     // the same list keeps it
      {{a, b, c}, 3},  // grown
      {{}, 4},         // emptied by an operator: still higher
      {{c}, 5},
      {{c}, 5},
  };
  for (const auto& st : steps) EXPECT_EQ(crl_number_for(file, st.serials), st.number);
  // A number file that cannot be parsed is an error. Starting again from the count would give {a}
  // the number 1, below the 5 already handed out.
  write(file, "garbage");
  EXPECT_FALSE(crl_number_for(file, {a}));
}

}  // namespace
}  // namespace torvi::raft::transport
