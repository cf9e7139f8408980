/*
 * Each method asks the kernel for its store anew and passes the result or error back unchanged.
 * Since no handle is kept between calls, two calls in a row may reach different stores.
 */
#include "auth/slot_store.h"

namespace torvi::auth {

// The returned store shares ownership of the kernel, keeping it alive as long as the store exists.
std::shared_ptr<kernel::AuthKeyStore> KernelSlotStore::new_arc(
    std::shared_ptr<kernel::Kernel> kernel) {
  return std::make_shared<KernelSlotStore>(std::move(kernel));
}

kernel::AuthResult<std::optional<std::string>> KernelSlotStore::get(std::string_view key) {
  return kernel_->auth_key_store()->get(key);
}

kernel::AuthResult<void> KernelSlotStore::put(std::string_view key, std::string value) {
  return kernel_->auth_key_store()->put(key, std::move(value));
}

kernel::AuthResult<bool> KernelSlotStore::put_if_absent(std::string_view key, std::string value) {
  return kernel_->auth_key_store()->put_if_absent(key, std::move(value));
}

kernel::AuthResult<void> KernelSlotStore::remove(std::string_view key) {
  return kernel_->auth_key_store()->remove(key);
}

kernel::AuthResult<std::vector<std::pair<std::string, std::string>>> KernelSlotStore::list() {
  return kernel_->auth_key_store()->list();
}

}  // namespace torvi::auth
