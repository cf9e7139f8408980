/*
 * Enrolls new nodes: a joiner shows a join token and receives a node certificate, its key and the
 * cluster CA; callers can also fetch the current revocation list. EnrollmentListener::start builds
 * the TLS server and routes its calls to NodeEnrollmentServiceImpl, whose answer_ methods do the
 * work while the RPC methods wrap the result in a reply. The token and issued-certificate files
 * sit in one directory and are read and changed under its lock. The listener must be started
 * before it serves and is drained by shutdown or its destructor.
 */
#include "raft/transport/server.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <spdlog/spdlog.h>

#include "contracts/zone_id.h"
#include "lib/transport_primitives/bind_probe.h"
#include "lib/transport_primitives/server_limits.h"
#include "lib/util/log_text.h"
#include "raft/transport/certgen.h"
#include "raft/transport/crl.h"
#include "raft/transport/enrollment_ledger.h"
#include "lib/util/atomic_file.h"
#include "transport/grpc/vfs_service.h"

namespace torvi::raft::transport {

namespace rp = ::torvi::raft;
using ::torvi::transport::RpcStatus;
using ::torvi::transport::StatusCode;

namespace {

// Given both when no token file is configured and when the file yields no entries.
constexpr std::string_view kNoJoinToken =
    "This node does not accept join requests (no join token configured)";

template <typename... Args>
void log_event(spdlog::level::level_enum level, spdlog::format_string_t<Args...> fmt,
               Args&&... args) {
  // Looked up by name on each call; while no such logger is registered, the line is dropped.
  auto logger = spdlog::get("torvi_raft");
  if (logger && logger->should_log(level)) logger->log(level, fmt, std::forward<Args>(args)...);
}

rp::JoinClusterResponse refusal(std::string error) {
  rp::JoinClusterResponse r;
  r.set_success(false);
  r.set_error(std::move(error));
  return r;
}

}  // namespace

// The checks run from the token to the node id, the zone and the certificate, and nothing is
// written until all have passed. A joiner refused for a taken id or a bad zone therefore still
// holds an unspent token and can try again.
rp::JoinClusterResponse NodeEnrollmentServiceImpl::answer_join(
    const rp::JoinClusterRequest& request) const {
  // The password is never logged.
  log_event(spdlog::level::info, "JoinCluster request received peer_node_id={} peer_addr={} zone_id={}",
            request.node_id(), log_quoted(request.node_address()), log_quoted(request.zone_id()));
  if (!settings_.join_token_hash_path) return refusal(std::string(kNoJoinToken));
  const std::filesystem::path hash_path = *settings_.join_token_hash_path;
  const std::filesystem::path tls_dir = hash_path.parent_path();
  // Check, issue and record under the lock enroll-token also takes: two joins with one token,
  // or with one node id, cannot both pass between a check and its record.
  auto lock = util::DirLock::acquire(tls_dir);
  if (!lock) return refusal("enrollment ledger unavailable: lock " + tls_dir.string() + ": " + lock.error().message());
  // Read after the lock is taken, because the whole list is written back below; an older copy
  // would undo another process's change.
  auto tokens = read_join_token_entries(hash_path);
  if (tokens.empty()) return refusal(std::string(kNoJoinToken));
  // The result is an index into tokens, so the list must keep its order and size until the entry
  // is marked spent.
  const auto token = find_join_token(tokens, request.password());
  if (!token) {
    log_event(spdlog::level::warn, "JoinCluster: invalid password peer_node_id={}", request.node_id());
    return refusal("Invalid join token password");
  }
  // A configured clock replaces the system time here, which lets a caller fix the moment a token
  // is judged at.
  if (auto refused = join_token_refusal(tokens[*token], settings_.clock ? settings_.clock() : unix_now())) {
    log_event(spdlog::level::warn, "JoinCluster: token refused peer_node_id={} reason={}", request.node_id(),
              *refused);
    return refusal(*refused);
  }
  // Comes after the token checks, so a caller without a usable token is not told about the node's
  // CA setup.
  if (!settings_.ca_key_pem || !settings_.ca_cert_pem) {
    return refusal("CA material not configured on this node");
  }
  // The certificate's id becomes the joiner's Raft id: it must be new to this cluster, by the
  // record of every certificate issued here and by the zones' configurations.
  const std::uint64_t node_id = request.node_id();
  if (node_id == 0) return refusal("node id 0 is not a valid node id");
  const auto issued_path = tls_dir / kIssuedNodeCertsFile;
  // Without an is_member callback only the record of issued certificates decides.
  bool known = settings_.is_member && settings_.is_member(node_id);
  for (const auto& cert : read_issued_node_certs(issued_path)) known = known || cert.node_id == node_id;
  if (known) {
    log_event(spdlog::level::warn, "JoinCluster: node id already holds a certificate peer_node_id={}", node_id);
    return refusal("node id " + std::to_string(node_id) + " is already a member of this cluster");
  }
  // An empty zone means "root", which is accepted without passing through validate_zone_id.
  const std::string zone = request.zone_id().empty() ? "root" : request.zone_id();
  if (zone != "root") {
    if (auto valid = contracts::validate_zone_id(zone); !valid) {
      return refusal("invalid zone id: " + valid.error().to_string());
    }
  }
  const auto hosts = san_hosts_for_address(request.node_address());
  // A view into the first element of hosts, so hosts must outlive the certificate call. With no
  // hosts the certificate is requested without a node name.
  std::optional<std::string_view> node_name;
  if (!hosts.empty()) node_name = hosts.front();
  auto issued = generate_node_cert(node_id, zone, *settings_.ca_cert_pem, *settings_.ca_key_pem,
                                   hosts, node_name);
  if (!issued) {
    const std::string text = "Failed to generate node cert: " + issued.error();
    log_event(spdlog::level::err, "{}", text);
    return refusal(text);
  }
  // Read before the token is spent, so a failure here costs the joiner nothing.
  auto serial = serial_from_cert_pem(issued->cert_pem);
  if (!serial) return refusal("Failed to generate node cert: " + serial.error());
  // Spent first, then recorded, then handed out: a crash between the writes leaves a spent token
  // and no certificate, never a token that can enroll again.
  tokens[*token].spent_by = node_id;
  if (auto ok = write_join_token_entries(hash_path, tokens); !ok) {
    log_event(spdlog::level::err, "JoinCluster: could not spend the join token error={}", ok.error());
    return refusal("enrollment ledger unavailable: " + ok.error());
  }
  // On failure the new certificate is dropped and never sent, but the token is already spent: the
  // joiner needs another one.
  if (auto ok = record_issued_node_cert(issued_path, IssuedNodeCert{node_id, *serial, zone}); !ok) {
    log_event(spdlog::level::err, "JoinCluster: could not record the issued certificate error={}", ok.error());
    return refusal("enrollment ledger unavailable: " + ok.error());
  }
  log_event(spdlog::level::info,
            "JoinCluster: node certificate signed and provisioned successfully peer_node_id={} "
            "peer_addr={}",
            node_id, log_quoted(request.node_address()));
  rp::JoinClusterResponse r;
  r.set_success(true);
  r.set_ca_pem(*settings_.ca_cert_pem);
  r.set_node_cert_pem(std::move(issued->cert_pem));
  // The joiner's private key is created on this node and leaves it in this reply; this function
  // writes it to no file.
  r.set_node_key_pem(std::move(issued->key_pem));
  if (settings_.api_key_secret) r.set_api_key_secret(*settings_.api_key_secret);
  return r;
}

// Needs the CA key as well as the certificate, since the list is signed when it is built. A
// missing CA is FailedPrecondition, a failed build Internal.
std::expected<rp::GetCrlResponse, RpcStatus> NodeEnrollmentServiceImpl::answer_crl() const {
  if (!settings_.ca_cert_pem || !settings_.ca_key_pem) {
    return std::unexpected(RpcStatus{StatusCode::FailedPrecondition, "CA material not configured"});
  }
  std::expected<std::string, std::string> crl;
  if (settings_.revoked_serials_path) {
    crl = current_crl(*settings_.revoked_serials_path, *settings_.ca_cert_pem, *settings_.ca_key_pem);
  } else {
    // With no revocation file configured, the answer is still a signed list, built from no
    // entries.
    crl = generate_crl({}, 0, *settings_.ca_cert_pem, *settings_.ca_key_pem);
  }
  if (!crl) return std::unexpected(RpcStatus{StatusCode::Internal, "build CRL: " + crl.error()});
  rp::GetCrlResponse r;
  r.set_crl_pem(std::move(*crl));
  return r;
}

void NodeEnrollmentServiceImpl::join_cluster(const rp::JoinClusterRequest& request,
                                             proto::Reply<rp::JoinClusterResponse> reply) {
  // Refusals also travel as an OK RPC, so a client must look at the success field and not at the
  // status alone.
  reply.ok(answer_join(request));
}

void NodeEnrollmentServiceImpl::get_crl(const rp::GetCrlRequest&,
                                        proto::Reply<rp::GetCrlResponse> reply) {
  auto answer = answer_crl();
  if (answer) {
    reply.ok(*answer);
  } else {
    reply.fail(std::move(answer.error()));
  }
}

std::expected<std::unique_ptr<EnrollmentListener>, std::string> EnrollmentListener::start(
    const std::string& addr, EnrollmentSettings settings, ListenerIdentity identity) {
  // An early return below destroys this object; its destructor's shutdown then finds no server and
  // returns at once.
  std::unique_ptr<EnrollmentListener> listener(new EnrollmentListener());
  listener->service_ = std::make_shared<NodeEnrollmentServiceImpl>(std::move(settings));
  listener->routes_ = std::make_unique<::torvi::transport::RouteTable>();
  // A few joins in a node's life: two threads of one queue, nobody watching them.
  ::torvi::transport::ServerModel model;
  model.queues = 1;
  model.threads_per_queue = 2;
  model.hand_off = false;
  listener->routes_->set_model(model);
  proto::add_node_enrollment_routes(*listener->routes_, listener->service_);

  // Probing first yields the system's own reason, such as an address in use; a failed gRPC start
  // further down gives only a general message.
  if (auto probed = transport_primitives::probe_tcp_bind(addr); !probed) {
    return std::unexpected("bind " + addr + ": " + probed.error().message());
  }
  ::grpc::ServerBuilder builder;
  transport_primitives::apply_server_limits(builder);
  ::torvi::transport::configure_vfs_server(builder, proto::kNodeEnrollmentMaxMessageBytes);
  // With port reuse on, a second process could bind the same port on Linux and take part of the
  // connections.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  ::grpc::SslServerCredentialsOptions tls(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  // The joiner has no certificate yet, so none is requested and the token is what admits it. The
  // chain lists the node's own certificate first, as TLS requires, then the CA.
  tls.pem_key_cert_pairs.push_back(
      {identity.node_key_pem, identity.node_cert_pem + identity.ca_cert_pem});
  // gRPC fills port_ in while the server starts and leaves 0 if the bind failed, hence the check
  // of both values below. The pointer stays valid when the unique_ptr is returned, since the
  // object itself does not move.
  builder.AddListeningPort(addr, ::grpc::SslServerCredentials(tls), &listener->port_);
  listener->server_ = listener->routes_->build_and_start(builder);
  if (!listener->server_ || listener->port_ == 0) {
    return std::unexpected("enrollment listener on " + addr + " did not start");
  }
  log_event(spdlog::level::info, "node-enrollment listener up (TLS, token-gated, JoinCluster only) addr={}",
            addr);
  return listener;
}

// Running calls get until the deadline to finish, then Wait blocks until the server has stopped.
// Resetting server_ last makes a second call, such as the destructor's after an explicit shutdown,
// do nothing.
void EnrollmentListener::shutdown(std::chrono::milliseconds grace) {
  if (!server_) return;
  routes_->shutdown(std::chrono::system_clock::now() + grace);
  server_->Wait();
  server_.reset();
}

EnrollmentListener::~EnrollmentListener() { shutdown(std::chrono::seconds(5)); }

}  // namespace torvi::raft::transport
