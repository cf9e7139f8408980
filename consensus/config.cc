/*
 * Checks a Config's limits in turn and returns the first broken one as a ConfigInvalid error whose
 * text names the rule, leaving the Config unchanged.
 */
#include "consensus/config.h"

#include <fmt/format.h>

namespace torvi::consensus {

std::expected<void, Error> Config::validate() const {
  auto bad = [](std::string t) { return std::unexpected(Error::make(Error::Kind::ConfigInvalid, std::move(t))); };
  if (id == 0) return bad("invalid node id");
  if (heartbeat_tick == 0) return bad("heartbeat tick must greater than 0");
  if (election_tick <= heartbeat_tick) return bad("election tick must be greater than heartbeat tick");
  // The bounds are compared after their zero defaults are resolved: with election_tick 10 and both
  // bounds 0, lo is 10 and hi is 20, which passes. A max of 10 fails, since [10, 10) holds no
  // timeout.
  uint64_t lo = min_election_ticks();
  uint64_t hi = max_election_ticks();
  if (lo < election_tick)
    return bad(fmt::format("min election tick {} must not be less than election_tick {}", lo, election_tick));
  if (lo >= hi) return bad(fmt::format("min election tick {} should be less than max election tick {}", lo, hi));
  if (max_inflight_msgs == 0) return bad("max inflight messages must be greater than 0");
  if (read_only_option == ReadOnlyOption::LeaseBased && !check_quorum)
    return bad("read_only_option == LeaseBased requires check_quorum == true");
  if (max_uncommitted_size < max_size_per_msg)
    return bad("max uncommitted size should greater than max_size_per_msg");
  return {};
}

}  // namespace torvi::consensus
