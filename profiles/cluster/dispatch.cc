/*
 * Turns a parsed command line into one handler call. cli_dispatch picks an entry of the Handlers
 * table by the type of the subcommand and moves the arguments into it; the table made by
 * default_handlers binds the real commands to the process's standard streams. Enroll and auth go
 * through run_on_blocking_pool, which waits for the result, so the caller sees each handler as
 * synchronous. The small functions at the end settle runtime size and log destination from plain
 * values.
 */
#include "profiles/cluster/dispatch.h"

#include "lib/wire/utf8.h"
#include "profiles/cluster/auth_online.h"
#include "profiles/cluster/credential_zone.h"
#include "profiles/cluster/daemon.h"
#include "profiles/cluster/endpoints.h"
#include "profiles/cluster/foreign_ca_admin.h"
#include "profiles/cluster/logging.h"
#include "profiles/cluster/offline.h"
#include "profiles/cluster/remove_voter.h"
#include "profiles/cluster/zone_commands.h"
#include "raft/zone_bringup.h"

#include "a2a/mailbox_stamping_hook.h"
#include "managed_agent/session.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <type_traits>

namespace torvi::profile::cluster {

BuiltinServices make_builtin_services() {
  BuiltinServices b;
  // These names must stay in step with the list built below, in both content and order, since the
  // two are kept separately.
  b.installer_names = {"a2a", "managed_agent"};
  b.installers = [](const ServiceBootCtx& ctx) {
    // Copied out of ctx so that the installer holds a plain bool and does not depend on ctx still
    // existing when it is called.
    const bool strict = ctx.api_keys_armed;
    std::vector<std::pair<std::string, ServiceInstaller>> list;
    list.emplace_back("a2a", [strict](const std::shared_ptr<kernel::Kernel>& k) {
      return a2a::install_a2a_stamp_hook(k, strict);
    });
    list.emplace_back("managed_agent", [](const std::shared_ptr<kernel::Kernel>& k) {
      return managed_agent::install_managed_agent(k);
    });
    return list;
  };
  return b;
}


Handlers default_handlers() {
  Handlers h;
  h.run_daemon = run_daemon;
  h.run_doctor = [](std::filesystem::path data_dir, std::optional<std::string> zone) -> CliResult {
    auto summary = run_doctor(data_dir, zone, std::cout, daemon_members_lookup(data_dir));
    // Flushed by hand because std::_Exit below does not flush C++ streams, and the report would be
    // cut short.
    std::cout.flush();
    // A doctor run that could not be done returns as an ordinary error; exit status 2 is kept for
    // a finished run that raised alarms.
    if (!summary) return std::unexpected(summary.error());
    if (summary->alarmed > 0) {
      // Scripts test the status: an alarm ends the process here, after the log is written.
      logging::flush_and_stop(std::chrono::seconds(2));
      std::_Exit(2);
    }
    return {};
  };
  h.run_reset = [](std::filesystem::path data_dir, std::optional<std::filesystem::path> identity,
                   bool yes) -> CliResult { return run_reset(data_dir, identity, yes, std::cout); };
  h.run_enroll_token = [](CommonArgs args, std::string lifetime) -> CliResult {
    return run_enroll_token(args, std::cout, std::cerr, lifetime);
  };
  h.run_enroll = [](CommonArgs args, std::string peer, std::string token) -> CliResult {
    return run_enroll(args, peer, token, std::cerr);
  };
  h.run_auth = [](AuthCmd c, CommonArgs args) -> CliResult {
    // A value that is not valid UTF-8 is treated like an unset variable: secret stays empty and no
    // error is raised here.
    const char* env = std::getenv("TORVI_API_KEY_SECRET");
    std::optional<std::string> secret;
    if (env && wire::is_valid_utf8(env)) secret = std::string(env);
    // Borrows c, args and secret from this call's frame, so it must not be called after the
    // handler has returned.
    auto offline = [&]() -> CliResult {
      return run_auth_offline(c, args, secret, credential_zone_opener(), std::cout, std::cerr);
    };
    return run_auth(c, args, offline, std::cout, std::cerr);
  };
  h.run_foreign_ca_admin = [](CommonArgs args, ForeignCaCmd c) -> CliResult {
    return run_foreign_ca_admin(args, c, std::cout, std::cerr);
  };
  h.run_remove_voter = [](CommonArgs common, std::string peer, std::string zone,
                           std::uint64_t target) -> CliResult {
    return run_remove_voter(common, peer, zone, target, std::cout, &std::cerr);
  };
  h.run_join = [](cmd::Join j, CommonArgs args) -> CliResult {
    // Built in two steps: the outer function receives the zone manager and returns the function
    // that brings up one zone. The inner one holds its own shared_ptr, which keeps the manager
    // alive as long as that function exists, and its own copy of the removal options, taken from
    // args.data_dir up front.
    auto bring_up = [removal = logged_node_command_options(args.data_dir)](
                        const std::shared_ptr<raft::ZoneManager>& zm) -> ZoneBringUp {
      return [zm, removal](const std::string& zone, std::uint64_t node_id,
                           const std::string& self_address, const std::vector<PeerAddress>& peers,
                           bool bootstrap, std::optional<std::uint32_t> max_attempts,
                           bool as_learner) {
        // The operator waits for this answer: a zone no peer hosts is an answer, not a reason to retry.
        raft::BringUpOptions options;
        options.stop_when_not_found = true;
        options.member_removal_options = removal;
        return raft::bootstrap_or_join_zone(zm, zone, node_id, self_address, peers, bootstrap, max_attempts,
                                            as_learner, options);
      };
    };
    return run_join(j, args, bring_up, std::cout);
  };
  h.run_share = [](cmd::Share s, CommonArgs args) -> CliResult { return run_share(s, args, std::cout); };
  return h;
}

CliResult run_on_blocking_pool(const rt::Handle& rt, std::function<CliResult()> fn,
                               std::string panic_message) {
  // An error returned by fn passes through get() unchanged. Only an exception is turned into a
  // CliError with panic_message, so a handler that throws "died" gives that message with "died" as
  // its one cause.
  auto fut = rt.spawn_blocking(std::move(fn));
  try {
    return fut.get();
  } catch (const std::exception& e) {
    return std::unexpected(CliError{std::move(panic_message), {e.what()}});
  } catch (...) {
    return std::unexpected(
        CliError{std::move(panic_message), {"task failed with an unknown exception"}});
  }
}

rt::RuntimeOptions main_runtime_options(unsigned workers) {
  rt::RuntimeOptions o;
  o.name = "torvid-cluster";
  o.kind = rt::RuntimeKind::MultiThread;
  o.worker_threads = workers;
  o.max_blocking_threads = 512;
  return o;
}

CliResult cli_dispatch(Args args, BuiltinServices builtin, const Handlers& h,
                       const rt::Handle& rt) {
  // With no subcommand the common options reach the daemon exactly as parsed.
  if (!args.cmd) return h.run_daemon(std::move(args.common), std::move(builtin));
  CommonArgs common = std::move(args.common);
  // The variant is passed as an rvalue and each branch moves fields out of it, so args.cmd must
  // not be read after this call.
  return std::visit(
      [&](auto&& c) -> CliResult {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::ServeLocal>) {
          // Loopback and plaintext whatever the options or their variables said.
          common.bind_addr = "127.0.0.1:" + std::to_string(c.port);
          common.no_tls = true;
          return h.run_daemon(std::move(common), std::move(builtin));
        } else if constexpr (std::is_same_v<T, cmd::Doctor>) {
          // Doctor and reset take their directory from the subcommand and not from the common
          // options: with /y given before "doctor" and /x after it, the handler gets /x.
          return h.run_doctor(std::move(c.data_dir), std::move(c.zone));
        } else if constexpr (std::is_same_v<T, cmd::Reset>) {
          return h.run_reset(std::move(c.data_dir), std::move(c.identity_dir), c.yes);
        } else if constexpr (std::is_same_v<T, cmd::EnrollToken>) {
          return h.run_enroll_token(std::move(common), std::move(c.token_lifetime));
        } else if constexpr (std::is_same_v<T, cmd::Enroll>) {
          // Capturing h by reference relies on run_on_blocking_pool waiting for the task before it
          // returns. The lambda is mutable because it moves its captures into the handler, so it
          // is good for one call.
          return run_on_blocking_pool(
              rt,
              [&h, common = std::move(common), peer = std::move(c.peer_addr),
               token = std::move(c.token)]() mutable {
                return h.run_enroll(std::move(common), std::move(peer), std::move(token));
              },
              "enroll task panicked");
        } else if constexpr (std::is_same_v<T, cmd::Auth>) {
          return run_on_blocking_pool(
              rt,
              [&h, cmd = std::move(c.cmd), common = std::move(common)]() mutable {
                return h.run_auth(std::move(cmd), std::move(common));
              },
              "auth subcommand task panicked");
        } else if constexpr (std::is_same_v<T, cmd::ForeignCa>) {
          return h.run_foreign_ca_admin(std::move(common), std::move(c.cmd));
        } else if constexpr (std::is_same_v<T, cmd::RemoveVoter>) {
          return h.run_remove_voter(std::move(common), std::move(c.peer_addr), std::move(c.zone_id), c.target);
        } else if constexpr (std::is_same_v<T, cmd::Join>) {
          return h.run_join(std::move(c), std::move(common));
        } else {
          // Stops the build when a new subcommand type is added to the variant without a branch of
          // its own; otherwise it would be handled as a share.
          static_assert(std::is_same_v<T, cmd::Share>);
          return h.run_share(std::move(c), std::move(common));
        }
      },
      std::move(*args.cmd));
}

// Compared while still signed: -1 gives 2 here, but converted to unsigned first it would be a huge
// count. 2 gives 2, 3 gives 3.
unsigned main_worker_count(long online) { return online >= 3 ? static_cast<unsigned>(online) : 2U; }

bool logs_to_stderr(const Args& args) {
  // A missing subcommand and serve-local both run the daemon, and both answer false.
  return args.cmd.has_value() && !std::holds_alternative<cmd::ServeLocal>(*args.cmd);
}

}  // namespace torvi::profile::cluster
