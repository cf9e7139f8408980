// TransactionalMemory: the page store of one open database. It hands pages to the single write
// transaction, remembers which were allocated since the last commit (those may change in place),
// grows the file when no region has room, and commits new roots durably through the two slots.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "vesk/error.h"
#include "vesk/tree_store/page_store/base.h"
#include "vesk/tree_store/page_store/cached_file.h"
#include "vesk/tree_store/page_store/header.h"
#include "vesk/tree_store/page_store/region.h"

namespace torvi::vesk {

enum class PageHint : std::uint8_t { None = 0, Clean = 1 };
enum class ShrinkMode : std::uint8_t { Moderate = 0, Full = 1, Off = 2 };

using PageSet = std::unordered_set<PageNumber, FastHasher64>;

// Sets the lifetime of the single pages this thread allocates while the scope lives (short-lived
// outside any scope).
class LifetimeScope {
 public:
  explicit LifetimeScope(Lifetime l);
  ~LifetimeScope();
  LifetimeScope(const LifetimeScope&) = delete;
  LifetimeScope& operator=(const LifetimeScope&) = delete;
  static Lifetime current();

 private:
  Lifetime saved_;
};

// Lets the transactions this thread runs while the scope lives take the pages the store keeps in
// reserve: transactions that free space (deletes) must commit on a full disk, and a copy-on-write
// commit needs pages of its own.
class ReserveScope {
 public:
  explicit ReserveScope(bool allowed = true);
  ~ReserveScope();
  ReserveScope(const ReserveScope&) = delete;
  ReserveScope& operator=(const ReserveScope&) = delete;
  static bool current();

 private:
  bool saved_;
};

// The write transaction's record of the pages it allocates.
class PageTracker {
 public:
  enum class State { Ignore, Track, Closed };
  explicit PageTracker(State s = State::Ignore) : state_(s) {}
  void record(PageNumber p);
  void forget(PageNumber p);
  // Closes the tracker and returns what it tracked (empty unless tracking).
  PageSet close();
  void set_ignore();
  State state() const {
    std::lock_guard l(mutex_);
    return state_;
  }

 private:
  mutable std::mutex mutex_;
  State state_;
  PageSet pages_;
};

// A read-only page: shared bytes that stay valid while held, even after the page is freed.
struct PageRef {
  PageBuffer buf;
  PageNumber number;
  Bytes bytes() const { return {buf->data(), buf->size()}; }
  const std::uint8_t* data() const { return buf->data(); }
  std::size_t size() const { return buf->size(); }
};

struct PageMut {
  WritablePage page;
  PageNumber number;
  MutBytes mem() { return page.mem(); }
  Bytes bytes() const { return page.bytes(); }
};

class TransactionalMemory {
 public:
  TransactionalMemory(std::unique_ptr<PagedCachedFile> storage, FileHeader header, bool needs_recovery);

  std::expected<PageRef, StorageError> get_page(PageNumber p, PageHint hint) const;
  std::expected<PageMut, StorageError> get_page_mut(PageNumber p);
  bool uncommitted(PageNumber p) const;
  // Of the `n` pages `page_at(0..n-1)` names, the indices of those allocated since the last
  // commit, in order, appended to `out`; under one lock (a branch holds hundreds of children).
  template <typename PageAt>
  void uncommitted_among(std::uint32_t n, PageAt&& page_at, std::vector<std::uint32_t>& out) const {
    std::lock_guard l(uncommitted_mutex_);
    for (std::uint32_t i = 0; i < n; ++i)
      if (uncommitted_pages_.contains(page_at(i))) out.push_back(i);
  }
  // Whether the last commit allocated `p` and was small: a page that a small commit wrote and the
  // next one replaces again is likely replaced by every commit.
  bool rewritten_recently(PageNumber p) const;
  std::expected<PageMut, StorageError> allocate(std::uint64_t size, PageTracker& tracker);
  void free(PageNumber p, PageTracker& tracker);
  bool free_if_uncommitted(PageNumber p, PageTracker& tracker);
  void release_page(PageNumber p, PageTracker& tracker);
  // Returns a page that the engine itself recorded; refused when it lies outside the file.
  std::expected<void, StorageError> free_listed(PageNumber p);
  std::expected<void, StorageError> mark_page_allocated(PageNumber p);

  std::optional<BtreeHeader> data_root() const;
  std::optional<BtreeHeader> system_root() const;
  TransactionId last_committed_id() const;

  std::expected<void, StorageError> commit(std::optional<BtreeHeader> data_root,
                                           std::optional<BtreeHeader> system_root, TransactionId id,
                                           bool two_phase, ShrinkMode shrink);
  void discard_uncommitted();
  std::expected<void, StorageError> stage_header(const FileHeader& h);

  // Open and repair paths.
  bool header_two_phase() const;
  std::expected<void, StorageError> mark_open_for_writing();
  void reset_allocators_for_repair();
  std::expected<void, StorageError> finish_repair();
  void switch_primary_for_repair();
  // The reserve: taken from free pages at open (growing the file for it when it can), given back
  // before the closing commit (which may need it) and topped up from pages freed later.
  void hold_reserve(std::uint32_t pages);
  void release_reserve();
  std::size_t reserve_held() const;
  // Close: make the last commit durable, then clear the in-use mark durably.
  std::expected<void, StorageError> clear_recovery_required();
  void restore_allocator_state(RegionFreeIndex index, std::vector<BuddyAllocator> regions);
  // The serialised region index and per-region allocators, and the region count.
  struct SerializedAllocators {
    std::vector<std::uint8_t> region_index;
    std::vector<std::vector<std::uint8_t>> regions;
  };
  SerializedAllocators serialize_allocators() const;
  std::uint32_t num_regions() const;

  bool needs_recovery() const { return needs_recovery_.load(std::memory_order_acquire); }
  // Latches the store (and its cache) as inconsistent: only dropping and reopening helps.
  void set_needs_recovery();
  PagedCachedFile& storage() { return *storage_; }
  const PagedCachedFile& storage() const { return *storage_; }
  std::uint32_t page_size() const { return page_size_; }
  FileHeader header_copy() const;
  std::uint64_t uncommitted_count() const;

 private:
  struct StoreState {
    FileHeader header;
    AllocatorSet allocators;
  };
  std::uint64_t offset_of(PageNumber p) const { return p.address(page_size_, region_size_, region_header_bytes_); }
  std::expected<void, StorageError> check_range(PageNumber p) const;
  std::uint32_t shrink_tail(StoreState& st, ShrinkMode mode);
  // Grows the file for an allocation of `order`; under state_mutex_. A refusal for lack of space
  // tries the least growth that serves the allocation before it gives up.
  std::expected<void, StorageError> grow_locked(std::uint8_t order);
  void top_up_reserve_locked();
  void publish_layout(const FileHeader& h) {
    layout_len_.store(h.layout().len());
    num_regions_.store(h.layout().num_regions());
  }

  std::unique_ptr<PagedCachedFile> storage_;
  mutable std::mutex uncommitted_mutex_;
  PageSet uncommitted_pages_;
  // The pages the last commit allocated, when it was small (else empty); under uncommitted_mutex_.
  PageSet previous_commit_pages_;
  mutable std::mutex state_mutex_;
  StoreState state_;
  // The runs the last single pages of each lifetime went to (under state_mutex_): the next one
  // goes into its run or right after it when it can, so that a commit's pages reach the file in
  // few, larger writes. The short-lived run starts afresh with every transaction.
  AllocatorSet::Run run_;
  AllocatorSet::Run short_run_;
  // Short-lived single pages this transaction allocated, and the last commit's count (under
  // state_mutex_): the next commit's fresh short-lived run looks for that many free pages side by
  // side first.
  // The reserve's blocks and their page count (under state_mutex_).
  std::vector<PageNumber> reserve_;
  std::uint32_t reserve_pages_ = 0;
  std::uint32_t reserve_target_ = 0;
  std::uint32_t short_pages_ = 0;
  std::uint32_t last_short_pages_ = 0;
  std::uint64_t region_size_;
  std::uint64_t region_header_bytes_;
  std::uint32_t page_size_;
  std::uint32_t region_max_data_pages_;
  std::atomic<bool> needs_recovery_;
  std::atomic<std::uint64_t> layout_len_;
  std::atomic<std::uint32_t> num_regions_;
};

}  // namespace torvi::vesk
