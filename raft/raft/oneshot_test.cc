#include "raft/raft/oneshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "lib/rt/runtime.h"

namespace torvi::raft {
namespace {

using namespace std::chrono_literals;

// An interrupter ends a receive whether it comes before or during the wait; a value sent before
// it still wins.
TEST(OneShot, InterrupterEndsTheWaitUnlessTheValueCameFirst) {
  auto rt = std::move(*rt::Runtime::create(rt::RuntimeOptions{.name = "oneshot", .worker_threads = 2}));
  enum class When { BeforeWait, DuringWait, AfterValue };
  for (When when : {When::BeforeWait, When::DuringWait, When::AfterValue}) {
    SCOPED_TRACE(static_cast<int>(when));
    auto [tx, rx] = make_oneshot<int>();
    auto interrupt = rx.interrupter();
    if (when == When::BeforeWait) interrupt();
    if (when == When::AfterValue) tx.send(5);
    auto got = rt->handle().spawn([rx = std::move(rx)]() mutable { return rx.receive(std::chrono::hours(1)); });
    if (when == When::DuringWait) {
      EXPECT_EQ(got.wait_for(50ms), std::future_status::timeout);
      interrupt();
    }
    if (when == When::AfterValue) interrupt();
    ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
    auto outcome = got.get();
    if (when == When::AfterValue) {
      ASSERT_TRUE(std::holds_alternative<int>(outcome));
      EXPECT_EQ(std::get<int>(outcome), 5);
    } else {
      ASSERT_TRUE(std::holds_alternative<RecvFailure>(outcome));
      EXPECT_EQ(std::get<RecvFailure>(outcome), RecvFailure::Interrupted);
    }
  }
}

// A receive that blocks its thread ends the same ways as the awaited one, woken by whoever
// answers: the value (sent before or during the wait), the sender going without one, an
// interrupter, or its limit.
TEST(OneShot, BlockingReceiveEndsByValueCloseInterruptOrLimit) {
  enum class End { ValueFirst, ValueDuring, SenderGone, Interrupted, Limit };
  struct Case {
    End end;
    std::optional<std::chrono::milliseconds> limit;
  };
  const Case cases[] = {
      {End::ValueFirst, std::nullopt}, {End::ValueDuring, std::chrono::hours(1)}, {End::ValueDuring, std::nullopt},
      {End::SenderGone, std::chrono::hours(1)}, {End::Interrupted, std::nullopt}, {End::Limit, 20ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.end));
    auto [tx, rx] = make_oneshot<int>();
    auto interrupt = rx.interrupter();
    if (c.end == End::ValueFirst) {
      ASSERT_TRUE(tx.send(3));
    }
    auto got = std::async(std::launch::async, [rx = std::move(rx), limit = c.limit]() mutable {
      return rx.receive_blocking(limit);
    });
    if (c.end != End::ValueFirst && c.end != End::Limit) {
      EXPECT_EQ(got.wait_for(30ms), std::future_status::timeout);
      if (c.end == End::ValueDuring) {
        EXPECT_TRUE(tx.send(7));
      }
      if (c.end == End::SenderGone) tx = OneShotSender<int>();
      if (c.end == End::Interrupted) interrupt();
    }
    ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
    auto outcome = got.get();
    switch (c.end) {
      case End::ValueFirst:
      case End::ValueDuring:
        ASSERT_TRUE(std::holds_alternative<int>(outcome));
        EXPECT_EQ(std::get<int>(outcome), c.end == End::ValueFirst ? 3 : 7);
        break;
      case End::SenderGone: EXPECT_EQ(std::get<RecvFailure>(outcome), RecvFailure::Closed); break;
      case End::Interrupted: EXPECT_EQ(std::get<RecvFailure>(outcome), RecvFailure::Interrupted); break;
      case End::Limit:
        EXPECT_EQ(std::get<RecvFailure>(outcome), RecvFailure::TimedOut);
        tx.send(9);  // a late value finds no waker left to call
        break;
    }
  }
}

// An awaited receive with a limit ends by the value, the sender going, or the limit; when it ends
// before its limit, its timer goes with it: the io_context runs out of work at once instead of
// holding a pending wait until the limit (an hour here) passes.
TEST(OneShot, AwaitedReceiveLeavesNoTimerBehind) {
  enum class End { Value, SenderGone, Limit };
  struct Case {
    End end;
    std::chrono::milliseconds limit;
  };
  const Case cases[] = {{End::Value, std::chrono::hours(1)}, {End::SenderGone, std::chrono::hours(1)},
                        {End::Limit, 20ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.end));
    asio::io_context ctx;
    auto [tx, rx] = make_oneshot<int>();
    std::optional<OneShotReceiver<int>::Outcome> outcome;
    asio::co_spawn(
        ctx,
        [&rx, &outcome, limit = c.limit]() -> asio::awaitable<void> { outcome = co_await rx.receive(limit); },
        asio::detached);
    // Runs after the receive has started waiting (the spawned start was queued first).
    asio::post(ctx, [&tx, end = c.end] {
      if (end == End::Value) tx.send(4);
      if (end == End::SenderGone) tx = OneShotSender<int>();
    });
    const auto start = std::chrono::steady_clock::now();
    ctx.run_for(20s);
    EXPECT_TRUE(ctx.stopped()) << "work left behind";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    ASSERT_TRUE(outcome.has_value());
    switch (c.end) {
      case End::Value:
        ASSERT_TRUE(std::holds_alternative<int>(*outcome));
        EXPECT_EQ(std::get<int>(*outcome), 4);
        break;
      case End::SenderGone: EXPECT_EQ(std::get<RecvFailure>(*outcome), RecvFailure::Closed); break;
      case End::Limit: EXPECT_EQ(std::get<RecvFailure>(*outcome), RecvFailure::TimedOut); break;
    }
  }
}

}  // namespace
}  // namespace torvi::raft
