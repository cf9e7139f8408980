// Running a session's agent program as a child of the daemon, tunnelled through four kernel
// streams in the session's "/proc/<pid>/" directory: fd/0 carries clients' bytes to the child's
// standard input, fd/1 and fd/2 carry its output, and "exit" receives one JSON record when it
// ends ({"code":3,"signal":null}). The streams, fd/ and "/proc/<pid>" go a while after the exit,
// so readers can still take the last output and the record.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernel/core/dispatch.h"
#include "lib/util/sharded_map.h"

namespace torvi::kernel {
class Kernel;
class AgentRegistry;
}  // namespace torvi::kernel
namespace torvi::subprocess {
class ChildHandle;
}

namespace torvi::managed_agent {

// "pid-" and 12 lower-case hex digits of a fresh random UUID.
std::string alloc_pid();

struct SpawnSpec {
  std::string cmd;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;
  bool operator==(const SpawnSpec&) const = default;
};

// The live work of a session; abort stops it. Releasing a handle aborts it too.
class SpawnHandle {
 public:
  virtual ~SpawnHandle() = default;
  virtual void abort() = 0;
};

using SessionHandles = util::ShardedMap<std::string, std::shared_ptr<SpawnHandle>>;

class RawSpawn {
 public:
  virtual ~RawSpawn() = default;
  // The child's process id, or the error text.
  virtual std::expected<std::optional<std::uint32_t>, std::string> spawn(const std::string& pid,
                                                                         SpawnSpec spec) = 0;
};

// The sessions whose tunnel still exists, with their owners: the tunnel's streams are open to
// the owner, the session's own agent and admin callers only. Also a permission stage.
class TunnelOwners final : public kernel::PermissionProvider {
 public:
  void add(const std::string& pid, std::string owner);
  void remove(const std::string& pid);
  bool contains(const std::string& pid) const;
  std::expected<void, kernel::KernelError> check(std::string_view path, kernel::Access access,
                                                 const contracts::OperationContext& caller) override;

 private:
  util::ShardedMap<std::string, std::string> owners_;
};

struct TunnelTimings {
  // How long the streams stay after the child's exit.
  std::chrono::milliseconds teardown{5000};
  // How often the input pump looks for new input.
  std::chrono::milliseconds input_poll{40};
};

inline constexpr std::uint64_t kTunnelCapacity = 1048576;
inline constexpr std::size_t kTunnelReadSize = 8192;

class KernelRawSpawn final : public RawSpawn {
 public:
  KernelRawSpawn(std::shared_ptr<kernel::Kernel> kernel, std::shared_ptr<SessionHandles> handles,
                 std::shared_ptr<TunnelOwners> tunnels, TunnelTimings timings = {});
  // Must be called on a thread of an asynchronous runtime (the caller's runtime carries the
  // tunnel's tasks); blocks only while the child starts.
  std::expected<std::optional<std::uint32_t>, std::string> spawn(const std::string& pid,
                                                                 SpawnSpec spec) override;

 private:
  void cleanup(kernel::Kernel& kernel, const std::string& pid);
  // Weak: the kernel owns the service that owns this spawner.
  std::weak_ptr<kernel::Kernel> kernel_;
  std::shared_ptr<SessionHandles> handles_;
  std::shared_ptr<TunnelOwners> tunnels_;
  TunnelTimings timings_;
};

// The tunnel paths of a session.
std::string tunnel_fd_path(const std::string& pid, int fd);
std::string tunnel_exit_path(const std::string& pid);

}  // namespace torvi::managed_agent
