#include "auth/provider.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "lib/crypto/hex.h"
#include "lib/rt/wait_here.h"

namespace torvi::auth {

namespace {

using contracts::OperationContext;
using transport::RpcStatus;
using transport::StatusCode;

constexpr std::string_view kLogTarget = "auth::provider";

std::unexpected<RpcStatus> invalid_credentials() {
  return std::unexpected(RpcStatus{StatusCode::Unauthenticated, "invalid credentials"});
}

// Events go to the target's logger when the process has set one up.
template <typename... Args>
void log_event(spdlog::level::level_enum level, spdlog::format_string_t<Args...> fmt,
               Args&&... args) {
  auto logger = spdlog::get(std::string(kLogTarget));
  if (logger && logger->should_log(level)) logger->log(level, fmt, std::forward<Args>(args)...);
}

std::string serial_key(const std::vector<std::uint8_t>& serial) {
  return std::string(serial.begin(), serial.end());
}

}  // namespace

// ---- hashing

KeyHasher::KeyHasher(std::string_view secret) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac != nullptr) keyed_ = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // HMAC pads its key with zero bytes, so an empty secret is the same key as one zero byte;
  // OpenSSL does not take a zero-length key.
  static constexpr unsigned char kZero = 0;
  const auto* key = secret.empty() ? &kZero : reinterpret_cast<const unsigned char*>(secret.data());
  const std::size_t key_len = secret.empty() ? 1 : secret.size();
  if (keyed_ == nullptr || EVP_MAC_init(keyed_, key, key_len, params) != 1) {
    // Without HMAC-SHA256 no key can ever be checked: a broken installation, not bad input.
    spdlog::critical("HMAC-SHA256 is not available from OpenSSL");
    std::abort();
  }
}

KeyHasher::~KeyHasher() { EVP_MAC_CTX_free(keyed_); }

std::string KeyHasher::hash(std::string_view key) const {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(keyed_);
  std::array<unsigned char, 32> out{};
  std::size_t len = 0;
  if (ctx == nullptr ||
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size()) != 1 ||
      EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1 || len != out.size()) {
    spdlog::critical("HMAC-SHA256 failed");
    std::abort();
  }
  EVP_MAC_CTX_free(ctx);
  return crypto::to_hex(out);
}

std::string hash_key(std::string_view secret, std::string_view key) {
  return KeyHasher(secret).hash(key);
}

ProviderClocks ProviderClocks::system() {
  return ProviderClocks{[] { return std::chrono::steady_clock::now(); },
                        [] { return std::chrono::system_clock::now(); }};
}

// ---- contexts

OperationContext context_from_record(const AuthKeyRecord& record) {
  const std::string zone = record.zone_perms.size() == 1 ? record.zone_perms.front().first : "root";
  std::optional<std::string_view> agent;
  if (record.subject_type == SubjectType::Agent) agent = record.subject_id;
  OperationContext ctx =
      OperationContext::make(record.subject_id, zone, record.is_admin, agent, false);
  ctx.subject_type = std::string(subject_type_name(record.subject_type));
  ctx.subject_id = record.subject_id;
  ctx.zone_grants = record.zone_perms;
  return ctx;
}

// ---- provider

ApiKeyAuthProvider::ApiKeyAuthProvider(std::shared_ptr<kernel::AuthKeyStore> store,
                                       std::optional<std::string> secret, ProviderClocks clocks)
    : store_(std::move(store)),
      hasher_(secret ? std::make_unique<KeyHasher>(*secret) : nullptr),
      clocks_(std::move(clocks)),
      revoked_(std::make_shared<const Revoked>()) {
  if (!store_) hasher_.reset();
}

std::shared_ptr<ApiKeyAuthProvider> ApiKeyAuthProvider::create(
    std::shared_ptr<kernel::AuthKeyStore> store, std::string_view secret, ProviderClocks clocks) {
  return std::make_shared<ApiKeyAuthProvider>(std::move(store), std::string(secret),
                                              std::move(clocks));
}

std::shared_ptr<ApiKeyAuthProvider> ApiKeyAuthProvider::cert_identity_only(ProviderClocks clocks) {
  return std::make_shared<ApiKeyAuthProvider>(nullptr, std::nullopt, std::move(clocks));
}

std::expected<OperationContext, RpcStatus> ApiKeyAuthProvider::resolve(
    std::string_view token, const transport::PeerIdentity* peer) const {
  if (peer != nullptr && peer->agent_name) {
    if (is_revoked(peer->serial)) {
      log_event(spdlog::level::warn, "rejected: agent cert is revoked (in CRL) agent={}",
                *peer->agent_name);
      return invalid_credentials();
    }
    const std::string agent_text = peer->trust_domain ? peer->display_id() : *peer->agent_name;
    AuthKeyRecord record;
    record.name = agent_text;
    record.subject_type = SubjectType::Agent;
    record.subject_id = agent_text;
    OperationContext ctx = context_from_record(record);
    ctx.foreign_trust_domain = peer->trust_domain;
    return ctx;
  }
  if (peer != nullptr && peer->node_id) {
    OperationContext ctx;
    if (auto ok = node_context(*peer, ctx); !ok) return std::unexpected(std::move(ok.error()));
    return ctx;
  }
  // A certificate that names neither a node nor an agent identifies no one: the token decides.
  if (token.empty()) {
    log_event(spdlog::level::debug, "rejected: no credentials (no token, no peer cert)");
    return invalid_credentials();
  }
  if (token.size() < kMinTokenLength || !token.starts_with(kApiKeyPrefix)) {
    log_event(spdlog::level::debug, "rejected: malformed API key");
    return invalid_credentials();
  }
  if (!hasher_) {
    log_event(spdlog::level::debug, "rejected: a token was presented to a certificate-only daemon");
    return invalid_credentials();
  }
  return resolve_token(token);
}

std::expected<void, RpcStatus> ApiKeyAuthProvider::resolve_into(std::string_view token,
                                                                const transport::PeerIdentity* peer,
                                                                OperationContext& out) const {
  // Nodes make nearly every call of a cluster: theirs is the context worth filling in place.
  if (peer != nullptr && !peer->agent_name && peer->node_id) return node_context(*peer, out);
  return AuthProvider::resolve_into(token, peer, out);
}

std::expected<void, RpcStatus> ApiKeyAuthProvider::node_context(const transport::PeerIdentity& peer,
                                                                OperationContext& out) const {
  if (is_revoked(peer.serial)) {
    log_event(spdlog::level::warn, "rejected: node cert is revoked (in CRL) node={}",
              peer.display_id());
    return invalid_credentials();
  }
  out.clear();
  peer.display_id_into(out.user_id);
  out.zone_id.assign(peer.zone_id ? std::string_view(*peer.zone_id) : std::string_view("root"));
  out.is_admin = true;
  out.is_system = true;
  out.subject_type.assign("node");
  out.subject_id.assign(out.user_id);
  return {};
}

std::expected<OperationContext, RpcStatus> ApiKeyAuthProvider::resolve_token(
    std::string_view token) const {
  std::string key_hash = hasher_->hash(token);
  if (auto hit = cache_.get(key_hash)) {
    if (clocks_.monotonic() < hit->valid_until) return std::move(hit->context);
    cache_.erase(key_hash);
  }
  // A key not in the cache is read from the credential store, which may wait (for the control
  // zone's apply, or for its leader): a thread that must not wait leaves the call to one that may.
  // Any caller can send a key not in the cache.
  if (!rt::may_wait_here()) {
    return std::unexpected(RpcStatus{StatusCode::Unavailable, "the credential look-up waits for its store"});
  }
  auto stored = store_->get(key_hash);
  if (!stored) {
    log_event(spdlog::level::warn, "auth key store unavailable; rejecting error={}",
              stored.error().to_string());
    return std::unexpected(RpcStatus{StatusCode::Unavailable, "auth key store unavailable"});
  }
  if (!*stored) {
    log_event(spdlog::level::debug, "rejected: no such credential");
    return invalid_credentials();
  }
  auto record = AuthKeyRecord::decode(**stored);
  if (!record) {
    log_event(spdlog::level::err, "auth key record failed to decode; rejecting error={}",
              record.error());
    return invalid_credentials();
  }
  if (record->revoked) {
    log_event(spdlog::level::debug, "rejected: revoked credential key_id={}", record->key_id);
    return invalid_credentials();
  }
  if (record->expires_at_ms) {
    const auto since_epoch = clocks_.wall().time_since_epoch();
    if (since_epoch.count() >= 0) {
      const auto now_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
      if (now_ms > *record->expires_at_ms) {
        log_event(spdlog::level::debug, "rejected: expired credential key_id={}", record->key_id);
        return invalid_credentials();
      }
    }
  }
  if (!record->is_admin && record->zone_perms.empty()) {
    log_event(spdlog::level::warn, "rejected: non-admin credential has no zone grants key_id={}",
              record->key_id);
    return invalid_credentials();
  }
  OperationContext ctx = context_from_record(*record);
  cache_.upsert(std::move(key_hash), CachedContext{ctx, clocks_.monotonic() + kCacheTtl});
  return ctx;
}

bool ApiKeyAuthProvider::is_revoked(const std::vector<std::uint8_t>& serial) const {
  // Asked on every call from every request thread. Nearly always nothing is revoked: that is
  // told by a flag only read, since even a read lock is a write every thread contends for. Only
  // while a list holds serials is the set looked up, under the read lock rather than taking a
  // share of it (two more contended writes per call).
  if (!any_revoked_.load(std::memory_order_acquire)) return false;
  std::shared_lock lock(revoked_mu_);
  return !revoked_->serials.empty() && revoked_->serials.contains(serial_key(serial));
}

void ApiKeyAuthProvider::invalidate(std::string_view key_hash) {
  if (!hasher_) return;
  cache_.erase(std::string(key_hash));
}

std::expected<void, std::string> ApiKeyAuthProvider::set_revoked_serials(
    std::vector<std::vector<std::uint8_t>> serials, std::uint64_t crl_number) {
  auto next = std::make_shared<Revoked>();
  next->crl_number = crl_number;
  for (const auto& s : serials) next->serials.insert(serial_key(s));
  std::unique_lock lock(revoked_mu_);
  if (revoked_->crl_number && crl_number < *revoked_->crl_number) {
    return std::unexpected("revocation list number " + std::to_string(crl_number) +
                           " is older than the installed " + std::to_string(*revoked_->crl_number));
  }
  revoked_ = std::move(next);
  // Set under the lock, so that the flag and the set in force change together for every later
  // call: one that finds the flag down met a list that revoked nothing, or none yet.
  any_revoked_.store(!revoked_->serials.empty(), std::memory_order_release);
  return {};
}

}  // namespace torvi::auth
