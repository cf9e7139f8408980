#include "lib/util/time.h"

#include <cstdio>

namespace torvi::util {

using namespace std::chrono;

std::string format_rfc3339_micros(system_clock::time_point t) {
  const auto us = time_point_cast<microseconds>(t);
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

std::uint64_t unix_millis(system_clock::time_point t) {
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t unix_seconds(system_clock::time_point t) {
  const auto s = duration_cast<seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t unix_millis_now() { return unix_millis(system_clock::now()); }
std::uint64_t unix_seconds_now() { return unix_seconds(system_clock::now()); }

}  // namespace torvi::util
