// The seam through which generic agent-registry calls reach sessions whose work another
// subsystem runs (a child process, a session runner): the kernel holds at most one host, and
// callers that only know the kernel ask it before acting on a pid.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "kernel/core/agents.h"
#include "kernel/kernel/errors.h"

namespace torvi::kernel {

class AgentSessionHost {
 public:
  virtual ~AgentSessionHost() = default;
  // Whether `pid` is a live session of this host.
  virtual bool owns(const std::string& pid) const = 0;
  // A state change asked for from outside, made through the session's own reporting (which
  // also publishes what the session's followers must see). The registry's answer.
  virtual std::expected<bool, AgentError> report_state(const std::string& pid, AgentState state,
                                                       std::optional<std::string> reason) = 0;
  // Asked about a path this node holds nothing at: when it is an entry of a session that another
  // node of the cluster runs (its entries live in that node's own tree), the refusal that names
  // that node; none otherwise.
  virtual std::optional<KernelError> served_elsewhere(std::string_view path) {
    (void)path;
    return std::nullopt;
  }
};

}  // namespace torvi::kernel
