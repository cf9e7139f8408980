/*
 * Stateless helpers that turn peer texts into addresses and listed records, build the commands for
 * entry rows and the links counter, and translate the replies into a plain result or a RaftError.
 * Parsed addresses feed to_zone_peer and the two self tests. On the write side, the bytes from
 * make_entry_row can go into entry_row_command, whose reply entry_row_outcome reads;
 * links_count_command and links_count_outcome pair up the same way. The only side effect is the
 * warning is_self_peer logs on a match.
 */
#include "raft/zone_helpers.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "lib/transport_primitives/unicode_trim.h"
#include "raft/proto/messages.h"

namespace torvi::raft {

std::expected<std::vector<PeerAddress>, RaftError> parse_peer_addresses(
    std::span<const std::string> texts, bool tls) {
  std::vector<PeerAddress> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    auto parsed =
        PeerAddress::parse(transport_primitives::trim_unicode_whitespace(text), tls, true);
    // Quotes the text before trimming, so stray spaces stay visible in the message. Addresses
    // parsed so far are dropped with `out`.
    if (!parsed) {
      return std::unexpected(
          RaftError::config(fmt::format("Invalid peer '{}': {}", text, parsed.error().to_string())));
    }
    out.push_back(std::move(*parsed));
  }
  return out;
}

bool is_witness_host(std::string_view host) {
  constexpr std::string_view kWord = "witness";
  // Must come before the loop, which reads host[0] to host[6] without a bounds check.
  if (host.size() < kWord.size()) return false;
  for (std::size_t i = 0; i < kWord.size(); ++i) {
    char c = host[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWord[i]) return false;
  }
  return true;
}

ZonePeerInfo to_zone_peer(const PeerAddress& address) {
  return {address.host, address.endpoint, address.node_id, is_witness_host(address.host)};
}

bool is_self_peer(const PeerAddress& address, std::string_view self_address) {
  std::string_view e = address.endpoint;
  while (e.starts_with("https://")) e.remove_prefix(8);
  while (e.starts_with("http://")) e.remove_prefix(7);
  if (e != self_address) return false;
  spdlog::warn(
      "torvi_raft::distributed_coordinator: peer address book contains self — excluding it; self "
      "joins via bootstrap / AddNode-on-leader, not the address book. A stale self-entry is "
      "filtered, not fatal. self_address={}",
      self_address);
  return true;
}

bool designates_self(const PeerAddress& address, std::uint64_t own_node_id,
                     std::string_view self_address) {
  if (address.node_id == own_node_id) return true;
  // An id match above returns without the warning. The empty test is needed because an endpoint
  // with nothing left after its prefixes would equal an empty own address.
  return !self_address.empty() && is_self_peer(address, self_address);
}

std::string make_entry_row(std::string_view path, std::int32_t entry_type,
                           std::string_view zone_id, std::string_view target_zone_id) {
  FileMetadata row;
  row.set_path(std::string(path));
  row.set_entry_type(entry_type);
  row.set_zone_id(std::string(zone_id));
  row.set_target_zone_id(std::string(target_zone_id));
  return proto::encode_file_metadata(row);
}

Command entry_row_command(std::string key, std::string value) {
  return Command::SetMetadata{std::move(key), ByteString(value.begin(), value.end())};
}

Command links_count_command(std::uint64_t delta) {
  return Command::IncrementCounter{std::string(kLinksCountKey), static_cast<std::int64_t>(delta)};
}

std::expected<void, RaftError> entry_row_outcome(std::expected<CommandResult, RaftError> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  // A Value reply also counts as success; its bytes are ignored.
  if (answer->get_if<CommandResult::Success>() || answer->get_if<CommandResult::Value>()) return {};
  if (const auto* e = answer->get_if<CommandResult::Error>()) {
    return std::unexpected(RaftError::raft(e->text));
  }
  return std::unexpected(
      RaftError::invalid_state("unexpected propose result: " + answer->debug_string()));
}

std::expected<std::optional<std::uint64_t>, RaftError> links_count_outcome(
    std::expected<CommandResult, RaftError> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  // An empty optional means the write went through but the count is unknown, which differs from a
  // count of 0.
  if (answer->get_if<CommandResult::Success>()) return std::optional<std::uint64_t>{};
  if (const auto* v = answer->get_if<CommandResult::Value>()) {
    if (v->bytes.empty()) return std::optional<std::uint64_t>{};
    if (v->bytes.size() != 8) {
      return std::unexpected(RaftError::invalid_state("invalid counter value encoding"));
    }
    std::uint64_t n = 0;
    // Big-endian: a tail of 1, 2 after six zero bytes gives 1 * 256 + 2 = 258. The size check
    // above keeps the shifts from pushing bits out.
    for (std::uint8_t b : v->bytes) n = (n << 8) | b;
    return std::optional<std::uint64_t>{n};
  }
  if (const auto* e = answer->get_if<CommandResult::Error>()) {
    return std::unexpected(RaftError::raft(e->text));
  }
  return std::unexpected(
      RaftError::invalid_state("unexpected counter result: " + answer->debug_string()));
}

std::vector<FileMetadata> decode_metadata_listing(
    std::span<const std::pair<std::string, std::string>> entries, std::int32_t limit) {
  std::vector<FileMetadata> out;
  for (const auto& [key, bytes] : entries) {
    // Counts decoded rows, not entries read, so a row that fails to decode uses up none of the
    // limit. Testing limit >= 1 first keeps a negative limit from becoming a huge size_t.
    if (limit >= 1 && out.size() >= static_cast<std::size_t>(limit)) break;
    auto row = proto::decode_message<FileMetadata>(bytes);
    if (row) out.push_back(std::move(*row));
  }
  return out;
}

}  // namespace torvi::raft
