/*
 * Tracks how far each peer's log is known to match and where sending resumes, and derives the
 * commit index and vote results from that. A Progress moves between probing, replicating and
 * waiting for a snapshot, and each switch empties its in-flight window. The tracker works on two
 * voter sets, incoming and outgoing; a decision needs a majority in both, and an empty set does
 * not hold the other back. Applying a configuration replaces the sets and brings the Progress map
 * in line with them.
 */
#include "consensus/progress.h"

#include <algorithm>
#include <limits>

namespace torvi::consensus {

void Progress::become_probe() {
  if (state == ProgressState::Snapshot) {
    // Probing resumes past the snapshot even if matched has not caught up: matched 5 and
    // pending_snapshot 20 give next 21. This must run before pending_snapshot is cleared below.
    next = std::max(matched + 1, pending_snapshot + 1);
  } else {
    next = matched + 1;
  }
  state = ProgressState::Probe;
  pending_snapshot = 0;
  probe_sent = false;
  snapshot_wait = 0;
  ins.reset();
}

void Progress::become_replicate() {
  state = ProgressState::Replicate;
  next = matched + 1;
  pending_snapshot = 0;
  probe_sent = false;
  snapshot_wait = 0;
  ins.reset();
}

void Progress::become_snapshot(uint64_t index) {
  state = ProgressState::Snapshot;
  pending_snapshot = index;
  probe_sent = false;
  snapshot_wait = 0;
  ins.reset();
}

bool Progress::maybe_update(uint64_t n) {
  bool updated = false;
  if (matched < n) {
    matched = n;
    updated = true;
    probe_sent = false;
  }
  // next never moves back here, so a late acknowledgement cannot cause resending: with matched 5
  // and next 10, an n of 7 raises matched to 7 and leaves next at 10.
  next = std::max(next, n + 1);
  return updated;
}

bool Progress::maybe_decr_to(uint64_t rejected, uint64_t hint) {
  if (state == ProgressState::Replicate) {
    // Rejections of indexes already matched are stale.
    if (rejected <= matched) return false;
    // The peer is known to hold everything up to matched, so sending restarts right after it and
    // the hint is not needed.
    next = matched + 1;
    return true;
  }
  if (state == ProgressState::Snapshot) return false;
  // Probe: only the answer to the append at next - 1 counts.
  if (next == 0 || next - 1 != rejected) return false;
  // Jumps back to just after the peer's hint, but never below matched + 1: rejected 9, hint 4 and
  // matched 2 give next 5. The largest hint is used as it is, because adding 1 would wrap to 0.
  uint64_t candidate = std::min(rejected, hint == std::numeric_limits<uint64_t>::max() ? hint : hint + 1);
  next = std::max(candidate, matched + 1);
  if (next == 0) next = 1;
  probe_sent = false;
  return true;
}

bool Progress::is_paused() const {
  switch (state) {
    // One append at a time while probing: probe_sent blocks the next until maybe_update raises
    // matched or maybe_decr_to accepts a rejection.
    case ProgressState::Probe: return probe_sent;
    case ProgressState::Replicate: return ins.full();
    case ProgressState::Snapshot: return true;
  }
  return true;
}

std::string_view to_string(ProgressState s) {
  switch (s) {
    case ProgressState::Probe: return "Probe";
    case ProgressState::Replicate: return "Replicate";
    case ProgressState::Snapshot: return "Snapshot";
  }
  return "Unknown";
}

std::set<uint64_t> ProgressTracker::voter_ids() const {
  std::set<uint64_t> all = incoming;
  all.insert(outgoing.begin(), outgoing.end());
  return all;
}

ConfState ProgressTracker::conf_state() const {
  ConfState cs;
  cs.voters.assign(incoming.begin(), incoming.end());
  cs.learners.assign(learners.begin(), learners.end());
  cs.voters_outgoing.assign(outgoing.begin(), outgoing.end());
  cs.learners_next.assign(learners_next.begin(), learners_next.end());
  cs.auto_leave = auto_leave;
  return cs;
}

namespace {

uint64_t majority_index(const std::set<uint64_t>& ids, const std::map<uint64_t, Progress>& progress) {
  // The largest value makes an empty set neutral in the min() of committed_index().
  if (ids.empty()) return std::numeric_limits<uint64_t>::max();
  std::vector<uint64_t> m;
  m.reserve(ids.size());
  for (uint64_t id : ids) {
    auto it = progress.find(id);
    m.push_back(it == progress.end() ? 0 : it->second.matched);
  }
  std::sort(m.begin(), m.end(), std::greater<>());
  // In descending order, this slot is the highest index a majority holds: 9, 7, 4 gives 7, held by
  // two of three, and 9, 7, 5, 4 gives 5, held by three of four.
  return m[m.size() / 2];
}

VoteResult majority_vote(const std::set<uint64_t>& ids, const std::map<uint64_t, bool>& votes) {
  if (ids.empty()) return VoteResult::Won;
  size_t yes = 0, missing = 0;
  for (uint64_t id : ids) {
    auto it = votes.find(id);
    if (it == votes.end()) {
      ++missing;
    } else if (it->second) {
      ++yes;
    }
  }
  size_t q = ids.size() / 2 + 1;
  if (yes >= q) return VoteResult::Won;
  // Still open while the missing votes could complete a majority: of three voters, one yes and one
  // no is Pending, and a second no makes it Lost.
  if (yes + missing >= q) return VoteResult::Pending;
  return VoteResult::Lost;
}

}  // namespace

uint64_t ProgressTracker::committed_index() const {
  // Without this check two empty sets would yield the largest index and commit everything.
  if (incoming.empty() && outgoing.empty()) return 0;
  return std::min(majority_index(incoming, progress), majority_index(outgoing, progress));
}

VoteResult ProgressTracker::tally(const std::map<uint64_t, bool>& v) const {
  if (incoming.empty() && outgoing.empty()) return VoteResult::Lost;
  VoteResult a = majority_vote(incoming, v);
  VoteResult b = majority_vote(outgoing, v);
  if (a == VoteResult::Won && b == VoteResult::Won) return VoteResult::Won;
  if (a == VoteResult::Lost || b == VoteResult::Lost) return VoteResult::Lost;
  return VoteResult::Pending;
}

VoteResult ProgressTracker::record_vote(uint64_t id, bool granted) {
  // The first answer from a node stands; a later, different one is ignored.
  votes.try_emplace(id, granted);
  return tally(votes);
}

bool ProgressTracker::quorum_active(uint64_t self) const {
  std::map<uint64_t, bool> active;
  for (const auto& [id, pr] : progress) {
    if (pr.is_learner) continue;
    // The node itself always counts as active. A voter without a Progress stays out of the map and
    // counts as missing, never as active.
    active[id] = id == self || pr.recent_active;
  }
  return tally(active) == VoteResult::Won;
}

void ProgressTracker::apply_config(const std::set<uint64_t>& in, const std::set<uint64_t>& out,
                                   const std::set<uint64_t>& lrn, const std::set<uint64_t>& lrn_next,
                                   bool auto_leave_flag, uint64_t next_index) {
  incoming = in;
  outgoing = out;
  learners = lrn;
  learners_next = lrn_next;
  auto_leave = auto_leave_flag;
  std::set<uint64_t> members = voter_ids();
  members.insert(learners.begin(), learners.end());
  members.insert(learners_next.begin(), learners_next.end());
  for (auto it = progress.begin(); it != progress.end();) {
    if (!members.contains(it->first)) {
      it = progress.erase(it);
    } else {
      ++it;
    }
  }
  for (uint64_t id : members) {
    // A node that stays keeps its matched and next; only a new one starts at next_index. It is
    // marked active so that the next quorum_active() does not count it as silent before it could
    // answer.
    auto [it, inserted] = progress.try_emplace(id, next_index, max_inflight_);
    if (inserted) it->second.recent_active = true;
    // Set for existing nodes too, so a promoted or demoted node changes role without losing its
    // progress.
    it->second.is_learner = !is_voter(id);
  }
}

}  // namespace torvi::consensus
