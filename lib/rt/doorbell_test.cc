#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "lib/rt/doorbell.h"
#include "lib/rt/runtime.h"
#include "lib/rt/watch.h"

namespace torvi::rt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::unique_ptr<Runtime> runtime() {
  auto rt = Runtime::create(RuntimeOptions{.name = "bell-test", .worker_threads = 2});
  EXPECT_TRUE(rt.has_value());
  return std::move(*rt);
}

template <typename F>
auto run(Runtime& rt, F factory) {
  auto fut = rt.handle().spawn(std::move(factory));
  if (fut.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish";
    std::abort();
  }
  return fut.get();
}

TEST(Doorbell, WakesOnRingOrDeadlineAndNeverLosesARing) {
  auto rt = runtime();
  auto bell = std::make_shared<Doorbell>(rt->handle().executor());

  // A ring before the wait is kept for it.
  bell->ring();
  EXPECT_TRUE(run(*rt, [&]() -> asio::awaitable<bool> { co_return co_await bell->wait(Clock::now() + 10s); }));

  // Nothing rung: the deadline ends the wait.
  EXPECT_FALSE(run(*rt, [&]() -> asio::awaitable<bool> { co_return co_await bell->wait(Clock::now() + 5ms); }));

  // Many rings fold into one wake-up.
  for (int i = 0; i < 100; ++i) bell->ring();
  EXPECT_TRUE(run(*rt, [&]() -> asio::awaitable<bool> { co_return co_await bell->wait(Clock::now() + 10s); }));
  EXPECT_FALSE(run(*rt, [&]() -> asio::awaitable<bool> { co_return co_await bell->wait(Clock::now() + 5ms); }));

  // A ring from another thread wakes a wait without a deadline; repeated many times, none is lost.
  for (int round = 0; round < 200; ++round) {
    auto fut = rt->handle().spawn([&]() -> asio::awaitable<bool> { co_return co_await bell->wait(std::nullopt); });
    std::thread t([&] { bell->ring(); });
    ASSERT_EQ(fut.wait_for(20s), std::future_status::ready) << "round " << round;
    EXPECT_TRUE(fut.get());
    t.join();
  }
}

// A waiter started from a worker that then blocks without going back to the runtime (a zone's
// loop spawned by a call that goes on to wait for that zone) runs its first steps on that worker;
// whichever way it is woken, the runtime's other workers carry it on.
TEST(Doorbell, AWaiterStartedByAWorkerThatThenBlocksStillWakes) {
  struct Case {
    const char* name;
    bool ring_before;  // rung before the wait starts
    bool ring_during;  // rung from another thread while the starting worker blocks
    bool rung;         // what the wait reports
  };
  const Case cases[] = {
      {"rung before the wait", true, false, true},
      {"rung while the starter blocks", false, true, true},
      {"deadline", false, false, false},
  };
  auto rt = runtime();
  for (const auto& c : cases) {
    auto bell = std::make_shared<Doorbell>(rt->handle().executor());
    std::promise<bool> woke;
    auto woke_f = woke.get_future();
    std::promise<bool> woke_while_blocked;
    auto verdict = woke_while_blocked.get_future();
    asio::post(rt->handle().executor(), [&] {
      if (c.ring_before) bell->ring();
      // Spawned from this worker, the waiter runs here until it first suspends.
      rt->handle().spawn([&]() -> asio::awaitable<void> { woke.set_value(co_await bell->wait(Clock::now() + 200ms)); });
      std::thread ringer;
      if (c.ring_during) ringer = std::thread([&] { bell->ring(); });
      woke_while_blocked.set_value(woke_f.wait_for(5s) == std::future_status::ready);
      if (ringer.joinable()) ringer.join();
    });
    ASSERT_EQ(verdict.wait_for(20s), std::future_status::ready) << c.name;
    EXPECT_TRUE(verdict.get()) << c.name << ": the waiter woke only once its starting worker went back to the runtime";
    ASSERT_EQ(woke_f.wait_for(20s), std::future_status::ready) << c.name;
    EXPECT_EQ(woke_f.get(), c.rung) << c.name;
  }
}

TEST(NoticeQueue, SendsRingAndDrainInOrderUntilClosed) {
  auto rt = runtime();
  auto bell = std::make_shared<Doorbell>(rt->handle().executor());
  NoticeQueue<int> q(bell);
  auto tx = q.sender();
  std::thread producer([tx] {
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(tx.send(i));
  });
  std::vector<int> got;
  const auto until = Clock::now() + 20s;
  while (got.size() < 1000 && Clock::now() < until) {
    run(*rt, [&]() -> asio::awaitable<bool> { co_return co_await bell->wait(Clock::now() + 1s); });
    for (int v : q.drain()) got.push_back(v);
  }
  producer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[i], i);

  q.close();
  EXPECT_FALSE(tx.send(7));
  EXPECT_TRUE(q.drain().empty());
}

TEST(Watch, ChangesOnSendAndOnDroppedSender) {
  struct Case {
    std::string name;
    bool drop;  // drop the sender instead of sending
  };
  for (const auto& c : std::vector<Case>{{"send", false}, {"drop", true}}) {
    SCOPED_TRACE(c.name);
    auto rt = runtime();
    auto cell = make_watch<bool>(false);
    auto& tx = cell.first;
    auto& rx = cell.second;
    auto bell = std::make_shared<Doorbell>(rt->handle().executor());
    rx.attach(bell);
    EXPECT_FALSE(rx.has_changed());
    EXPECT_FALSE(run(*rt, [&]() -> asio::awaitable<bool> { co_return co_await bell->wait(Clock::now() + 5ms); }));

    auto waiter = rt->handle().spawn([rx2 = rx]() mutable -> asio::awaitable<void> { co_await rx2.wait_changed(); });
    std::thread t([&, drop = c.drop] {
      if (drop) {
        auto gone = std::move(tx);
      } else {
        tx.send(true);
      }
    });
    t.join();
    EXPECT_TRUE(run(*rt, [&]() -> asio::awaitable<bool> { co_return co_await bell->wait(Clock::now() + 10s); }));
    EXPECT_TRUE(rx.has_changed());
    ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(rx.sender_alive(), !c.drop);
    EXPECT_EQ(rx.borrow_and_update(), !c.drop);
    // Seen: a sent value stops counting as a change; a gone sender always counts.
    EXPECT_EQ(rx.has_changed(), c.drop);

    // A bell attached after the change rings at once while the change is unseen.
    auto [tx2, rx2] = make_watch<int>(0);
    tx2.send(1);
    auto late = std::make_shared<Doorbell>(rt->handle().executor());
    rx2.attach(late);
    EXPECT_TRUE(run(*rt, [&]() -> asio::awaitable<bool> { co_return co_await late->wait(Clock::now() + 10s); }));
  }
}

}  // namespace
}  // namespace torvi::rt
