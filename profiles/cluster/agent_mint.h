// `auth mint --subject-type agent` through daemons: only a daemon holding the cluster CA key can
// sign, so the node's own daemon is asked first, then the founder candidates, until one signs.
#pragma once

#include <ostream>

#include "profiles/cluster/args.h"
#include "profiles/cluster/auth_online.h"

namespace torvi::profile::cluster {

// On success the bundle is in <data_dir>/agents/<subject id>/ and its path alone is on `out`.
// Unreachable when no candidate signed (every one down or without the CA key).
OnlineOutcome mint_agent_via_founder(const CommonArgs& args, const auth_cmd::Mint& mint, std::ostream& out,
                                     std::ostream& err);

}  // namespace torvi::profile::cluster
