// What the leader knows of each member's log, and the quorum rules over the voter sets.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "consensus/records.h"

namespace torvi::consensus {

// Ring of the last indexes of appends in flight to one follower; full means the window is closed.
class Inflights {
 public:
  explicit Inflights(size_t cap = 256) : buf_(cap == 0 ? 1 : cap) {}
  bool full() const { return count_ == buf_.size(); }
  size_t count() const { return count_; }
  void add(uint64_t last) {
    if (full()) return;
    buf_[(start_ + count_) % buf_.size()] = last;
    ++count_;
  }
  // Frees every append whose last index is at most `to`.
  void free_to(uint64_t to) {
    while (count_ > 0 && buf_[start_] <= to) {
      start_ = (start_ + 1) % buf_.size();
      --count_;
    }
  }
  void free_first_one() {
    if (count_ == 0) return;
    start_ = (start_ + 1) % buf_.size();
    --count_;
  }
  void reset() { start_ = count_ = 0; }

 private:
  std::vector<uint64_t> buf_;
  size_t start_ = 0;
  size_t count_ = 0;
};

enum class ProgressState { Probe, Replicate, Snapshot };

struct Progress {
  uint64_t matched = 0;
  uint64_t next = 1;
  ProgressState state = ProgressState::Probe;
  uint64_t pending_snapshot = 0;
  // Probe: one append is out and no answer came yet.
  bool probe_sent = false;
  bool recent_active = false;
  // Leader ticks spent waiting in Snapshot state.
  uint64_t snapshot_wait = 0;
  bool is_learner = false;
  Inflights ins;

  explicit Progress(uint64_t next_index = 1, size_t inflight_cap = 256) : next(next_index), ins(inflight_cap) {}

  void become_probe();
  void become_replicate();
  void become_snapshot(uint64_t index);
  // Records an acknowledged index; true when it raised matched.
  bool maybe_update(uint64_t n);
  // Handles a rejection of the append at `rejected`; false when the rejection is stale.
  bool maybe_decr_to(uint64_t rejected, uint64_t hint);
  bool is_paused() const;
};

std::string_view to_string(ProgressState s);

enum class VoteResult { Pending, Lost, Won };

// Voter sets (incoming, and outgoing while joint), learners and their progress.
class ProgressTracker {
 public:
  explicit ProgressTracker(size_t max_inflight) : max_inflight_(max_inflight) {}

  std::set<uint64_t> incoming;
  std::set<uint64_t> outgoing;
  std::set<uint64_t> learners;
  std::set<uint64_t> learners_next;
  bool auto_leave = false;
  std::map<uint64_t, Progress> progress;
  std::map<uint64_t, bool> votes;

  bool is_joint() const { return !outgoing.empty(); }
  bool is_voter(uint64_t id) const { return incoming.contains(id) || outgoing.contains(id); }
  std::set<uint64_t> voter_ids() const;
  bool is_singleton() const { return incoming.size() == 1 && outgoing.empty(); }
  ConfState conf_state() const;

  // The highest index stored on a quorum (of both sets while joint).
  uint64_t committed_index() const;
  VoteResult tally(const std::map<uint64_t, bool>& v) const;
  VoteResult record_vote(uint64_t id, bool granted);
  // Whether a quorum was heard from since the last check; `self` always counts.
  bool quorum_active(uint64_t self) const;

  // Replaces the configuration; progress is created for new members (at next_index) and dropped for
  // members that left.
  void apply_config(const std::set<uint64_t>& in, const std::set<uint64_t>& out, const std::set<uint64_t>& lrn,
                    const std::set<uint64_t>& lrn_next, bool auto_leave_flag, uint64_t next_index);

 private:
  size_t max_inflight_;
};

}  // namespace torvi::consensus
