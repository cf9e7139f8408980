#include "raft/transport/node_server.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "lib/transport_primitives/bind_probe.h"
#include "lib/transport_primitives/channel.h"
#include "lib/transport_primitives/server_limits.h"
#include "transport/caller_cert_cache.h"
#include "transport/grpc/vfs_service.h"
#include "transport/peer_identity.h"

namespace torvi::raft::transport {

namespace tp = ::torvi::transport_primitives;
using ::torvi::transport::RpcStatus;

// Idle zone clients ping every 30 s (ClientConfig), peer transport clients every 20 s: both must
// stay above what the server admits, or the server drops them with "too_many_pings".
static_assert(tp::kMinClientPingIntervalMs <= 30'000 && tp::kMinClientPingIntervalMs <= tp::kPeerKeepaliveInterval.count());
using ::torvi::transport::StatusCode;

namespace {

std::shared_ptr<spdlog::logger> raft_logger() {
  auto logger = spdlog::get("torvi_raft");
  return logger ? logger : spdlog::default_logger();
}

struct Audience {
  std::string_view method;
  MethodAudience audience;
};

constexpr std::array kAudiences{
    Audience{"StepMessage", MethodAudience::ClusterNode},
    Audience{"ReplicateEntries", MethodAudience::ClusterNode},
    Audience{"SnapshotEcState", MethodAudience::ClusterNode},
    Audience{"JoinZone", MethodAudience::ClusterNode},
    Audience{"Propose", MethodAudience::ClusterNode},
    Audience{"Query", MethodAudience::ClusterNode},
    Audience{"ReadBlob", MethodAudience::ClusterNode},
    Audience{"RemoveVoter", MethodAudience::ClusterNode},
    Audience{"DeleteZone", MethodAudience::ClusterNode},
    Audience{"GetCrl", MethodAudience::ClusterNode},
    Audience{"GetClusterInfo", MethodAudience::ClusterMember},
    Audience{"GetSearchCapabilities", MethodAudience::ClusterMember},
    Audience{"MintAgent", MethodAudience::ClusterMember},
    Audience{"RevokeAgent", MethodAudience::ClusterMember},
    Audience{"MintKey", MethodAudience::ClusterMember},
    Audience{"RevokeKey", MethodAudience::ClusterMember},
    Audience{"ListKeys", MethodAudience::ClusterMember},
    Audience{"RegisterForeignCa", MethodAudience::ClusterMember},
    Audience{"UnregisterForeignCa", MethodAudience::ClusterMember},
    Audience{"ListForeignCas", MethodAudience::ClusterMember},
    Audience{"DiscoverZones", MethodAudience::AnyVerified},
};

}  // namespace

MethodAudience audience_of(std::string_view method) {
  for (const auto& a : kAudiences) {
    if (a.method == method) return a.audience;
  }
  return MethodAudience::ClusterNode;
}

namespace {

// A verdict stays cached for the certificate's life; whether that certificate is revoked is
// asked on every call, so a revocation counts from the next call on.
std::optional<RpcStatus> revocation_refusal(const std::shared_ptr<RevocationSlot>& revocation,
                                            std::string_view method, const ::torvi::transport::PeerIdentity& id) {
  if (!revocation || !id.names_caller()) return std::nullopt;
  auto check = revocation->get();
  if (!check || !*check || !(*check)(id.serial)) return std::nullopt;
  return RpcStatus{StatusCode::Unauthenticated, std::string(method) + ": the caller's certificate is revoked"};
}

// A request thread's last few callers, per policy. A connection's certificate cannot change
// while it stands, and what a certificate names against one CA is fixed by its bytes, so a
// thread that served a certificate lately answers from here: no shared lock, no copy of the
// identity. Only what may change while a certificate stands is asked again on every call (its
// revocation); the recorder of node certificates is told once per certificate and thread,
// which is all it acts on (it looks each node up once).
struct KnownCaller {
  std::uint64_t policy = 0;  // 0: empty (policy ids start at 1)
  std::string pem;
  std::optional<::torvi::transport::PeerIdentity> id;
  // The recorder this thread told of this caller; its control block stays while this is held,
  // so a recorder set later is never taken for it.
  std::weak_ptr<NodeCertSeen> told;
};

struct KnownCallers {
  // A request thread serves every connection, so it keeps a few callers, not one.
  std::array<KnownCaller, 4> slots;
  std::size_t next = 0;
};

thread_local KnownCallers t_known;

std::atomic<std::uint64_t> g_next_policy{1};

bool same_owner(const std::weak_ptr<NodeCertSeen>& a, const std::shared_ptr<NodeCertSeen>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

proto::CallerPolicy cluster_caller_policy(std::vector<std::uint8_t> cluster_ca_der,
                                          std::shared_ptr<RevocationSlot> revocation,
                                          std::shared_ptr<NodeCertSeenSlot> seen) {
  // Classifying checks a signature, too costly for every consensus message: verdicts are kept
  // per certificate while the cluster CA stays.
  auto cache = std::make_shared<::torvi::transport::CallerCertCache>();
  auto ca = std::make_shared<const std::vector<std::uint8_t>>(std::move(cluster_ca_der));
  const std::uint64_t policy_id = g_next_policy.fetch_add(1, std::memory_order_relaxed);
  return [cache, ca, revocation, seen, policy_id](
             std::string_view method, const ::grpc::AuthContext& auth) -> proto::CallerVerdict {
    const MethodAudience audience = audience_of(method);
    if (audience == MethodAudience::AnyVerified) return {};
    // Only the cluster CA is offered, so any identity here is one it signed; an agent URI wins
    // over a node URI, as in the key provider.
    const std::string_view pem = ::torvi::transport::leaf_certificate_pem(&auth);
    KnownCaller* known = nullptr;
    if (!pem.empty()) {
      for (KnownCaller& k : t_known.slots) {
        if (k.policy == policy_id && k.pem == pem) {
          known = &k;
          break;
        }
      }
      if (!known) {
        known = &t_known.slots[t_known.next];
        t_known.next = (t_known.next + 1) % t_known.slots.size();
        known->policy = 0;  // empty until filled, should the cache throw
        known->id = cache->classify_pem(pem, *ca, {});
        known->pem.assign(pem);
        known->told.reset();
        known->policy = policy_id;
      }
    }
    static const std::optional<::torvi::transport::PeerIdentity> kNone;
    const std::optional<::torvi::transport::PeerIdentity>& id = known ? known->id : kNone;
    if (id) {
      if (auto refused = revocation_refusal(revocation, method, *id)) return proto::CallerVerdict{*refused, std::nullopt};
    }
    const bool agent = id && id->agent_name;
    if (id && !agent && id->node_id) {
      if (seen) {
        if (auto told = seen->get(); told && *told && !same_owner(known->told, told)) {
          (*told)(*id->node_id, id->serial, id->zone_id.value_or(""));
          known->told = told;
        }
      }
      return proto::CallerVerdict{std::nullopt, id->node_id};
    }
    if (audience == MethodAudience::ClusterMember && agent) return {};
    const char* why = audience == MethodAudience::ClusterNode ? ": caller is not a node of this cluster"
                                                              : ": caller is not of this cluster";
    return proto::CallerVerdict{RpcStatus{StatusCode::PermissionDenied, std::string(method) + why}, std::nullopt};
  };
}

RaftGrpcServer::RaftGrpcServer(std::optional<tp::TlsConfig> tls, std::string bind_address, NodeServices services)
    : tls_(std::move(tls)), bind_address_(std::move(bind_address)), services_(std::move(services)) {}

RaftGrpcServer RaftGrpcServer::with_extra_services(ExtraRoutes routes) && {
  extra_ = std::move(routes);
  return std::move(*this);
}

RaftGrpcServer RaftGrpcServer::with_revocation(std::shared_ptr<RevocationSlot> revocation) && {
  revocation_ = std::move(revocation);
  return std::move(*this);
}

RaftGrpcServer RaftGrpcServer::with_node_cert_seen(std::shared_ptr<NodeCertSeenSlot> seen) && {
  seen_ = std::move(seen);
  return std::move(*this);
}

RaftGrpcServer RaftGrpcServer::with_foreign_ca_verifier(std::shared_ptr<tp::FederatedClientCertVerifier> verifier) && {
  verifier_ = std::move(verifier);
  return std::move(*this);
}

std::expected<std::unique_ptr<RunningNodeServer>, tp::TransportError> RaftGrpcServer::start() && {
  const std::size_t zones = services_.zone_count ? services_.zone_count() : 0;
  raft_logger()->info("Starting Raft gRPC server on {} (zones={}, tls={}, with shutdown signal)", bind_address_,
                      zones, tls_.has_value());

  ::grpc::ServerBuilder builder;
  tp::apply_server_limits(builder);
  // gRPC's own limit lets the largest transport message through to the routes, which check
  // their service's limit themselves; compressed requests are refused.
  ::torvi::transport::configure_vfs_server(builder, proto::kZoneRoutesLargestRequest);
  // Two servers must never share a port silently.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);

  std::unique_ptr<RunningNodeServer> running(new RunningNodeServer());
  running->routes_ = std::make_unique<::torvi::transport::RouteTable>();
  if (extra_) extra_(*running->routes_);

  std::shared_ptr<::grpc::ServerCredentials> credentials;
  proto::CallerPolicy policy;
  if (tls_) {
    auto verifier = verifier_;
    if (!verifier) {
      auto made = tp::FederatedClientCertVerifier::create(tls_->ca_pem);
      if (!made) return std::unexpected(tp::TransportError::connection(made.error()));
      verifier = std::move(*made);
    }
    auto config = tp::server_config(verifier, tls_->cert_pem, tls_->key_pem);
    if (!config) return std::unexpected(tp::TransportError::connection(config.error()));
    credentials = std::move(*config);
    policy = cluster_caller_policy(verifier->cluster_ca_der(), revocation_, seen_);
  } else {
    credentials = ::grpc::InsecureServerCredentials();
  }
  if (services_.transport) proto::add_zone_transport_routes(*running->routes_, services_.transport, policy);
  if (services_.api) proto::add_zone_api_routes(*running->routes_, services_.api, policy);

  // gRPC reports a failed bind only as a server that did not start; the probe gives the reason.
  if (auto probed = tp::probe_tcp_bind(bind_address_); !probed) {
    std::string text = "bind " + bind_address_ + ": " + probed.error().message();
    return std::unexpected(tls_ ? tp::TransportError::connection(std::move(text))
                                : tp::TransportError::grpc_transport(std::move(text)));
  }
  builder.AddListeningPort(bind_address_, credentials, &running->port_);
  running->server_ = running->routes_->build_and_start(builder);
  if (!running->server_ || running->port_ == 0) {
    return std::unexpected(tp::TransportError::grpc_transport("bind " + bind_address_ + ": server did not start"));
  }
  return running;
}

void RunningNodeServer::shutdown(std::chrono::milliseconds grace) {
  if (!server_) return;
  routes_->shutdown(std::chrono::system_clock::now() + grace);
  server_->Wait();
  server_.reset();
}

RunningNodeServer::~RunningNodeServer() { shutdown(std::chrono::seconds(5)); }

void exit_on_serve_error(const tp::TransportError& error) {
  auto logger = raft_logger();
  logger->error("{} error={}", kServeFailureLine, error.to_string());
  logger->flush();
  ::_exit(1);
}

void serve_with_shutdown(RaftGrpcServer server, const std::function<void()>& wait_for_shutdown) {
  auto running = std::move(server).start();
  if (!running) exit_on_serve_error(running.error());
  wait_for_shutdown();
  (*running)->shutdown(std::chrono::seconds(5));
}

}  // namespace torvi::raft::transport
