// Managed agent sessions and the in-process service "managed_agent" that starts, inspects and
// cancels them (methods start_session_v1, get_session_v1, cancel_v1 over the VFS Call route).
// A session is an agent in the kernel's registry under a fresh session id ("pid-" and 12 hex
// digits), with a directory "/proc/<pid>/" (workspace, sessions, tasks, a mailbox and links) and
// an inbox and state stream under "/agents/<agent id>/" that outlive it. A session with a
// spawn_spec runs its program as a child tunnelled through "/proc/<pid>/fd/*" (raw_spawn.h).
//
// Who may do what: foreign callers nothing; a spawn_spec, and cancelling another owner's session,
// need an admin or system caller; other callers start sessions only for themselves.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/native_service.h"
#include "kernel/core/agent_session_host.h"
#include "kernel/core/agents.h"
#include "lib/json/strict_reader.h"
#include "managed_agent/raw_spawn.h"

namespace torvi::kernel {
class Kernel;
}

namespace torvi::managed_agent {

struct WorkspaceRepo {
  std::string host_path;
  std::string alias;
  bool operator==(const WorkspaceRepo&) const = default;
};

struct StartSessionRequest {
  std::string agent_id;
  std::vector<WorkspaceRepo> repos;
  std::string model;
  std::string owner_id;
  std::string zone_id;
  std::optional<SpawnSpec> spawn_spec;
  bool operator==(const StartSessionRequest&) const = default;
};

enum class CancelMode { Turn, Session };

struct CancelRequest {
  std::string session_id;
  CancelMode mode = CancelMode::Turn;
};

struct GetSessionRequest {
  std::string session_id;
};

// Strict decoders: one JSON value (blanks around it), as an object or an array of the fields.
std::expected<StartSessionRequest, json::JsonError> decode_start_session(std::string_view text);
std::expected<CancelRequest, json::JsonError> decode_cancel(std::string_view text);
std::expected<GetSessionRequest, json::JsonError> decode_get_session(std::string_view text);

struct StartReply {
  std::string session_id;
  std::string workspace_path;
  std::optional<std::uint32_t> os_pid;
};

struct SessionInfo {
  std::string session_id;
  std::string agent_id;
  std::string workspace_path;
  std::string model;
  std::string state;  // lower case
  std::optional<std::string> reason;
};

std::string encode(const StartReply& r);
std::string encode_cancelled(bool cancelled);
std::string encode(const SessionInfo& s);

// The entries a session's start makes and its clean-up uses.
std::expected<void, std::string> ensure_mailbox_stream(kernel::Kernel& kernel,
                                                       const std::string& path);
std::expected<void, std::string> create_link(kernel::Kernel& kernel, const std::string& path,
                                             const std::string& target);

using ReportStateFn =
    std::function<void(kernel::AgentState state, std::optional<std::string> reason)>;

// Runs a session that has no spawn_spec. This system installs none.
class SpawnTask {
 public:
  virtual ~SpawnTask() = default;
  virtual std::shared_ptr<SpawnHandle> run(const std::shared_ptr<kernel::Kernel>& kernel,
                                           const kernel::AgentDescriptor& agent,
                                           ReportStateFn report_state) = 0;
};

class ManagedAgentService final : public contracts::NativeService, public kernel::AgentSessionHost {
 public:
  ManagedAgentService(const std::shared_ptr<kernel::Kernel>& kernel,
                      std::shared_ptr<SessionHandles> handles, std::shared_ptr<TunnelOwners> tunnels,
                      std::shared_ptr<SpawnTask> runner, std::shared_ptr<RawSpawn> raw_spawner);

  std::string_view name() const override { return "managed_agent"; }
  // With the service's own authority (a system caller).
  std::expected<std::string, contracts::NativeCallError> dispatch(std::string_view method,
                                                                  std::string_view payload) override;
  std::expected<std::string, contracts::NativeCallError> dispatch_as(
      std::string_view method, std::string_view payload,
      const contracts::OperationContext& caller) override;

  std::expected<StartReply, contracts::NativeCallError> start_session(StartSessionRequest request);
  std::expected<bool, contracts::NativeCallError> cancel(const std::string& session_id,
                                                         CancelMode mode);
  std::expected<SessionInfo, contracts::NativeCallError> get_session(const std::string& session_id);

  // A state change of one of this service's sessions: the registry's transition, then, when the
  // agent starts or stops awaiting input, one entry on its state stream.
  std::expected<bool, kernel::AgentError> report_state(const std::string& pid,
                                                       kernel::AgentState state,
                                                       std::optional<std::string> reason) override;
  bool owns(const std::string& pid) const override;
  // A path of "/proc/<pid>" for a session id this node does not run: the node of the cluster that
  // holds that session's directory, named in the refusal.
  std::optional<kernel::KernelError> served_elsewhere(std::string_view path) override;

  // Runs when the registry terminates an agent: stops the session's work and removes its
  // "/proc/<pid>" entries (keeping the directory while its tunnel still exists).
  void release_session(const std::string& pid);

 private:
  // The answer to a cancel or lookup of a session id the registry does not know: the node that
  // runs it when another node of the cluster does, else the unknown session.
  contracts::NativeCallError not_here(const std::string& session_id);

  std::weak_ptr<kernel::Kernel> kernel_;
  std::shared_ptr<SessionHandles> handles_;
  std::shared_ptr<TunnelOwners> tunnels_;
  std::shared_ptr<SpawnTask> runner_;
  std::shared_ptr<RawSpawn> raw_spawner_;
  util::ShardedMap<std::string, bool> sessions_;
};

// Mounts "/proc", builds the service with its raw spawner, registers the release callback, the
// service, the tunnel's access rule, the session host seam and the workspace boundary hook.
std::expected<void, std::string> install_managed_agent(const std::shared_ptr<kernel::Kernel>& kernel,
                                                       TunnelTimings timings = {});

}  // namespace torvi::managed_agent
