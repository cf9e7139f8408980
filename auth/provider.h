// Authentication of every VFS caller: a cluster node by its node certificate, an agent by its
// agent certificate (either unless its serial is revoked), anyone else by an API key looked up
// under its HMAC and kept in a short-lived cache. Refusals reach clients only as UNAUTHENTICATED
// "invalid credentials" (or UNAVAILABLE when the store cannot be read); the reason is logged
// under the target "auth::provider".
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "auth/record.h"
#include "contracts/operation_context.h"
#include "kernel/hal/auth_key_store.h"
#include "lib/util/sharded_map.h"
#include "transport/auth.h"
#include "transport/peer_identity.h"

namespace torvi::auth {

// HMAC-SHA256 under one secret, keyed once: each hash starts from a copy of the keyed state.
class KeyHasher {
 public:
  explicit KeyHasher(std::string_view secret);
  ~KeyHasher();
  KeyHasher(const KeyHasher&) = delete;
  KeyHasher& operator=(const KeyHasher&) = delete;
  // 64 lower-case hex digits.
  std::string hash(std::string_view key) const;

 private:
  EVP_MAC_CTX* keyed_ = nullptr;
};

// The key hash of `key` under `secret`: the key's store key and cache key.
std::string hash_key(std::string_view secret, std::string_view key);

struct ProviderClocks {
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<std::chrono::system_clock::time_point()> wall;
  static ProviderClocks system();
};

class ApiKeyAuthProvider final : public transport::AuthProvider {
 public:
  static constexpr std::chrono::seconds kCacheTtl{30};
  static constexpr std::size_t kMinTokenLength = 32;

  // API-key mode: tokens are looked up in `store` under their hash with `secret`.
  static std::shared_ptr<ApiKeyAuthProvider> create(
      std::shared_ptr<kernel::AuthKeyStore> store, std::string_view secret,
      ProviderClocks clocks = ProviderClocks::system());
  // Certificate-only mode: every token is refused.
  static std::shared_ptr<ApiKeyAuthProvider> cert_identity_only(
      ProviderClocks clocks = ProviderClocks::system());

  std::expected<contracts::OperationContext, transport::RpcStatus> resolve(
      std::string_view token, const transport::PeerIdentity* identity) const override;
  // A node's context is written in place; any other caller's as resolve makes it.
  std::expected<void, transport::RpcStatus> resolve_into(
      std::string_view token, const transport::PeerIdentity* identity,
      contracts::OperationContext& out) const override;

  // Whether a certificate serial is in the installed revoked set.
  bool is_revoked(const std::vector<std::uint8_t>& serial) const;

  // Drops the cached context of a key hash (a record was written or removed).
  void invalidate(std::string_view key_hash);

  // Installs the serials of a verified revocation list as the whole revoked set. A list whose
  // number is lower than the installed one is older and refused; the set stays.
  std::expected<void, std::string> set_revoked_serials(
      std::vector<std::vector<std::uint8_t>> serials, std::uint64_t crl_number);

  ApiKeyAuthProvider(std::shared_ptr<kernel::AuthKeyStore> store, std::optional<std::string> secret,
                     ProviderClocks clocks);

 private:
  struct CachedContext {
    contracts::OperationContext context;
    std::chrono::steady_clock::time_point valid_until;
  };
  struct Revoked {
    std::unordered_set<std::string> serials;
    std::optional<std::uint64_t> crl_number;
  };

  // The context of a node of this cluster, unless its certificate is revoked.
  std::expected<void, transport::RpcStatus> node_context(const transport::PeerIdentity& peer,
                                                         contracts::OperationContext& out) const;
  std::expected<contracts::OperationContext, transport::RpcStatus> resolve_token(
      std::string_view token) const;

  std::shared_ptr<kernel::AuthKeyStore> store_;  // null in certificate-only mode
  std::unique_ptr<KeyHasher> hasher_;            // null in certificate-only mode
  ProviderClocks clocks_;
  mutable util::ShardedMap<std::string, CachedContext> cache_{64};
  mutable std::shared_mutex revoked_mu_;
  std::shared_ptr<const Revoked> revoked_;
  // Whether revoked_ holds any serial; written under revoked_mu_, read without it. On a line of
  // its own: the lock's line moves between threads on every lookup while serials are revoked.
  alignas(64) std::atomic<bool> any_revoked_{false};
};

// The context of an API key's (or a certificate agent's) record.
contracts::OperationContext context_from_record(const AuthKeyRecord& record);

}  // namespace torvi::auth
