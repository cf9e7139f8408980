/*
 * Creates credentials and writes them to the key store. Both mint operations encode the record
 * completely before they write, so a record that cannot be encoded leaves the store as it was.
 * They differ in how they find an earlier credential: mint_key must scan the values, because its
 * store keys are hashes, while mint_agent_authz derives a fixed store key from the subject.
 */
#include "auth/mint.h"

#include <openssl/crypto.h>

#include <array>

#include "auth/provider.h"
#include "contracts/agent_name.h"
#include "lib/crypto/hex.h"
#include "lib/platform/platform.h"

namespace torvi::auth {

using kernel::AuthKeyStoreError;

std::expected<std::string, AuthKeyStoreError> new_api_key() {
  // 16 random bytes become 32 hex digits after the prefix.
  std::array<std::uint8_t, 16> bytes{};
  if (auto r = platform::fill_random(bytes); !r) {
    return std::unexpected(AuthKeyStoreError{"random source failed: " + r.error().message()});
  }
  std::string key = std::string(kApiKeyPrefix) + crypto::to_hex(bytes);
  // Wipes the raw bytes with a call the compiler will not drop as a dead write, as it might a
  // plain memset.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

std::expected<MintedKey, AuthKeyStoreError> mint_key(kernel::AuthKeyStore& store,
                                                     std::string_view secret,
                                                     const AuthKeyRecord& record,
                                                     bool allow_existing) {
  if (!allow_existing) {
    auto entries = store.list();
    if (!entries) return std::unexpected(entries.error());
    for (const auto& [store_key, value] : *entries) {
      auto existing = AuthKeyRecord::decode(value);
      if (!existing || existing->revoked) continue;
      // Type and id must both match: an active key of service "alice" does not stop a mint for
      // user "alice".
      if (existing->subject_type != record.subject_type ||
          existing->subject_id != record.subject_id) {
        continue;
      }
      return std::unexpected(AuthKeyStoreError{
          "subject " + std::string(subject_type_name(record.subject_type)) + ":" +
          record.subject_id + " already has an active key (key_id=" + existing->key_id +
          "); revoke it, or pass --allow-existing to add another key for the same subject "
          "(rotation)"});
    }
  }
  auto key = new_api_key();
  if (!key) return std::unexpected(key.error());
  // Only this hash goes to the store; the clear key leaves through the returned MintedKey and
  // cannot be read back later.
  std::string key_hash = hash_key(secret, *key);
  auto encoded = record.encode();
  if (!encoded) {
    return std::unexpected(
        AuthKeyStoreError{"encode auth record " + record.key_id + ": " + encoded.error()});
  }
  if (auto put = store.put(key_hash, std::move(*encoded)); !put) {
    return std::unexpected(put.error());
  }
  return MintedKey{record, std::move(*key), std::move(key_hash)};
}

std::expected<void, AuthKeyStoreError> mint_agent_authz(kernel::AuthKeyStore& store,
                                                        const AuthKeyRecord& record,
                                                        bool allow_existing) {
  if (record.subject_type != SubjectType::Agent) {
    return std::unexpected(AuthKeyStoreError{"mint_agent_authz: subject_type must be agent, got " +
                                             std::string(subject_type_name(record.subject_type))});
  }
  // The subject id becomes part of the store key, so it is validated before the key is built and
  // before the store is called.
  if (auto valid = contracts::validate_agent_name(record.subject_id); !valid) {
    return std::unexpected(AuthKeyStoreError{"mint_agent_authz: " + valid.error()});
  }
  auto encoded = record.encode();
  if (!encoded) {
    return std::unexpected(
        AuthKeyStoreError{"encode agent record " + record.key_id + ": " + encoded.error()});
  }
  const std::string store_key = std::string(kAgentAuthzPrefix) + record.subject_id;
  if (allow_existing) return store.put(store_key, std::move(*encoded));
  // Check and write are one store call here, and a false result means a value was already there.
  auto written = store.put_if_absent(store_key, std::move(*encoded));
  if (!written) return std::unexpected(written.error());
  if (!*written) {
    return std::unexpected(AuthKeyStoreError{
        "agent " + record.subject_id +
        " already has an active credential; revoke it, or pass --allow-existing to rotate"});
  }
  return {};
}

std::string mint_error_text(const kernel::AuthKeyStoreError& error) {
  const std::string& m = error.message;
  // Refusals are recognised by their wording, so these fragments must change together with the
  // messages built above.
  const bool refusal =
      (m.starts_with("subject ") && m.find(" already has an active key (key_id=") != std::string::npos) ||
      (m.starts_with("agent ") && m.find(" already has an active credential; ") != std::string::npos) ||
      m.starts_with("mint_agent_authz: ");
  // An error whose outcome is unknown keeps the store's display even when its text looks like a
  // refusal.
  return refusal && !error.outcome_unknown ? m : error.to_string();
}

}  // namespace torvi::auth
