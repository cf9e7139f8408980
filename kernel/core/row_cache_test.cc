/*
 * Checks the row cache's eviction order, its byte accounting and its conditional fill, using rows
 * whose cost is known from their path and content id alone. Paths within a test that compares byte
 * totals have equal length, so their rows cost the same.
 */
#include "kernel/core/row_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "kernel/core/lru_cache_testutil.h"

namespace torvi::kernel {
namespace {

FileMetadata row(const std::string& path, std::size_t extra = 0) {
  FileMetadata m;
  m.path = path;
  if (extra) m.content_id = std::string(extra, 'c');
  return m;
}

TEST(RowCache, EvictsLeastRecentlyUsedWithinTheBudget) {
  // One cost serves every path in the table, as each has two characters; a budget of 3 * one holds
  // exactly three rows.
  const std::uint64_t one = RowCache::cost("/a", row("/a"));
  const std::vector<testutil::LruCase> cases = {
      {"oldest leaves first", 3 * one, {"/a", "/b", "/c"}, {}, "/d", {"/b", "/c", "/d"}, {"/a"}},
      {"a read keeps a row", 3 * one, {"/a", "/b", "/c"}, {"/a"}, "/d", {"/a", "/c", "/d"}, {"/b"}},
      {"rewriting a key does not count twice", 2 * one, {"/a", "/a", "/a"}, {}, "/b", {"/a", "/b"}, {}},
      {"budget zero caches nothing", 0, {"/a"}, {}, "/b", {}, {"/a", "/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A single shard gives all keys one recency order and the whole budget.
    RowCache cache(c.budget, 1);
    testutil::check_lru_case(
        c, cache, [&](const std::string& p) { cache.put(p, row(p)); },
        [&](const std::string& p) { return cache.get(p); }, [](const std::string& p) { return row(p); });
  }
}

TEST(RowCache, LargeRowsCountByTheirSizeAndNeverExceedTheBudget) {
  RowCache cache(256 << 10, 8);
  for (int i = 0; i < 2000; ++i) {
    const std::string p = "/big/" + std::to_string(i);
    cache.put(p, row(p, 1000));
    ASSERT_LE(cache.bytes(), cache.budget());
  }
  EXPECT_GT(cache.size(), 0u);
  // 256 KiB over 256 rows would leave 1024 bytes each, and a row costs more: 1001 for its content
  // id plus the bookkeeping.
  EXPECT_LT(cache.size(), 256u);  // ~1 KB each
  // A row larger than a shard's share is not cached at all.
  cache.put("/huge", row("/huge", 100 << 10));
  // 256 KiB over 8 shards is 32 KiB each, less than the 100 KiB content id.
  EXPECT_FALSE(cache.get("/huge"));
}

TEST(RowCache, EraseIfDropsMatchingRowsAndTheirBytes) {
  RowCache cache(1 << 20, 4);
  for (const char* p : {"/d/a", "/d/b", "/e/a"}) cache.put(p, row(p));
  const auto before = cache.bytes();
  cache.erase_if([](const std::string& k) { return k.starts_with("/d/"); });
  EXPECT_EQ(cache.size(), 1u);
  // Three rows of equal cost went in and one is left.
  EXPECT_EQ(cache.bytes(), before / 3);
  EXPECT_TRUE(cache.get("/e/a"));
  cache.erase("/e/a");
  EXPECT_EQ(cache.bytes(), 0u);
  // A fill whose check fails leaves nothing.
  cache.put_if("/x", row("/x"), [] { return false; });
  EXPECT_FALSE(cache.get("/x"));
}

}  // namespace
}  // namespace torvi::kernel
