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

// A random version-4 UUID, 36 characters.
std::string random_uuid();

// One line per stored (key hash, record bytes) pair; "no keys" when there are none.
// Zone grants as listings show them: [("zone", "rw"), ...].
std::string format_zone_grants(const std::vector<std::pair<std::string, std::string>>& grants);

void print_key_records(const std::vector<std::pair<std::string, std::string>>& entries,
                       std::ostream& out);

}  // namespace torvi::profile::cluster
