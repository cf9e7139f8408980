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
  std::uint32_t len() const { return order_trackers_.empty() ? 0 : order_trackers_[0].len(); }
  friend bool operator==(const RegionFreeIndex&, const RegionFreeIndex&) = default;

 private:
  void ensure(std::uint32_t region);
  std::vector<BtreeBitmap> order_trackers_;
};

// How long a page about to be allocated is expected to stay: pages that nearly every commit
// replaces (tree roots, catalogs, the engine's own lists, a leaf that each commit appends to) are
// short-lived; the rest of a user table's pages are long-lived. The two kinds are placed apart, so
// that the short-lived ones keep cycling through the same few holes of their own area (at first
// right after the file header) and a small commit writes few extents.
enum class Lifetime : std::uint8_t { Short = 0, Long = 1 };

// Data pages the file grows by when the short-lived area needs room (area_growth_pending): two
// areas' worth holds a whole aligned area.
inline constexpr std::uint32_t kAreaGrowthPages = 2 * 256;

class AllocatorSet {
 public:
  AllocatorSet() = default;
  explicit AllocatorSet(const FileLayout& layout);

  std::optional<PageNumber> allocate(std::uint8_t order);
  // The run of single pages the last allocations made: its first page and its highest page.
  struct Run {
    std::optional<PageNumber> start;
    std::optional<PageNumber> last;
    // Takes note of a page just allocated: it extends or refills this run, or starts a new one.
    void record(PageNumber p);
  };
  // One page, placed so that the pages allocated one after another lie side by side: a page of
  // `run` freed again meanwhile (one the same transaction allocated and then dropped), lowest
  // first; else the page right after the run when that one is free and in the same window; else,
  // for a short-lived page, the lowest stretch of a few free pages in the area short-lived pages
  // cycle through (at first the four windows that follow the file header), else the first page of
  // a wholly free block of the area's size elsewhere (the area moves there); else the first page of
  // the lowest stretch of free pages long enough for a small commit (at any alignment, outside
  // that area); else of the lowest free aligned block of 4 or 2; else any free page, for a
  // long-lived page outside that area. Nullopt when no such page is free (the file grows then).
  //
  // `fresh_pages` sizes the stretch a fresh short-lived run looks for first: the short-lived pages
  // the last commit wrote (a commit of many writers' changes needs more than a few pages side by
  // side): in the area, else anywhere. When the file holds no stretch of a few free pages at all
  // (the area none, no free block of the area's size left) and less than 3/8 of it is free,
  // nullopt asks for a little growth (`area_growth_pending`): the area then moves into the new
  // space. Otherwise the commits in flight keep refilling each other's single holes, every page an
  // extent of its own.
  std::optional<PageNumber> allocate_page_after(const Run& run, Lifetime life = Lifetime::Long,
                                                std::uint32_t fresh_pages = 0);
  // Whether the last nullopt of allocate_page_after asked for room for the short-lived area (a
  // little growth suffices: see kAreaGrowthPages) rather than for any free page.
  bool area_growth_pending() const { return area_growth_pending_; }
  // False (nothing changes) for a block outside the regions or not allocated as a whole: a page
  // number from a damaged file, freed twice.
  bool free(PageNumber p);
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
    stretch_.clear();
    hot_region_ = 0;
    hot_window_ = 0;
    wide_search_skip_ = 0;
    growth_check_skip_ = 0;
    area_growth_pending_ = false;
  }

 private:
  // Per region, what the search for a run's stretch already knows: the windows below
  // `clean_below` held no stretch when last looked at, except the `dirty` ones, where pages were
  // freed since (only frees make a stretch). A missing entry knows nothing.
  struct StretchIndex {
    std::uint32_t clean_below = 0;
    std::vector<std::uint32_t> dirty;
  };
  std::optional<std::uint32_t> find_stretch(std::uint32_t region);
  // Whether the window is one of the area short-lived pages cycle through.
  bool in_hot_area(std::uint32_t region, std::uint32_t window) const;
  // Moves that area to a wholly free aligned block of its size and takes the block's first page;
  // nullopt (the area stays) when there is none.
  std::optional<PageNumber> move_hot_area();
  // The lowest stretch of `pages` free pages in the area's windows, its first page taken.
  std::optional<PageNumber> take_area_stretch(std::uint32_t pages);
  // The lowest stretch of `pages` free pages anywhere in the file, its first page taken. A search
  // that found none is not repeated for a while (it walks every window).
  std::optional<PageNumber> take_wide_stretch(std::uint32_t pages);
  std::uint32_t wide_search_skip_ = 0;
  // Whether the file may grow to make room for the area (see kGrowthFreeShare).
  bool growth_allowed();
  std::uint32_t growth_check_skip_ = 0;
  // Set when a short-lived page asked for growth: the next one moves the area into the new space
  // (and asks for no growth again).
  bool area_growth_pending_ = false;
  // The area: four windows of 64 pages from `hot_window_` of region `hot_region_`.
  std::uint32_t hot_region_ = 0;
  std::uint32_t hot_window_ = 0;
  // The lowest free aligned block of 4 or 2 pages' first page, else any free page.
  std::optional<PageNumber> any_single_page();
  std::vector<StretchIndex> stretch_;
  std::uint32_t region_max_pages_ = 0;
  RegionFreeIndex region_index_;
  std::vector<BuddyAllocator> regions_;
};

}  // namespace torvi::vesk
