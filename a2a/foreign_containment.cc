#include "a2a/foreign_containment.h"

#include "a2a/mailbox_stamping_hook.h"
#include "a2a/path_form.h"
#include "contracts/operation_context.h"
#include "kernel/kernel/kernel.h"

namespace torvi::a2a {

std::expected<void, kernel::KernelError> ForeignAgentContainment::check(
    std::string_view path, kernel::Access access, const contracts::OperationContext& caller) {
  if (!caller.foreign_trust_domain) return {};
  const std::string canonical = canonical_path(path);
  // The kernel asks with Append only for a write into a stream that exists; creating, removing
  // or renaming a mailbox is no delivery.
  if (access == kernel::Access::Append && is_mailbox_path(canonical) &&
      !canonical.starts_with("/proc/")) {
    return {};
  }
  // Reading is open only where the mail is the caller's own or shared by all: reading any other
  // agent's inbox would hand a foreign caller every local agent's messages.
  if (access == kernel::Access::Read &&
      (canonical == "/chat-with-me" ||
       (caller.agent_id && canonical == agent_inbox_path(*caller.agent_id)))) {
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
