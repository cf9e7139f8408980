// The kernel's registry of in-process services by name: managed, native (including plugin
// services), or hook-only (services that exist only to own intercept hooks).
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/sharded_map.h"

namespace torvi::contracts {
class NativeService;
}

namespace torvi::kernel {

enum class ServiceKind { Managed, Native, HookOnly };

struct ServiceEntry {
  ServiceKind kind = ServiceKind::HookOnly;
  std::shared_ptr<contracts::NativeService> service;  // null for hook-only entries
  std::vector<std::string> names;
};

class ServiceRegistry {
 public:
  std::optional<ServiceEntry> get(const std::string& name) const;
  // Inserts or replaces the entry; the name joins the registration order the first time.
  void put(const std::string& name, ServiceEntry entry);
  // Idempotent for hook-only entries; refused for a name held by a managed or native service.
  std::expected<std::shared_ptr<const std::string>, std::string> enlist_hook_only(
      const std::string& name);
  std::vector<std::string> names_in_order() const;

  // Records a native service under `name` in one atomic insert-if-absent step; a taken name
  // fails with "services: {name:?} already registered" and changes nothing.
  std::expected<void, std::string> register_service(
      const std::string& name, std::shared_ptr<contracts::NativeService> service,
      std::vector<std::string> names);
  // Removes the entry and every occurrence of the name in the registration order.
  std::optional<ServiceEntry> remove(const std::string& name);
  bool brought_up() const { return brought_up_.load(std::memory_order_acquire); }
  void mark_brought_up() { brought_up_.store(true, std::memory_order_release); }

 private:
  util::ShardedMap<std::string, ServiceEntry> entries_{8};
  mutable std::mutex order_mu_;
  std::vector<std::string> order_;
  std::atomic<bool> brought_up_{false};
};

}  // namespace torvi::kernel
