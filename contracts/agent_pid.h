#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace torvi::contracts {

// The process id of an external agent: "4242" without a generation, "4242.3" with one.
std::string encode_agent_pid(std::int64_t host_pid, std::optional<std::uint32_t> generation);

}  // namespace torvi::contracts
