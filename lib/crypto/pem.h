// A strict PEM reader (RFC 7468 framing): blocks between "-----BEGIN <label>-----" and
// "-----END <label>-----" lines, base64 content in between (strict Base64, lines joined). Text
// outside blocks is ignored; a malformed block is an error naming what is wrong.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torvi::crypto {

struct PemBlock {
  std::string label;
  std::vector<std::uint8_t> contents;
  bool operator==(const PemBlock&) const = default;
};

// Every block of `text`, in order. The error is a display text.
std::expected<std::vector<PemBlock>, std::string> parse_pem_blocks(std::string_view text);

// PEM text of one block, lines of 64 characters.
std::string encode_pem_block(std::string_view label, std::span<const std::uint8_t> contents);

}  // namespace torvi::crypto
