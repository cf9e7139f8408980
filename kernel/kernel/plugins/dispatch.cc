// Native calls: the built-in "plugin" namespace and registered services; the gRPC endpoints
// that service plugins declared; service handles and start-up installers.
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "contracts/native_service.h"
#include "contracts/operation_context.h"
#include "kernel/core/service_registry.h"
#include "kernel/kernel/errors.h"
#include "kernel/kernel/kernel.h"
#include "kernel/kernel/plugins/loader.h"
#include "kernel/kernel/plugins/native_service.h"
#include "lib/wire/utf8.h"

namespace torvi::kernel {

using namespace plugins;
using contracts::NativeCallError;

namespace {

// Answers the methods of the built-in "plugin" service. It does not check the caller's rights
// itself; dispatch_native_call does so before calling it.
std::expected<std::string, NativeCallError> plugin_namespace(Kernel& kernel,
                                                             std::string_view method,
                                                             std::string_view payload) {
  if (method == "list") {
    std::vector<std::tuple<std::string, PluginKind, std::string>> rows;
    {
      // The lock covers only the copying of rows. The JSON is built from those copies afterwards,
      // so the loader's mutex is not held during formatting.
      std::lock_guard lock(kernel.plugin_loader().mutex());
      for (const auto& [name, record] : kernel.plugin_loader().table()) {
        rows.emplace_back(name, record.kind, record.path);
      }
    }
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [name, kind, path] : rows) {
      // Member names are already in ascending order, which the JSON object keeps.
      list.push_back({{"kind", std::string(plugin_kind_name(kind))},
                      {"name", name},
                      {"path", wire::to_lossy_utf8(path)}});
    }
    // The replace handler substitutes invalid UTF-8 in a name, where the default handler would
    // throw.
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  if (method == "unload") {
    nlohmann::json parsed;
    try {
      parsed = nlohmann::json::parse(payload);
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(NativeCallError::invalid_argument(e.what()));
    }
    // The order of the tests matters: looking up a key by name throws on a non-object such as an
    // array, and operator[] on a missing member would insert a null.
    if (!parsed.is_object() || !parsed.contains("name") || !parsed["name"].is_string()) {
      return std::unexpected(NativeCallError::invalid_argument("missing 'name'"));
    }
    if (auto done = kernel.unload_plugin(parsed["name"].get<std::string>()); !done) {
      return std::unexpected(NativeCallError::internal(done.error()));
    }
    return std::string("{}");
  }
  if (method == "load" || method == "reload") {
    return std::unexpected(NativeCallError::invalid_argument(
        "plugin.load/reload is not a Call: the daemon loads the signed plugins of --plugin-dir "
        "when it starts; place the library and its .sig there and restart the daemon"));
  }
  return std::unexpected(NativeCallError::method_not_found());
}

}  // namespace

std::optional<std::expected<std::string, NativeCallError>> Kernel::dispatch_native_call(
    std::string_view service, std::string_view method, std::string_view payload,
    const contracts::OperationContext& caller) {
  // Handled ahead of the registry, so a service registered under the name "plugin" is not
  // reachable through this call.
  if (service == "plugin") {
    // Listing and unloading plugins controls the daemon itself.
    if (!caller.is_admin && !caller.is_system) {
      return std::unexpected(NativeCallError::invalid_argument(
          "permission denied: plugin." + std::string(method) + " needs an admin or system caller"));
    }
    return plugin_namespace(*this, method, payload);
  }
  // Holding the service by shared_ptr keeps it alive until the dispatch returns, even if it is
  // unregistered meanwhile.
  std::shared_ptr<contracts::NativeService> target;
  if (auto entry = services_->get(std::string(service))) {
    if (entry->kind == ServiceKind::Native) target = entry->service;
  }
  // An empty optional means that no native service has this name, which also covers entries of
  // another kind. It differs from an error inside the expected, which reports a call that was
  // refused or failed.
  if (!target) return std::nullopt;
  return target->dispatch_as(method, payload, caller);
}

// Produces one endpoint for each gRPC service name that a loaded service plugin declares.
// Endpoints of one plugin share a single DylibNativeService: a plugin declaring two names gives
// two endpoints and one service object. A plugin lacking a needed symbol is skipped with a warning
// and the others are still returned.
std::vector<PluginGrpcEndpoint> Kernel::plugin_grpc_endpoints() {
  std::vector<PluginGrpcEndpoint> endpoints;
  // Held for the whole walk, since the records are used by reference and must not be removed from
  // the table meanwhile.
  std::lock_guard lock(plugins_->mutex());
  for (const auto& [name, record] : plugins_->table()) {
    if (record.kind != PluginKind::Service || record.grpc_services.empty() || !record.instance) {
      continue;
    }
    auto dispatch = record.library->entry<ServiceDispatchFn>("torvi_service_dispatch");
    if (!dispatch) {
      spdlog::warn(
          "[kernel::kernel::plugins] skip plugin gRPC endpoints \xE2\x80\x94 dispatch symbol "
          "missing plugin={} err={}",
          name, dispatch.error());
      continue;
    }
    auto free_fn = record.library->entry<FreeFn>("torvi_free");
    if (!free_fn) {
      spdlog::warn(
          "[kernel::kernel::plugins] skip plugin gRPC endpoints \xE2\x80\x94 torvi_free symbol "
          "missing plugin={} err={}",
          name, free_fn.error());
      continue;
    }
    auto service = std::make_shared<DylibNativeService>(name, record.library, record.instance,
                                                        *dispatch, *free_fn);
    for (const auto& service_name : record.grpc_services) {
      endpoints.push_back(PluginGrpcEndpoint{service_name, name, service});
    }
  }
  return endpoints;
}

// The handle is a new string holding the name, not a reference to the service. It shows that the
// service was registered at the time of the call; keeping it does not keep the service registered.
std::optional<std::shared_ptr<const std::string>> Kernel::service_handle(
    const std::string& name) const {
  if (!services_->get(name)) return std::nullopt;
  return std::make_shared<const std::string>(name);
}

std::expected<void, std::string> Kernel::bring_up_services(
    std::vector<std::pair<std::string, ServiceInstaller>> installers) {
  // Needs a Kernel already owned by a shared_ptr; otherwise shared_from_this throws
  // std::bad_weak_ptr.
  auto self = shared_from_this();
  for (auto& [name, install] : installers) {
    // Installers run in the order given. The first failure ends the call: later installers do not
    // run, earlier ones are not undone here, and the registry is not marked as brought up.
    if (auto done = install(self); !done) {
      return std::unexpected("service " + quote_debug(name) + " install failed: " + done.error());
    }
    spdlog::info("service brought up service={}", name);
  }
  services_->mark_brought_up();
  return {};
}

}  // namespace torvi::kernel
