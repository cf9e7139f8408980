// The log storage the library reads through. The library never writes it: the application persists
// what each Ready hands over (snapshot, entries, hard state) before calling advance. After entries
// from a Ready are persisted, the stored log must end at the last of them: a stored suffix beyond a
// rewritten index is stale and must be dropped with the same write.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "consensus/error.h"
#include "consensus/records.h"

namespace torvi::consensus {

struct RaftState {
  HardState hard_state;
  ConfState conf_state;
};

class Storage {
 public:
  virtual ~Storage() = default;
  virtual std::expected<RaftState, StorageError> initial_state() const = 0;
  // Entries [low, high), at most max_bytes in total but always at least one for a non-empty range.
  virtual std::expected<std::vector<Entry>, StorageError> entries(uint64_t low, uint64_t high,
                                                                  std::optional<uint64_t> max_bytes) const = 0;
  // Term of index i; term(first_index() - 1) comes from the stored snapshot.
  virtual std::expected<uint64_t, StorageError> term(uint64_t i) const = 0;
  virtual std::expected<uint64_t, StorageError> first_index() const = 0;
  virtual std::expected<uint64_t, StorageError> last_index() const = 0;
  // The stored snapshot; SnapshotTemporarilyUnavailable when it is older than request_index.
  virtual std::expected<Snapshot, StorageError> snapshot(uint64_t request_index) const = 0;
};

// The in-memory storage used by tests, the simulator and benchmarks.
class MemStorage : public Storage {
 public:
  MemStorage();

  std::expected<RaftState, StorageError> initial_state() const override;
  std::expected<std::vector<Entry>, StorageError> entries(uint64_t low, uint64_t high,
                                                          std::optional<uint64_t> max_bytes) const override;
  std::expected<uint64_t, StorageError> term(uint64_t i) const override;
  std::expected<uint64_t, StorageError> first_index() const override;
  std::expected<uint64_t, StorageError> last_index() const override;
  std::expected<Snapshot, StorageError> snapshot(uint64_t request_index) const override;

  void set_hard_state(const HardState& hs) { hard_state_ = hs; }
  void set_conf_state(const ConfState& cs) { conf_state_ = cs; }
  const HardState& hard_state() const { return hard_state_; }
  // Appends entries, replacing any stored entry at or after the first one's index.
  std::expected<void, StorageError> append(const std::vector<Entry>& ents);
  // Replaces the whole log by a received snapshot; an older snapshot is refused.
  std::expected<void, StorageError> apply_snapshot(const Snapshot& snap);
  // Records a snapshot of the state at applied index i (which must be stored).
  std::expected<Snapshot, StorageError> create_snapshot(uint64_t i, const ConfState& cs, std::string data);
  // Drops entries below compact_index, which becomes the first index.
  std::expected<void, StorageError> compact(uint64_t compact_index);

 private:
  uint64_t offset() const { return ents_.front().index; }  // index of the snapshot entry
  HardState hard_state_;
  ConfState conf_state_;
  Snapshot snapshot_;
  // ents_[0] stands for the snapshot: its index and term, no data.
  std::vector<Entry> ents_;
};

}  // namespace torvi::consensus
