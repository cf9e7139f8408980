/*
 * Builds directory listings from live kernel state: Kernel::synthetic_readdir finds the view for a
 * path, and that view queries its source using the remainder.
 */
#include "kernel/kernel/views.h"

#include <spdlog/spdlog.h>

#include "kernel/core/lock.h"
#include "kernel/hal/auth_key_store.h"
#include "kernel/hal/distributed_coordinator.h"
#include "kernel/kernel/kernel.h"

namespace torvi::kernel {

std::vector<ViewEntry> LocksView::readdir(Kernel& kernel, std::string_view rest) {
  // The remainder arrives without its leading slash, while locks are listed by full path: "a/b"
  // becomes "/a/b", and an empty remainder applies no prefix.
  std::string prefix = rest.empty() ? std::string() : "/" + std::string(rest);
  std::vector<ViewEntry> out;
  for (auto& info : kernel.lock_manager()->list_locks(prefix, 10000)) {
    out.push_back(ViewEntry{std::move(info.path), false});
  }
  return out;
}

std::vector<ViewEntry> ZonesView::readdir(Kernel& kernel, std::string_view rest) {
  // Zones are listed at the top level only.
  if (!rest.empty()) return {};
  std::vector<ViewEntry> out;
  for (auto& zone : kernel.coordinator()->list_zones()) out.push_back(ViewEntry{std::move(zone), true});
  return out;
}

std::vector<ViewEntry> AuthKeysView::readdir(Kernel& kernel, std::string_view rest) {
  auto listed = kernel.auth_key_store()->list();
  if (!listed) {
    spdlog::warn("readdir {} — auth key store unavailable; listing empty error={}", prefix(),
                 listed.error().to_string());
    return {};
  }
  std::vector<ViewEntry> out;
  for (auto& [key, value] : *listed) {
    // Matches by plain string prefix, so a remainder of "ab" also lists "abc".
    if (key.starts_with(rest)) out.push_back(ViewEntry{std::move(key), false});
  }
  return out;
}

}  // namespace torvi::kernel

namespace torvi::kernel {

std::optional<std::vector<ViewEntry>> Kernel::synthetic_readdir(std::string_view path) {
  auto found = synthetic_views_.find(path);
  // No value means that no view owns the path, unlike an empty listing.
  if (!found) return std::nullopt;
  return found->first->readdir(*this, found->second);
}

}  // namespace torvi::kernel
