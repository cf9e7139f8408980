// A zone's consensus node: the shared handle `ZoneConsensus` (proposals, membership changes,
// campaigns, reads under the state machine's lock, last-writer-wins writes) and the single-owner
// `ZoneConsensusDriver`, which owns the consensus library's node over the zone's RaftStorage,
// applies committed entries, answers proposers and keeps the zone's peer map.
//
// The handle reaches the driver only through a channel bounded at 256 messages and never waits for
// room: a full channel is ChannelFull, a stopped driver ChannelClosed. A follower forwards a
// proposal to the leader once (forwarded = true, so it is never forwarded again).
//
// Apply observers and the membership callback run on the driver's task while the state machine's
// write lock is held: one that takes that lock itself (with_state_machine, iter_dt_mount_entries,
// apply_ec_with_lww) waits for ever. Observers must hand such work to another task.
#pragma once

#include <cstddef>

#include <asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "consensus/raw_node.h"
#include "lib/rt/doorbell.h"
#include "lib/rt/shared_lock.h"
#include "raft/raft/apply_lane.h"
#include "raft/raft/bounded_channel.h"
#include "raft/raft/command.h"
#include "raft/raft/error.h"
#include "raft/raft/node_config.h"
#include "raft/raft/oneshot.h"
#include "raft/raft/replication_log.h"
#include "raft/raft/state_machine.h"
#include "raft/raft/storage.h"
#include "raft/transport/client.h"
#include "raft/transport/peer_map.h"

namespace torvi::vesk {
class Database;
}  // namespace torvi::vesk

namespace torvi::raft {

inline constexpr std::size_t kDriverChannelCapacity = 256;

using ConfChangeReply = std::expected<consensus::ConfState, RaftError>;
using CampaignReply = std::expected<void, RaftError>;
// A read-index request is answered once this replica has applied the leader's commit index.
using ReadIndexReply = std::expected<void, RaftError>;

struct Membership {
  std::vector<std::uint64_t> voters;    // incoming and outgoing, ascending
  std::vector<std::uint64_t> learners;  // ascending
  // Learners whose matched index has reached this node's commit index (all of them while the
  // commit index is 0, also those without tracked progress).
  std::vector<std::uint64_t> caught_up_learners;
  bool operator==(const Membership&) const = default;
};

// The driver channel's messages.
struct RaftMsg {
  struct Step {
    consensus::Message message;
  };
  struct Propose {
    ByteString command;  // the positional encoding
    OneShotSender<ProposalReply> reply;
  };
  struct ProposeConfChange {
    consensus::ConfChange change;
    OneShotSender<ConfChangeReply> reply;
  };
  struct Campaign {
    OneShotSender<CampaignReply> reply;
  };
  struct GetMembership {
    OneShotSender<Membership> reply;
  };
  struct ReadIndex {
    OneShotSender<ReadIndexReply> reply;
  };
  std::variant<Step, Propose, ProposeConfChange, Campaign, GetMembership, ReadIndex> value;
};

using DriverChannel = BoundedChannel<RaftMsg>;

// The node's status as the driver last saw it, read without touching the driver.
struct CachedStatus {
  std::atomic<std::uint64_t> leader_id{0};
  std::atomic<std::uint64_t> term{0};
  std::atomic<std::uint64_t> commit_index{0};
  std::atomic<std::uint64_t> last_index{0};
  // On the leader, the voters it is in touch with, itself included: another voter counts while
  // the leader replicates to it, not while it probes one whose messages failed. 0 elsewhere.
  std::atomic<std::uint32_t> voters_in_touch{0};
  mutable std::shared_mutex voters_mutex;
  std::vector<std::uint64_t> voters;
  std::vector<std::uint64_t> learners;  // under voters_mutex too
  // Set once this node applied a membership without itself: it no longer serves the zone.
  std::atomic<bool> removed{false};
  // The entry that removed it, as far as known (0: unknown); an addition of this node after it
  // makes it a member again.
  std::atomic<std::uint64_t> removed_index{0};
  // Set once the zone's loop ended on its own and its state database was closed: this handle
  // serves nothing more; the zone's next use opens it again.
  std::atomic<bool> stopped{false};
  // The nodes whose removal this replica applied while it ran, each with the index of the entry
  // that removed it (under voters_mutex); a node added again leaves it. A refusal can then tell a
  // removed node from one whose addition has not reached this replica yet.
  std::unordered_map<std::uint64_t, std::uint64_t> removed_ids;

  std::vector<std::uint64_t> voter_ids() const {
    std::shared_lock lock(voters_mutex);
    return voters;
  }
  // Voters (incoming and outgoing) and learners of the configuration the node last applied
  // (restored from its stores when it opened).
  bool is_member(std::uint64_t id) const {
    std::shared_lock lock(voters_mutex);
    return std::find(voters.begin(), voters.end(), id) != voters.end() ||
           std::find(learners.begin(), learners.end(), id) != learners.end();
  }
  std::vector<std::uint64_t> learner_ids() const {
    std::shared_lock lock(voters_mutex);
    return learners;
  }
  std::optional<std::uint64_t> removed_at(std::uint64_t id) const {
    std::shared_lock lock(voters_mutex);
    auto it = removed_ids.find(id);
    if (it == removed_ids.end()) return std::nullopt;
    return it->second;
  }
  bool has_configuration() const {
    std::shared_lock lock(voters_mutex);
    return !voters.empty() || !learners.empty();
  }
};

// The waits of the handle; defaults are the system's, tests shorten them.
struct NodeWaits {
  std::chrono::steady_clock::duration propose_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration leader_wait = std::chrono::seconds(5);
  std::chrono::steady_clock::duration leader_poll = std::chrono::milliseconds(10);
  std::chrono::steady_clock::duration retry_poll = std::chrono::milliseconds(20);
};

struct ForwardingContext {
  std::string zone_id;
  ClientConfig client_pool;
  std::shared_ptr<SharedPeerMap> peer_map;
  std::shared_ptr<LeaderClientCache> leader_client = std::make_shared<LeaderClientCache>();
};

// Called after each applied membership change with the new membership and this node's id.
using ApplyCallback = std::function<void(const consensus::ConfState&, std::uint64_t)>;

// Adds a named observer at the end of the list, removing any earlier one of the same name first
// (unnamed entries stay): a name registered again runs after everything registered before it.
void register_apply_observer(const std::shared_ptr<ApplyObservers>& observers, std::optional<std::string_view> name,
                             ApplyObserver callback);

class ZoneConsensusDriver;

// The nodes whose removal the zone's applied state records (node id to the index of the entry that
// removed it), for every node id the zone removed and did not add again.
std::unordered_map<std::uint64_t, std::uint64_t> committed_removals(const FullStateMachine& sm);

// How many times, in this process, a zone found this node removed from it; never goes down. Zero
// lets a caller skip asking zone by zone.
std::uint64_t zone_removals_seen();

class ZoneConsensus {
 public:
  struct Built;

  // Builds the handle and the driver over the zone's storage and state machine. `seed` 0 takes the
  // library's election randomness from the system (tests pass one).
  static std::expected<Built, RaftError> create(ZoneRaftConfig config, std::unique_ptr<RaftStorage> storage,
                                                FullStateMachine state_machine,
                                                std::shared_ptr<ReplicationLog> replication_log, std::uint64_t seed = 0);

  // ---- proposals ----
  // Sends the proposal without waiting when this node is the cached leader.
  std::expected<OneShotReceiver<ProposalReply>, RaftError> propose_if_leader(const Command& command);
  // On the cached leader: proposes and blocks the calling thread until the applied and observed
  // result, the drop, or the propose timeout, woken straight by whoever answers. Elsewhere: none,
  // so that the caller takes propose() (which forwards). Not for a runtime worker unless it is
  // lent first (rt::block_in_place).
  std::optional<ProposalReply> propose_here_blocking(const Command& command);
  // On the leader: proposes and waits for the applied result (10 s); elsewhere forwards once.
  asio::awaitable<ProposalReply> propose(Command command);
  asio::awaitable<ProposalReply> forward_to_leader(Command command);
  // The refusal of every call on a zone this node was removed from.
  RaftError removed_error() const;
  asio::awaitable<ConfChangeReply> propose_conf_change(consensus::ConfChangeType type, std::uint64_t node_id,
                                                       std::string context);
  asio::awaitable<CampaignReply> campaign();
  asio::awaitable<std::expected<Membership, RaftError>> membership();
  // A linearizable read barrier: returns once this replica has applied everything the leader had
  // committed when the request reached it (10 s at most).
  asio::awaitable<ReadIndexReply> read_index();
  // A peer's consensus message without waiting: false when the channel is full or closed.
  bool try_step(consensus::Message message);
  // A peer's consensus message; waits for room in the channel instead of failing.
  asio::awaitable<std::expected<void, RaftError>> send_step(consensus::Message message);
  // The same, but stops waiting once `abandoned` is set (failing with ChannelFull); whoever sets
  // it calls wake_step_waiters(), e.g. when the peer that sent the message went away.
  asio::awaitable<std::expected<void, RaftError>> send_step(consensus::Message message,
                                                            std::shared_ptr<const std::atomic<bool>> abandoned);
  void wake_step_waiters() { link_->wake_senders(); }

  // ---- state ----
  // Runs `fn` on the state machine under the shared side of its lock.
  template <typename F>
  asio::awaitable<std::invoke_result_t<F&, const FullStateMachine&>> with_state_machine(F fn) {
    auto guard = co_await state_machine_->lock.lock_shared();
    co_return fn(static_cast<const FullStateMachine&>(state_machine_->sm));
  }
  // Runs `fn` on the calling thread when the shared side is free right now (no writer holding or
  // waiting); none otherwise, and then nothing ran. Never waits, so it is safe on any thread; a
  // caller that gets none goes through with_state_machine.
  template <typename F>
  std::optional<std::invoke_result_t<F&, const FullStateMachine&>> try_with_state_machine(F& fn) {
    auto guard = state_machine_->lock.try_lock_shared();
    if (!guard) return std::nullopt;
    return fn(static_cast<const FullStateMachine&>(state_machine_->sm));
  }
  // Blocks the calling thread for the read lock (see AsyncSharedMutex::lock_shared_blocking).
  std::expected<std::vector<std::pair<std::string, std::string>>, RaftError> iter_dt_mount_entries();
  asio::awaitable<ProposalReply> apply_ec_with_lww(Command command, std::uint64_t timestamp);

  // ---- forwarding ----
  void enable_forwarding(ClientConfig pool, std::shared_ptr<SharedPeerMap> peer_map, std::string zone_id);
  // The cached leader's gRPC target from the peer map, or none.
  std::optional<std::string> leader_address() const;

  // ---- status ----
  std::vector<std::uint64_t> voter_ids() const { return status_->voter_ids(); }
  std::vector<std::uint64_t> learner_ids() const { return status_->learner_ids(); }
  // Whether `id` is a voter or learner of the current configuration; none when the node knows
  // no configuration yet (a replica still waiting for its leader's first message).
  std::optional<bool> is_member(std::uint64_t id) const {
    if (!status_->has_configuration()) return std::nullopt;
    return status_->is_member(id);
  }
  // Whether the membership as last seen names `id`, as a voter or a learner.
  bool has_member(std::uint64_t id) const { return status_->is_member(id); }
  // Whether this node was removed from the zone (while it ran, or before, as its zone directory
  // records).
  bool removed() const { return status_->removed.load(); }
  // Marks a replica whose zone directory records that the zone removed this node (by the entry
  // at `index`, 0 when unknown): it refuses the zone as it did when it learned of the removal.
  // Called before the replica's loop starts.
  void restore_removed(std::uint64_t index);
  // Called once when the replica opens, before its loop starts, with the removal its zone directory
  // records: the removal as the applied state and the record together say it (the applied state
  // wins where it reaches: a removal it committed stands, a record it has passed while counting
  // this node as a member is dropped), marked on this handle; none when the node serves the zone.
  std::optional<std::uint64_t> settle_removal(std::optional<std::uint64_t> recorded);
  // Whether the zone's loop ended on its own (a storage failure) and this handle's state database
  // was closed: holders look the zone up again.
  bool stopped() const { return status_->stopped.load(std::memory_order_relaxed); }
  // After the zone's loop ended on its own: waits for the state machine's readers to finish, then
  // closes `db` (the replica's state database), so that the zone can be opened from its files
  // again while handles of this one are still held; their reads fail from then on.
  asio::awaitable<void> close_state_store(std::shared_ptr<vesk::Database> db);
  // The index of the entry that removed `id`, when this replica applied that removal while it ran.
  std::optional<std::uint64_t> removed_at(std::uint64_t id) const { return status_->removed_at(id); }
  std::uint64_t leader_id() const { return status_->leader_id.load(); }
  std::uint32_t voters_in_touch() const { return status_->voters_in_touch.load(); }
  std::uint64_t term() const { return status_->term.load(); }
  std::uint64_t commit_index() const { return status_->commit_index.load(); }
  std::uint64_t last_index() const { return status_->last_index.load(); }
  std::uint64_t last_applied() const { return last_applied_->load(); }
  bool is_leader() const { return leader_id() != 0 && leader_id() == config_.node_id; }

  const ZoneRaftConfig& config() const { return config_; }
  const std::shared_ptr<ApplyObservers>& observers() const { return observers_; }
  // The rows the replica applied lately (see RecentRows).
  const std::shared_ptr<RecentRows>& recent_rows() const { return recent_rows_; }
  const std::shared_ptr<contracts::GuardedLockState>& advisory() const { return advisory_; }
  const std::shared_ptr<ReplicationLog>& replication_log() const { return replication_log_; }
  NodeWaits& waits() { return waits_; }

 private:
  friend class ZoneConsensusDriver;
  ZoneConsensus() = default;

  // Sends without waiting; ChannelFull (with the warning) or ChannelClosed when it cannot.
  std::expected<void, RaftError> try_send(RaftMsg msg);
  std::shared_ptr<ForwardingContext> forwarding() const;

  ZoneRaftConfig config_;
  mutable std::mutex forwarding_mutex_;
  std::shared_ptr<ForwardingContext> forwarding_;
  std::shared_ptr<DriverChannel> link_;
  std::shared_ptr<LockedStateMachine> state_machine_;
  std::shared_ptr<CachedStatus> status_;
  std::shared_ptr<std::atomic<std::uint64_t>> last_applied_;
  std::shared_ptr<ReplicationLog> replication_log_;
  std::shared_ptr<ApplyObservers> observers_;
  std::shared_ptr<RecentRows> recent_rows_;
  std::shared_ptr<contracts::GuardedLockState> advisory_;
  NodeWaits waits_;
};

class ZoneConsensusDriver {
 public:
  ~ZoneConsensusDriver();
  ZoneConsensusDriver(const ZoneConsensusDriver&) = delete;
  ZoneConsensusDriver& operator=(const ZoneConsensusDriver&) = delete;

  // ---- messages ----
  // Handles one message; never waits. Errors go to the waiting caller or the log.
  void handle_msg(RaftMsg msg);
  // What one drain of the channel took, and whether it found the channel full (senders were
  // being refused: a burst, whose refused senders may come again).
  struct DrainResult {
    std::size_t taken = 0;
    bool found_full = false;
  };
  // Handles every message queued now without waiting (proposals go to the node as one batch).
  DrainResult drain_queued();
  // The same; returns how many.
  std::size_t handle_queued() { return drain_queued().taken; }
  // Waits for the next message: none once the channel is closed, or when `limit` passed first.
  asio::awaitable<std::optional<RaftMsg>> receive(
      std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);
  // Ends the current (or next) receive without a message, for a loop that is told to stop.
  void wake_receive() { link_->wake(); }

  // ---- the node ----
  void tick();
  // Failed deliveries, as the zone's loop learns of them.
  void report_unreachable(std::uint64_t id) { raw_node_.report_unreachable(id); }
  // A peer refused this node as removed by the entry at `index`. The leader stops replicating to
  // a node once the entry that removes it applies, so the removed node may never get to apply it
  // itself; unless this node already applied that far (it then knows its membership first-hand),
  // it stops serving the zone as if it had.
  void learn_removed(std::uint64_t index, std::uint64_t by_peer);
  // After a snapshot from the leader is in: this node's removal follows the membership the image
  // holds (`cs`) and the removals its state records.
  void settle_removal_at_snapshot(std::uint64_t index, const consensus::ConfState& cs);
  void report_snapshot_failure(std::uint64_t id) {
    raw_node_.report_snapshot(id, consensus::SnapshotStatus::Failure);
  }
  // Carries out one Ready (persist, apply, advance) and returns the messages to send. A storage
  // failure while persisting drops the messages that wait for it and leaves the Ready to be
  // offered again (a leader's messages may have left already; a peer takes a repeat as it took the
  // first). With a message sink, the messages leave as early as they may: the leader's before its
  // entries are stored (so its followers store theirs meanwhile), the others right after the Ready
  // is stored; what is left is returned.
  //
  // Committed entries go to the apply lane (apply_lane.h) as soon as they are handed out, and
  // advance() does not wait for them: the next Ready is stored while they are applied, and their
  // proposers are answered by the lane once applied. A membership change is applied in line once
  // the lane is idle. advance() learns at its start what the lane applied (the node's applied
  // index follows it) and stops the zone when the lane failed.
  //
  // A hard state that changed only in its commit index is not stored on its own: the commit index
  // is learnt again from the leader, and an open raises the stored one to what the state machine
  // applied (those entries were committed and are in the log), so it rides with the next write.
  asio::awaitable<std::expected<std::vector<consensus::Message>, RaftError>> advance();
  // Whether advance() has work: a Ready, or an apply that is running or finished and not yet
  // learnt. A loop that steps the driver by hand waits for the lane (wait_applies) rather than
  // calling advance() again and again.
  bool has_work() const { return raw_node_.has_ready() || lane_->busy() || lane_->applied_to() > lane_seen_ || lane_->failure(); }
  // Whether the lane has entries queued or being applied.
  bool applying() const { return lane_->busy(); }
  // Returns once the lane is idle; the next advance() learns what it applied. A loop that ends
  // awaits this before it drops the driver, so no apply outlives the zone's loop.
  asio::awaitable<void> wait_applies();
  using MessageSink = std::function<void(std::vector<consensus::Message>)>;
  void set_message_sink(MessageSink sink) { message_sink_ = std::move(sink); }
  // Applies committed entries under the state machine's write lock (the whole list at once).
  asio::awaitable<std::expected<void, RaftError>> apply_entries(std::vector<consensus::Entry> entries);

  // ---- wiring ----
  void set_apply_cb(ApplyCallback cb) { apply_cb_ = std::make_shared<ApplyCallback>(std::move(cb)); }
  // Told when this node learns that the zone removed it (true, with the removing entry's index)
  // and when an applied change names it a member again (false); runs on the zone's loop.
  using RemovalCallback = std::function<void(bool removed, std::uint64_t index)>;
  void set_removal_cb(RemovalCallback cb) { removal_cb_ = std::make_shared<RemovalCallback>(std::move(cb)); }
  void set_peer_map(std::shared_ptr<SharedPeerMap> map) { peer_map_ = std::move(map); }
  void set_peer_tls(bool tls) { peer_tls_ = tls; }

  // Set once the zone stopped after a fatal error: the channel is closed and every waiter was
  // answered ProposalDropped; the zone's loop ends.
  const std::optional<std::string>& fatal_error() const { return fatal_; }
  bool conf_changed_since_snapshot() const { return conf_changed_since_snapshot_; }
  void clear_conf_changed_since_snapshot() { conf_changed_since_snapshot_ = false; }

  const consensus::RawNode& raw_node() const { return raw_node_; }
  RaftStorage& storage() { return *storage_; }
  const std::shared_ptr<LockedStateMachine>& state_machine() const { return state_machine_; }
  const std::shared_ptr<ReplicationLog>& replication_log() const { return replication_log_; }
  const ZoneRaftConfig& config() const { return config_; }
  std::uint64_t snapshot_threshold() const { return snapshot_threshold_; }
  std::uint64_t compacted_index() const { return compacted_index_; }
  std::uint64_t next_proposal_id() const { return next_proposal_id_->load(); }
  std::size_t pending_proposals() const { return pending_proposals_.size(); }
  std::size_t pending_conf_changes() const { return pending_conf_changes_.size(); }
  std::size_t pending_reads() const { return pending_reads_.size() + queued_reads_.size(); }
  const DriverCounters& counters() const { return lane_->counters(); }

  // ---- the zone loop's wiring ----
  // Rings `bell` after every message put on the driver channel (and once now).
  void set_doorbell(std::shared_ptr<rt::Doorbell> bell);
  // No message can arrive any more: the channel was closed.
  bool channel_closed() const;
  // Answers the read states of a Ready: at once when already applied, else once applied.
  void promote_read_states(const std::vector<consensus::ReadState>& read_states);
  // Answers the queued reads whose index the state machine has applied.
  void release_applied_reads();
  // The applied index readers may rely on: entries applied with their observers run.
  std::uint64_t observed_applied() const;
  // Stores a snapshot of the state machine and compacts the log behind it when the log has grown
  // by the snapshot threshold since the last snapshot, or after a membership change. Failures are
  // logged and retried at the next call; they never fail the Ready.
  asio::awaitable<void> maybe_snapshot_and_compact();
  void set_snapshot_threshold(std::uint64_t threshold) { snapshot_threshold_ = threshold; }
  std::chrono::steady_clock::time_point created_at() const { return created_at_; }

  void refresh_cached_status();

 private:
  friend class ZoneConsensus;
  friend struct DriverTestAccess;
  ZoneConsensusDriver(consensus::RawNode node, std::unique_ptr<RaftStorage> storage);

  // Answers ProposalDropped to every waiter when this node stopped leading or its term moved.
  void drop_waiters_on_leadership_change();
  void drop_all_waiters();
  // Ends this zone: closes the channel and answers every waiter. The only place the channel
  // closes, and it runs only on a fatal error (the loop then ends) or from the destructor, so a
  // loop never drives a live driver behind a closed channel; it would go on ticking if it did.
  void stop(std::string fatal_text);
  std::expected<void, RaftError> apply_locked(std::vector<consensus::Entry>& entries);
  // Applies entries that hold a membership change, after everything the lane holds; the error
  // that stopped the zone, if any.
  asio::awaitable<std::optional<RaftError>> apply_in_line(std::vector<consensus::Entry> entries);
  std::expected<void, RaftError> apply_conf_entry(const consensus::Entry& entry);
  // Proposes the queued proposals as one batch and registers their waiters.
  void propose_together(std::vector<RaftMsg::Propose>& proposals);
  // Reads the stored hard state back after a snapshot raised its commit index and term.
  std::expected<void, RaftError> reload_stored_hard_state();
  // Hands committed normal entries to the lane with their waiters, skipping what it had before.
  void hand_to_lane(const asio::any_io_executor& executor, std::vector<consensus::Entry> entries);
  // Learns what the lane applied (the node's applied index follows it, read requests it reached
  // are answered); a failed lane stops the zone, and its error is returned.
  std::optional<RaftError> learn_applied();

  std::unique_ptr<RaftStorage> storage_;
  consensus::RawNode raw_node_;
  ZoneRaftConfig config_;
  std::chrono::steady_clock::time_point created_at_;
  std::shared_ptr<LockedStateMachine> state_machine_;
  std::unordered_map<std::uint64_t, OneShotSender<ProposalReply>> pending_proposals_;
  std::unordered_map<std::uint64_t, OneShotSender<ConfChangeReply>> pending_conf_changes_;
  std::unordered_map<std::uint64_t, OneShotSender<ReadIndexReply>> pending_reads_;
  std::vector<std::pair<std::uint64_t, OneShotSender<ReadIndexReply>>> queued_reads_;  // read index, waiter
  std::uint64_t next_read_id_ = 1;
  std::shared_ptr<std::atomic<std::uint64_t>> next_proposal_id_;
  // Set while reads wait for the applied index to reach theirs: only then does a finished apply
  // wake the loop (a failed one always does). Otherwise the loop learns the applied index at its
  // next turn, and every apply would cost a wake-up and an idle loop turn for nothing.
  std::shared_ptr<std::atomic<bool>> applied_wanted_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<DriverChannel> link_;
  std::shared_ptr<CachedStatus> status_;
  std::shared_ptr<SharedPeerMap> peer_map_;
  std::shared_ptr<ApplyCallback> apply_cb_;
  std::shared_ptr<RemovalCallback> removal_cb_;
  std::shared_ptr<ReplicationLog> replication_log_;
  std::uint64_t snapshot_threshold_ = kDefaultSnapshotThreshold;
  std::uint64_t compacted_index_ = 0;
  bool peer_tls_ = false;
  bool conf_changed_since_snapshot_ = false;
  // Leadership as the waiters were registered under.
  bool was_leader_ = false;
  std::uint64_t waiters_term_ = 0;
  std::optional<std::string> fatal_;
  MessageSink message_sink_;
  // The hard state as last written, and a newer one that differs from it only in its commit index
  // and waits for the next write.
  consensus::HardState stored_hs_;
  std::optional<consensus::HardState> unstored_hs_;
  // Applies committed normal entries apart from the loop; made with the driver.
  std::shared_ptr<ApplyLane> lane_;
  // The last index handed to the lane, and the lane's applied index as advance() last learnt it.
  std::uint64_t handed_to_lane_ = 0;
  std::uint64_t lane_seen_ = 0;
  // The last entry this loop applied itself (in line, or through a snapshot), observers included.
  std::uint64_t applied_in_line_ = 0;
};

struct ZoneConsensus::Built {
  std::shared_ptr<ZoneConsensus> handle;
  std::unique_ptr<ZoneConsensusDriver> driver;
};

// The address carried by a membership change: none for an empty context; a text without a scheme
// gets "https://" with `tls`, else "http://"; host and port as split_host_port reads them.
std::optional<PeerAddress> node_address_from_conf_context(std::uint64_t node_id, std::string_view context, bool tls);

// Voters of the node's configuration, incoming and outgoing, ascending without duplicates.
std::vector<std::uint64_t> voter_ids_from_raw_node(const consensus::RawNode& node);

}  // namespace torvi::raft
