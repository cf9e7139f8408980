#include "kernel/core/retained_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace torvi::kernel {
namespace {

// Counts its live instances, so that the test sees which values the slot keeps alive.
struct Tracked {
  explicit Tracked(std::string t) : text(std::move(t)) { ++alive; }
  ~Tracked() { --alive; }
  std::string text;
  static inline int alive = 0;
};

TEST(RetainedSlot, TheLastValueSetIsInForceAndEveryOneTakenStaysAliveWithTheSlot) {
  {
    RetainedSlot<Tracked> slot;
    EXPECT_EQ(slot.get(), nullptr);
    slot.set(std::make_shared<const Tracked>("first"));
    const Tracked* first = slot.get();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->text, "first");
    slot.set(std::make_shared<const Tracked>("second"));
    EXPECT_EQ(slot.get()->text, "second");
    // A reader that took the first value may still be using it.
    EXPECT_EQ(Tracked::alive, 2);
    EXPECT_EQ(first->text, "first");
    slot.set(nullptr);
    EXPECT_EQ(slot.get(), nullptr);
    EXPECT_EQ(Tracked::alive, 2);
    EXPECT_EQ(slot.kept(), 2u);
  }
  EXPECT_EQ(Tracked::alive, 0);  // all go with the slot
}

// Readers use what they took while the slot changes under them; each sees a whole value, and
// once a set returned every later read sees it or a later one.
TEST(RetainedSlot, ReadersNeverMeetAValueGoneOrOneOlderThanASetThatReturned) {
  RetainedSlot<std::vector<int>> slot;
  slot.set(std::make_shared<const std::vector<int>>(64, 0));
  std::atomic<int> published{0};
  std::atomic<bool> stop{false};
  std::atomic<long> torn{0}, stale{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        const int floor = published.load(std::memory_order_acquire);
        const std::vector<int>* v = slot.get();
        const int first = v->front();
        for (int x : *v)
          if (x != first) torn.fetch_add(1);
        if (first < floor) stale.fetch_add(1);
      }
    });
  }
  for (int n = 1; n <= 500; ++n) {
    slot.set(std::make_shared<const std::vector<int>>(64, n));
    published.store(n, std::memory_order_release);
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(*slot.get(), std::vector<int>(64, 500));
}

}  // namespace
}  // namespace torvi::kernel
