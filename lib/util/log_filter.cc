/*
 * Parses comma-separated log directives and answers which level applies to a target. Parsing is
 * all or nothing, so a filter never holds just the good half of a faulty text. Directives keep
 * their written order, which the lookup relies on to settle ties, and appended ones therefore
 * override equal earlier ones. A target that no directive matches is off.
 */
#include "lib/util/log_filter.h"

#include "lib/wire/utf8.h"

namespace torvi::util {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Takes names in any letter case, or the digits 0 to 5, which equal the enumerators' values.
std::optional<LogLevel> parse_level(std::string_view s) {
  const std::string l = lower(s);
  if (l == "off" || l == "0") return LogLevel::Off;
  if (l == "error" || l == "1") return LogLevel::Error;
  if (l == "warn" || l == "2") return LogLevel::Warn;
  if (l == "info" || l == "3") return LogLevel::Info;
  if (l == "debug" || l == "4") return LogLevel::Debug;
  if (l == "trace" || l == "5") return LogLevel::Trace;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter f;
  size_t start = 0;
  // The bound includes text.size() so that the empty item after a trailing comma is still visited:
  // "info," ends there with one directive.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view item = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) {
      if (comma == text.size()) break;
      continue;
    }
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      // A bare word is a level or nothing: taking "verbose" or "warnings" for a target name
      // would switch every other line off without a word.
      auto l = parse_level(item);
      if (!l) return std::nullopt;
      // An empty target is a prefix of every target, which makes this the default level.
      f.directives_.push_back({"", *l});
    } else {
      // Only the ends of an item are trimmed, so "net=debug" parses but "net = debug" is refused.
      const std::string_view target = item.substr(0, eq);
      const auto l = parse_level(item.substr(eq + 1));
      if (!valid_target(target) || !l) return std::nullopt;
      f.directives_.push_back({std::string(target), *l});
    }
    if (comma == text.size()) break;
  }
  return f;
}

// A variable that is set but empty parses to an empty filter and does not bring in the fallback.
// Should the fallback itself not parse, the result is empty too, with everything off.
LogFilter LogFilter::from_variable(const std::optional<std::string>& value, std::string_view fallback) {
  if (value && wire::is_valid_utf8(*value)) {
    if (auto f = parse(*value)) return *f;
  }
  return parse(fallback).value_or(LogFilter{});
}

LogLevel LogFilter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    // `>=` lets the later of two equally long targets win. With "info,net=debug,net=warn", the
    // target "net::tcp" gets Warn and "disk" gets Info.
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  return best ? best->level : LogLevel::Off;
}

// An upper bound for all targets, not the level of one: "trace,info" yields Trace although the
// later Info decides every lookup.
LogLevel LogFilter::max_level() const {
  LogLevel m = LogLevel::Off;
  for (const auto& d : directives_)
    if (d.level > m) m = d.level;
  return m;
}

void LogFilter::append(const LogFilter& other) {
  directives_.insert(directives_.end(), other.directives_.begin(), other.directives_.end());
}

// Any non-empty value switches colour off, even "0".
bool log_colour_enabled(const char* no_color_value, bool is_terminal) {
  return is_terminal && !(no_color_value && *no_color_value);
}

}  // namespace torvi::util
