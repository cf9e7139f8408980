/*
 * Tests the declarative parser on a small two-level command tree instead of the program's own
 * tables. The parser tests build a fresh tree with the variable's content passed in as a string,
 * parse a literal argument list and check either the matches or the error. The global option is
 * read from the root level's matches and the positional from the subcommand's. UTF-8 validation is
 * tested directly on byte strings.
 */
#include "profiles/cluster/cli_parser.h"

#include <gtest/gtest.h>

namespace torvi::profile::cli {
namespace {

// A small command tree that exercises the parser's rules apart from the program's definitions.
CommandDef tree(std::optional<std::string> level_env) {
  CommandDef root;
  root.name = "tool";
  root.about = "A tool";
  ArgDef g;
  g.id = "level";
  g.long_name = "level";
  g.value_name = "LEVEL";
  g.kind = ValueKind::U16;
  g.global = true;
  g.env_name = "TOOL_LEVEL";
  // Set by hand in place of `capture_env`, so the process environment cannot change a result.
  g.env_value = std::move(level_env);
  g.default_value = "1";
  root.args.push_back(g);
  CommandDef sub;
  sub.name = "run";
  sub.about = "Run";
  ArgDef pos;
  pos.id = "what";
  pos.value_name = "WHAT";
  pos.required = true;
  sub.args.push_back(pos);
  root.subcommands.push_back(sub);
  return root;
}

// Looks at the root level only, so a value given after `run` passes only if the parser also makes
// it visible at the root.
std::string level_of(const ParseOk& ok) {
  auto it = ok.matches.args.find("level");
  return it == ok.matches.args.end() ? "<none>" : it->second.values.back();
}

TEST(Parser, GlobalPrecedenceAcrossLevels) {
  struct Case {
    std::optional<std::string> env;
    std::vector<std::string> args;
    std::string level;
  };
  // Order of strength: command line, variable, default. With `--level` on both sides of `run`, the
  // deeper 9 replaces 7.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, {"run", "x"}, "1"},
           {"5", {"run", "x"}, "5"},
           {"5", {"--level", "7", "run", "x"}, "7"},
           {"5", {"--level", "7", "run", "x", "--level", "9"}, "9"},
           // The variable is not used, so its bad content does not matter.
           {"bad", {"run", "x", "--level", "9"}, "9"},
       }) {
    auto r = parse(tree(c.env), "tool", c.args);
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(level_of(*r), c.level);
  }
  auto bad = parse(tree("bad"), "tool", {"run", "x"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidValue);
  EXPECT_EQ(bad.error().message,
            "invalid value 'bad' for '--level <LEVEL>': invalid digit found in string");
}

TEST(Parser, PositionalsAndTheDoubleDash) {
  auto r = parse(tree(std::nullopt), "tool", {"run", "--", "--level"});
  ASSERT_TRUE(r) << r.error().render();
  ASSERT_TRUE(r->matches.sub);
  EXPECT_EQ(r->matches.sub_name, "run");
  EXPECT_EQ(r->matches.sub->args.at("what").values, std::vector<std::string>{"--level"});
  // A value that begins with a dash needs the joined form.
  auto dash = parse(tree(std::nullopt), "tool", {"--level", "-3"});
  // `-3` is not consumed as the value, so the error is a missing value and not a failed number
  // conversion.
  ASSERT_FALSE(dash);
  EXPECT_EQ(dash.error().kind, ErrorKind::EmptyValue);
  auto missing = parse(tree(std::nullopt), "tool", {"run"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "the following required arguments were not provided:\n  <WHAT>");
  EXPECT_EQ(missing.error().usage, "Usage: tool run [OPTIONS] <WHAT>");
  auto unknown = parse(tree(std::nullopt), "tool", {"walk"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().render(),
            "error: unrecognized subcommand 'walk'\n\nUsage: tool [OPTIONS] [COMMAND]\n\nFor more "
            "information, try "
            "'--help'.\n");
}

TEST(Parser, Utf8Validation) {
  struct Case {
    std::string s;
    bool valid;
  };
  // The rejected forms sit just outside the legal ranges: C0 AF would spell `/` in two bytes, ED
  // A0 80 would be U+D800, and F4 90 80 80 would be U+110000.
  for (const auto& c : std::vector<Case>{
           {"", true},
           {"plain", true},
           {"\xC3\xA9", true},           // é
           {"\xE2\x80\x94", true},       // em dash
           {"\xF0\x9F\x98\x80", true},   // emoji
           {"\xC3", false},              // cut short
           {"\xC0\xAF", false},          // overlong
           {"\xED\xA0\x80", false},      // surrogate
           {"\xF4\x90\x80\x80", false},  // past U+10FFFF
           {"\x80", false},              // lone continuation
           {"ok\xFF", false},
       }) {
    EXPECT_EQ(is_valid_utf8(c.s), c.valid) << testing::PrintToString(c.s);
  }
}

}  // namespace
}  // namespace torvi::profile::cli
