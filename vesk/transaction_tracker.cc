/*
 * Admits one writer at a time and counts the readers and savepoints pinned to each committed
 * transaction, all under one mutex. A writer waits until the previous one has ended and then gets
 * a fresh id, while a reader is registered under the last committed id. Savepoints are counted as
 * readers too, so one ordered map tells which commit is the oldest still in use. TransactionGuard
 * undoes a registration when it is destroyed.
 */
#include "vesk/transaction_tracker.h"

#include <cstdio>
#include <cstdlib>

#include "vesk/tree_store/page_store/page_manager.h"

namespace torvi::vesk {

namespace {
[[noreturn]] void invariant(const char* what) {
  std::fprintf(stderr, "vesk transaction tracker invariant violated: %s\n", what);
  std::abort();
}
}  // namespace

std::optional<TransactionId> TransactionTracker::start_write_transaction() {
  std::unique_lock l(mutex_);
  if (live_write_transaction_ && writer_thread_ == std::this_thread::get_id()) return std::nullopt;
  write_ended_.wait(l, [&] { return !live_write_transaction_; });
  // Raised before it is handed out: a tracker built with 7 issues 8 first.
  ++next_transaction_id_;
  live_write_transaction_ = next_transaction_id_;
  writer_thread_ = std::this_thread::get_id();
  return next_transaction_id_;
}

void TransactionTracker::end_write_transaction(TransactionId id) {
  {
    std::lock_guard l(mutex_);
    if (live_write_transaction_ != id) invariant("ending a write transaction that is not live");
    live_write_transaction_.reset();
    writer_thread_ = {};
  }
  // Waking one waiter is enough, since just one writer can go ahead.
  write_ended_.notify_one();
}

bool TransactionTracker::current_thread_holds_write() const {
  std::lock_guard l(mutex_);
  return live_write_transaction_ && writer_thread_ == std::this_thread::get_id();
}

std::expected<TransactionId, StorageError> TransactionTracker::register_read_transaction(const TransactionalMemory& mem) {
  std::lock_guard l(mutex_);
  // Read and counted under one lock, so oldest_live_read_transaction cannot run between the two
  // and miss this reader.
  TransactionId id = mem.last_committed_id();
  ++live_read_transactions_[id];
  return id;
}

void TransactionTracker::deallocate_read_transaction(TransactionId id) {
  std::lock_guard l(mutex_);
  auto it = live_read_transactions_.find(id);
  if (it == live_read_transactions_.end()) invariant("deallocating an unregistered reader");
  // Entries that reach zero must go, because the first key of the map is taken as the oldest live
  // reader.
  if (--it->second == 0) live_read_transactions_.erase(it);
}

std::optional<TransactionId> TransactionTracker::oldest_live_read_transaction() const {
  std::lock_guard l(mutex_);
  if (live_read_transactions_.empty()) return std::nullopt;
  return live_read_transactions_.begin()->first;
}

std::uint64_t TransactionTracker::reader_count(TransactionId id) const {
  std::lock_guard l(mutex_);
  auto it = live_read_transactions_.find(id);
  return it == live_read_transactions_.end() ? 0 : it->second;
}

void TransactionTracker::register_persistent_savepoint(SavepointId sp, TransactionId id) {
  std::lock_guard l(mutex_);
  // Counting the savepoint as a reader keeps its commit in the oldest-reader answer until
  // deallocate_savepoint.
  ++live_read_transactions_[id];
  valid_savepoints_[sp] = id;
}

void TransactionTracker::deallocate_savepoint(SavepointId sp, TransactionId id) {
  {
    std::lock_guard l(mutex_);
    valid_savepoints_.erase(sp);
  }
  // Called after the lock is released: it takes the same mutex, which is not recursive.
  deallocate_read_transaction(id);
}

std::optional<std::pair<SavepointId, TransactionId>> TransactionTracker::oldest_savepoint() const {
  std::lock_guard l(mutex_);
  std::optional<std::pair<SavepointId, TransactionId>> best;
  for (const auto& [sp, id] : valid_savepoints_)
    if (!best || id < best->second) best = std::pair{sp, id};
  return best;
}

bool TransactionTracker::any_savepoint_exists() const {
  std::lock_guard l(mutex_);
  return !valid_savepoints_.empty();
}

void TransactionTracker::restore_savepoint_counter_state(SavepointId next) {
  std::lock_guard l(mutex_);
  if (!valid_savepoints_.empty()) invariant("savepoint counter restored while savepoints exist");
  next_savepoint_id_ = next;
}

SavepointId TransactionTracker::next_savepoint_id() const {
  std::lock_guard l(mutex_);
  return next_savepoint_id_;
}

TransactionGuard::~TransactionGuard() {
  if (!tracker_ || !id_) return;
  if (write_)
    tracker_->end_write_transaction(*id_);
  else
    tracker_->deallocate_read_transaction(*id_);
}

}  // namespace torvi::vesk
