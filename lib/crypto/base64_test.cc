/*
 * Checks the Base64 coder from three sides: fixed texts that must decode, fixed texts that must be
 * refused with an exact message, and random data compared with OpenSSL's encoder and decoded back.
 */
#include "lib/crypto/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

namespace torvi::crypto {
namespace {

std::string str(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The cases cover each possible tail length, the empty text, and the symbols '+' and '/', which
// letters alone would miss.
TEST(Base64Decode, AcceptsCanonicalInput) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"QQ==", "A"}, {"QUI=", "AB"}, {"QUJD", "ABC"}, {"QUJDRA==", "ABCD"},
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& [in, want] : cases) {
    auto got = base64_decode(in);
    // The streamed operand is evaluated only on failure, so error() is not called on a successful
    // result.
    ASSERT_TRUE(got) << in << ": " << got.error().to_string();
    EXPECT_EQ(str(*got), want) << in;
  }
}

// The messages also fix the order of the checks: "QUJDR===" has too much padding as well, yet the
// symbol count is reported first.
TEST(Base64Decode, RefusesNonCanonicalInputWithItsText) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"QQ", "Invalid padding"},
      {"QUI", "Invalid padding"},
      {"QQ=", "Invalid padding"},
      {std::string(43, 'A'), "Invalid padding"},  // a 32-byte key without its "="
      {"Q", "Invalid input length: 1"},
      {"QUJDR", "Invalid input length: 5"},
      {"QUJDR===", "Invalid input length: 5"},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUJ=", "Invalid last symbol 74, offset 2."},
      {"QU-D", "Invalid symbol 45, offset 2."},  // URL-safe alphabet
      {"QU_D", "Invalid symbol 95, offset 2."},
      {"QU JD", "Invalid symbol 32, offset 2."},
      {"QUJD\n", "Invalid symbol 10, offset 4."},
      {"QUJD\r\n", "Invalid symbol 13, offset 4."},
      {"QQ===", "Invalid symbol 61, offset 4."},
      {"QUJD=", "Invalid symbol 61, offset 4."},
      {"=", "Invalid symbol 61, offset 0."},
      {"QQ==QUJD", "Invalid symbol 61, offset 2."},
      {"QQ=A", "Invalid symbol 61, offset 2."},
      {"QUJ\xc3\xa9", "Invalid symbol 195, offset 3."},
  };
  for (const auto& c : cases) {
    auto got = base64_decode(c.in);
    // ASSERT stops the test here, since error() below needs a failed result.
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().to_string(), c.want) << c.in;
  }
}

TEST(Base64, EncodeMatchesOpenSslAndRoundTrips) {
  const std::uint64_t seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 200; ++i) {
    // Lengths run from 0 to 99, so empty input and all three tail lengths can occur.
    std::vector<std::uint8_t> data(rng() % 100);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const std::string enc = base64_encode(data);
    // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte; its return value leaves
    // the NUL out, so the resize drops it.
    std::string ref(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(ref.data()), data.data(),
                                  static_cast<int>(data.size()));
    ref.resize(static_cast<std::size_t>(n));
    ASSERT_EQ(enc, ref) << "seed " << seed;
    auto dec = base64_decode(enc);
    ASSERT_TRUE(dec) << enc;
    ASSERT_EQ(*dec, data) << "seed " << seed;
  }
}

}  // namespace
}  // namespace torvi::crypto
