// Scheduling of a zone's eventually consistent (EC) replication: the per-peer records the loop
// keeps (acknowledged sequence, back-off, snapshot need, one task at a time), how finished tasks
// change them, which peer gets a batch, a snapshot or nothing on each pass, the majority
// watermark, and trimming of the EC log. The network tasks themselves are in ec_tasks.h; this
// part takes `now` as an argument and starts nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/transport_primitives/peer_address.h"
#include "raft/raft/replication_log.h"
#include "raft/transport/transport_settings.h"

namespace torvi::raft {

using EcClock = std::chrono::steady_clock;

struct PeerReplicationState {
  std::uint64_t acked = 0;
  std::chrono::nanoseconds backoff{0};
  EcClock::time_point next_attempt{};
  bool needs_snapshot = false;
  bool in_flight = false;
};

using ReplicationStates = std::unordered_map<std::uint64_t, PeerReplicationState>;

// The outcome of one EC task: the sequence the peer acknowledged, or the failure's text.
struct EcCompletion {
  std::uint64_t peer_id = 0;
  std::expected<std::uint64_t, std::string> outcome;
};

// The highest sequence that a majority of `voters` holds. This node counts as holding everything,
// but only when it is itself a voter: then k = n / 2 peer voters must reach the value (none for a
// lone voter that is this node: the loop moves the watermark to the head itself), otherwise
// n / 2 + 1. Peers without a record count for nothing; a selected value of 0 is none.
std::optional<std::uint64_t> compute_ec_watermark(const ReplicationStates& states,
                                                  std::span<const std::uint64_t> voters, std::uint64_t self_id);

struct EcSendTask {
  std::uint64_t peer_id = 0;
  transport_primitives::PeerAddress address;
  std::vector<ReplicationEntry> entries;
};

struct EcSnapshotTarget {
  std::uint64_t peer_id = 0;
  transport_primitives::PeerAddress address;
};

// What one pass decided to start; the covering sequence goes with every snapshot.
struct EcPass {
  std::vector<EcSendTask> sends;
  std::vector<EcSnapshotTarget> snapshots;
  std::uint64_t covering_seq = 0;
};

class EcScheduler {
 public:
  EcScheduler(const TransportSettings& settings, std::uint64_t wal_retention)
      : backoff_initial_(settings.ec_backoff_initial),
        backoff_max_(settings.ec_backoff_max),
        batch_limit_(settings.ec_batch_limit),
        wal_retention_(wal_retention) {}

  // Folds one finished task into its peer's record (ignored when the peer has none): success
  // raises `acked` and resets the back-off; failure doubles it (capped) and delays the peer.
  void handle_completion(const EcCompletion& completion, EcClock::time_point now);

  // One pass: records for new peers, the batches and snapshots to start (their peers marked in
  // flight), the watermark and the log's trim. `peers` is a copy of the peer map.
  EcPass plan(ReplicationLog& log, const std::vector<std::pair<std::uint64_t, transport_primitives::PeerAddress>>& peers,
              std::span<const std::uint64_t> voters, std::uint64_t self_id, EcClock::time_point now);

  const ReplicationStates& states() const { return states_; }
  ReplicationStates& states() { return states_; }
  // Whether the last pass had nothing to do (no entry held, no peer behind the log's start), so
  // that no later pass can start anything until the log or the peers change. True before any pass.
  bool idle() const { return idle_; }
  std::uint64_t wal_retention() const { return wal_retention_; }

 private:
  std::chrono::nanoseconds backoff_initial_;
  std::chrono::nanoseconds backoff_max_;
  std::size_t batch_limit_;
  std::uint64_t wal_retention_;
  ReplicationStates states_;
  bool idle_ = true;
};

}  // namespace torvi::raft
