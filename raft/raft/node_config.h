// The configuration record of a zone's consensus node and the values read from the environment at
// each construction.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvi::raft {

struct ZoneRaftConfig {
  // Node ids of the other founders named at zone creation (this node excluded). With peers the zone
  // is founded with all of them as voters; without, with this node alone.
  std::vector<std::uint64_t> peers;
  // This node's advertised "host:port": the context of its own AddNode entry.
  std::string self_address;
  std::chrono::nanoseconds tick_interval = std::chrono::milliseconds(10);
  // The daemon's one node id (".node_id", as in its certificate); never 0.
  std::uint64_t node_id = 0;
  std::uint64_t election_tick = 10;
  std::uint64_t heartbeat_tick = 3;
  std::uint64_t max_size_per_msg = 1048576;
  std::uint64_t max_inflight_msgs = 256;
  // Election priority -1 and no replication log.
  bool passive = false;
  // Reopening, joining, or a zone named by a peer's message: no membership check, no bootstrap.
  bool skip_bootstrap = false;
};

inline constexpr std::uint64_t kDefaultSnapshotThreshold = 8192;
inline constexpr const char* kSnapshotThresholdEnv = "TORVI_SC_SNAPSHOT_THRESHOLD";

// Entries between snapshots from the variable's value (none: unset or not UTF-8): blanks trimmed,
// a decimal u64 with an optional "+"; anything else gives 8192; 0 is kept.
std::uint64_t parse_snapshot_threshold(std::optional<std::string_view> value);
// Reads TORVI_SC_SNAPSHOT_THRESHOLD now.
std::uint64_t snapshot_threshold_from_env();

// Where a construction's proposal ids begin: a fresh random 64-bit value each time, so that a
// waiter of an earlier life of this node (or of a deposed leader) is never matched with another
// entry's result by a reused id.
std::uint64_t random_proposal_id_start();

}  // namespace torvi::raft
