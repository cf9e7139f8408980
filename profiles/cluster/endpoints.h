// How a node's addresses follow from its one data-plane address, and how an operator command on
// this host finds daemons: the daemon of its data directory (running, or the one that ran last),
// the TLS material it calls them with, and the daemons that may hold the cluster CA. The commands
// that call daemons (`auth`, `foreign-ca`, `remove-voter`) take these answers from here, looked
// up once per command (`reach_of`).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/transport_primitives/tls.h"
#include "profiles/cluster/args.h"
#include "profiles/cluster/data_dir_lock.h"
#include "profiles/cluster/error_report.h"

namespace torvi::profile::cluster {

// The port of an address: the text after the last ":" as a 16-bit decimal ("+" accepted).
std::optional<std::uint16_t> port_of(std::string_view addr);

// The address the node server binds: --bind-addr unchanged; else 0.0.0.0 with the port of
// --advertise-addr when it parses; else 0.0.0.0:2126.
std::string effective_bind_addr(const CommonArgs& args);

// The address a client on this host dials for a daemon bound to `bind_addr`: a wildcard bind is
// reached on loopback.
std::string dial_address_for_bind(const std::string& bind_addr);

// The enrollment listener of a peer: the same host with the data-plane port plus one.
std::expected<std::string, CliError> enroll_port_addr(std::string_view addr);

// The port of the bind address, 2126 when it does not parse.
std::uint16_t bind_port(const CommonArgs& args);

// enroll_port_addr of the effective bind address.
std::expected<std::string, CliError> effective_enroll_addr(const CommonArgs& args);

// What a command knows of the daemons it may call, from its options and the data directory.
struct DaemonReach {
  bool node_cert = false;  // TLS on and tls/node.pem present: daemons are called with it
  bool ca_key = false;     // tls/ca-key.pem present: this is the CA holder's data directory
  std::optional<DataDirHolder> holder;  // what holds the data directory now
  // "https://" and the dial address of this data directory's daemon: the address given
  // (--bind-addr, else --advertise-addr's port), else the one its running daemon recorded, else
  // the one its last daemon recorded, else the default port. None when that has no port.
  std::optional<std::string> local_endpoint;
};
DaemonReach reach_of(const CommonArgs& args);

// reach_of(args).local_endpoint.
std::optional<std::string> self_daemon_endpoint(const CommonArgs& args);

struct NodeTls {
  std::string node_cert_pem;
  std::string node_key_pem;
  std::string ca_pem;
  // The client side of mutual TLS with this node's identity.
  transport_primitives::TlsConfig config() const { return {node_cert_pem, node_key_pem, ca_pem}; }
};
// tls/node.pem, tls/node-key.pem and tls/ca.pem of the data directory, read in that order.
std::expected<NodeTls, CliError> load_node_tls(const std::filesystem::path& data_dir);

struct LocalDaemonTarget {
  std::string endpoint;
  NodeTls tls;
};
std::expected<LocalDaemonTarget, CliError> local_daemon_target(const CommonArgs& args,
                                                               const DaemonReach& reach);
std::expected<LocalDaemonTarget, CliError> local_daemon_target(const CommonArgs& args);

// --peers (trimmed, empty pieces dropped) then the identity file's peers not yet listed, as
// https endpoints in that order.
std::expected<std::vector<std::string>, CliError> founder_candidate_endpoints(
    const CommonArgs& args);

// Where this node looks for the founder (the CA holder): --peers as given, else the peers its
// identity file recorded when it joined (a node resumed without --peers), comma-separated.
std::string founder_peers(const CommonArgs& args);

// Where the CA holder may be, most current first: the members' addresses as the zones hold them
// now (committed, learned after any move), then those recorded or given (the identity file,
// --peers). Bare host:port, each once; `self` and what has no port are left out. The revocation
// refresh asks the enrollment listeners of these, the operator commands their node servers.
std::vector<std::string> ca_holder_addresses(const std::vector<std::string>& committed,
                                             const std::vector<std::string>& recorded, std::string_view self);

// The daemons a request for the CA holder goes to, in order: this data directory's own, then
// the members its daemon knows now (`committed`, as the daemon answered), then the founder
// candidates, each once, as https endpoints.
std::expected<std::vector<std::string>, CliError> ca_holder_candidates(const CommonArgs& args,
                                                                       const DaemonReach& reach,
                                                                       const std::vector<std::string>& committed = {});

// A path as one word of a shell command line: as it is when it needs no quoting.
std::string shell_word(const std::string& text);

// The options a command run on this node's behalf (the `remove-voter` line of a warning) needs to
// find the node's files, each with a leading blank: " --data-dir <dir>" (the node's certificate is
// under it), left out for the default directory unless `name_default`, then " --no-tls" when the
// node has no certificate.
std::string node_command_options(const std::filesystem::path& data_dir, bool name_default = true);
// node_command_options for the lines a daemon (or a command that brings zones up) logs: the
// default directory is left out, any other is named as an absolute path, since the log is read
// from anywhere.
std::string logged_node_command_options(const std::filesystem::path& data_dir);

// The identity directory in effect: --identity-dir, else the platform default.
std::filesystem::path identity_dir_of(const CommonArgs& args);

// Reads a whole file; the error is the system's reason.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

}  // namespace torvi::profile::cluster
