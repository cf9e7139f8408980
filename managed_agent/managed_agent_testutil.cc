/*
 * Starts a small runtime and a kernel with the managed agent service for tests, and offers calls
 * and bounded waits on them. Calls are handed to the runtime's blocking pool while the test thread
 * waits for the result, so the runtime has to exist before the first call and outlast the last
 * one.
 */
#include "managed_agent/managed_agent_testutil.h"

#include <csignal>
#include <thread>

#include "kernel/core/service_registry.h"
#include "kernel/core/stream.h"

namespace torvi::managed_agent::testutil {

ServiceFixture::ServiceFixture(TunnelTimings timings) {
  // As in the daemon: a write into the pipe of a child that is gone is an error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  rt::RuntimeOptions o;
  o.name = "managed-agent-test";
  o.worker_threads = 2;
  runtime = std::move(*rt::Runtime::create(o));
  kernel = kernel::Kernel::create();
  auto up = install_managed_agent(kernel, timings);
  if (!up) std::abort();
  service = std::dynamic_pointer_cast<ManagedAgentService>(
      kernel->services()->get("managed_agent")->service);
}

ServiceFixture::~ServiceFixture() {
  // The runtime stops first, while the service and kernel its tasks may use are still held.
  runtime->shutdown();
  service.reset();
  kernel.reset();
}

std::expected<std::string, contracts::NativeCallError> ServiceFixture::call(
    const std::string& method, const std::string& payload,
    std::optional<contracts::OperationContext> caller) {
  // The test thread blocks until the pool is done, so the arguments captured by reference outlive
  // the call.
  return on_pool([&] {
    return caller ? service->dispatch_as(method, payload, *caller)
                  : service->dispatch(method, payload);
  });
}

std::string ServiceFixture::session_of(const std::string& reply) {
  const auto at = reply.find("\"pid-");
  // Skips the opening quote and takes 16 characters: "pid-" and the 12 hex digits of alloc_pid().
  return at == std::string::npos ? std::string() : reply.substr(at + 1, 16);
}

bool ServiceFixture::exists(const std::string& path) {
  return kernel->sys_stat(path, "root").has_value();
}

std::optional<std::string> read_until_closed(kernel::Kernel& kernel, const std::string& path,
                                             std::chrono::milliseconds limit) {
  std::string out;
  std::uint64_t offset = 0;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto r = kernel.streams().read_at_blocking(path, offset, 50);
    if (r) {
      out += r->payload;
      offset = r->next_offset;
      continue;
    }
    // Closed is the only way to succeed. WouldBlock and an empty backend mean no new entry yet, so
    // the same offset is read again; other errors give up and discard the text read so far.
    if (r.error().kind == kernel::StreamManagerError::Kind::Closed) return out;
    if (r.error().kind == kernel::StreamManagerError::Kind::WouldBlock) continue;
    if (r.error().kind == kernel::StreamManagerError::Kind::Backend &&
        r.error().backend.kind == kernel::StreamError::Kind::Empty) {
      continue;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

bool ServiceFixture::eventually(const std::function<bool()>& pred,
                                std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last try after the deadline, so a condition met during the final sleep still counts.
  return pred();
}

}  // namespace torvi::managed_agent::testutil
