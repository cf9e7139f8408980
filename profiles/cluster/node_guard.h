// Who may call the daemon's administrative operations, and which host texts name this machine.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torvi::profile::cluster {

// Succeeds only for a caller whose client certificate is a node certificate signed by the
// cluster CA (`cluster_ca_der`). A node certificate of another cluster, an agent's, or one that
// names no one is refused with the caller's display form; no certificate, or one that does not
// parse, is refused too. The texts name `operation` (e.g. "MintKey").
std::expected<void, std::string> require_node_caller(
    const std::optional<std::vector<std::uint8_t>>& caller_cert_der, std::string_view operation,
    std::span<const std::uint8_t> cluster_ca_der);

// "localhost" in any case, an IPv4 address 127.x.y.z, or ::1; brackets around the text are
// ignored. A text with a port is not an address and answers false.
bool is_loopback_host(std::string_view host);

}  // namespace torvi::profile::cluster
