/*
 * Writes both numbers in decimal, joined by a dot; a local id of 0 still counts, giving 4242.0.
 */
#include "contracts/agent_pid.h"

namespace torvi::contracts {

std::string encode_agent_pid(std::int64_t host_pid, std::optional<std::uint64_t> local_id) {
  std::string out = std::to_string(host_pid);
  if (local_id) {
    out += '.';
    out += std::to_string(*local_id);
  }
  return out;
}

}  // namespace torvi::contracts
