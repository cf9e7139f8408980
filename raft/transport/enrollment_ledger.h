// The CA holder's durable record of enrollment, read afresh on every join so it holds across
// restarts:
//   - tls/join-token-hash: one line per join token, "<hash> expires=<unix seconds>", followed by
//     " spent-by=<node id>" once the token enrolled a node. A token enrolls one node, before its
//     expiry; a line without an expiry (a token minted before tokens expired) is refused.
//   - tls/issued-node-certs: one line per node certificate issued here, "<node id> <serial in
//     base64> <zone>". A node id listed there never gets a second certificate, and a node that
//     leaves every zone can be revoked by that serial.
// Writers hold the lock on tls/ and replace a file whole through a synced temporary sibling.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "raft/transport/crl.h"

namespace torvi::raft::transport {

inline constexpr std::string_view kIssuedNodeCertsFile = "issued-node-certs";
inline constexpr std::chrono::seconds kDefaultJoinTokenLifetime{24 * 3600};

struct JoinTokenEntry {
  std::string hash;                       // SHA-256 of the password, lower-case hex
  std::optional<std::int64_t> expires_at;  // unix seconds; none: minted before tokens expired
  std::optional<std::uint64_t> spent_by;   // the node it enrolled
  bool operator==(const JoinTokenEntry&) const = default;
};

// "<hash> expires=<n>[ spent-by=<id>]"; a bare hash for an entry without expiry.
std::string join_token_line(const JoinTokenEntry& entry);
// The line's entry; none for a line that is not one (it is kept as it is by no writer).
std::optional<JoinTokenEntry> parse_join_token_line(std::string_view line);

// The file's entries in order; empty when it cannot be read.
std::vector<JoinTokenEntry> read_join_token_entries(const std::filesystem::path& path);
// Replaces the file with the entries (mode 0600). The caller holds the lock on its directory.
std::expected<void, std::string> write_join_token_entries(const std::filesystem::path& path,
                                                          const std::vector<JoinTokenEntry>& entries);
// The index of the entry whose hash is the password's; every entry is compared in constant time.
std::optional<std::size_t> find_join_token(const std::vector<JoinTokenEntry>& entries,
                                           std::string_view password);

// Why a listed token cannot enroll now, as the joiner is told; none when it can.
std::optional<std::string> join_token_refusal(const JoinTokenEntry& entry, std::int64_t now_unix);

struct IssuedNodeCert {
  std::uint64_t node_id = 0;
  Serial serial;
  std::string zone;
  bool operator==(const IssuedNodeCert&) const = default;
};

// The listed certificates in order (lines that do not read are skipped); empty when the file
// cannot be read.
std::vector<IssuedNodeCert> read_issued_node_certs(const std::filesystem::path& path);
// Adds one record. The caller holds the lock on the file's directory.
std::expected<void, std::string> record_issued_node_cert(const std::filesystem::path& path,
                                                         const IssuedNodeCert& cert);

// "<n>s", "<n>m", "<n>h" or "<n>d", n a positive whole number; none otherwise.
std::optional<std::chrono::seconds> parse_lifetime(std::string_view text);

std::int64_t unix_now();

}  // namespace torvi::raft::transport
