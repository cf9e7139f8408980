// Applying committed entries apart from the zone's loop. An apply commit syncs the state file; the
// loop must not wait for it before it stores and sends its next Ready, or every commit would cost
// the log's sync and then the apply's sync in sequence. The lane applies the batches handed to it
// in the order they came, one write transaction (one sync) for everything queued when it starts,
// and answers each proposer only once its entry is applied and its observers have run: an answer
// still means "applied and observed on this replica".
//
// Membership changes never go through the lane (they change the consensus node, which only the
// loop touches); the loop waits for the lane to be idle before it applies one in line, and before
// it installs a snapshot. A storage failure stops the lane for good: the batch and everything
// queued behind it stay unapplied, their proposers are answered ProposalDropped, and the loop
// learns the failure at its next advance and stops the zone.
//
// The lane holds the state machine and the answer channels itself, so it may finish after the
// driver that fed it has gone (no answer is lost, nothing it touches is freed under it).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "consensus/records.h"
#include "lib/rt/shared_lock.h"
#include "raft/raft/command.h"
#include "raft/raft/error.h"
#include "raft/raft/oneshot.h"
#include "raft/raft/state_machine.h"

namespace torvi::raft {

using ProposalReply = std::expected<CommandResult, RaftError>;
using ProposalWaiters = std::unordered_map<std::uint64_t, OneShotSender<ProposalReply>>;

// The state machine behind its awaitable reader-writer lock.
struct LockedStateMachine {
  explicit LockedStateMachine(FullStateMachine s) : sm(std::move(s)) {}
  rt::AsyncSharedMutex lock;
  FullStateMachine sm;
};

// The proposal id a normal entry carries in its first 8 bytes (big-endian); none when shorter.
std::optional<std::uint64_t> entry_proposal_id(const consensus::Entry& e);

// Applies normal entries as one batch (one transaction, one sync) and answers the waiter of each
// entry's proposal id found in `waiters` (taking it out). Entries at or below the applied index
// are skipped; an undecodable command is applied as Noop at its index and its waiter gets
// Serialization. The caller holds the write lock. Throws ApplyFatal on a storage failure, and then
// nothing of the batch took effect and no waiter was answered. With `answers` the replies are
// handed there instead, for the caller to send once it has released the lock.
using ProposalAnswers = std::vector<std::pair<OneShotSender<ProposalReply>, ProposalReply>>;
void apply_normal_entries(FullStateMachine& sm, std::span<const consensus::Entry> entries, ProposalWaiters& waiters,
                          ProposalAnswers* answers = nullptr);

// What a driver and its lane did, counted as it happens (relaxed; for benchmarks and diagnostics).
struct DriverCounters {
  std::atomic<std::uint64_t> log_writes{0};       // log store transactions (one sync each)
  std::atomic<std::uint64_t> log_entries{0};      // entries they wrote
  std::atomic<std::uint64_t> log_ns{0};           // time spent in them
  std::atomic<std::uint64_t> apply_batches{0};    // apply transactions (one sync each)
  std::atomic<std::uint64_t> apply_entries{0};    // entries they applied
  std::atomic<std::uint64_t> apply_ns{0};         // time spent in them, lock wait included
  std::atomic<std::uint64_t> proposal_groups{0};  // proposals handed to the node together
  std::atomic<std::uint64_t> proposals{0};
  std::atomic<std::uint64_t> readies{0};          // advance() calls that found a Ready
};

class ApplyLane : public std::enable_shared_from_this<ApplyLane> {
 public:
  explicit ApplyLane(std::shared_ptr<LockedStateMachine> state_machine) : sm_(std::move(state_machine)) {}

  // Queues normal committed entries (ascending, above everything handed before) with the waiters
  // of their proposals, and starts the lane's task on `executor` when it is idle. A stopped or
  // closed lane refuses the batch: false, and its waiters are dropped (ProposalDropped).
  bool submit(const asio::any_io_executor& executor, std::vector<consensus::Entry> entries, ProposalWaiters waiters);

  // Called (on the lane's thread, without its lock) after every batch the lane finished or failed.
  void set_notify(std::function<void()> notify);
  // No batch is accepted any more; what is queued is still applied and answered. Once closed and
  // idle, the lane lets go of the state machine: the lane's task keeps the lane until its frame is
  // gone, some time after it went idle, and the state database must close with the zone's loop,
  // not whenever that frame goes.
  void close();

  // The last index of the batches applied so far (0 before the first).
  std::uint64_t applied_to() const;
  // The storage failure that stopped the lane, if any.
  std::optional<std::string> failure() const;
  // Batches are queued or being applied.
  bool busy() const;
  // Returns once nothing is queued or being applied (at once when idle).
  asio::awaitable<void> idle();
  // The lane's counts and its driver's (which keeps its own here, so both live as long as the lane).
  DriverCounters& counters() { return counters_; }

 private:
  struct Batch {
    std::vector<consensus::Entry> entries;
    ProposalWaiters waiters;
  };
  asio::awaitable<void> run();

  std::shared_ptr<LockedStateMachine> sm_;
  DriverCounters counters_;
  mutable std::mutex mu_;
  std::vector<Batch> queue_;
  bool running_ = false;
  bool closed_ = false;
  std::uint64_t applied_to_ = 0;
  std::optional<std::string> failure_;
  std::shared_ptr<const std::function<void()>> notify_;
  std::vector<OneShotSender<bool>> idle_waiters_;
};

}  // namespace torvi::raft
