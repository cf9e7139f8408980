/*
 * Supplies the default insert built from get and put, and a no-op store whose reads succeed empty
 * while its writes return an error.
 */
#include "kernel/hal/auth_key_store.h"

namespace torvi::kernel {

AuthResult<bool> AuthKeyStore::put_if_absent(std::string_view key, std::string value) {
  auto cur = get(key);
  if (!cur) return std::unexpected(cur.error());
  // Tests the inner optional, not the text, so a stored empty value still counts as present.
  if (*cur) return false;
  if (auto r = put(key, std::move(value)); !r) return std::unexpected(r.error());
  return true;
}

namespace {
AuthKeyStoreError no_store(std::string_view op) {
  return AuthKeyStoreError{std::string(op) +
                           ": no auth key store installed (host binary did not wire one at boot)"};
}
}  // namespace

AuthResult<std::optional<std::string>> NoopAuthKeyStore::get(std::string_view) {
  return std::optional<std::string>{};
}
AuthResult<void> NoopAuthKeyStore::put(std::string_view, std::string) {
  return std::unexpected(no_store("put"));
}
// Same error the inherited form would reach: get finds nothing, then put refuses.
AuthResult<bool> NoopAuthKeyStore::put_if_absent(std::string_view, std::string) {
  return std::unexpected(no_store("put"));
}
AuthResult<void> NoopAuthKeyStore::remove(std::string_view) {
  return std::unexpected(no_store("delete"));
}
AuthResult<std::vector<std::pair<std::string, std::string>>> NoopAuthKeyStore::list() {
  return std::vector<std::pair<std::string, std::string>>{};
}

}  // namespace torvi::kernel
