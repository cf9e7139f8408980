#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace torvi::contracts {

// The process id of an external agent: "4242" without a local id, "4242.3" with one. The local
// id keeps all 64 bits, so ids that differ only above bit 31 never name the same process.
std::string encode_agent_pid(std::int64_t host_pid, std::optional<std::uint64_t> local_id);

}  // namespace torvi::contracts
