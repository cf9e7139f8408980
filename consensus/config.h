#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <string_view>

#include "consensus/error.h"

namespace torvi::consensus {

enum class ReadOnlyOption {
  // The leader confirms its leadership with a quorum of heartbeats before answering a read.
  Safe,
  // The leader answers from its lease; only sound with check_quorum and bounded clock drift.
  LeaseBased,
};

enum class LogLevel { Debug, Info, Warn };

// Receives the library's log lines; the default drops them.
using Logger = std::function<void(LogLevel, std::string_view)>;

struct Config {
  uint64_t id = 0;
  uint64_t election_tick = 10;
  uint64_t heartbeat_tick = 3;
  uint64_t applied = 0;
  uint64_t max_size_per_msg = 1024 * 1024;
  uint64_t max_inflight_msgs = 256;
  // 0 means election_tick and 2 * election_tick; the randomized timeout lies in [min, max).
  uint64_t min_election_tick = 0;
  uint64_t max_election_tick = 0;
  // 0, or -1 for a passive node; carried in vote requests, otherwise unused.
  int64_t priority = 0;
  uint64_t max_uncommitted_size = std::numeric_limits<uint64_t>::max();
  uint64_t max_committed_size_per_ready = std::numeric_limits<uint64_t>::max();
  bool check_quorum = false;
  bool pre_vote = false;
  ReadOnlyOption read_only_option = ReadOnlyOption::Safe;
  bool skip_bcast_commit = false;
  // Accepted for compatibility; appends are never merged.
  bool batch_append = false;
  Logger logger;

  uint64_t min_election_ticks() const { return min_election_tick == 0 ? election_tick : min_election_tick; }
  uint64_t max_election_ticks() const { return max_election_tick == 0 ? 2 * election_tick : max_election_tick; }

  std::expected<void, Error> validate() const;
};

}  // namespace torvi::consensus
