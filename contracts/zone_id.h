// The rule every zone name from an operator or a request must satisfy before it names a
// directory or a record.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace torvi::contracts {

inline constexpr std::size_t kZoneIdMinLen = 3;
inline constexpr std::size_t kZoneIdMaxLen = 63;
inline constexpr std::string_view kZoneIdPermittedChars = "abcdefghijklmnopqrstuvwxyz0123456789-";
inline constexpr std::string_view kReservedZoneIds[] = {"root", "__control__"};

struct ZoneIdError {
  enum class Kind { Length, InvalidChar, LeadingHyphen, TrailingHyphen, Reserved };
  Kind kind = Kind::Length;
  std::size_t count = 0;     // Length: characters in the rejected id
  char32_t character = 0;    // InvalidChar: the offending character
  std::size_t position = 0;  // InvalidChar: zero-based, in characters

  std::string to_string() const;
  bool operator==(const ZoneIdError&) const = default;
};

// Lengths and positions are counted in Unicode scalar values. Bytes that are not valid UTF-8
// count as one U+FFFD character each, so malformed input is refused rather than misread.
std::expected<void, ZoneIdError> validate_zone_id(std::string_view id);

// A character written as a character literal in single quotes, with backslash escapes for
// quotes, backslashes and characters that do not print: 'A', '\'', '\n', '\u{1b}'.
std::string char_literal(char32_t c);

}  // namespace torvi::contracts
