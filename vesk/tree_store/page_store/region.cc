#include "vesk/tree_store/page_store/region.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <utility>

namespace torvi::vesk {

namespace {
constexpr std::uint32_t kOrders = MAX_ORDER + 1;
}

RegionFreeIndex::RegionFreeIndex(std::uint32_t regions) {
  for (std::uint32_t k = 0; k < kOrders; ++k) order_trackers_.emplace_back(std::max<std::uint32_t>(regions, 1000), 1u << 20);
}

void RegionFreeIndex::ensure(std::uint32_t region) {
  if (region >= order_trackers_[0].len())
    for (auto& t : order_trackers_) t.resize(region + 1);
}

void RegionFreeIndex::mark_may_have(std::uint8_t order, std::uint32_t region) {
  ensure(region);
  for (std::uint32_t k = 0; k <= order && k < kOrders; ++k) order_trackers_[k].clear(region);
}

void RegionFreeIndex::mark_exhausted(std::uint8_t order, std::uint32_t region) {
  if (order >= kOrders) std::abort();
  ensure(region);
  for (std::uint32_t k = order; k < kOrders; ++k) order_trackers_[k].set(region);
}

std::optional<std::uint32_t> RegionFreeIndex::first_candidate(std::uint8_t order) const {
  if (order >= kOrders) return std::nullopt;
  return order_trackers_[order].first_clear();
}

std::vector<std::uint8_t> RegionFreeIndex::serialize() const {
  std::vector<std::uint8_t> out(4 + 4 * order_trackers_.size());
  store_u32(out.data(), static_cast<std::uint32_t>(order_trackers_.size()));
  for (std::size_t k = 0; k < order_trackers_.size(); ++k) {
    auto b = order_trackers_[k].serialize();
    store_u32(out.data() + 4 + 4 * k, static_cast<std::uint32_t>(b.size()));
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

std::expected<RegionFreeIndex, StorageError> RegionFreeIndex::deserialize(Bytes in) {
  auto bad = [] { return std::unexpected(StorageError::corrupted("allocator state: bad region index")); };
  if (in.size() < 4) return bad();
  std::uint32_t n = load_u32(in.data());
  if (n != kOrders || in.size() < 4 + 4ull * n) return bad();
  RegionFreeIndex idx;
  std::uint64_t at = 4 + 4ull * n;
  for (std::uint32_t k = 0; k < n; ++k) {
    std::uint64_t len = load_u32(in.data() + 4 + 4 * k);
    if (at + len > in.size()) return bad();
    auto bm = BtreeBitmap::deserialize(in.subspan(at, len));
    if (!bm) return std::unexpected(bm.error());
    if (k > 0 && bm->len() != idx.order_trackers_[0].len()) return bad();
    // The index grows with the file up to the most regions a file can have.
    if (!bm->can_hold(1u << 20)) return bad();
    idx.order_trackers_.push_back(std::move(*bm));
    at += len;
  }
  return idx;
}

AllocatorSet::AllocatorSet(const FileLayout& layout)
    : region_max_pages_(layout.full_region.num_pages), region_index_(layout.num_regions()) {
  for (std::uint32_t r = 0; r < layout.num_regions(); ++r) {
    regions_.emplace_back(layout.region_layout(r).num_pages, region_max_pages_);
    region_index_.mark_may_have(regions_.back().max_order(), r);
  }
}

std::optional<PageNumber> AllocatorSet::allocate(std::uint8_t order) {
  while (true) {
    auto r = region_index_.first_candidate(order);
    if (!r) return std::nullopt;
    if (*r >= regions_.size()) {
      // A region index wider than the file: the bit is stale.
      region_index_.mark_exhausted(order, *r);
      continue;
    }
    if (auto idx = regions_[*r].alloc(order)) return PageNumber{*r, *idx, order};
    region_index_.mark_exhausted(order, *r);
  }
}

namespace {
// A run stays inside one aligned window of 64 pages: that keeps a run from creeping along a long
// free stretch (the file's tail), which would keep the tail from being trimmed. A fresh run wants
// a stretch of eight free pages (a one-key commit writes six beside the header); pages freed by
// earlier commits seldom leave an aligned block of eight, so the stretch may start anywhere.
constexpr std::uint8_t kRunOrder = 6;
constexpr std::uint32_t kRunPages = 8;
constexpr std::uint8_t kRunFallbackOrder = 2;
// Short-lived pages cycle through an area of four windows, first the four that follow the file
// header (a commit writing page 0 merges the header into the same write). They are freed again
// within two or three commits, so a few commits' worth share the area. When the area holds no
// stretch for a fresh run any more (pages that were rewritten for a while and then stayed clog
// it), the area moves to a free aligned block of its size elsewhere. A short-lived run starts at
// the lowest stretch of this many free pages in the area (a shorter one splits a commit into more
// writes; measured with one-key and 16-key commits beside 1e4 and 1e5 keys).
constexpr std::uint32_t kHotWindows = 4;
constexpr std::uint8_t kHotOrder = 8;  // a free block this large holds a whole area
static_assert((1u << kHotOrder) == 64 * kHotWindows);
static_assert(kAreaGrowthPages >= 2 * 64 * kHotWindows);
constexpr std::uint32_t kShortRunPages = 8;
// Fresh runs that skip the search of the whole file for a stretch after it found none.
constexpr std::uint32_t kWideSearchInterval = 64;
// The area grows the file only while less than this share of the file is free: a workload that
// keeps leaving single holes (rewrites of scattered long-lived pages) would otherwise grow the file
// without end. Bounds the file at 1.6 times its live pages. A "no" is trusted for this many fresh
// runs, as counting walks every region.
constexpr std::pair<std::uint64_t, std::uint64_t> kGrowthFreeShare{3, 8};
constexpr std::uint32_t kGrowthCheckInterval = 1024;

}  // namespace

void AllocatorSet::Run::record(PageNumber p) {
  const bool same = start && last && p.order == 0 && start->order == 0 && p.region == start->region &&
                    (p.index >> kRunOrder) == (start->index >> kRunOrder) && p.index >= start->index &&
                    p.index <= last->index + 1;
  if (!same) {
    start = p;
    last = p;
  } else if (p.index > last->index) {
    last = p;
  }
}

std::optional<PageNumber> AllocatorSet::take_area_stretch(std::uint32_t pages) {
  for (std::uint32_t w = hot_window_; w < hot_window_ + kHotWindows; ++w) {
    if (auto first = regions_[hot_region_].free_stretch_in_window(pages, w)) {
      regions_[hot_region_].mark_allocated(*first, 0);
      return PageNumber{hot_region_, *first, 0};
    }
  }
  return std::nullopt;
}

std::optional<PageNumber> AllocatorSet::take_wide_stretch(std::uint32_t pages) {
  if (wide_search_skip_ > 0) {
    --wide_search_skip_;
    return std::nullopt;
  }
  for (std::uint32_t region = 0; region < regions_.size(); ++region) {
    if (auto first = regions_[region].first_free_stretch(pages)) {
      regions_[region].mark_allocated(*first, 0);
      return PageNumber{region, *first, 0};
    }
  }
  wide_search_skip_ = kWideSearchInterval;
  return std::nullopt;
}

bool AllocatorSet::growth_allowed() {
  if (growth_check_skip_ > 0) {
    --growth_check_skip_;
    return false;
  }
  std::uint64_t free = 0, total = 0;
  for (const BuddyAllocator& r : regions_) {
    free += r.count_free_pages();
    total += r.len();
  }
  if (free * kGrowthFreeShare.second < total * kGrowthFreeShare.first) return true;
  growth_check_skip_ = kGrowthCheckInterval;
  return false;
}

std::optional<PageNumber> AllocatorSet::allocate_page_after(const Run& run, Lifetime life, std::uint32_t fresh_pages) {
  const std::optional<PageNumber>& previous = run.last;
  // A long-lived run does not go on inside the short-lived area (it began there before the area
  // moved there).
  if (previous && previous->order == 0 && previous->region < regions_.size() &&
      (life == Lifetime::Short || !in_hot_area(previous->region, previous->index >> kRunOrder))) {
    BuddyAllocator& r = regions_[previous->region];
    const std::optional<PageNumber>& run_start = run.start;
    if (run_start && run_start->order == 0 && run_start->region == previous->region &&
        run_start->index <= previous->index && (run_start->index >> kRunOrder) == (previous->index >> kRunOrder)) {
      // Pages of the run that are free again, from its first page up to the last one.
      const std::uint32_t window = previous->index >> kRunOrder;
      const std::uint32_t lo = run_start->index & 63, hi = previous->index & 63;
      const std::uint64_t span = (hi - lo == 63 ? ~0ull : ((1ull << (hi - lo + 1)) - 1)) << lo;
      if (const std::uint64_t holes = r.free_pages_in_window(window) & span; holes != 0) {
        const std::uint32_t page = (window << kRunOrder) + static_cast<std::uint32_t>(std::countr_zero(holes));
        r.mark_allocated(page, 0);
        return PageNumber{previous->region, page, 0};
      }
    }
    const std::uint32_t next = previous->index + 1;
    if ((next >> kRunOrder) == (previous->index >> kRunOrder) && r.page_is_free(next)) {
      r.mark_allocated(next, 0);
      return PageNumber{previous->region, next, 0};
    }
  }
  if (life == Lifetime::Short && hot_region_ < regions_.size()) {
    const bool grown = std::exchange(area_growth_pending_, false);
    if (grown) {
      if (auto moved = move_hot_area()) return moved;
    }
    const std::uint32_t fresh = std::clamp<std::uint32_t>(fresh_pages, kShortRunPages, 64);
    if (auto p = take_area_stretch(fresh)) return p;
    if (fresh > kShortRunPages) {
      if (auto p = take_wide_stretch(fresh)) return p;
      if (auto p = take_area_stretch(kShortRunPages)) return p;
      if (auto moved = move_hot_area()) return moved;
      for (std::uint32_t region = 0; region < regions_.size(); ++region) {
        if (auto first = find_stretch(region)) {
          regions_[region].mark_allocated(*first, 0);
          return PageNumber{region, *first, 0};
        }
      }
      if (!grown && regions_[hot_region_].len() > 2 * 64 * kHotWindows && growth_allowed()) {
        area_growth_pending_ = true;
        return std::nullopt;
      }
    }
    if (auto moved = move_hot_area()) return moved;
  }
  // A fresh run starts at the lowest stretch (else aligned block) that leaves room to continue;
  // the stretch is not held, only its first page is taken.
  // Asks the regions directly: a region without such a block must not be marked exhausted in the
  // index, since frees of single pages never clear that mark again and larger allocations would
  // then grow the file instead.
  for (std::uint32_t region = 0; region < regions_.size(); ++region) {
    auto first = find_stretch(region);
    if (!first) continue;
    regions_[region].mark_allocated(*first, 0);
    return PageNumber{region, *first, 0};
  }
  // In a file no larger than a few areas any page may go anywhere.
  if (life == Lifetime::Short || hot_region_ >= regions_.size() || regions_[hot_region_].len() <= 2 * 64 * kHotWindows)
    return any_single_page();
  // A long-lived page takes none of the short-lived area's pages: were it to land there, it
  // would crowd out the short-lived ones. When nothing else is free, the file grows instead. The
  // area's free pages are held for the search only and returned as they were.
  BuddyAllocator& hot = regions_[hot_region_];
  std::uint64_t held[kHotWindows];
  for (std::uint32_t i = 0; i < kHotWindows; ++i) {
    held[i] = hot.free_pages_in_window(hot_window_ + i);
    for (std::uint64_t bits = held[i]; bits != 0; bits &= bits - 1)
      hot.mark_allocated((hot_window_ + i) * 64 + static_cast<std::uint32_t>(std::countr_zero(bits)), 0);
  }
  auto got = any_single_page();
  bool any_held = false;
  for (std::uint32_t i = 0; i < kHotWindows; ++i) {
    any_held = any_held || held[i] != 0;
    for (std::uint64_t bits = held[i]; bits != 0; bits &= bits - 1)
      hot.free((hot_window_ + i) * 64 + static_cast<std::uint32_t>(std::countr_zero(bits)), 0);
  }
  if (any_held) region_index_.mark_may_have(kHotOrder, hot_region_);
  return got;
}

bool AllocatorSet::in_hot_area(std::uint32_t region, std::uint32_t window) const {
  return region == hot_region_ && window >= hot_window_ && window < hot_window_ + kHotWindows;
}

std::optional<PageNumber> AllocatorSet::move_hot_area() {
  for (std::uint32_t region = 0; region < regions_.size(); ++region) {
    BuddyAllocator& r = regions_[region];
    auto block = r.alloc(kHotOrder);
    if (!block) continue;
    r.free(*block, kHotOrder);
    hot_region_ = region;
    hot_window_ = *block << (kHotOrder - kRunOrder);
    // Windows the long-lived search took for the old area's are open to it again.
    stretch_.clear();
    const std::uint32_t first = *block << kHotOrder;
    r.mark_allocated(first, 0);
    return PageNumber{region, first, 0};
  }
  return std::nullopt;
}

std::optional<PageNumber> AllocatorSet::any_single_page() {
  for (std::uint8_t order = kRunFallbackOrder; order > 0; --order) {
    for (std::uint32_t region = 0; region < regions_.size(); ++region) {
      BuddyAllocator& r = regions_[region];
      auto block = r.alloc(order);
      if (!block) continue;
      r.free(*block, order);
      const std::uint32_t first = *block << order;
      r.mark_allocated(first, 0);
      return PageNumber{region, first, 0};
    }
  }
  return allocate(0);
}

std::optional<std::uint32_t> AllocatorSet::find_stretch(std::uint32_t region) {
  if (stretch_.size() <= region) stretch_.resize(region + 1);
  StretchIndex& idx = stretch_[region];
  const BuddyAllocator& r = regions_[region];
  // The short-lived area's windows are not searched: they count as holding no stretch.
  std::erase_if(idx.dirty, [&](std::uint32_t w) { return in_hot_area(region, w); });
  // Windows freed into since they were looked at, lowest first; those without a stretch are
  // clean again.
  std::sort(idx.dirty.begin(), idx.dirty.end());
  std::size_t kept = 0;
  std::optional<std::uint32_t> found;
  for (std::size_t i = 0; i < idx.dirty.size(); ++i) {
    const std::uint32_t w = idx.dirty[i];
    if (!found) {
      found = r.free_stretch_in_window(kRunPages, w);
      if (!found) continue;
    }
    idx.dirty[kept++] = w;
  }
  idx.dirty.resize(kept);
  if (found) return found;
  found = r.first_free_stretch(kRunPages, idx.clean_below);
  if (found && in_hot_area(region, *found >> kRunOrder)) found = r.first_free_stretch(kRunPages, hot_window_ + kHotWindows);
  idx.clean_below = found ? *found >> kRunOrder : (r.len() + 63) >> kRunOrder;
  return found;
}

bool AllocatorSet::free(PageNumber p) {
  if (!valid_page(p) || !regions_[p.region].free(p.index, p.order)) return false;
  if (p.region < stretch_.size()) {
    StretchIndex& idx = stretch_[p.region];
    const std::uint32_t first = (p.index << p.order) >> kRunOrder;
    const std::uint32_t last = (((p.index + 1) << p.order) - 1) >> kRunOrder;
    if (last - first >= 4) {
      // A large block: look at everything from it on again.
      idx.clean_below = std::min(idx.clean_below, first);
      std::erase_if(idx.dirty, [&](std::uint32_t w) { return w >= idx.clean_below; });
    } else {
      for (std::uint32_t w = first; w <= last && w < idx.clean_below; ++w)
        if (std::find(idx.dirty.begin(), idx.dirty.end(), w) == idx.dirty.end()) idx.dirty.push_back(w);
    }
  }
  region_index_.mark_may_have(p.order, p.region);
  return true;
}

bool AllocatorSet::valid_page(PageNumber p) const {
  return p.region < regions_.size() && regions_[p.region].valid_block(p.index, p.order);
}

void AllocatorSet::resize_to(const FileLayout& layout) {
  if (region_max_pages_ == 0) region_max_pages_ = layout.full_region.num_pages;
  const std::uint32_t r_new = layout.num_regions();
  const std::uint32_t r_old = static_cast<std::uint32_t>(regions_.size());
  if (r_new == 0) std::abort();
  const std::uint32_t last_pages = layout.region_layout(r_new - 1).num_pages;
  if (r_new == r_old && regions_.back().len() == last_pages) return;
  stretch_.clear();
  bool growth = r_new > r_old || (r_new == r_old && last_pages > regions_.back().len());
  if (growth) {
    for (std::uint32_t r = 0; r < r_new; ++r) {
      std::uint32_t pages = layout.region_layout(r).num_pages;
      if (r >= r_old) {
        regions_.emplace_back(pages, region_max_pages_);
        auto o = regions_.back().next_free_order();
        if (!o) std::abort();
        region_index_.mark_may_have(*o, r);
      } else if (regions_[r].len() != pages) {
        if (pages < regions_[r].len()) std::abort();
        regions_[r].resize(pages);
        auto o = regions_[r].next_free_order();
        if (!o) std::abort();
        region_index_.mark_may_have(*o, r);
      }
    }
    return;
  }
  for (std::uint32_t r = r_new; r < r_old; ++r) region_index_.mark_exhausted(0, r);
  regions_.resize(r_new);
  if (last_pages < regions_.back().len()) regions_.back().resize(last_pages);
  // An area cut off (or cut short) by the shrink starts again after the header.
  if (hot_region_ >= r_new || (hot_window_ + kHotWindows) * 64 > regions_[hot_region_].len()) {
    hot_region_ = 0;
    hot_window_ = 0;
  }
}

}  // namespace torvi::vesk
