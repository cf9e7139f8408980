#include "lib/transport_primitives/foreign_ca.h"

#include <optional>

#include "lib/crypto/hex.h"
#include "lib/crypto/pem.h"
#include "lib/crypto/sha256.h"

namespace torvi::transport_primitives {
namespace {

constexpr std::string_view kStructName = "struct ForeignCaAnchor";
constexpr std::size_t kMaxDepth = 128;

// A strict reader for the anchor's JSON: duplicate and missing fields, exact byte ranges and
// trailing text are all errors, with the position where they were found.
class AnchorReader {
 public:
  explicit AnchorReader(std::string_view text) : s_(text) {}

  std::expected<ForeignCaAnchor, JsonError> read() {
    auto anchor = read_top();
    if (!anchor) return std::unexpected(std::move(anchor.error()));
    skip_ws();
    if (pos_ < s_.size()) return fail("trailing characters");
    return anchor;
  }

 private:
  std::unexpected<JsonError> fail(std::string message) const {
    return fail_at(std::move(message), pos_);
  }

  std::unexpected<JsonError> fail_at(std::string message, std::size_t at) const {
    // Column of the offending byte, or of the end of the text.
    std::size_t line = 1;
    std::size_t col = 1;
    for (std::size_t i = 0; i < at && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    return std::unexpected(JsonError{std::move(message), line, col});
  }

  void skip_ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }

  std::expected<ForeignCaAnchor, JsonError> read_top() {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() == '{') return read_object();
    if (peek() == '[') return read_array();
    return invalid_type(std::string("expected ") + std::string(kStructName));
  }

  // The value at the cursor is of the wrong type: describe it the way a reader would.
  std::unexpected<JsonError> invalid_type(const std::string& expected) {
    const std::size_t start = pos_;
    auto found = describe_scalar();
    if (!found) return std::unexpected(std::move(found.error()));
    return fail_at("invalid type: " + *found + ", " + expected, start);
  }

  std::expected<std::string, JsonError> describe_scalar() {
    const char c = peek();
    if (c == '{') return std::string("map");
    if (c == '[') return std::string("sequence");
    if (c == '"') {
      auto str = read_string();
      if (!str) return std::unexpected(std::move(str.error()));
      return "string \"" + *str + "\"";
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      auto num = read_number();
      if (!num) return std::unexpected(std::move(num.error()));
      return (num->integer ? "integer `" : "floating point `") + num->text + "`";
    }
    for (const char* word : {"true", "false", "null"}) {
      if (s_.substr(pos_).starts_with(word)) {
        pos_ += std::string_view(word).size();
        return word[0] == 'n' ? std::string("null") : "boolean `" + std::string(word) + "`";
      }
    }
    return fail("expected value");
  }

  std::expected<ForeignCaAnchor, JsonError> read_object() {
    ++pos_;  // '{'
    std::optional<std::string> id;
    std::optional<std::vector<std::uint8_t>> der;
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++pos_;
    } else {
      while (true) {
        skip_ws();
        if (at_end()) return fail("EOF while parsing an object");
        if (peek() != '"') return fail("key must be a string");
        const std::size_t key_pos = pos_;
        auto key = read_string();
        if (!key) return std::unexpected(std::move(key.error()));
        skip_ws();
        if (at_end()) return fail("EOF while parsing an object");
        if (peek() != ':') return fail("expected `:`");
        ++pos_;
        skip_ws();
        if (*key == "trust_domain_id") {
          if (id) return fail_at("duplicate field `trust_domain_id`", key_pos);
          auto v = read_string_value();
          if (!v) return std::unexpected(std::move(v.error()));
          id = std::move(*v);
        } else if (*key == "ca_cert_der") {
          if (der) return fail_at("duplicate field `ca_cert_der`", key_pos);
          auto v = read_bytes();
          if (!v) return std::unexpected(std::move(v.error()));
          der = std::move(*v);
        } else {
          if (auto skipped = skip_value(0); !skipped) return std::unexpected(skipped.error());
        }
        skip_ws();
        if (at_end()) return fail("EOF while parsing an object");
        if (peek() == '}') {
          ++pos_;
          break;
        }
        if (peek() != ',') return fail("expected `,` or `}`");
        ++pos_;
        skip_ws();
        if (!at_end() && peek() == '}') return fail("trailing comma");
      }
    }
    if (!id) return fail("missing field `trust_domain_id`");
    if (!der) return fail("missing field `ca_cert_der`");
    return ForeignCaAnchor{std::move(*id), std::move(*der)};
  }

  std::expected<ForeignCaAnchor, JsonError> read_array() {
    ++pos_;  // '['
    auto too_short = [&](std::size_t n) {
      return fail("invalid length " + std::to_string(n) + ", expected " +
                  std::string(kStructName) + " with 2 elements");
    };
    skip_ws();
    if (at_end()) return fail("EOF while parsing a list");
    if (peek() == ']') return too_short(0);
    auto id = read_string_value();
    if (!id) return std::unexpected(std::move(id.error()));
    skip_ws();
    if (at_end()) return fail("EOF while parsing a list");
    if (peek() == ']') return too_short(1);
    if (peek() != ',') return fail("expected `,` or `]`");
    ++pos_;
    skip_ws();
    if (at_end()) return fail("EOF while parsing a list");
    if (peek() == ']') return fail("trailing comma");
    auto der = read_bytes();
    if (!der) return std::unexpected(std::move(der.error()));
    skip_ws();
    if (at_end()) return fail("EOF while parsing a list");
    if (peek() == ',') return fail("trailing characters");
    if (peek() != ']') return fail("expected `,` or `]`");
    ++pos_;
    return ForeignCaAnchor{std::move(*id), std::move(*der)};
  }

  std::expected<std::string, JsonError> read_string_value() {
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() != '"') return invalid_type("expected a string");
    return read_string();
  }

  std::expected<std::vector<std::uint8_t>, JsonError> read_bytes() {
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() != '[') return invalid_type("expected a sequence");
    ++pos_;
    std::vector<std::uint8_t> out;
    skip_ws();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return out;
    }
    while (true) {
      skip_ws();
      if (at_end()) return fail("EOF while parsing a list");
      const char c = peek();
      if (c == '-' || (c >= '0' && c <= '9')) {
        const std::size_t start = pos_;
        auto num = read_number();
        if (!num) return std::unexpected(std::move(num.error()));
        if (!num->integer) {
          return std::unexpected(
              fail_at("invalid type: floating point `" + num->text + "`, expected u8", start)
                  .error());
        }
        if (num->text.front() == '-' || num->text.size() > 3 || std::stoi(num->text) > 255) {
          if (num->text == "-0") {
            out.push_back(0);
          } else {
            return std::unexpected(
                fail_at("invalid value: integer `" + num->text + "`, expected u8", start).error());
          }
        } else {
          out.push_back(static_cast<std::uint8_t>(std::stoi(num->text)));
        }
      } else {
        return invalid_type("expected u8");
      }
      skip_ws();
      if (at_end()) return fail("EOF while parsing a list");
      if (peek() == ']') {
        ++pos_;
        return out;
      }
      if (peek() != ',') return fail("expected `,` or `]`");
      ++pos_;
      skip_ws();
      if (!at_end() && peek() == ']') return fail("trailing comma");
    }
  }

  struct Number {
    std::string text;
    bool integer;
  };

  std::expected<Number, JsonError> read_number() {
    const std::size_t start = pos_;
    auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
    bool integer = true;
    if (peek() == '-') ++pos_;
    if (!digit()) return fail("invalid number");
    if (peek() == '0') {
      ++pos_;
      if (digit()) return fail("invalid number");
    } else {
      while (digit()) ++pos_;
    }
    if (!at_end() && peek() == '.') {
      integer = false;
      ++pos_;
      if (!digit()) return fail("invalid number");
      while (digit()) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integer = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digit()) return fail("invalid number");
      while (digit()) ++pos_;
    }
    // Strip leading zeros of huge integers only for display length checks; keep the text.
    return Number{std::string(s_.substr(start, pos_ - start)), integer};
  }

  static void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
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

  std::optional<char32_t> read_hex4() {
    if (pos_ + 4 > s_.size()) return std::nullopt;
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_ + i];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<char32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<char32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<char32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    pos_ += 4;
    return v;
  }

  // Length of the valid UTF-8 sequence at the cursor, or 0.
  std::size_t utf8_len() const {
    const auto b = [&](std::size_t i) {
      return pos_ + i < s_.size() ? static_cast<std::uint8_t>(s_[pos_ + i]) : 0;
    };
    const auto cont = [&](std::size_t i) { return (b(i) & 0xC0) == 0x80; };
    const std::uint8_t b0 = b(0);
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      if (b0 == 0xE0 && b(1) < 0xA0) return 0;   // overlong
      if (b0 == 0xED && b(1) >= 0xA0) return 0;  // surrogate
      return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      if (b0 == 0xF0 && b(1) < 0x90) return 0;   // overlong
      if (b0 == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
      return 4;
    }
    return 0;
  }

  std::expected<std::string, JsonError> read_string() {
    ++pos_;  // '"'
    std::string out;
    while (true) {
      if (at_end()) return fail("EOF while parsing a string");
      const auto c = static_cast<std::uint8_t>(peek());
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) {
        return std::unexpected(
            fail("control character (\\u0000-\\u001F) found while parsing a string").error());
      }
      if (c == '\\') {
        ++pos_;
        if (at_end()) return fail("EOF while parsing a string");
        const char e = peek();
        ++pos_;
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            auto hi = read_hex4();
            if (!hi) return fail("invalid escape");
            char32_t cp = *hi;
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
              return fail("lone leading surrogate in hex escape");
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (!s_.substr(pos_).starts_with("\\u")) {
                return fail("unexpected end of hex escape");
              }
              pos_ += 2;
              auto lo = read_hex4();
              if (!lo) return fail("invalid escape");
              if (*lo < 0xDC00 || *lo > 0xDFFF) {
                return fail("lone leading surrogate in hex escape");
              }
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
            }
            append_utf8(out, cp);
            break;
          }
          default:
            --pos_;
            return fail("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      const std::size_t n = utf8_len();
      if (n == 0) return fail("invalid unicode code point");
      out.append(s_.substr(pos_, n));
      pos_ += n;
    }
  }

  std::expected<void, JsonError> skip_value(std::size_t depth) {
    if (depth >= kMaxDepth) return fail("recursion limit exceeded");
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    const char c = peek();
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      const char* eof_text = c == '{' ? "EOF while parsing an object" : "EOF while parsing a list";
      ++pos_;
      skip_ws();
      if (!at_end() && peek() == close) {
        ++pos_;
        return {};
      }
      while (true) {
        skip_ws();
        if (at_end()) return fail(eof_text);
        if (c == '{') {
          if (peek() != '"') return fail("key must be a string");
          if (auto k = read_string(); !k) return std::unexpected(std::move(k.error()));
          skip_ws();
          if (at_end()) return fail(eof_text);
          if (peek() != ':') return fail("expected `:`");
          ++pos_;
        }
        if (auto v = skip_value(depth + 1); !v) return v;
        skip_ws();
        if (at_end()) return fail(eof_text);
        if (peek() == close) {
          ++pos_;
          return {};
        }
        if (peek() != ',') {
          return std::unexpected(
              fail(c == '{' ? "expected `,` or `}`" : "expected `,` or `]`").error());
        }
        ++pos_;
        skip_ws();
        if (!at_end() && peek() == close) return fail("trailing comma");
      }
    }
    auto scalar = describe_scalar();
    if (!scalar) return std::unexpected(std::move(scalar.error()));
    return {};
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<std::uint8_t>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace

std::string JsonError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string ForeignCaAnchor::encode() const {
  std::string out = "{\"trust_domain_id\":";
  append_json_string(out, trust_domain_id);
  out += ",\"ca_cert_der\":[";
  for (std::size_t i = 0; i < ca_cert_der.size(); ++i) {
    if (i != 0) out += ',';
    out += std::to_string(ca_cert_der[i]);
  }
  out += "]}";
  return out;
}

std::expected<ForeignCaAnchor, JsonError> ForeignCaAnchor::decode(std::string_view json) {
  return AnchorReader(json).read();
}

std::expected<ForeignCaAnchor, JsonError> ForeignCaAnchor::decode(
    std::span<const std::uint8_t> json) {
  return decode(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
}

std::string ForeignCaAnchor::fingerprint_hex() const {
  return "sha256:" + crypto::to_hex(tofu::cert_fingerprint(ca_cert_der));
}

namespace tofu {
std::array<std::uint8_t, 32> cert_fingerprint(std::span<const std::uint8_t> der) {
  return crypto::sha256(der);
}
}  // namespace tofu

std::expected<std::vector<std::vector<std::uint8_t>>, std::string> certificate_ders(
    std::string_view pem, std::string_view label) {
  auto blocks = crypto::parse_pem_blocks(pem);
  if (!blocks) return std::unexpected(std::string(label) + " PEM: " + blocks.error());
  std::vector<std::vector<std::uint8_t>> out;
  for (auto& b : *blocks) {
    if (b.label == "CERTIFICATE") out.push_back(std::move(b.contents));
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> first_certificate_der(
    std::string_view pem, std::string_view label) {
  auto ders = certificate_ders(pem, label);
  if (!ders) return std::unexpected(std::move(ders.error()));
  if (ders->empty()) return std::unexpected(std::string(label) + " PEM has no CERTIFICATE block");
  return std::move(ders->front());
}

}  // namespace torvi::transport_primitives
