/*
 * Checks the PEM reader against text made by the encoder and against hand-written malformed text.
 * The first two tests send two payloads through encode_pem_block and parse_pem_blocks, with other
 * text around the blocks and with CRLF line ends. The last runs a table of broken inputs and
 * compares the whole error text, line number and offset included.
 */
#include "lib/crypto/pem.h"

#include <gtest/gtest.h>

namespace torvi::crypto {
namespace {

const std::vector<std::uint8_t> kA = {1, 2, 3, 4, 5};
// 100 bytes become 136 base64 characters, so the encoder has to wrap them into lines of 64, 64 and
// 8, and the reader has to join them again.
const std::vector<std::uint8_t> kB(100, 0xAB);

TEST(PemBlocks, ReadsBlocksInOrderAndIgnoresSurroundingText) {
  const std::string text = "some header text\n" + encode_pem_block("PRIVATE KEY", kA) +
                           "between\n" + encode_pem_block("CERTIFICATE", kB) + "trailer";
  auto blocks = parse_pem_blocks(text);
  ASSERT_TRUE(blocks) << blocks.error();
  ASSERT_EQ(blocks->size(), 2u);
  EXPECT_EQ((*blocks)[0], (PemBlock{"PRIVATE KEY", kA}));
  EXPECT_EQ((*blocks)[1], (PemBlock{"CERTIFICATE", kB}));
}

TEST(PemBlocks, AcceptsCrlfAndTextWithoutBlocks) {
  std::string crlf;
  for (char c : encode_pem_block("CERTIFICATE", kB)) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  auto blocks = parse_pem_blocks(crlf);
  ASSERT_TRUE(blocks) << blocks.error();
  ASSERT_EQ(blocks->size(), 1u);
  EXPECT_EQ((*blocks)[0].contents, kB);

  auto none = parse_pem_blocks("no blocks here\n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(parse_pem_blocks("")->empty());
}

TEST(PemBlocks, RefusesMalformedBlocks) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"missing end", "-----BEGIN CERTIFICATE-----\nAQID\n",
       "missing END line for 'CERTIFICATE' block begun at line 1"},
      {"label mismatch", "-----BEGIN CERTIFICATE-----\nAQID\n-----END PRIVATE KEY-----\n",
       "END label 'PRIVATE KEY' does not match BEGIN label 'CERTIFICATE' at line 3"},
      {"bad base64", "x\n-----BEGIN CERTIFICATE-----\nAQ-D\n-----END CERTIFICATE-----\n",
       "invalid base64 in 'CERTIFICATE' block at line 2: Invalid symbol 45, offset 2."},
      {"nested begin",
       "-----BEGIN CERTIFICATE-----\nAQID\n-----BEGIN CERTIFICATE-----\nAQID\n"
       "-----END CERTIFICATE-----\n",
       "BEGIN line inside 'CERTIFICATE' block begun at line 1 (missing END line)"},
      {"unterminated begin", "-----BEGIN CERTIFICATE\nAQID\n-----END CERTIFICATE-----\n",
       "malformed boundary line '-----BEGIN CERTIFICATE' at line 1"},
      {"bad label", "-----BEGIN -CERT-----\nAQID\n-----END -CERT-----\n",
       "malformed boundary line '-----BEGIN -CERT-----' at line 1"},
      {"indented body", "-----BEGIN CERTIFICATE-----\n AQID\n-----END CERTIFICATE-----\n",
       "invalid base64 in 'CERTIFICATE' block at line 1: Invalid symbol 32, offset 0."},
  };
  for (const auto& c : cases) {
    auto got = parse_pem_blocks(c.text);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace torvi::crypto
