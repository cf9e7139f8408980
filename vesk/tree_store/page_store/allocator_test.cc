#include <gtest/gtest.h>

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

}  // namespace
}  // namespace torvi::vesk
