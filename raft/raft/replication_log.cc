/*
 * Reads, tracks and trims a log of replication records held in one table, with its counters in a
 * second. Opening loads the counters into memory, and the other methods take their bounds from
 * those copies: a drain reads from earliest_seq_ up to but not including next_seq_, and a
 * compaction deletes from the front and then moves earliest_seq_ up. The watermark is kept apart
 * and limits neither of them. Changed counters are written to the meta table, so a later open
 * continues from them.
 */
#include "raft/raft/replication_log.h"

#include <spdlog/spdlog.h>

#include <array>

#include "vesk/db.h"
#include "vesk/transactions.h"

namespace torvi::raft {

namespace {

constexpr std::string_view kNextSeq = "__next_seq__";
constexpr std::string_view kWatermark = "__replicated_watermark__";
constexpr std::string_view kEarliest = "__earliest_seq__";

// Most significant byte first, so comparing keys byte by byte orders them as numbers: 255 ends in
// 00 ff and sorts before 256, which ends in 01 00. The range reads below rely on this.
std::array<std::uint8_t, 8> be64(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  return out;
}

std::optional<std::uint64_t> read_be64(std::span<const std::uint8_t> b) {
  if (b.size() != 8) return std::nullopt;
  std::uint64_t v = 0;
  for (auto c : b) v = (v << 8) | c;
  return v;
}

std::expected<std::uint64_t, RaftError> load_counter(const VeskTree& meta, std::string_view key,
                                                     std::uint64_t fallback) {
  // The result has two layers: the outer one tells whether the read failed, which is passed on,
  // and the inner one whether the key exists, which is no error.
  auto v = meta.get(key_bytes(key));
  if (!v) return std::unexpected(RaftError::from(v.error()));
  if (!*v) return fallback;
  return read_be64(**v).value_or(fallback);
}

}  // namespace

// The sequence number comes from the caller because it is the row's key and not part of the value.
// Fields are read in stored order, each starting where the last one stopped, so a value cut short
// fails at the first field it cannot fill.
PositionalResult<ReplicationEntry> decode_replication_record(std::uint64_t seq, std::span<const std::uint8_t> value) {
  PositionalReader r(value);
  ReplicationEntry e;
  e.seq = seq;
  auto command = r.bytes();
  if (!command) return std::unexpected(command.error());
  e.command = std::move(*command);
  auto ts = r.u64();
  if (!ts) return std::unexpected(ts.error());
  auto node = r.u64();
  if (!node) return std::unexpected(node.error());
  e.timestamp = *ts;
  e.node_id = *node;
  return e;
}

std::expected<ReplicationLog, RaftError> ReplicationLog::open(const VeskStore& store, std::uint64_t local_node_id) {
  auto log = store.tree(kLogTable);
  if (!log) return std::unexpected(RaftError::from(log.error()));
  auto meta = store.tree(kMetaTable);
  if (!meta) return std::unexpected(RaftError::from(meta.error()));
  // Built before the counters are loaded, as they are read through its own meta_ handle. A failed
  // load returns the error, so no caller gets a log with just some counters set.
  ReplicationLog out(store.database(), std::move(*log), std::move(*meta), local_node_id);
  auto next = load_counter(out.meta_, kNextSeq, 1);
  if (!next) return std::unexpected(next.error());
  auto watermark = load_counter(out.meta_, kWatermark, 0);
  if (!watermark) return std::unexpected(watermark.error());
  auto earliest = load_counter(out.meta_, kEarliest, 1);
  if (!earliest) return std::unexpected(earliest.error());
  out.next_seq_ = *next;
  out.replicated_watermark_ = *watermark;
  out.earliest_seq_ = *earliest;
  spdlog::debug("ReplicationLog initialized next_seq={} replicated_watermark={} earliest_seq={} local_node_id={}",
                out.next_seq_, out.replicated_watermark_, out.earliest_seq_, out.local_node_id_);
  return out;
}

std::expected<std::vector<ReplicationEntry>, RaftError> ReplicationLog::drain_unreplicated() const {
  std::vector<ReplicationEntry> out;
  // A new store has 1 for both, and the inclusive range below would run backwards from 1 to 0.
  // This return also keeps next_seq_ - 1 from wrapping when next_seq_ is 0.
  if (earliest_seq_ >= next_seq_) return out;
  // Engine failures carry the engine's own text here, without the table layer's prefixes.
  auto tx = db_->begin_read();
  if (!tx) return std::unexpected(RaftError::storage(tx.error().to_string()));
  auto table = (*tx)->open_table(vesk::TableDefinition::bytes(std::string(kLogTable)));
  if (!table) return std::unexpected(RaftError::storage(table.error().to_string()));
  const auto from = be64(earliest_seq_);
  // Both ends are included, so the upper one is one below next_seq_: earliest 2 and next 4 read
  // entries 2 and 3.
  const auto to = be64(next_seq_ - 1);
  auto range = table->range(vesk::KeyRange::between_inclusive(from, to));
  if (!range) return std::unexpected(RaftError::storage(range.error().to_string()));
  for (;;) {
    auto row = range->next();
    if (!row) return std::unexpected(RaftError::storage(row.error().to_string()));
    if (!*row) break;
    const std::uint64_t seq = read_be64((*row)->key.value()).value_or(0);
    auto entry = decode_replication_record(seq, (*row)->value.value());
    if (!entry) return std::unexpected(RaftError::from(entry.error()));
    out.push_back(std::move(*entry));
  }
  return out;
}

std::expected<void, RaftError> ReplicationLog::advance_watermark(std::uint64_t seq) {
  if (seq <= replicated_watermark_) return {};
  const std::uint64_t old = replicated_watermark_;
  replicated_watermark_ = seq;
  if (auto w = meta_.set(key_bytes(kWatermark), be64(seq)); !w) return std::unexpected(RaftError::from(w.error()));
  spdlog::debug("Replicated watermark advanced old={} new={}", old, seq);
  return {};
}

std::expected<std::uint64_t, RaftError> ReplicationLog::compact(std::uint64_t up_to) {
  // Returns before any table access, so repeating a compaction writes nothing and the range below
  // is never reversed.
  if (up_to < earliest_seq_) return 0;
  const std::uint64_t from = earliest_seq_;
  // Only keys that are present need a delete: walking every number of a wide range one commit at
  // a time could run for ever, with the same outcome.
  std::vector<ByteString> present;
  const auto lo = be64(from);
  const auto hi = be64(up_to);
  {
    // The transaction, table and range live only inside this block. Keys are copied out with
    // to_vector, so they outlast it and the deletes run after it has ended.
    auto tx = db_->begin_read();
    if (!tx) return std::unexpected(RaftError::from(StorageError::transaction(std::move(tx.error()))));
    auto table = (*tx)->open_table(vesk::TableDefinition::bytes(std::string(kLogTable)));
    if (!table) {
      // A table that does not exist has no rows to delete: present stays empty and the earliest
      // number still moves up.
      if (table.error().kind() != vesk::TableError::Kind::TableDoesNotExist) {
        return std::unexpected(RaftError::from(StorageError::table(std::move(table.error()))));
      }
    } else {
      auto range = table->range(vesk::KeyRange::between_inclusive(lo, hi));
      if (!range) return std::unexpected(RaftError::from(StorageError::storage(std::move(range.error()))));
      for (;;) {
        auto row = range->next();
        if (!row) return std::unexpected(RaftError::from(StorageError::storage(std::move(row.error()))));
        if (!*row) break;
        present.push_back((*row)->key.to_vector());
      }
    }
  }
  std::uint64_t deleted = 0;
  for (const auto& key : present) {
    auto removed = log_.remove(key);
    if (!removed) return std::unexpected(RaftError::from(removed.error()));
    if (*removed) ++deleted;
  }
  // Raised after the deletes, so a delete that fails leaves the old bound and a repeat covers the
  // same range again. compact(5) gives 6; at UINT64_MAX adding 1 would wrap to 0, so the value
  // stays at the maximum.
  earliest_seq_ = up_to == UINT64_MAX ? up_to : up_to + 1;
  if (auto w = meta_.set(key_bytes(kEarliest), be64(earliest_seq_)); !w) {
    return std::unexpected(RaftError::from(w.error()));
  }
  spdlog::debug("WAL compacted from={} to={} deleted={}", from, up_to, deleted);
  return deleted;
}

}  // namespace torvi::raft
