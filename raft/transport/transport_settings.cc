/*
 * Turns the text of an environment variable into a retention count, with the default standing in
 * for whatever is not a positive decimal number.
 */
#include "raft/transport/transport_settings.h"

#include <charconv>
#include <cstdlib>

namespace torvi::raft {

std::uint64_t parse_ec_wal_retention(std::optional<std::string_view> value) {
  if (!value) return kDefaultEcWalRetention;
  std::string_view digits = *value;
  // std::from_chars takes no leading plus, so one is dropped first: "+5" gives 5, while "++5"
  // fails the digit check below.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefaultEcWalRetention;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultEcWalRetention;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n == 0) return kDefaultEcWalRetention;
  return n;
}

std::uint64_t ec_wal_retention_from_env() {
  const char* v = std::getenv(kEcWalRetentionEnv);
  return parse_ec_wal_retention(v ? std::optional<std::string_view>(v) : std::nullopt);
}

}  // namespace torvi::raft
