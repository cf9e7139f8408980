#include "raft/raft/bounded_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "lib/rt/runtime.h"

namespace torvi::raft {
namespace {

using namespace std::chrono_literals;

TEST(BoundedChannel, FullClosedAndOrder) {
  auto ch = std::make_shared<BoundedChannel<int>>(2);
  using R = BoundedChannel<int>::SendResult;
  EXPECT_EQ(ch->try_send(1), R::Sent);
  EXPECT_EQ(ch->try_send(2), R::Sent);
  EXPECT_EQ(ch->try_send(3), R::Full);
  EXPECT_EQ(ch->try_receive(), 1);
  EXPECT_EQ(ch->try_send(4), R::Sent);
  auto left = ch->close();
  EXPECT_EQ(left, (std::deque<int>{2, 4}));
  EXPECT_EQ(ch->try_send(5), R::Closed);
  EXPECT_EQ(ch->try_receive(), std::nullopt);
}

// wake() ends a wait without a message whether it comes before or during the wait, and never
// takes or drops a queued message.
TEST(BoundedChannel, WakeEndsTheWaitWithoutLosingMessages) {
  struct Case {
    const char* name;
    bool wake_first;  // wake before the consumer waits
    std::optional<std::chrono::steady_clock::duration> limit;
  };
  const Case cases[] = {
      {"during a wait without deadline", false, std::nullopt},
      {"during a wait with a far deadline", false, std::chrono::hours(1)},
      {"before a wait without deadline", true, std::nullopt},
      {"before a wait with a far deadline", true, std::chrono::hours(1)},
  };
  auto rt = std::move(*rt::Runtime::create(rt::RuntimeOptions{.name = "chan-wake", .worker_threads = 2}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ch = std::make_shared<BoundedChannel<int>>(4);
    if (c.wake_first) ch->wake();
    auto receive = [&] { return rt->handle().spawn([ch, limit = c.limit] { return ch->receive(limit); }); };
    auto first = receive();
    // Whether the consumer has parked yet or not, the wake ends this wait.
    if (!c.wake_first) ch->wake();
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(first.get(), std::nullopt);
    // The wake is spent: the next wait takes the next message.
    ASSERT_EQ(ch->try_send(7), BoundedChannel<int>::SendResult::Sent);
    auto second = receive();
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(second.get(), 7);
  }
}

// One consumer waiting with short deadlines, several threads sending: every message arrives once.
TEST(BoundedChannel, NoMessageLostBetweenDeadlinesAndDeliveries) {
  auto rt = std::move(*rt::Runtime::create(rt::RuntimeOptions{.name = "chan-test", .worker_threads = 3}));
  auto ch = std::make_shared<BoundedChannel<int>>(8);
  constexpr int kPerThread = 2000;
  constexpr int kThreads = 3;
  auto consumer = rt->handle().spawn([ch]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    while (got.size() < static_cast<std::size_t>(kPerThread * kThreads)) {
      auto m = co_await ch->receive(std::chrono::microseconds(200));
      if (m) got.push_back(*m);
    }
    co_return got;
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        while (ch->try_send(t * kPerThread + i) != BoundedChannel<int>::SendResult::Sent) std::this_thread::yield();
      }
    });
  }
  for (auto& s : senders) s.join();
  ASSERT_EQ(consumer.wait_for(30s), std::future_status::ready);
  auto got = consumer.get();
  std::sort(got.begin(), got.end());
  for (int i = 0; i < kPerThread * kThreads; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
}

// A sender whose caller went away stops waiting for room, whether the flag is set before or while
// it waits; when it was already handed a freed slot it passes the slot to the next sender.
TEST(BoundedChannel, AbandonedSenderStopsWaitingAndPassesRoomOn) {
  using R = BoundedChannel<int>::SendResult;
  auto rt = std::move(*rt::Runtime::create(rt::RuntimeOptions{.name = "chan-abandon", .worker_threads = 2}));
  for (bool before : {true, false}) {
    SCOPED_TRACE(before);
    auto ch = std::make_shared<BoundedChannel<int>>(1);
    ASSERT_EQ(ch->try_send(1), R::Sent);
    auto flag = std::make_shared<std::atomic<bool>>(before);
    auto waiting = rt->handle().spawn([ch, flag] { return ch->send_unless(2, flag); });
    if (!before) {
      EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
      flag->store(true);
      ch->wake_senders();
    }
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), R::Full);
    EXPECT_EQ(ch->try_receive(), 1);
    EXPECT_EQ(ch->try_receive(), std::nullopt);  // the abandoned message never arrives
  }
  // Room handed to an abandoned sender goes to the sender behind it.
  auto ch = std::make_shared<BoundedChannel<int>>(1);
  ASSERT_EQ(ch->try_send(1), R::Sent);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto first = rt->handle().spawn([ch, flag] { return ch->send_unless(2, flag); });
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
  auto second = rt->handle().spawn([ch] { return ch->send(3); });
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  flag->store(true);  // no wake: the freed slot wakes the first sender, which finds its flag
  EXPECT_EQ(ch->try_receive(), 1);
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(first.get(), R::Full);
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(second.get());
  EXPECT_EQ(ch->try_receive(), 3);
}

}  // namespace
}  // namespace torvi::raft
