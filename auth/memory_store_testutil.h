// An in-memory key store for tests: counts its calls and can be told to fail.
#pragma once

#include <atomic>
#include <map>
#include <mutex>

#include "kernel/hal/auth_key_store.h"

namespace torvi::auth::testutil {

// The mutex guards only the map. The counters and `failing` are atomic because they are used
// outside the lock, and tests access them directly.
class MemoryStore : public kernel::AuthKeyStore {
 public:
  kernel::AuthResult<std::optional<std::string>> get(std::string_view key) override;
  kernel::AuthResult<void> put(std::string_view key, std::string value) override;
  kernel::AuthResult<bool> put_if_absent(std::string_view key, std::string value) override;
  kernel::AuthResult<void> remove(std::string_view key) override;
  kernel::AuthResult<std::vector<std::pair<std::string, std::string>>> list() override;

  std::map<std::string, std::string> entries() const;
  void set(std::string key, std::string value);

  std::atomic<int> gets{0};
  std::atomic<int> puts{0};
  // Kept apart from `puts`, so a test can tell a conditional write from an overwriting one.
  std::atomic<int> own_put_if_absent{0};
  std::atomic<int> lists{0};
  std::atomic<bool> failing{false};

 private:
  mutable std::mutex mu_;
  // std::less<> lets find() take a string_view without building a std::string.
  std::map<std::string, std::string, std::less<>> map_;
};

}  // namespace torvi::auth::testutil
