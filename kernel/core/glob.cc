#include "kernel/core/glob.h"

#include <memory>

namespace torvi::kernel {

namespace {

// Bounds the work a single watch pattern can ask for: {a,b}{c,d}... multiplies.
constexpr std::size_t kMaxAlternatives = 1024;

// One code point and its length in bytes; a byte that does not start a valid sequence stands
// for itself.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return {b0, 1};
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {b0, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

}  // namespace

bool Glob::match_seq(const Seq& seq, std::string_view path) {
  // Classic wildcard matching with one back-track point: the last star seen. Every star
  // matches any run, so returning to the latest one is enough.
  std::size_t t = 0, p = 0;
  std::size_t star_t = SIZE_MAX, star_p = 0;
  auto one = [&](const Token& tok, char32_t c) {
    switch (tok.kind) {
      case Token::Kind::Literal: return tok.ch == c;
      case Token::Kind::Any: return true;
      case Token::Kind::Class: {
        bool in = false;
        for (const auto& r : tok.ranges) in = in || (c >= r.lo && c <= r.hi);
        return in != tok.negated;
      }
      case Token::Kind::Star: return false;
    }
    return false;
  };
  while (p < path.size()) {
    if (t < seq.size() && seq[t].kind == Token::Kind::Star) {
      star_t = t++;
      star_p = p;
      continue;
    }
    auto [c, len] = decode(path, p);
    if (t < seq.size() && one(seq[t], c)) {
      ++t;
      p += len;
      continue;
    }
    if (star_t == SIZE_MAX) return false;
    // Let the last star swallow one more character and retry from just after it.
    star_p += decode(path, star_p).second;
    p = star_p;
    t = star_t + 1;
  }
  while (t < seq.size() && seq[t].kind == Token::Kind::Star) ++t;
  return t == seq.size();
}

bool Glob::matches(std::string_view path) const {
  for (const auto& seq : alternatives_) {
    if (match_seq(seq, path)) return true;
  }
  return false;
}

Glob Glob::literal(std::string_view text) {
  Seq seq;
  for (std::size_t i = 0; i < text.size();) {
    auto [c, len] = decode(text, i);
    seq.push_back(Token{Token::Kind::Literal, c, false, {}});
    i += len;
  }
  Glob g;
  g.alternatives_.push_back(std::move(seq));
  return g;
}

std::expected<Glob, std::string> Glob::compile(std::string_view pat) {
  // The alternatives built so far for the innermost open brace group, and those of the groups
  // around it. Each level keeps: the finished alternatives of its group, and the prefixes that
  // the current branch extends.
  struct Level {
    std::vector<Seq> heads;     // what came before the group
    std::vector<Seq> branches;  // finished branches of the group
    std::vector<Seq> current;   // the branch being read
  };
  std::vector<Level> stack;
  std::vector<Seq> current{Seq{}};
  auto push_token = [&](const Token& tok) {
    for (auto& s : current) s.push_back(tok);
  };
  for (std::size_t i = 0; i < pat.size();) {
    char ch = pat[i];
    if (ch == '\\') {
      if (i + 1 >= pat.size()) return std::unexpected("dangling escape");
      auto [c, len] = decode(pat, i + 1);
      push_token(Token{Token::Kind::Literal, c, false, {}});
      i += 1 + len;
    } else if (ch == '?') {
      push_token(Token{Token::Kind::Any, 0, false, {}});
      ++i;
    } else if (ch == '*') {
      // `*` and `**` are the same here; collapse runs.
      for (auto& s : current) {
        if (s.empty() || s.back().kind != Token::Kind::Star) {
          s.push_back(Token{Token::Kind::Star, 0, false, {}});
        }
      }
      ++i;
    } else if (ch == '[') {
      Token tok{Token::Kind::Class, 0, false, {}};
      std::size_t j = i + 1;
      if (j < pat.size() && (pat[j] == '!' || pat[j] == '^')) {
        tok.negated = true;
        ++j;
      }
      bool first = true;
      bool closed = false;
      while (j < pat.size()) {
        if (pat[j] == ']' && !first) {
          closed = true;
          ++j;
          break;
        }
        first = false;
        auto [lo, len] = decode(pat, j);
        j += len;
        char32_t hi = lo;
        if (j + 1 < pat.size() && pat[j] == '-' && pat[j + 1] != ']') {
          auto [h, hlen] = decode(pat, j + 1);
          hi = h;
          j += 1 + hlen;
          if (hi < lo) return std::unexpected("invalid range in character class");
        }
        tok.ranges.push_back({lo, hi});
      }
      if (!closed) return std::unexpected("unclosed character class");
      push_token(tok);
      i = j;
    } else if (ch == '{') {
      stack.push_back(Level{std::move(current), {}, {}});
      current = {Seq{}};
      ++i;
    } else if (ch == ',' && !stack.empty()) {
      auto& lv = stack.back();
      for (auto& s : current) lv.branches.push_back(std::move(s));
      current = {Seq{}};
      ++i;
    } else if (ch == '}' && !stack.empty()) {
      Level lv = std::move(stack.back());
      stack.pop_back();
      for (auto& s : current) lv.branches.push_back(std::move(s));
      if (lv.heads.size() * lv.branches.size() > kMaxAlternatives) {
        return std::unexpected("too many alternatives");
      }
      std::vector<Seq> joined;
      for (const auto& h : lv.heads) {
        for (const auto& b : lv.branches) {
          Seq s = h;
          for (const auto& tok : b) {
            if (tok.kind == Token::Kind::Star && !s.empty() && s.back().kind == Token::Kind::Star) {
              continue;
            }
            s.push_back(tok);
          }
          joined.push_back(std::move(s));
        }
      }
      current = std::move(joined);
      ++i;
    } else {
      auto [c, len] = decode(pat, i);
      push_token(Token{Token::Kind::Literal, c, false, {}});
      i += len;
    }
  }
  if (!stack.empty()) return std::unexpected("unclosed alternatives");
  Glob g;
  g.alternatives_ = std::move(current);
  return g;
}

}  // namespace torvi::kernel
