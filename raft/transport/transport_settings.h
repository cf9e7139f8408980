// The timings and limits of a zone's transport loop and of the network tasks it starts, in one
// record whose defaults are the daemon's; tests shorten them. Every timed rule of the loop takes
// its `now` as an argument and its durations from here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "raft/proto/zone_services.h"
#include "raft/raft/burst_gather.h"

namespace torvi::raft {

struct TransportSettings {
  // A voter counts as unreachable once its run of delivery failures has lasted this long ...
  std::chrono::nanoseconds quorum_unreachable_after = std::chrono::seconds(5);
  // ... and a run ends when its latest failure is more than this old.
  std::chrono::nanoseconds quorum_run_ends_after = std::chrono::seconds(10);
  // Per-peer wait after an eventually consistent task failed: doubled from the initial value on
  // each failure (so the first retry waits twice the initial value), capped at the maximum.
  std::chrono::nanoseconds ec_backoff_initial = std::chrono::milliseconds(100);
  std::chrono::nanoseconds ec_backoff_max = std::chrono::seconds(10);
  // Overall limit of one consensus message delivery (dial and call).
  std::chrono::nanoseconds send_limit = std::chrono::seconds(30);
  // Deadline every peer call carries.
  std::chrono::nanoseconds request_deadline = std::chrono::seconds(10);
  // Overall limits of an eventually consistent batch and of an eventually consistent snapshot.
  std::chrono::nanoseconds ec_replication_limit = std::chrono::seconds(2);
  std::chrono::nanoseconds ec_snapshot_limit = std::chrono::seconds(30);
  // Consensus messages in flight per peer and zone (the consensus node's in-flight window); more
  // fail at once as undelivered.
  std::size_t peer_in_flight_cap = 256;
  // Entries in one eventually consistent batch.
  std::size_t ec_batch_limit = 500;
  // Largest request a peer's transport routes accept; larger ones are refused before sending.
  std::size_t max_message_bytes = proto::kZoneTransportMaxMessageBytes;
  // A zone whose log storage has failed every Ready for this long stops (its loop ends): the
  // storage engine refuses every write after an I/O error until the files are opened again, so
  // only the owner's reopen can bring the zone back.
  std::chrono::nanoseconds storage_failure_limit = std::chrono::seconds(5);
  // Gathering a burst into one Ready (see BurstGather in raft/raft/burst_gather.h).
  std::chrono::nanoseconds burst_gather_quiet = BurstGather{}.quiet;
  std::chrono::nanoseconds burst_gather_limit = BurstGather{}.limit;
  std::size_t burst_gather_max_messages = BurstGather{}.max_messages;
};

inline constexpr std::uint64_t kDefaultEcWalRetention = 10000;
inline constexpr const char* kEcWalRetentionEnv = "TORVI_EC_WAL_RETENTION";

// Sequences the eventually consistent log keeps behind its head, from the variable's value (none:
// unset): a decimal u64 with at most one leading "+" and nothing else; anything else, overflow or
// 0 gives 10000.
std::uint64_t parse_ec_wal_retention(std::optional<std::string_view> value);
// Reads TORVI_EC_WAL_RETENTION now.
std::uint64_t ec_wal_retention_from_env();

}  // namespace torvi::raft
