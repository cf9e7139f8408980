/*
 * Implements the key store on a map under a mutex. The overridden calls check `failing` before
 * touching the map, so a simulated outage changes nothing, while entries() and set() ignore the
 * switch and let a test inspect or seed the store.
 */
#include "auth/memory_store_testutil.h"

namespace torvi::auth::testutil {

namespace {
kernel::AuthKeyStoreError down() { return kernel::AuthKeyStoreError{"store down"}; }
}  // namespace

kernel::AuthResult<std::optional<std::string>> MemoryStore::get(std::string_view key) {
  // Counted before the failure check, so failed attempts show up in the counter too.
  ++gets;
  if (failing) return std::unexpected(down());
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  // A missing key is a success holding an empty optional; the error side is kept for store
  // failures.
  if (it == map_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

kernel::AuthResult<void> MemoryStore::put(std::string_view key, std::string value) {
  ++puts;
  if (failing) return std::unexpected(down());
  std::lock_guard lock(mu_);
  map_.insert_or_assign(std::string(key), std::move(value));
  return {};
}

// Returns true when the value was stored; try_emplace leaves an existing value alone and yields
// false.
kernel::AuthResult<bool> MemoryStore::put_if_absent(std::string_view key, std::string value) {
  ++own_put_if_absent;
  if (failing) return std::unexpected(down());
  std::lock_guard lock(mu_);
  return map_.try_emplace(std::string(key), std::move(value)).second;
}

kernel::AuthResult<void> MemoryStore::remove(std::string_view key) {
  if (failing) return std::unexpected(down());
  std::lock_guard lock(mu_);
  // Removing an absent key also succeeds.
  if (auto it = map_.find(key); it != map_.end()) map_.erase(it);
  return {};
}

kernel::AuthResult<std::vector<std::pair<std::string, std::string>>> MemoryStore::list() {
  ++lists;
  if (failing) return std::unexpected(down());
  std::lock_guard lock(mu_);
  return std::vector<std::pair<std::string, std::string>>(map_.begin(), map_.end());
}

std::map<std::string, std::string> MemoryStore::entries() const {
  std::lock_guard lock(mu_);
  return {map_.begin(), map_.end()};
}

void MemoryStore::set(std::string key, std::string value) {
  std::lock_guard lock(mu_);
  map_.insert_or_assign(std::move(key), std::move(value));
}

}  // namespace torvi::auth::testutil
