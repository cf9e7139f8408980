// `foreign-ca`: the anchors of other clusters' CAs, managed only through the node's running
// daemon. The client sends the fingerprint the operator typed in the one form the daemon stores
// (`sha256:` and lower-case hexadecimal digits); the daemon checks it against the certificate.
#pragma once

#include <expected>
#include <ostream>
#include <string>

#include "profiles/cluster/args.h"
#include "profiles/cluster/error_report.h"

namespace torvi::profile::cluster {

// The fingerprint in the stored form when `typed` holds the 32 bytes of a SHA-256 digest as
// hexadecimal digits of either case, together or colon-separated as OpenSSL prints them, after
// an optional `sha256:` (or OpenSSL's `SHA256 Fingerprint=`); anything else unchanged, for the
// daemon to refuse.
std::string canonical_fingerprint(const std::string& typed);

// One call to the local daemon; the result on `out`, the confirmation of a register on `err`.
std::expected<void, CliError> run_foreign_ca_admin(const CommonArgs& args, const ForeignCaCmd& cmd,
                                                   std::ostream& out, std::ostream& err);

}  // namespace torvi::profile::cluster
