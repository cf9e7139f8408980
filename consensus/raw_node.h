// The node the application drives: it ticks and steps it, then drains its work through
// Ready/advance. A Ready is offered again, whole, until advance acknowledges it, so a failed persist
// loses neither entries nor messages.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "consensus/config.h"
#include "consensus/error.h"
#include "consensus/raft.h"
#include "consensus/records.h"
#include "consensus/storage.h"

namespace torvi::consensus {

enum class SnapshotStatus { Finish, Failure };

struct ProgressInfo {
  uint64_t matched = 0;
  uint64_t next = 0;
  ProgressState state = ProgressState::Probe;
};

class Ready {
 public:
  // Leader messages: send now, even before persisting.
  std::vector<Message> messages;
  // Messages that depend on this Ready's data: send only after persisting it.
  std::vector<Message> persisted_messages;
  std::vector<ReadState> read_states;
  // A snapshot from the leader to install (empty when its metadata index is 0).
  Snapshot snapshot;
  // Entries to append to storage.
  std::vector<Entry> entries;
  // The hard state, present only when it changed.
  std::optional<HardState> hs;
  // Entries to apply: (applied, min(committed, persisted)].
  std::vector<Entry> committed_entries;

 private:
  friend class RawNode;
  size_t msg_count_ = 0;
  size_t read_state_count_ = 0;
};

struct LightReady {
  std::optional<uint64_t> commit_index;
  std::vector<Message> messages;
  std::vector<Entry> committed_entries;
};

class RawNode {
 public:
  // Fails (without aborting) on an invalid config, a malformed stored membership, or a stored commit
  // outside [first index - 1, last index]. seed 0 takes election randomness from the system.
  static std::expected<RawNode, Error> create(const Config& config, const Storage& storage, uint64_t seed = 0);

  void tick();
  // See Raft::ticks_until_timeout: the node may be ticked that many times less one with nothing
  // happening but the counting.
  uint64_t ticks_until_timeout() const;
  // Steps a message received from a peer. Local kinds, misaddressed messages and responses from
  // untracked nodes are refused; nothing a peer sends aborts the node.
  std::expected<void, Error> step(const Message& m);
  std::expected<void, Error> propose(std::string context, std::string data);
  // Proposes normal entries (empty context) together: one append per follower carries them all.
  std::expected<void, Error> propose_batch(std::vector<std::string> data);
  std::expected<void, Error> propose_conf_change(std::string context, const ConfChange& cc);
  std::expected<void, Error> propose_conf_change(std::string context, const ConfChangeV2& cc);
  // Applies a committed membership change; returns the new membership or refuses the change.
  std::expected<ConfState, Error> apply_conf_change(const ConfChangeV2& cc);
  // Starts an election now: no pre-vote, and voters that still hear a leader take part (see
  // kForcedCampaign). The election timer's own elections keep both.
  std::expected<void, Error> campaign();
  std::expected<void, Error> read_index(std::string ctx);
  void report_unreachable(uint64_t id);
  void report_snapshot(uint64_t id, SnapshotStatus status);

  bool has_ready() const;
  Ready ready() const;
  // Marks the Ready's data persisted and its committed entries handed out.
  LightReady advance(const Ready& rd);
  // Everything handed out so far is applied.
  void advance_apply();
  void advance_apply_to(uint64_t applied);

  uint64_t id() const { return raft_->id; }
  uint64_t leader_id() const { return raft_->leader_id; }
  uint64_t term() const { return raft_->term; }
  uint64_t commit() const { return raft_->log.committed; }
  uint64_t applied() const { return raft_->log.applied; }
  uint64_t last_index() const { return raft_->log.last_index(); }
  StateRole role() const { return raft_->state; }
  std::vector<uint64_t> voters_incoming() const;
  std::vector<uint64_t> voters_outgoing() const;
  std::vector<uint64_t> learners() const;
  std::optional<ProgressInfo> progress(uint64_t id) const;
  size_t progress_count() const { return raft_->prs.progress.size(); }
  ConfState conf_state() const { return raft_->prs.conf_state(); }

  const Raft& raft() const { return *raft_; }

 private:
  explicit RawNode(std::unique_ptr<Raft> r);
  bool may_send_now() const;

  std::unique_ptr<Raft> raft_;
  HardState prev_hs_;
  uint64_t max_committed_bytes_ = 0;
};

}  // namespace torvi::consensus
