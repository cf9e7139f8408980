// The registry of processes acting in the file system: managed agents this node starts, worker
// and daemon processes, and unmanaged agents that connect from outside and keep themselves alive
// with heartbeats. It keeps their records only; it never starts or stops operating-system
// processes. Callers own that and learn of terminations through the terminate callbacks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/sharded_map.h"

namespace torvi::kernel {

enum class AgentKind : std::uint8_t { WORKER, DAEMON, UNMANAGED, MANAGED };
enum class AgentState : std::uint8_t {
  REGISTERED,
  WARMING_UP,
  READY,
  BUSY,
  AWAITING_INPUT,
  TERMINATED,
};
// The three signals the dispatcher names SIGTERM, SIGKILL and SIGUSR1.
enum class AgentSignal : std::uint8_t { Term, Kill, Usr1 };

std::string_view agent_kind_name(AgentKind kind);
std::string_view agent_state_name(AgentState state);
// The upper-case name or the all lower-case one; nothing else.
std::optional<AgentKind> parse_agent_kind(std::string_view text);
std::optional<AgentState> parse_agent_state(std::string_view text);
// "SIGTERM", "SIGKILL", "SIGUSR1".
std::optional<AgentSignal> parse_agent_signal(std::string_view text);

// Whether `from` may move to `to` (a state may always be set to itself).
bool agent_transition_allowed(AgentState from, AgentState to);

struct ExternalInfo {
  std::string connection_id;
  std::optional<std::string> remote_addr;
  std::string protocol;
  std::optional<std::uint64_t> last_heartbeat_ms;
  bool operator==(const ExternalInfo&) const = default;
};

struct RepoMount {
  std::string alias;
  std::string mount_path;
  bool operator==(const RepoMount&) const = default;
};

struct AgentDescriptor {
  std::string pid;
  std::string name;
  AgentKind kind = AgentKind::MANAGED;
  std::string owner_id;
  std::string zone_id;
  std::optional<std::string> parent_pid;
  AgentState state = AgentState::REGISTERED;
  std::optional<std::string> reason;  // kept only in AWAITING_INPUT
  std::optional<std::int32_t> exit_code;
  std::uint32_t generation = 1;
  std::string cwd = "/";
  std::string root = "/";
  std::vector<std::string> children;
  std::uint64_t created_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  std::optional<std::uint64_t> last_heartbeat_ms;
  std::optional<std::string> connection_id;
  std::optional<ExternalInfo> external_info;
  std::map<std::string, std::string> labels;
  std::vector<RepoMount> repos;
  bool operator==(const AgentDescriptor&) const = default;
};

struct AgentError {
  enum class Kind : std::uint8_t {
    NotFound,
    AlreadyExists,
    InvalidTransition,
    InvalidKind,
    PidExhausted,
    Protocol,
  };
  Kind kind = Kind::NotFound;
  std::string text;  // NotFound, AlreadyExists, InvalidKind, Protocol; the pid for transitions
  AgentState from = AgentState::REGISTERED;
  AgentState to = AgentState::REGISTERED;

  // "process not found: {}", "process already exists: {}", "cannot transition {} from {} to {}",
  // "invalid kind: {}", "failed to allocate a unique process id", "protocol error: {}".
  std::string to_string() const;
  bool operator==(const AgentError&) const = default;
};

struct SpawnRequest {
  std::string name;
  std::string owner_id;
  std::string zone_id;
  AgentKind kind = AgentKind::MANAGED;
  std::optional<std::string> parent_pid;
  std::optional<std::string> pid;  // generated when absent
  std::string cwd = "/";
  std::optional<ExternalInfo> external_info;
  std::map<std::string, std::string> labels;
};

struct ExternalRegistration {
  std::string name;
  std::string owner_id;
  std::string zone_id;
  std::string connection_id;
  std::optional<std::int64_t> host_pid;
  std::optional<std::uint64_t> local_id;
  std::optional<std::string> remote_addr;
  std::string protocol;
  std::optional<std::string> parent_pid;
  std::map<std::string, std::string> labels;
};

struct AgentFilter {
  std::optional<std::string> zone_id;
  std::optional<std::string> owner_id;
  std::optional<AgentKind> kind;
  std::optional<AgentState> state;
};

using TerminateCallback = std::function<void(const std::string& pid)>;

class AgentRegistry {
 public:
  // Source of the milliseconds written into records; the wall clock by default.
  using Clock = std::function<std::uint64_t()>;
  explicit AgentRegistry(Clock clock = {});

  std::expected<AgentDescriptor, AgentError> spawn(SpawnRequest request);
  // False when the pid is taken; the record is then discarded.
  bool register_descriptor(AgentDescriptor descriptor);
  std::expected<AgentDescriptor, AgentError> register_external(ExternalRegistration request);
  std::optional<AgentDescriptor> unregister(const std::string& pid);
  std::expected<void, AgentError> unregister_external(const std::string& pid);
  // A callback of the same name is replaced in its place.
  void register_on_terminate(std::string name, TerminateCallback callback);

  // True when updated, false when there is no such process.
  std::expected<bool, AgentError> update_state_with_exit(const std::string& pid, AgentState state,
                                                         std::int32_t exit_code);
  std::expected<bool, AgentError> update_state_with_reason(const std::string& pid, AgentState state,
                                                           std::optional<std::string> reason);

  std::optional<AgentDescriptor> get(const std::string& pid) const;
  std::vector<AgentDescriptor> list(const AgentFilter& filter) const;
  std::expected<AgentDescriptor, AgentError> kill(const std::string& pid, std::int32_t exit_code);
  std::expected<AgentDescriptor, AgentError> signal(
      const std::string& pid, AgentSignal signal,
      const std::optional<std::map<std::string, std::string>>& payload);
  bool reap(const std::string& pid);
  std::expected<bool, AgentError> heartbeat(const std::string& pid);

 private:
  struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
  };
  void wake(const std::string& pid) const;
  void run_terminate_callbacks(const std::string& pid) const;
  std::uint64_t now() const;

  Clock clock_;
  util::ShardedMap<std::string, AgentDescriptor> processes_;
  util::ShardedMap<std::string, std::shared_ptr<Waiter>> waiters_;
  mutable std::shared_mutex callbacks_mu_;
  std::vector<std::pair<std::string, std::shared_ptr<TerminateCallback>>> callbacks_;
};

}  // namespace torvi::kernel
