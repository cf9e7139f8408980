// One opened plugin library. Every object that calls into a plugin (its table record, service
// objects, gRPC endpoints, driver stores) holds a shared handle to it, so the library is closed
// only when the last caller is gone and no entry point is ever left dangling.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "kernel/kernel/plugins/abi.h"

namespace torvi::kernel {
class Kernel;
}

namespace torvi::kernel::plugins {

// What the host callbacks receive as `ctx`. It lives as long as the library, and reaches the
// kernel only weakly: callbacks made after the kernel is gone answer kKernelCallFailed.
struct HostContext {
  std::weak_ptr<Kernel> kernel;
};

class PluginLibrary {
 public:
  // Loads exactly `bytes` (the bytes whose signature was checked) from an anonymous in-memory
  // file, so a library file replaced on disk after the check never runs. `path` names the
  // library in error texts only. Failure: "dlopen({path}): {loader error}".
  static std::expected<std::shared_ptr<PluginLibrary>, std::string> open_bytes(
      std::string_view bytes, const std::string& path, std::weak_ptr<Kernel> kernel);

  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  // An exported symbol; a missing or null one fails with "symbol {name}: {loader error}".
  std::expected<void*, std::string> symbol(const char* name) const;
  template <typename F>
  std::expected<F, std::string> entry(const char* name) const {
    auto sym = symbol(name);
    if (!sym) return std::unexpected(std::move(sym.error()));
    return reinterpret_cast<F>(*sym);
  }

  // A fresh callback table whose context is this library's host context.
  HostCallbacks host_callbacks();

 private:
  PluginLibrary() = default;
  void* handle_ = nullptr;
  int fd_ = -1;
  HostContext host_context_;
};

// The callback table for `ctx` (host_callbacks.cc).
HostCallbacks make_host_callbacks(HostContext* ctx);

}  // namespace torvi::kernel::plugins
