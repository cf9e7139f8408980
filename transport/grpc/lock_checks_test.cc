#include "transport/grpc/lock_checks.h"

#include <absl/synchronization/mutex.h>
#include <gtest/gtest.h>

namespace torvi::transport {
namespace {

// Two locks taken in both orders by one thread: no deadlock can happen, but the lock-order
// checker sees a cycle.
void take_in_both_orders() {
  absl::Mutex a, b;
  a.Lock();
  b.Lock();
  b.Unlock();
  a.Unlock();
  b.Lock();
  a.Lock();
  a.Unlock();
  b.Unlock();
}

TEST(LockOrderChecks, AreOffOnceDisabled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // As this abseil is built, the checker stops the process at the cycle: what the daemon pays
  // for on every lock inside gRPC.
  EXPECT_DEATH(take_in_both_orders(), "Potential Mutex deadlock");
  EXPECT_EXIT(
      {
        disable_lock_order_checks();
        take_in_both_orders();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace torvi::transport
