// The address a node advertises to its peers, and the guard that refuses one its peers cannot
// dial: a wildcard, a loopback address while some peer is on another machine, or a bare host
// name that rarely resolves across an overlay network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/transport_primitives/peer_address.h"
#include "profiles/cluster/args.h"
#include "profiles/cluster/error_report.h"

namespace torvi::profile::cluster {

// True when some peer's host is not a loopback host.
bool has_non_loopback_peer(const std::vector<transport_primitives::PeerAddress>& peers);

// Reads an environment variable; absent when unset or not UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
std::optional<std::string> process_env_utf8(const char* name);

// The advertised address: --advertise-addr trimmed when not blank, else "<host name>:<bind port>",
// accepted or refused as the guard decides.
std::expected<std::string, CliError> resolve_self_address(
    const std::optional<std::string>& advertise_addr, const std::string& hostname,
    std::uint16_t bind_port, bool non_loopback_peer, std::size_t peer_count,
    const EnvLookup& env = process_env_utf8);

// The address a `share` or `join` records as this node's in a zone (in rows it writes, in the
// zone's membership), settled before the command changes anything. In order: --advertise-addr;
// the --advertise-addr the last daemon of the data directory was given; --bind-addr, else the last
// daemon's bind address, when it names one host. None: the host-name fallback of
// resolve_self_address, allowed only when the operator named the host (--hostname) or allowed
// host names (TORVI_ALLOW_HOSTNAME_ADVERTISE). An address no peer can dial is refused, with why:
// one without a port (or port 0), a wildcard host, or the machine's host name taken because no
// address was given.
std::expected<std::optional<std::string>, CliError> address_to_record(
    const std::string& command, const CommonArgs& args, const EnvLookup& env = process_env_utf8);

// What a daemon says when it was not told how its peers reach it (--advertise-addr absent or
// blank) while it binds more than loopback, or binds loopback as a node other nodes dial
// (`cluster_node`: TLS on): the address it advertises instead, and how to set one. None otherwise.
std::optional<std::string> unadvertised_warning(const std::optional<std::string>& advertise_addr,
                                                const std::string& bind,
                                                const std::string& self_address, bool cluster_node);

}  // namespace torvi::profile::cluster
