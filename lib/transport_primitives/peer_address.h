// Peer addresses as operators and membership records write them, their gRPC targets, and node ids
// derived from host names. Pure functions: no name resolution, no I/O.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/transport_primitives/transport_error.h"

namespace torvi::transport_primitives {

struct PeerAddress {
  std::string host;       // without the brackets of an IPv6 address
  std::uint16_t port = 0;
  std::uint64_t node_id = 0;  // never 0 in a parsed value
  std::string endpoint;   // "https://host:port" or "http://host:port"

  // `use_tls` alone chooses the endpoint's scheme; a written scheme is dropped. `allow_node_id`
  // accepts the legacy "id@host:port" form (only inside the zone manager, never from operators).
  static std::expected<PeerAddress, TransportError> parse(std::string_view text, bool use_tls,
                                                          bool allow_node_id);
  // A comma-separated operator list; empty pieces are skipped; the first bad entry fails it all.
  static std::expected<std::vector<PeerAddress>, TransportError> parse_peer_list_operator(
      std::string_view list, bool use_tls);

  std::string grpc_target() const;

  // True only when `text` is this address written plainly ("host:port", "[v6]:port") under the
  // scheme `use_tls` picks, so that parse(text, use_tls, ...) would give back this host, port and
  // endpoint. Allocates nothing: a cheap check for an address that is heard again and again. False
  // says nothing (a text parse would still accept).
  bool written_as(std::string_view text, bool use_tls) const;

  bool operator==(const PeerAddress&) const = default;
};

// "host:port", or "[host]:port" for a bare IPv6 host.
std::string format_host_port(std::string_view host, std::uint16_t port);

// Host and port of a membership-record address; an empty host or port 0 means no usable address.
std::pair<std::string, std::uint16_t> split_host_port(std::string_view text);

// The first 8 bytes of SHA-256 of the host, little-endian; 0 becomes 1.
std::uint64_t hostname_to_node_id(std::string_view host);

}  // namespace torvi::transport_primitives
