// Agent certificates through daemons: only a daemon holding the cluster CA key can sign one or put
// one on the revocation list the cluster is served, so the node's own daemon is asked first, then
// the founder candidates, until one holding the CA answers.
#pragma once

#include <ostream>
#include <string>

#include "profiles/cluster/args.h"
#include "profiles/cluster/auth_online.h"
#include "profiles/cluster/endpoints.h"

namespace torvi::profile::cluster {

// On success the bundle is in <data_dir>/agents/<subject id>/ and its path alone is on `out`.
// Unreachable when no candidate signed (every one down or without the CA key).
OnlineOutcome mint_agent_via_founder(const CommonArgs& args, const auth_cmd::Mint& mint, std::ostream& out,
                                     std::ostream& err);
OnlineOutcome mint_agent_via_founder(const CommonArgs& args, const DaemonReach& reach,
                                     const auth_cmd::Mint& mint, std::ostream& out,
                                     std::ostream& err);

// Sends the certificate of the bundle <data_dir>/agents/<name>/ to the CA holder, which puts its
// serial on the revocation list every node refreshes. On success "revoked" is on `out`.
// Unreachable when no candidate holding the CA answered; Failed when the bundle cannot be read
// or the holder refused.
OnlineOutcome revoke_agent_via_ca_holder(const CommonArgs& args, const DaemonReach& reach,
                                         const std::string& name, std::ostream& out,
                                         std::ostream& err);

// Where an agent revocation must run when this node cannot reach the CA holder itself.
std::string revoke_agent_elsewhere_hint(const std::string& name);

}  // namespace torvi::profile::cluster
