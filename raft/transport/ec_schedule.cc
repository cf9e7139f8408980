/*
 * Decides on each pass which peers get log entries, which get a snapshot, and how far the
 * watermark and the trim may move. The records in states_ link the two halves: plan marks a peer
 * in flight when it hands out a task, and handle_completion clears the mark and stores the
 * acknowledged sequence or a longer back-off. Until that completion arrives the peer is passed
 * over. Within a pass, tasks are built before the log is compacted, because the trim may drop
 * entries that a slow peer is about to be sent.
 */
#include "raft/transport/ec_schedule.h"

#include <algorithm>
#include <functional>

#include "raft/transport/loop_log.h"

namespace torvi::raft {

std::optional<std::uint64_t> compute_ec_watermark(const ReplicationStates& states,
                                                  std::span<const std::uint64_t> voters, std::uint64_t self_id) {
  const std::size_t n = voters.size();
  if (n == 0 || states.empty()) return std::nullopt;
  const bool self_votes = std::find(voters.begin(), voters.end(), self_id) != voters.end();
  // The number of peer voters that must hold a sequence. With 5 voters including this node it is
  // 2, so acknowledgements 40, 30, 10, 5 select 30; with 3 voters that are all other nodes it is
  // also 2, and 40, 25, 10 select 25.
  const std::size_t need = self_votes ? n / 2 : n / 2 + 1;
  // Reached only when this node is the one voter; it also keeps the index need - 1 below from
  // wrapping around.
  if (need == 0) return std::nullopt;
  std::vector<std::uint64_t> acked;
  for (std::uint64_t v : voters) {
    if (v == self_id) continue;
    if (auto it = states.find(v); it != states.end()) acked.push_back(it->second.acked);
  }
  if (acked.size() < need) return std::nullopt;
  // In descending order, position need - 1 holds the highest value that at least `need` voters
  // have reached.
  std::sort(acked.begin(), acked.end(), std::greater<>());
  const std::uint64_t value = acked[need - 1];
  if (value == 0) return std::nullopt;
  return value;
}

void EcScheduler::handle_completion(const EcCompletion& completion, EcClock::time_point now) {
  auto it = states_.find(completion.peer_id);
  if (it == states_.end()) return;
  auto& st = it->second;
  // Cleared on success and failure alike, since plan skips a peer for as long as it is set.
  st.in_flight = false;
  if (completion.outcome) {
    st.acked = std::max(st.acked, *completion.outcome);
    st.backoff = backoff_initial_;
    st.next_attempt = now;
    transport_loop_log()->debug("EC entries replicated to peer peer_node_id={} applied_up_to={}", completion.peer_id,
                                *completion.outcome);
    return;
  }
  // Doubled before use, so the first failure already waits twice the initial value: 100 ms becomes
  // 200 ms. The delay runs from `now`, when the failure was handled.
  st.backoff = std::min(st.backoff * 2, backoff_max_);
  st.next_attempt = now + st.backoff;
  transport_loop_log()->debug(
      "EC replication failed: {} peer_node_id={} backoff_ms={}", completion.outcome.error(), completion.peer_id,
      std::chrono::duration_cast<std::chrono::milliseconds>(st.backoff).count());
}

EcPass EcScheduler::plan(ReplicationLog& log,
                         const std::vector<std::pair<std::uint64_t, transport_primitives::PeerAddress>>& peers,
                         std::span<const std::uint64_t> voters, std::uint64_t self_id, EcClock::time_point now) {
  EcPass pass;
  // Set back to true only where the pass finds nothing to do. A failed drain leaves it false, so
  // the scheduler does not look idle after an error.
  idle_ = false;
  auto lg = transport_loop_log();
  // A zone whose one voter is this node: everything written here is held by the majority.
  const bool self_sole_voter = voters.size() == 1 && voters.front() == self_id;
  // next_seq is the sequence the next write will get, so the last one written is one less: 6 moves
  // the watermark to 5. Below 2 nothing has been written.
  if (self_sole_voter && log.next_seq() >= 2) (void)log.advance_watermark(log.next_seq() - 1);
  if (voters.size() < 2 && peers.empty()) {
    idle_ = true;
    return pass;
  }

  auto drained = log.drain_unreplicated();
  if (!drained) {
    lg->error("Failed to drain unreplicated entries: {}", drained.error().to_string());
    return pass;
  }
  const std::uint64_t earliest = log.earliest_seq();
  bool lagging = false;
  if (!states_.empty()) {
    for (const auto& [id, addr] : peers) {
      auto it = states_.find(id);
      // A peer at 40 wants 41 next; if the log starts at 100 it is lagging. That keeps the pass
      // going even with no entries drained, because the peer still needs a snapshot. Peers without
      // a record count as wanting 1.
      const std::uint64_t next_wanted = it == states_.end() ? 1 : it->second.acked + 1;
      if (next_wanted < earliest) lagging = true;
    }
  } else {
    // The same rule when there are no records at all: every peer wants 1, which is gone once the
    // log starts at 2 or later.
    lagging = !peers.empty() && earliest >= 2;
  }
  if (!lagging && drained->empty()) {
    idle_ = true;
    return pass;
  }

  for (const auto& [id, addr] : peers) {
    auto [it, created] = states_.try_emplace(id);
    auto& st = it->second;
    if (created) {
      st.backoff = backoff_initial_;
      // Strictly after this pass's instant: a new peer is first served on the next pass.
      st.next_attempt = now + std::chrono::nanoseconds(1);
    }
    if (st.in_flight || now < st.next_attempt) continue;
    if (st.needs_snapshot) {
      if (st.acked < earliest) {
        lg->info("Peer needs snapshot — dispatching anti-entropy transfer peer_node_id={} acked={} earliest={}", id,
                 st.acked, earliest);
        pass.snapshots.push_back({id, addr});
        continue;
      }
      lg->info("Peer caught up — clearing needs_snapshot peer_node_id={} acked={} earliest={}", id, st.acked, earliest);
      st.needs_snapshot = false;
    }
    // The next entry the peer wants is still in the log: with the log starting at 100, a peer at
    // 99 can go on from 100.
    if (st.acked + 1 >= earliest) {
      EcSendTask task{id, addr, {}};
      for (const auto& e : *drained) {
        // Acknowledged entries are passed over before the limit is checked, so they take no room
        // in the batch.
        if (e.seq <= st.acked) continue;
        if (task.entries.size() == batch_limit_) break;
        task.entries.push_back(e);
      }
      // A peer that is up to date gets no task and must not be marked in flight, as no completion
      // would ever clear the mark.
      if (!task.entries.empty()) pass.sends.push_back(std::move(task));
      continue;
    }
    lg->warn("Peer fell behind compacted WAL — needs snapshot peer_node_id={} acked={} earliest={}", id, st.acked,
             earliest);
    // Only flagged here; the transfer starts on a later pass. From then on the branch above
    // handles the peer, so the warning is logged once per fall behind.
    st.needs_snapshot = true;
  }

  for (const auto& t : pass.sends) states_[t.peer_id].in_flight = true;
  for (const auto& t : pass.snapshots) states_[t.peer_id].in_flight = true;
  pass.covering_seq = log.next_seq() == 0 ? 0 : log.next_seq() - 1;

  if (!self_sole_voter) {
    if (auto w = compute_ec_watermark(states_, voters, self_id)) {
      if (auto r = log.advance_watermark(*w); !r) lg->error("Failed to advance EC watermark: {}", r.error().to_string());
    }
  }

  const std::uint64_t next = log.next_seq();
  // Entries older than the retention go even if a peer still lacks them. With next 26 and
  // retention 10 the floor is 16, so a peer at 12 will need a snapshot.
  const std::uint64_t retention_floor = next > wal_retention_ ? next - wal_retention_ : 0;
  std::optional<std::uint64_t> acked_floor;
  for (const auto& [id, addr] : peers) {
    if (auto it = states_.find(id); it != states_.end()) {
      // The lowest acknowledgement among the current peers; records of peers no longer in `peers`
      // do not hold the log back.
      acked_floor = acked_floor ? std::min(*acked_floor, it->second.acked) : it->second.acked;
    }
  }
  // The higher floor wins: entries held by all peers are dropped early, and a slow peer delays the
  // trim no further than the retention. The floor itself is dropped too, so 150 leaves the log
  // starting at 151.
  const std::uint64_t floor = std::max(retention_floor, acked_floor.value_or(0));
  if (floor != 0) {
    if (auto r = log.compact(floor); !r) lg->error("WAL compaction failed: {}", r.error().to_string());
  }
  return pass;
}

}  // namespace torvi::raft
