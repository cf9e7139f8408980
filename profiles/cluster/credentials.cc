/*
 * Prepares a node's credentials around boot: the API-key secret on a CA holder, enrollment of a
 * new node with a token, and the listener that enrolls others. The steps share the tls/ directory
 * and the node id file under the data directory, and they decide what to do mostly from which
 * files already exist. Material that is present is kept, so a repeated boot changes nothing.
 * Failures come back as `CliError` values with the failing step in the message.
 */
#include "profiles/cluster/credentials.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>

#include "lib/transport_primitives/peer_address.h"
#include "lib/util/atomic_file.h"
#include "profiles/cluster/daemon.h"
#include "profiles/cluster/endpoints.h"
#include "profiles/cluster/logging.h"
#include "profiles/cluster/topology_guards.h"
#include "profiles/cluster/text.h"
#include "raft/node_id.h"
#include "raft/transport/certgen.h"
#include "raft/transport/crl.h"
#include "raft/transport/enrollment_client.h"
#include "raft/transport/server.h"

namespace torvi::profile::cluster {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger("torvi_cluster"); }

// Does not follow links, so a dangling symlink counts as present and is not written over. A path
// that cannot be examined counts as absent.
bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec)) && !ec;
}


}  // namespace

bool holds_cluster_ca(const std::filesystem::path& tls_dir) {
  return path_exists(tls_dir / raft::transport::kCaKeyFile);
}

std::expected<bool, CliError> provision_api_key_secret(const std::filesystem::path& tls_dir,
                                                       bool holds_ca,
                                                       const std::optional<std::string>& env) {
  // Returns before the directory is created, so a node without the CA key gets no tls/ directory
  // from this call.
  if (!holds_ca) return false;
  const auto file = tls_dir / raft::transport::kApiKeySecretFile;
  // Presence alone decides: an empty file is kept too, and a changed variable does not replace a
  // stored secret.
  if (path_exists(file)) return false;
  if (auto made = util::create_dirs(tls_dir, 0700); !made) {
    return std::unexpected(CliError{"persist " + file.string(), {made.error().message()}});
  }
  std::string secret;
  // Trimming serves only the blank test. The value is written as given, so " spaced " keeps its
  // spaces while "   " leads to a random secret.
  if (env && !trim_ws(*env).empty()) {
    secret = *env;
  } else {
    std::array<unsigned char, 16> bytes{};
    // `RAND_bytes` reports success only with 1; without this check a failure could leave the
    // zeroed array to become the secret.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
      return std::unexpected(CliError{"persist " + file.string(), {"random generator failed"}});
    }
    static constexpr char kHex[] = "0123456789abcdef";
    // High half first, so byte 0xAF adds "af" and 16 bytes give 32 digits.
    for (auto b : bytes) {
      secret += kHex[b >> 4];
      secret += kHex[b & 15];
    }
  }
  // The one tls/ writer: created 0600 before the first byte, whole or not at all.
  if (auto ok = raft::transport::write_tls_file(file, secret, true); !ok) {
    return std::unexpected(CliError{"persist " + file.string(), {ok.error()}});
  }
  return true;
}

std::expected<void, CliError> provision_boot_secret(const CommonArgs& args,
                                                    const std::string& hostname,
                                                    const std::optional<std::string>& env) {
  if (args.no_tls) return {};
  // The id must exist before the TLS bootstrap, which takes it as input.
  auto node_id = raft::read_or_mint_node_id(args.data_dir);
  if (!node_id) return std::unexpected(CliError{"read_or_mint_node_id: " + node_id.error(), {}});
  std::optional<std::string_view> advertise;
  if (args.advertise_addr) advertise = *args.advertise_addr;
  auto tls = raft::transport::bootstrap_tls(args.data_dir, "root", hostname, *node_id, advertise);
  if (!tls) return std::unexpected(CliError{"TLS bootstrap failed: " + tls.error(), {}});
  const auto dir = args.data_dir / "tls";
  auto wrote = provision_api_key_secret(dir, holds_cluster_ca(dir), env);
  if (!wrote) return std::unexpected(wrote.error());
  if (*wrote) log()->info("founder provisioned cluster api-key secret dir={}", dir.string());
  return {};
}

std::string enrollment_hint(const CommonArgs& args, bool join_token_stored) {
  if (!join_token_stored) {
    return "cluster accepts enrollments, but no join token is stored here — mint one with "
           "`torvid-cluster enroll-token` and hand it to the new node.";
  }
  // Without an advertised address the operator gets a placeholder carrying the bind port, such as
  // <FOUNDER_OVERLAY_IP:2126>, since the bind address may be a wildcard no other node can dial.
  const std::string peer_hint =
      args.advertise_addr ? *args.advertise_addr
                          : "<FOUNDER_OVERLAY_IP:" + std::to_string(bind_port(args)) + ">";
  const auto tls = args.data_dir / "tls";
  return "cluster accepts enrollments. To add a node, run THERE:\n  torvid-cluster "
         "--advertise-addr <THAT_NODE_OVERLAY:PORT> --peers " +
         peer_hint + " --token <TOKEN: see " + tls.string() +
         "/join-token or run `torvid-cluster enroll-token`>";
}

// Records what exists now, so the object must be built before the id is read or minted. Built
// later, it would see the new id as an old one and leave it in place.
MintedNodeId::MintedNodeId(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {
  std::error_code ec;
  had_dir_ = std::filesystem::exists(data_dir_, ec);
  had_id_ =
      std::filesystem::exists(std::filesystem::symlink_status(data_dir_ / raft::kNodeIdFile, ec));
}

// Runs on every early return of the enrollment. The error code overloads keep a failed removal
// from throwing out of the destructor, and `remove` does not delete a directory that still has
// entries.
MintedNodeId::~MintedNodeId() {
  if (kept_ || had_id_) return;
  std::error_code ec;
  std::filesystem::remove(data_dir_ / raft::kNodeIdFile, ec);
  // Only a directory this enrollment made, and only while nothing else is in it.
  if (!had_dir_) std::filesystem::remove(data_dir_, ec);
}

std::expected<void, CliError> auto_enroll(const CommonArgs& args) {
  if (args.no_tls || !args.token || !peers_non_empty(args.peers)) return {};
  const auto tls = args.data_dir / "tls";
  // Both files are needed to skip; with only one of them present the node enrolls again.
  if (path_exists(tls / raft::transport::kNodeCertFile) && path_exists(tls / raft::transport::kCaCertFile)) {
    log()->info("--token ignored: this node already holds a cluster cert");
    return {};
  }
  auto peers = transport_primitives::PeerAddress::parse_peer_list_operator(args.peers, true);
  if (!peers) {
    return std::unexpected(
        CliError{"--peers parse for auto-enroll: " + peers.error().to_string(), {}});
  }
  if (peers->empty()) return std::unexpected(CliError{"--token given but --peers is empty", {}});
  auto target = enroll_port_addr(peers->front().grpc_target());
  if (!target) return std::unexpected(target.error());
  logging::logger("torvid_cluster")->info("no cluster cert on disk — auto-enrolling at boot enroll_target={}", *target);
  MintedNodeId minted(args.data_dir);
  auto node_id = raft::read_or_mint_node_id(args.data_dir);
  if (!node_id) return std::unexpected(CliError{"read_or_mint_node_id: " + node_id.error(), {}});
  auto joined = raft::transport::join_cluster_and_provision_tls(*target, *args.token, *node_id, tls);
  if (!joined) {
    return std::unexpected(
        CliError{"auto-enroll against " + *target + ": " + joined.error().to_string(), {}});
  }
  // Reached only after the certificate is provisioned; from here the id belongs to a cluster
  // member and must survive.
  minted.keep();
  logging::logger("torvid_cluster")->info("auto-enroll complete — cluster cert provisioned");
  return {};
}

}  // namespace torvi::profile::cluster

namespace torvi::profile::cluster {

namespace {

// "a.b.c.d:port" or "[v6]:port".
std::expected<void, std::string> check_socket_addr(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || !port_of(text)) {
    return std::unexpected(std::string("invalid socket address syntax"));
  }
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    in6_addr a6{};
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6) == 1) return {};
  } else {
    in_addr a4{};
    if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) return {};
  }
  return std::unexpected(std::string("invalid socket address syntax"));
}

}  // namespace

std::expected<std::unique_ptr<raft::transport::EnrollmentListener>, CliError>
start_enrollment_listener(const CommonArgs& args, std::function<bool(std::uint64_t)> is_member) {
  namespace rt = raft::transport;
  // A null listener is a success here: the caller must tell it apart from an error and go on
  // without one.
  if (!args.accept_enrollments) return nullptr;
  if (args.no_tls) {
    log()->warn(
        "--accept-enrollments ignored: enrollment signs mTLS certs but --no-tls is set, so this "
        "node has no CA to sign with");
    return nullptr;
  }
  const auto tls = args.data_dir / "tls";
  auto ca = read_file(tls / rt::kCaCertFile);
  if (!ca) {
    return std::unexpected(CliError{"accept-enrollments: read " + tls.string() + "/ca.pem", {ca.error()}});
  }
  auto ca_key = read_file(tls / rt::kCaKeyFile);
  if (!ca_key) {
    return std::unexpected(
        CliError{"accept-enrollments: read " + tls.string() + "/ca-key.pem", {ca_key.error()}});
  }
  const auto hashes = tls / rt::kJoinTokenHashFile;
  // Read only to prove that the file is there and readable; the listener is given the path, not
  // this text.
  if (auto text = read_file(hashes); !text) {
    return std::unexpected(CliError{
        "accept-enrollments: read " + hashes.string() +
            " — the TLS bootstrap mints one on first boot; run `torvid-cluster enroll-token` to "
            "(re)mint",
        {text.error()}});
  }
  auto addr = effective_enroll_addr(args);
  if (!addr) return std::unexpected(addr.error());
  // Checked before the start, so a host name such as localhost fails with a message about the
  // address and not as a bind failure.
  if (auto ok = check_socket_addr(*addr); !ok) {
    return std::unexpected(CliError{"enrollment listener addr '" + *addr + "': " + ok.error(), {}});
  }
  auto node = load_node_tls(args.data_dir);
  if (!node) return std::unexpected(node.error());
  rt::EnrollmentSettings settings;
  settings.ca_cert_pem = *ca;
  settings.ca_key_pem = *ca_key;
  settings.join_token_hash_path = hashes;
  settings.api_key_secret = effective_api_key_secret(tls, std::getenv("TORVI_API_KEY_SECRET"));
  settings.revoked_serials_path = rt::revoked_serials_path(args.data_dir);
  settings.is_member = std::move(is_member);
  // The node's own certificate identifies the listener, while the CA pair in `settings` is for
  // signing. `settings` is moved from and must not be used afterwards.
  auto listener = rt::EnrollmentListener::start(
      *addr, std::move(settings),
      rt::ListenerIdentity{node->node_cert_pem, node->node_key_pem, node->ca_pem});
  if (!listener) {
    // Like a taken data port: the boot fails rather than a founder that enrolls nobody.
    return std::unexpected(CliError{"bind " + *addr + " (node-enrollment listener)", {listener.error()}});
  }
  // Only whether the token can be read is kept, and its content is dropped at once. An unreadable
  // file therefore counts as not stored.
  const bool token_stored = read_file(tls / rt::kJoinTokenFile).has_value();
  // One line per line of the hint: a log line never spans two.
  const std::string hint = enrollment_hint(args, token_stored);
  // For "a\nb" (size 3) this logs "a", sets start to 2, logs "b", then sets start to 4 and ends.
  // The last piece needs no newline, because a failed search stands for the end of the text.
  for (std::size_t start = 0; start <= hint.size();) {
    auto nl = hint.find('\n', start);
    if (nl == std::string::npos) nl = hint.size();
    logging::logger("torvid_cluster")->info("{}", hint.substr(start, nl - start));
    start = nl + 1;
  }
  return std::move(*listener);
}

}  // namespace torvi::profile::cluster
