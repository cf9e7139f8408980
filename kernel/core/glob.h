// Shell-style glob patterns over whole paths, as watches use them: `?` one character, `*` and
// `**` any run of characters including "/", `[...]` / `[!...]` classes with ranges, `{a,b}`
// alternatives, and a backslash taking the next character literally. Matching is
// case-sensitive and covers the whole path.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace torvi::kernel {

class Glob {
 public:
  // Fails with a reason for patterns that are not valid globs (an unclosed "[" or "{", a
  // trailing backslash, or more alternatives than a watch may expand to).
  static std::expected<Glob, std::string> compile(std::string_view pattern);
  // A matcher for exactly `text`, whatever characters it holds.
  static Glob literal(std::string_view text);

  bool matches(std::string_view path) const;

 private:
  struct Range {
    char32_t lo, hi;
  };
  struct Token {
    enum class Kind : std::uint8_t { Literal, Any, Star, Class } kind;
    char32_t ch = 0;  // Literal
    bool negated = false;
    std::vector<Range> ranges;  // Class
  };
  using Seq = std::vector<Token>;
  static bool match_seq(const Seq& seq, std::string_view path);

  // Alternatives are expanded at compile time: each entry is one plain pattern.
  std::vector<Seq> alternatives_;
};

}  // namespace torvi::kernel
