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
#include "transport/grpc/vfs_service.h"

namespace torvi::raft::transport {

namespace rp = ::torvi::raft;
using ::torvi::transport::RpcStatus;
using ::torvi::transport::StatusCode;

namespace {

constexpr std::string_view kNoJoinToken =
    "This node does not accept join requests (no join token configured)";

template <typename... Args>
void log_event(spdlog::level::level_enum level, spdlog::format_string_t<Args...> fmt,
               Args&&... args) {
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

rp::JoinClusterResponse NodeEnrollmentServiceImpl::answer_join(
    const rp::JoinClusterRequest& request) const {
  // The password is never logged.
  log_event(spdlog::level::info, "JoinCluster request received peer_node_id={} peer_addr={} zone_id={}",
            request.node_id(), log_quoted(request.node_address()), log_quoted(request.zone_id()));
  if (!settings_.join_token_hash_path) return refusal(std::string(kNoJoinToken));
  const auto hashes = read_join_token_hashes(*settings_.join_token_hash_path);
  if (hashes.empty()) return refusal(std::string(kNoJoinToken));
  if (!join_password_accepted(request.password(), hashes)) {
    log_event(spdlog::level::warn, "JoinCluster: invalid password peer_node_id={}", request.node_id());
    return refusal("Invalid join token password");
  }
  if (!settings_.ca_key_pem || !settings_.ca_cert_pem) {
    return refusal("CA material not configured on this node");
  }
  // The certificate's id becomes the joiner's Raft id: it must be new to this cluster.
  const std::uint64_t node_id = request.node_id();
  if (node_id == 0) return refusal("node id 0 is not a valid node id");
  if (settings_.is_member && settings_.is_member(node_id)) {
    return refusal("node id " + std::to_string(node_id) + " is already a member of this cluster");
  }
  const std::string zone = request.zone_id().empty() ? "root" : request.zone_id();
  if (zone != "root") {
    if (auto valid = contracts::validate_zone_id(zone); !valid) {
      return refusal("invalid zone id: " + valid.error().to_string());
    }
  }
  const auto hosts = san_hosts_for_address(request.node_address());
  std::optional<std::string_view> node_name;
  if (!hosts.empty()) node_name = hosts.front();
  auto issued = generate_node_cert(node_id, zone, *settings_.ca_cert_pem, *settings_.ca_key_pem,
                                   hosts, node_name);
  if (!issued) {
    const std::string text = "Failed to generate node cert: " + issued.error();
    log_event(spdlog::level::err, "{}", text);
    return refusal(text);
  }
  log_event(spdlog::level::info,
            "JoinCluster: node certificate signed and provisioned successfully peer_node_id={} "
            "peer_addr={}",
            node_id, log_quoted(request.node_address()));
  rp::JoinClusterResponse r;
  r.set_success(true);
  r.set_ca_pem(*settings_.ca_cert_pem);
  r.set_node_cert_pem(std::move(issued->cert_pem));
  r.set_node_key_pem(std::move(issued->key_pem));
  if (settings_.api_key_secret) r.set_api_key_secret(*settings_.api_key_secret);
  return r;
}

std::expected<rp::GetCrlResponse, RpcStatus> NodeEnrollmentServiceImpl::answer_crl() const {
  if (!settings_.ca_cert_pem || !settings_.ca_key_pem) {
    return std::unexpected(RpcStatus{StatusCode::FailedPrecondition, "CA material not configured"});
  }
  std::vector<Serial> serials;
  if (settings_.revoked_serials_path) serials = read_revoked_serials(*settings_.revoked_serials_path);
  auto crl = generate_crl(serials, serials.size(), *settings_.ca_cert_pem, *settings_.ca_key_pem);
  if (!crl) return std::unexpected(RpcStatus{StatusCode::Internal, "build CRL: " + crl.error()});
  rp::GetCrlResponse r;
  r.set_crl_pem(std::move(*crl));
  return r;
}

void NodeEnrollmentServiceImpl::join_cluster(const rp::JoinClusterRequest& request,
                                             proto::Reply<rp::JoinClusterResponse> reply) {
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
  std::unique_ptr<EnrollmentListener> listener(new EnrollmentListener());
  listener->service_ = std::make_shared<NodeEnrollmentServiceImpl>(std::move(settings));
  listener->routes_ = std::make_unique<::torvi::transport::RouteTable>();
  proto::add_node_enrollment_routes(*listener->routes_, listener->service_);

  if (auto probed = transport_primitives::probe_tcp_bind(addr); !probed) {
    return std::unexpected("bind " + addr + ": " + probed.error().message());
  }
  ::grpc::ServerBuilder builder;
  transport_primitives::apply_server_limits(builder);
  ::torvi::transport::configure_vfs_server(builder, proto::kNodeEnrollmentMaxMessageBytes);
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  ::grpc::SslServerCredentialsOptions tls(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  tls.pem_key_cert_pairs.push_back(
      {identity.node_key_pem, identity.node_cert_pem + identity.ca_cert_pem});
  builder.AddListeningPort(addr, ::grpc::SslServerCredentials(tls), &listener->port_);
  builder.RegisterCallbackGenericService(listener->routes_.get());
  listener->server_ = builder.BuildAndStart();
  if (!listener->server_ || listener->port_ == 0) {
    return std::unexpected("enrollment listener on " + addr + " did not start");
  }
  log_event(spdlog::level::info, "node-enrollment listener up (TLS, token-gated, JoinCluster only) addr={}",
            addr);
  return listener;
}

void EnrollmentListener::shutdown(std::chrono::milliseconds grace) {
  if (!server_) return;
  server_->Shutdown(std::chrono::system_clock::now() + grace);
  server_->Wait();
  server_.reset();
}

EnrollmentListener::~EnrollmentListener() { shutdown(std::chrono::seconds(5)); }

}  // namespace torvi::raft::transport
