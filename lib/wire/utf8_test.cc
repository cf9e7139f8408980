/*
 * Runs check_utf8 over a table of inputs and compares the rendered fault text, which pins both the
 * index and the length. Each row also checks that is_valid_utf8 agrees. The rows cover clean,
 * malformed and cut-off input, some of it behind ASCII runs that take the eight-byte path.
 */
#include "lib/wire/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace torvi::wire {
namespace {

TEST(CheckUtf8, ReportsWhereAndHowTextStopsBeingUtf8) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> fault;
  };
  // Literals such as "\x80" "A" are split because a hex escape would otherwise absorb the
  // following hex digit.
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"ascii_and_multibyte", "abc\xE2\x82\xAC\xF0\x9F\x98\x80 long enough to pass words", std::nullopt},
      {"lone_ff", "a\xFF", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"three_then_ascii", "\xF0\x90\x80" "A", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"truncated_at_end", "12345678\xE2\x82", "incomplete utf-8 byte sequence from index 8"},
      {"surrogate", "\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong", "\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"bad_after_long_ascii_run", "0123456789abcdef\x80", "invalid utf-8 sequence of 1 bytes from index 16"},
      {"two_byte_broken_by_ascii", "\xC3" "a", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = check_utf8(c.bytes);
    EXPECT_EQ(f.has_value(), c.fault.has_value());
    EXPECT_EQ(is_valid_utf8(c.bytes), !c.fault.has_value());
    if (f && c.fault) {
      EXPECT_EQ(f->to_string(), *c.fault);
    }
  }
}

}  // namespace
}  // namespace torvi::wire
