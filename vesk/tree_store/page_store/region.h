// The allocators of all regions, with a per-order index of regions that may still have a free
// block, and their growth and shrinking with the file layout.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "vesk/error.h"
#include "vesk/tree_store/page_store/base.h"
#include "vesk/tree_store/page_store/bitmap.h"
#include "vesk/tree_store/page_store/buddy_allocator.h"
#include "vesk/tree_store/page_store/layout.h"

namespace torvi::vesk {

class RegionFreeIndex {
 public:
  RegionFreeIndex() = default;
  explicit RegionFreeIndex(std::uint32_t regions);
  void mark_may_have(std::uint8_t order, std::uint32_t region);
  void mark_exhausted(std::uint8_t order, std::uint32_t region);
  std::optional<std::uint32_t> first_candidate(std::uint8_t order) const;
  std::vector<std::uint8_t> serialize() const;
  static std::expected<RegionFreeIndex, StorageError> deserialize(Bytes in);
  friend bool operator==(const RegionFreeIndex&, const RegionFreeIndex&) = default;

 private:
  void ensure(std::uint32_t region);
  std::vector<BtreeBitmap> order_trackers_;
};

class AllocatorSet {
 public:
  AllocatorSet() = default;
  explicit AllocatorSet(const FileLayout& layout);

  std::optional<PageNumber> allocate(std::uint8_t order);
  // One page, placed so that the pages allocated one after another lie side by side: the page
  // right after `previous` when that one is free and in the same run, else the first page of the
  // lowest free run, else any free page. Nullopt only when no page is free.
  std::optional<PageNumber> allocate_page_after(std::optional<PageNumber> previous);
  void free(PageNumber p);
  void resize_to(const FileLayout& layout);
  // Whether `p` names a block inside the current regions.
  bool valid_page(PageNumber p) const;

  RegionFreeIndex& region_index() { return region_index_; }
  const RegionFreeIndex& region_index() const { return region_index_; }
  std::vector<BuddyAllocator>& regions() { return regions_; }
  const std::vector<BuddyAllocator>& regions() const { return regions_; }
  void replace(RegionFreeIndex index, std::vector<BuddyAllocator> regions) {
    region_index_ = std::move(index);
    regions_ = std::move(regions);
  }

 private:
  std::uint32_t region_max_pages_ = 0;
  RegionFreeIndex region_index_;
  std::vector<BuddyAllocator> regions_;
};

}  // namespace torvi::vesk
