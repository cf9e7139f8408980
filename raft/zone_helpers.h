// Small pieces around the zone manager: peer texts to addresses, the peer records a zone lists
// (with the witness rule), the test that an address designates this node, the metadata rows the
// manager writes itself, the answers those writes get, and the listing filter of the zone API.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/transport_primitives/peer_address.h"
#include "proto/raft.pb.h"
#include "raft/raft/command.h"
#include "raft/raft/error.h"

namespace torvi::raft {

using transport_primitives::PeerAddress;

// One peer of a zone as the zone manager lists it.
struct ZonePeerInfo {
  std::string hostname;
  std::string endpoint;
  std::uint64_t node_id = 0;
  bool is_witness = false;
  bool operator==(const ZonePeerInfo&) const = default;
};

// Each text trimmed and parsed (an "id@host:port" prefix allowed); the first that does not parse
// fails the whole list with Config "Invalid peer '{text as given}': {cause}".
std::expected<std::vector<PeerAddress>, RaftError> parse_peer_addresses(
    std::span<const std::string> texts, bool tls);

// A host whose first 7 bytes, ASCII letters lowered (no locale), are "witness".
bool is_witness_host(std::string_view host);
ZonePeerInfo to_zone_peer(const PeerAddress& address);

// True (and a warning) when the address's endpoint, without its leading "https://" then "http://"
// prefixes, is exactly this node's advertised address.
bool is_self_peer(const PeerAddress& address, std::string_view self_address);

// This node among a zone's given peers: its own id, or its advertised address.
bool designates_self(const PeerAddress& address, std::uint64_t own_node_id,
                     std::string_view self_address);

// ---- rows the zone manager writes into a zone ----

inline constexpr std::string_view kLinksCountKey = "__i_links_count__";
inline constexpr std::int32_t kEntryRegular = 0;
inline constexpr std::int32_t kEntryDir = 1;
inline constexpr std::int32_t kEntryMount = 2;

// A metadata row with only path, entry type, zone id and target zone id set.
std::string make_entry_row(std::string_view path, std::int32_t entry_type,
                           std::string_view zone_id, std::string_view target_zone_id);

Command entry_row_command(std::string key, std::string value);
Command links_count_command(std::uint64_t delta);

// What a proposal of an entry row answered, as success or RaftError.
std::expected<void, RaftError> entry_row_outcome(std::expected<CommandResult, RaftError> answer);
// What an increment of the links counter answered: the new count when the reply carries one.
std::expected<std::optional<std::uint64_t>, RaftError> links_count_outcome(
    std::expected<CommandResult, RaftError> answer);

// The rows of a metadata listing that decode, at most `limit` of them when `limit` >= 1.
std::vector<FileMetadata> decode_metadata_listing(
    std::span<const std::pair<std::string, std::string>> entries, std::int32_t limit);

}  // namespace torvi::raft
