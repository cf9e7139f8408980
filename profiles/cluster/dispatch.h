// The dispatcher: selects the handler of the parsed subcommand and runs it; with no subcommand, or
// with serve-local, it runs the daemon.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "lib/rt/runtime.h"
#include "profiles/cluster/args.h"
#include "profiles/cluster/error_report.h"

namespace torvi::kernel {
class Kernel;
}
namespace torvi::raft {
class ZoneConsensus;
}
namespace torvi::transport {
class AuthProvider;
}

namespace torvi::profile::cluster {

using CliResult = std::expected<void, CliError>;

// What the boot hands to the service installer once the credential store is bound.
struct ServiceBootCtx {
  rt::Handle daemon_runtime;
  rt::Handle zone_runtime;  // the credential-store zone's (the zone manager's runtime)
  std::shared_ptr<raft::ZoneConsensus> credential_consensus;  // none while no zone is wired
  std::optional<std::string> api_key_secret;
  std::shared_ptr<transport::AuthProvider> auth_provider;
  bool api_keys_armed = false;  // an API-key provider authenticates the callers
};

// The daemon's built-in in-process services, in the order it installs them ("a2a" first, then
// "managed_agent"); the daemon hands the installers to the kernel's service bring-up.
using ServiceInstaller =
    std::function<std::expected<void, std::string>(const std::shared_ptr<kernel::Kernel>&)>;
struct BuiltinServices {
  std::vector<std::string> installer_names;
  // The installers in the names' order. With API keys armed, mailbox writes need an agent
  // identity.
  std::function<std::vector<std::pair<std::string, ServiceInstaller>>(const ServiceBootCtx&)>
      installers;
};
BuiltinServices make_builtin_services();

// The handlers the dispatcher calls. Tests replace them to see what each is given.
struct Handlers {
  std::function<CliResult(CommonArgs, BuiltinServices)> run_daemon;
  std::function<CliResult(std::filesystem::path, std::optional<std::string>)> run_doctor;
  std::function<CliResult(std::filesystem::path, std::optional<std::filesystem::path>, bool)>
      run_reset;
  std::function<CliResult(CommonArgs, std::string)> run_enroll_token;  // and the token's lifetime
  std::function<CliResult(CommonArgs, std::string, std::string)> run_enroll;
  std::function<CliResult(AuthCmd, CommonArgs)> run_auth;
  std::function<CliResult(CommonArgs, ForeignCaCmd)> run_foreign_ca_admin;
  std::function<CliResult(CommonArgs, std::string, std::string, std::uint64_t)> run_remove_voter;
  std::function<CliResult(cmd::Join, CommonArgs)> run_join;
  std::function<CliResult(cmd::Share, CommonArgs)> run_share;
};

// The handlers of this build: each subsystem replaces its entry as it lands; the rest answer
// "<command>: not available in this build yet".
Handlers default_handlers();

// Runs a synchronous handler on the main runtime's blocking pool and waits for it. A handler that
// dies there (throws, or is dropped by a shutting-down pool) fails with `panic_message`, the
// failure's description being the cause.
CliResult run_on_blocking_pool(const rt::Handle& rt, std::function<CliResult()> fn,
                               std::string panic_message);

// `rt` is the main runtime; the handlers that block run on its blocking pool.
CliResult cli_dispatch(Args args, BuiltinServices builtin, const Handlers& handlers,
                       const rt::Handle& rt);

// The main runtime's settings: `workers` workers and up to 512 blocking threads, all named
// "torvid-cluster".
rt::RuntimeOptions main_runtime_options(unsigned workers);

// Workers of the main runtime: the processors online when at least 3, else 2 (also when the
// number cannot be read, shown by a value below 1).
unsigned main_worker_count(long online);

// True when logging goes to standard error: a subcommand other than serve-local.
bool logs_to_stderr(const Args& args);

}  // namespace torvi::profile::cluster
