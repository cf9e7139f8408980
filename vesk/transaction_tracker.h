// One writer at a time, increasing transaction ids, and the registry of live readers and
// savepoints that decides which freed pages a commit may give back.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "vesk/error.h"
#include "vesk/tree_store/page_store/base.h"

namespace torvi::vesk {

class TransactionalMemory;

class TransactionTracker {
 public:
  explicit TransactionTracker(TransactionId next) : next_transaction_id_(next) {}

  // Waits until no write transaction exists, then issues the next id. A thread that already holds
  // the write transaction gets nullopt instead of waiting for itself.
  std::optional<TransactionId> start_write_transaction();
  void end_write_transaction(TransactionId id);
  bool current_thread_holds_write() const;

  std::expected<TransactionId, StorageError> register_read_transaction(const TransactionalMemory& mem);
  void deallocate_read_transaction(TransactionId id);
  std::optional<TransactionId> oldest_live_read_transaction() const;

  void register_persistent_savepoint(SavepointId sp, TransactionId id);
  void deallocate_savepoint(SavepointId sp, TransactionId id);
  // The savepoint that pins the oldest commit (smallest transaction id).
  std::optional<std::pair<SavepointId, TransactionId>> oldest_savepoint() const;
  bool any_savepoint_exists() const;
  void restore_savepoint_counter_state(SavepointId next);
  SavepointId next_savepoint_id() const;
  std::uint64_t reader_count(TransactionId id) const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable write_ended_;
  std::optional<TransactionId> live_write_transaction_;
  std::thread::id writer_thread_;
  TransactionId next_transaction_id_;
  std::map<TransactionId, std::uint64_t> live_read_transactions_;
  std::map<SavepointId, TransactionId> valid_savepoints_;
  SavepointId next_savepoint_id_ = 0;
};

// Keeps a transaction registered while anything derived from it lives.
class TransactionGuard {
 public:
  static std::shared_ptr<TransactionGuard> new_write(std::shared_ptr<TransactionTracker> t, TransactionId id) {
    return std::shared_ptr<TransactionGuard>(new TransactionGuard(std::move(t), id, true));
  }
  static std::shared_ptr<TransactionGuard> new_read(std::shared_ptr<TransactionTracker> t, TransactionId id) {
    return std::shared_ptr<TransactionGuard>(new TransactionGuard(std::move(t), id, false));
  }
  static std::shared_ptr<TransactionGuard> fake() {
    return std::shared_ptr<TransactionGuard>(new TransactionGuard(nullptr, std::nullopt, false));
  }
  ~TransactionGuard();
  TransactionGuard(const TransactionGuard&) = delete;
  TransactionGuard& operator=(const TransactionGuard&) = delete;
  std::optional<TransactionId> id() const { return id_; }

 private:
  TransactionGuard(std::shared_ptr<TransactionTracker> t, std::optional<TransactionId> id, bool write)
      : tracker_(std::move(t)), id_(id), write_(write) {}
  std::shared_ptr<TransactionTracker> tracker_;
  std::optional<TransactionId> id_;
  bool write_;
};

}  // namespace torvi::vesk
