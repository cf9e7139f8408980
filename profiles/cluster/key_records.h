// What an operator may mint as an API key, and how stored keys are listed. The offline `auth`
// command and the daemon's minting answer share these, so both apply one policy and print one
// format.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/record.h"

namespace torvi::profile::cluster {

// A new record for `auth mint`: subject type "user" or "service" (agents hold certificates, not
// keys), grants from the `--zone` items, and no zoneless key unless admin. The key id is a
// fresh random UUID.
std::expected<auth::AuthKeyRecord, std::string> build_key_record(
    std::string_view subject_type, std::string_view subject_id,
    const std::vector<std::string>& zone_items, bool is_admin,
    std::optional<std::uint64_t> expires_at_ms, std::string_view name);

// The checks of `auth revoke --key-hash` before anything is asked: the text must have the form
// `auth list` shows (64 lower-case hexadecimal digits).
std::expected<void, std::string> check_key_hash_text(std::string_view key_hash);

// The refusal of a revoke that found nothing to revoke: a script that revokes a mistyped key
// must not read success.
// `key_hash`: the hash the operator gave; none when the key was given in clear.
std::string no_such_key_text(const std::optional<std::string>& key_hash);

// Said after minting a key for a cluster whose nodes serve with TLS: they take callers by
// certificate only, so the key is for the nodes that serve without TLS.
inline constexpr const char* kTlsNodesTakeNoKeys =
    "Note: nodes serving with TLS take callers by their client certificate only and never look at a "
    "key; this key is for nodes that serve without TLS (--no-tls, serve-local) and read these "
    "records. A TLS caller needs an agent certificate (`auth mint --subject-type agent`).\n";

// A random version-4 UUID, 36 characters.
std::string random_uuid();

// One line per stored (key hash, record bytes) pair; "no keys" when there are none.
// Zone grants as listings show them: [("zone", "rw"), ...].
std::string format_zone_grants(const std::vector<std::pair<std::string, std::string>>& grants);

void print_key_records(const std::vector<std::pair<std::string, std::string>>& entries,
                       std::ostream& out);

}  // namespace torvi::profile::cluster
