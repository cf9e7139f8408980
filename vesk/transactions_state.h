// Internal state shared by a write transaction, its tables and the database's open and close
// paths. Not part of the public interface.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>

#include "vesk/transactions.h"

namespace torvi::vesk {

struct TableCell {
  BtreeMut tree;
  bool ended = false;
};

struct WriteState {
  std::shared_ptr<TransactionalMemory> mem;
  std::shared_ptr<TransactionTracker> tracker;
  std::shared_ptr<TransactionGuard> guard;
  TransactionId id = 0;

  std::mutex tables_mutex;
  std::shared_ptr<FreedPages> freed = std::make_shared<FreedPages>();
  std::shared_ptr<PageTracker> data_tracker = std::make_shared<PageTracker>(PageTracker::State::Track);
  std::unique_ptr<TableTreeMut> tables;
  struct OpenTable {
    // Where the table was opened, put into words only when a second open is refused: every
    // commit opens its tables, and the leader of a group commit does that for each writer.
    std::source_location location;
    std::weak_ptr<TableCell> cell;
  };
  std::map<std::string, OpenTable> open_tables;
  std::optional<StorageError> poison;  // under tables_mutex
  std::atomic<bool> poisoned{false};
  void set_poison(const StorageError& e) {
    std::lock_guard l(tables_mutex);
    if (!poison) poison = e;
    poisoned.store(true);
  }
  std::optional<StorageError> poison_error() {
    if (!poisoned.load()) return std::nullopt;
    std::lock_guard l(tables_mutex);
    return poison;
  }

  std::mutex system_mutex;
  std::shared_ptr<FreedPages> system_freed = std::make_shared<FreedPages>();
  std::shared_ptr<PageTracker> system_tracker = std::make_shared<PageTracker>(PageTracker::State::Ignore);
  std::unique_ptr<TableTreeMut> system_tables;

  bool completed = false;
  bool two_phase = false;
  bool save_allocator_state = false;
  ShrinkMode shrink = ShrinkMode::Moderate;

  static std::shared_ptr<WriteState> begin(std::shared_ptr<TransactionalMemory> mem,
                                           std::shared_ptr<TransactionTracker> tracker,
                                           std::shared_ptr<TransactionGuard> guard, TransactionId id);
  std::expected<void, StorageError> commit_inner();
  void abort_inner();
  // The stored persistent savepoints (id, transaction id) and the savepoint counter.
  std::expected<std::vector<std::pair<SavepointId, TransactionId>>, StorageError> persistent_savepoints();
  std::expected<std::optional<SavepointId>, StorageError> next_persistent_savepoint_id();
};

// The engine-internal state of a write transaction (open path, close path and tests).
WriteState& write_state(WriteTransaction& tx);

// Page-list and allocator-state system table names and keys.
inline constexpr const char* DATA_PAGES_UNREACHABLE = "data_pages_unreachable";
inline constexpr const char* DATA_PAGES_ALLOCATED = "data_pages_allocated";
inline constexpr const char* SYSTEM_PAGES_UNREACHABLE = "system_pages_unreachable";
inline constexpr const char* ALLOCATOR_STATE = "allocator_state";
inline constexpr const char* PERSISTENT_SAVEPOINTS = "persistent_savepoints";
inline constexpr const char* NEXT_SAVEPOINT_ID = "next_savepoint_id";

std::array<std::uint8_t, 16> txid_key(TransactionId id, std::uint64_t pagination);
std::array<std::uint8_t, 5> allocator_key(std::uint8_t kind, std::uint32_t region);
inline constexpr std::uint8_t ALLOC_KEY_REGION = 3;
inline constexpr std::uint8_t ALLOC_KEY_REGION_INDEX = 4;
inline constexpr std::uint8_t ALLOC_KEY_TRANSACTION_ID = 5;
// Stores `pages` as entries (id, pagination), (id, pagination + 1), ... of `value_bytes` each,
// cutting the last `per_entry` pages off the list for every entry.
std::expected<void, StorageError> record_page_list(BtreeMut& tree, TransactionId id, std::vector<PageNumber> pages,
                                                   std::size_t per_entry, std::size_t value_bytes,
                                                   std::uint64_t& pagination);
// Reads a stored page list; a count longer than the value is corruption.
std::expected<std::vector<PageNumber>, StorageError> parse_page_list(Bytes value);

}  // namespace torvi::vesk
