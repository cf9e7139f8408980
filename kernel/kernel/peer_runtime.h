// The kernel's own asynchronous runtime for peer work: two workers named "torvi-kernel-peer".
// Releasing it never joins a runtime from one of its own threads: the kernel hands the last
// reference to a detached "torvi-kernel-rt-drop" thread.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "lib/rt/runtime.h"

namespace torvi::kernel {

class PeerRuntime {
 public:
  static std::expected<std::unique_ptr<PeerRuntime>, std::string> create();
  ~PeerRuntime();

  rt::Handle handle() const { return runtime_->handle(); }
  // For backends built for this kernel (remote mounts drive their calls on it). They may keep
  // it past the kernel; the last holder releases it, and a release on one of its own workers
  // hands the joins to another thread.
  std::shared_ptr<rt::Runtime> shared() const { return runtime_; }

 private:
  explicit PeerRuntime(std::shared_ptr<rt::Runtime> runtime) : runtime_(std::move(runtime)) {}
  std::shared_ptr<rt::Runtime> runtime_;
};

// Releases `runtime` on a detached thread named "torvi-kernel-rt-drop", or on the calling
// thread when no thread can be started.
void release_peer_runtime(std::unique_ptr<PeerRuntime> runtime);

}  // namespace torvi::kernel
