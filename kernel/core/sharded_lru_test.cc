#include "kernel/core/sharded_lru.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace torvi::kernel {
namespace {

// What the caches' own tests cannot tell apart: a key put again at another cost, and a put too
// dear to keep, which must not leave the value it replaces readable.
TEST(ShardedLru, PuttingAKeyAgainCountsOnlyTheNewCostAndATooDearPutDropsTheOldValue) {
  ShardedLru<std::string> lru(1000, 1);
  lru.put("k", "small", 100);
  lru.put("k", "larger", 300);
  EXPECT_EQ(lru.get("k"), "larger");
  EXPECT_EQ(lru.bytes(), 300u);
  lru.put("k", "smaller again", 50);
  EXPECT_EQ(lru.bytes(), 50u);

  lru.put("other", "kept", 100);
  lru.put("k", "too dear", 1001);
  EXPECT_FALSE(lru.get("k"));
  EXPECT_EQ(lru.get("other"), "kept");
  EXPECT_EQ(lru.size(), 1u);
  EXPECT_EQ(lru.bytes(), 100u);
}

// Entries read between the puts of a long run of new ones, at every spacing of the reads: each
// read entry stays however many new ones pass through, the unread ones of the start are gone,
// and the shard never holds more than its budget.
TEST(ShardedLru, EntriesReadBetweenPutsOutliveAStreamOfNewOnes) {
  struct Case {
    const char* name;
    int capacity;  // entries of cost 1 the shard holds
    int hot;       // entries read
    int every;     // puts between two rounds of reads
  } cases[] = {
      {"one hot entry read after every put", 8, 1, 1},
      {"a quarter read after every put", 64, 16, 1},
      {"half read after every put", 64, 32, 1},
      {"a few read every few puts", 64, 4, 7},
      {"reads as far apart as the front half is long", 64, 8, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShardedLru<int> lru(static_cast<std::uint64_t>(c.capacity), 1);
    for (int i = 0; i < c.capacity; ++i) lru.put("start" + std::to_string(i), i, 1);
    for (int n = 0; n < 20 * c.capacity; ++n) {
      if (n % c.every == 0) {
        for (int h = 0; h < c.hot; ++h)
          ASSERT_EQ(lru.get("start" + std::to_string(h)), h) << "after " << n;
      }
      lru.put("new" + std::to_string(n), n, 1);
      ASSERT_LE(lru.bytes(), static_cast<std::uint64_t>(c.capacity));
    }
    for (int i = c.hot; i < c.capacity; ++i)
      EXPECT_FALSE(lru.contains("start" + std::to_string(i))) << i;
    EXPECT_EQ(lru.size(), static_cast<std::size_t>(c.capacity));
  }
}

// Readers on every thread while one key is replaced, erased and put back among more keys than the
// shard holds, so that puts evict and spare entries under the readers: a get that starts after a
// put or erase returned never answers from before it.
TEST(ShardedLru, AGetAfterAChangeReturnedNeverSeesWhatTheChangeReplaced) {
  ShardedLru<long> lru(8, 1);
  // The last value of "k" whose put returned, or minus it once "k" was erased after it; 0 before.
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::atomic<long> stale{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&, t] {
      while (!stop.load(std::memory_order_relaxed)) {
        const long floor = done.load(std::memory_order_acquire);
        auto got = lru.get("k");
        // Nothing at all is right whenever an erase or eviction may have come in between.
        if (got && *got < (floor < 0 ? 1 - floor : floor)) stale.fetch_add(1);
        (void)lru.get("f" + std::to_string(t));
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  long n = 0;
  while (std::chrono::steady_clock::now() < end && n < 200000) {
    ++n;
    lru.put("k", n, 1);
    done.store(n, std::memory_order_release);
    for (int f = 0; f < 12; ++f) lru.put("f" + std::to_string(f), n, 1);
    if (n % 2 == 0) {
      lru.erase("k");
      done.store(-n, std::memory_order_release);
    }
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(stale.load(), 0) << "of " << reads.load() << " reads over " << n << " changes";
  EXPECT_LE(lru.bytes(), 8u);
}

}  // namespace
}  // namespace torvi::kernel
