/*
 * Writes each byte's high four bits first, so 0x0A becomes "0a"; an empty span gives an empty
 * string.
 */
#include "lib/crypto/hex.h"

namespace torvi::crypto {

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace torvi::crypto
