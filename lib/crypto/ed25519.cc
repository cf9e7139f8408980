/*
 * Recovers the affine point from a 32-byte compressed Ed25519 key, or refuses the bytes. The lower
 * functions form a small field arithmetic layer: operations return carried limbs, and fe_bytes
 * alone yields the unique encoding that comparisons and results rest on. Powers with fixed
 * exponents supply the inverse and the square roots, including the curve constants, which are
 * computed on first use. The decoder checks the range of y first, then solves the curve equation
 * for x and picks the root that the sign bit asks for.
 */
#include "lib/crypto/ed25519.h"

#include <cstring>

namespace torvi::crypto {
namespace {

// Elements of GF(2^255 - 19) in five limbs of 51 bits. Speed does not matter here (a key is
// decoded once), clarity does.
struct Fe {
  // Limb i weighs 2^(51 i). Spare high bits in each word let sums be formed before carrying.
  std::uint64_t v[5];
};

using u128 = unsigned __int128;
constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;

Fe fe_small(std::uint64_t x) { return Fe{{x, 0, 0, 0, 0}}; }

// Passes each limb's excess upward; what leaves the top limb weighs 2^255, which equals 19 mod p,
// so it returns to limb 0 times 19. That can overfill limb 0 again, hence the second round. The
// value then lies below 2^255 but may still be p or more.
Fe carry(Fe a) {
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      a.v[i + 1] += a.v[i] >> 51;
      a.v[i] &= kMask51;
    }
    a.v[0] += 19 * (a.v[4] >> 51);
    a.v[4] &= kMask51;
  }
  return a;
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return carry(r);
}

// a - b computed as a + 2p - b, so no limb goes below zero for carried inputs.
Fe fe_sub(const Fe& a, const Fe& b) {
  // This is 2p written limb by limb; adding a multiple of p leaves the residue unchanged.
  constexpr std::uint64_t two_p0 = 2 * ((std::uint64_t{1} << 51) - 19);
  constexpr std::uint64_t two_pi = 2 * kMask51;
  Fe r;
  r.v[0] = a.v[0] + two_p0 - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + two_pi - b.v[i];
  return carry(r);
}

// Schoolbook product. Terms whose limb indexes add up to 5 or more weigh at least 2^255 and are
// folded down times 19: a[1] * b[4] lands in r0. Carried inputs keep 19 * b[i] within 64 bits and
// each sum within 128.
Fe fe_mul(const Fe& a, const Fe& b) {
  const std::uint64_t b1 = 19 * b.v[1], b2 = 19 * b.v[2], b3 = 19 * b.v[3], b4 = 19 * b.v[4];
  u128 r0 = (u128)a.v[0] * b.v[0] + (u128)a.v[1] * b4 + (u128)a.v[2] * b3 + (u128)a.v[3] * b2 +
            (u128)a.v[4] * b1;
  u128 r1 = (u128)a.v[0] * b.v[1] + (u128)a.v[1] * b.v[0] + (u128)a.v[2] * b4 +
            (u128)a.v[3] * b3 + (u128)a.v[4] * b2;
  u128 r2 = (u128)a.v[0] * b.v[2] + (u128)a.v[1] * b.v[1] + (u128)a.v[2] * b.v[0] +
            (u128)a.v[3] * b4 + (u128)a.v[4] * b3;
  u128 r3 = (u128)a.v[0] * b.v[3] + (u128)a.v[1] * b.v[2] + (u128)a.v[2] * b.v[1] +
            (u128)a.v[3] * b.v[0] + (u128)a.v[4] * b4;
  u128 r4 = (u128)a.v[0] * b.v[4] + (u128)a.v[1] * b.v[3] + (u128)a.v[2] * b.v[2] +
            (u128)a.v[3] * b.v[1] + (u128)a.v[4] * b.v[0];
  r1 += r0 >> 51;
  r2 += r1 >> 51;
  r3 += r2 >> 51;
  r4 += r3 >> 51;
  Fe r;
  r.v[0] = static_cast<std::uint64_t>(r0) & kMask51;
  r.v[1] = static_cast<std::uint64_t>(r1) & kMask51;
  r.v[2] = static_cast<std::uint64_t>(r2) & kMask51;
  r.v[3] = static_cast<std::uint64_t>(r3) & kMask51;
  r.v[4] = static_cast<std::uint64_t>(r4) & kMask51;
  const u128 top = (r4 >> 51) * 19;
  const u128 low = (u128)r.v[0] + top;
  r.v[0] = static_cast<std::uint64_t>(low) & kMask51;
  r.v[1] += static_cast<std::uint64_t>(low >> 51);
  return carry(r);
}

Fe fe_sq(const Fe& a) { return fe_mul(a, a); }

// a^e, e given as 32 little-endian bytes.
Fe fe_pow(const Fe& a, const std::array<std::uint8_t, 32>& e) {
  // Square-and-multiply from the highest bit; leading zero bits merely square 1.
  Fe r = fe_small(1);
  for (int bit = 255; bit >= 0; --bit) {
    r = fe_sq(r);
    if ((e[bit / 8] >> (bit % 8)) & 1) r = fe_mul(r, a);
  }
  return r;
}

std::array<std::uint8_t, 32> fe_bytes(Fe a) {
  a = carry(a);
  // Subtract p once when a >= p: q is 1 exactly then.
  std::uint64_t q = (a.v[0] + 19) >> 51;
  // q follows the carry of a + 19 through the limbs and ends as 1 when that sum reaches 2^255,
  // which is the same as a >= p.
  for (int i = 1; i < 5; ++i) q = (a.v[i] + q) >> 51;
  a.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    a.v[i + 1] += a.v[i] >> 51;
    a.v[i] &= kMask51;
  }
  // Dropping bit 255 after adding 19 completes the subtraction, as a - p = a + 19 - 2^255.
  a.v[4] &= kMask51;
  const std::uint64_t w[4] = {a.v[0] | (a.v[1] << 51), (a.v[1] >> 13) | (a.v[2] << 38),
                              (a.v[2] >> 26) | (a.v[3] << 25), (a.v[3] >> 39) | (a.v[4] << 12)};
  std::array<std::uint8_t, 32> out;
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 8; ++k) out[8 * i + k] = static_cast<std::uint8_t>(w[i] >> (8 * k));
  return out;
}

// The low 255 bits of 32 little-endian bytes.
Fe fe_from_bytes(std::span<const std::uint8_t, 32> s) {
  std::uint64_t w[4] = {};
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 8; ++k) w[i] |= std::uint64_t{s[8 * i + k]} << (8 * k);
  // Splits the words at multiples of 51 bits. The last mask drops bit 255, which holds the sign of
  // x and is no part of y.
  return Fe{{w[0] & kMask51, ((w[0] >> 51) | (w[1] << 13)) & kMask51,
             ((w[1] >> 38) | (w[2] << 26)) & kMask51, ((w[2] >> 25) | (w[3] << 39)) & kMask51,
             (w[3] >> 12) & kMask51}};
}

// Limbs cannot be compared directly, since 0 and p are different limbs for the same element.
bool fe_equal(const Fe& a, const Fe& b) { return fe_bytes(a) == fe_bytes(b); }
bool fe_is_zero(const Fe& a) { return fe_bytes(a) == std::array<std::uint8_t, 32>{}; }

// Exponents as little-endian bytes: 2^255 - 21 (p - 2), 2^252 - 3 ((p - 5) / 8) and
// 2^253 - 5 ((p - 1) / 4).
std::array<std::uint8_t, 32> exponent(std::uint8_t low, std::uint8_t high) {
  std::array<std::uint8_t, 32> e;
  e.fill(0xFF);
  // Only the end bytes differ between the exponents: 2^255 - 21 ends in 256 - 21 = 0xEB.
  e[0] = low;
  e[31] = high;
  return e;
}

struct Constants {
  Fe d;
  Fe sqrt_m1;
};

const Constants& constants() {
  static const Constants c = [] {
    // By Fermat's little theorem a^(p-2) is the inverse of a.
    const Fe inv_121666 = fe_pow(fe_small(121666), exponent(0xEB, 0x7F));
    const Fe d = fe_sub(fe_small(0), fe_mul(fe_small(121665), inv_121666));
    // 2 is not a square mod p, so 2^((p-1)/2) is -1 and 2^((p-1)/4) is a root of it.
    const Fe sqrt_m1 = fe_pow(fe_small(2), exponent(0xFB, 0x1F));
    return Constants{d, sqrt_m1};
  }();
  return c;
}

// In little-endian form p is 0xED, thirty bytes of 0xFF, then 0x7F. The sign bit is masked off, so
// only y is judged.
bool at_least_prime(std::span<const std::uint8_t, 32> s) {
  if ((s[31] & 0x7F) != 0x7F) return false;
  for (int i = 30; i >= 1; --i)
    if (s[i] != 0xFF) return false;
  return s[0] >= 0xED;
}

}  // namespace

std::expected<EdwardsPoint, std::string> decode_ed25519_point(
    std::span<const std::uint8_t, 32> encoded) {
  const auto fail = [] { return std::unexpected(std::string(kEdwardsDecompressError)); };
  const bool x_sign = (encoded[31] >> 7) != 0;
  // Must precede the arithmetic, which would silently reduce y: p + 1 would pass as 1.
  if (at_least_prime(encoded)) return fail();
  const Constants& k = constants();
  const Fe y = fe_from_bytes(encoded);
  const Fe yy = fe_sq(y);
  // The curve equation -x^2 + y^2 = 1 + d x^2 y^2, solved for x^2, gives u / v.
  const Fe u = fe_sub(yy, fe_small(1));
  const Fe v = fe_add(fe_mul(k.d, yy), fe_small(1));
  // Candidate root x = u v^3 (u v^7)^((p-5)/8).
  const Fe v3 = fe_mul(fe_sq(v), v);
  const Fe v7 = fe_mul(fe_sq(v3), v);
  Fe x = fe_mul(fe_mul(u, v3), fe_pow(fe_mul(u, v7), exponent(0xFD, 0x0F)));
  const Fe vxx = fe_mul(v, fe_sq(x));
  if (fe_equal(vxx, u)) {
    // x is a root.
  } else if (fe_equal(vxx, fe_sub(fe_small(0), u))) {
    // Here v x^2 is -u; multiplying x by a root of -1 flips the sign of x^2 and makes x a root.
    x = fe_mul(x, k.sqrt_m1);
  } else {
    return fail();
  }
  // Zero is its own negative, so no odd x exists to satisfy the sign bit.
  if (fe_is_zero(x) && x_sign) return fail();
  auto xb = fe_bytes(x);
  // p is odd, so for nonzero x the other root p - x has the opposite parity.
  if ((xb[0] & 1) != static_cast<std::uint8_t>(x_sign)) xb = fe_bytes(fe_sub(fe_small(0), x));
  return EdwardsPoint{xb, fe_bytes(y)};
}

}  // namespace torvi::crypto
