// Wall-clock helpers. Times before the Unix epoch read as 0.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torvi::util {

// UTC in RFC 3339 form with microseconds and a numeric offset:
// "2024-01-02T03:04:05.123456+00:00".
std::string format_rfc3339_micros(std::chrono::system_clock::time_point t);
std::string now_rfc3339_micros();

// A point in time: whole seconds since the Unix epoch (negative before it) and the nanoseconds
// into that second. Ordered by time.
struct UnixInstant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  auto operator<=>(const UnixInstant&) const = default;
};

// Reads an RFC 3339 date-time, "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", strictly: every
// field its exact number of digits and in range (the day for its month and year), "T" and "Z" in
// either case, at least one fraction digit after a ".", nothing before or after. Fraction digits
// past the ninth are read and dropped. A leap second (:60) reads as the next minute's first
// second. None when the text is not such a date-time.
std::optional<UnixInstant> parse_rfc3339(std::string_view text);

std::uint64_t unix_millis(std::chrono::system_clock::time_point t);
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);
std::uint64_t unix_millis_now();
std::uint64_t unix_seconds_now();

}  // namespace torvi::util
