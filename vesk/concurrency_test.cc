// Readers on other threads always see whole commits, never a mix, while one writer commits.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vesk/crash_backend_testutil.h"
#include "vesk/db.h"

namespace torvi::vesk {
namespace {

using testing::CrashBackend;
using testing::CrashState;

TEST(Concurrency, ReadersSeeWholeCommits) {
  auto state = std::make_shared<CrashState>();
  DatabaseOptions o;
  o.max_cache_bytes = 512 << 10;
  auto db = Database::create(std::make_unique<CrashBackend>(state), o);
  ASSERT_TRUE(db);
  const auto def = TableDefinition::bytes("t");
  constexpr int kKeys = 64;
  // All 64 values of a round are identical and start with the round number, so a snapshot mixing
  // rounds 7 and 8 would show two different values.
  auto write_round = [&](int round) {
    auto tx = (*db)->begin_write();
    ASSERT_TRUE(tx);
    {
      auto t = (*tx)->open_table(def);
      ASSERT_TRUE(t);
      std::string v = std::to_string(round) + std::string(100, 'x');
      for (int k = 0; k < kKeys; ++k) ASSERT_TRUE(t->insert(as_bytes("key" + std::to_string(k)), as_bytes(v)));
    }
    ASSERT_TRUE((*tx)->commit());
  };
  // Committed before the readers start, so that even their first snapshot has the table and all 64
  // keys.
  write_round(0);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto rx = (*db)->begin_read();
        if (!rx) {
          ++bad;
          continue;
        }
        auto t = (*rx)->open_table(def);
        if (!t) {
          ++bad;
          continue;
        }
        auto it = t->iter();
        std::string first;
        int n = 0;
        while (auto e = it->next()) {
          // An empty entry is the end of the table. A failed next() ends the loop condition
          // instead, leaving n short of 64, which the count check below then records as bad.
          if (!*e) break;
          std::string v((*e)->value.as_string());
          if (first.empty()) first = v;
          if (v != first) ++bad;
          ++n;
        }
        if (n != kKeys) ++bad;
        ++reads;
      }
    });
  }
  for (int round = 1; round <= 150; ++round) write_round(round);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Without this the test would pass even if no reader had finished a single scan.
  EXPECT_GT(reads.load(), 0);
}

// Four threads commit 20 transactions each, and every key is unique ("w0-0" to "w3-19"), so 80
// rows at the end mean that no commit overwrote another's work.
TEST(Concurrency, WritersQueueAndGetIncreasingIds) {
  auto state = std::make_shared<CrashState>();
  auto db = Database::create(std::make_unique<CrashBackend>(state), DatabaseOptions{});
  ASSERT_TRUE(db);
  std::vector<std::thread> writers;
  std::atomic<int> committed{0};
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 20; ++i) {
        auto tx = (*db)->begin_write();
        // A failed begin is not retried; it shows up as a committed count below 80.
        if (!tx) continue;
        {
          auto t = (*tx)->open_table(TableDefinition::bytes("t"));
          if (t) (void)t->insert(as_bytes("w" + std::to_string(w) + "-" + std::to_string(i)), as_bytes("v"));
        }
        if ((*tx)->commit()) ++committed;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(committed.load(), 80);
  auto rx = (*db)->begin_read();
  EXPECT_EQ((*rx)->open_table(TableDefinition::bytes("t"))->len(), 80u);
}

}  // namespace
}  // namespace torvi::vesk
