#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <map>
#include <random>
#include <set>

#include "vesk/tree_store/page_store/bitmap.h"
#include "vesk/tree_store/page_store/buddy_allocator.h"
#include "vesk/tree_store/page_store/region.h"

namespace torvi::vesk {
namespace {

TEST(BuddyAllocator, EdgeCases) {
  BuddyAllocator a(6, 8);
  EXPECT_EQ(a.max_order(), 3);
  EXPECT_TRUE(a.is_free_at(0, 2));
  EXPECT_TRUE(a.is_free_at(2, 1));
  EXPECT_EQ(a.free_tail_pages(), 6u);
  EXPECT_EQ(a.alloc(0), 4u);
  EXPECT_TRUE(a.is_free_at(5, 0));
  EXPECT_EQ(a.free_tail_pages(), 1u);
  a.free(4, 0);
  EXPECT_TRUE(a.is_free_at(2, 1));
  EXPECT_FALSE(a.is_free_at(4, 0));
  EXPECT_FALSE(a.is_free_at(5, 0));

  BuddyAllocator b(8, 8);
  b.resize(5);
  EXPECT_EQ(b.len(), 5u);
  EXPECT_TRUE(b.is_free_at(0, 2));
  EXPECT_TRUE(b.is_free_at(4, 0));
  b.resize(8);
  EXPECT_TRUE(b.is_free_at(0, 3));
  EXPECT_EQ(b.count_free_pages(), 8u);

  // Freeing buddies in either order merges them; a buddy past the end never merges.
  for (bool first_low : {true, false}) {
    BuddyAllocator c(4, 4);
    ASSERT_EQ(c.alloc(2), 0u);
    c.free(first_low ? 0 : 1, 1);
    c.free(first_low ? 1 : 0, 1);
    EXPECT_TRUE(c.is_free_at(0, 2));
    EXPECT_FALSE(c.is_free_at(0, 1));
    EXPECT_FALSE(c.is_free_at(1, 1));
  }
  BuddyAllocator d(3, 4);
  EXPECT_TRUE(d.is_free_at(2, 0));
  EXPECT_FALSE(d.is_free_at(1, 1));
}

TEST(BuddyAllocator, MatchesModelAndSerializes) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  BuddyAllocator a(1000, 1024);
  std::set<std::uint32_t> used_pages;
  std::vector<std::pair<std::uint32_t, std::uint8_t>> blocks;
  for (int step = 0; step < 20000; ++step) {
    if (blocks.empty() || rng() % 3 != 0) {
      std::uint8_t order = static_cast<std::uint8_t>(rng() % 4);
      auto idx = a.alloc(order);
      if (!idx) continue;
      for (std::uint32_t p = *idx << order; p < (*idx + 1) << order; ++p) ASSERT_TRUE(used_pages.insert(p).second);
      ASSERT_LE((*idx + 1) << order, 1000u);
      blocks.push_back({*idx, order});
    } else {
      std::size_t i = rng() % blocks.size();
      auto [idx, order] = blocks[i];
      blocks.erase(blocks.begin() + static_cast<long>(i));
      a.free(idx, order);
      for (std::uint32_t p = idx << order; p < (idx + 1) << order; ++p) used_pages.erase(p);
    }
    if (step % 1000 == 0) {
      ASSERT_EQ(a.count_free_pages(), 1000u - used_pages.size());
      // The per-page view of the windows and the stretch search agree with the model, whatever
      // blocks the free pages sit in (the last window is cut short by the region's end).
      for (std::uint32_t w = 0; w * 64 < 1000; ++w) {
        std::uint64_t expect = 0;
        for (std::uint32_t i = 0; i < 64 && w * 64 + i < 1000; ++i)
          if (!used_pages.contains(w * 64 + i)) expect |= 1ull << i;
        ASSERT_EQ(a.free_pages_in_window(w), expect) << "window " << w;
      }
      for (std::uint32_t want : {1u, 5u, 8u, 24u}) {
        std::optional<std::uint32_t> model;
        for (std::uint32_t start = 0; start + want <= 1000 && !model; ++start) {
          bool ok = (start % 64) + want <= 64;
          for (std::uint32_t p = start; ok && p < start + want; ++p) ok = !used_pages.contains(p);
          if (ok) model = start;
        }
        ASSERT_EQ(a.first_free_stretch(want), model) << "stretch of " << want;
      }
      auto bytes = a.serialize();
      auto back = BuddyAllocator::deserialize(bytes);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, a);
    }
  }
  for (auto [idx, order] : blocks) a.free(idx, order);
  EXPECT_EQ(a.count_free_pages(), 1000u);
}

TEST(BuddyAllocator, MarkAllocatedSplitsFreeBlocks) {
  BuddyAllocator a(16, 16);
  a.mark_allocated(5, 0);
  a.mark_allocated(5, 0);  // marking twice is harmless
  EXPECT_EQ(a.count_free_pages(), 15u);
  EXPECT_TRUE(a.is_free_at(4, 0));
  EXPECT_TRUE(a.is_free_at(3, 1));
  EXPECT_TRUE(a.is_free_at(0, 2));
  EXPECT_TRUE(a.is_free_at(1, 3));
}

TEST(BtreeBitmap, ShapeSerializationAndDamage) {
  BtreeBitmap b(1000, 1u << 20);
  ASSERT_EQ(b.get_height(), 4u);
  EXPECT_EQ(b.get_level(0).len(), 1u);
  EXPECT_EQ(b.get_level(2).len(), 16u);
  EXPECT_FALSE(b.first_clear());
  b.clear(777);
  b.clear(900);
  EXPECT_EQ(b.first_clear(), 777u);
  auto bytes = b.serialize();
  EXPECT_EQ(BtreeBitmap(1000, 1u << 20).serialize().size(), 188u);
  auto back = BtreeBitmap::deserialize(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, b);
  // Damaged inputs are refused (or repaired), never read past.
  for (std::size_t cut = 0; cut < bytes.size(); cut += 7) {
    auto r = BtreeBitmap::deserialize(std::span(bytes).subspan(0, cut));
    EXPECT_FALSE(r) << cut;
  }
  auto lying = bytes;
  lying[4] = 0xFF;  // first level's end offset far outside the input
  EXPECT_FALSE(BtreeBitmap::deserialize(lying));
  RegionFreeIndex idx(1000);
  EXPECT_EQ(idx.serialize().size(), 4036u);
  auto idx_back = RegionFreeIndex::deserialize(idx.serialize());
  ASSERT_TRUE(idx_back);
  EXPECT_EQ(*idx_back, idx);
}

TEST(AllocatorSet, AllocatesLowestAndGrows) {
  FileLayout layout = FileLayout::for_usable_bytes(2 * 64 * 512 + 512 * 8, 64, 0, 512);
  AllocatorSet set(layout);
  EXPECT_EQ(set.regions().size(), 3u);
  auto p = set.allocate(6);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->region, 0u);
  auto q = set.allocate(6);
  EXPECT_EQ(q->region, 1u);
  EXPECT_FALSE(set.allocate(6));  // the trailing region is too small
  set.free(*p);
  EXPECT_EQ(set.allocate(6)->region, 0u);
  FileLayout grown = layout.growth_target(6);
  set.resize_to(grown);
  EXPECT_TRUE(set.allocate(6));
  EXPECT_FALSE(set.valid_page(PageNumber{9, 0, 0}));
  EXPECT_FALSE(set.valid_page(PageNumber{0, 1, 6}));
}


// At first the four windows after the header (pages 0 to 255) are kept for short-lived pages; the
// cases below name long-lived pages' numbers relative to the page after them, in a region whose
// pages from kB + 256 on are taken.
constexpr std::uint32_t kB = 256;
AllocatorSet region_for_cases() {
  AllocatorSet set(FileLayout::for_usable_bytes((kB + 320) * 512, 1u << 20, 0, 512));
  for (std::uint32_t i = kB + 256; i < kB + 320; ++i) set.regions()[0].mark_allocated(i, 0);
  return set;
}

// Single long-lived pages are placed in runs, so that a commit's pages reach the file in few
// writes: right after the previous page while that is free and inside its 64-page window, else at
// the lowest free block of eight (then four, then two), else wherever a page is free, never in the
// short-lived pages' window.
TEST(AllocatorSet, SinglePagesFollowEachOtherInRuns) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> taken;  // pages taken before the call
    std::optional<std::uint32_t> previous;
    std::optional<std::uint32_t> expect;
  };
  auto range = [](std::uint32_t from, std::uint32_t to, std::vector<std::uint32_t> more = {}) {
    for (std::uint32_t i = from; i < to; ++i) more.push_back(i);
    return more;
  };
  auto all_but = [&](std::vector<std::uint32_t> free) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < 256; ++i)
      if (std::find(free.begin(), free.end(), i) == free.end()) out.push_back(i);
    return out;
  };
  const std::vector<Case> cases = {
      {"fresh file", {}, std::nullopt, 0},
      {"continues after the previous page", range(0, 5), 4, 5},
      {"a taken next page starts a run at the lowest stretch of eight", range(0, 6, {9}), 4, 10},
      {"the stretch may start anywhere in a window", all_but({3, 21, 22, 23, 24, 25, 26, 27, 28, 40, 41, 42, 43, 44, 45, 46, 47}), 200, 21},
      {"a stretch does not span two windows", all_but({60, 61, 62, 63, 64, 65, 66, 67, 100, 101, 102, 103, 104, 105, 106, 107}), 200, 100},
      {"a run ends at its window even when the next page is free", range(8, 64), 63, 0},
      {"without a stretch of eight, the lowest block of four", all_but({3, 8, 9, 10, 11, 40, 41}), 200, 8},
      {"seven free pages are no stretch", all_but({5, 6, 7, 8, 9, 10, 11, 40, 41}), 200, 8},
      {"without a block of four, the lowest pair", all_but({3, 40, 41, 77}), 200, 40},
      {"only single pages left: the lowest", all_but({77, 130}), 200, 77},
      {"nothing free but the short-lived area", all_but({}), 10, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AllocatorSet set = region_for_cases();
    ASSERT_EQ(set.regions().size(), 1u);
    for (std::uint32_t i : c.taken) set.regions()[0].mark_allocated(kB + i, 0);
    const std::uint64_t free_before = set.regions()[0].count_free_pages();
    AllocatorSet::Run run;
    if (c.previous) run.record(PageNumber{0, kB + *c.previous, 0});
    auto got = set.allocate_page_after(run, Lifetime::Long);
    // The short-lived area is left as it was, whatever the search did.
    for (std::uint32_t w = 0; w < kB / 64; ++w) EXPECT_EQ(set.regions()[0].free_pages_in_window(w), ~0ull);
    ASSERT_EQ(got.has_value(), c.expect.has_value());
    if (!got) continue;
    EXPECT_EQ(*got, (PageNumber{0, kB + *c.expect, 0}));
    EXPECT_FALSE(set.regions()[0].page_is_free(got->index));
    EXPECT_EQ(set.regions()[0].count_free_pages(), free_before - 1);
    // Looking for a run where there was none must not hide blocks freed later from larger
    // allocations (the file would grow instead).
    for (std::uint32_t i = kB + 128; i < kB + 136; ++i)
      if (!set.regions()[0].page_is_free(i)) set.free(PageNumber{0, i, 0});
    auto block = set.allocate(3);
    ASSERT_TRUE(block);
    EXPECT_LE(block->index, (kB + 128u) / 8);
  }
}

// A search that found no stretch is not repeated over the same windows, but pages freed below
// them afterwards are seen again.
TEST(AllocatorSet, StretchFreedAfterAFailedSearchIsFound) {
  AllocatorSet set = region_for_cases();
  for (std::uint32_t i = 0; i < 256; ++i)
    if (i != 200) set.regions()[0].mark_allocated(kB + i, 0);
  auto page = [&](const AllocatorSet::Run& run) {
    auto p = set.allocate_page_after(run, Lifetime::Long);
    return p ? std::optional<std::uint32_t>(p->index - kB) : std::nullopt;
  };
  auto lone = set.allocate_page_after(AllocatorSet::Run{}, Lifetime::Long);
  ASSERT_TRUE(lone);
  EXPECT_EQ(lone->index, kB + 200u);
  for (std::uint32_t i = 18; i < 26; ++i) set.free(PageNumber{0, kB + i, 0});  // aligned four: 20
  AllocatorSet::Run run;
  run.record(*lone);
  EXPECT_EQ(page(run), 18u);
  // Frees in two windows: the lower one has no stretch yet, so the higher one's is taken; once
  // the lower one has a stretch, it comes first again.
  for (std::uint32_t i : {70u, 71u, 72u, 73u, 130u, 131u, 132u, 133u, 134u, 135u, 136u, 137u})
    set.free(PageNumber{0, kB + i, 0});
  EXPECT_EQ(page(AllocatorSet::Run{}), 130u);
  for (std::uint32_t i : {74u, 75u, 76u, 77u}) set.free(PageNumber{0, kB + i, 0});
  EXPECT_EQ(page(AllocatorSet::Run{}), 70u);
  // And a stretch below both wins.
  for (std::uint32_t i = 0; i < 16; ++i) set.free(PageNumber{0, kB + i, 0});
  EXPECT_EQ(page(AllocatorSet::Run{}), 0u);
}

// Short-lived pages cycle through their area (at first the windows after the header); when it
// holds no stretch any more, the area moves to a wholly free aligned block, and the old one is
// open to long-lived pages again, which never take the current area's pages.
TEST(AllocatorSet, ShortLivedPagesKeepToTheirArea) {
  AllocatorSet set(FileLayout::for_usable_bytes(2048 * 512, 1u << 20, 0, 512));
  auto page = [&](Lifetime life) {
    auto p = set.allocate_page_after(AllocatorSet::Run{}, life);
    EXPECT_TRUE(p);
    return p ? p->index : UINT32_MAX;
  };
  EXPECT_EQ(page(Lifetime::Short), 0u);
  EXPECT_EQ(page(Lifetime::Long), 256u);
  // Clog the area: every eighth page stays free, no stretch is left.
  for (std::uint32_t i = 1; i < 256; ++i)
    if (i % 8 != 0) set.regions()[0].mark_allocated(i, 0);
  EXPECT_EQ(page(Lifetime::Short), 512u);  // the lowest wholly free aligned block of 256
  EXPECT_EQ(page(Lifetime::Short), 513u);  // a fresh run: the lowest stretch in the new area
  // Long-lived pages go around the new area: the old area's eight free pages 8 .. 15 form no
  // stretch yet, so the next free stretch above the new area is taken.
  EXPECT_EQ(page(Lifetime::Long), 257u);
  for (std::uint32_t i = 258; i < 512; ++i) set.regions()[0].mark_allocated(i, 0);
  EXPECT_EQ(page(Lifetime::Long), 768u);
  // Freed into the old area: a stretch there is the lowest again.
  for (std::uint32_t i = 16; i < 24; ++i) set.free(PageNumber{0, i, 0});
  EXPECT_EQ(page(Lifetime::Long), 16u);
}

// Pages a transaction allocates and drops again leave holes in its run; the next pages fill them,
// lowest first, before the run goes on, so that the commit still writes one stretch.
TEST(AllocatorSet, RunsRefillTheirOwnHoles) {
  struct Case {
    const char* name;
    std::uint32_t run_start;
    std::uint32_t previous;
    std::vector<std::uint32_t> dropped;  // pages of the run freed again
    std::vector<std::uint32_t> expect;   // the next pages handed out
  };
  const std::vector<Case> cases = {
      {"no hole: the run goes on", 10, 14, {}, {15, 16}},
      {"holes first, lowest first, then on", 10, 14, {14, 11}, {11, 14, 15}},
      {"the run's first page", 10, 14, {10}, {10, 15}},
      {"a freed page before the run is not the run's", 10, 14, {9}, {15, 16}},
      {"a run ending at its window's end starts anew, holes first", 60, 63, {61}, {61, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AllocatorSet set = region_for_cases();
    // Taken: 9 to 14 and 20 to 63, the run among them; free: below 9, 15 to 19, from 64 on.
    for (std::uint32_t i = 9; i < 64; ++i)
      if (i < 15 || i >= 20) set.regions()[0].mark_allocated(kB + i, 0);
    for (std::uint32_t p : c.dropped) set.free(PageNumber{0, kB + p, 0});
    AllocatorSet::Run run{PageNumber{0, kB + c.run_start, 0}, PageNumber{0, kB + c.previous, 0}};
    for (std::uint32_t want : c.expect) {
      auto got = set.allocate_page_after(run, Lifetime::Long);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->index, kB + want);
      run.record(*got);
    }
  }
}

// A commit of many writers' changes writes tens of short-lived pages: its fresh run looks first
// for a stretch as long as the last commit's, in the area, then anywhere; when the file holds no
// stretch of eight free pages at all, it asks for a little growth and the area moves there,
// instead of scattering the commit over single holes. One-writer commits keep the old search.
TEST(AllocatorSet, FreshShortRunsOfLargeCommits) {
  constexpr std::uint32_t kPages = 2048;
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> free_ranges;  // [from, to) left free
    std::uint32_t fresh_pages;
    std::optional<std::uint32_t> expect;  // nullopt: growth asked for
    std::uint32_t free_every = 4;          // besides the ranges, page i is free when i % this == 1
  };
  // Besides the ranges, every fourth page (or second) is free throughout: nothing of eight side
  // by side (a stretch lies inside one window of 64 pages).
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> none = {};
  const std::vector<Case> cases = {
      {"the area's stretch of the last commit's size", {{0, 8}, {138, 178}}, 38, 137},
      {"one writer: the lowest stretch of eight", {{0, 8}, {138, 178}}, 6, 0},
      {"none in the area: the lowest one elsewhere", {{600, 608}, {1030, 1070}}, 38, 1029},
      {"one writer, none in the area: eight elsewhere", {{600, 608}, {1030, 1070}}, 6, 600},
      {"no stretch of eight anywhere: growth", none, 38, std::nullopt},
      {"one writer, no stretch anywhere: a single page, no growth", none, 6, 1},
      // Half the file free in single holes: growing would only add to them.
      {"no stretch anywhere, much free: a single page, no growth", none, 38, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FileLayout layout = FileLayout::for_usable_bytes(kPages * 512, 1u << 20, 0, 512);
    AllocatorSet set(layout);
    for (std::uint32_t i = 0; i < kPages; ++i) {
      bool free = i % c.free_every == 1;
      for (auto [from, to] : c.free_ranges) free = free || (i >= from && i < to);
      if (!free) set.regions()[0].mark_allocated(i, 0);
    }
    auto got = set.allocate_page_after(AllocatorSet::Run{}, Lifetime::Short, c.fresh_pages);
    EXPECT_EQ(got ? std::optional<std::uint32_t>(got->index) : std::nullopt, c.expect);
    EXPECT_EQ(set.area_growth_pending(), !c.expect.has_value());
    if (c.expect) continue;
    // After the growth the area moves to the new space and the commit's pages follow each other.
    set.resize_to(layout.grown_by(kAreaGrowthPages));
    AllocatorSet::Run run;
    for (std::uint32_t want = kPages; want < kPages + 40; ++want) {
      auto p = set.allocate_page_after(run, Lifetime::Short, c.fresh_pages);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->index, want);
      run.record(*p);
    }
    EXPECT_FALSE(set.area_growth_pending());
  }
}

}  // namespace
}  // namespace torvi::vesk
