// Per-region buddy allocator: one bitmap per order; a free block is clear only at the highest
// order at which it is free as a whole.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "vesk/error.h"
#include "vesk/tree_store/page_store/base.h"
#include "vesk/tree_store/page_store/bitmap.h"

namespace torvi::vesk {

inline constexpr std::uint8_t MAX_ORDER = 20;

class BuddyAllocator {
 public:
  BuddyAllocator() = default;
  BuddyAllocator(std::uint32_t pages, std::uint32_t max_pages);

  std::optional<std::uint32_t> alloc(std::uint8_t order);
  // Returns the block; false (and nothing changes) when it is not allocated as a whole, which
  // only a page number from a damaged file (freed twice, or overlapping a free block) leads to:
  // freeing it would leave two free blocks over one page, and the page would be handed out twice.
  bool free(std::uint32_t index, std::uint8_t order);
  // Whether the block lies inside the region and is allocated as a whole: not inside a free
  // block, and no part of it free.
  bool is_allocated(std::uint32_t index, std::uint8_t order) const;
  // Whether no page lies in two free blocks (a state read from a file is checked with it), and
  // every order's bitmap can grow to the region's full size `max_pages`.
  bool consistent(std::uint32_t max_pages) const;
  void mark_allocated(std::uint32_t index, std::uint8_t order);
  void resize(std::uint32_t new_pages);
  std::optional<std::uint8_t> next_free_order() const;
  std::uint32_t free_tail_pages() const;
  // Whether the block lies inside this region (page numbers read from disk are checked first).
  bool valid_block(std::uint32_t index, std::uint8_t order) const;
  bool is_free_at(std::uint32_t index, std::uint8_t order) const;
  // Whether the single page `index` is free, alone or inside a larger free block.
  bool page_is_free(std::uint32_t index) const;
  // The free pages among the 64 pages from 64 * `window` on (bit i: page 64 * window + i),
  // whatever the blocks they are free in.
  std::uint64_t free_pages_in_window(std::uint32_t window) const;
  // The first page of the lowest stretch of at least `pages` (1 to 64) free pages side by side
  // inside one window of 64 pages, at any alignment, in the windows from `from_window` on.
  std::optional<std::uint32_t> first_free_stretch(std::uint32_t pages, std::uint32_t from_window = 0) const;
  // The same inside the one window.
  std::optional<std::uint32_t> free_stretch_in_window(std::uint32_t pages, std::uint32_t window) const;
  std::uint32_t len() const { return len_; }
  // Pages held in free blocks (summed over all orders).
  std::uint64_t count_free_pages() const;
  std::uint8_t max_order() const { return max_order_; }

  std::vector<std::uint8_t> serialize() const;
  static std::expected<BuddyAllocator, StorageError> deserialize(Bytes in);
  friend bool operator==(const BuddyAllocator&, const BuddyAllocator&) = default;

 private:
  // Frees a block known to be allocated (the new tail blocks of a grown region).
  void release(std::uint32_t index, std::uint8_t order);
  std::vector<BtreeBitmap> order_bitmaps_;
  std::uint32_t len_ = 0;
  std::uint8_t max_order_ = 0;
};

}  // namespace torvi::vesk
