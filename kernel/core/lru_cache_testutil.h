// The eviction-order table the kernel's caches are checked against, whatever they key and hold.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace torvi::kernel::testutil {

// Run on a one-shard cache, so the eviction order is exactly least-recently-used.
struct LruCase {
  const char* name;
  std::uint64_t budget;
  std::vector<std::string> puts;
  std::vector<std::string> touches;  // read between the puts and the final put
  std::string last_put;
  std::vector<std::string> kept;
  std::vector<std::string> gone;
};

// `put(key)` stores key's value, `get(key)` reads it back (an optional), `value(key)` is what was
// stored; `cache.bytes()` must stay within the case's budget.
template <typename Cache, typename Put, typename Get, typename Value>
void check_lru_case(const LruCase& c, const Cache& cache, Put put, Get get, Value value) {
  for (const auto& k : c.puts) put(k);
  for (const auto& k : c.touches) EXPECT_TRUE(get(k));
  put(c.last_put);
  for (const auto& k : c.kept) EXPECT_EQ(get(k), value(k)) << k;
  for (const auto& k : c.gone) EXPECT_FALSE(get(k)) << k;
  EXPECT_LE(cache.bytes(), c.budget);
}

}  // namespace torvi::kernel::testutil
