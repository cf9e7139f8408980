// The network tasks of eventually consistent (EC) replication: one pushes a batch of EC log
// entries to a peer (ReplicateEntries), the other sends a peer that fell behind the compacted log
// this node's whole EC state (SnapshotEcState). Each runs under an overall limit (2 s and 30 s)
// that cancels the dial or call in flight and waits for it, and reports exactly one EcCompletion:
// the sequence the peer acknowledged, or the failure's text. Neither retries; back-off is the
// loop's.
#pragma once

#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/rt/doorbell.h"
#include "raft/raft/node.h"
#include "raft/raft/replication_log.h"
#include "raft/transport/ec_schedule.h"
#include "raft/transport/message_send.h"
#include "raft/transport/peer_client.h"
#include "raft/transport/transport_settings.h"

namespace torvi::raft {

using CompletionSender = rt::NoticeQueue<EcCompletion>::Sender;

struct EcReplicationJob {
  std::shared_ptr<PeerClientPool> pool;
  std::string zone_id;
  std::uint64_t self_id = 0;
  std::uint64_t peer_id = 0;
  transport_primitives::PeerAddress address;
  std::vector<ReplicationEntry> entries;
  CompletionSender completions;
  TransportSettings settings;
  std::shared_ptr<ReportedOnce> oversize_reported;
};

struct EcSnapshotJob {
  std::shared_ptr<PeerClientPool> pool;
  std::string zone_id;
  std::uint64_t self_id = 0;
  std::uint64_t peer_id = 0;
  transport_primitives::PeerAddress address;
  std::shared_ptr<LockedStateMachine> state_machine;
  std::uint64_t covering_seq = 0;
  CompletionSender completions;
  TransportSettings settings;
  std::shared_ptr<ReportedOnce> oversize_reported;
};

asio::awaitable<void> run_ec_replication(EcReplicationJob job);
asio::awaitable<void> run_ec_snapshot(EcSnapshotJob job);

// Start each on its own strand of `executor`; fire and forget.
void spawn_ec_replication(const asio::any_io_executor& executor, EcReplicationJob job);
void spawn_ec_snapshot(const asio::any_io_executor& executor, EcSnapshotJob job);

}  // namespace torvi::raft
