/*
 * Tests the point decoder against a second one written with OpenSSL's big numbers, which shares no
 * arithmetic with it. Keys generated by OpenSSL show that real keys are accepted, random bytes
 * compare both the verdict and the coordinates, and a table of hand-made encodings covers the
 * limits that random bytes would hardly ever reach.
 */
#include "lib/crypto/ed25519.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>

namespace torvi::crypto {
namespace {

using Bytes32 = std::array<std::uint8_t, 32>;

struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// OpenSSL's binary import reads big-endian, so the bytes are reversed first.
Bn bn_le(const Bytes32& le) {
  Bytes32 be;
  std::reverse_copy(le.begin(), le.end(), be.begin());
  return Bn(BN_bin2bn(be.data(), 32, nullptr));
}

// The padded export fills all 32 bytes with leading zeros, which become trailing ones after the
// reversal; small values therefore keep their place.
Bytes32 le_of(const BIGNUM* b) {
  Bytes32 be{};
  BN_bn2binpad(b, be.data(), 32);
  Bytes32 le;
  std::reverse_copy(be.begin(), be.end(), le.begin());
  return le;
}

// An independent decoder over OpenSSL's big numbers: x^2 = (y^2 - 1) / (d y^2 + 1) mod p,
// refused when y >= p, when no root exists, or when x = 0 but the sign bit asks for odd x.
std::optional<EdwardsPoint> reference_decode(const Bytes32& enc) {
  BN_CTX* ctx = BN_CTX_new();
  Bn p(BN_new()), y, d(BN_new()), t(BN_new()), u(BN_new()), v(BN_new()), x2(BN_new()),
      x(BN_new());
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  Bytes32 ybytes = enc;
  const bool sign = (ybytes[31] >> 7) != 0;
  // The sign bit must go before the comparison with p, or every encoding with it set would look
  // too large.
  ybytes[31] &= 0x7F;
  y = bn_le(ybytes);
  std::optional<EdwardsPoint> out;
  if (BN_cmp(y.get(), p.get()) < 0) {
    // d = -121665 / 121666
    BN_set_word(t.get(), 121666);
    BN_mod_inverse(d.get(), t.get(), p.get(), ctx);
    BN_mul_word(d.get(), 121665);
    // The product with 121665 can exceed p, and the subtraction below needs a value under p to
    // stay positive.
    BN_nnmod(d.get(), d.get(), p.get(), ctx);
    BN_sub(d.get(), p.get(), d.get());
    BN_mod_sqr(t.get(), y.get(), p.get(), ctx);  // y^2
    BN_copy(u.get(), t.get());
    // For y = 0, zero is replaced by p so that subtracting 1 gives p - 1 and not a negative
    // number.
    if (BN_is_zero(u.get())) BN_copy(u.get(), p.get());
    BN_sub_word(u.get(), 1);
    BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx);
    BN_add_word(v.get(), 1);
    BN_nnmod(v.get(), v.get(), p.get(), ctx);
    // The inverse exists for every y: -1 is a square mod p and d is not, so d y^2 is never -1.
    BN_mod_inverse(t.get(), v.get(), p.get(), ctx);
    BN_mod_mul(x2.get(), u.get(), t.get(), p.get(), ctx);
    bool ok = true;
    // Zero is handled apart because its negation p - 0 would be p, not a reduced value, and
    // because a set sign bit must be refused.
    if (BN_is_zero(x2.get())) {
      BN_zero(x.get());
      ok = !sign;
    } else if (BN_mod_sqrt(x.get(), x2.get(), p.get(), ctx) == nullptr) {
      // BN_mod_sqrt returns null when x2 has no square root, so no point has this y.
      ok = false;
    } else if (BN_is_odd(x.get()) != sign) {
      // Either root may come back; p is odd, so p - x has the parity that the sign bit wants.
      BN_sub(x.get(), p.get(), x.get());
    }
    if (ok) out = EdwardsPoint{le_of(x.get()), le_of(y.get())};
  }
  BN_CTX_free(ctx);
  return out;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns one.
Bytes32 openssl_public_key() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(EVP_PKEY_keygen_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_keygen(ctx, &key), 1);
  Bytes32 pub{};
  // Passed in as the buffer size and overwritten with the number of bytes written.
  std::size_t len = pub.size();
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(key, pub.data(), &len), 1);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  return pub;
}

TEST(Ed25519Point, AcceptsKeysMadeByOpenSsl) {
  for (int i = 0; i < 20; ++i) {
    const Bytes32 pub = openssl_public_key();
    auto got = decode_ed25519_point(pub);
    ASSERT_TRUE(got) << got.error();
    const auto want = reference_decode(pub);
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(*got, *want);
  }
}

// The seed appears in the failure messages so that a failing run can be repeated.
TEST(Ed25519Point, AgreesWithBigNumberReferenceOnRandomBytes) {
  const std::uint64_t seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  int refused = 0;
  for (int i = 0; i < 300; ++i) {
    Bytes32 enc;
    for (auto& b : enc) b = static_cast<std::uint8_t>(rng());
    const auto want = reference_decode(enc);
    auto got = decode_ed25519_point(enc);
    if (!want) ++refused;
    // Agreement on the verdict is asserted first, since the comparison below dereferences both
    // results.
    ASSERT_EQ(got.has_value(), want.has_value()) << "case " << i << " seed " << seed;
    if (got) {
      EXPECT_EQ(*got, *want) << "case " << i << " seed " << seed;
    } else {
      EXPECT_EQ(got.error(), "signature error: Cannot decompress Edwards point");
    }
  }
  // About half of all y values have no x: a decoder that accepts everything fails here.
  EXPECT_GT(refused, 50) << "seed " << seed;
}

TEST(Ed25519Point, EdgeEncodings) {
  // Builds an encoding from a small y: the value fills the low eight bytes and the rest stay zero.
  auto y_of = [](std::uint64_t small, bool sign) {
    Bytes32 e{};
    for (int k = 0; k < 8; ++k) e[k] = static_cast<std::uint8_t>(small >> (8 * k));
    if (sign) e[31] |= 0x80;
    return e;
  };
  // p + delta for small delta (p - 1 included), with the sign bit as asked.
  auto prime_plus = [](int delta, bool sign) {
    Bytes32 e;
    e.fill(0xFF);
    // Only the low byte changes, so delta must lie between -1 and 18 here: 0xED + 18 is 0xFF,
    // which together with the other bytes makes 2^255 - 1.
    e[0] = static_cast<std::uint8_t>(0xED + delta);
    e[31] = sign ? 0xFF : 0x7F;
    return e;
  };
  struct Case {
    const char* name;
    Bytes32 enc;
    bool ok;
  };
  // With y = 1 or p - 1, x^2 is 0 and only a clear sign bit is valid. With y = 0, x^2 is -1, which
  // has two nonzero roots, so both signs are accepted.
  const std::vector<Case> cases = {
      {"identity (y=1, x=0)", y_of(1, false), true},
      {"x=0 with sign bit", y_of(1, true), false},
      {"y=p-1 (x=0)", prime_plus(-1, false), true},
      {"y=p-1, x=0 with sign bit", prime_plus(-1, true), false},
      {"y=p", prime_plus(0, false), false},
      {"y=p+1", prime_plus(1, false), false},
      {"y=2^255-1", prime_plus(18, true), false},
      {"y=0 (x=sqrt(-1))", y_of(0, false), true},
      {"y=0, other sign", y_of(0, true), true},
  };
  for (const auto& c : cases) {
    auto got = decode_ed25519_point(c.enc);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    // The reference is held to the same table, so a mistake shared by both decoders would still
    // show against the ok column.
    EXPECT_EQ(got.has_value(), reference_decode(c.enc).has_value()) << c.name;
  }
}

}  // namespace
}  // namespace torvi::crypto
