// The objects through which the daemon calls a loaded service plugin.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/native_service.h"
#include "kernel/kernel/plugins/abi.h"
#include "kernel/kernel/plugins/library.h"

namespace torvi::kernel::plugins {

// A plugin's service instance. The plugin table owns it; callers hold it weakly and take a
// strong reference for the length of one call, so the instance is destroyed after the last
// call into it has returned, and calls that come after an unload never reach the plugin.
class PluginInstance {
 public:
  PluginInstance(std::shared_ptr<PluginLibrary> library, void* handle, DestroyFn destroy)
      : library_(std::move(library)), handle_(handle), destroy_(destroy) {}
  ~PluginInstance() {
    if (handle_ != nullptr && destroy_ != nullptr) destroy_(handle_);
  }
  PluginInstance(const PluginInstance&) = delete;
  PluginInstance& operator=(const PluginInstance&) = delete;

  void* handle() const { return handle_; }
  const std::shared_ptr<PluginLibrary>& library() const { return library_; }

 private:
  std::shared_ptr<PluginLibrary> library_;  // released after the destroy call
  void* handle_;
  DestroyFn destroy_;
};

// The NativeService standing for a service plugin: forwards each call to the plugin's
// torvi_service_dispatch and copies its reply.
class DylibNativeService final : public contracts::NativeService {
 public:
  DylibNativeService(std::string name, std::shared_ptr<PluginLibrary> library,
                     std::weak_ptr<PluginInstance> instance, ServiceDispatchFn dispatch,
                     FreeFn free_fn)
      : name_(std::move(name)),
        library_(std::move(library)),
        instance_(std::move(instance)),
        dispatch_(dispatch),
        free_(free_fn) {}

  std::string_view name() const override { return name_; }
  std::expected<std::string, contracts::NativeCallError> dispatch(
      std::string_view method, std::string_view payload) override;

 private:
  std::string name_;
  std::shared_ptr<PluginLibrary> library_;
  std::weak_ptr<PluginInstance> instance_;
  ServiceDispatchFn dispatch_;
  FreeFn free_;
};

// One gRPC service a service plugin asked to have routed to it.
struct PluginGrpcEndpoint {
  std::string service_name;
  std::string plugin_name;
  std::shared_ptr<DylibNativeService> native_service;
};

}  // namespace torvi::kernel::plugins
