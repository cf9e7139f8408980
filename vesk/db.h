// A vesk database: one file of copy-on-write B-trees with two checksummed commit slots.
//
// Database::open takes the file's exclusive lock, creates an empty file, recovers one that was not
// closed cleanly (choosing the intact commit slot and rebuilding the allocator state by walking
// every tree), and returns a handle. Destroying the handle closes the file: a last commit saves
// the allocator state so the next open needs no walk, the in-use mark is cleared and the lock is
// released. Every commit is durable when it returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "vesk/error.h"
#include "vesk/transaction_tracker.h"
#include "vesk/transactions.h"
#include "vesk/tree_store/page_store/file_backend.h"
#include "vesk/tree_store/page_store/page_manager.h"

namespace torvi::vesk {

// Handed to the repair callback at 0.0, 0.3 (the other commit slot is tried), 0.6 and 0.9; set
// `aborted` to stop the open with DatabaseError::RepairAborted.
struct RepairProgress {
  double progress = 0;
  bool aborted = false;
};

struct DatabaseOptions {
  bool create_if_empty = true;
  std::uint64_t page_size = 4096;
  std::optional<std::uint64_t> region_size;  // of a new file; default 4 GiB
  // The page-cache budget. Left unset, it starts at 64 MiB and follows the file's length up to
  // default_cache_growth_limit(), so that a database larger than 64 MiB is still read from memory;
  // a value set here (TORVI_VESK_CACHE_MB's, for instance) is the fixed budget.
  std::optional<std::uint64_t> max_cache_bytes;
  std::function<void(RepairProgress&)> repair_callback;
  // Pages held back from ordinary transactions for those that free space (see ReserveScope): with
  // them a delete still commits on a full disk. None by default.
  std::uint32_t reserve_pages = 0;
};

// The page-cache budget from TORVI_VESK_CACHE_MB (MiB, optional leading "+"); 64 MiB when unset,
// unparsable or too large to express in bytes.
std::uint64_t cache_bytes_from_env();
// Whether TORVI_VESK_CACHE_MB is set (then cache_bytes_from_env is the fixed budget to use).
bool cache_bytes_set_in_env();
// How far an unset budget may grow: an eighth of the machine's memory, at most 1 GiB, at least
// 64 MiB.
std::uint64_t default_cache_growth_limit();

class Database {
 public:
  // Opens (creating with mode 0600 when missing) the database file at `path`.
  static std::expected<std::unique_ptr<Database>, DatabaseError> open(const std::filesystem::path& path,
                                                                      DatabaseOptions options = {});
  // Opens a database over any byte store.
  static std::expected<std::unique_ptr<Database>, DatabaseError> create(std::unique_ptr<StorageBackend> backend,
                                                                        DatabaseOptions options);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Waits while another write transaction lives. The thread that already holds the write
  // transaction gets TransactionError::WriteTransactionInProgress instead of waiting on itself.
  std::expected<std::unique_ptr<WriteTransaction>, TransactionError> begin_write();
  std::expected<std::unique_ptr<ReadTransaction>, TransactionError> begin_read();

  // Closes now (what destruction does), reporting instead of waiting forever when the calling
  // thread still holds the write transaction. Further use of the handle is refused.
  std::expected<void, DatabaseError> close();

  // For tests and diagnostics.
  const std::shared_ptr<TransactionalMemory>& page_store() const { return mem_; }
  const std::shared_ptr<TransactionTracker>& tracker() const { return tracker_; }

 private:
  Database(std::shared_ptr<TransactionalMemory> mem, std::shared_ptr<TransactionTracker> tracker)
      : mem_(std::move(mem)), tracker_(std::move(tracker)) {}
  std::expected<std::unique_ptr<WriteTransaction>, TransactionError> begin_write_internal();
  void close_inner();

  std::shared_ptr<TransactionalMemory> mem_;
  std::shared_ptr<TransactionTracker> tracker_;
  // Read by every transaction start while another thread may be closing.
  std::atomic<bool> closed_{false};
};

}  // namespace torvi::vesk
