#include "lib/transport_primitives/unicode_trim.h"

#include <cstdint>

namespace torvi::transport_primitives {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Length of the white-space character that starts at `s`, or 0.
std::size_t leading_space_len(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  if (b0 < 0x80) return is_white_space(b0) ? 1 : 0;
  // Every white-space character above ASCII takes two or three bytes.
  auto cont = [&](std::size_t i) {
    return i < s.size() && (static_cast<std::uint8_t>(s[i]) & 0xC0) == 0x80;
  };
  if ((b0 & 0xE0) == 0xC0 && cont(1)) {
    const char32_t c = ((b0 & 0x1F) << 6) | (static_cast<std::uint8_t>(s[1]) & 0x3F);
    return c >= 0x80 && is_white_space(c) ? 2 : 0;
  }
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    const char32_t c = ((b0 & 0x0F) << 12) | ((static_cast<std::uint8_t>(s[1]) & 0x3F) << 6) |
                       (static_cast<std::uint8_t>(s[2]) & 0x3F);
    return c >= 0x800 && is_white_space(c) ? 3 : 0;
  }
  return 0;
}

// Length of the white-space character that ends `s`, or 0.
std::size_t trailing_space_len(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    const std::string_view tail = s.substr(s.size() - len);
    const auto b0 = static_cast<std::uint8_t>(tail[0]);
    if ((b0 & 0xC0) == 0x80) continue;  // still inside the character
    return leading_space_len(tail) == len ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  while (std::size_t n = leading_space_len(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space_len(text)) text.remove_suffix(n);
  return text;
}

}  // namespace torvi::transport_primitives
