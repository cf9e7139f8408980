/*
 * Holds one process-wide object store provider behind a mutex, and masks two credential parameters
 * of a backend.
 */
#include "kernel/hal/object_store_provider.h"

#include <mutex>

namespace torvi::kernel {

namespace {
std::mutex g_mu;
std::shared_ptr<ObjectStoreProvider>& cell() {
  static std::shared_ptr<ObjectStoreProvider> provider;
  return provider;
}
}  // namespace

std::map<std::string, std::string> redacted_backend_params(
    const std::map<std::string, std::string>& params) {
  // Works on a copy, so the caller's map keeps the real values.
  auto out = params;
  for (auto& [name, value] : out) {
    if (name == "remote_auth_token" || name == "remote_key_pem") value = "<redacted>";
  }
  return out;
}

// The first non-null provider stays and later calls return false; a null one returns true but
// leaves the cell open.
bool set_object_store_provider(std::shared_ptr<ObjectStoreProvider> provider) {
  std::lock_guard lock(g_mu);
  if (cell()) return false;
  cell() = std::move(provider);
  return true;
}

std::shared_ptr<ObjectStoreProvider> object_store_provider() {
  std::lock_guard lock(g_mu);
  return cell();
}

}  // namespace torvi::kernel
