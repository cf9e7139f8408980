// Strict standard Base64 (RFC 4648 section 4): the standard alphabet, canonical "=" padding
// required, zero unused bits in the last symbol, no white space or any other byte. OpenSSL's
// decoder is lenient on all of these, so the reader is our own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torvi::crypto {

struct Base64Error {
  enum class Kind { InvalidSymbol, InvalidLength, InvalidLastSymbol, InvalidPadding };
  Kind kind;
  std::uint8_t byte = 0;    // InvalidSymbol, InvalidLastSymbol
  std::size_t offset = 0;   // InvalidSymbol, InvalidLastSymbol
  std::size_t length = 0;   // InvalidLength: the number of symbols before any padding

  // "Invalid symbol 45, offset 3." / "Invalid input length: 5" /
  // "Invalid last symbol 66, offset 2." / "Invalid padding"
  std::string to_string() const;
  bool operator==(const Base64Error&) const = default;
};

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);

}  // namespace torvi::crypto
