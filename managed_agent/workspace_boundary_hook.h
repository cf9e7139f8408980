// Keeps agents out of other sessions' workspaces: under "/proc/<owner>/workspace/" only the
// owning session's agent may write, delete or rename (the workspace's mailbox link stays open to
// everyone). Reads, and callers that are no agent, are not restricted.
#pragma once

#include "kernel/core/dispatch.h"

namespace torvi::managed_agent {

class WorkspaceBoundaryHook final : public kernel::NativeInterceptHook {
 public:
  std::string name() const override { return "workspace_boundary"; }
  kernel::HookVerdict on_pre(const kernel::HookContext& ctx) override;
  bool sees_reads() const override { return false; }
};

}  // namespace torvi::managed_agent
