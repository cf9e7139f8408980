/*
 * Keeps services by name in a sharded map and, beside it, a vector of names in the order they
 * first joined. A change goes to the map first and the vector follows under order_mu_, with no
 * lock held over both steps. A name from names_in_order may therefore have no entry by the time
 * get looks for it.
 */
#include "kernel/core/service_registry.h"

#include <algorithm>

#include "kernel/kernel/errors.h"

namespace torvi::kernel {

std::optional<ServiceEntry> ServiceRegistry::get(const std::string& name) const {
  return entries_.get(name);
}

void ServiceRegistry::put(const std::string& name, ServiceEntry entry) {
  // upsert hands back the entry it replaced, so no value means the name is new. Putting a, b and
  // then a again leaves the order a, b.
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
        // The stored entry is left as it is; only the name is handed back.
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

std::expected<void, std::string> ServiceRegistry::register_service(
    const std::string& name, std::shared_ptr<contracts::NativeService> service,
    std::vector<std::string> names) {
  if (!entries_.insert(name, ServiceEntry{ServiceKind::Native, std::move(service), std::move(names)})) {
    return std::unexpected("services: " + quote_debug(name) + " already registered");
  }
  std::lock_guard lock(order_mu_);
  order_.push_back(name);
  return {};
}

std::optional<ServiceEntry> ServiceRegistry::remove(const std::string& name) {
  auto old = entries_.erase(name);
  std::lock_guard lock(order_mu_);
  // A name registered again after this joins at the end of the order.
  std::erase(order_, name);
  return old;
}

std::vector<std::string> ServiceRegistry::names_in_order() const {
  std::lock_guard lock(order_mu_);
  return order_;
}

}  // namespace torvi::kernel
