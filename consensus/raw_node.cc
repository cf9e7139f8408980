/*
 * Puts checks in front of the Raft state machine and an acknowledged drain behind it. Messages
 * from peers pass the checks in step, while the owner's requests are built here and go straight to
 * raft_. Output collects inside raft_; ready() copies it without removing anything, and advance(),
 * called with that Ready once its data is stored, drops what it covered and may release more.
 * advance_apply comes last, when the handed-out entries are applied. prev_hs_ is the last
 * acknowledged hard state and decides both whether a new one is reported and whether messages may
 * leave early.
 */
#include "consensus/raw_node.h"

#include <algorithm>

namespace torvi::consensus {
namespace {

using MT = MessageType;

// These kinds are raised inside the node, by its timer or its owner. From a peer they could start
// elections or alter progress, so step refuses them.
bool is_local(MT t) {
  return t == MT::MsgHup || t == MT::MsgBeat || t == MT::MsgUnreachable || t == MT::MsgSnapStatus ||
         t == MT::MsgCheckQuorum;
}

// A received type can be any integer. The bound takes MsgRequestPreVoteResponse as the highest
// value, so a kind numbered above it would be refused until this is changed.
bool known_type(MT t) {
  auto v = static_cast<int32_t>(t);
  return v >= 0 && v <= static_cast<int32_t>(MT::MsgRequestPreVoteResponse);
}

}  // namespace

RawNode::RawNode(std::unique_ptr<Raft> r) : raft_(std::move(r)) {
  // Starting from the restored state means a restarted node offers no Ready for a hard state that
  // is already stored.
  prev_hs_ = raft_->hard_state();
}

std::expected<RawNode, Error> RawNode::create(const Config& config, const Storage& storage, uint64_t seed) {
  auto r = Raft::create(config, storage, seed);
  if (!r) return std::unexpected(r.error());
  RawNode node(std::move(*r));
  node.max_committed_bytes_ = config.max_committed_size_per_ready;
  return node;
}

void RawNode::tick() { raft_->tick(); }
uint64_t RawNode::ticks_until_timeout() const { return raft_->ticks_until_timeout(); }

std::expected<void, Error> RawNode::step(const Message& m) {
  if (is_local(m.msg_type)) return std::unexpected(Error::make(Error::Kind::StepLocalMessage, {}));
  if (!known_type(m.msg_type))
    return std::unexpected(Error::make(Error::Kind::InvalidMessage, "unknown message type"));
  // Proposals are taken only through propose on the leader itself; a peer cannot forward one.
  if (m.msg_type == MT::MsgPropose) return std::unexpected(Error::make(Error::Kind::ProposalDropped, {}));
  if (m.from == 0 || m.from == raft_->id)
    return std::unexpected(Error::make(Error::Kind::InvalidMessage, "bad sender"));
  if (m.to != raft_->id) return std::unexpected(Error::make(Error::Kind::InvalidMessage, "not addressed to this node"));
  // A read index request is the one kind that may come without a term.
  if (m.term == 0 && m.msg_type != MT::MsgReadIndex)
    return std::unexpected(Error::make(Error::Kind::InvalidMessage, "message without a term"));
  bool response = m.msg_type == MT::MsgAppendResponse || m.msg_type == MT::MsgHeartbeatResponse ||
                  m.msg_type == MT::MsgRequestVoteResponse || m.msg_type == MT::MsgRequestPreVoteResponse ||
                  m.msg_type == MT::MsgReadIndexResp;
  // A response updates the sender's Progress, which an untracked node does not have. Requests from
  // untracked nodes still pass, since this node's membership may lag behind the sender's.
  if (response && !raft_->prs.progress.contains(m.from))
    return std::unexpected(Error::make(Error::Kind::StepPeerNotFound, {}));
  return raft_->step(m);
}

std::expected<void, Error> RawNode::propose(std::string context, std::string data) {
  Entry e;
  e.entry_type = EntryType::EntryNormal;
  e.data = std::move(data);
  e.context = std::move(context);
  return raft_->propose({std::move(e)});
}

std::expected<void, Error> RawNode::propose_batch(std::vector<std::string> data) {
  std::vector<Entry> ents;
  ents.reserve(data.size());
  for (auto& d : data) {
    Entry e;
    e.entry_type = EntryType::EntryNormal;
    e.data = std::move(d);
    ents.push_back(std::move(e));
  }
  // An empty batch succeeds without reaching raft_, so it does so even on a node that does not
  // lead.
  if (ents.empty()) return {};
  return raft_->propose(std::move(ents));
}

std::expected<void, Error> RawNode::propose_conf_change(std::string context, const ConfChange& cc) {
  Entry e;
  e.entry_type = EntryType::EntryConfChange;
  e.data = cc.encode();
  e.context = std::move(context);
  return raft_->propose({std::move(e)});
}

std::expected<void, Error> RawNode::propose_conf_change(std::string context, const ConfChangeV2& cc) {
  Entry e;
  // The entry type tells whoever applies the entry which of the two encodings data holds, so it
  // must match the overload.
  e.entry_type = EntryType::EntryConfChangeV2;
  e.data = cc.encode();
  e.context = std::move(context);
  return raft_->propose({std::move(e)});
}

std::expected<ConfState, Error> RawNode::apply_conf_change(const ConfChangeV2& cc) {
  return raft_->apply_conf_change(cc);
}

std::expected<void, Error> RawNode::campaign() {
  Message m;
  m.msg_type = MT::MsgHup;
  m.from = raft_->id;
  // Asked for by the node's owner: an election now, whatever pre-vote and the leader lease say.
  m.context = std::string(kForcedCampaign);
  // Goes to raft_ directly, because this class's own step refuses MsgHup as a local kind.
  return raft_->step(m);
}

std::expected<void, Error> RawNode::read_index(std::string ctx) {
  // The context is what ties the later ReadState to this request, so an empty one could not be
  // told apart.
  if (ctx.empty()) return std::unexpected(Error::make(Error::Kind::InvalidMessage, "read index without a context"));
  Message m;
  m.msg_type = MT::MsgReadIndex;
  m.from = raft_->id;
  m.context = std::move(ctx);
  return raft_->step(m);
}

void RawNode::report_unreachable(uint64_t id) {
  Message m;
  m.msg_type = MT::MsgUnreachable;
  // from names the peer being reported on, not a sender.
  m.from = id;
  (void)raft_->step(m);
}

void RawNode::report_snapshot(uint64_t id, SnapshotStatus status) {
  Message m;
  m.msg_type = MT::MsgSnapStatus;
  m.from = id;
  // The outcome travels in reject: true when the peer failed to take the snapshot.
  m.reject = status == SnapshotStatus::Failure;
  (void)raft_->step(m);
}

bool RawNode::may_send_now() const {
  // A leader's messages may leave before its entries are stored, but never before the term and vote
  // that they carry are: a vote forgotten in a crash could elect a second leader in the same term.
  HardState hs = raft_->hard_state();
  // The commit index is left out of the comparison: losing it in a crash costs no vote, so a
  // commit change alone does not hold messages back.
  return raft_->state == StateRole::Leader && hs.term == prev_hs_.term && hs.vote == prev_hs_.vote;
}

bool RawNode::has_ready() const {
  const Raft& r = *raft_;
  return !r.log.unstable_entries().empty() || r.log.unstable_snapshot().has_value() || !r.msgs.empty() ||
         r.hard_state() != prev_hs_ || r.log.has_next_committed() || !r.read_states.empty();
}

Ready RawNode::ready() const {
  const Raft& r = *raft_;
  Ready rd;
  rd.entries = r.log.unstable_entries();
  if (r.log.unstable_snapshot()) rd.snapshot = *r.log.unstable_snapshot();
  HardState hs = r.hard_state();
  if (hs != prev_hs_) rd.hs = hs;
  rd.committed_entries = r.log.next_committed(max_committed_bytes_);
  rd.read_states = r.read_states;
  // The counts let advance remove just what this Ready carried. If 3 messages were copied and 2
  // more are queued before advance, those 2 stay.
  rd.read_state_count_ = r.read_states.size();
  if (may_send_now()) {
    rd.messages = r.msgs;
  } else {
    rd.persisted_messages = r.msgs;
  }
  rd.msg_count_ = r.msgs.size();
  return rd;
}

LightReady RawNode::advance(const Ready& rd) {
  Raft& r = *raft_;
  // Must come before may_send_now below, which compares with prev_hs_: a new leader's messages are
  // released only once its term and vote are acknowledged.
  if (rd.hs) prev_hs_ = *rd.hs;
  if (!rd.snapshot.is_empty()) r.log.stable_snapshot_to(rd.snapshot.metadata.index);
  // The last entry's index and term identify the whole batch; if it was rewritten since, the log
  // ignores the acknowledgement.
  if (!rd.entries.empty()) r.log.stable_entries_to(rd.entries.back().index, rd.entries.back().term);
  size_t n = std::min(rd.msg_count_, r.msgs.size());
  r.msgs.erase(r.msgs.begin(), r.msgs.begin() + static_cast<ptrdiff_t>(n));
  size_t k = std::min(rd.read_state_count_, r.read_states.size());
  r.read_states.erase(r.read_states.begin(), r.read_states.begin() + static_cast<ptrdiff_t>(k));
  if (!rd.committed_entries.empty()) r.log.applying_to(rd.committed_entries.back().index);

  uint64_t commit_before = r.log.committed;
  // A leader now counts its own stored entries, which can complete a quorum. With a single voter
  // this step alone commits them.
  r.on_persisted();
  LightReady lr;
  // prev_hs_ keeps the old commit, so the next Ready still carries the raised one as a hard state
  // to store.
  if (r.log.committed != commit_before) lr.commit_index = r.log.committed;
  lr.committed_entries = r.log.next_committed(max_committed_bytes_);
  if (!lr.committed_entries.empty()) r.log.applying_to(lr.committed_entries.back().index);
  // Otherwise the messages stay queued, and the next Ready offers them as persisted_messages.
  if (may_send_now()) {
    lr.messages = std::move(r.msgs);
    r.msgs.clear();
  }
  return lr;
}

// applying covers the entries of the Ready and of the LightReady that advance returned, so both
// lists must be applied before this call.
void RawNode::advance_apply() { advance_apply_to(raft_->log.applying); }

void RawNode::advance_apply_to(uint64_t applied) {
  raft_->log.applied_to(applied);
  raft_->on_applied();
}

std::vector<uint64_t> RawNode::voters_incoming() const {
  return {raft_->prs.incoming.begin(), raft_->prs.incoming.end()};
}
// Empty unless the membership is joint.
std::vector<uint64_t> RawNode::voters_outgoing() const {
  return {raft_->prs.outgoing.begin(), raft_->prs.outgoing.end()};
}
std::vector<uint64_t> RawNode::learners() const { return {raft_->prs.learners.begin(), raft_->prs.learners.end()}; }

std::optional<ProgressInfo> RawNode::progress(uint64_t id) const {
  auto it = raft_->prs.progress.find(id);
  if (it == raft_->prs.progress.end()) return std::nullopt;
  return ProgressInfo{it->second.matched, it->second.next, it->second.state};
}

}  // namespace torvi::consensus
