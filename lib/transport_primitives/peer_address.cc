/*
 * Turns address text into PeerAddress values and back into host:port strings, and derives node ids
 * from host names. The parser trims the text, drops a scheme, takes off an optional id, splits
 * host from port and checks both, then rebuilds the endpoint through format_host_port; the
 * operator list sends each non-empty piece down the same path. Its errors quote the trimmed input,
 * whereas split_host_port reports failure through an empty host or port 0. No state is kept
 * between calls.
 */
#include "lib/transport_primitives/peer_address.h"

#include <charconv>
#include <optional>

#include "lib/crypto/sha256.h"
#include "lib/transport_primitives/unicode_trim.h"

namespace torvi::transport_primitives {
namespace {

std::string q(std::string_view s) { return "'" + std::string(s) + "'"; }

TransportError bad(std::string text) { return TransportError::invalid_address(std::move(text)); }

// An optional "+", then decimal digits only, no larger than `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // A lone "+" ends here too, since its sign is already taken off.
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + digit against max without computing it, so nothing wraps. With max 65535 and
    // v 6553, digit 5 gives a bound of 6553 and passes, while digit 6 gives 6552 and is refused.
    // max must be at least 9, or max - digit could wrap.
    if (v > (max - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// Zero passes here: parse refuses it with its own message, and split_host_port returns it as its
// mark for no usable port.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  auto v = parse_unsigned(s, 65535);
  if (!v) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

}  // namespace

std::expected<PeerAddress, TransportError> PeerAddress::parse(std::string_view text, bool use_tls,
                                                              bool allow_node_id) {
  // input stays whole for the error texts while rest shrinks; both are views into the caller's
  // text.
  const std::string_view input = trim_unicode_whitespace(text);
  std::string_view rest = input;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  }

  std::optional<std::uint64_t> node_id;
  if (const std::size_t at = rest.find('@'); at != std::string_view::npos) {
    const std::string_view id_text = rest.substr(0, at);
    const std::string_view after = rest.substr(at + 1);
    if (!allow_node_id) {
      return std::unexpected(bad(
          "peer address " + q(input) + " uses the legacy 'id@host:port' form (id=" + q(id_text) +
          "); pass just 'host:port' (e.g. " + q(after) +
          ").  Peer node_id is opaque + random per boot \u2014 the transport layer learns it from "
          "the first inbound raft message via learn_peer_address; carrying an explicit id in the "
          "operator-facing address book had no protocol purpose."));
    }
    // The id is not trimmed, so a space next to the '@' makes it invalid.
    node_id = parse_unsigned(id_text, UINT64_MAX);
    if (!node_id) {
      return std::unexpected(bad("invalid node id in " + q(input) + ": " + q(id_text)));
    }
    if (*node_id == 0) return std::unexpected(bad("node id must be non-zero in " + q(input)));
    rest = after;
  }

  std::string_view host_text;
  std::string_view port_text;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']', 1);
    if (close == std::string_view::npos) {
      return std::unexpected(bad("missing closing ']' in " + q(input)));
    }
    // The size test comes first, so that "[::1]", which ends at its bracket, is never indexed past
    // the end.
    if (close + 1 >= rest.size() || rest[close + 1] != ':') {
      return std::unexpected(bad("expected ':port' after host in " + q(input)));
    }
    // In "[::1]:2126" the bracket closes at index 4: the host is the 3 characters from 1, the port
    // starts at 6.
    host_text = rest.substr(1, close - 1);
    port_text = rest.substr(close + 2);
  } else {
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) {
      return std::unexpected(bad("expected 'host:port', got " + q(input)));
    }
    host_text = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
    // The split is at the last colon, so "::1:2126" leaves "::1" here; a colon still in the host
    // means the split was a guess.
    if (host_text.find(':') != std::string_view::npos) {
      return std::unexpected(bad("IPv6 addresses must be bracketed: " + q(input)));
    }
  }

  // Only the host is trimmed, inside brackets as well; a space before the port digits fails in
  // parse_port.
  const std::string_view host = trim_unicode_whitespace(host_text);
  if (host.empty()) return std::unexpected(bad("host cannot be empty: " + q(input)));
  const auto port = parse_port(port_text);
  if (!port) return std::unexpected(bad("invalid port in " + q(input) + ": " + q(port_text)));
  if (*port == 0) return std::unexpected(bad("port must be 1-65535 in " + q(input)));

  PeerAddress out;
  out.host = std::string(host);
  out.port = *port;
  out.node_id = node_id ? *node_id : hostname_to_node_id(host);
  // Built from the checked parts, not the input: "+80" becomes "80", and an IPv6 host gets its
  // brackets back.
  out.endpoint = std::string(use_tls ? "https" : "http") + "://" + format_host_port(host, *port);
  return out;
}

std::expected<std::vector<PeerAddress>, TransportError> PeerAddress::parse_peer_list_operator(
    std::string_view list, bool use_tls) {
  std::vector<PeerAddress> out;
  std::size_t start = 0;
  // A missing comma is clamped to the list's size, so start becomes size + 1 after the last piece
  // and ends the loop. start == size, after a trailing comma, gives one more empty piece, which is
  // skipped.
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string_view piece = trim_unicode_whitespace(list.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    auto peer = parse(piece, use_tls, false);
    if (!peer) return std::unexpected(std::move(peer.error()));
    out.push_back(std::move(*peer));
  }
  return out;
}

std::string PeerAddress::grpc_target() const {
  if (!host.empty()) return format_host_port(host, port);
  std::string_view e = endpoint;
  while (e.starts_with("http://")) e.remove_prefix(7);
  while (e.starts_with("https://")) e.remove_prefix(8);
  return std::string(e);
}

bool PeerAddress::written_as(std::string_view text, bool use_tls) const {
  if (host.empty() || port == 0) return false;
  // Only hosts that parse leaves as they are: no scheme, id, brackets or spaces to take off.
  for (const char c : host) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_' || c == ':';
    if (!plain) return false;
  }
  const std::string_view scheme = use_tls ? "https://" : "http://";
  const std::string_view e = endpoint;
  // The fields are public and may disagree, so the text must match the endpoint here and then,
  // piece by piece, the host and port below.
  if (!e.starts_with(scheme) || e.substr(scheme.size()) != text) return false;
  const bool v6 = host.find(':') != std::string::npos;
  std::string_view rest = text;
  if (v6 && !rest.starts_with('[')) return false;
  if (v6) rest.remove_prefix(1);
  if (!rest.starts_with(host)) return false;
  rest.remove_prefix(host.size());
  if (v6 && !rest.starts_with(']')) return false;
  if (v6) rest.remove_prefix(1);
  if (!rest.starts_with(':')) return false;
  rest.remove_prefix(1);
  // A 16-bit port has at most 5 digits, so to_chars cannot run out of room; it writes no sign or
  // leading zero.
  char digits[8];
  const auto written = std::to_chars(digits, digits + sizeof digits, port);
  return rest == std::string_view(digits, static_cast<std::size_t>(written.ptr - digits));
}

std::string format_host_port(std::string_view host, std::uint16_t port) {
  // A bracket at either end leaves the host as written, so brackets are never doubled.
  const bool bare_v6 = host.find(':') != std::string_view::npos && !host.starts_with('[') &&
                       !host.ends_with(']');
  if (bare_v6) return "[" + std::string(host) + "]:" + std::to_string(port);
  return std::string(host) + ":" + std::to_string(port);
}

std::pair<std::string, std::uint16_t> split_host_port(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return {"", 0};
  const std::string_view before = text.substr(0, colon);
  // Any IPv6 text, bracketed or not, still has a colon here and yields no address.
  if (before.find(':') != std::string_view::npos) return {"", 0};
  const auto port = parse_port(text.substr(colon + 1));
  return {std::string(trim_unicode_whitespace(before)), port.value_or(0)};
}

std::uint64_t hostname_to_node_id(std::string_view host) {
  const auto digest = crypto::sha256(host);
  std::uint64_t id = 0;
  // Byte 7 goes in first and byte 0 last, which leaves the first digest byte lowest whatever the
  // machine's byte order.
  for (int i = 7; i >= 0; --i) id = (id << 8) | digest[static_cast<std::size_t>(i)];
  // Zero is kept out because parse refuses it as a node id.
  return id == 0 ? 1 : id;
}

}  // namespace torvi::transport_primitives
