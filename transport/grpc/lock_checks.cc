/*
 * Sets abseil's process-wide mutex deadlock detection to ignore, which turns cycle tracking off.
 */
#include "transport/grpc/lock_checks.h"

#include <absl/synchronization/mutex.h>

namespace torvi::transport {

void disable_lock_order_checks() {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
}

}  // namespace torvi::transport
