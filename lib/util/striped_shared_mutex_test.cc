#include "lib/util/striped_shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace torvi::util {
namespace {

// Readers on more threads than there are stripes (so every stripe has some) each check, under a
// shared lock, a pair a writer changes one half at a time under the exclusive lock: none ever sees
// the halves apart, and readers on different threads do hold the lock at once.
TEST(StripedSharedMutex, AWriterExcludesTheReadersOfEveryStripeAndReadersShare) {
  StripedSharedMutex mu;
  std::atomic<long> first{0}, second{0};
  std::atomic<int> inside{0}, most_inside{0};
  std::atomic<bool> stop{false};
  std::atomic<long> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 20; ++t) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        std::shared_lock lock(mu);
        const int now = inside.fetch_add(1) + 1;
        for (int seen = most_inside.load();
             now > seen && !most_inside.compare_exchange_weak(seen, now);) {
        }
        const long a = first.load(std::memory_order_relaxed);
        for (int spin = 0; spin < 64; ++spin) {
          if (second.load(std::memory_order_relaxed) != a) {
            torn.fetch_add(1);
            break;
          }
        }
        inside.fetch_sub(1);
        lock.unlock();
        // Outside the lock, so that the writer gets its turns.
        std::this_thread::yield();
      }
    });
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  long n = 0;
  while (std::chrono::steady_clock::now() < end && n < 100000) {
    std::lock_guard lock(mu);
    ++n;
    first.store(n, std::memory_order_relaxed);
    std::this_thread::yield();
    second.store(n, std::memory_order_relaxed);
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0) << "over " << n << " writes";
  EXPECT_GT(most_inside.load(), 1);
}

}  // namespace
}  // namespace torvi::util
