/*
 * Runs several consensus nodes in a single thread, with a test or a seeded random schedule
 * choosing what happens next. Nodes make progress in process(), which drains each Ready: messages
 * go to `net`, log and hard state to the node's MemStorage, committed entries to its state
 * machine. deliver() takes a message from `net`, steps the receiver and calls process() again, so
 * one delivery can queue more. Cluster-wide maps of leaders, committed terms and applied entries
 * outlive crashes, and each node is compared with them as it advances; mismatches are collected as
 * text. run_simulation() builds its fault schedule and final recovery check on these same calls.
 */
#include "consensus/sim_testutil.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>

namespace torvi::consensus::sim {

// Writes one "index:data" line per record, so (3, p1) and (5, p2) become "3:p1\n5:p2\n". Data may
// contain a colon, because decode() splits at the first one, but not a newline, which ends the
// record.
std::string StateMachine::encode() const {
  std::string out;
  for (const auto& [i, d] : applied) out += fmt::format("{}:{}\n", i, d);
  return out;
}

// The index is passed separately because the text cannot supply it: empty entries and membership
// changes advance applied_index without leaving a record.
StateMachine StateMachine::decode(const std::string& s, uint64_t index) {
  StateMachine sm;
  sm.applied_index = index;
  size_t pos = 0;
  while (pos < s.size()) {
    // With "3:p1\n5:p2\n" the first pass finds the colon at 1 and the newline at 4, takes two
    // characters of data from 2, and continues at 5. Each record must end in a newline, as
    // encode() writes it.
    size_t colon = s.find(':', pos);
    size_t nl = s.find('\n', colon);
    sm.applied.emplace_back(std::stoull(s.substr(pos, colon - pos)), s.substr(colon + 1, nl - colon - 1));
    pos = nl + 1;
  }
  return sm;
}

Config Cluster::default_config() {
  Config c;
  c.election_tick = 10;
  c.heartbeat_tick = 1;
  c.max_inflight_msgs = 256;
  return c;
}

// Members share one ConfState, while `extra` nodes get bare storage and know no membership until a
// leader contacts them. An id is both the map key and the node's own id.
Cluster::Cluster(std::vector<uint64_t> voters, std::vector<uint64_t> learners, std::vector<uint64_t> extra,
                 Config base, uint64_t seed, bool bootstrap_snapshot)
    : rng(seed), base_(std::move(base)), seed_(seed) {
  ConfState cs;
  cs.voters = voters;
  cs.learners = learners;
  std::vector<uint64_t> all = voters;
  all.insert(all.end(), learners.begin(), learners.end());
  for (uint64_t id : all) {
    SimNode& n = nodes_[id];
    n.id = id;
    n.storage = std::make_unique<MemStorage>();
    n.storage->set_conf_state(cs);
    if (bootstrap_snapshot) {
      Snapshot snap;
      snap.has_metadata = true;
      snap.metadata.index = 1;
      snap.metadata.term = 1;
      snap.metadata.conf_state = cs;
      snap.metadata.has_conf_state = true;
      (void)n.storage->apply_snapshot(snap);
      // Matches the snapshot at index 1. Left at 0, the first entry applied, at index 2, would be
      // reported as a gap by apply().
      n.sm.applied_index = 1;
    }
  }
  for (uint64_t id : extra) {
    SimNode& n = nodes_[id];
    n.id = id;
    n.storage = std::make_unique<MemStorage>();
  }
  for (auto& [id, n] : nodes_) start(n);
}

// Serves both first start and restart, so whatever must survive a crash has to be in the storage
// or the SimNode. With `applied` at 0 the node may hand out old committed entries again; apply()
// skips those its state machine already has.
void Cluster::start(SimNode& n) {
  Config c = base_;
  c.id = n.id;
  c.applied = 0;
  // The last argument differs between nodes and between restarts at different times, yet repeats
  // exactly when the run is replayed. Seed 1, node 2 at time 0 gives 1000003 + 15838 + 0 + 1 =
  // 1015842.
  auto r = RawNode::create(c, *n.storage, seed_ * 1000003 + n.id * 7919 + now + 1);
  if (!r) {
    violation(fmt::format("node {} failed to start: {}", n.id, r.error().to_string()));
    return;
  }
  n.raw.emplace(std::move(*r));
  // The commit index restored from storage may be lower than the one reached in memory before a
  // crash, so the baseline is taken afresh to avoid a false "went back" report. Zeroing
  // verified_commit makes the retained log be compared again.
  n.last_commit_seen = n.raw->commit();
  n.verified_commit = 0;
}

std::vector<uint64_t> Cluster::ids() const {
  std::vector<uint64_t> out;
  for (const auto& [id, n] : nodes_) out.push_back(id);
  return out;
}

// Keeps the first 20 reports, the ones closest to the cause; a broken invariant can otherwise
// repeat on each check.
void Cluster::violation(std::string text) {
  if (violations_.size() < 20) violations_.push_back(std::move(text));
}

void Cluster::tick(uint64_t id) {
  SimNode& n = nodes_.at(id);
  if (!n.alive()) return;
  n.raw->tick();
  process(id);
}

void Cluster::tick_all() {
  for (auto& [id, n] : nodes_) tick(id);
}

void Cluster::process_all() {
  for (auto& [id, n] : nodes_) process(id);
}

void Cluster::send(uint64_t from, std::vector<Message> msgs) {
  for (auto& m : msgs) {
    // Checked before the filter runs, so a test filter that rewrites the sender does not count as
    // a violation.
    if (m.from != from) violation(fmt::format("node {} sent a message from {}", from, m.from));
    if (filter && !filter(m)) continue;
    // The range is inclusive: max_delay 3 draws 0 to 3. deliver() ignores ready_at; honouring it
    // is left to the scheduler that picks the message.
    uint64_t delay = max_delay == 0 ? 0 : rng() % (max_delay + 1);
    net.push_back(InFlight{std::move(m), now + delay});
  }
}

// The content comparison comes before the skip of old indexes, so entries replayed after a restart
// are also checked against what the cluster applied. After a gap is reported the index still moves
// forward, so one gap gives one report.
void Cluster::apply(SimNode& n, const std::vector<Entry>& ents) {
  for (const Entry& e : ents) {
    std::string key = fmt::format("{}/{}/{}", e.term, static_cast<int>(e.entry_type), e.data);
    auto [it, inserted] = committed_entry_.try_emplace(e.index, key);
    if (!inserted && it->second != key)
      violation(fmt::format("node {} applies {} at index {} where {} was applied", n.id, key, e.index, it->second));
    if (e.index <= n.sm.applied_index) continue;  // already applied before a restart
    if (e.index != n.sm.applied_index + 1)
      violation(fmt::format("node {} applies index {} after {}", n.id, e.index, n.sm.applied_index));
    n.sm.applied_index = e.index;
    if (e.entry_type == EntryType::EntryNormal) {
      // Empty entries, such as the one a new Raft leader appends, advance applied_index but leave
      // no record.
      if (!e.data.empty()) n.sm.applied.emplace_back(e.index, e.data);
      continue;
    }
    std::optional<ConfChangeV2> cc;
    if (e.entry_type == EntryType::EntryConfChange) {
      auto d = ConfChange::decode(e.data);
      if (d) cc = d->into_v2();
    } else {
      auto d = ConfChangeV2::decode(e.data);
      if (d) cc = *d;
    }
    if (!cc) {
      violation(fmt::format("node {} cannot decode conf change at {}", n.id, e.index));
      continue;
    }
    auto cs = n.raw->apply_conf_change(*cc);
    if (cs) {
      // A restarted node skips changes at or below its applied_index, so its membership has to
      // come from storage. snapshot_and_compact() also reads it from there.
      n.storage->set_conf_state(*cs);
    } else {
      n.conf_errors.push_back(cs.error());
    }
  }
}

// Handles each Ready in a fixed order: immediate messages, snapshot, entries, hard state, messages
// that depend on persistence, reads, committed entries, then advance. Invariants are checked once
// the node has nothing more to do.
void Cluster::process(uint64_t id) {
  SimNode& n = nodes_.at(id);
  // The cap of 1000 rounds keeps a node that produces work endlessly from hanging the test;
  // anything left waits for the next call.
  for (int guard = 0; guard < 1000 && n.alive() && n.raw->has_ready(); ++guard) {
    Ready rd = n.raw->ready();
    if (!rd.messages.empty() && !rd.persisted_messages.empty())
      violation(fmt::format("node {} ready has both message lists", id));
    send(id, rd.messages);
    // Peers may already receive what was sent above while this node's storage holds none of the
    // Ready. The field is cleared first so that it fires once, and since 0 means "no node", ids
    // must start at 1.
    if (crash_before_persist == id) {
      crash_before_persist = 0;
      crash(id);
      return;
    }
    if (!rd.snapshot.is_empty()) {
      if (auto r = n.storage->apply_snapshot(rd.snapshot); !r) {
        violation(fmt::format("node {} cannot install snapshot: {}", id, r.error().to_string()));
      }
      // Replaces the whole state machine and moves applied_index to the snapshot's index, so the
      // committed entries that follow it are contiguous for apply().
      n.sm = StateMachine::decode(rd.snapshot.data, rd.snapshot.metadata.index);
    }
    if (!rd.entries.empty()) {
      if (auto r = n.storage->append(rd.entries); !r) {
        violation(fmt::format("node {} cannot append: {}", id, r.error().to_string()));
      }
    }
    if (rd.hs) n.storage->set_hard_state(*rd.hs);
    // Must come after the writes above: a vote or an append acknowledgement is a promise the node
    // has to remember after a crash.
    send(id, rd.persisted_messages);
    for (const auto& rs : rd.read_states) {
      // Reads not issued through request_read() have no floor and are just recorded. With a floor
      // of 12, an answer at 11 is a violation and one at 12 passes.
      auto it = read_floor_.find(rs.request_ctx);
      if (it != read_floor_.end() && rs.index < it->second)
        violation(fmt::format("node {} read {} answered at index {} below commit {} known when it was asked", id,
                              rs.request_ctx, rs.index, it->second));
      n.reads.push_back(rs);
    }
    apply(n, rd.committed_entries);
    // Called once rd is stored and applied; it can release further messages and committed entries.
    // advance_apply() comes last because it confirms that both batches were applied.
    LightReady lr = n.raw->advance(rd);
    send(id, lr.messages);
    apply(n, lr.committed_entries);
    n.raw->advance_apply();
  }
  check_invariants();
}

// `k` must be a valid position in `net`. The message is moved out before the erase because
// process() may append to `net`. Partitions are tested here rather than in send(), so a message
// already in flight is lost if a partition forms before its delivery.
void Cluster::deliver(size_t k) {
  InFlight f = std::move(net[k]);
  net.erase(net.begin() + static_cast<ptrdiff_t>(k));
  uint64_t to = f.msg.to;
  auto it = nodes_.find(to);
  if (it == nodes_.end()) return;
  SimNode& dst = it->second;
  if (!can_talk(f.msg.from, to) || !dst.alive()) {
    auto src = nodes_.find(f.msg.from);
    // Only a leader tracks the progress of its peers, so only a live leader is told. Without the
    // snapshot failure report it could go on waiting for a snapshot that never arrived.
    if (src != nodes_.end() && src->second.alive() && src->second.raw->role() == StateRole::Leader) {
      src->second.raw->report_unreachable(to);
      if (f.msg.msg_type == MessageType::MsgSnapshot) src->second.raw->report_snapshot(to, SnapshotStatus::Failure);
      process(f.msg.from);
    }
    return;
  }
  if (std::getenv("TORVI_SIM_TRACE") != nullptr) {
    const Message& t = f.msg;
    fmt::print(stderr, "t={} deliver {} {}->{} term {} index {} log_term {} entries {} reject {} hint {} commit {}\n", now,
               to_string(t.msg_type), t.from, t.to, t.term, t.index, t.log_term, t.entries.size(), t.reject,
               t.reject_hint, t.commit);
  }
  // Every message crosses the wire encoding.
  auto m = Message::decode(f.msg.encode());
  if (!m) {
    violation("message does not decode: " + m.error().message);
    return;
  }
  auto r = dst.raw->step(*m);
  if (!r) {
    // Every refusal is counted, but only an invalid message is a violation, since it means a peer
    // produced something malformed. The receiver is processed in either case.
    ++step_errors_;
    if (r.error().kind == Error::Kind::InvalidMessage)
      violation(fmt::format("node {} refused a message from {} ({}): {}", to, m->from, to_string(m->msg_type),
                            r.error().to_string()));
  }
  process(to);
}

// Takes from the front, ignoring ready_at, while replies join the back. The limit matters because
// deliveries can keep generating new messages.
void Cluster::deliver_all(size_t max_messages) {
  for (size_t k = 0; k < max_messages && !net.empty(); ++k) deliver(0);
}

// A node with no entry belongs to group 0, so an empty map means full connectivity and nodes
// omitted from a partition can still talk to each other.
bool Cluster::can_talk(uint64_t a, uint64_t b) const {
  auto ga = group_.find(a);
  auto gb = group_.find(b);
  int x = ga == group_.end() ? 0 : ga->second;
  int y = gb == group_.end() ? 0 : gb->second;
  return x == y;
}

void Cluster::isolate(uint64_t id) {
  group_.clear();
  group_[id] = 1;
}

void Cluster::partition(const std::vector<std::vector<uint64_t>>& groups) {
  group_.clear();
  // Numbering starts at 1 because 0 means unlisted. Groups {1,2} and {3} in a cluster of four put
  // node 4 alone in group 0; an id listed twice ends up in its last group.
  int g = 1;
  for (const auto& grp : groups) {
    for (uint64_t id : grp) group_[id] = g;
    ++g;
  }
}

void Cluster::heal() { group_.clear(); }

void Cluster::drop_type(std::optional<MessageType> t) {
  std::erase_if(net, [&](const InFlight& f) { return !t || f.msg.msg_type == *t; });
}

// A deposed leader may not yet have heard of its successor, so several nodes can hold the role at
// once; the highest term wins.
std::optional<uint64_t> Cluster::leader() const {
  std::optional<uint64_t> best;
  uint64_t best_term = 0;
  for (const auto& [id, n] : nodes_) {
    if (n.alive() && n.raw->role() == StateRole::Leader && n.raw->term() >= best_term) {
      best = id;
      best_term = n.raw->term();
    }
  }
  return best;
}

std::optional<uint64_t> Cluster::wait_for_leader(int max_ticks) {
  for (int t = 0; t < max_ticks; ++t) {
    deliver_all();
    auto l = leader();
    if (l) {
      // Only a leader that every reachable node agrees on counts.
      bool agreed = true;
      for (const auto& [id, n] : nodes_) {
        if (n.alive() && can_talk(id, *l) && n.raw->term() > nodes_.at(*l).raw->term()) agreed = false;
      }
      if (agreed) return l;
    }
    tick_all();
  }
  // After the last tick the result is returned without the agreement test, so a caller may get a
  // leader that a reachable node has already outrun.
  deliver_all();
  return leader();
}

// The node must be alive. Success means that it accepted the proposal, not that the entry is
// committed.
std::expected<void, Error> Cluster::propose(uint64_t id, std::string data) {
  auto r = nodes_.at(id).raw->propose("", std::move(data));
  process(id);
  return r;
}

std::expected<void, Error> Cluster::request_read(uint64_t id, std::string ctx) {
  uint64_t floor = 0;
  for (const auto& [nid, n] : nodes_) {
    if (n.alive()) floor = std::max(floor, n.raw->commit());
  }
  // Recorded before read_index() because process() may deliver the answer before this call
  // returns. Reusing a context overwrites its earlier floor, so contexts should be unique.
  read_floor_[ctx] = floor;
  auto r = nodes_.at(id).raw->read_index(std::move(ctx));
  process(id);
  return r;
}

// Only the in-memory RawNode is lost. Storage and state machine remain for restart(), and messages
// already sent stay in flight.
void Cluster::crash(uint64_t id) {
  SimNode& n = nodes_.at(id);
  n.raw.reset();
}

void Cluster::restart(uint64_t id) {
  SimNode& n = nodes_.at(id);
  if (n.alive()) return;
  start(n);
  process(id);
}

void Cluster::snapshot_and_compact(uint64_t id, uint64_t keep) {
  SimNode& n = nodes_.at(id);
  uint64_t idx = n.sm.applied_index;
  auto first = n.storage->first_index().value_or(1);
  if (idx < first) return;
  // This membership fits the snapshot index because apply() stores each change as it applies it.
  auto cs = n.storage->initial_state()->conf_state;
  if (!n.storage->create_snapshot(idx, cs, n.sm.encode())) return;
  // Applied index 10 with keep 3 gives 11 - 3 = 8, and keep 0 gives 11. A keep of 11 or more gives
  // 1, which avoids unsigned wrap-around.
  uint64_t upto = idx + 1 > keep ? idx + 1 - keep : 1;
  if (upto > first) (void)n.storage->compact(upto);
}

// The first node seen leading a term, or holding an index as committed, sets the reference for all
// others. `full` walks again from the first retained index; otherwise the walk resumes at
// verified_commit, which keeps the call after each process() cheap.
void Cluster::check_invariants(bool full) {
  for (auto& [id, n] : nodes_) {
    if (!n.alive()) continue;
    const RawNode& r = *n.raw;
    if (r.role() == StateRole::Leader) {
      auto [it, inserted] = leader_of_term_.try_emplace(r.term(), id);
      if (!inserted && it->second != id)
        violation(fmt::format("two leaders in term {}: {} and {}", r.term(), it->second, id));
    }
    if (r.role() == StateRole::Leader && !committed_term_.empty()) {
      // A leader holds every committed entry.
      const RaftLog& log = r.raft().log;
      // Starts above the leader's own commit index, since the loop further down covers the part
      // below it, and above the first index of its log, since compacted entries cannot be looked
      // up.
      auto it = committed_term_.upper_bound(std::max(r.commit(), log.first_index()));
      for (; it != committed_term_.end(); ++it) {
        // Leaders of terms up to the one in which the entry was seen committed may lack it.
        if (committed_seen_in_[it->first] >= r.term()) continue;
        auto t = log.term(it->first);
        if (!t || *t != it->second) {
          violation(fmt::format("leader {} of term {} lacks committed entry {} (term {})", id, r.term(), it->first,
                                it->second));
          break;
        }
      }
    }
    if (r.commit() < n.last_commit_seen)
      violation(fmt::format("node {} commit went back from {} to {}", id, n.last_commit_seen, r.commit()));
    n.last_commit_seen = r.commit();
    const RaftLog& log = r.raft().log;
    uint64_t from = full ? 0 : n.verified_commit;
    from = std::max(from, log.first_index());
    for (uint64_t i = std::max<uint64_t>(from, 1); i <= r.commit(); ++i) {
      auto t = log.term(i);
      // An index whose term the log cannot give is skipped, not reported.
      if (!t) continue;
      auto [it, inserted] = committed_term_.try_emplace(i, *t);
      if (inserted) committed_seen_in_[i] = r.term();
      if (!inserted && it->second != *t)
        violation(fmt::format("node {} has term {} at committed index {} where term {} was committed", id, *t, i,
                              it->second));
    }
    n.verified_commit = std::max(n.verified_commit, r.commit());
  }
}

namespace {

// The vector must not be empty, as the modulo would divide by zero; callers test for that first.
template <typename T>
T pick(std::mt19937_64& rng, const std::vector<T>& v) {
  return v[rng() % v.size()];
}

}  // namespace

std::vector<std::string> run_simulation(uint64_t seed, const SimOptions& opts) {
  std::vector<uint64_t> voters;
  for (uint64_t i = 1; i <= opts.nodes; ++i) voters.push_back(i);
  std::vector<uint64_t> extra;
  // Three nodes get spares 4 and 5, which take part only once a membership change adds them.
  if (opts.conf_changes) extra = {opts.nodes + 1, opts.nodes + 2};
  Config cfg = Cluster::default_config();
  cfg.pre_vote = opts.pre_vote;
  cfg.check_quorum = opts.check_quorum;
  // Small limits that vary with the seed exercise message splitting and flow control. Seed 7 gives
  // a size limit of 64 + 200 = 264, 8 messages in flight and, below, a maximum delay of 8 steps.
  cfg.max_size_per_msg = 64 + seed % 3 * 200;
  cfg.max_inflight_msgs = 1 + seed % 8;
  Cluster c(voters, {}, extra, cfg, seed, true);
  // A reference, not a copy: schedule choices and the delays drawn in send() consume one stream,
  // so adding or removing a draw changes the rest of the run.
  std::mt19937_64& rng = c.rng;
  c.max_delay = 1 + seed % 20;
  std::vector<uint64_t> all = c.ids();
  uint64_t proposals = 0;
  auto live = [&] {
    std::vector<uint64_t> v;
    for (uint64_t id : all) {
      if (c.node(id).alive()) v.push_back(id);
    }
    return v;
  };
  auto dead = [&] {
    std::vector<uint64_t> v;
    for (uint64_t id : all) {
      if (!c.node(id).alive()) v.push_back(id);
    }
    return v;
  };
  auto leaders = [&] {
    std::vector<uint64_t> v;
    for (uint64_t id : live()) {
      if (c.raw(id).role() == StateRole::Leader) v.push_back(id);
    }
    return v;
  };

  // One run in three has rare crashes and partitions, so that leaders last and reads get answered.
  const bool mild = seed % 3 == 0;
  for (int step = 0; step < opts.steps && c.violations().empty(); ++step) {
    ++c.now;
    // The width of each band is its percentage: 32 to 64 delivers a message in 33 steps of 100, 74
    // to 76 crashes a node in 3.
    int r = static_cast<int>(rng() % 100);
    // The range 69 to 79 covers duplication, partitions, crashes and restarts. In mild runs nine
    // in ten of these become 0, an ordinary tick of one node.
    if (mild && r >= 69 && r < 80 && rng() % 10 != 0) r = 0;
    if (r < 25) {
      if (auto v = live(); !v.empty()) c.tick(pick(rng, v));
    } else if (r < 32) {
      for (uint64_t id : live()) c.tick(id);
    } else if (r < 65) {
      // Picking at random among all due messages, instead of the oldest, is what reorders traffic.
      std::vector<size_t> ready;
      for (size_t k = 0; k < c.net.size(); ++k) {
        if (c.net[k].ready_at <= c.now) ready.push_back(k);
      }
      if (!ready.empty()) c.deliver(pick(rng, ready));
    } else if (r < 69) {
      if (!c.net.empty()) {
        size_t k = rng() % c.net.size();
        Message m = c.net[k].msg;
        c.net.erase(c.net.begin() + static_cast<ptrdiff_t>(k));
        // The transport reports some failed deliveries back to the sender.
        if (rng() % 2 == 0 && c.node(m.from).alive()) {
          c.raw(m.from).report_unreachable(m.to);
          if (m.msg_type == MessageType::MsgSnapshot) c.raw(m.from).report_snapshot(m.to, SnapshotStatus::Failure);
          c.process(m.from);
        }
      }
    } else if (r < 72) {
      if (!c.net.empty()) {
        // The original stays queued and the copy gets its own delay, so either may arrive first.
        InFlight f = c.net[rng() % c.net.size()];
        f.ready_at = c.now + rng() % (c.max_delay + 1);
        c.net.push_back(std::move(f));
      }
    } else if (r < 74) {
      if (rng() % 3 == 0) {
        c.heal();
      } else {
        std::vector<std::vector<uint64_t>> groups(2);
        // Each node is assigned by a coin flip, so one side can be empty and the cluster stays
        // whole.
        for (uint64_t id : all) groups[rng() % 2].push_back(id);
        c.partition(groups);
      }
    } else if (r < 77) {
      auto v = live();
      if (!v.empty()) {
        uint64_t id = pick(rng, v);
        std::vector<size_t> to_it;
        for (size_t k = 0; k < c.net.size(); ++k) {
          if (c.net[k].msg.to == id) to_it.push_back(k);
        }
        if (rng() % 3 != 0 && !to_it.empty()) {
          // Crash in the middle of handling a message: after sending, before persisting.
          c.crash_before_persist = id;
          c.deliver(pick(rng, to_it));
          // The delivery may not trigger the crash, for instance when a partition blocks the
          // message or the node has no Ready. Clearing the field keeps it from firing in a later
          // step.
          c.crash_before_persist = 0;
        } else {
          c.crash(id);
        }
      }
    } else if (r < 80) {
      if (auto v = dead(); !v.empty()) c.restart(pick(rng, v));
    } else if (r < 91) {
      if (auto v = leaders(); !v.empty()) {
        // The chosen leader may be outdated, so its proposal can be lost or overwritten; that
        // alone is no violation.
        uint64_t id = pick(rng, v);
        (void)c.propose(id, "p" + std::to_string(++proposals));
      }
    } else if (r < 93) {
      if (auto v = live(); !v.empty()) {
        uint64_t id = pick(rng, v);
        c.snapshot_and_compact(id, rng() % 8);
      }
    } else if (r < 97) {
      if (auto v = live(); !v.empty()) {
        uint64_t id = pick(rng, v);
        (void)c.request_read(id, "read" + std::to_string(step));
      }
    } else if (opts.conf_changes) {
      if (auto v = leaders(); !v.empty()) {
        uint64_t id = pick(rng, v);
        RawNode& l = c.raw(id);
        std::vector<uint64_t> vs = l.voters_incoming();
        std::vector<uint64_t> ls = l.learners();
        uint64_t target = pick(rng, all);
        ConfChange cc;
        cc.node_id = target;
        bool is_voter = std::find(vs.begin(), vs.end(), target) != vs.end();
        bool is_learner = std::find(ls.begin(), ls.end(), target) != ls.end();
        if (is_voter) {
          // A target moves from outsider to learner to voter to removed. Removal needs at least
          // four voters in this leader's view, so three remain.
          if (vs.size() <= 3) continue;
          cc.change_type = ConfChangeType::RemoveNode;
        } else if (is_learner) {
          cc.change_type = ConfChangeType::AddNode;
        } else {
          cc.change_type = ConfChangeType::AddLearnerNode;
        }
        (void)l.propose_conf_change("", cc);
        c.process(id);
      }
    }
    if (step % 100 == 0) c.check_invariants(true);
    if (c.net.size() > 50000) return {fmt::format("message storm: {} messages in flight at step {}", c.net.size(), step)};
  }
  std::vector<std::string> out = c.violations();
  if (!out.empty()) return out;

  // Healing: every node back, no partitions, no loss; a leader must emerge and commit.
  c.heal();
  c.filter = nullptr;
  // Set before the restarts below, because restarted nodes may send at once.
  c.max_delay = 0;
  for (uint64_t id : dead()) c.restart(id);
  for (auto& f : c.net) f.ready_at = 0;
  std::optional<uint64_t> leader;
  std::string data = "final-" + std::to_string(seed);
  bool proposed = false;
  uint64_t proposed_by = 0;
  uint64_t proposed_term = 0;
  int ticks = 0;
  // Sixty times the election_tick of 10, which leaves room for repeated split votes.
  const int kMaxTicks = 600;
  for (; ticks < kMaxTicks; ++ticks) {
    // Bounded: a message storm must show up as a failure, not a hang.
    c.deliver_all(20000);
    c.tick_all();
    c.deliver_all(20000);
    if (c.net.size() > 50000) {
      out = c.violations();
      out.push_back(fmt::format("message storm after healing: {} messages in flight", c.net.size()));
      return out;
    }
    auto ls = leaders();
    if (ls.empty()) continue;
    uint64_t l = *std::max_element(ls.begin(), ls.end(),
                                   [&](uint64_t a, uint64_t b) { return c.raw(a).term() < c.raw(b).term(); });
    // A change of leader or term may have discarded the earlier proposal, so it is made again; a
    // refused one is retried on the next tick. Duplicates do no harm because the test below looks
    // for any matching record.
    if (!proposed || c.raw(l).term() != proposed_term || l != proposed_by) {
      auto pr = c.raw(l).propose("", data);
      if (pr.has_value()) {
        proposed = true;
        proposed_by = l;
        proposed_term = c.raw(l).term();
        c.process(l);
      }
      continue;
    }
    // Done when every member of the leader's membership has applied the proposal.
    bool done = true;
    // Nodes outside the membership are not waited for, since a removed node may never receive the
    // entry.
    std::vector<uint64_t> members = c.raw(l).voters_incoming();
    for (uint64_t x : c.raw(l).learners()) members.push_back(x);
    for (uint64_t m : members) {
      const auto& applied = c.node(m).sm.applied;
      bool has = std::any_of(applied.begin(), applied.end(), [&](const auto& p) { return p.second == data; });
      if (!has) done = false;
    }
    if (done) {
      leader = l;
      break;
    }
  }
  c.check_invariants(true);
  out = c.violations();
  if (!leader) {
    std::string state;
    for (uint64_t id : all) {
      const RawNode& r = c.raw(id);
      state += fmt::format(" [{}: {} term {} commit {} last {} applied {} voters {}]", id, to_string(r.role()),
                           r.term(), r.commit(), r.last_index(), c.node(id).sm.applied_index,
                           fmt::join(r.voters_incoming(), ","));
    }
    out.push_back(fmt::format("no leader committed a proposal within {} ticks after healing:{}", kMaxTicks, state));
  }
  return out;
}

}  // namespace torvi::consensus::sim
