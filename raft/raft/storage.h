// RaftStorage: a zone's durable consensus log in its `raft.vesk` file. Table `raft_entries` holds
// each entry under its index (8 bytes, big-endian); table `raft_state` holds the hard state, the
// membership, the first index still held and the latest snapshot, each under its ASCII name.
//
// `raft_state` also holds, under "member_addresses", where each other member of the zone was last
// known to listen (one "id@address" line per member): the log entries that carried those addresses
// are compacted away, and a node restarted from its own directory must still reach every member.
//
// Writers keep the log contiguous: an append drops every stored index above its last entry in the
// same transaction, and compacting deletes entries and raises the first index in one transaction,
// so a crash leaves either the old or the new log, never a mix. The per-Ready form writes a
// Ready's entries and hard state with one commit (one sync).
//
// The consensus library keeps a reference to its storage, so a RaftStorage never moves: it is made
// on the heap and handed out behind a unique_ptr.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "consensus/records.h"
#include "consensus/storage.h"
#include "raft/raft/error.h"
#include "raft/storage/vesk_store.h"

namespace torvi::raft {

class RaftStorage final : public consensus::Storage {
 public:
  // Opens (creating as needed) `raft.vesk` in the zone's raft directory.
  static std::expected<std::unique_ptr<RaftStorage>, RaftError> open(const std::filesystem::path& raft_dir);
  // Makes both tables and writes the first index 1 when none is stored.
  static std::expected<std::unique_ptr<RaftStorage>, RaftError> create(VeskStore store);

  RaftStorage(const RaftStorage&) = delete;
  RaftStorage& operator=(const RaftStorage&) = delete;
  RaftStorage(RaftStorage&&) = delete;
  RaftStorage& operator=(RaftStorage&&) = delete;

  // ---- reads with the zone's own errors (also what the offline doctor reports) ----
  // The lowest index the log may hold; 1 when none is stored; "invalid first_index" unless 8 bytes.
  std::expected<std::uint64_t, RaftError> first_index_impl() const;
  // The highest stored index, or first index - 1 when no entry is stored. A failed read is an error,
  // never a shorter log.
  std::expected<std::uint64_t, RaftError> last_index_impl() const;
  std::expected<consensus::RaftState, RaftError> initial_state_impl() const;
  std::expected<std::optional<consensus::Entry>, RaftError> get_entry(std::uint64_t index) const;
  std::expected<consensus::ConfState, RaftError> conf_state() const;
  // Node id to address text of the zone's other members, as last recorded; empty when none is.
  // Lines that do not read as "id@address" are skipped: the table is a hint, never a reason to
  // refuse the zone.
  std::expected<std::map<std::uint64_t, std::string>, RaftError> member_addresses() const;

  // ---- writes ----
  std::expected<void, RaftError> set_conf_state(const consensus::ConfState& cs);
  std::expected<void, RaftError> set_member_addresses(
      const std::map<std::uint64_t, std::string>& addresses);
  std::expected<void, RaftError> set_hard_state(const consensus::HardState& hs);
  // Stores the entries under their indexes and removes every stored index above the last of them,
  // in one transaction. An empty list still commits (an empty transaction).
  std::expected<void, RaftError> append(const std::vector<consensus::Entry>& entries);
  // Persists what one Ready hands over, entries (as append) and the hard state when present, in one
  // transaction; with neither there is nothing to write and nothing is committed.
  std::expected<void, RaftError> persist_ready(const std::vector<consensus::Entry>& entries,
                                               const std::optional<consensus::HardState>& hs);
  // Drops the entries below `compact_index` and makes it the first index, in one transaction; an
  // index not above the first index changes nothing.
  std::expected<void, RaftError> compact(std::uint64_t compact_index);
  // Stores a snapshot made here and raises the hard state's commit and term to it.
  std::expected<void, RaftError> store_snapshot(const consensus::Snapshot& snap);
  // Replaces the whole log by a snapshot received from the leader: first index = its index + 1,
  // no entries, its membership, the hard state raised to it.
  std::expected<void, RaftError> apply_snapshot(const consensus::Snapshot& snap);

  // ---- the consensus library's storage interface ----
  std::expected<consensus::RaftState, consensus::StorageError> initial_state() const override;
  std::expected<std::vector<consensus::Entry>, consensus::StorageError> entries(
      std::uint64_t low, std::uint64_t high, std::optional<std::uint64_t> max_bytes) const override;
  std::expected<std::uint64_t, consensus::StorageError> term(std::uint64_t i) const override;
  std::expected<std::uint64_t, consensus::StorageError> first_index() const override;
  std::expected<std::uint64_t, consensus::StorageError> last_index() const override;
  std::expected<consensus::Snapshot, consensus::StorageError> snapshot(std::uint64_t request_index) const override;

  const VeskStore& store() const { return store_; }

 private:
  RaftStorage(VeskStore store, VeskTree entries, VeskTree state)
      : store_(std::move(store)), entries_(std::move(entries)), state_(std::move(state)) {}
  std::expected<void, RaftError> write_log(const std::vector<consensus::Entry>& entries,
                                           const std::optional<consensus::HardState>& hs);
  std::expected<void, RaftError> write_snapshot(const consensus::Snapshot& snap, bool install);

  // Drops the kept first index; called after every commit that may have moved it.
  void forget_first_index() const;

  VeskStore store_;
  VeskTree entries_;
  VeskTree state_;
  mutable std::mutex first_mu_;
  mutable std::optional<std::uint64_t> first_cached_;
};

}  // namespace torvi::raft
