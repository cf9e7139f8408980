// What the cluster stores for each credential: an API key's record under the key's hash, and
// an agent's authorization record under "agent:<name>". The stored form is compact JSON with
// the eight fields in a fixed order; reading is strict (duplicates, wrong types, numbers out of
// range and trailing text are refused with their position; unknown keys are skipped).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvi::auth {

// The fixed start of every API key; also what tells a key from other tokens.
inline constexpr std::string_view kApiKeyPrefix = "tv-";

enum class SubjectType { User, Agent, Service };

// "user", "agent", "service".
std::string_view subject_type_name(SubjectType type);
std::optional<SubjectType> parse_subject_type(std::string_view name);

struct AuthKeyRecord {
  std::string key_id;
  std::string name;
  SubjectType subject_type = SubjectType::User;
  std::string subject_id;
  bool is_admin = false;
  bool revoked = false;
  std::optional<std::uint64_t> expires_at_ms;  // none: never expires
  std::vector<std::pair<std::string, std::string>> zone_perms;  // (zone, permission letters)

  // Fails only on text that is not UTF-8 (JSON cannot carry it).
  std::expected<std::string, std::string> encode() const;
  // The error is the reader's display text: what was wrong, line and column.
  static std::expected<AuthKeyRecord, std::string> decode(std::string_view json);

  bool operator==(const AuthKeyRecord&) const = default;
};

}  // namespace torvi::auth
