/*
 * Builds the runtime that peer work runs on and moves its teardown off the calling thread, since
 * destroying it may join its workers.
 */
#include "kernel/kernel/peer_runtime.h"

#include <system_error>
#include <thread>

#include "lib/platform/platform.h"

namespace torvi::kernel {

std::expected<std::unique_ptr<PeerRuntime>, std::string> PeerRuntime::create() {
  rt::RuntimeOptions opts;
  opts.name = "torvi-kernel-peer";
  opts.kind = rt::RuntimeKind::MultiThread;
  opts.worker_threads = 2;
  auto runtime = rt::Runtime::create(std::move(opts));
  if (!runtime) return std::unexpected(runtime.error());
  std::shared_ptr<rt::Runtime> shared(std::move(*runtime));
  return std::unique_ptr<PeerRuntime>(new PeerRuntime(std::move(shared)));
}

PeerRuntime::~PeerRuntime() = default;

void release_peer_runtime(std::unique_ptr<PeerRuntime> runtime) {
  if (!runtime) return;
  // A raw pointer lets both paths reach the object: if std::thread's constructor throws, the
  // lambda never runs, so exactly one of the two deletes happens.
  auto* raw = runtime.release();
  try {
    std::thread([raw] {
      platform::set_current_thread_name("torvi-kernel-rt-drop");
      delete raw;
    }).detach();
  } catch (const std::system_error&) {
    delete raw;
  }
}

}  // namespace torvi::kernel
