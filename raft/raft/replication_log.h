// The write-ahead log of a zone's eventually consistent writes, held in the zone's `sm` file beside
// the state machine's tables: entries keyed by an 8-byte big-endian sequence number, plus the next
// sequence number, the replicated watermark and the earliest sequence number still held. The
// per-zone loop drains it to find what to send, raises the watermark as peers acknowledge, and
// compacts it. Nothing in this system appends to it: its rows are those the file already holds.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "raft/raft/error.h"
#include "raft/raft/positional.h"
#include "raft/storage/vesk_store.h"

namespace torvi::raft {

// One held entry: the command bytes, the writer's timestamp and origin node, under its sequence
// number.
struct ReplicationEntry {
  std::uint64_t seq = 0;
  ByteString command;
  std::uint64_t timestamp = 0;
  std::uint64_t node_id = 0;
  bool operator==(const ReplicationEntry&) const = default;
};

class ReplicationLog {
 public:
  static constexpr std::string_view kLogTable = "ec_replication_log";
  static constexpr std::string_view kMetaTable = "ec_replication_meta";

  // Opens (creating when absent) both tables of `store` and loads the three counters; a counter
  // that is absent or not 8 bytes long reads as its default (next 1, watermark 0, earliest 1).
  static std::expected<ReplicationLog, RaftError> open(const VeskStore& store, std::uint64_t local_node_id);

  // Every entry from the earliest held up to next_seq - 1, ascending, read in one read
  // transaction; entries at or below the watermark are included. Nothing is removed. One record
  // that does not decode fails the whole drain.
  std::expected<std::vector<ReplicationEntry>, RaftError> drain_unreplicated() const;
  // Raises the watermark to `seq` and writes it through; a lower or equal `seq` does nothing. On a
  // write failure the raised value stays in memory.
  std::expected<void, RaftError> advance_watermark(std::uint64_t seq);
  // Drops every held entry up to and including `up_to` (each key its own transaction), then
  // raises the earliest sequence number past it; answers how many rows were removed. `up_to`
  // below the earliest does nothing.
  std::expected<std::uint64_t, RaftError> compact(std::uint64_t up_to);

  std::uint64_t next_seq() const { return next_seq_; }
  std::uint64_t replicated_watermark() const { return replicated_watermark_; }
  std::uint64_t earliest_seq() const { return earliest_seq_; }

 private:
  ReplicationLog(std::shared_ptr<vesk::Database> db, VeskTree log, VeskTree meta, std::uint64_t local_node_id)
      : db_(std::move(db)), log_(std::move(log)), meta_(std::move(meta)), local_node_id_(local_node_id) {}

  std::shared_ptr<vesk::Database> db_;
  VeskTree log_;
  VeskTree meta_;
  std::uint64_t next_seq_ = 1;
  std::uint64_t replicated_watermark_ = 0;
  std::uint64_t earliest_seq_ = 1;
  std::uint64_t local_node_id_ = 0;
};

// The stored record of one entry: command length (8 bytes, little-endian), command bytes,
// timestamp, origin node id (8 bytes each, little-endian); bytes after it are ignored.
PositionalResult<ReplicationEntry> decode_replication_record(std::uint64_t seq, std::span<const std::uint8_t> value);

}  // namespace torvi::raft
