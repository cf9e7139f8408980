// `foreign-ca`: the anchors of other clusters' CAs, managed only through the node's running
// daemon. The client sends what the operator typed; the daemon checks the fingerprint.
#pragma once

#include <expected>
#include <ostream>

#include "profiles/cluster/args.h"
#include "profiles/cluster/error_report.h"

namespace torvi::profile::cluster {

// One call to the local daemon; the result on `out`, the confirmation of a register on `err`.
std::expected<void, CliError> run_foreign_ca_admin(const CommonArgs& args, const ForeignCaCmd& cmd,
                                                   std::ostream& out, std::ostream& err);

}  // namespace torvi::profile::cluster
