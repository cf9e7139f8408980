// identity.json: the peers this node knows and, per zone, the role it means to hold and the
// members it last saw. It lives outside the data directory by default, so a node whose data was
// wiped still rejoins its cluster instead of founding a second one.
//
// One reader (strict: duplicates, missing fields, ranges, with line and column) and one writer
// (a fixed pretty-printed layout). Every load -> persist sequence of the process goes through
// `update`, which holds one process-wide mutex across it, so no caller writes back a stale load.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/strict_reader.h"

namespace torvi::raft::identity {

inline constexpr std::uint32_t kSchemaVersion = 2;
inline constexpr const char* kIdentityFile = "identity.json";
inline constexpr const char* kIdentityTmpFile = "identity.json.tmp";

enum class Role : std::uint8_t { Voter, Learner };

// "voter" / "learner" as in the file; "Voter" / "Learner" as in log fields.
std::string_view role_word(Role role);
std::string_view role_display(Role role);

struct IdentityZone {
  std::string zone_id;
  std::vector<std::string> members;  // voters, then learners
  Role as_role = Role::Voter;
  std::optional<std::uint64_t> last_confirmed_unix_secs;
  bool operator==(const IdentityZone&) const = default;
};

struct Identity {
  std::uint32_t schema_version = kSchemaVersion;
  std::vector<std::string> peers;
  std::vector<IdentityZone> zones;
  bool operator==(const Identity&) const = default;
};

// The file's text as a record, or the reader's message with line and column.
std::expected<Identity, json::JsonError> decode(std::string_view text);
// The file's bytes: two-space indentation, every key written, no newline at the end.
std::string encode(const Identity& identity);

// The per-user application folder joined with "Torvi" ("./Torvi" without a home).
std::filesystem::path default_identity_dir();

// `<dir>/identity.json`; a missing file is the empty identity at the current version.
std::expected<Identity, std::string> load(const std::filesystem::path& dir);

// Atomic replace of `file` through its sibling "identity.json.tmp": synced, renamed, directory
// synced. The caller holds the process's identity lock (see `update`).
std::expected<void, std::string> write_identity(const std::filesystem::path& file,
                                                const Identity& identity);

// The persist operations take the identity their caller loaded and return it as it now stands;
// nothing is written when nothing changed (and the version is current).
std::expected<Identity, std::string> persist_peers(const std::filesystem::path& dir,
                                                   const Identity& current,
                                                   std::span<const std::string> peers);
std::expected<Identity, std::string> persist_zone_intent(const std::filesystem::path& dir,
                                                         const Identity& current,
                                                         std::string_view zone_id, Role role);
// Drops the zone's entry (a zone whose creation or join was undone); nothing written when there
// is none.
std::expected<Identity, std::string> forget_zone(const std::filesystem::path& dir, const Identity& current,
                                                 std::string_view zone_id);
// `now_unix_secs` is the confirmation time (absent when the clock reads before the epoch).
std::expected<Identity, std::string> persist_zone_members(
    const std::filesystem::path& dir, const Identity& current, std::string_view zone_id,
    std::vector<std::string> members, std::optional<std::uint64_t> now_unix_secs);
std::expected<Identity, std::string> persist_zone_members(const std::filesystem::path& dir,
                                                          const Identity& current,
                                                          std::string_view zone_id,
                                                          std::vector<std::string> members);

// Loads `dir`'s identity and hands it to `change` (which calls one or more persist operations
// with it) while holding the process-wide identity lock, so concurrent updaters of one file never
// lose each other's changes or mix their temporary files.
using Change = std::function<std::expected<Identity, std::string>(const Identity& loaded)>;
std::expected<Identity, std::string> update(const std::filesystem::path& dir, const Change& change);

// The member texts of a zone's membership: `ids` are its voters, then its learners. This node's
// id gives `self_address` (omitted when empty); another id gives the gRPC target of its peer
// entry, looked up with `target_of` (absent: omitted).
std::vector<std::string> member_addresses(
    std::span<const std::uint64_t> ids, std::uint64_t self_id, std::string_view self_address,
    const std::function<std::optional<std::string>(std::uint64_t)>& target_of);

}  // namespace torvi::raft::identity
