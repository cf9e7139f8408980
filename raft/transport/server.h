// The enrollment listener: a TLS server in front of the node server, serving only
// torvi.raft.NodeEnrollmentService. A new node presents the password of a join token and gets a
// node certificate signed by the cluster CA, the CA certificate and the API-key secret; anyone
// may fetch the current revocation list. The server presents node.pem with ca.pem as its chain
// and asks for no client certificate: the joiner pins the CA by its token's fingerprint before
// the password leaves it, so nothing secret crosses an unauthenticated channel.
//
// Includes gRPC headers: network code only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "raft/proto/zone_services.h"

namespace grpc {
class Server;
}

namespace torvi::raft::transport {

struct EnrollmentSettings {
  std::optional<std::string> ca_cert_pem;
  std::optional<std::string> ca_key_pem;
  std::optional<std::filesystem::path> join_token_hash_path;  // read afresh on every call
  std::optional<std::string> api_key_secret;
  std::optional<std::filesystem::path> revoked_serials_path;  // read afresh on every call
  // Whether a node id is already in the cluster: this node's own, or a voter or learner of a
  // zone it hosts. Absent: no id is known.
  std::function<bool(std::uint64_t)> is_member;
  // Unix seconds, for token expiry; none: the system clock.
  std::function<std::int64_t()> clock;
};

class NodeEnrollmentServiceImpl final : public proto::NodeEnrollmentService {
 public:
  explicit NodeEnrollmentServiceImpl(EnrollmentSettings settings) : settings_(std::move(settings)) {}

  // Every outcome is a response: refusals carry success false and an error text.
  ::torvi::raft::JoinClusterResponse answer_join(
      const ::torvi::raft::JoinClusterRequest& request) const;
  std::expected<::torvi::raft::GetCrlResponse, ::torvi::transport::RpcStatus> answer_crl()
      const;

  void join_cluster(const ::torvi::raft::JoinClusterRequest& request,
                    proto::Reply<::torvi::raft::JoinClusterResponse> reply) override;
  void get_crl(const ::torvi::raft::GetCrlRequest& request,
               proto::Reply<::torvi::raft::GetCrlResponse> reply) override;

 private:
  EnrollmentSettings settings_;
};

// What the listener presents: this node's certificate and key, and the CA as its chain.
struct ListenerIdentity {
  std::string node_cert_pem;
  std::string node_key_pem;
  std::string ca_cert_pem;
};

class EnrollmentListener {
 public:
  // Logs the start line, then binds `addr` ("host:port"; port 0 picks one). A bind failure is
  // the error, with the system's reason.
  static std::expected<std::unique_ptr<EnrollmentListener>, std::string> start(
      const std::string& addr, EnrollmentSettings settings, ListenerIdentity identity);
  ~EnrollmentListener();

  int port() const { return port_; }
  std::shared_ptr<NodeEnrollmentServiceImpl> service() const { return service_; }
  // Stops accepting; calls in flight get `grace` to finish.
  void shutdown(std::chrono::milliseconds grace);

 private:
  EnrollmentListener() = default;
  std::shared_ptr<NodeEnrollmentServiceImpl> service_;
  std::unique_ptr<::torvi::transport::RouteTable> routes_;
  ::torvi::transport::RoutedServer server_;
  int port_ = 0;
};

}  // namespace torvi::raft::transport
