#include "raft/raft/oneshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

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

}  // namespace
}  // namespace torvi::raft
