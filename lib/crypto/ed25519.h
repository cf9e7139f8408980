// Decoding of Ed25519 public keys as curve points (RFC 8032, section 5.1.3). OpenSSL takes any 32
// bytes as a raw Ed25519 public key, so whether they name a point of the curve is checked here.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace torvi::crypto {

// Affine coordinates, each the canonical 32-byte little-endian encoding of a field element.
struct EdwardsPoint {
  std::array<std::uint8_t, 32> x;
  std::array<std::uint8_t, 32> y;
  bool operator==(const EdwardsPoint&) const = default;
};

// The error text of a failed decoding.
inline constexpr std::string_view kEdwardsDecompressError =
    "signature error: Cannot decompress Edwards point";

// Refuses a y coordinate not below the field prime, a y with no x on the curve, and x = 0 with
// the sign bit set. No further test of the point (its order, for instance) is made.
std::expected<EdwardsPoint, std::string> decode_ed25519_point(
    std::span<const std::uint8_t, 32> encoded);

}  // namespace torvi::crypto
