/*
 * Decides whether a string may serve as a zone id and words the reason when it may not.
 * validate_zone_id decodes the bytes into characters, then tests length, hyphens at the ends,
 * permitted characters and reserved names in that order, and reports the first rule broken. The
 * error holds plain data; to_string turns it into text and quotes characters through char_literal,
 * so that unprintable ones stay visible.
 */
#include "contracts/zone_id.h"

#include <cstdint>
#include <vector>

namespace torvi::contracts {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Lenient decoder: each byte that does not start a well-formed sequence becomes U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    // The smallest code point that needs this length. It refuses overlong forms: C0 80 decodes to
    // 0, which is below 0x80.
    char32_t min = 0;
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    }
    // len is still 0 for a stray continuation byte or one from F8 up. A sequence cut off by the
    // end of the input fails here as well, so the loop below does not read past it.
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<std::uint8_t>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.push_back(cp);
      i += len;
    } else {
      out.push_back(kReplacement);
      // One byte is skipped, not len, so the bytes after a bad start are tried again: E2 82 at the
      // end of the input gives two replacement characters.
      ++i;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // U+00E9 shifted right by 6 is 3 and its low six bits are 0x29, which gives C3 A9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Characters that would be invisible or would change the rendering around them in a message.
bool needs_unicode_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD ||
         (c >= 0x300 && c <= 0x36F) ||  // combining marks attach to the quote before them
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

bool permitted(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

std::string char_literal(char32_t c) {
  std::string out = "'";
  switch (c) {
    case '\0': out += "\\0"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    default:
      if (needs_unicode_escape(c)) {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string hex;
        // Digits come lowest first and are put in front without padding: 0x1b gives "b", then
        // "1b".
        for (auto v = static_cast<std::uint32_t>(c); v != 0 || hex.empty(); v >>= 4) {
          hex.insert(hex.begin(), kHex[v & 0xF]);
        }
        out += "\\u{" + hex + "}";
      } else {
        append_utf8(out, c);
      }
  }
  out += '\'';
  return out;
}

std::string ZoneIdError::to_string() const {
  switch (kind) {
    case Kind::Length:
      return "zone id must be " + std::to_string(kZoneIdMinLen) + "\u2013" +
             std::to_string(kZoneIdMaxLen) + " characters, got " + std::to_string(count);
    case Kind::InvalidChar:
      return "zone id contains " + char_literal(character) + " at position " +
             std::to_string(position) + "; permitted characters are " +
             std::string(kZoneIdPermittedChars);
    case Kind::LeadingHyphen:
      return "zone id must not start with " + char_literal('-');
    case Kind::TrailingHyphen:
      return "zone id must not end with " + char_literal('-');
    case Kind::Reserved:
      break;
  }
  std::string list = "[";
  bool first = true;
  for (auto id : kReservedZoneIds) {
    if (!first) list += ", ";
    first = false;
    list += '"';
    list += id;
    list += '"';
  }
  list += ']';
  return "zone id is reserved by the kernel; reserved ids are " + list;
}

std::expected<void, ZoneIdError> validate_zone_id(std::string_view id) {
  const std::vector<char32_t> chars = decode_utf8(id);
  // Passing this test also means the list is not empty, which front() and back() below rely on.
  if (chars.size() < kZoneIdMinLen || chars.size() > kZoneIdMaxLen) {
    return std::unexpected(ZoneIdError{.kind = ZoneIdError::Kind::Length, .count = chars.size()});
  }
  if (chars.front() == '-') {
    return std::unexpected(ZoneIdError{.kind = ZoneIdError::Kind::LeadingHyphen});
  }
  if (chars.back() == '-') {
    return std::unexpected(ZoneIdError{.kind = ZoneIdError::Kind::TrailingHyphen});
  }
  // The ends were checked first, so "-Ab" is reported as a leading hyphen and not for its capital
  // letter.
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (!permitted(chars[i])) {
      return std::unexpected(
          ZoneIdError{.kind = ZoneIdError::Kind::InvalidChar, .character = chars[i], .position = i});
    }
  }
  for (auto reserved : kReservedZoneIds) {
    // Comparing raw bytes is enough, since every character is plain ASCII by now. An id with an
    // underscore has already been refused as InvalidChar.
    if (id == reserved) return std::unexpected(ZoneIdError{.kind = ZoneIdError::Kind::Reserved});
  }
  return {};
}

}  // namespace torvi::contracts
