// The kernel's registry of in-process services by name: managed, native (including plugin
// services), or hook-only (services that exist only to own intercept hooks).
#pragma once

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

 private:
  util::ShardedMap<std::string, ServiceEntry> entries_{8};
  mutable std::mutex order_mu_;
  std::vector<std::string> order_;
};

}  // namespace torvi::kernel
