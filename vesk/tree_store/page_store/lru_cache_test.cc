// The page cache's table: every entry stays reachable through inserts, removals and evictions
// that shift probe runs about, and eviction keeps its second-chance order.
#include "vesk/tree_store/page_store/lru_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>

namespace torvi::vesk {
namespace {

// Random operations against a plain map. Keys are page offsets of a few shards' worth of pages,
// so probe runs collide and removals must shift later entries back.
TEST(LRUCache, AgreesWithAMapUnderRandomOperations) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    std::mt19937_64 rng(seed);
    LRUCache<std::shared_ptr<int>> cache;
    std::map<std::uint64_t, int> model;
    for (int step = 0; step < 20000; ++step) {
      const std::uint64_t key = (rng() % 300) * 4096;
      switch (rng() % 5) {
        case 0:
        case 1: {
          const int v = static_cast<int>(rng() % 1000);
          auto old = cache.insert(key, std::make_shared<int>(v));
          auto it = model.find(key);
          ASSERT_EQ(old.has_value(), it != model.end()) << step;
          if (old) {
            EXPECT_EQ(**old, it->second);
          }
          model[key] = v;
          break;
        }
        case 2: {
          auto old = cache.remove(key);
          auto it = model.find(key);
          ASSERT_EQ(old.has_value(), it != model.end()) << step;
          if (old) {
            EXPECT_EQ(**old, it->second);
            model.erase(it);
          }
          break;
        }
        case 3: {
          auto v = cache.get(key);
          auto it = model.find(key);
          ASSERT_EQ(v != nullptr, it != model.end()) << step;
          if (v) {
            EXPECT_EQ(**v, it->second);
          }
          break;
        }
        case 4: {
          if (rng() % 4 != 0) break;
          auto victim = cache.pop_lowest_priority();
          ASSERT_EQ(victim.has_value(), !model.empty()) << step;
          if (victim) {
            auto it = model.find(victim->first);
            ASSERT_NE(it, model.end());
            EXPECT_EQ(*victim->second, it->second);
            model.erase(it);
          }
          break;
        }
      }
      ASSERT_EQ(cache.size(), model.size()) << step;
    }
    std::map<std::uint64_t, int> seen;
    cache.for_each([&](std::uint64_t k, std::shared_ptr<int>& v) { seen.emplace(k, *v); });
    EXPECT_EQ(seen, model);
    for (const auto& [k, v] : model) {
      ASSERT_TRUE(cache.contains(k));
      EXPECT_EQ(**cache.get(k), v);
    }
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    for (const auto& [k, v] : model) EXPECT_FALSE(cache.contains(k));
  }
}

TEST(LRUCache, EvictionGivesRecentlyUsedEntriesASecondChance) {
  struct Case {
    std::vector<std::uint64_t> touched;  // read after inserting 1..4, in this order
    std::vector<std::uint64_t> evicted;  // order of the first evictions
  };
  const std::vector<Case> cases = {
      {{}, {1, 2, 3, 4}},
      {{1}, {2, 3, 4, 1}},
      {{1, 3}, {2, 4, 1, 3}},
      {{1, 2, 3, 4}, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    LRUCache<int> cache;
    for (std::uint64_t k = 1; k <= 4; ++k) cache.insert(k, static_cast<int>(k));
    for (auto k : c.touched) ASSERT_NE(cache.get(k), nullptr);
    std::vector<std::uint64_t> order;
    while (auto v = cache.pop_lowest_priority()) order.push_back(v->first);
    EXPECT_EQ(order, c.evicted);
  }
}

// The write buffer is cleared after every commit: a table that grew for one large commit must not
// stay large (every later flush walks all of it), yet a run of commits of one size must not
// reallocate each time, and the table works as before after it shrank.
TEST(LRUCache, ClearGivesBackRoomALargeBatchLeft) {
  struct Case {
    std::size_t batch;       // entries before the clear
    std::size_t capacity;    // slots right after the clear
  };
  // A table of 8,192 slots (4,000 entries) shrinks to fit a fourth of its last batch's need;
  // small tables stay as they are.
  const Case cases[] = {{4000, 8192}, {7, 32}, {12, 64}, {30, 128}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.batch);
    LRUCache<int> cache;
    for (std::uint64_t k = 0; k < 4000; ++k) cache.insert(k * 4096, 1);
    cache.clear();
    ASSERT_EQ(cache.capacity(), 8192u);  // held 4,000 when cleared: kept
    for (std::uint64_t k = 0; k < c.batch; ++k) cache.insert(k * 4096, static_cast<int>(k));
    cache.clear();
    EXPECT_EQ(cache.capacity(), c.capacity);
    // Refill past the shrunk size: everything stays reachable.
    for (std::uint64_t k = 0; k < 100; ++k) cache.insert(k * 4096 + 7, static_cast<int>(k));
    for (std::uint64_t k = 0; k < 100; ++k) {
      const int* v = cache.get(k * 4096 + 7);
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(*v, static_cast<int>(k));
    }
    EXPECT_EQ(cache.get(0), nullptr);
    const std::size_t steady = [&] {
      cache.clear();
      return cache.capacity();
    }();
    for (int round = 0; round < 3; ++round) {
      for (std::uint64_t k = 0; k < 100; ++k) cache.insert(k * 4096, 1);
      cache.clear();
      EXPECT_EQ(cache.capacity(), steady);
    }
  }
}

}  // namespace
}  // namespace torvi::vesk
