/*
 * Pins down the exact text the strict JSON code produces, both the rewritten documents and the
 * error messages with their columns, so a change in wording or position fails here. The tests on
 * generic documents run table cases through parse_value and, where parsing succeeds,
 * write_compact. The struct test goes through read_rec, which drives read_struct with one callback
 * per field of Rec and then demands the end of the text. No state is shared between tests, and
 * each failed case prints its input.
 */
#include "lib/json/strict_reader.h"

#include <gtest/gtest.h>

#include <optional>

namespace torvi::json {
namespace {

// Pure nesting with nothing inside: nested(2) is "[[]]". The bracket that opens level n sits at
// column n, which is why depth 129 is reported at column 129.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(StrictJsonValue, RewritesCompactSortedWithPinnedNumberForms) {
  struct Case {
    std::string in;
    std::string sorted;
  };
  // The integer row sits on the 64-bit edges: 18446744073709551615 still fits unsigned, while one
  // more becomes a double that happens to hold 2^64 exactly, so its digits survive. A longer
  // integer is rounded to 1.2345678901234568e+29. -0 has to be kept as a double, since an integer
  // zero would lose the sign. In the string rows, a surrogate pair becomes one character, \/ loses
  // its backslash, and 0x7f passes through unescaped.
  const std::vector<Case> cases = {
      {R"( { "b" : 1 , "a" : [ true , false , null ] } )", R"({"a":[true,false,null],"b":1})"},
      {R"({"k":1,"k":2,"a":{"z":0,"y":"x"}})", R"({"a":{"y":"x","z":0},"k":2})"},
      {R"([18446744073709551615,-9223372036854775808,18446744073709551616])",
       "[18446744073709551615,-9223372036854775808,18446744073709551616]"},
      {R"([1e100,0.1,1.5,-0,2.0,1E2,123456789012345678901234567890])",
       "[1e+100,0.1,1.5,-0,2,100,1.2345678901234568e+29]"},
      {"\"\\u0001\\u001f\\b\\t\\n\\f\\r\\\"\\\\\\/\\u00e9\\ud83d\\ude00\"",
       "\"\\u0001\\u001f\\b\\t\\n\\f\\r\\\"\\\\/\u00e9\U0001F600\""},
      {"\"\x7f\"", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    auto v = parse_value(c.in);
    // Stops the test before *v is read from a failed parse; the streamed error() is evaluated only
    // when the assertion fails.
    ASSERT_TRUE(v) << c.in << ": " << v.error().to_string();
    EXPECT_EQ(write_compact(*v, true), c.sorted) << c.in;
  }
  // Unsorted writing keeps the written order and every repeated member.
  auto v = parse_value(R"({"k":1,"a":2,"k":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write_compact(*v, false), R"({"k":1,"a":2,"k":3})");
}

TEST(StrictJsonValue, RefusesWhatIsNotOneDocument) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Columns count bytes and name the offender: in "01" the digit after the zero, in "[1,]" the
  // bracket after the comma. The byte 0xc3 needs a continuation byte and 0x28 is not one, so the
  // error points at 0xc3 in column 2.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"nul", "expected value at line 1 column 1"},
      {"\"\xc3\x28\"", "invalid unicode code point at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {nested(129), "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : cases) {
    auto v = parse_value(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().to_string(), c.want) << c.in;
  }
  // The accepted side of the depth limit; together with the 129 case above it fixes the limit at
  // exactly 128.
  EXPECT_TRUE(parse_value(nested(128)));
  EXPECT_TRUE(parse_value(" \t\r\n{}\n "));
}

// A small struct with a required string, an optional string map and an optional sequence.
struct Rec {
  std::optional<std::string> name;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> list;
};

// The callbacks write into the local rec by reference, so they must not outlive this call. The
// order of the fields array is also the element order of the array form: ["n",{"A":"1"}] fills
// name, then env, and leaves list empty.
std::expected<Rec, JsonError> read_rec(std::string_view text) {
  Rec rec;
  const StructField fields[] = {
      {"name", true,
       [&](StrictReader& r) -> std::expected<void, JsonError> {
         auto v = r.string_value();
         if (!v) return std::unexpected(v.error());
         rec.name = *v;
         return {};
       }},
      {"env", false,
       [&](StrictReader& r) -> std::expected<void, JsonError> {
         auto m = read_string_map(r);
         if (!m) return std::unexpected(m.error());
         rec.env = *m;
         return {};
       }},
      {"list", false,
       [&](StrictReader& r) {
         return read_sequence(r, [&](StrictReader& e) -> std::expected<void, JsonError> {
           auto v = e.string_value();
           if (!v) return std::unexpected(v.error());
           rec.list.push_back(*v);
           return {};
         });
       }},
  };
  StrictReader r(text);
  // read_struct stops after the struct's closing bracket, so the separate end check is what
  // rejects the second object in {"name":"n"} {}.
  if (auto ok = read_struct(r, "struct Rec", fields); !ok) return std::unexpected(ok.error());
  if (auto end = r.expect_end(); !end) return std::unexpected(end.error());
  return rec;
}

TEST(StrictJsonStruct, ObjectAndArrayFormsWithTheirMessages) {
  struct Case {
    std::string in;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {R"({"name":"n","other":[{"x":1}],"env":{"B":"2","A":"1"},"list":["a","b"]})", ""},
      {R"(["n",{"A":"1"}])", ""},
      {R"(["n"])", ""},
      {R"({"env":{}})", "missing field `name` at line 1 column 11"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 13"},
      {R"({"name":7})", "invalid type: integer `7`, expected a string at line 1 column 9"},
      {R"({"name":"n","env":[]})", "invalid type: sequence, expected a map at line 1 column 19"},
      {R"({"name":"n","env":{"A":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 24"},
      {R"({"name":"n","list":"x"})",
       "invalid type: string \"x\", expected a sequence at line 1 column 20"},
      {"[]", "invalid length 0, expected struct Rec with 3 elements at line 1 column 2"},
      {R"(["n",{},[],1])", "trailing characters at line 1 column 11"},
      {"true", "invalid type: boolean `true`, expected struct Rec at line 1 column 1"},
      {R"({"name":"n"} {})", "trailing characters at line 1 column 14"},
  };
  for (const auto& c : cases) {
    auto got = read_rec(c.in);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.in << ": " << got.error().to_string();
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().to_string(), c.error) << c.in;
    }
  }
  // B is written twice around A: the later value 3 wins, and the pairs come back in key order, not
  // in the order written. The vector comparison checks both.
  auto rec = read_rec(R"({"name":"n","env":{"B":"2","A":"1","B":"3"}})");
  ASSERT_TRUE(rec);
  const std::vector<std::pair<std::string, std::string>> want = {{"A", "1"}, {"B", "3"}};
  EXPECT_EQ(rec->env, want);
}

}  // namespace
}  // namespace torvi::json
