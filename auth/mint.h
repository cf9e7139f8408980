// Creating credentials in the key store: API keys (the clear key exists only in the result, the
// store keeps its HMAC) and agents' authorization records. Neither operation logs.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "auth/record.h"
#include "kernel/hal/auth_key_store.h"

namespace torvi::auth {

inline constexpr std::string_view kAgentAuthzPrefix = "agent:";

struct MintedKey {
  AuthKeyRecord record;  // as stored
  std::string key;       // the clear key: "tv-" and 32 lower-case hex digits
  std::string key_hash;  // its store key
};

// A new key text from the operating system's random source.
std::expected<std::string, kernel::AuthKeyStoreError> new_api_key();

// Stores `record` under the hash of a new key. Unless `allow_existing`, a subject that already
// has an active (stored, decodable, not revoked) key is refused; expiry does not count.
std::expected<MintedKey, kernel::AuthKeyStoreError> mint_key(kernel::AuthKeyStore& store,
                                                             std::string_view secret,
                                                             const AuthKeyRecord& record,
                                                             bool allow_existing);

// Stores an agent's record under "agent:<subject_id>"; `allow_existing` replaces an earlier
// one, else any stored value refuses. The subject must be an agent with a valid agent name.
std::expected<void, kernel::AuthKeyStoreError> mint_agent_authz(kernel::AuthKeyStore& store,
                                                                const AuthKeyRecord& record,
                                                                bool allow_existing);

// How a failure of mint_key or mint_agent_authz reads to an operator: a refusal of the mint itself
// (an active key or credential, a record of the wrong kind) is their request's fault and reads as
// it is; anything else is the store's and keeps its "auth key store unavailable" display.
std::string mint_error_text(const kernel::AuthKeyStoreError& error);

}  // namespace torvi::auth
