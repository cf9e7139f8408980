// The commands that work on a node's data directory without a running daemon: `reset`,
// `enroll-token`, `enroll`, `doctor`, and the offline road of `auth`. Results go to `out`,
// commentary to `err`.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "profiles/cluster/args.h"
#include "profiles/cluster/error_report.h"
#include "profiles/cluster/remove_voter.h"

namespace torvi::kernel {
class AuthKeyStore;
}

namespace torvi::profile::cluster {

using CommandResult = std::expected<void, CliError>;

// The files in `data_dir` that only a node writes: ".node_id", "daemon.lock", "metastore.vesk",
// "tls/node.pem" and each zone's "<zone>/raft/raft.vesk". Empty for any other directory.
std::vector<std::string> node_marks(const std::filesystem::path& data_dir);

// Removes the data directory and identity.json (the two places a node remembers its cluster);
// without `yes`, only says what it would remove, and what losing the cluster CA key means when
// the directory holds it. A data directory without a node's marks is refused whole: nothing is
// removed.
CommandResult run_reset(const std::filesystem::path& data_dir,
                        const std::optional<std::filesystem::path>& identity_dir, bool yes,
                        std::ostream& out);

// Mints one more join token pinned to this node's cluster CA (creating the CA on a node that
// has none) and adds its hash to the set a running founder accepts. Refused on an enrolled
// joiner, which holds the CA certificate but not its key.
// The token may be used once, within `lifetime` ("24h", "90m", ...).
CommandResult run_enroll_token(const CommonArgs& args, std::ostream& out, std::ostream& err,
                               std::string_view lifetime = "24h");

// Presents a join token to a founder's enrollment listener (its data-plane port plus one) and
// stores the certificate material it hands out. The node id is read or minted first.
CommandResult run_enroll(const CommonArgs& args, const std::string& peer_addr,
                         const std::string& token, std::ostream& err);

struct DoctorSummary {
  int alarmed = 0;
  int total = 0;
};
// Audits the zones of a stopped node from their log stores alone. With `members`, each zone
// whose store is held (a running daemon) or that has other members is also checked for a member
// left at this node's address under another id (a reset and a rejoin leave one), or the
// audit says why that could not be checked (only the running daemon and the zone's leader know
// the address each member has now).
std::expected<DoctorSummary, CliError> run_doctor(const std::filesystem::path& data_dir,
                                                  const std::optional<std::string>& zone,
                                                  std::ostream& out,
                                                  const ZoneMembersLookup& members = {});

// The key store of the credential zone, opened for one offline action, and what closes it.
struct CredentialStore {
  std::shared_ptr<kernel::AuthKeyStore> store;
  std::function<void()> close;
};
// Opens the credential zone (`root` under --no-tls, else `__control__`) of the data directory;
// the error is the command's (the opener words it).
using CredentialStoreOpener = std::function<std::expected<CredentialStore, CliError>(
    const CommonArgs& args, const std::string& zone)>;

// The offline `auth`: agent revocation on files alone, everything else through the credential
// zone's key store, with the cluster's API-key secret (`env_secret` is TORVI_API_KEY_SECRET).
CommandResult run_auth_offline(const AuthCmd& cmd, const CommonArgs& args,
                               const std::optional<std::string>& env_secret,
                               const CredentialStoreOpener& open, std::ostream& out,
                               std::ostream& err);

}  // namespace torvi::profile::cluster
