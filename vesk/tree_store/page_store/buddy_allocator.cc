/*
 * Hands out blocks of 2^k pages from one bitmap per order, where a clear bit means the block is
 * free as a whole at that order. A free page is recorded at one order only, so a set bit can mean
 * taken, split or part of a larger free block, and questions about a page must look at other
 * orders too. alloc and mark_allocated split larger blocks, and release joins free buddies again.
 * Block indexes count in units of the block size, while the stretch searches return plain page
 * numbers and reserve nothing.
 */
#include "vesk/tree_store/page_store/buddy_allocator.h"

#include <bit>
#include <cstdlib>

namespace torvi::vesk {

// Bitmaps start all set, then the largest blocks that fit are cleared in turn. With a highest
// order of 3, 13 pages become order 3 block 0, order 2 block 2 and page 12.
BuddyAllocator::BuddyAllocator(std::uint32_t pages, std::uint32_t max_pages) : len_(pages) {
  if (max_pages == 0) std::abort();
  max_order_ = static_cast<std::uint8_t>(std::min<int>(std::bit_width(max_pages) - 1, MAX_ORDER));
  for (int k = 0; k <= max_order_; ++k) order_bitmaps_.emplace_back(pages >> k, max_pages >> k);
  std::uint64_t pos = 0;
  for (int k = max_order_; k >= 0; --k) {
    while (pos + (1ull << k) <= pages) {
      order_bitmaps_[k].clear(static_cast<std::uint32_t>(pos >> k));
      pos += 1ull << k;
    }
  }
  if (pos != pages) std::abort();
}

// With no free block at this order, one of the next order is split: the left half is returned and
// the right half becomes free. If only order 3 block 0 is free, alloc(1) returns 0 and leaves
// order 1 block 1 and order 2 block 1 free. A failed call changes no bitmap.
std::optional<std::uint32_t> BuddyAllocator::alloc(std::uint8_t order) {
  if (order > max_order_) return std::nullopt;
  auto& bm = order_bitmaps_[order];
  if (auto i = bm.first_clear()) {
    bm.set(*i);
    return *i;
  }
  auto parent = alloc(order + 1);
  if (!parent) return std::nullopt;
  bm.clear(2 * *parent + 1);
  return 2 * *parent;
}

// The bit alone is not enough: larger blocks around this one and smaller ones inside it must not
// be free either. True means that no page of the block is free, whatever sizes it was handed out
// in.
bool BuddyAllocator::is_allocated(std::uint32_t index, std::uint8_t order) const {
  if (!valid_block(index, order) || order_bitmaps_.size() <= max_order_) return false;
  if (!order_bitmaps_[order].get(index)) return false;
  for (std::uint8_t k = order + 1; k <= max_order_; ++k) {
    const std::uint32_t i = index >> (k - order);
    if (i < order_bitmaps_[k].len() && !order_bitmaps_[k].get(i)) return false;
  }
  for (std::uint8_t k = 0; k < order; ++k) {
    const std::uint64_t from = static_cast<std::uint64_t>(index) << (order - k);
    const std::uint64_t to = std::min<std::uint64_t>(from + (1ull << (order - k)), order_bitmaps_[k].len());
    if (from < to && !order_bitmaps_[k].all_set(static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to)))
      return false;
  }
  return true;
}

bool BuddyAllocator::consistent(std::uint32_t max_pages) const {
  if (order_bitmaps_.size() != static_cast<std::size_t>(max_order_) + 1) return false;
  for (int k = 0; k <= max_order_; ++k)
    if (!order_bitmaps_[k].can_hold(max_pages >> k) || order_bitmaps_[k].len() != (len_ >> k)) return false;
  // Free blocks from the top order down: a page already inside a free block of a higher order
  // must not be free again at a lower one.
  std::vector<std::uint8_t> covered, below;
  for (int k = max_order_; k >= 0; --k) {
    const BtreeBitmap& bm = order_bitmaps_[k];
    below.assign(bm.len(), 0);
    for (std::uint32_t i = 0; i < bm.len(); ++i) {
      // Block i lies in block i / 2 of the order above. An odd last block has no such parent and
      // counts as uncovered.
      const bool above = i / 2 < covered.size() && covered[i / 2] != 0;
      const bool free_here = !bm.get(i);
      if (above && free_here) return false;
      below[i] = above || free_here;
    }
    covered.swap(below);
  }
  return true;
}

bool BuddyAllocator::free(std::uint32_t index, std::uint8_t order) {
  if (!is_allocated(index, order)) return false;
  release(index, order);
  return true;
}

// Merges upwards while the buddy is free. Freeing page 5 when page 4 and order 1 block 3 are free,
// but pages 0 to 3 are taken, ends as order 2 block 1, pages 4 to 7. Nothing is checked here, so
// the block must be wholly taken.
void BuddyAllocator::release(std::uint32_t index, std::uint8_t order) {
  std::uint32_t i = index;
  std::uint8_t k = order;
  while (k < max_order_) {
    std::uint32_t buddy = i ^ 1;
    auto& bm = order_bitmaps_[k];
    if (buddy >= bm.len() || bm.get(buddy)) {
      bm.clear(i);
      return;
    }
    bm.set(buddy);
    i /= 2;
    ++k;
  }
  order_bitmaps_[max_order_].clear(i);
}

// Takes a given block, splitting a larger free one if needed. With order 3 block 0 free, marking
// page 5 leaves page 4, order 1 block 3 and order 2 block 0 free. The block should be wholly free
// or wholly taken, as smaller free blocks inside it are not looked at.
void BuddyAllocator::mark_allocated(std::uint32_t index, std::uint8_t order) {
  if (order > max_order_) std::abort();
  auto& bm = order_bitmaps_[order];
  if (!bm.get(index)) {
    bm.set(index);
    return;
  }
  if (order == max_order_) return;  // already taken
  // Taken at this order: either really taken, or part of a larger free block to split.
  bool inside_free = false;
  for (std::uint8_t k = order + 1; k <= max_order_; ++k) {
    std::uint32_t idx = index >> (k - order);
    if (idx < order_bitmaps_[k].len() && !order_bitmaps_[k].get(idx)) {
      inside_free = true;
      break;
    }
  }
  if (!inside_free) return;
  mark_allocated(index >> 1, order + 1);
  order_bitmaps_[order].clear(index ^ 1);
}

bool BuddyAllocator::is_free_at(std::uint32_t index, std::uint8_t order) const {
  if (order > max_order_) return false;
  const auto& bm = order_bitmaps_[order];
  return index < bm.len() && !bm.get(index);
}

bool BuddyAllocator::page_is_free(std::uint32_t index) const {
  for (std::uint8_t k = 0; k <= max_order_ && k < order_bitmaps_.size(); ++k) {
    const auto& bm = order_bitmaps_[k];
    const std::uint32_t i = index >> k;
    // If this order is too short to hold the page's block, the higher orders are as well.
    if (i >= bm.len()) return false;
    if (!bm.get(i)) return true;
  }
  return false;
}

namespace {
// `count` (1 to 64) bits of a bitmap's leaf level from bit `first` on (taken = 1); bits past the
// bitmap's length read as taken.
std::uint64_t leaf_bits(const BtreeBitmap& bm, std::uint32_t first, std::uint32_t count) {
  const std::uint32_t len = bm.len();
  const std::uint64_t all = count == 64 ? ~0ull : (1ull << count) - 1;
  if (first >= len) return all;
  const U64GroupedBitmap& leaf = bm.get_level(bm.get_height() - 1);
  const std::size_t w = first / 64;
  const std::uint32_t shift = first % 64;
  std::uint64_t bits = leaf.word(w) >> shift;
  if (shift != 0 && shift + count > 64 && w + 1 < leaf.words()) bits |= leaf.word(w + 1) << (64 - shift);
  bits &= all;
  if (len - first < count) bits |= all & ~((1ull << (len - first)) - 1);
  return bits;
}
}  // namespace

std::uint64_t BuddyAllocator::free_pages_in_window(std::uint32_t window) const {
  const std::uint64_t first_page = static_cast<std::uint64_t>(window) * 64;
  if (first_page >= len_) return 0;
  std::uint64_t free = 0;
  for (std::uint8_t k = 0; k <= max_order_ && k < order_bitmaps_.size(); ++k) {
    const BtreeBitmap& bm = order_bitmaps_[k];
    if (k >= 6) {
      // One block of this order covers the whole window.
      const std::uint64_t i = first_page >> k;
      if (i < bm.len() && !bm.get(static_cast<std::uint32_t>(i))) return ~0ull;
      continue;
    }
    const std::uint32_t per_window = 64u >> k;
    std::uint64_t clear = ~leaf_bits(bm, static_cast<std::uint32_t>(first_page >> k), per_window);
    // Inverting also turned the unused high bits into ones, which would otherwise be taken for
    // free blocks.
    if (per_window < 64) clear &= (1ull << per_window) - 1;
    const std::uint64_t block = (1ull << (1u << k)) - 1;  // 2^k ones; k < 6
    while (clear != 0) {
      const int j = std::countr_zero(clear);
      clear &= clear - 1;
      // For order 2, clear bit 3 stands for pages 12 to 15 of the window.
      free |= block << (j << k);
    }
  }
  return free;
}

// Each window is searched by itself, so a stretch across a multiple of 64 is not found: free pages
// 60 to 67 do not satisfy a request for 8.
std::optional<std::uint32_t> BuddyAllocator::first_free_stretch(std::uint32_t pages, std::uint32_t from_window) const {
  if (pages == 0 || pages > 64) std::abort();
  const std::uint32_t windows = (len_ + 63) / 64;
  for (std::uint32_t w = from_window; w < windows; ++w)
    if (auto first = free_stretch_in_window(pages, w)) return first;
  return std::nullopt;
}

std::optional<std::uint32_t> BuddyAllocator::free_stretch_in_window(std::uint32_t pages, std::uint32_t window) const {
  if (pages == 0 || pages > 64) std::abort();
  const std::uint64_t f = free_pages_in_window(window);
  if (std::popcount(f) < static_cast<int>(pages)) return std::nullopt;
  // Bit i stays set while pages i .. i + n - 1 are all free.
  std::uint64_t starts = f;
  // With pages 3, 4 and 5 free and two wanted, bits 3 and 4 remain. The shift brings in zeros, so
  // a run cannot pass the window's end.
  for (std::uint32_t n = 1; n < pages && starts != 0; ++n) starts &= f >> n;
  if (starts == 0) return std::nullopt;
  return window * 64 + static_cast<std::uint32_t>(std::countr_zero(starts));
}

bool BuddyAllocator::valid_block(std::uint32_t index, std::uint8_t order) const {
  if (order > max_order_) return false;
  return (static_cast<std::uint64_t>(index) + 1) << order <= len_;
}

// The walk covers a page range with aligned blocks that first grow and then shrink. From 5 to 16
// with a highest order of 3, it takes page 5, order 1 block 3 and order 3 block 1.
void BuddyAllocator::resize(std::uint32_t n) {
  std::uint32_t old = len_;
  auto walk = [&](std::uint64_t from, std::uint64_t to, bool freeing) {
    std::uint64_t pos = from;
    while (pos < to) {
      int z = pos == 0 ? MAX_ORDER + 1 : std::countr_zero(pos);
      if (z >= max_order_ || pos + (1ull << z) > to) break;
      if (freeing)
        release(static_cast<std::uint32_t>(pos >> z), static_cast<std::uint8_t>(z));
      else
        mark_allocated(static_cast<std::uint32_t>(pos >> z), static_cast<std::uint8_t>(z));
      pos += 1ull << z;
    }
    for (int k = max_order_; k >= 0; --k) {
      while (pos + (1ull << k) <= to) {
        if (freeing)
          release(static_cast<std::uint32_t>(pos >> k), static_cast<std::uint8_t>(k));
        else
          mark_allocated(static_cast<std::uint32_t>(pos >> k), static_cast<std::uint8_t>(k));
        pos += 1ull << k;
      }
    }
    if (pos != to) std::abort();
  };
  if (n > old) {
    // The bitmaps grow first so that release has bits to clear. free would refuse the new blocks,
    // because len_ still holds the old size.
    for (int k = 0; k <= max_order_; ++k) order_bitmaps_[k].resize(n >> k);
    walk(old, n, true);
  } else {
    // Dropped pages are marked taken while their bits are still in range, which also splits a free
    // block that crosses the new end.
    walk(n, old, false);
    for (int k = 0; k <= max_order_; ++k) order_bitmaps_[k].resize(n >> k);
  }
  len_ = n;
}

// The result is the largest order that alloc can serve at present.
std::optional<std::uint8_t> BuddyAllocator::next_free_order() const {
  for (int k = max_order_; k >= 0; --k)
    if (order_bitmaps_[k].any_clear()) return static_cast<std::uint8_t>(k);
  return std::nullopt;
}

// Steps back from the last page over one whole free block at a time and stops at the first taken
// page. With 13 free pages and a highest order of 3, it adds 1, 4 and 8.
std::uint32_t BuddyAllocator::free_tail_pages() const {
  if (len_ == 0) return 0;
  std::int64_t probe = static_cast<std::int64_t>(len_) - 1;
  std::uint32_t count = 0;
  std::uint8_t k = 0;
  std::uint64_t i = static_cast<std::uint64_t>(probe);
  while (true) {
    const auto& bm = order_bitmaps_[k];
    if (i < bm.len() && !bm.get(static_cast<std::uint32_t>(i))) {
      count += 1u << k;
      if (probe < (1ll << k)) break;
      probe -= 1ll << k;
      k = 0;
      i = static_cast<std::uint64_t>(probe);
      continue;
    }
    if (k < max_order_) {
      i /= 2;
      ++k;
    } else {
      break;
    }
  }
  return count;
}

std::uint64_t BuddyAllocator::count_free_pages() const {
  std::uint64_t total = 0;
  for (int k = 0; k <= max_order_; ++k) {
    const auto& bm = order_bitmaps_[k];
    for (std::uint32_t i = 0; i < bm.len(); ++i)
      if (!bm.get(i)) total += 1ull << k;
  }
  return total;
}

// Byte 0 holds the highest order and bytes 4 to 7 the page count; one end offset per order
// follows, then the bitmaps from order 0 up.
std::vector<std::uint8_t> BuddyAllocator::serialize() const {
  std::vector<std::uint8_t> out(8 + 4 * (static_cast<std::size_t>(max_order_) + 1));
  out[0] = max_order_;
  store_u32(out.data() + 4, len_);
  for (int k = 0; k <= max_order_; ++k) {
    auto b = order_bitmaps_[k].serialize();
    out.insert(out.end(), b.begin(), b.end());
    store_u32(out.data() + 8 + 4 * k, static_cast<std::uint32_t>(out.size()));
  }
  return out;
}

// The orders are not compared with each other here; consistent looks for overlapping free blocks.
std::expected<BuddyAllocator, StorageError> BuddyAllocator::deserialize(Bytes in) {
  auto bad = [](const char* w) { return std::unexpected(StorageError::corrupted(std::string("allocator state: ") + w)); };
  if (in.size() < 8) return bad("region allocator too short");
  BuddyAllocator a;
  a.max_order_ = in[0];
  if (a.max_order_ > MAX_ORDER) return bad("region allocator order too large");
  a.len_ = load_u32(in.data() + 4);
  std::uint64_t start = 8 + 4ull * (a.max_order_ + 1);
  if (in.size() < start) return bad("region allocator too short");
  for (int k = 0; k <= a.max_order_; ++k) {
    std::uint64_t end = load_u32(in.data() + 8 + 4 * k);
    if (end < start || end > in.size()) return bad("region allocator bitmap bounds");
    auto bm = BtreeBitmap::deserialize(in.subspan(start, end - start));
    if (!bm) return std::unexpected(bm.error());
    if (bm->len() != (a.len_ >> k)) return bad("region allocator bitmap length");
    a.order_bitmaps_.push_back(std::move(*bm));
    start = end;
  }
  return a;
}

}  // namespace torvi::vesk
