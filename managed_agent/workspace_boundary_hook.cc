/*
 * Decides from the path and the caller alone, keeping nothing between calls. Each early pass rules
 * out a case that needs no owner check, so the refusal at the end is left for a named agent that
 * differs from the owner in the path.
 */
#include "managed_agent/workspace_boundary_hook.h"

#include "a2a/path_form.h"

namespace torvi::managed_agent {

kernel::HookVerdict WorkspaceBoundaryHook::on_pre(const kernel::HookContext& ctx) {
  // Judged on the canonical form, so "//" or "/./" cannot walk around the owner check.
  const std::string path = a2a::canonical_path(ctx.path);
  if (path.starts_with("/__sys__/")) return kernel::HookPass{};
  if (ctx.kind == kernel::HookKind::ReadBefore) return kernel::HookPass{};
  if (!path.starts_with("/proc/")) return kernel::HookPass{};
  // The search starts at 6, the length of "/proc/". For "/proc/ab/workspace/x" the slash is at 8,
  // the owner is "ab" and the rest begins with "/workspace/".
  const auto slash = path.find('/', 6);
  if (slash == std::string::npos) return kernel::HookPass{};
  const std::string owner = path.substr(6, slash - 6);
  if (owner.empty()) return kernel::HookPass{};
  if (!std::string_view(path).substr(slash).starts_with("/workspace/")) return kernel::HookPass{};
  // Tested ahead of the caller, since other agents may write to this one path.
  if (path == "/proc/" + owner + "/workspace/chat-with-me") return kernel::HookPass{};
  const std::string& caller = ctx.identity.agent_id;
  if (caller == owner || caller.empty()) return kernel::HookPass{};
  return kernel::HookRefuse{"EPERM at " + path + ": This workspace is owned by pid '" + owner +
                            "'. You are '" + caller +
                            "'. To send a message about this workspace, write to: /proc/" + owner +
                            "/workspace/chat-with-me (or address the owner directly at /proc/" +
                            owner + "/chat-with-me)."};
}

}  // namespace torvi::managed_agent
