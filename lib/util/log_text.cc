/*
 * Makes untrusted text fit for a single log line: control characters and malformed bytes become
 * visible escapes, while well-formed UTF-8 passes through. The quoted and the bare form share one
 * loop and differ only in the surrounding quotes and in whether backslashes and quotes are
 * escaped.
 */
#include "lib/util/log_text.h"

#include <cstdint>
#include <cstdio>

namespace torvi::util {

namespace {

// Length of the well-formed UTF-8 sequence at `s[i]` (0 when it is not one).
std::size_t utf8_len(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  // The text ends inside the sequence.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Rejects characters written with more bytes than needed, such as C0 AF for "/", then surrogates
  // and values beyond Unicode's range.
  const bool overlong = (n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  // C1 controls (U+0080..U+009F) act on terminals too.
  if (cp >= 0x80 && cp <= 0x9F) return 0;
  return n;
}

void append_escaped(std::string& out, std::string_view text, bool quote) {
  char buf[16];
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      if (const auto n = utf8_len(text, i); n > 0) {
        out.append(text.substr(i, n));
        i += n;
        continue;
      }
      // Only this byte is escaped, and decoding resumes at the next one: a cut-off E2 82 gives
      // "\xe2\x82", and U+0085 gives "\xc2\x85".
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        // Within quotes a backslash or quote must be escaped, or it could be taken for an escape
        // or the closing quote.
        out += quote ? "\\\\" : "\\";
        break;
      case '"':
        out += quote ? "\\\"" : "\"";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
}

}  // namespace

std::string log_quoted(std::string_view text) {
  std::string out;
  // Room for the text and two quotes; escapes may still make the string grow.
  out.reserve(text.size() + 2);
  out += '"';
  append_escaped(out, text, true);
  out += '"';
  return out;
}

std::string log_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false);
  return out;
}

}  // namespace torvi::util
