#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace torvi::wire {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Where a text stops being UTF-8: the bytes before `valid_up_to` are valid; `error_len` is the
// length of the invalid sequence found there, or absent when the input ends inside a sequence
// that could still have been completed.
struct Utf8Fault {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;
  // "invalid utf-8 sequence of N bytes from index I" / "incomplete utf-8 byte sequence from index I"
  std::string to_string() const;
};

// The first fault of `bytes`, or nothing when the whole input is valid.
std::optional<Utf8Fault> check_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, putting U+FFFD in place of each maximal invalid sequence.
std::string to_lossy_utf8(std::string_view bytes);

}  // namespace torvi::wire
