// The readiness gate of the VFS data plane. The node's gRPC server listens long before the kernel
// is wired; calls that arrive early wait here (each up to a limit) until the boot opens the gate.
// The gate opens once and never closes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/rt/runtime.h"

namespace torvi::transport {

// One pending wait. Completes exactly once: ready, timed out, cancelled, or the gate went away.
class ReadyWait {
 public:
  // Completes the wait with `false` now, unless it already completed.
  void cancel() { fire(false); }

 private:
  friend class DataPlaneReady;
  void fire(bool ready);
  std::mutex mu_;
  std::function<void(bool)> done_;
  std::optional<asio::steady_timer> timer_;
};

class DataPlaneReady {
 public:
  static std::shared_ptr<DataPlaneReady> pending();
  ~DataPlaneReady();

  // Opens the gate: every waiter completes with true. Calling it again changes nothing.
  void mark_ready();
  bool is_ready() const { return ready_.load(std::memory_order_acquire); }

  // Calls `done(true)` once the gate is open, `done(false)` when `timeout` passes first, the
  // wait is cancelled or the gate is destroyed. When the gate is already open, `done(true)` runs
  // before this returns and nothing is registered. Otherwise the timer runs on `runtime`, and
  // `done` runs on a thread of that runtime or on the thread that opens the gate.
  std::shared_ptr<ReadyWait> wait(const rt::Handle& runtime, std::chrono::nanoseconds timeout,
                                  std::function<void(bool)> done);

  // Waits registered and not yet completed (tests use it to know a waiter is in place).
  std::size_t waiter_count() const;

 private:
  DataPlaneReady() = default;
  mutable std::mutex mu_;
  bool value_ = false;
  std::uint64_t version_ = 0;
  std::vector<std::weak_ptr<ReadyWait>> waiters_;
  std::atomic<bool> ready_{false};
};

}  // namespace torvi::transport
