// The addresses a node derives from its one data-plane address: the enrollment listener's, the
// endpoint through which commands on this host reach the running daemon with its TLS material,
// and the CA-holding daemons an agent-certificate request may be sent to.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profiles/cluster/args.h"
#include "profiles/cluster/error_report.h"

namespace torvi::profile::cluster {

// The enrollment listener of a peer: the same host with the data-plane port plus one.
std::expected<std::string, CliError> enroll_port_addr(std::string_view addr);

// The port of the bind address, 2126 when it does not parse.
std::uint16_t bind_port(const CommonArgs& args);

// enroll_port_addr of the effective bind address.
std::expected<std::string, CliError> effective_enroll_addr(const CommonArgs& args);

// "https://127.0.0.1:<bind port>", whatever the bind host; none when the port does not parse.
std::optional<std::string> self_daemon_endpoint(const CommonArgs& args);

struct NodeTls {
  std::string node_cert_pem;
  std::string node_key_pem;
  std::string ca_pem;
};
// tls/node.pem, tls/node-key.pem and tls/ca.pem of the data directory, read in that order.
std::expected<NodeTls, CliError> load_node_tls(const std::filesystem::path& data_dir);

struct LocalDaemonTarget {
  std::string endpoint;
  NodeTls tls;
};
std::expected<LocalDaemonTarget, CliError> local_daemon_target(const CommonArgs& args);

// --peers (trimmed, empty pieces dropped) then the identity file's peers not yet listed, as
// https endpoints in that order.
std::expected<std::vector<std::string>, CliError> founder_candidate_endpoints(
    const CommonArgs& args);

// The identity directory in effect: --identity-dir, else the platform default.
std::filesystem::path identity_dir_of(const CommonArgs& args);

// Reads a whole file; the error is the system's reason.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

}  // namespace torvi::profile::cluster
