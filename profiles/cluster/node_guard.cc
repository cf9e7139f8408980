/*
 * Holds two independent checks: whether a caller's certificate makes it a node of this cluster,
 * and whether a host text means the local machine. Both refuse by default: input that fits no
 * accepted form ends in an error or in false.
 */
#include "profiles/cluster/node_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "transport/peer_identity.h"

namespace torvi::profile::cluster {

std::expected<void, std::string> require_node_caller(
    const std::optional<std::vector<std::uint8_t>>& caller_cert_der, std::string_view operation,
    std::span<const std::uint8_t> cluster_ca_der) {
  const std::string op(operation);
  if (!caller_cert_der) return std::unexpected(op + " requires an mTLS client certificate");
  // Parsed apart from the classification below because the refusal needs a display name even for a
  // certificate that the cluster CA did not sign.
  auto named = transport::from_der(*caller_cert_der);
  if (!named) return std::unexpected(op + ": client certificate did not parse");
  // Only the cluster's own CA vouches for nodes; no foreign anchor is consulted here.
  auto trusted = transport::classify_peer_cert(*caller_cert_der, cluster_ca_der, {});
  if (trusted && trusted->node_id && !trusted->agent_name) return {};
  return std::unexpected(op + " is a node-only operation; caller " + named->display_id() +
                         " is not a cluster node");
}

bool is_loopback_host(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  // Nine is the length of "localhost", so the index below stays within both texts.
  if (host.size() == 9) {
    bool local = true;
    for (std::size_t i = 0; i < 9; ++i) {
      char c = host[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      local = local && c == "localhost"[i];
    }
    if (local) return true;
  }
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  return false;
}

}  // namespace torvi::profile::cluster
