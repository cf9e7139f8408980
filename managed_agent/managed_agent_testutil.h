// A kernel with the managed agent service installed, on a runtime whose blocking pool runs the
// calls (as the daemon's call route does).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "contracts/operation_context.h"
#include "kernel/kernel/kernel.h"
#include "lib/rt/runtime.h"
#include "managed_agent/session.h"

namespace torvi::managed_agent::testutil {

// Every entry of a stream from offset 0 until it is closed; nothing on an error or when `limit`
// passes first.
std::optional<std::string> read_until_closed(kernel::Kernel& kernel, const std::string& path,
                                             std::chrono::milliseconds limit);

class ServiceFixture {
 public:
  explicit ServiceFixture(TunnelTimings timings = {std::chrono::milliseconds(300),
                                                   std::chrono::milliseconds(40)});
  ~ServiceFixture();

  std::shared_ptr<kernel::Kernel> kernel;
  std::shared_ptr<ManagedAgentService> service;
  std::unique_ptr<rt::Runtime> runtime;

  // `fn` on a blocking-pool thread of the runtime.
  template <typename F>
  auto on_pool(F fn) {
    return runtime->handle().spawn_blocking(std::move(fn)).get();
  }
  std::expected<std::string, contracts::NativeCallError> call(
      const std::string& method, const std::string& payload,
      std::optional<contracts::OperationContext> caller = std::nullopt);
  // The session id of a start reply.
  static std::string session_of(const std::string& reply);
  bool exists(const std::string& path);
  std::optional<std::string> read_until_closed(const std::string& path,
                                               std::chrono::milliseconds limit) {
    return testutil::read_until_closed(*kernel, path, limit);
  }
  // Polls `pred` every few milliseconds for at most `limit`.
  static bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit);
};

}  // namespace torvi::managed_agent::testutil
