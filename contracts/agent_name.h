// The rule for an agent's name: it names a certificate identity (torvi://agent/<name>), a key
// store entry and a directory of agent credentials, so it is one path element of plain
// characters.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace torvi::contracts {

inline constexpr std::size_t kAgentNameMaxLen = 64;

// 1 to 64 characters of [A-Za-z0-9._-], other than "." and "..".
std::expected<void, std::string> validate_agent_name(std::string_view name);

}  // namespace torvi::contracts
