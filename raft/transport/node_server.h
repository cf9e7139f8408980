// The node's one gRPC server: the owner's extra routes (the VFS service, plugins), then the zone
// transport and zone API services, on one port. Under TLS every client presents a certificate
// that the federated verifier admits (cluster CA or a registered foreign CA), and each zone
// method further admits only the callers meant for it, judged from that certificate before the
// request body is read:
//   - consensus traffic, joins, proposals, queries, blob reads, voter removal and zone deletion:
//     nodes of this cluster only (certificate signed by the cluster CA itself, naming a node);
//   - cluster information, search capabilities, keys, agents and foreign CAs: nodes or agents
//     of this cluster;
//   - zone discovery: any caller the verifier admitted (federation).
// A plaintext server (the boot allows one on loopback only) admits every caller.
//
// Includes gRPC headers: network code only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/transport_primitives/federated_tls.h"
#include "lib/transport_primitives/tls.h"
#include "lib/transport_primitives/transport_error.h"
#include "raft/proto/zone_services.h"
#include "raft/transport/service_slots.h"

namespace grpc {
class Server;
}

namespace torvi::raft::transport {

enum class MethodAudience {
  ClusterNode,    // a node certificate of this cluster
  ClusterMember,  // a node or agent certificate of this cluster
  AnyVerified,    // whatever the TLS verifier admitted
};

// The audience of a zone method by its own name; a name not listed gets the strictest.
MethodAudience audience_of(std::string_view method);

// The policy of a TLS server whose cluster CA is `cluster_ca_der`. Foreign anchors never make a
// caller a node or agent of this cluster; a node URI's zone part limits nothing. With a
// revocation slot, a node or agent whose certificate is revoked is refused (UNAUTHENTICATED) on
// every call, asked afresh each time.
// With a seen slot, each node caller that passes is told to it.
proto::CallerPolicy cluster_caller_policy(std::vector<std::uint8_t> cluster_ca_der,
                                          std::shared_ptr<RevocationSlot> revocation = nullptr,
                                          std::shared_ptr<NodeCertSeenSlot> seen = nullptr);

// The zone services the server hosts, built by the owner over its registry.
struct NodeServices {
  std::shared_ptr<proto::ZoneTransportService> transport;
  std::shared_ptr<proto::ZoneApiService> api;
  // How many zones this node hosts, for the start line.
  std::function<std::size_t()> zone_count;
};

// Adds the owner's routes to the server's table; they are tried before the zone services.
using ExtraRoutes = std::function<void(::torvi::transport::RouteTable&)>;

class RunningNodeServer;

class RaftGrpcServer {
 public:
  RaftGrpcServer(std::optional<transport_primitives::TlsConfig> tls, std::string bind_address,
                 NodeServices services);

  RaftGrpcServer with_extra_services(ExtraRoutes routes) &&;
  // Shared, not copied: foreign CAs set on it later apply to the next handshake.
  RaftGrpcServer with_foreign_ca_verifier(
      std::shared_ptr<transport_primitives::FederatedClientCertVerifier> verifier) &&;
  RaftGrpcServer with_revocation(std::shared_ptr<RevocationSlot> revocation) &&;
  RaftGrpcServer with_node_cert_seen(std::shared_ptr<NodeCertSeenSlot> seen) &&;

  // Logs the start line, binds and starts serving. Errors: Connection with the verifier's or
  // the TLS configuration's text, or "bind {}: {}" (TLS); GrpcTransport "bind {}: {}"
  // (plaintext) or when gRPC does not start the server.
  std::expected<std::unique_ptr<RunningNodeServer>, transport_primitives::TransportError> start() &&;

 private:
  std::optional<transport_primitives::TlsConfig> tls_;
  std::string bind_address_;
  NodeServices services_;
  ExtraRoutes extra_;
  std::shared_ptr<transport_primitives::FederatedClientCertVerifier> verifier_;
  std::shared_ptr<RevocationSlot> revocation_;
  std::shared_ptr<NodeCertSeenSlot> seen_;
};

class RunningNodeServer {
 public:
  ~RunningNodeServer();
  int port() const { return port_; }
  // Stops accepting; calls in flight get `grace` to finish. Quiet: no log line.
  void shutdown(std::chrono::milliseconds grace);

 private:
  friend class RaftGrpcServer;
  RunningNodeServer() = default;
  std::unique_ptr<::torvi::transport::RouteTable> routes_;
  ::torvi::transport::RoutedServer server_;
  int port_ = 0;
};

inline constexpr const char* kServeFailureLine =
    "ZoneManager gRPC server terminated with error \u2014 this is unrecoverable (bind failure on gRPC "
    "endpoint); exiting the daemon so the operator / supervisor sees a hard fail instead of a "
    "silently-degraded process";

// A node without its server must not run half-alive: logs the line with the error, flushes the
// log and ends the process with status 1 at once (no shut-down sequence).
[[noreturn]] void exit_on_serve_error(const transport_primitives::TransportError& error);

// Starts the server and blocks in `wait_for_shutdown`, then stops it; a start failure ends the
// process through exit_on_serve_error.
void serve_with_shutdown(RaftGrpcServer server, const std::function<void()>& wait_for_shutdown);

}  // namespace torvi::raft::transport
