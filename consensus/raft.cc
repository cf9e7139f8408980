/*
 * Drives one node of a Raft group: elections, log replication, commitment, membership changes and
 * reads confirmed by a quorum. Input comes as ticks, messages, proposals and the notices
 * on_persisted and on_applied; output is queued in msgs and read_states for the caller to collect.
 * A message first passes the term check in step and is then handled by role, and most role changes
 * go through reset, which rebuilds the progress of the members. The leader's own log counts toward
 * a quorum only up to log.persisted, so even a lone voter commits nothing new until on_persisted
 * is called.
 */
#include "consensus/raft.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <random>

namespace torvi::consensus {
namespace {

using MT = MessageType;

// Advances the caller's state and returns a scrambled value. That one word is the whole generator,
// so a node created again with the same non-zero seed and id draws the same series of timeouts.
uint64_t splitmix(uint64_t& s) {
  uint64_t z = (s += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

bool is_response(MT t) {
  return t == MT::MsgAppendResponse || t == MT::MsgHeartbeatResponse || t == MT::MsgRequestVoteResponse ||
         t == MT::MsgRequestPreVoteResponse || t == MT::MsgReadIndexResp;
}

std::unexpected<Error> invalid(std::string text) {
  return std::unexpected(Error::make(Error::Kind::InvalidMessage, std::move(text)));
}

std::unexpected<Error> refuse_conf(std::string text) {
  return std::unexpected(Error::make(Error::Kind::ConfChange, std::move(text)));
}

std::unexpected<Error> dropped() { return std::unexpected(Error::make(Error::Kind::ProposalDropped, {})); }

bool is_conf_entry(const Entry& e) {
  return e.entry_type == EntryType::EntryConfChange || e.entry_type == EntryType::EntryConfChangeV2;
}

}  // namespace

std::string_view to_string(StateRole r) {
  switch (r) {
    case StateRole::Follower: return "Follower";
    case StateRole::Candidate: return "Candidate";
    case StateRole::Leader: return "Leader";
    case StateRole::PreCandidate: return "PreCandidate";
  }
  return "Unknown";
}

Raft::Raft(const Config& config, const Storage& storage)
    : id(config.id), log(storage), prs(config.max_inflight_msgs), cfg_(config), storage_(storage) {}

// Rebuilds a node from storage and refuses state that contradicts itself. Membership is loaded
// before become_follower because its reset walks the progress map, and the stored term and vote
// are set before it so that reset sees no term change and keeps the vote.
std::expected<std::unique_ptr<Raft>, Error> Raft::create(const Config& config, const Storage& storage,
                                                         uint64_t seed) {
  if (auto v = config.validate(); !v) return std::unexpected(v.error());
  auto rs = storage.initial_state();
  if (!rs) return std::unexpected(Error::from_storage(rs.error()));
  auto first = storage.first_index();
  if (!first) return std::unexpected(Error::from_storage(first.error()));
  auto last = storage.last_index();
  if (!last) return std::unexpected(Error::from_storage(last.error()));

  std::unique_ptr<Raft> r(new Raft(config, storage));
  // Seeding comes before become_follower, whose reset draws the first timeout. A seed of 0 asks
  // for a random one; mixing in the id gives nodes that share a seed different timeouts.
  r->rng_ = seed != 0 ? seed : (uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
  r->rng_ ^= config.id * 0x2545f4914f6cdd1dull;

  const ConfState& cs = rs->conf_state;
  auto has_zero = [](const std::vector<uint64_t>& v) { return std::find(v.begin(), v.end(), 0) != v.end(); };
  if (has_zero(cs.voters) || has_zero(cs.learners) || has_zero(cs.voters_outgoing) || has_zero(cs.learners_next))
    return std::unexpected(Error::make(Error::Kind::InvalidState, "stored membership names node 0"));
  std::set<uint64_t> in(cs.voters.begin(), cs.voters.end());
  std::set<uint64_t> out(cs.voters_outgoing.begin(), cs.voters_outgoing.end());
  std::set<uint64_t> lrn(cs.learners.begin(), cs.learners.end());
  std::set<uint64_t> next(cs.learners_next.begin(), cs.learners_next.end());
  for (uint64_t l : lrn) {
    if (in.contains(l) || out.contains(l))
      return std::unexpected(
          Error::make(Error::Kind::InvalidState, fmt::format("stored membership has {} as voter and learner", l)));
  }
  for (uint64_t l : next) {
    if (!out.contains(l))
      return std::unexpected(Error::make(Error::Kind::InvalidState,
                                         fmt::format("stored membership has {} in learners_next but not outgoing", l)));
  }
  if (cs.auto_leave && out.empty())
    return std::unexpected(Error::make(Error::Kind::InvalidState, "stored membership has auto_leave but is not joint"));
  r->prs.apply_config(in, out, lrn, next, cs.auto_leave, r->log.last_index() + 1);

  const HardState& hs = rs->hard_state;
  // A default HardState skips the range check. Otherwise, with first index 11 and last index 20, a
  // commit from 10 to 20 is accepted, 10 being the point just before the stored log begins.
  if (hs != HardState{}) {
    if (hs.commit < *first - 1 || hs.commit > r->log.last_index())
      return std::unexpected(Error::make(
          Error::Kind::InvalidState,
          fmt::format("hs.commit {} is out of range [{}, {}]", hs.commit, *first - 1, r->log.last_index())));
    r->term = hs.term;
    r->vote = hs.vote;
    r->log.commit_to(hs.commit);
  }
  // An applied value of 0 in the config stands for the index just before the first stored entry.
  // The check against committed needs the commit_to above to have run.
  uint64_t applied = config.applied > 0 ? config.applied : *first - 1;
  if (applied > r->log.committed)
    return std::unexpected(Error::make(
        Error::Kind::InvalidState, fmt::format("applied {} is above the commit index {}", applied, r->log.committed)));
  r->log.applied = std::max(r->log.applied, applied);
  r->log.applying = r->log.applied;
  r->become_follower(r->term, 0);
  return r;
}

void Raft::log_line(LogLevel level, const std::string& text) const {
  if (cfg_.logger) cfg_.logger(level, text);
}

// Queues a message for the caller to deliver. A term already set is kept, which lets a pre-vote
// request carry term + 1; a zero term becomes the node's own.
void Raft::send(Message m) {
  m.from = id;
  if (m.term == 0) m.term = term;
  msgs.push_back(std::move(m));
}

// ---- roles ----

void Raft::reset_randomized_timeout() {
  uint64_t lo = cfg_.min_election_ticks();
  uint64_t hi = cfg_.max_election_ticks();
  // The result lies in [lo, hi): with 10 and 20 it is 10 to 19. hi must be above lo, or the modulo
  // divides by zero. The spread makes it less likely that nodes campaign together.
  randomized_timeout_ = lo + splitmix(rng_) % (hi - lo);
}

// The vote is cleared only when the term changes. Clearing it within a term could let this node
// vote for two candidates in the same election.
void Raft::reset(uint64_t new_term) {
  if (term != new_term) {
    term = new_term;
    vote = 0;
  }
  leader_id = 0;
  election_elapsed_ = 0;
  heartbeat_elapsed_ = 0;
  reset_randomized_timeout();
  prs.votes.clear();
  uint64_t last = log.last_index();
  for (auto& [pid, pr] : prs.progress) {
    bool learner = pr.is_learner;
    // A new leader does not know what its peers hold, so matched restarts at 0 and next is guessed
    // as one past its own log; rejections move it back. The learner flag belongs to the
    // configuration and is carried over.
    pr = Progress(last + 1, cfg_.max_inflight_msgs);
    pr.is_learner = learner;
    if (pid == id) {
      // Entries not yet persisted here must not count toward a quorum, so last is not used.
      pr.matched = log.persisted;
      pr.next = last + 1;
    }
  }
  read_queue_.clear();
  reads_waiting_commit_.clear();
}

void Raft::become_follower(uint64_t new_term, uint64_t leader) {
  reset(new_term);
  leader_id = leader;
  state = StateRole::Follower;
}

void Raft::become_candidate() {
  reset(term + 1);
  vote = id;
  state = StateRole::Candidate;
  log_line(LogLevel::Info, fmt::format("{} became candidate at term {}", id, term));
}

// Does not call reset: term and vote stay as they are, so a failed pre-vote leaves nothing new to
// persist. With leader_id cleared, the recent-leader check in step no longer turns away vote
// requests.
void Raft::become_pre_candidate() {
  prs.votes.clear();
  leader_id = 0;
  state = StateRole::PreCandidate;
}

void Raft::become_leader() {
  reset(term);
  leader_id = id;
  state = StateRole::Leader;
  if (auto it = prs.progress.find(id); it != prs.progress.end()) it->second.become_replicate();
  Entry empty;
  empty.term = term;
  empty.index = log.last_index() + 1;
  // No membership change until this term's first entry is applied: a change proposed before the
  // leader has committed in its term could overlap an uncommitted change of an earlier leader.
  pending_conf_index = empty.index;
  // The empty entry gives this term something to commit, since maybe_commit does not count
  // replicas for entries of older terms. It counts for this node only after on_persisted.
  log.append({empty});
  log_line(LogLevel::Info, fmt::format("{} became leader at term {}", id, term));
}

// The slice is half open: with applied 5 and committed 8 it covers entries 6 to 8. hup asks this
// so that a node does not campaign while a committed membership change still waits to be applied.
bool Raft::has_unapplied_conf_change() const {
  if (log.committed <= log.applied) return false;
  auto ents = log.slice(log.applied + 1, log.committed + 1, std::numeric_limits<uint64_t>::max());
  if (!ents) return true;  // cannot tell: stay conservative
  return std::any_of(ents->begin(), ents->end(), is_conf_entry);
}

void Raft::hup(bool forced) {
  if (state == StateRole::Leader || !promotable()) return;
  if (has_unapplied_conf_change()) return;
  // A forced campaign skips the pre-vote, and its requests carry kForcedCampaign, which gets them
  // past the recent-leader check in step.
  campaign(forced ? false : cfg_.pre_vote, forced);
}

// With pre set, the node asks whether it could win at term + 1 without moving there. A win calls
// this again with pre false for the real election.
void Raft::campaign(bool pre, bool forced) {
  uint64_t vote_term;
  MT type;
  if (pre) {
    become_pre_candidate();
    vote_term = term + 1;
    type = MT::MsgRequestPreVote;
  } else {
    become_candidate();
    vote_term = term;
    type = MT::MsgRequestVote;
  }
  // The node's own vote is recorded first. With a single voter that already wins, so pre-vote and
  // election finish within this call and no request is sent.
  if (prs.record_vote(id, true) == VoteResult::Won) {
    if (pre) {
      campaign(false);
    } else {
      become_leader();
    }
    return;
  }
  for (uint64_t to : prs.voter_ids()) {
    if (to == id) continue;
    Message m;
    m.msg_type = type;
    m.to = to;
    m.term = vote_term;
    m.index = log.last_index();
    m.log_term = log.last_term();
    m.commit = log.committed;
    m.priority = cfg_.priority;
    if (forced) m.context = std::string(kForcedCampaign);
    send(std::move(m));
  }
}

// ---- tick ----

void Raft::tick() {
  if (state == StateRole::Leader) {
    ++heartbeat_elapsed_;
    ++election_elapsed_;
    for (auto& [pid, pr] : prs.progress) {
      if (pr.state == ProgressState::Snapshot) ++pr.snapshot_wait;
    }
    if (election_elapsed_ >= cfg_.election_tick) {
      election_elapsed_ = 0;
      if (cfg_.check_quorum) {
        // The term stays 0, which marks the message as local: step skips both term comparisons for
        // it.
        Message m;
        m.msg_type = MT::MsgCheckQuorum;
        m.from = id;
        (void)step(m);
      }
    }
    if (state == StateRole::Leader && heartbeat_elapsed_ >= cfg_.heartbeat_tick) {
      heartbeat_elapsed_ = 0;
      bcast_heartbeat();
    }
    return;
  }
  ++election_elapsed_;
  // The timer is cleared before hup, so a node that hup keeps from campaigning waits a full
  // timeout before it tries again.
  if (promotable() && election_elapsed_ >= randomized_timeout_) {
    election_elapsed_ = 0;
    hup();
  }
}

// Gives the ticks left until the next timer is due: 3 elapsed of 10 gives 7. An overdue timer
// gives 1, not 0, and a node that cannot be promoted gets the maximum because it has no election
// to wait for.
uint64_t Raft::ticks_until_timeout() const {
  auto left = [](uint64_t elapsed, uint64_t timeout) -> uint64_t {
    return elapsed < timeout ? timeout - elapsed : 1;
  };
  if (state == StateRole::Leader) {
    return std::min(left(heartbeat_elapsed_, cfg_.heartbeat_tick),
                    left(election_elapsed_, cfg_.election_tick));
  }
  if (!promotable()) return std::numeric_limits<uint64_t>::max();
  return left(election_elapsed_, randomized_timeout_);
}

// ---- step ----

std::expected<void, Error> Raft::step(const Message& m) {
  // Past this chain a message has this node's term or term 0, except pre-vote requests and grants,
  // which may be ahead. Messages from older terms end here.
  if (m.term > term) {
    bool vote_req = m.msg_type == MT::MsgRequestVote || m.msg_type == MT::MsgRequestPreVote;
    if (vote_req && cfg_.check_quorum && leader_id != 0 && election_elapsed_ < cfg_.election_tick &&
        m.context != kForcedCampaign) {
      return {};  // a leader was heard from recently: keep it
    }
    if (m.msg_type == MT::MsgRequestPreVote) {
      // A pre-vote never changes the term.
    } else if (m.msg_type == MT::MsgRequestPreVoteResponse && !m.reject) {
      // Answer to our own pre-vote at term + 1.
    } else if (m.msg_type == MT::MsgAppend || m.msg_type == MT::MsgHeartbeat || m.msg_type == MT::MsgSnapshot) {
      become_follower(m.term, m.from);
    } else {
      become_follower(m.term, 0);
    }
  } else if (m.term != 0 && m.term < term) {
    if ((cfg_.check_quorum || cfg_.pre_vote) &&
        (m.msg_type == MT::MsgHeartbeat || m.msg_type == MT::MsgAppend)) {
      // Tell a stale leader about the newer term so that it steps down.
      Message r;
      r.msg_type = MT::MsgAppendResponse;
      r.to = m.from;
      send(std::move(r));
    } else if (m.msg_type == MT::MsgRequestPreVote) {
      Message r;
      r.msg_type = MT::MsgRequestPreVoteResponse;
      r.to = m.from;
      r.reject = true;
      send(std::move(r));
    }
    return {};
  }

  switch (m.msg_type) {
    case MT::MsgHup:
      hup(m.context == kForcedCampaign);
      return {};
    case MT::MsgRequestVote:
    case MT::MsgRequestPreVote:
      return handle_vote_request(m);
    default:
      break;
  }
  switch (state) {
    case StateRole::Leader: return step_leader(m);
    case StateRole::Candidate:
    case StateRole::PreCandidate: return step_candidate(m);
    case StateRole::Follower: return step_follower(m);
  }
  return {};
}

std::expected<void, Error> Raft::handle_vote_request(const Message& m) {
  if (m.from == 0 || m.from == id) return invalid("vote request without a sender");
  bool pre = m.msg_type == MT::MsgRequestPreVote;
  // A vote may be repeated for the same candidate, or given when the node has neither voted nor
  // knows a leader. A pre-vote for a later term promises nothing, so a node that voted for 2 at
  // term 4 may still grant node 3 a pre-vote at term 5.
  bool can_vote = vote == m.from || (vote == 0 && leader_id == 0) || (pre && m.term > term);
  Message r;
  r.to = m.from;
  r.msg_type = pre ? MT::MsgRequestPreVoteResponse : MT::MsgRequestVoteResponse;
  if (can_vote && log.is_up_to_date(m.index, m.log_term)) {
    // A grant echoes the requested term because this node may be behind. If a sender at term 5
    // asks for a pre-vote at 6 and this node is at 3, an answer at 3 would be dropped as old.
    r.term = m.term;
    send(std::move(r));
    if (!pre) {
      election_elapsed_ = 0;
      vote = m.from;
    }
  } else {
    r.reject = true;
    send(std::move(r));
  }
  return {};
}

std::expected<void, Error> Raft::step_leader(const Message& m) {
  switch (m.msg_type) {
    case MT::MsgBeat:
      bcast_heartbeat();
      return {};
    case MT::MsgCheckQuorum: {
      // Append and heartbeat answers set recent_active. The marks are cleared after a successful
      // check, so a peer has to answer again before the next one to be counted.
      if (!prs.quorum_active(id)) {
        log_line(LogLevel::Warn, fmt::format("{} stepped down: quorum is not active", id));
        become_follower(term, 0);
        return {};
      }
      for (auto& [pid, pr] : prs.progress) {
        if (pid != id) pr.recent_active = false;
      }
      return {};
    }
    case MT::MsgPropose:
      return dropped();  // proposals from peers are not taken: there is no forwarding
    case MT::MsgReadIndex:
      if (m.context.empty()) return invalid("read index without a context");
      if (m.from != id && !prs.progress.contains(m.from)) return std::unexpected(Error::make(Error::Kind::StepPeerNotFound, {}));
      handle_read_index(m);
      return {};
    default:
      break;
  }
  auto it = prs.progress.find(m.from);
  if (it == prs.progress.end() || m.from == id) {
    if (is_response(m.msg_type) || m.msg_type == MT::MsgUnreachable || m.msg_type == MT::MsgSnapStatus)
      return std::unexpected(Error::make(Error::Kind::StepPeerNotFound, {}));
    return {};
  }
  Progress& pr = it->second;
  switch (m.msg_type) {
    case MT::MsgAppendResponse:
      handle_append_response(m, pr);
      return {};
    case MT::MsgHeartbeatResponse:
      handle_heartbeat_response(m, pr);
      return {};
    case MT::MsgSnapStatus:
      if (pr.state == ProgressState::Snapshot) {
        pr.become_probe();
        // Wait for the next heartbeat answer before probing again.
        pr.probe_sent = true;
      }
      return {};
    case MT::MsgUnreachable:
      // Appends sent ahead may be lost with the connection, so the leader goes back to probing.
      if (pr.state == ProgressState::Replicate) pr.become_probe();
      return {};
    default:
      return {};  // transfer, timeout-now and stale vote answers are ignored
  }
}

std::expected<void, Error> Raft::step_candidate(const Message& m) {
  switch (m.msg_type) {
    case MT::MsgPropose:
      return dropped();
    case MT::MsgReadIndex:
      return dropped();
    case MT::MsgAppend:
      become_follower(m.term, m.from);
      return handle_append(m);
    case MT::MsgHeartbeat:
      become_follower(m.term, m.from);
      handle_heartbeat(m);
      return {};
    case MT::MsgSnapshot:
      become_follower(m.term, m.from);
      return handle_snapshot(m);
    case MT::MsgRequestVoteResponse:
    case MT::MsgRequestPreVoteResponse: {
      bool pre = state == StateRole::PreCandidate;
      // Answers to the other kind of vote are ignored, so a late pre-vote grant cannot count as a
      // real vote.
      if ((m.msg_type == MT::MsgRequestPreVoteResponse) != pre) return {};
      if (!prs.is_voter(m.from)) return std::unexpected(Error::make(Error::Kind::StepPeerNotFound, {}));
      switch (prs.record_vote(m.from, !m.reject)) {
        case VoteResult::Won:
          if (pre) {
            campaign(false);
          } else {
            become_leader();
            bcast_append();
          }
          break;
        case VoteResult::Lost:
          become_follower(term, 0);
          break;
        case VoteResult::Pending:
          break;
      }
      return {};
    }
    default:
      if (is_response(m.msg_type) && !prs.progress.contains(m.from))
        return std::unexpected(Error::make(Error::Kind::StepPeerNotFound, {}));
      return {};
  }
}

std::expected<void, Error> Raft::step_follower(const Message& m) {
  switch (m.msg_type) {
    case MT::MsgPropose:
      return dropped();
    case MT::MsgAppend:
      election_elapsed_ = 0;
      leader_id = m.from;
      return handle_append(m);
    case MT::MsgHeartbeat:
      election_elapsed_ = 0;
      leader_id = m.from;
      handle_heartbeat(m);
      return {};
    case MT::MsgSnapshot:
      election_elapsed_ = 0;
      leader_id = m.from;
      return handle_snapshot(m);
    case MT::MsgReadIndex: {
      if (m.from != id) return {};  // only leaders answer peers' reads
      if (leader_id == 0) return dropped();
      Message f = m;
      f.to = leader_id;
      f.term = 0;
      send(std::move(f));
      return {};
    }
    case MT::MsgReadIndexResp:
      if (m.from != leader_id || m.context.empty()) return {};
      read_states.push_back(ReadState{m.index, m.context});
      return {};
    default:
      if (is_response(m.msg_type) && !prs.progress.contains(m.from))
        return std::unexpected(Error::make(Error::Kind::StepPeerNotFound, {}));
      return {};
  }
}

// ---- follower side of replication ----

std::expected<void, Error> Raft::handle_append(const Message& m) {
  uint64_t n = m.entries.size();
  // Keeps the index sums below from wrapping around.
  if (m.index > std::numeric_limits<uint64_t>::max() - n - 1) return invalid("append index out of range");
  // Terms may not fall along the log or exceed the sender's. After previous term 3, entries with
  // terms 3, 4, 4 pass in a message at term 4, while 4, 3 are refused.
  uint64_t prev_term = m.log_term;
  for (uint64_t k = 0; k < n; ++k) {
    const Entry& e = m.entries[k];
    if (e.index != m.index + 1 + k) return invalid("append entries are not contiguous");
    if (e.term < prev_term || e.term > m.term) return invalid("append entry terms out of order");
    prev_term = e.term;
  }
  Message r;
  r.msg_type = MT::MsgAppendResponse;
  r.to = m.from;
  // Committed entries do not change, so nothing is compared. With committed 10 and an append at 6,
  // the answer 10 tells the leader how far this log already matches.
  if (m.index < log.committed) {
    r.index = log.committed;
    send(std::move(r));
    return {};
  }
  auto res = log.maybe_append(m.index, m.log_term, m.entries);
  if (!res) return std::unexpected(res.error());
  if (*res) {
    uint64_t last_new = **res;
    // Entries beyond the last one checked may be leftovers from an older leader. With commit 12
    // and last_new 9, the commit index therefore goes no further than 9.
    log.commit_to(std::min(m.commit, last_new));
    r.index = last_new;
    send(std::move(r));
    return {};
  }
  r.reject = true;
  r.index = m.index;
  // If the leader probes at 20 and this log ends at 12, the hint is 12, which lets the leader skip
  // the gap in one step.
  r.reject_hint = std::min(m.index, log.last_index());
  r.log_term = log.term(r.reject_hint).value_or(0);
  send(std::move(r));
  return {};
}

void Raft::handle_heartbeat(const Message& m) {
  // The leader only vouches for what it knows this log matches; never go past our own log.
  log.commit_to(std::min(m.commit, log.last_index()));
  Message r;
  r.msg_type = MT::MsgHeartbeatResponse;
  r.to = m.from;
  r.context = m.context;
  send(std::move(r));
}

// Takes over the snapshot's log and membership only if they move this node forward. Once the
// checks pass, the answer is an ordinary append response whose index says how far the log matches,
// so the leader needs no separate path for it.
std::expected<void, Error> Raft::handle_snapshot(const Message& m) {
  const Snapshot& s = m.snapshot;
  if (s.is_empty()) return invalid("snapshot message without a snapshot");
  if (s.metadata.term > m.term) return invalid("snapshot term above the sender's term");
  if (s.metadata.index >= std::numeric_limits<uint64_t>::max() - 1) return invalid("snapshot index out of range");
  const ConfState& cs = s.metadata.conf_state;
  auto has_zero = [](const std::vector<uint64_t>& v) { return std::find(v.begin(), v.end(), 0) != v.end(); };
  if (has_zero(cs.voters) || has_zero(cs.learners) || has_zero(cs.voters_outgoing) || has_zero(cs.learners_next) ||
      cs.voters.empty())
    return invalid("snapshot membership is malformed");
  Message r;
  r.msg_type = MT::MsgAppendResponse;
  r.to = m.from;
  uint64_t si = s.metadata.index;
  if (si <= log.committed) {
    r.index = log.committed;
  } else if (log.match_term(si, s.metadata.term)) {
    // Our log already holds that point: just commit up to it.
    log.commit_to(si);
    r.index = log.committed;
  } else {
    log_line(LogLevel::Info, fmt::format("{} restores snapshot at index {} term {}", id, si, s.metadata.term));
    // The log comes first because restore_config derives the next index from its new end.
    log.restore(s);
    restore_config(cs);
    r.index = log.last_index();
  }
  send(std::move(r));
  return {};
}

// Unlike create, this drops contradictory entries instead of failing, as the log has already been
// replaced. A learner that is also a voter stays a voter, and a learners_next node outside
// outgoing is left out.
void Raft::restore_config(const ConfState& cs) {
  std::set<uint64_t> in(cs.voters.begin(), cs.voters.end());
  std::set<uint64_t> out(cs.voters_outgoing.begin(), cs.voters_outgoing.end());
  std::set<uint64_t> lrn;
  for (uint64_t l : cs.learners) {
    if (!in.contains(l) && !out.contains(l)) lrn.insert(l);
  }
  std::set<uint64_t> next;
  for (uint64_t l : cs.learners_next) {
    if (out.contains(l)) next.insert(l);
  }
  prs.apply_config(in, out, lrn, next, cs.auto_leave && !out.empty(), log.last_index() + 1);
}

// ---- leader side of replication ----

bool Raft::send_snapshot(uint64_t to, Progress& pr) {
  auto snap = storage_.snapshot(0);
  if (!snap) {
    log_line(LogLevel::Debug, fmt::format("snapshot for {} not ready: {}", to, snap.error().to_string()));
    return false;
  }
  // The snapshot must reach the start of the log. At index 40 with first log index 50, entries 41
  // to 49 could come from neither.
  if (snap->is_empty() || snap->metadata.index + 1 < log.first_index()) return false;
  pr.become_snapshot(snap->metadata.index);
  Message m;
  m.msg_type = MT::MsgSnapshot;
  m.to = to;
  m.snapshot = std::move(*snap);
  m.has_snapshot = true;
  send(std::move(m));
  return true;
}

// Queues one append, or a snapshot if entries the peer needs were compacted. It returns true only
// when a message was queued, which ends the loop in handle_append_response. send_if_empty permits
// an append without entries, to probe or to carry the commit index.
bool Raft::maybe_send_append(uint64_t to, bool send_if_empty) {
  auto it = prs.progress.find(to);
  if (it == prs.progress.end()) return false;
  Progress& pr = it->second;
  if (pr.is_paused()) return false;
  uint64_t last = log.last_index();
  if (pr.next > last + 1) pr.next = last + 1;
  if (pr.next == 0) pr.next = 1;
  auto t = log.term(pr.next - 1);
  std::expected<std::vector<Entry>, StorageError> ents = std::vector<Entry>{};
  if (t) ents = log.slice(pr.next, last + 1, cfg_.max_size_per_msg);
  if (!t || !ents) {
    bool compacted = (!t && t.error().kind == StorageError::Kind::Compacted) ||
                     (t && !ents && ents.error().kind == StorageError::Kind::Compacted);
    if (compacted) return send_snapshot(to, pr);
    return false;
  }
  if (ents->empty() && !send_if_empty) return false;
  Message m;
  m.msg_type = MT::MsgAppend;
  m.to = to;
  m.index = pr.next - 1;
  m.log_term = *t;
  m.commit = log.committed;
  m.entries = std::move(*ents);
  // While replicating, next moves on without waiting for an answer: after sending 5 to 8 it is 9,
  // and 8 takes a slot in the window. While probing, next stays where it is.
  if (!m.entries.empty() && pr.state == ProgressState::Replicate) {
    uint64_t l = m.entries.back().index;
    pr.next = l + 1;
    pr.ins.add(l);
  } else if (pr.state == ProgressState::Probe) {
    pr.probe_sent = true;
  }
  send(std::move(m));
  return true;
}

void Raft::bcast_append() {
  for (auto& [pid, pr] : prs.progress) {
    if (pid != id) maybe_send_append(pid, true);
  }
}

void Raft::send_heartbeat(uint64_t to, const Progress& pr, const std::string& ctx) {
  Message m;
  m.msg_type = MT::MsgHeartbeat;
  m.to = to;
  // A peer may hold entries past matched that differ from this log. With matched 7 and committed
  // 12 the heartbeat carries 7, so the peer does not commit an unverified entry.
  m.commit = std::min(pr.matched, log.committed);
  m.context = ctx;
  send(std::move(m));
}

void Raft::bcast_heartbeat() {
  // Repeat the newest pending read's context so a lost heartbeat cannot stall reads.
  std::string ctx = read_queue_.empty() ? std::string{} : read_queue_.back().ctx;
  for (auto& [pid, pr] : prs.progress) {
    if (pid != id) send_heartbeat(pid, pr, ctx);
  }
}

// False for a new leader until an entry of its own term commits. Until then its commit index may
// trail what earlier leaders committed, so handle_read_index holds reads back.
bool Raft::committed_in_current_term() const { return log.term(log.committed).value_or(0) == term; }

bool Raft::maybe_commit() {
  // At term 5, a quorum at index 8 with an entry of term 3 commits nothing. Once an entry of term
  // 5 at index 9 is on a quorum, 8 and 9 commit together.
  uint64_t mci = prs.committed_index();
  if (mci <= log.committed || mci > log.last_index()) return false;
  // Only an entry of the current term is committed by counting replicas.
  if (log.term(mci).value_or(0) != term) return false;
  log.commit_to(mci);
  release_waiting_reads();
  return true;
}

void Raft::handle_append_response(const Message& m, Progress& pr) {
  pr.recent_active = true;
  if (m.reject) {
    if (pr.maybe_decr_to(m.index, m.reject_hint)) {
      // maybe_decr_to picks the new next by state, so the state changes only after it.
      if (pr.state == ProgressState::Replicate) pr.become_probe();
      maybe_send_append(m.from, true);
    }
    return;
  }
  if (m.index > log.last_index()) return;  // acknowledges entries this leader never had
  // Taken before maybe_update and the state change, as these can lift the pause.
  bool was_paused = pr.is_paused();
  if (!pr.maybe_update(m.index)) return;
  switch (pr.state) {
    case ProgressState::Probe:
      pr.become_replicate();
      break;
    case ProgressState::Snapshot:
      if (pr.matched >= pr.pending_snapshot) pr.become_replicate();
      break;
    case ProgressState::Replicate:
      pr.ins.free_to(m.index);
      break;
  }
  if (maybe_commit()) {
    if (cfg_.skip_bcast_commit) {
      maybe_send_append(m.from, false);
    } else {
      bcast_append();
    }
  } else if (was_paused) {
    maybe_send_append(m.from, false);
  }
  // Sends until no entries are left or the peer is paused. The loop ends because an append with
  // entries either moves next forward or sets probe_sent.
  while (maybe_send_append(m.from, false)) {
  }
}

void Raft::handle_heartbeat_response(const Message& m, Progress& pr) {
  pr.recent_active = true;
  pr.probe_sent = false;
  // The peer is alive, but its acknowledgements may have been lost. Giving up one slot of a full
  // window lets an append go out and draw a new answer.
  if (pr.state == ProgressState::Replicate && pr.ins.full()) pr.ins.free_first_one();
  if (pr.state == ProgressState::Snapshot && pr.snapshot_wait >= 2 * cfg_.election_tick) {
    // The follower is alive but never acknowledged the snapshot: assume it was lost and probe again.
    pr.become_probe();
  }
  if (pr.matched < log.last_index()) maybe_send_append(m.from, true);
  if (!m.context.empty()) recv_read_ack(m.from, m.context);
}

// To be called after log.persisted has moved. This is how entries the leader appended come to
// count as its own share of the quorum.
void Raft::on_persisted() {
  if (state != StateRole::Leader) return;
  auto it = prs.progress.find(id);
  if (it == prs.progress.end()) return;
  if (it->second.maybe_update(log.persisted)) {
    if (maybe_commit() && !cfg_.skip_bcast_commit) bcast_append();
  }
}

void Raft::on_applied() {
  // A joint configuration marked for automatic leaving is left once its entry is applied.
  if (state == StateRole::Leader && prs.is_joint() && prs.auto_leave && pending_conf_index <= log.applied) {
    // Leaving goes through the log so that members switch at the same position. propose sets
    // pending_conf_index to the new entry, so further calls add no second one until it is applied.
    Entry e;
    e.entry_type = EntryType::EntryConfChangeV2;
    e.data = ConfChangeV2{}.encode();
    (void)propose({e});
  }
}

// ---- proposals and membership ----

std::expected<void, Error> Raft::propose(std::vector<Entry> ents) {
  if (state != StateRole::Leader) return dropped();
  if (!prs.progress.contains(id)) return dropped();  // removed from the group
  uint64_t next = log.last_index() + 1;
  for (size_t k = 0; k < ents.size(); ++k) {
    if (is_conf_entry(ents[k])) {
      // With a change at index 12 and applied at 10, another one is refused. Overlapping changes
      // could produce two majorities that share no node.
      if (pending_conf_index > log.applied)
        return refuse_conf(fmt::format("another membership change is pending at index {} (applied {})",
                                       pending_conf_index, log.applied));
      pending_conf_index = next + k;
    }
  }
  for (auto& e : ents) {
    e.term = term;
    e.index = next++;
  }
  log.append(std::move(ents));
  bcast_append();
  return {};
}

std::expected<ConfState, Error> Raft::apply_conf_change(const ConfChangeV2& cc) {
  // Works on copies, so a refusal leaves the current configuration unchanged.
  std::set<uint64_t> in = prs.incoming, out = prs.outgoing, lrn = prs.learners, next = prs.learners_next;
  bool auto_leave = prs.auto_leave;
  if (cc.leaves_joint()) {
    if (!prs.is_joint()) return refuse_conf("not in a joint configuration; nothing to leave");
    out.clear();
    // These nodes voted in the outgoing set until now, so only here can they become learners.
    lrn.insert(next.begin(), next.end());
    next.clear();
    auto_leave = false;
  } else {
    if (prs.is_joint()) return refuse_conf("configuration is joint; leave it first");
    if (cc.transition != ConfChangeTransition::Auto)
      return refuse_conf("joint consensus is not supported; use single-step changes");
    for (const auto& c : cc.changes) {
      if (c.node_id == 0) return refuse_conf("node id 0 is not a valid member");
      switch (c.change_type) {
        case ConfChangeType::AddNode:
          lrn.erase(c.node_id);
          in.insert(c.node_id);
          break;
        case ConfChangeType::AddLearnerNode:
          in.erase(c.node_id);
          lrn.insert(c.node_id);
          break;
        case ConfChangeType::RemoveNode:
          in.erase(c.node_id);
          lrn.erase(c.node_id);
          break;
        default:
          return refuse_conf(fmt::format("unknown change type {}", static_cast<int32_t>(c.change_type)));
      }
    }
    // Counts voters added plus voters removed. From {1, 2, 3}, adding 4 counts 1 and passes, but
    // swapping 3 for 4 counts 2 and is refused: {1, 3} of the old set and {2, 4} of the new share
    // no node.
    size_t changed = 0;
    for (uint64_t v : in) changed += prs.incoming.contains(v) ? 0 : 1;
    for (uint64_t v : prs.incoming) changed += in.contains(v) ? 0 : 1;
    if (changed > 1) return refuse_conf("more than one voter changed without joint consensus");
    if (in.empty()) return refuse_conf("removed all voters");
  }
  prs.apply_config(in, out, lrn, next, auto_leave, log.last_index() + 1);
  if (state == StateRole::Leader) {
    // A removed or demoted leader steps down when it applies the change, not when it proposes it,
    // so it can still replicate that entry until it is committed.
    if (!prs.is_voter(id)) {
      log_line(LogLevel::Info, fmt::format("{} is no longer a voter and steps down", id));
      become_follower(term, 0);
    } else {
      // The quorum may have changed: commit what it now covers and bring new members up to date.
      maybe_commit();
      bcast_append();
    }
  }
  return prs.conf_state();
}

// ---- read index ----

void Raft::handle_read_index(const Message& m) {
  if (prs.is_singleton() && prs.is_voter(id)) {
    answer_read(m.from, m.context, log.committed);
    return;
  }
  if (!committed_in_current_term()) {
    reads_waiting_commit_.push_back(m);
    return;
  }
  if (cfg_.read_only_option == ReadOnlyOption::LeaseBased) {
    answer_read(m.from, m.context, log.committed);
    return;
  }
  // Requests are keyed by context alone, so a context must not be reused while an earlier read
  // with it is waiting.
  for (const auto& rq : read_queue_) {
    if (rq.ctx == m.context) return;  // already waiting
  }
  ReadRequest rq;
  rq.ctx = m.context;
  // The index is fixed on arrival; the acknowledgements only confirm that this node was still the
  // leader afterwards.
  rq.index = log.committed;
  rq.from = m.from;
  rq.acks.insert(id);
  read_queue_.push_back(std::move(rq));
  // Peers echo the context in their heartbeat answers, which lead to recv_read_ack. Learners are
  // sent it too, but their answers do not count in the tally.
  for (auto& [pid, pr] : prs.progress) {
    if (pid != id) send_heartbeat(pid, pr, m.context);
  }
}

// A read from this node, or with sender 0, is delivered through read_states; a peer's answer goes
// back as a message.
void Raft::answer_read(uint64_t from, const std::string& ctx, uint64_t index) {
  if (from == 0 || from == id) {
    read_states.push_back(ReadState{index, ctx});
    return;
  }
  Message r;
  r.msg_type = MT::MsgReadIndexResp;
  r.to = from;
  r.index = index;
  r.context = ctx;
  send(std::move(r));
}

// Gathers acknowledgements for one read until they form a quorum. An unknown context, such as that
// of a read already answered, is ignored.
void Raft::recv_read_ack(uint64_t from, const std::string& ctx) {
  auto it = std::find_if(read_queue_.begin(), read_queue_.end(), [&](const ReadRequest& r) { return r.ctx == ctx; });
  if (it == read_queue_.end()) return;
  it->acks.insert(from);
  std::map<uint64_t, bool> v;
  for (uint64_t a : it->acks) v[a] = true;
  // With voters {1, 2, 3}, leader 1 already holds its own acknowledgement, so one from 2 is
  // enough. If three reads are queued and the second is confirmed, the first two are answered and
  // the third stays.
  if (prs.tally(v) != VoteResult::Won) return;
  // Leadership is confirmed after every earlier request was registered: they are all answered.
  auto end = std::next(it);
  std::vector<ReadRequest> done(std::make_move_iterator(read_queue_.begin()), std::make_move_iterator(end));
  read_queue_.erase(read_queue_.begin(), end);
  for (const auto& r : done) answer_read(r.from, r.ctx, r.index);
}

void Raft::release_waiting_reads() {
  if (reads_waiting_commit_.empty() || !committed_in_current_term()) return;
  // The list is emptied before the loop because handle_read_index can append to the same vector,
  // which would upset the iteration.
  auto waiting = std::move(reads_waiting_commit_);
  reads_waiting_commit_.clear();
  for (const auto& m : waiting) handle_read_index(m);
}

}  // namespace torvi::consensus
