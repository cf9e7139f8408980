// Callers of another cluster's trust domain may deliver messages to local agents and read their
// own mail, nothing else: they may append to an existing mailbox stream (a path ending with
// "/chat-with-me") outside "/proc/", and read two of them: their own inbox
// ("/agents/<domain>/agent/<name>/chat-with-me", where replies to them go) and the shared
// "/chat-with-me". Callers of this cluster are not affected.
#pragma once

#include <memory>

#include "kernel/core/dispatch.h"

namespace torvi::kernel {
class Kernel;
}

namespace torvi::a2a {

class ForeignAgentContainment final : public kernel::PermissionProvider {
 public:
  std::expected<void, kernel::KernelError> check(
      std::string_view path, kernel::Access access,
      const contracts::OperationContext& caller) override;
};

// Puts the containment into the kernel's permission-provider slot (replacing what was there).
void install_foreign_agent_containment(const std::shared_ptr<kernel::Kernel>& kernel);

}  // namespace torvi::a2a
