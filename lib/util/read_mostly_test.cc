#include "lib/util/read_mostly.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace torvi::util {
namespace {

// A value that counts how many of its kind are alive.
struct Counted {
  explicit Counted(int v, std::atomic<int>& alive) : value(v), alive(alive) { alive.fetch_add(1); }
  ~Counted() { alive.fetch_sub(1); }
  int value;
  std::atomic<int>& alive;
};

// Every thread reads its own stripe: each must see every store that returned before its load,
// and a value lives exactly as long as a stripe or a reader holds it.
TEST(ReadMostly, EveryThreadSeesWhatAStoreThatReturnedPutAndValuesGoWhenNobodyHoldsThem) {
  std::atomic<int> alive{0};
  ReadMostly<const Counted> slot;
  EXPECT_EQ(slot.load(), nullptr);

  constexpr int kThreads = 24;  // more threads than stripes: stripes are shared
  constexpr int kRounds = 50;
  std::atomic<int> published{0};
  std::atomic<bool> stale{false};
  std::vector<std::atomic<int>> seen_by(kThreads);
  std::vector<std::thread> readers;
  std::atomic<bool> stop{false};
  for (int t = 0; t < kThreads; ++t) {
    readers.emplace_back([&, t] {
      while (!stop.load()) {
        const int floor = published.load(std::memory_order_acquire);
        auto v = slot.load();
        const int seen = v ? v->value : 0;
        if (seen < floor) stale = true;
        seen_by[t].store(seen);
        std::this_thread::yield();  // leave the storing thread its turn on a small machine
      }
    });
  }
  std::shared_ptr<const Counted> held;
  bool all_caught_up = true;
  for (int i = 1; i <= kRounds && all_caught_up; ++i) {
    slot.store(std::make_shared<const Counted>(i, alive));
    published.store(i, std::memory_order_release);
    if (i == kRounds / 2) held = slot.load();
    // Every reader, whatever its stripe, comes to this value (bounded: a reader stuck on an
    // older one fails the test rather than hanging it).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int t = 0; t < kThreads; ++t) {
      while (seen_by[t].load() < i && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      if (seen_by[t].load() < i) all_caught_up = false;
    }
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_TRUE(all_caught_up) << "a reader never saw a value stored for all";
  EXPECT_FALSE(stale.load()) << "a load after a store returned saw an older value";

  // The slot's value and the one a reader still holds; every other went with its last stripe.
  EXPECT_EQ(alive.load(), 2);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->value, kRounds / 2);
  slot.store(nullptr);
  EXPECT_EQ(slot.load(), nullptr);
  EXPECT_EQ(alive.load(), 1);
  held.reset();
  EXPECT_EQ(alive.load(), 0);
}

TEST(ReadMostly, AValueGivenAtConstructionIsSeenByEveryThreadAndGoesWithTheSlot) {
  std::atomic<int> alive{0};
  {
    ReadMostly<Counted> slot(std::make_shared<Counted>(7, alive));
    std::vector<std::thread> readers;
    std::atomic<int> sevens{0};
    for (int t = 0; t < 20; ++t) {
      readers.emplace_back([&] {
        if (auto v = slot.load(); v && v->value == 7) sevens.fetch_add(1);
      });
    }
    for (auto& r : readers) r.join();
    EXPECT_EQ(sevens.load(), 20);
    EXPECT_EQ(alive.load(), 1);
  }
  EXPECT_EQ(alive.load(), 0);
}

}  // namespace
}  // namespace torvi::util
