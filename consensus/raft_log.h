// The log as the state machine sees it: the stable part read through Storage, then the unstable part
// (a received snapshot and entries) that the application has not yet acknowledged as persisted.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "consensus/error.h"
#include "consensus/records.h"
#include "consensus/storage.h"

namespace torvi::consensus {

class RaftLog {
 public:
  explicit RaftLog(const Storage& storage);

  uint64_t first_index() const;
  uint64_t last_index() const { return offset_ + unstable_.size() - 1; }
  uint64_t last_term() const { return term(last_index()).value_or(0); }
  std::expected<uint64_t, StorageError> term(uint64_t i) const;
  bool match_term(uint64_t i, uint64_t t) const {
    auto r = term(i);
    return r && *r == t;
  }
  bool is_up_to_date(uint64_t last, uint64_t t) const {
    uint64_t lt = last_term();
    return t > lt || (t == lt && last >= last_index());
  }

  // Entries [low, high) with at most max_bytes (at least one entry).
  std::expected<std::vector<Entry>, StorageError> slice(uint64_t low, uint64_t high, uint64_t max_bytes) const;

  // Follower append: when (index, log_term) matches, appends what conflicts or is new and returns the
  // last index the message vouches for; nullopt when it does not match. Refuses to rewrite a
  // committed entry (a faulty leader) by returning an error.
  std::expected<std::optional<uint64_t>, Error> maybe_append(uint64_t index, uint64_t log_term,
                                                             const std::vector<Entry>& ents);
  // Appends entries that follow on from (or rewrite) the current log.
  void append(std::vector<Entry> ents);
  void commit_to(uint64_t c);
  // Takes a received snapshot as the new base of the log.
  void restore(const Snapshot& snap);

  // The unstable part handed out by Ready.
  const std::vector<Entry>& unstable_entries() const { return unstable_; }
  const std::optional<Snapshot>& unstable_snapshot() const { return unstable_snapshot_; }
  // Acknowledgements from advance.
  void stable_entries_to(uint64_t index, uint64_t term);
  void stable_snapshot_to(uint64_t index);

  // Committed entries that are persisted and not yet handed out: (applying, min(committed, persisted)].
  bool has_next_committed() const;
  std::vector<Entry> next_committed(uint64_t max_bytes) const;
  void applying_to(uint64_t i) { applying = std::max(applying, i); }
  void applied_to(uint64_t i);

  uint64_t committed = 0;
  uint64_t persisted = 0;
  uint64_t applying = 0;  // last committed index handed out to the application
  uint64_t applied = 0;   // last index the application reported applied

 private:
  const Storage& storage_;
  std::optional<Snapshot> unstable_snapshot_;
  std::vector<Entry> unstable_;
  uint64_t offset_ = 1;  // index of unstable_[0]; last stable index + 1
};

}  // namespace torvi::consensus
