// Small text helpers shared by the command line's handlers and the boot.
#pragma once

#include <string_view>

namespace torvi::profile::cluster {

// `s` without leading and trailing ASCII white space.
inline std::string_view trim_ws(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace torvi::profile::cluster
