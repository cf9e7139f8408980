// A strict, hand-written JSON reader for the records this system stores and receives. It reads
// the text in place, one value at a time, so a typed decoder can refuse what does not fit (a
// duplicate or missing field, a value of the wrong type, text after the value) with the position
// where it was found, and never builds a document it does not need.
//
// Messages and positions are part of what callers see, e.g.
//   "missing field `agent_id` at line 1 column 2",
//   "invalid type: integer `7`, expected a string at line 1 column 20",
//   "invalid length 1, expected struct X with 2 elements at line 1 column 6".
//
// The generic document (Value) is here too, for code that must rewrite an arbitrary object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace torvi::json {

// What is wrong and where (1-based line and column of the offending byte, or of the end).
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  std::string to_string() const;  // "{message} at line {line} column {column}"
  bool operator==(const JsonError&) const = default;
};

// A number exactly as written, and whether it has neither fraction nor exponent.
struct Number {
  std::string text;
  bool integer = true;
};

class StrictReader {
 public:
  // Deepest nesting of arrays and objects that skip_value and parse_value accept.
  static constexpr std::size_t kMaxDepth = 128;

  explicit StrictReader(std::string_view text) : s_(text) {}

  // Blanks: space, tab, line feed, carriage return.
  void skip_ws();
  bool at_end() const { return pos_ >= s_.size(); }
  // The byte at the cursor; only when !at_end().
  char peek() const { return s_[pos_]; }
  std::size_t pos() const { return pos_; }
  void advance(std::size_t n = 1) { pos_ += n; }

  std::unexpected<JsonError> fail(std::string message) const;
  std::unexpected<JsonError> fail_at(std::string message, std::size_t at) const;

  // The value at the cursor has the wrong type: consumes it (scalars) and fails with
  // "invalid type: {what was found}, {expected}" at its start, e.g. expected = "expected a string".
  std::unexpected<JsonError> invalid_type(const std::string& expected);
  // "map", "sequence", "string \"x\"", "integer `1`", "floating point `1.5`", "boolean `true`",
  // "null"; consumes scalars, leaves containers.
  std::expected<std::string, JsonError> describe_scalar();

  // The cursor is at '"': the decoded text (escapes resolved, UTF-8 checked).
  std::expected<std::string, JsonError> read_string();
  // The cursor is at '-' or a digit.
  std::expected<Number, JsonError> read_number();
  // Skips one value of any type, refusing nesting deeper than kMaxDepth - depth.
  std::expected<void, JsonError> skip_value(std::size_t depth = 0);

  // A string value, else invalid type "expected a string".
  std::expected<std::string, JsonError> string_value();
  // Blanks, then the end of the text, else "trailing characters".
  std::expected<void, JsonError> expect_end();

  // Walks an object whose '{' was consumed: the next key and where it starts, or nothing at
  // the closing '}' (consumed). The cursor is then at the key's value. `first` for the first call.
  std::expected<std::optional<std::pair<std::string, std::size_t>>, JsonError> next_key(
      bool first);
  // After a member's value: ',' (more follow) or '}' handled by the next next_key call.

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// One field of a struct read by read_struct. `read` is called with the cursor at the value.
struct StructField {
  std::string_view name;
  bool required = true;
  std::function<std::expected<void, JsonError>(StrictReader&)> read;
};

// Reads one struct at the cursor, given as an object (members by name in any order, unknown
// members skipped, a repeated one refused) or as an array of its fields in declaration order
// (a missing required element is "invalid length N, expected {struct_name} with K elements";
// an extra one "trailing characters"). Anything else is invalid type "expected {struct_name}".
// `struct_name` reads like "struct StartSessionRequest".
std::expected<void, JsonError> read_struct(StrictReader& r, std::string_view struct_name,
                                           std::span<const StructField> fields);

// The whole of `text` as one struct (blanks around it allowed, nothing else).
std::expected<void, JsonError> read_struct_text(std::string_view text,
                                                std::string_view struct_name,
                                                std::span<const StructField> fields);

// A map of strings to strings ("expected a map" otherwise); a repeated key keeps its last value.
std::expected<std::vector<std::pair<std::string, std::string>>, JsonError> read_string_map(
    StrictReader& r);
// An array whose elements are read by `element` ("expected a sequence" otherwise).
std::expected<void, JsonError> read_sequence(
    StrictReader& r, const std::function<std::expected<void, JsonError>(StrictReader&)>& element);

// ---- the generic document ----

struct Value;
using Array = std::vector<Value>;
// Members in the order written; a key may repeat until the document is written out.
using Object = std::vector<std::pair<std::string, Value>>;

struct Value {
  // Integers that fit 64 bits keep their exact value; every other number is a double.
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array,
               Object>
      v = nullptr;
  bool is_object() const { return std::holds_alternative<Object>(v); }
};

// Exactly one value, blanks around it allowed; nesting deeper than kMaxDepth is refused.
std::expected<Value, JsonError> parse_value(std::string_view text);

// Compact, no blanks. With `sort_keys` the members of every object are written in ascending
// byte order of their keys and a repeated key once, with its last value. Strings are escaped
// minimally; doubles in their shortest round-trip form ("1e+100", "0.1").
std::string write_compact(const Value& value, bool sort_keys);

// `s` as a JSON string literal: quotation mark, reverse solidus and control characters escaped
// (\b \t \n \f \r, others as \u00xx), everything else as it is.
void append_string(std::string& out, std::string_view s);
std::string quote(std::string_view s);

}  // namespace torvi::json
