#include "contracts/agent_pid.h"

namespace torvi::contracts {

std::string encode_agent_pid(std::int64_t host_pid, std::optional<std::uint32_t> generation) {
  std::string out = std::to_string(host_pid);
  if (generation) {
    out += '.';
    out += std::to_string(*generation);
  }
  return out;
}

}  // namespace torvi::contracts
