/*
 * Converts between system clock time points, RFC 3339 text and Unix counts. Formatting splits a
 * time into a calendar day and a time of day and prints both in UTC. Parsing walks the text once
 * from left to right: small helpers share a position, advance it only on a match, and the first
 * mismatch ends the parse with no value. The fields are then checked as a date and folded into
 * seconds since the epoch, less the offset.
 */
#include "lib/util/time.h"

#include <cstdio>

namespace torvi::util {

using namespace std::chrono;

std::string format_rfc3339_micros(system_clock::time_point t) {
  const auto us = time_point_cast<microseconds>(t);
  // Rounds down, not toward zero, so a time before the epoch keeps a non-negative time of day: one
  // second before it is day -1 at 23:59:59.
  const auto day = floor<days>(us);
  const year_month_day ymd{day};
  const hh_mm_ss hms{us - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02lld.%06lld+00:00",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()),
                static_cast<long long>(hms.subseconds().count()));
  return buf;
}

std::string now_rfc3339_micros() { return format_rfc3339_micros(system_clock::now()); }

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Exactly `n` digits at `pos`, advancing past them.
std::optional<int> digits(std::string_view s, std::size_t& pos, std::size_t n) {
  // Cannot wrap: pos moves only past characters already checked, so it never exceeds the size.
  if (s.size() - pos < n) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  pos += n;
  return v;
}

bool expect(std::string_view s, std::size_t& pos, char a, char b = '\0') {
  // A b of '\0' means there is no alternative character. On failure pos stays put, so the caller
  // can try another form at the same place.
  if (pos >= s.size() || (s[pos] != a && (b == '\0' || s[pos] != b))) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<UnixInstant> parse_rfc3339(std::string_view s) {
  std::size_t pos = 0;
  const auto year = digits(s, pos, 4);
  if (!year || !expect(s, pos, '-')) return std::nullopt;
  const auto month = digits(s, pos, 2);
  if (!month || !expect(s, pos, '-')) return std::nullopt;
  const auto day = digits(s, pos, 2);
  if (!day || !expect(s, pos, 'T', 't')) return std::nullopt;
  const auto hour = digits(s, pos, 2);
  if (!hour || !expect(s, pos, ':')) return std::nullopt;
  const auto minute = digits(s, pos, 2);
  if (!minute || !expect(s, pos, ':')) return std::nullopt;
  const auto second = digits(s, pos, 2);
  if (!second) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    while (pos < s.size() && is_digit(s[pos])) {
      if (pos - first < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
      ++pos;
    }
    const std::size_t n = pos - first;
    if (n == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" leaves nanos at 5 with n = 1, and eight
    // multiplications make it 500000000.
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
  }

  std::int64_t offset = 0;  // seconds east of UTC
  if (expect(s, pos, 'Z', 'z')) {
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool east = s[pos] == '+';
    ++pos;
    const auto oh = digits(s, pos, 2);
    if (!oh || !expect(s, pos, ':')) return std::nullopt;
    const auto om = digits(s, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = (east ? 1 : -1) * (std::int64_t{*oh} * 3600 + std::int64_t{*om} * 60);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  const year_month_day ymd{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                           std::chrono::day{static_cast<unsigned>(*day)}};
  // Must come before the sys_days conversion, which would turn 2023-02-29 into March 1 instead of
  // refusing it.
  if (!ymd.ok()) return std::nullopt;
  const std::int64_t days_since_epoch = sys_days{ymd}.time_since_epoch().count();
  // A second of 60 needs no special case, as the sum simply carries into the next minute.
  const std::int64_t local = days_since_epoch * 86400 + std::int64_t{*hour} * 3600 + std::int64_t{*minute} * 60 + *second;
  return UnixInstant{.seconds = local - offset, .nanos = nanos};
}

std::uint64_t unix_millis(system_clock::time_point t) {
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // A negative count cast to unsigned would become a huge time, so it is clamped first.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t unix_seconds(system_clock::time_point t) {
  const auto s = duration_cast<seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t unix_millis_now() { return unix_millis(system_clock::now()); }
std::uint64_t unix_seconds_now() { return unix_seconds(system_clock::now()); }

}  // namespace torvi::util
