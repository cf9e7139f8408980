#include "kernel/core/service_registry.h"

#include <algorithm>

namespace torvi::kernel {

std::optional<ServiceEntry> ServiceRegistry::get(const std::string& name) const {
  return entries_.get(name);
}

void ServiceRegistry::put(const std::string& name, ServiceEntry entry) {
  bool fresh = !entries_.upsert(name, std::move(entry)).has_value();
  if (fresh) {
    std::lock_guard lock(order_mu_);
    order_.push_back(name);
  }
}

std::expected<std::shared_ptr<const std::string>, std::string> ServiceRegistry::enlist_hook_only(
    const std::string& name) {
  if (auto existing = entries_.get(name)) {
    switch (existing->kind) {
      case ServiceKind::Managed:
        return std::unexpected("services: " + name +
                               " already registered as Managed (cannot re-enlist as hook-only)");
      case ServiceKind::Native:
        return std::unexpected("services: " + name +
                               " already registered as Native (cannot re-enlist as hook-only)");
      case ServiceKind::HookOnly:
        return std::make_shared<const std::string>(name);
    }
  }
  // A concurrent insert in between is replaced, and the name is not listed twice.
  bool fresh = !entries_.upsert(name, ServiceEntry{ServiceKind::HookOnly, nullptr, {}}).has_value();
  if (fresh) {
    std::lock_guard lock(order_mu_);
    order_.push_back(name);
  }
  return std::make_shared<const std::string>(name);
}

std::vector<std::string> ServiceRegistry::names_in_order() const {
  std::lock_guard lock(order_mu_);
  return order_;
}

}  // namespace torvi::kernel
