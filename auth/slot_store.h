// A key store that holds nothing itself: every call goes to the store installed in the
// kernel's auth-store slot at that moment, so a provider armed early follows the store the
// daemon installs later. The slot's lock is held only while the handle is copied.
#pragma once

#include <memory>

#include "kernel/hal/auth_key_store.h"
#include "kernel/kernel/kernel.h"

namespace torvi::auth {

class KernelSlotStore final : public kernel::AuthKeyStore {
 public:
  static std::shared_ptr<kernel::AuthKeyStore> new_arc(std::shared_ptr<kernel::Kernel> kernel);
  explicit KernelSlotStore(std::shared_ptr<kernel::Kernel> kernel) : kernel_(std::move(kernel)) {}

  kernel::AuthResult<std::optional<std::string>> get(std::string_view key) override;
  kernel::AuthResult<void> put(std::string_view key, std::string value) override;
  // Forwarded to the installed store's own, so a store that makes it atomic keeps it atomic.
  kernel::AuthResult<bool> put_if_absent(std::string_view key, std::string value) override;
  kernel::AuthResult<void> remove(std::string_view key) override;
  kernel::AuthResult<std::vector<std::pair<std::string, std::string>>> list() override;

 private:
  std::shared_ptr<kernel::Kernel> kernel_;
};

}  // namespace torvi::auth
