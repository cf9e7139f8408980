// The store of API-key records as the kernel sees it. Keys and values are opaque here; the
// cluster-security code fixes them. Until the daemon wires a real store the kernel holds
// NoopAuthKeyStore, which reads as empty and refuses writes.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/kernel/errors.h"

namespace torvi::kernel {

template <typename T>
using AuthResult = std::expected<T, AuthKeyStoreError>;

class AuthKeyStore {
 public:
  virtual ~AuthKeyStore() = default;
  virtual AuthResult<std::optional<std::string>> get(std::string_view key) = 0;
  virtual AuthResult<void> put(std::string_view key, std::string value) = 0;
  // True when stored, false when the key was already there. Not atomic in this default form.
  virtual AuthResult<bool> put_if_absent(std::string_view key, std::string value);
  virtual AuthResult<void> remove(std::string_view key) = 0;  // the interface's `delete`
  virtual AuthResult<std::vector<std::pair<std::string, std::string>>> list() = 0;
};

class NoopAuthKeyStore : public AuthKeyStore {
 public:
  AuthResult<std::optional<std::string>> get(std::string_view key) override;
  AuthResult<void> put(std::string_view key, std::string value) override;
  AuthResult<bool> put_if_absent(std::string_view key, std::string value) override;
  AuthResult<void> remove(std::string_view key) override;
  AuthResult<std::vector<std::pair<std::string, std::string>>> list() override;
};

}  // namespace torvi::kernel
