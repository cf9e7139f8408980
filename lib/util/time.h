// Wall-clock helpers. Times before the Unix epoch read as 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace torvi::util {

// UTC in RFC 3339 form with microseconds and a numeric offset:
// "2024-01-02T03:04:05.123456+00:00".
std::string format_rfc3339_micros(std::chrono::system_clock::time_point t);
std::string now_rfc3339_micros();

std::uint64_t unix_millis(std::chrono::system_clock::time_point t);
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);
std::uint64_t unix_millis_now();
std::uint64_t unix_seconds_now();

}  // namespace torvi::util
