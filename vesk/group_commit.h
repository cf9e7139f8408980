// Group commit: concurrent writers share one write transaction and one sync.
//
// Each caller hands over an operation; whichever caller finds no group running becomes the leader,
// takes every operation queued so far, runs them in arrival order inside one write transaction and
// commits once. Every caller returns only after the commit that made its operation durable.
//
//   vesk::GroupCommit group(*db);
//   auto r = group.run([&](vesk::WriteTransaction& tx) {
//     auto t = tx.open_table(def);                  // tables close before the operation returns
//     return t && t->insert(key, value).has_value();
//   });
//   // r: true = durable; false = the operation reported its own failure and changed nothing;
//   //    error = the group's transaction could not begin or commit.
//
// An operation stays atomic: it sees the changes of the operations before it in the group and
// decides inside the shared transaction (a compare-and-set reads and writes in one step). When an
// operation reports failure the group's transaction is thrown away and the others run again
// without it, so nothing of a failed operation lands and nobody else is affected. When the commit
// fails, exactly the callers of that group get the error.
//
// Operations run on the leader's thread and must not start a transaction of their own or call run
// again (that call fails with WriteTransactionInProgress). An operation may run more than once
// (when another one fails); only the last run counts, so it keeps its outcome in its own state and
// resets it at the start of each run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "vesk/db.h"

namespace torvi::vesk {

class GroupCommit {
 public:
  struct Options {
    // Operations taken into one transaction at most; the rest wait for the next group.
    std::size_t max_group = 1024;
    // A new leader that finds fewer operations queued than the last group carried, plus those
    // that queued while it committed, waits this long at most for the others to come back
    // (callers of the last group re-submit right after it ended). Without it, groups alternate
    // between one operation and all the rest.
    std::chrono::microseconds gather = std::chrono::microseconds(200);
    // When commits are slow (a disk whose sync takes milliseconds), the wait may grow to this
    // share of the time the last group took, up to max_gather: a fuller group saves a whole
    // sync, while the wait costs at most that share. Cheap commits keep the plain bound above.
    // A caller alone after a busy spell waits once, at most that long. The whole of it: a
    // caller's way back (its answer, its next calls, the work before its next commit) takes
    // about as long as a sync on a busy server, and a wait of half a sync mostly ran out just
    // before the writers came, leaving groups split in two that each paid a sync and the wait.
    double gather_share = 1.0;
    std::chrono::microseconds max_gather = std::chrono::microseconds(2000);
  };
  // How long a new leader waits for the last group's callers, given how long the last group took.
  static std::chrono::microseconds gather_bound(const Options& o,
                                                std::chrono::microseconds last_group_time);
  // Returns true to keep its changes, false when it failed on its own.
  using Operation = std::function<bool(WriteTransaction&)>;
  // Runs after the commit that made the operation durable, in commit order, before any later
  // group begins: the place to update caches that must follow the commit order.
  using AfterCommit = std::function<void()>;

  explicit GroupCommit(Database& db) : GroupCommit(db, Options{}) {}
  GroupCommit(Database& db, Options options) : db_(db), options_(options) {}
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // `frees_space`: the operation only deletes. Such operations share groups only with each other,
  // and their transactions may use the pages the store keeps in reserve, so that they commit on
  // a full disk.
  std::expected<bool, TransactionError> run(const Operation& op, const AfterCommit& after = {},
                                            bool frees_space = false);

  // For tests and benchmarks: groups committed and operations they carried.
  struct Stats {
    std::uint64_t groups = 0;
    std::uint64_t operations = 0;
  };
  Stats stats() const;
  // Operations waiting for a group to take them.
  std::size_t queued() const;

 private:
  // A caller's operation and its outcome. The caller waits on `state` without the lock; the
  // queue and the leader hold it too, so that the wake-up never touches a caller's freed frame.
  struct Pending {
    // kAsleep: still waiting, and asleep in the kernel (Linux), so ending the wait must wake it.
    enum : int { kWaiting = 0, kDone = 1, kLead = 2, kAsleep = 3 };
    // Until the state is kDone or kLead; answers which.
    int wait();
    // Sets kDone or kLead, waking the caller if it sleeps.
    void end_wait(int outcome);
    const Operation* op = nullptr;
    const AfterCommit* after = nullptr;
    std::thread::id caller;
    bool frees_space = false;
    bool failed = false;  // the operation reported its own failure
    std::optional<TransactionError> error;
    std::atomic<int> state{kWaiting};
  };
  using PendingPtr = std::shared_ptr<Pending>;
  // Leads groups (mu_ held) until the caller's own operation is done; hands the lead on.
  std::expected<bool, TransactionError> lead(std::unique_lock<std::mutex>& l, const PendingPtr& me);
  void run_group(std::vector<PendingPtr>& group);

  Database& db_;
  Options options_;
  mutable std::mutex mu_;
  std::condition_variable arrivals_;  // a leader gathering its group waits here
  // While a leader gathers: the queue length that wakes it (arrivals below it wake nobody).
  std::size_t gather_target_ = SIZE_MAX;
  std::size_t last_group_ = 0;
  std::size_t queued_behind_last_ = 0;  // operations queued when the last group ended
  std::chrono::microseconds last_group_time_{0};
  std::deque<PendingPtr> queue_;
  bool leading_ = false;
  std::thread::id leader_;
  Stats stats_;
};

}  // namespace torvi::vesk
