// Which log events pass: directives of the form "target=level" or a bare level (a bare word that
// is not a level makes the text unusable), read from the
// log-filter variable TORVI_LOG. Shared by the daemon's logging and the zone manager's fallback for
// processes that set up no logging of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvi::util {

inline constexpr const char* kLogFilterVariable = "TORVI_LOG";

enum class LogLevel : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

class LogFilter {
 public:
  struct Directive {
    std::string target;  // empty: every target
    LogLevel level;
  };

  // Strict: any item that does not parse makes the whole text unusable.
  static std::optional<LogFilter> parse(std::string_view text);
  // The variable's content (absent when unset) when it parses as a whole and is valid UTF-8, else
  // `fallback` parsed (which must parse).
  static LogFilter from_variable(const std::optional<std::string>& value, std::string_view fallback);

  // The most specific directive whose target begins the event's target decides; among equally
  // specific ones the later.
  LogLevel level_for(std::string_view target) const;
  bool enabled(std::string_view target, LogLevel level) const {
    return level != LogLevel::Off && level <= level_for(target);
  }
  LogLevel max_level() const;
  // No directive at all ("", ","): every event is off.
  bool empty() const { return directives_.empty(); }
  // Directives of `other` after this one's (so they win ties).
  void append(const LogFilter& other);

 private:
  std::vector<Directive> directives_;
};

// Colour escapes go to a terminal only, and never when NO_COLOR holds a non-empty value
// (`no_color_value` is its content, null when unset).
bool log_colour_enabled(const char* no_color_value, bool is_terminal);

}  // namespace torvi::util
