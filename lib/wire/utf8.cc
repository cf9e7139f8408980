/*
 * Finds where bytes stop being UTF-8, or rewrites the broken parts as U+FFFD. Both paths step
 * through the input with sequence_length, which judges one sequence at an index: check_utf8 stops
 * at its first failure, while to_lossy_utf8 skips the bad bytes and carries on. Validity is
 * defined as the absence of a fault, so the two answers cannot disagree.
 */
#include "lib/wire/utf8.h"

#include <cstdint>
#include <cstring>

namespace torvi::wire {
namespace {

// Length of the valid sequence starting at s[i] (1..4), or 0 when it is invalid; `bad` is then the
// number of bytes forming the maximal invalid prefix (at least 1), and `truncated` (when given) is
// set when the input ended inside a sequence that was valid so far.
size_t sequence_length(const unsigned char* s, size_t n, size_t i, size_t* bad,
                       bool* truncated = nullptr) {
  unsigned char c = s[i];
  size_t need;
  // Bounds for the second byte only; later bytes use 80..BF. E0 and F0 raise the floor against
  // overlong forms, ED lowers the ceiling against surrogates, F4 against values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= n) {
      *bad = k;
      if (truncated != nullptr) *truncated = true;
      return 0;
    }
    unsigned char t = s[i + k];
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The offending byte is not counted in `bad`, since it may start a new sequence: F0 90 80 41
    // gives 3, and the A is kept.
    if (t < l || t > h) {
      *bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return !check_utf8(bytes).has_value(); }

std::string Utf8Fault::to_string() const {
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::optional<Utf8Fault> check_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size(), i = 0;
  while (i < n) {
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      // A set top bit marks a non-ASCII byte, whatever the byte order.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    size_t bad = 0;
    bool truncated = false;
    size_t len = sequence_length(s, n, i, &bad, &truncated);
    if (len == 0) {
      Utf8Fault f;
      f.valid_up_to = i;
      if (!truncated) f.error_len = bad;
      return f;
    }
    i += len;
  }
  return std::nullopt;
}

std::string to_lossy_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size(), i = 0;
  std::string out;
  out.reserve(n);
  while (i < n) {
    size_t bad = 0;
    size_t len = sequence_length(s, n, i, &bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // `bad` is at least 1, so the loop always advances.
      i += bad;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace torvi::wire
