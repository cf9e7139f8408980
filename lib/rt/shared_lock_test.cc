#include "lib/rt/shared_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/rt/block_on.h"
#include "lib/rt/runtime.h"

namespace torvi::rt {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Runtime> one_worker() {
  auto rt = Runtime::create(RuntimeOptions{.name = "lock-test", .worker_threads = 1, .max_blocking_threads = 4});
  EXPECT_TRUE(rt.has_value());
  return std::move(*rt);
}

template <typename P>
bool eventually(P pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

TEST(AsyncSharedMutex, TrySidesFollowTheHolders) {
  AsyncSharedMutex m;
  struct Case {
    const char* held;  // "", "r", "w"
    bool shared_free;
    bool exclusive_free;
  };
  for (const Case c : {Case{"", true, true}, Case{"r", true, false}, Case{"w", false, false}}) {
    std::optional<AsyncSharedMutex::Guard> g;
    if (std::string(c.held) == "r") g = m.try_lock_shared();
    if (std::string(c.held) == "w") g = m.try_lock();
    EXPECT_EQ(m.try_lock_shared().has_value(), c.shared_free) << c.held;
    EXPECT_EQ(m.try_lock().has_value(), c.exclusive_free) << c.held;
  }
  EXPECT_EQ(m.readers(), 0u);
  EXPECT_FALSE(m.writer());
}

// Order of grants: readers share; a writer waits for them; readers arriving after a waiting writer
// wait behind it instead of starving it.
TEST(AsyncSharedMutex, GrantsInArrivalOrderAndWritersAreNotStarved) {
  auto rt = Runtime::create(RuntimeOptions{.name = "lock-order", .worker_threads = 2});
  ASSERT_TRUE(rt.has_value());
  auto h = (*rt)->handle();
  AsyncSharedMutex m;
  std::mutex mu;
  std::vector<std::string> events;
  auto note = [&](std::string e) {
    std::lock_guard l(mu);
    events.push_back(std::move(e));
  };

  auto first = m.try_lock_shared();  // held by the test until released below
  ASSERT_TRUE(first);
  auto writer = h.spawn([&]() -> asio::awaitable<void> {
    auto g = co_await m.lock();
    note("writer");
    co_await sleep_for(5ms);
    note("writer done");
  });
  ASSERT_TRUE(eventually([&] { return m.waiting() == 1; }));
  auto late_reader = h.spawn([&]() -> asio::awaitable<void> {
    auto g = co_await m.lock_shared();
    note("late reader");
  });
  ASSERT_TRUE(eventually([&] { return m.waiting() == 2; }));
  EXPECT_FALSE(m.try_lock_shared().has_value()) << "a newcomer must not pass a waiting writer";
  first->release();
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(late_reader.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(events, (std::vector<std::string>{"writer", "writer done", "late reader"}));
  EXPECT_EQ(m.readers(), 0u);
  EXPECT_FALSE(m.writer());
}

// A synchronous reader on the runtime's only worker waits for a writer that is itself a task of
// that runtime, awaiting while it holds the lock: the worker lends its place, so no deadlock.
TEST(AsyncSharedMutex, BlockingReaderOnTheOnlyWorkerLetsTheWriterFinish) {
  auto rt = one_worker();
  auto h = rt->handle();
  AsyncSharedMutex m;
  std::atomic<int> value{0};
  std::atomic<bool> writer_in{false};
  auto writer = h.spawn([&]() -> asio::awaitable<void> {
    auto g = co_await m.lock();
    writer_in = true;
    co_await sleep_for(20ms);
    value = 7;
  });
  ASSERT_TRUE(eventually([&] { return writer_in.load(); }));
  auto reader = std::async(std::launch::async, [&] {
    std::promise<int> seen;
    auto f = seen.get_future();
    h.post([&] {
      auto g = m.lock_shared_blocking();
      seen.set_value(value.load());
    });
    return f.wait_for(10s) == std::future_status::ready ? f.get() : -1;
  });
  ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(reader.get(), 7);
  EXPECT_EQ(writer.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace torvi::rt
