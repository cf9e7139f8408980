#include "kernel/core/content_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "kernel/core/lru_cache_testutil.h"

namespace torvi::kernel {
namespace {

TEST(ContentCache, KeepsWithinItsBudgetAndDropsTheLeastRecentlyUsedFirst) {
  // Three entries of 1 KB and their bookkeeping fit in 3,700 bytes, four do not.
  const std::string kb(1000, 'x');
  const std::vector<testutil::LruCase> cases = {
      {"oldest leaves first", 3700, {"a", "b", "c"}, {}, "d", {"b", "c", "d"}, {"a"}},
      {"a read keeps an entry", 3700, {"a", "b", "c"}, {"a"}, "d", {"a", "c", "d"}, {"b"}},
      {"putting a key again does not count twice", 2500, {"a", "a", "a"}, {}, "b", {"a", "b"}, {}},
      {"budget zero keeps nothing", 0, {"a"}, {}, "b", {}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContentCache cache(c.budget, 1 << 20, 1);
    testutil::check_lru_case(
        c, cache, [&](const std::string& k) { cache.put("n1:1", k, kb + k); },
        [&](const std::string& k) { return cache.get("n1:1", k); }, [&](const std::string& k) { return kb + k; });
  }
}

TEST(ContentCache, KeysAreTheWriterAndTheContentKeyTogether) {
  ContentCache cache(1 << 20, 4096, 4);
  cache.put("10.0.0.1:7000", "/m/u1", "from one");
  cache.put("10.0.0.2:7000", "/m/u1", "from two");
  EXPECT_EQ(cache.get("10.0.0.1:7000", "/m/u1"), "from one");
  EXPECT_EQ(cache.get("10.0.0.2:7000", "/m/u1"), "from two");
  // The separator cannot be forged by shifting text between the two halves.
  EXPECT_FALSE(cache.get("10.0.0.1:7000/m", "/u1"));
  cache.erase("10.0.0.1:7000", "/m/u1");
  EXPECT_FALSE(cache.get("10.0.0.1:7000", "/m/u1"));
  EXPECT_TRUE(cache.contains("10.0.0.2:7000", "/m/u1"));
  // A zone mount's content key names one set of bytes whoever gave them: any origin finds them.
  const std::string key = "/m/.torvi-content/0f0e0d0c-0b0a-4908-8706-050403020100";
  cache.put("10.0.0.1:7000", key, "the bytes");
  EXPECT_EQ(cache.get("10.0.0.9:7000", key), "the bytes");
  EXPECT_EQ(cache.get("", key), "the bytes");
  cache.erase("10.0.0.2:7000", key);
  EXPECT_FALSE(cache.contains("10.0.0.1:7000", key));
  // Content past the entry limit, or past a shard's share of the budget, is never kept.
  EXPECT_FALSE(cache.admits(4097));
  cache.put("10.0.0.1:7000", "big", std::string(4097, 'b'));
  EXPECT_FALSE(cache.get("10.0.0.1:7000", "big"));
  ContentCache small(8 << 10, 1 << 20, 4);
  EXPECT_FALSE(small.admits(4096));
  small.put("n", "k", std::string(4096, 'k'));
  EXPECT_FALSE(small.get("n", "k"));
  EXPECT_EQ(small.bytes(), 0u);
}

}  // namespace
}  // namespace torvi::kernel
