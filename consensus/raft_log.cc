/*
 * Joins two sources into one log: entries below offset_ are read from Storage, those from offset_
 * on sit in unstable_, and a pending snapshot replaces whatever lies at or below its index.
 * Follower appends enter through maybe_append, which finds the first differing entry and gives the
 * tail to append. Once the application has stored them, stable_entries_to and stable_snapshot_to
 * move the boundary up. next_committed hands out what is both committed and persisted, while
 * applying and applied record how far the application has got.
 */
#include "consensus/raft_log.h"

#include <algorithm>
#include <fmt/format.h>

namespace torvi::consensus {

// An empty storage with first 1 and last 0 gives offset_ 1 and all four marks 0. A log compacted
// up to 10 starts with its marks at 10, since what lies below the first index must already have
// been applied.
RaftLog::RaftLog(const Storage& storage) : storage_(storage) {
  uint64_t first = storage_.first_index().value_or(1);
  uint64_t last = storage_.last_index().value_or(first - 1);
  offset_ = last + 1;
  persisted = last;
  committed = first - 1;
  applying = first - 1;
  applied = first - 1;
}

uint64_t RaftLog::first_index() const {
  if (unstable_snapshot_) return unstable_snapshot_->metadata.index + 1;
  uint64_t first = storage_.first_index().value_or(1);
  // A storage compacted past what it has acknowledged would leave a hole; never report beyond it.
  return std::min(first, offset_);
}

std::expected<uint64_t, StorageError> RaftLog::term(uint64_t i) const {
  // The snapshot is asked first because it supersedes stored entries that storage may still hold.
  // Its own index keeps a term, so an append that follows directly on it can still match.
  if (unstable_snapshot_) {
    uint64_t si = unstable_snapshot_->metadata.index;
    if (i == si) return unstable_snapshot_->metadata.term;
    if (i < si) return std::unexpected(StorageError::compacted());
  }
  if (i > last_index()) return std::unexpected(StorageError::unavailable());
  if (i >= offset_) return unstable_[i - offset_].term;
  // Index 0 stands before the first entry and has term 0, so an append at (0, 0) matches an empty
  // log.
  if (i == 0) return 0;
  return storage_.term(i);
}

std::expected<std::vector<Entry>, StorageError> RaftLog::slice(uint64_t low, uint64_t high,
                                                               uint64_t max_bytes) const {
  if (low < first_index()) return std::unexpected(StorageError::compacted());
  if (high > last_index() + 1 || low > high) return std::unexpected(StorageError::unavailable());
  std::vector<Entry> out;
  if (low == high) return out;
  uint64_t total = 0;
  if (low < offset_) {
    uint64_t hi = std::min(high, offset_);
    auto stored = storage_.entries(low, hi, max_bytes);
    if (!stored) return std::unexpected(stored.error());
    if (stored->empty()) return std::unexpected(StorageError::unavailable());
    for (const auto& e : *stored) total += e.encoded_size();
    out = std::move(*stored);
    if (out.size() < hi - low) return out;  // the limit was reached inside the stable part
  }
  for (uint64_t i = std::max(low, offset_); i < high; ++i) {
    const Entry& e = unstable_[i - offset_];
    total += e.encoded_size();
    // The size limit never blocks the first entry, or one entry larger than max_bytes would stop
    // all progress. With entries of 60 and 60 bytes and a limit of 100, one is returned.
    if (!out.empty() && total > max_bytes) break;
    out.push_back(e);
  }
  return out;
}

std::expected<std::optional<uint64_t>, Error> RaftLog::maybe_append(uint64_t index, uint64_t log_term,
                                                                     const std::vector<Entry>& ents) {
  if (!match_term(index, log_term)) return std::optional<uint64_t>{};
  uint64_t last_new = index + ents.size();
  size_t conflict = ents.size();
  for (size_t k = 0; k < ents.size(); ++k) {
    // An index past the end has no term and so counts as a difference. With terms 1, 1, 1 at 1 to
    // 3 and a message carrying (2,1), (3,2), (4,2), the tail from 3 is appended. If every entry
    // matches, nothing is touched, so a late, shorter message cannot cut off newer entries.
    if (!match_term(ents[k].index, ents[k].term)) {
      conflict = k;
      break;
    }
  }
  if (conflict < ents.size()) {
    if (ents[conflict].index <= committed)
      return std::unexpected(Error::make(
          Error::Kind::InvalidMessage,
          fmt::format("entry {} conflicts with committed entry (committed {})", ents[conflict].index, committed)));
    append(std::vector<Entry>(ents.begin() + static_cast<ptrdiff_t>(conflict), ents.end()));
  }
  return std::optional<uint64_t>{last_new};
}

void RaftLog::append(std::vector<Entry> ents) {
  if (ents.empty()) return;
  uint64_t after = ents.front().index;
  if (after == 0 || after > offset_ + unstable_.size()) return;  // would leave a hole
  if (after == offset_ + unstable_.size()) {
    // Directly follows the log.
  } else if (after <= offset_) {
    // Rewrites stored entries too: they stop counting as persisted until the new ones are.
    unstable_.clear();
    offset_ = after;
  } else {
    // Keeps the unstable entries before the rewrite: with offset_ 5, entries 5 to 8 and a new
    // entry 7, the size becomes 2, leaving 5 and 6.
    unstable_.resize(after - offset_);
  }
  persisted = std::min(persisted, after - 1);
  for (auto& e : ents) unstable_.push_back(std::move(e));
}

void RaftLog::commit_to(uint64_t c) {
  // A leader may name a commit beyond what this log holds, so the value is capped at the last
  // index, and commit never moves back.
  c = std::min(c, last_index());
  if (c > committed) committed = c;
}

void RaftLog::restore(const Snapshot& snap) {
  uint64_t idx = snap.metadata.index;
  unstable_snapshot_ = snap;
  unstable_.clear();
  offset_ = idx + 1;
  committed = idx;
  // Set before the snapshot is stored, which is harmless to readers because has_next_committed
  // stays false while the snapshot is pending. applying and applied move only in
  // stable_snapshot_to.
  persisted = idx;
}

void RaftLog::stable_entries_to(uint64_t index, uint64_t t) {
  if (index < offset_ || index >= offset_ + unstable_.size()) return;
  if (unstable_[index - offset_].term != t) return;  // rewritten since that Ready
  // Entries appended after the Ready was taken stay: with 5 to 8 held and 7 acknowledged, 8
  // remains and offset_ becomes 8.
  unstable_.erase(unstable_.begin(), unstable_.begin() + static_cast<ptrdiff_t>(index - offset_ + 1));
  offset_ = index + 1;
  persisted = std::max(persisted, index);
}

void RaftLog::stable_snapshot_to(uint64_t index) {
  // If a newer snapshot arrived in the meantime, the indexes differ and it stays pending for the
  // next Ready.
  if (unstable_snapshot_ && unstable_snapshot_->metadata.index == index) {
    unstable_snapshot_.reset();
    applying = std::max(applying, index);
    applied = std::max(applied, index);
  }
}

bool RaftLog::has_next_committed() const {
  if (unstable_snapshot_) return false;
  uint64_t lo = std::max(applying + 1, first_index());
  // Commit can run ahead of persisted, as a quorum of other nodes may hold an entry that this one
  // has yet to store.
  uint64_t hi = std::min(committed, persisted);
  return lo <= hi;
}

std::vector<Entry> RaftLog::next_committed(uint64_t max_bytes) const {
  if (!has_next_committed()) return {};
  uint64_t lo = std::max(applying + 1, first_index());
  uint64_t hi = std::min(committed, persisted) + 1;
  auto r = slice(lo, hi, max_bytes);
  // A failed read gives an empty list; applying has not moved, so the same range is tried again
  // next time.
  return r ? std::move(*r) : std::vector<Entry>{};
}

void RaftLog::applied_to(uint64_t i) {
  i = std::min(i, committed);
  if (i > applied) applied = i;
  // Keeps applying from falling behind applied, so that an entry reported applied is not handed
  // out again.
  applying = std::max(applying, applied);
}

}  // namespace torvi::consensus
