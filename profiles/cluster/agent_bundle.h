// An agent's credentials as one directory an operator can hand over:
// <data_dir>/agents/<name>/{agent.pem, agent-key.pem, ca.pem}.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "profiles/cluster/error_report.h"

namespace torvi::profile::cluster {

// Writes (or replaces) the three files; the key is private (0600), the directory 0700. The name
// must be a valid agent name, so the bundle never lands outside <data_dir>/agents.
std::expected<std::filesystem::path, std::string> write_agent_bundle(
    const std::filesystem::path& data_dir, std::string_view agent_name, std::string_view cert_pem,
    std::string_view key_pem, std::string_view ca_pem);

// The certificate of the bundle <data_dir>/agents/<name>/ and its serial, for a revocation. A
// missing bundle is refused with where the revocation can run: on the node whose `auth mint`
// wrote it.
struct AgentBundleCert {
  std::filesystem::path path;
  std::string cert_pem;
  std::vector<std::uint8_t> serial;
};
std::expected<AgentBundleCert, CliError> read_agent_bundle_cert(
    const std::filesystem::path& data_dir, const std::string& name);

}  // namespace torvi::profile::cluster
