/*
 * Works out which host:port a node tells its peers to dial and turns down addresses that could not
 * work. There are two routes. At boot, the candidate comes from the flag or from the host name and
 * bind port, and is judged against facts about the peers that the caller passes in. For a recorded
 * address, the flags and what the data directory remembers are tried in order, and only the
 * address's form is judged, not the peers. Refusals return as CliError inside std::expected, while
 * doubtful but permitted boot addresses pass with a logged warning. Nothing is kept between calls.
 */
#include "profiles/cluster/self_address.h"

#include <cstdlib>
#include <string_view>

#include "lib/wire/utf8.h"
#include "profiles/cluster/daemon.h"
#include "profiles/cluster/data_dir_lock.h"
#include "profiles/cluster/endpoints.h"
#include "profiles/cluster/logging.h"
#include "profiles/cluster/node_guard.h"
#include "profiles/cluster/text.h"

namespace torvi::profile::cluster {

namespace {


// Brackets go so that "[::1]" and "::1" compare alike in the host checks below. Every leading '['
// and trailing ']' is removed, balanced or not.
std::string strip_brackets(std::string_view h) {
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  return std::string(h);
}

// Tests shape, not value: exactly four non-empty runs of digits split by dots. "10.0.0" ends with
// parts at 3 and fails, and "10..0.5" fails at its empty second part.
bool looks_like_ipv4(std::string_view h) {
  int parts = 0;
  for (;;) {
    const auto dot = h.find('.');
    // When no dot is left, find gives npos and substr takes the whole rest, so the last part is
    // checked before the loop ends.
    const auto part = h.substr(0, dot);
    if (part.empty()) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    h.remove_prefix(dot + 1);
  }
  return parts == 4;
}

constexpr std::string_view kNoPort = "has no :port — peers cannot dial it.";
constexpr std::string_view kWildcard = "binds a wildcard address peers cannot dial.";
constexpr std::string_view kLoopback =
    "is a loopback address a peer on another machine cannot reach.";
constexpr std::string_view kBareName =
    "is a bare hostname that does not resolve across an overlay (Tailscale/VPN).";

CliError refusal(const std::string& candidate, std::string_view detail) {
  return CliError{"refusing to boot: advertise self_address `" + candidate + "` " +
                      std::string(detail) +
                      " Set --advertise-addr to this machine's overlay/network IP (e.g. its "
                      "Tailscale 100.x address) with an explicit :port.",
                  {}};
}

}  // namespace

std::optional<std::string> process_env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !wire::is_valid_utf8(v)) return std::nullopt;
  // Copied because getenv returns a pointer into the environment, which a later setenv may change.
  return std::string(v);
}

bool has_non_loopback_peer(const std::vector<transport_primitives::PeerAddress>& peers) {
  for (const auto& p : peers) {
    const std::string text = std::to_string(p.node_id) + "@" + p.grpc_target();
    std::string_view addr = text;
    // Drops the node id prefix so that only host:port is left to split.
    if (const auto at = addr.rfind('@'); at != std::string_view::npos) addr.remove_prefix(at + 1);
    const auto colon = addr.rfind(':');
    // Without a colon there is no host part to split off, so such a peer does not count as
    // non-loopback.
    if (colon == std::string_view::npos) continue;
    if (!is_loopback_host(strip_brackets(addr.substr(0, colon)))) return true;
  }
  return false;
}

// Checks run from certain failure to mere doubt: missing port, wildcard, loopback, dotted or IPv6
// host, bare name. Each step relies on the earlier ones having returned, so the bare-name rules at
// the end see only hosts with neither a dot nor a colon.
std::expected<std::string, CliError> resolve_self_address(
    const std::optional<std::string>& advertise_addr, const std::string& hostname,
    std::uint16_t bind_port, bool non_loopback_peer, std::size_t peer_count,
    const EnvLookup& env) {
  std::string candidate;
  if (advertise_addr && !trim_ws(*advertise_addr).empty()) {
    candidate = std::string(trim_ws(*advertise_addr));
  } else {
    candidate = hostname + ":" + std::to_string(bind_port);
  }
  // The last colon is the split point, so "[fd00::1]:2126" yields the host "fd00::1" once its
  // brackets are stripped.
  const auto colon = candidate.rfind(':');
  if (colon == std::string::npos) {
    // With no peers nobody has to dial the address, so a single node may boot without a port, and
    // likewise with a wildcard below.
    if (peer_count == 0) return candidate;
    return std::unexpected(refusal(candidate, kNoPort));
  }
  const std::string host = strip_brackets(std::string_view(candidate).substr(0, colon));
  if (host.empty() || host == "::" || host == "0.0.0.0") {
    if (peer_count == 0) return candidate;
    return std::unexpected(refusal(candidate, kWildcard));
  }
  if (is_loopback_host(host)) {
    // Loopback is refused only when some peer is elsewhere; peers on the same machine can still
    // use it.
    if (non_loopback_peer) return std::unexpected(refusal(candidate, kLoopback));
    return candidate;
  }
  const bool ipv4 = looks_like_ipv4(host);
  const bool dotted = host.find('.') != std::string::npos;
  if (dotted || host.find(':') != std::string::npos || ipv4) {
    if (dotted && !ipv4 && non_loopback_peer) {
      logging::logger("torvid_cluster")
          ->warn(
              "advertise self_address is a hostname; if peers reach this node via an overlay "
              "(Tailscale/VPN), set --advertise-addr to the overlay IP — hostnames rarely "
              "resolve across overlays self_address={}",
              candidate);
    }
    return candidate;
  }
  if (!non_loopback_peer) return candidate;
  const auto allow = env("TORVI_ALLOW_HOSTNAME_ADVERTISE");
  // Only the exact values "true" and "1" count; "TRUE" or "yes" leaves the refusal in place.
  if (allow && (*allow == "true" || *allow == "1")) {
    logging::logger("torvid_cluster")
        ->warn(
            "{} — allowed by TORVI_ALLOW_HOSTNAME_ADVERTISE=1; it MUST resolve for EVERY peer "
            "(e.g. Docker/k8s service DNS), else the zone silently wedges at an unreachable "
            "address self_address={}",
            kBareName, candidate);
    return candidate;
  }
  return std::unexpected(CliError{
      "refusing to boot: advertise self_address `" + candidate + "` " + std::string(kBareName) +
          " Set --advertise-addr to this machine's overlay/network IP (e.g. its Tailscale 100.x "
          "address) with an explicit :port — or, if it DOES resolve for every peer (Docker/k8s "
          "private DNS), set TORVI_ALLOW_HOSTNAME_ADVERTISE=1.",
      {}});
}

namespace {

// Why peers cannot dial `address` as written, or none.
std::optional<std::string> undialable_form(std::string_view address) {
  // In "[::1]" the last colon lies inside the brackets, and the text after it, "1]", contains ']',
  // which shows that it is not a port separator.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos ||
      address.substr(colon + 1).find(']') != std::string_view::npos) {
    return "it has no :port";
  }
  // value_or(0) folds an unreadable port and port 0 into one refusal.
  if (port_of(address).value_or(0) == 0) return "its port is not one a daemon can listen on";
  const std::string host = strip_brackets(address.substr(0, colon));
  if (host.empty() || host == "::" || host == "0.0.0.0")
    return "it names no host (a wildcard address)";
  return std::nullopt;
}

// host_name adds the environment variable hint, which helps only when the address came from the
// machine's host name.
CliError not_recordable(const std::string& command, std::string_view address,
                        const std::string& why, bool host_name) {
  return CliError{
      command + ": this node's address would be recorded as `" + std::string(address) +
          "`, which no peer can dial: " + why +
          ". Nothing was changed. Pass --advertise-addr with the address this node's peers dial "
          "(the one its daemon is given, e.g. --advertise-addr 192.0.2.10:2126)" +
          (host_name ? std::string(" — or, if the host name resolves to this node for every peer, "
                                   "set TORVI_ALLOW_HOSTNAME_ADVERTISE=1")
                     : std::string()),
      {}};
}

}  // namespace

std::expected<std::optional<std::string>, CliError> address_to_record(const std::string& command,
                                                                      const CommonArgs& args,
                                                                      const EnvLookup& env) {
  if (args.advertise_addr && !trim_ws(*args.advertise_addr).empty()) {
    // An address given on the command line is final: a bad one is refused here instead of falling
    // back to a remembered one the operator did not ask for.
    const std::string told(trim_ws(*args.advertise_addr));
    if (auto why = undialable_form(told))
      return std::unexpected(not_recordable(command, told, *why, false));
    return told;
  }
  // A remembered address that cannot be dialled is passed over, not refused, since the bind
  // address may still give a usable one.
  if (auto last = last_daemon_advertise_addr(args.data_dir); last && !undialable_form(*last))
    return *last;
  const std::optional<std::string> bind =
      args.bind_addr ? args.bind_addr : last_daemon_bind_addr(args.data_dir);
  // A bind address that dial_address_for_bind returns unchanged can be recorded as it stands; one
  // it rewrites goes on to the host-name rules.
  if (bind && dial_address_for_bind(*bind) == *bind) {
    if (auto why = undialable_form(*bind))
      return std::unexpected(not_recordable(command, *bind, *why, false));
    return *bind;
  }
  const auto allow = env("TORVI_ALLOW_HOSTNAME_ADVERTISE");
  // An empty optional here is success, not failure: it tells the caller to use the host-name
  // fallback.
  if (args.hostname || (allow && (*allow == "true" || *allow == "1"))) return std::nullopt;
  // This port only completes the address shown in the refusal; nothing is recorded with it.
  const std::uint16_t port = port_of(bind.value_or(effective_bind_addr(args))).value_or(2126);
  return std::unexpected(not_recordable(command,
                                        resolve_hostname(std::nullopt) + ":" + std::to_string(port),
                                        "no --advertise-addr was given, so it is this machine's "
                                        "host name, which peers may not resolve to this "
                                        "node, and a port its daemon may not listen on",
                                        true));
}

std::optional<std::string> unadvertised_warning(const std::optional<std::string>& advertise_addr,
                                                const std::string& bind,
                                                const std::string& self_address,
                                                bool cluster_node) {
  if (advertise_addr && !trim_ws(*advertise_addr).empty()) return std::nullopt;
  // Peers on this host dial a loopback node at the host name too, which may resolve to another
  // loopback address than the bound one (127.0.1.1 on Debian); serve-local is dialled by none.
  const bool loopback = is_loopback_bind(bind);
  if (loopback && !cluster_node) return std::nullopt;
  // A loopback bind has a concrete address to suggest. Otherwise the example pairs a documentation
  // address with the real bind port, or 2126 if none can be read.
  const std::string example = loopback
                                  ? dial_address_for_bind(bind)
                                  : "192.0.2.10:" + std::to_string(port_of(bind).value_or(2126));
  return "no --advertise-addr: peers are told to dial this node at self_address=" +
         logging::quoted(self_address) +
         " (the host name and the bind port); a peer that cannot resolve that name cannot reach "
         "it. Set "
         "--advertise-addr to an address every peer can dial, e.g. --advertise-addr " +
         example;
}

}  // namespace torvi::profile::cluster
