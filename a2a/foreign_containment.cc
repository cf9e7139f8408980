#include "a2a/foreign_containment.h"

#include "a2a/path_form.h"
#include "contracts/operation_context.h"
#include "kernel/kernel/kernel.h"

namespace torvi::a2a {

std::expected<void, kernel::KernelError> ForeignAgentContainment::check(
    std::string_view path, kernel::Access access, const contracts::OperationContext& caller) {
  if (!caller.foreign_trust_domain) return {};
  const std::string canonical = canonical_path(path);
  // The kernel asks with Append only for a write into a stream that exists; reading a mailbox
  // would let a foreign caller read every local agent's messages, and creating, removing or
  // renaming one is no delivery.
  if (access == kernel::Access::Append && is_mailbox_path(canonical) &&
      !canonical.starts_with("/proc/")) {
    return {};
  }
  return std::unexpected(kernel::KernelError::permission_denied(
      "foreign agent (trust domain '" + *caller.foreign_trust_domain +
      "') is confined to its '*/chat-with-me' mailbox; '" + std::string(path) +
      "' is out of scope"));
}

void install_foreign_agent_containment(const std::shared_ptr<kernel::Kernel>& kernel) {
  kernel->set_permission_provider(std::make_shared<ForeignAgentContainment>());
}

}  // namespace torvi::a2a
