/*
 * Checks the glob matcher through its public calls: patterns are compiled, matched against whole
 * paths and compared with expected results, with no fixture or shared state. Rejected patterns and
 * the literal matcher have their own test, and a last test runs a star-heavy pattern over a long
 * input.
 */
#include "kernel/core/glob.h"

#include <gtest/gtest.h>

namespace torvi::kernel {
namespace {

TEST(Glob, MatchTable) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"/data/*", "/data/a", true},
      {"/data/*", "/data/a/b", true},  // `*` crosses "/"
      {"/data/**", "/data/a/b", true},
      {"/data/*", "/data", false},
      {"/data/*", "/data/", true},
      {"*.txt", "/a/b.txt", true},
      {"*.txt", "/a/b.txt.bak", false},
      {"/a/?", "/a/b", true},
      {"/a/?", "/a/bc", false},
      {"/a/?", "/a/é", true},  // one character, two bytes
      {"/a/[bc]", "/a/c", true},
      {"/a/[!bc]", "/a/c", false},
      {"/a/[!bc]", "/a/d", true},
      {"/a/[a-c]x", "/a/bx", true},
      {"/a/[a-c]x", "/a/dx", false},
      {"/a/[]]", "/a/]", true},
      {"/{a,b}/x", "/b/x", true},
      {"/{a,b}/x", "/c/x", false},
      {"/{a,{b,c}d}", "/cd", true},
      {"/{a,}x", "/x", true},
      {"/x,y}", "/x,y}", true},  // outside a group these are plain characters
      {"/a\\*", "/a*", true},
      {"/a\\*", "/ab", false},
      {"/A", "/a", false},  // case-sensitive
      {"*a*b*c", "/xaxxbxxc", true},
      {"*a*b*c", "/xaxxbxxcd", false},
      {"", "", true},
      {"", "/", false},
  };
  for (const auto& c : cases) {
    auto g = Glob::compile(c.pattern);
    // The streamed g.error() is evaluated only when the assertion fails, so it does not touch the
    // error of a good result.
    ASSERT_TRUE(g.has_value()) << c.pattern << ": " << g.error();
    EXPECT_EQ(g->matches(c.path), c.match) << c.pattern << " vs " << c.path;
  }
}

TEST(Glob, InvalidPatternsFallBackToLiteral) {
  // The last entry is a closed class whose range runs backwards, which compile() rejects as well.
  for (const char* bad : {"/a/[bc", "/a/{b,c", "/a\\", "/a/[c-a]"}) {
    EXPECT_FALSE(Glob::compile(bad).has_value()) << bad;
    auto lit = Glob::literal(bad);
    EXPECT_TRUE(lit.matches(bad));
    EXPECT_FALSE(lit.matches("/a/b"));
  }
  std::string many;
  // Twelve groups of two multiply to 2^12 = 4096 alternatives, which is past the expansion limit.
  for (int i = 0; i < 12; ++i) many += "{a,b}";
  EXPECT_FALSE(Glob::compile(many).has_value());
}

TEST(Glob, ManyStarsStayFast) {
  // The text holds no "b", so the match must fail, and a matcher that retried each star's
  // positions in combination would take far too long over 4000 characters.
  auto g = Glob::compile("*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(g->matches(std::string(4000, 'a')));
}

}  // namespace
}  // namespace torvi::kernel
