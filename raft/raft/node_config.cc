/*
 * Turns an environment string into a snapshot threshold, with rejected input giving the default
 * instead of an error, and draws random starts for proposal ids.
 */
#include "raft/raft/node_config.h"

#include <sys/random.h>

#include <charconv>
#include <cstdlib>
#include <random>

#include "lib/transport_primitives/unicode_trim.h"
#include "lib/wire/utf8.h"

namespace torvi::raft {
std::uint64_t parse_snapshot_threshold(std::optional<std::string_view> value) {
  if (!value) return kDefaultSnapshotThreshold;
  std::string_view v = transport_primitives::trim_unicode_whitespace(*value);
  // from_chars accepts no leading plus, so one is dropped here; a second, as in "++7", fails the
  // digit check.
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return kDefaultSnapshotThreshold;
  for (char c : v) {
    if (c < '0' || c > '9') return kDefaultSnapshotThreshold;
  }
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // Digits alone can still overflow: 99999999999999999999 exceeds 64 bits and sets ec.
  if (ec != std::errc() || end != v.data() + v.size()) return kDefaultSnapshotThreshold;
  return out;
}

std::uint64_t snapshot_threshold_from_env() {
  const char* raw = std::getenv(kSnapshotThresholdEnv);
  if (raw == nullptr) return kDefaultSnapshotThreshold;
  std::string_view v(raw);
  if (!wire::is_valid_utf8(v)) return kDefaultSnapshotThreshold;
  return parse_snapshot_threshold(v);
}

std::uint64_t random_proposal_id_start() {
  std::uint64_t v = 0;
  if (getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v)) return v;
  // Reached when getrandom fails or returns fewer than eight bytes; two draws then fill the upper
  // and lower halves.
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace torvi::raft
