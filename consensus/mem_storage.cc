/*
 * Keeps a raft log, its hard state and its latest snapshot in memory. Slot 0 of ents_ is a
 * placeholder with the index and term just before the first real entry, so entry i sits at ents_[i
 * - offset()] and the vector is never empty. Appending, restoring a snapshot and compacting all
 * keep that layout. Creating a snapshot does not trim the log, and compacting leaves the snapshot
 * alone.
 */
#include <algorithm>

#include "consensus/storage.h"

namespace torvi::consensus {

MemStorage::MemStorage() { ents_.push_back(Entry{}); }

std::expected<RaftState, StorageError> MemStorage::initial_state() const {
  return RaftState{hard_state_, conf_state_};
}

// Returns [low, high), cut short by max_bytes but never before the first entry, so a reader always
// advances. With three entries of 100 bytes, a limit of 250 yields two and a limit of 50 still
// yields one.
std::expected<std::vector<Entry>, StorageError> MemStorage::entries(uint64_t low, uint64_t high,
                                                                    std::optional<uint64_t> max_bytes) const {
  if (low <= offset()) return std::unexpected(StorageError::compacted());
  uint64_t last = ents_.back().index;
  if (high > last + 1 || low > high) return std::unexpected(StorageError::unavailable());
  std::vector<Entry> out;
  uint64_t total = 0;
  for (uint64_t i = low; i < high; ++i) {
    const Entry& e = ents_[i - offset()];
    total += e.encoded_size();
    if (!out.empty() && max_bytes && total > *max_bytes) break;
    out.push_back(e);
  }
  return out;
}

// Unlike entries(), this accepts offset() itself: the placeholder still knows the term of the last
// entry compacted away.
std::expected<uint64_t, StorageError> MemStorage::term(uint64_t i) const {
  if (i < offset()) return std::unexpected(StorageError::compacted());
  if (i - offset() >= ents_.size()) return std::unexpected(StorageError::unavailable());
  return ents_[i - offset()].term;
}

std::expected<uint64_t, StorageError> MemStorage::first_index() const { return offset() + 1; }

std::expected<uint64_t, StorageError> MemStorage::last_index() const { return ents_.back().index; }

std::expected<Snapshot, StorageError> MemStorage::snapshot(uint64_t request_index) const {
  if (snapshot_.metadata.index < request_index)
    return std::unexpected(StorageError::snapshot_temporarily_unavailable());
  return snapshot_;
}

std::expected<void, StorageError> MemStorage::append(const std::vector<Entry>& ents) {
  if (ents.empty()) return {};
  uint64_t first = ents.front().index;
  uint64_t last = ents_.back().index;
  if (first > last + 1) return std::unexpected(StorageError::other("append leaves a gap in the log"));
  if (first <= offset()) return std::unexpected(StorageError::other("append below the snapshot"));
  // Everything from first on is replaced without comparing, even by a shorter batch. With offset 5
  // and entries 6 to 9, a batch starting at 8 keeps three slots: the placeholder, 6 and 7.
  ents_.resize(first - offset());
  ents_.insert(ents_.end(), ents.begin(), ents.end());
  return {};
}

std::expected<void, StorageError> MemStorage::apply_snapshot(const Snapshot& snap) {
  if (snap.metadata.index < offset()) return std::unexpected(StorageError::other("snapshot out of date"));
  snapshot_ = snap;
  conf_state_ = snap.metadata.conf_state;
  // Term and commit only move up here, while the whole log is dropped, including entries above the
  // snapshot's index.
  hard_state_.term = std::max(hard_state_.term, snap.metadata.term);
  hard_state_.commit = std::max(hard_state_.commit, snap.metadata.index);
  ents_.clear();
  Entry dummy;
  dummy.index = snap.metadata.index;
  dummy.term = snap.metadata.term;
  ents_.push_back(dummy);
  return {};
}

std::expected<Snapshot, StorageError> MemStorage::create_snapshot(uint64_t i, const ConfState& cs,
                                                                  std::string data) {
  if (i <= snapshot_.metadata.index) return std::unexpected(StorageError::other("snapshot out of date"));
  if (i > ents_.back().index) return std::unexpected(StorageError::unavailable());
  Snapshot s;
  s.data = std::move(data);
  s.has_metadata = true;
  s.metadata.index = i;
  s.metadata.term = ents_[i - offset()].term;
  s.metadata.conf_state = cs;
  s.metadata.has_conf_state = true;
  snapshot_ = s;
  return s;
}

std::expected<void, StorageError> MemStorage::compact(uint64_t compact_index) {
  // Afterwards the first stored index is compact_index; an index not above it changes nothing.
  if (compact_index <= offset() + 1) return {};
  if (compact_index > ents_.back().index + 1) return std::unexpected(StorageError::unavailable());
  // Slot k holds the entry just before compact_index and becomes the new placeholder, without its
  // data. With offset 5 and compact_index 9, k is 3, entry 8 turns into the placeholder and
  // first_index() becomes 9.
  uint64_t k = compact_index - 1 - offset();
  Entry dummy;
  dummy.index = ents_[k].index;
  dummy.term = ents_[k].term;
  std::vector<Entry> rest;
  rest.reserve(ents_.size() - k);
  rest.push_back(dummy);
  rest.insert(rest.end(), ents_.begin() + static_cast<ptrdiff_t>(k) + 1, ents_.end());
  ents_ = std::move(rest);
  return {};
}

}  // namespace torvi::consensus
