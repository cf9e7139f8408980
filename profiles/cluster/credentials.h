// The credential steps of a boot that need no zone: the cluster's API-key secret on a
// CA-holding node, automatic enrollment with a join token, and the hint a founder logs for the
// operator (which never carries the token itself: logs are read by more people than secrets).
#pragma once

#include <expected>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "profiles/cluster/args.h"
#include "profiles/cluster/error_report.h"

namespace torvi::profile::cluster {

// Whether this node holds the cluster CA: tls/ca-key.pem exists. Asked after the TLS bootstrap,
// so a founder's first boot answers true and a joiner never does, whatever --cluster-init says.
bool holds_cluster_ca(const std::filesystem::path& tls_dir);

// On a CA holder without tls/api-key-secret, writes the variable's value (when not blank) or 16
// random bytes as 32 lower-case hex digits, mode 0600. True when it wrote the file. Failure:
// "persist <file>" with the system's reason.
std::expected<bool, CliError> provision_api_key_secret(const std::filesystem::path& tls_dir,
                                                       bool holds_ca,
                                                       const std::optional<std::string>& env);

// Boot step 12 with TLS on: the node id and the TLS material first (both kept when present, as
// the zone-manager opening finds them later), then the secret on a node that holds the CA key.
// A founder's first boot thus has its secret before any listener starts; a joiner started with
// --cluster-init mints none.
std::expected<void, CliError> provision_boot_secret(const CommonArgs& args,
                                                    const std::string& hostname,
                                                    const std::optional<std::string>& env);

// The INFO text a founder accepting enrollments logs for the operator.
std::string enrollment_hint(const CommonArgs& args, bool join_token_stored);

// Boot step 5, run on a blocking thread: with TLS, a token and non-blank --peers, enrolls this
// node with the first peer's enrollment listener unless tls/node.pem and tls/ca.pem exist. The
// node id is read or minted first, so certificate, memberships and .node_id agree.
std::expected<void, CliError> auto_enroll(const CommonArgs& args);

// The node id an enrollment is about to mint into a data directory: unless kept (the enrollment
// went through), an id that was not there before goes again, with the data directory when the
// enrollment made it and left it empty. A node that never enrolled keeps no id that a later
// enrollment or boot would take for its own.
class MintedNodeId {
 public:
  explicit MintedNodeId(std::filesystem::path data_dir);
  MintedNodeId(const MintedNodeId&) = delete;
  MintedNodeId& operator=(const MintedNodeId&) = delete;
  ~MintedNodeId();
  void keep() { kept_ = true; }

 private:
  std::filesystem::path data_dir_;
  bool had_dir_ = false;
  bool had_id_ = false;
  bool kept_ = false;
};

}  // namespace torvi::profile::cluster

namespace torvi::raft::transport {
class EnrollmentListener;
}

namespace torvi::profile::cluster {

// With --accept-enrollments (and TLS), starts the enrollment listener on the bind port plus one
// from the CA material in tls/, and logs the operator hint. Missing CA material or token hashes
// and an enrollment address that is no socket address stop the boot; a listener that cannot
// start is logged and the daemon goes on without enrollment. None when not asked for.
std::expected<std::unique_ptr<raft::transport::EnrollmentListener>, CliError>
start_enrollment_listener(const CommonArgs& args, std::function<bool(std::uint64_t)> is_member);

}  // namespace torvi::profile::cluster
