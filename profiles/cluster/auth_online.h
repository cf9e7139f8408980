// `auth` against the running local daemon, and the choice between that and the offline path.
// The offline path opens the node's stores directly, so it must never run beside a live daemon:
// it is taken only when no connection to the daemon could be made. A call that reached the
// daemon and failed there (a status, a slow answer) fails the command instead.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "profiles/cluster/args.h"
#include "profiles/cluster/endpoints.h"
#include "profiles/cluster/error_report.h"

namespace torvi::profile::cluster {

struct OnlineOutcome {
  enum class Kind { Done, Failed, Unreachable };
  Kind kind = Kind::Done;
  CliError error;      // Failed
  std::string reason;  // Unreachable
};

// MintKey, RevokeKey or ListKeys on the local daemon target, printing the result.
OnlineOutcome run_auth_online(const CommonArgs& args, const AuthCmd& cmd, std::ostream& out,
                              std::ostream& err);
OnlineOutcome run_auth_online(const CommonArgs& args, const DaemonReach& reach, const AuthCmd& cmd,
                              std::ostream& out, std::ostream& err);

// Routes the action: online when the node has TLS material, offline through `offline` otherwise
// or when the daemon could not be reached. An agent revocation goes to the CA holder: offline
// on the holder's own data directory, else through the daemons; none reachable fails.
std::expected<void, CliError> run_auth(const AuthCmd& cmd, const CommonArgs& args,
                                       const std::function<std::expected<void, CliError>()>& offline,
                                       std::ostream& out, std::ostream& err);

}  // namespace torvi::profile::cluster
