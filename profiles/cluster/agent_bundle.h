// An agent's credentials as one directory an operator can hand over:
// <data_dir>/agents/<name>/{agent.pem, agent-key.pem, ca.pem}.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace torvi::profile::cluster {

// Writes (or replaces) the three files; the key is private (0600), the directory 0700. The name
// must be a valid agent name, so the bundle never lands outside <data_dir>/agents.
std::expected<std::filesystem::path, std::string> write_agent_bundle(
    const std::filesystem::path& data_dir, std::string_view agent_name, std::string_view cert_pem,
    std::string_view key_pem, std::string_view ca_pem);

}  // namespace torvi::profile::cluster
