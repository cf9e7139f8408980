// The node daemon: boots the kernel and its local mounts, serves the VFS routes on the bind
// address, and shuts down on SIGTERM or Ctrl+C.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "profiles/cluster/args.h"
#include "profiles/cluster/boot_plan.h"
#include "profiles/cluster/dispatch.h"
#include "profiles/cluster/endpoints.h"
#include "profiles/cluster/error_report.h"
#include "profiles/cluster/zone_jobs.h"

namespace torvi::kernel {
class Kernel;
}
namespace torvi::raft {
class ZoneManager;
class RaftDistributedCoordinator;
}

namespace torvi::profile::cluster {

// The host directory served at "/": --root-path, else "<data_dir>/fs". It is never the data
// directory itself nor the root zone's directory, so the daemon's own state (metastore, tls/,
// zone stores) cannot be reached through the file system it serves.
std::filesystem::path root_fs_path(const CommonArgs& args);

// Refuses a host directory for "/" that would expose the daemon's own state: the data directory
// itself, one of its ancestors, or a place inside it other than the default host directory.
std::expected<void, CliError> check_root_fs_path(const std::filesystem::path& root,
                                                 const std::filesystem::path& data_dir);

// --hostname unchanged when given (even empty), else the machine's node name.
std::string resolve_hostname(const std::optional<std::string>& given);

// A node told to join (--peers, TLS on) needs a way into the cluster's trust: a join token or a
// certificate already on disk. Without either it would found a cluster of its own.
std::expected<void, CliError> check_joiner_credentials(const CommonArgs& args);

// Whether a bind address names the loopback interface (127.x.y.z, ::1, "localhost").
bool is_loopback_bind(std::string_view bind);

// The secret of API keys: tls/api-key-secret trimmed when not blank, else TORVI_API_KEY_SECRET
// (`env`, untrimmed) when set and not empty.
std::optional<std::string> effective_api_key_secret(const std::filesystem::path& tls_dir,
                                                    const char* env);

enum class AuthPosture { ApiKeys, CertIdentityOnly, NoAuth };
// The caller authentication of this boot, or the refusal of an unauthenticated reachable socket.
std::expected<AuthPosture, CliError> auth_posture(const CommonArgs& args, const char* secret_env);

// Moves the kernel's namespace onto its durable file (<data_dir>/metastore.vesk unless
// --metastore-path says otherwise); "ephemeral" keeps the temporary store. The opened path.
std::expected<std::optional<std::filesystem::path>, CliError> wire_durable_metastore(
    kernel::Kernel& kernel, const std::optional<std::filesystem::path>& option,
    const std::filesystem::path& data_dir);

// The daemon's body: returns after an orderly shut-down, or with the first boot error.
// The grace period of the content sweep: bytes younger than it may belong to a write whose row
// has not committed yet. TORVI_CONTENT_GRACE_SECS (`text`) sets another period, in seconds, no
// shorter than the floor, six times the 10 s a write waits for its proposal; a lower value is
// raised to the floor and a value that is not a number keeps 15 minutes, each with the warning
// to log once.
inline constexpr std::uint32_t kProposalWaitSecs = 10;
inline constexpr std::chrono::seconds kMinContentGrace{6 * kProposalWaitSecs};
struct ContentGrace {
  std::chrono::milliseconds grace;
  std::optional<std::string> warning;
};
ContentGrace content_grace_from(std::optional<std::string_view> text);

CliResult run_daemon(CommonArgs args, BuiltinServices builtin);

// The daemon's long-lived objects as a watcher sees them: once the daemon has returned from an
// orderly shut-down, none of them may be left alive (their threads would outlive the process's
// statics).
struct DaemonWatch {
  std::weak_ptr<kernel::Kernel> kernel;
  std::weak_ptr<raft::ZoneManager> zone_manager;
  std::weak_ptr<raft::RaftDistributedCoordinator> coordinator;
};

// What a boot may be given instead of its defaults.
struct DaemonSeams {
  // The bring-up of one zone on this node; default: coordinator_bring_up.
  std::optional<ZoneBringUp> bring_up;
  std::optional<std::chrono::steady_clock::duration> crl_period;
  std::optional<ReadinessPeriods> readiness;
  bool skip_transport_observer = false;
  // Replaces the wait for SIGTERM or Ctrl+C.
  std::function<void()> wait_for_stop;
  // Runs once the boot has noted what it would take back on failure, before it locks anything.
  std::function<void()> after_noting;
  // Told the daemon's objects once the boot is wired, before the wait.
  std::function<void(const DaemonWatch&)> on_wired;
};
CliResult run_daemon_with(CommonArgs args, BuiltinServices builtin, DaemonSeams seams);

// The coordinator's bring-up of one zone (resume, found alone, or join through the peers);
// `member_removal_options` as in raft::BringUpOptions.
ZoneBringUp coordinator_bring_up(std::shared_ptr<raft::ZoneManager> zm,
                                 std::string member_removal_options = {});

}  // namespace torvi::profile::cluster
