/*
 * Runs the zone id rules, the wording of their errors and the text form of agent pids through
 * tables of cases, one loop for each table. Many ids sit at the edge of a rule or break two rules
 * at once, so the order of the checks is pinned along with the checks. Whole error values are
 * compared, which also requires the fields a kind does not use to stay at their defaults.
 */
#include "contracts/zone_id.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "contracts/agent_pid.h"

namespace torvi::contracts {
namespace {

using K = ZoneIdError::Kind;

TEST(ValidateZoneId, Table) {
  struct Case {
    std::string id;
    // Absent means that the id must be accepted.
    std::optional<ZoneIdError> want;
  };
  // Both ends of the length range appear with their neighbours: 3 and 63 characters pass, 2 and 64
  // fail. "rooted" shows that a reserved name is matched whole and not as a prefix, and "-" that
  // length is tested before hyphens.
  const std::vector<Case> cases = {
      {"abc", std::nullopt},
      {std::string(63, 'a'), std::nullopt},
      {"rooted", std::nullopt},
      {"a-b", std::nullopt},
      {"z0-9", std::nullopt},
      {"ab", ZoneIdError{.kind = K::Length, .count = 2}},
      {"", ZoneIdError{.kind = K::Length, .count = 0}},
      {"-", ZoneIdError{.kind = K::Length, .count = 1}},
      {std::string(64, 'a'), ZoneIdError{.kind = K::Length, .count = 64}},
      // Three two-byte characters: 3 characters, not 6 bytes.
      {"\xC3\xA9\xC3\xA9\xC3\xA9", ZoneIdError{.kind = K::InvalidChar, .character = U'\u00e9'}},
      // 32 two-byte characters are 64 bytes but only 32 characters.
      {[] { std::string s; for (int i = 0; i < 32; ++i) s += "\xC3\xA9"; return s; }(),
       ZoneIdError{.kind = K::InvalidChar, .character = U'\u00e9'}},
      {"-abc", ZoneIdError{.kind = K::LeadingHyphen}},
      {"abc-", ZoneIdError{.kind = K::TrailingHyphen}},
      {"-a-", ZoneIdError{.kind = K::LeadingHyphen}},
      {"ab_c", ZoneIdError{.kind = K::InvalidChar, .character = '_', .position = 2}},
      {"Abc", ZoneIdError{.kind = K::InvalidChar, .character = 'A', .position = 0}},
      {"a.bc", ZoneIdError{.kind = K::InvalidChar, .character = '.', .position = 1}},
      {"ab\xC3\xA9z", ZoneIdError{.kind = K::InvalidChar, .character = U'\u00e9', .position = 2}},
      // Malformed UTF-8 is refused as a replacement character, never misread.
      {"ab\xFFz", ZoneIdError{.kind = K::InvalidChar, .character = 0xFFFD, .position = 2}},
      {"root", ZoneIdError{.kind = K::Reserved}},
      {"__control__", ZoneIdError{.kind = K::InvalidChar, .character = '_', .position = 0}},
  };
  for (const auto& c : cases) {
    auto got = validate_zone_id(c.id);
    if (!c.want) {
      // The text after << is built only when the check fails, so error() is read only when there
      // is one.
      EXPECT_TRUE(got.has_value()) << c.id << ": " << got.error().to_string();
    } else {
      // ASSERT ends the test here, because the next line reads error(), which an accepted id does
      // not have.
      ASSERT_FALSE(got.has_value()) << c.id;
      EXPECT_EQ(got.error(), *c.want) << c.id << ": " << got.error().to_string();
    }
  }
}

// Errors are built by hand, so the wording is tested without validate_zone_id.
TEST(ZoneIdError, DisplayTexts) {
  const std::string permitted = "; permitted characters are abcdefghijklmnopqrstuvwxyz0123456789-";
  struct Case {
    ZoneIdError err;
    std::string want;
  };
  // A double quote stands bare between single quotes, while a single quote and a backslash are
  // escaped. The accented letter prints as itself, but control characters without a short escape
  // take the hex form.
  const std::vector<Case> cases = {
      {{.kind = K::Length, .count = 2}, "zone id must be 3\u201363 characters, got 2"},
      {{.kind = K::InvalidChar, .character = 'A', .position = 0},
       "zone id contains 'A' at position 0" + permitted},
      {{.kind = K::InvalidChar, .character = '\'', .position = 1},
       "zone id contains '\\'' at position 1" + permitted},
      {{.kind = K::InvalidChar, .character = '"', .position = 1},
       "zone id contains '\"' at position 1" + permitted},
      {{.kind = K::InvalidChar, .character = '\\', .position = 3},
       "zone id contains '\\\\' at position 3" + permitted},
      {{.kind = K::InvalidChar, .character = '\n', .position = 4},
       "zone id contains '\\n' at position 4" + permitted},
      {{.kind = K::InvalidChar, .character = '\t', .position = 4},
       "zone id contains '\\t' at position 4" + permitted},
      {{.kind = K::InvalidChar, .character = 0, .position = 4},
       "zone id contains '\\0' at position 4" + permitted},
      {{.kind = K::InvalidChar, .character = 0x1b, .position = 5},
       "zone id contains '\\u{1b}' at position 5" + permitted},
      {{.kind = K::InvalidChar, .character = U'\u00e9', .position = 0},
       "zone id contains '\xC3\xA9' at position 0" + permitted},
      {{.kind = K::LeadingHyphen}, "zone id must not start with '-'"},
      {{.kind = K::TrailingHyphen}, "zone id must not end with '-'"},
      {{.kind = K::Reserved},
       "zone id is reserved by the kernel; reserved ids are [\"root\", \"__control__\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.to_string(), c.want);
}

TEST(EncodeAgentPid, Table) {
  struct Case {
    std::int64_t pid;
    // Absent and 0 are different inputs: pid 17 gives "17" without a gen and "17.0" with gen 0.
    std::optional<std::uint64_t> gen;
    std::string want;
  };
  // The wide values guard against narrowing: (1 << 32) + 7 would print as 7 if it passed through
  // 32 bits. pid is signed and gen is not, so the rows reach INT64_MIN for one and UINT64_MAX for
  // the other.
  const std::vector<Case> cases = {
      {17, std::nullopt, "17"},
      {17, 0, "17.0"},
      {4242, 3, "4242.3"},
      {-5, 2, "-5.2"},
      {INT64_MIN, UINT32_MAX, "-9223372036854775808.4294967295"},
      {1, (1ull << 32) + 7, "1.4294967303"},
      {INT64_MAX, UINT64_MAX, "9223372036854775807.18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_agent_pid(c.pid, c.gen), c.want);
}

}  // namespace
}  // namespace torvi::contracts
