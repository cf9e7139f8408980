/*
 * Reads JSON text in one forward pass and writes values back as compact text. StrictReader holds
 * the input and one shared position and supplies the token steps; read_struct, read_string_map and
 * read_sequence drive it for typed data, while parse_at builds a generic Value tree. Errors travel
 * up as std::expected and end the read, since the position then stays near the failure and nothing
 * resumes from there. Text after the top-level value is refused where expect_end is called, as
 * read_struct_text and parse_value do.
 */
#include "lib/json/strict_reader.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>

namespace torvi::json {
namespace {

// Picks one to four bytes by range; U+20AC is below 0x10000 and gives E2 82 AC. Surrogates are not
// checked here: read_string has already refused lone ones and joined pairs, which reach at most
// U+10FFFF.
void append_utf8(std::string& out, char32_t c) {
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

// Reads four hex digits of either case without moving the reader, so the caller adds 4 to its
// position. Too few characters or a non-hex one gives nullopt.
std::optional<char32_t> hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  char32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = s[at + i];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<char32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<char32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<char32_t>(c - 'A' + 10);
    else return std::nullopt;
  }
  return v;
}

// Length of the valid UTF-8 sequence at `at`, or 0.
std::size_t utf8_len(std::string_view s, std::size_t at) {
  // Past the end this answers 0, which is no continuation byte, so a sequence cut off by the end
  // of input fails the cont checks without a length test of its own.
  const auto b = [&](std::size_t i) {
    return at + i < s.size() ? static_cast<std::uint8_t>(s[at + i]) : 0;
  };
  const auto cont = [&](std::size_t i) { return (b(i) & 0xC0) == 0x80; };
  const std::uint8_t b0 = b(0);
  // C0 and C1 could only begin overlong forms, so the range starts at C2. ASCII bytes match no
  // range and get 0 as well; read_string handles them before calling.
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

}  // namespace

std::string JsonError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// These four are the whitespace JSON allows; a form feed, for example, is left in place and fails
// as a token.
void StrictReader::skip_ws() {
  while (pos_ < s_.size() &&
         (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
    ++pos_;
}

std::unexpected<JsonError> StrictReader::fail(std::string message) const {
  return fail_at(std::move(message), pos_);
}

std::unexpected<JsonError> StrictReader::fail_at(std::string message, std::size_t at) const {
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

// Call it at the first character of the unwanted value. describe_scalar moves past scalars, so the
// start is saved for the error position. A malformed value reports its own error instead. For 12
// and "expected a string" the text is: invalid type: integer `12`, expected a string.
std::unexpected<JsonError> StrictReader::invalid_type(const std::string& expected) {
  const std::size_t start = pos_;
  auto found = describe_scalar();
  if (!found) return std::unexpected(std::move(found.error()));
  return fail_at("invalid type: " + *found + ", " + expected, start);
}

// Besides naming the value for messages, this consumes it when it is a scalar, which skip_value
// and parse_at rely on. For a map or sequence the position stays on the opening bracket.
std::expected<std::string, JsonError> StrictReader::describe_scalar() {
  if (at_end()) return fail("EOF while parsing a value");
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
    // Matches a prefix only: in "trueish" the word true is consumed, and the caller's next check
    // for a comma, bracket or end refuses the rest.
    if (s_.substr(pos_).starts_with(word)) {
      pos_ += std::string_view(word).size();
      return word[0] == 'n' ? std::string("null") : "boolean `" + std::string(word) + "`";
    }
  }
  return fail("expected value");
}

// Checks the JSON number grammar but keeps the text unconverted, so number_value can choose a type
// later. A fraction or an exponent clears the integer flag, even where the value is whole, as in
// 1e2.
std::expected<Number, JsonError> StrictReader::read_number() {
  const std::size_t start = pos_;
  auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
  bool integer = true;
  if (!at_end() && peek() == '-') ++pos_;
  if (!digit()) return fail("invalid number");
  // A leading zero must be the whole integer part: 0 and 0.5 pass, 01 fails at the 1.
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
  return Number{std::string(s_.substr(start, pos_ - start)), integer};
}

// The caller must have seen the opening quote at the position, as it is skipped unchecked. The
// result is decoded text, with escapes resolved and raw bytes checked as UTF-8.
std::expected<std::string, JsonError> StrictReader::read_string() {
  ++pos_;  // '"'
  std::string out;
  while (true) {
    if (at_end()) return fail("EOF while parsing a string");
    // Where char is signed, bytes from 0x80 up would be negative and would pass for control
    // characters below.
    const auto c = static_cast<std::uint8_t>(peek());
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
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
          auto hi = hex4(s_, pos_);
          if (!hi) return fail("invalid escape");
          pos_ += 4;
          char32_t cp = *hi;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!s_.substr(pos_).starts_with("\\u")) return fail("unexpected end of hex escape");
            pos_ += 2;
            auto lo = hex4(s_, pos_);
            if (!lo) return fail("invalid escape");
            pos_ += 4;
            if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
            // Each half carries ten bits. For D83D and DE00 the offsets are 0x3D and 0x200, so the
            // result is 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          // Steps back so the error points at the character after the backslash.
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
    const std::size_t n = utf8_len(s_, pos_);
    if (n == 0) return fail("invalid unicode code point");
    out.append(s_.substr(pos_, n));
    pos_ += n;
  }
}

// Skipped values are still checked in full, strings and numbers included, so an unknown field
// cannot hide malformed JSON. The depth test comes before the value is looked at, which bounds the
// recursion and refuses even a scalar at the limit.
std::expected<void, JsonError> StrictReader::skip_value(std::size_t depth) {
  if (depth >= kMaxDepth) return fail("recursion limit exceeded");
  skip_ws();
  if (at_end()) return fail("EOF while parsing a value");
  const char c = peek();
  if (c == '{' || c == '[') {
    const char close = c == '{' ? '}' : ']';
    const char* eof_text = c == '{' ? "EOF while parsing an object" : "EOF while parsing a list";
    ++pos_;
    skip_ws();
    // An empty container ends here, which lets the loop treat a closing bracket after a comma as a
    // trailing comma.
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
      if (peek() != ',') return fail(c == '{' ? "expected `,` or `}`" : "expected `,` or `]`");
      ++pos_;
      skip_ws();
      if (!at_end() && peek() == close) return fail("trailing comma");
    }
  }
  auto scalar = describe_scalar();
  if (!scalar) return std::unexpected(std::move(scalar.error()));
  return {};
}

std::expected<std::string, JsonError> StrictReader::string_value() {
  skip_ws();
  if (at_end()) return fail("EOF while parsing a value");
  if (peek() != '"') return invalid_type("expected a string");
  return read_string();
}

std::expected<void, JsonError> StrictReader::expect_end() {
  skip_ws();
  if (!at_end()) return fail("trailing characters");
  return {};
}

// Steps through an object whose opening brace is already consumed. Pass true for the first call
// and false afterwards, and consume exactly one value between calls. For {"a":1} the first call
// gives the key a with offset 1, the place of its quote, and leaves the position on the 1; the
// second consumes the closing brace and gives nullopt.
std::expected<std::optional<std::pair<std::string, std::size_t>>, JsonError>
StrictReader::next_key(bool first) {
  skip_ws();
  if (at_end()) return fail("EOF while parsing an object");
  if (first) {
    if (peek() == '}') {
      ++pos_;
      return std::nullopt;
    }
  } else {
    if (peek() == '}') {
      ++pos_;
      return std::nullopt;
    }
    if (peek() != ',') return fail("expected `,` or `}`");
    ++pos_;
    skip_ws();
    if (at_end()) return fail("EOF while parsing an object");
    if (peek() == '}') return fail("trailing comma");
  }
  if (peek() != '"') return fail("key must be a string");
  const std::size_t key_pos = pos_;
  auto key = read_string();
  if (!key) return std::unexpected(std::move(key.error()));
  skip_ws();
  if (at_end()) return fail("EOF while parsing an object");
  if (peek() != ':') return fail("expected `:`");
  ++pos_;
  skip_ws();
  return std::pair{std::move(*key), key_pos};
}

// Fills a struct from an object, with keys in any order, or from an array, with elements in the
// order of `fields`. Each read function must consume exactly one value. An absent optional field
// gets no read call, so its target keeps what the caller put there.
std::expected<void, JsonError> read_struct(StrictReader& r, std::string_view struct_name,
                                           std::span<const StructField> fields) {
  r.skip_ws();
  if (r.at_end()) return r.fail("EOF while parsing a value");
  if (r.peek() == '{') {
    r.advance();
    std::vector<bool> seen(fields.size(), false);
    for (bool first = true;; first = false) {
      auto key = r.next_key(first);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      // The outer dereference opens the expected, the inner one the optional; both were checked
      // above.
      const auto& [name, key_pos] = **key;
      auto it = std::find_if(fields.begin(), fields.end(),
                             [&](const StructField& f) { return f.name == name; });
      if (it == fields.end()) {
        if (auto skipped = r.skip_value(0); !skipped) return skipped;
        continue;
      }
      const auto i = static_cast<std::size_t>(it - fields.begin());
      // The position is already at the value here, so the saved key offset is used to point at the
      // repeated key.
      if (seen[i]) return r.fail_at("duplicate field `" + name + "`", key_pos);
      seen[i] = true;
      if (auto done = it->read(r); !done) return done;
    }
    // Runs after the closing brace, so of several missing fields the first in table order is
    // reported, at the position behind the object.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].required) {
        return r.fail("missing field `" + std::string(fields[i].name) + "`");
      }
    }
    return {};
  }
  if (r.peek() == '[') {
    r.advance();
    auto too_short = [&](std::size_t n) {
      return r.fail("invalid length " + std::to_string(n) + ", expected " +
                    std::string(struct_name) + " with " + std::to_string(fields.size()) +
                    (fields.size() == 1 ? " element" : " elements"));
    };
    for (std::size_t i = 0; i < fields.size(); ++i) {
      r.skip_ws();
      if (r.at_end()) return r.fail("EOF while parsing a list");
      // An array may end early when the fields left are all optional. With three fields of which
      // the last is optional, two elements pass; one element stops at i = 1 and reports invalid
      // length 1, with 3 elements expected.
      if (r.peek() == ']') {
        for (std::size_t j = i; j < fields.size(); ++j) {
          if (fields[j].required) return too_short(i);
        }
        r.advance();
        return {};
      }
      if (i > 0) {
        if (r.peek() != ',') return r.fail("expected `,` or `]`");
        r.advance();
        r.skip_ws();
        if (r.at_end()) return r.fail("EOF while parsing a list");
        if (r.peek() == ']') return r.fail("trailing comma");
      }
      if (auto done = fields[i].read(r); !done) return done;
    }
    r.skip_ws();
    if (r.at_end()) return r.fail("EOF while parsing a list");
    // Extra array elements are an error, unlike unknown object keys, which are skipped.
    if (r.peek() == ',') return r.fail("trailing characters");
    if (r.peek() != ']') return r.fail("expected `,` or `]`");
    r.advance();
    return {};
  }
  return r.invalid_type("expected " + std::string(struct_name));
}

// On an error, fields read before it may already have been written to their targets.
std::expected<void, JsonError> read_struct_text(std::string_view text,
                                                std::string_view struct_name,
                                                std::span<const StructField> fields) {
  StrictReader r(text);
  if (auto ok = read_struct(r, struct_name, fields); !ok) return ok;
  return r.expect_end();
}

// The map sorts the pairs by the bytes of their keys and lets a repeated key replace the earlier
// value, where read_struct would refuse it: b=1, a=2, b=3 comes out as a=2, b=3.
std::expected<std::vector<std::pair<std::string, std::string>>, JsonError> read_string_map(
    StrictReader& r) {
  r.skip_ws();
  if (r.at_end()) return r.fail("EOF while parsing a value");
  if (r.peek() != '{') return r.invalid_type("expected a map");
  r.advance();
  std::map<std::string, std::string> out;
  for (bool first = true;; first = false) {
    auto key = r.next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    auto value = r.string_value();
    if (!value) return std::unexpected(std::move(value.error()));
    out[(*key)->first] = std::move(*value);
  }
  return std::vector<std::pair<std::string, std::string>>(out.begin(), out.end());
}

// The callback must consume exactly one value, or the comma check after it fails. Elements before
// an error have already been handed over.
std::expected<void, JsonError> read_sequence(
    StrictReader& r, const std::function<std::expected<void, JsonError>(StrictReader&)>& element) {
  r.skip_ws();
  if (r.at_end()) return r.fail("EOF while parsing a value");
  if (r.peek() != '[') return r.invalid_type("expected a sequence");
  r.advance();
  r.skip_ws();
  if (!r.at_end() && r.peek() == ']') {
    r.advance();
    return {};
  }
  while (true) {
    r.skip_ws();
    if (r.at_end()) return r.fail("EOF while parsing a list");
    if (auto done = element(r); !done) return done;
    r.skip_ws();
    if (r.at_end()) return r.fail("EOF while parsing a list");
    if (r.peek() == ']') {
      r.advance();
      return {};
    }
    if (r.peek() != ',') return r.fail("expected `,` or `]`");
    r.advance();
    r.skip_ws();
    if (!r.at_end() && r.peek() == ']') return r.fail("trailing comma");
  }
}

// ---- the generic document ----

namespace {

// Non-negative integers become uint64 and negative ones int64, so code looking for a small number
// such as 5 must expect the unsigned type. Integers outside these ranges fall through to double:
// 18446744073709551616, one above the uint64 maximum, loses its exactness there.
Value number_value(const Number& n) {
  if (n.integer) {
    if (n.text.front() == '-') {
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
      // "-0" is no integer a reader could tell from 0; it stays a (negative zero) double.
      if (ec == std::errc() && p == n.text.data() + n.text.size() && v != 0) return Value{v};
    } else {
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
      if (ec == std::errc() && p == n.text.data() + n.text.size()) return Value{v};
    }
  }
  // strtod accepts every JSON number form; out-of-range values become infinities only for
  // exponents no JSON writer produces, and are written back as such below.
  return Value{std::strtod(n.text.c_str(), nullptr)};
}

std::expected<Value, JsonError> parse_at(StrictReader& r, std::size_t depth) {
  r.skip_ws();
  if (r.at_end()) return r.fail("EOF while parsing a value");
  const char c = r.peek();
  if (c == '{' || c == '[') {
    // Depth counts the containers already open around this value. The test applies to a new
    // container, so a scalar at the limit is still accepted.
    if (depth >= StrictReader::kMaxDepth) return r.fail("recursion limit exceeded");
    r.advance();
    if (c == '{') {
      Object obj;
      for (bool first = true;; first = false) {
        auto key = r.next_key(first);
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        auto v = parse_at(r, depth + 1);
        if (!v) return v;
        // Repeated keys are all kept, in input order; write_to decides what becomes of them.
        obj.emplace_back(std::move((*key)->first), std::move(*v));
      }
      return Value{std::move(obj)};
    }
    Array arr;
    r.skip_ws();
    if (!r.at_end() && r.peek() == ']') {
      r.advance();
      return Value{std::move(arr)};
    }
    while (true) {
      auto v = parse_at(r, depth + 1);
      if (!v) return v;
      arr.push_back(std::move(*v));
      r.skip_ws();
      if (r.at_end()) return r.fail("EOF while parsing a list");
      if (r.peek() == ']') {
        r.advance();
        return Value{std::move(arr)};
      }
      if (r.peek() != ',') return r.fail("expected `,` or `]`");
      r.advance();
      r.skip_ws();
      if (!r.at_end() && r.peek() == ']') return r.fail("trailing comma");
    }
  }
  if (c == '"') {
    auto s = r.read_string();
    if (!s) return std::unexpected(std::move(s.error()));
    return Value{std::move(*s)};
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    auto n = r.read_number();
    if (!n) return std::unexpected(std::move(n.error()));
    return number_value(*n);
  }
  const std::size_t start = r.pos();
  auto word = r.describe_scalar();
  if (!word) return std::unexpected(std::move(word.error()));
  // These comparisons rely on the exact wording describe_scalar returns, so both must change
  // together. Containers, strings and numbers were handled above, which leaves the three words.
  if (*word == "null") return Value{nullptr};
  if (*word == "boolean `true`") return Value{true};
  if (*word == "boolean `false`") return Value{false};
  return r.fail_at("expected value", start);
}

void write_to(std::string& out, const Value& value, bool sort_keys) {
  struct Writer {
    std::string& out;
    bool sort_keys;
    void operator()(std::nullptr_t) { out += "null"; }
    void operator()(bool b) { out += b ? "true" : "false"; }
    void operator()(std::int64_t i) { out += std::to_string(i); }
    void operator()(std::uint64_t u) { out += std::to_string(u); }
    void operator()(double d) {
      char buf[64];
      // Gives the shortest text that reads back as the same double. A whole number loses its
      // point: 1.0 is written as 1 and would be parsed again as an unsigned integer.
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
      if (ec != std::errc()) {
        out += "null";
        return;
      }
      const std::string_view text(buf, static_cast<std::size_t>(p - buf));
      // A JSON document cannot hold infinities or NaN.
      if (text.find_first_of("in") != std::string_view::npos) {
        out += "null";
        return;
      }
      out += text;
    }
    void operator()(const std::string& s) { append_string(out, s); }
    void operator()(const Array& a) {
      out += '[';
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        write_to(out, a[i], sort_keys);
      }
      out += ']';
    }
    void operator()(const Object& o) {
      out += '{';
      bool first = true;
      auto member = [&](const std::string& k, const Value& v) {
        if (!first) out += ',';
        first = false;
        append_string(out, k);
        out += ':';
        write_to(out, v, sort_keys);
      };
      if (sort_keys) {
        // Points into the object instead of copying values; the object stays alive and unchanged
        // while the map is used. The order is by key bytes and applies at each nesting level.
        std::map<std::string, const Value*> sorted;
        for (const auto& [k, v] : o) sorted[k] = &v;  // the last of a repeated key wins
        for (const auto& [k, v] : sorted) member(k, *v);
      } else {
        for (const auto& [k, v] : o) member(k, v);
      }
      out += '}';
    }
  };
  std::visit(Writer{out, sort_keys}, value.v);
}

}  // namespace

std::expected<Value, JsonError> parse_value(std::string_view text) {
  StrictReader r(text);
  auto v = parse_at(r, 0);
  if (!v) return v;
  if (auto end = r.expect_end(); !end) return std::unexpected(std::move(end.error()));
  return v;
}

// With sort_keys, values that differ only in the order of distinct keys give the same text.
std::string write_compact(const Value& value, bool sort_keys) {
  std::string out;
  write_to(out, value, sort_keys);
  return out;
}

// Escapes quotes, backslashes and control characters below 0x20; byte 0x1F becomes u001f after a
// backslash. Bytes from 0x80 up are copied unchecked, so the output is valid UTF-8 only if the
// input was.
void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : s) {
    // The unsigned value keeps bytes from 0x80 up out of the control branch, where a negative one
    // would index kHex out of range.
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

std::string quote(std::string_view s) {
  std::string out;
  append_string(out, s);
  return out;
}

}  // namespace torvi::json
