// The Raft state machine: roles, terms and votes, replication and commit, snapshots, membership and
// read index. RawNode wraps it with the Ready/advance protocol; tests may inspect it directly.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "consensus/config.h"
#include "consensus/error.h"
#include "consensus/progress.h"
#include "consensus/raft_log.h"
#include "consensus/records.h"
#include "consensus/storage.h"

namespace torvi::consensus {

enum class StateRole { Follower, Candidate, Leader, PreCandidate };

// The context of a MsgHup that asks for an election now (RawNode::campaign) and of the vote
// requests it sends: such an election skips the pre-vote, and voters that still hear a leader
// answer it instead of ignoring it. Elections of the election timer never carry it.
inline constexpr std::string_view kForcedCampaign = "CampaignTransfer";
std::string_view to_string(StateRole r);

struct ReadState {
  uint64_t index = 0;
  std::string request_ctx;
  bool operator==(const ReadState&) const = default;
};

class Raft {
 public:
  // seed 0 draws the election randomness from the system; any other value makes it reproducible.
  static std::expected<std::unique_ptr<Raft>, Error> create(const Config& config, const Storage& storage,
                                                            uint64_t seed);

  // Steps any message, local kinds included (RawNode filters what callers may step).
  std::expected<void, Error> step(const Message& m);
  void tick();
  // How many ticks from now until one of them acts (a heartbeat, a quorum check, an election);
  // the ticks before it only count. The largest u64 when no tick can ever act (a node that may not
  // campaign and does not lead). Always at least 1.
  uint64_t ticks_until_timeout() const;
  std::expected<void, Error> propose(std::vector<Entry> ents);
  std::expected<ConfState, Error> apply_conf_change(const ConfChangeV2& cc);
  // Called once a Ready's data is persisted: the leader counts its own log.
  void on_persisted();
  // Called once the application reports entries applied.
  void on_applied();

  HardState hard_state() const { return HardState{term, vote, log.committed, {}}; }
  bool promotable() const { return prs.is_voter(id); }
  uint64_t randomized_election_timeout() const { return randomized_timeout_; }

  uint64_t id = 0;
  uint64_t term = 0;
  uint64_t vote = 0;
  uint64_t leader_id = 0;
  StateRole state = StateRole::Follower;
  RaftLog log;
  ProgressTracker prs;
  std::vector<Message> msgs;
  std::vector<ReadState> read_states;
  // Index of the last membership change in the log; no other may be proposed until it is applied.
  uint64_t pending_conf_index = 0;

  // Ticks since the leader was last heard from (since the last heartbeat, for a leader).
  uint64_t election_elapsed() const { return election_elapsed_; }

 private:
  Raft(const Config& config, const Storage& storage);

  void send(Message m);
  void log_line(LogLevel level, const std::string& text) const;

  void reset(uint64_t new_term);
  void become_follower(uint64_t new_term, uint64_t leader);
  void become_candidate();
  void become_pre_candidate();
  void become_leader();
  void reset_randomized_timeout();
  void hup(bool forced = false);
  void campaign(bool pre, bool forced = false);
  bool has_unapplied_conf_change() const;

  std::expected<void, Error> step_leader(const Message& m);
  std::expected<void, Error> step_candidate(const Message& m);
  std::expected<void, Error> step_follower(const Message& m);
  std::expected<void, Error> handle_vote_request(const Message& m);

  std::expected<void, Error> handle_append(const Message& m);
  void handle_heartbeat(const Message& m);
  std::expected<void, Error> handle_snapshot(const Message& m);
  void handle_append_response(const Message& m, Progress& pr);
  void handle_heartbeat_response(const Message& m, Progress& pr);

  bool maybe_send_append(uint64_t to, bool send_if_empty);
  bool send_snapshot(uint64_t to, Progress& pr);
  void bcast_append();
  void bcast_heartbeat();
  void send_heartbeat(uint64_t to, const Progress& pr, const std::string& ctx);
  bool maybe_commit();
  bool committed_in_current_term() const;

  // Read index (safe mode): requests wait for a quorum of heartbeat acknowledgements.
  struct ReadRequest {
    std::string ctx;
    uint64_t index = 0;
    uint64_t from = 0;
    std::set<uint64_t> acks;
  };
  void handle_read_index(const Message& m);
  void answer_read(uint64_t from, const std::string& ctx, uint64_t index);
  void recv_read_ack(uint64_t from, const std::string& ctx);
  void release_waiting_reads();

  void restore_config(const ConfState& cs);

  Config cfg_;
  const Storage& storage_;
  uint64_t election_elapsed_ = 0;
  uint64_t heartbeat_elapsed_ = 0;
  uint64_t randomized_timeout_ = 0;
  uint64_t rng_ = 0;
  std::deque<ReadRequest> read_queue_;
  std::vector<Message> reads_waiting_commit_;
};

}  // namespace torvi::consensus
