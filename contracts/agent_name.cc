/*
 * Tests the length, the two dot names and each character, and gives one fixed error text for any
 * failure.
 */
#include "contracts/agent_name.h"

namespace torvi::contracts {

std::expected<void, std::string> validate_agent_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= kAgentNameMaxLen && name != "." && name != "..";
  for (char c : name) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '_' || c == '-');
  }
  if (ok) return {};
  // The 64 is literal text here and has to change together with kAgentNameMaxLen.
  return std::unexpected(std::string(
      "invalid agent name: expected 1 to 64 characters of A-Z, a-z, 0-9, '.', '_' and '-', "
      "other than \".\" and \"..\""));
}

}  // namespace torvi::contracts
