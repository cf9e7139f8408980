#include "kernel/core/sharded_lru.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace torvi::kernel
