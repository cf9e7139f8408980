// Client channels to other nodes. Every client names the server "torvi-node" (whatever host it
// dials), trusts only the cluster CA of its TLS material and presents the node's certificate.
// Includes gRPC headers: include it only from network code.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <expected>
#include <memory>
#include <string>

#include "lib/transport_primitives/tls.h"
#include "lib/transport_primitives/transport_error.h"

namespace torvi::transport_primitives {

inline constexpr const char* kTlsServerName = "torvi-node";

// A gRPC client endpoint: where to connect, with which credentials and channel arguments.
struct ClientEndpoint {
  std::string target;  // "host:port"
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  grpc::ChannelArguments arguments;

  std::shared_ptr<grpc::Channel> connect() const;
};

// A plaintext endpoint for `target`. Proxy variables of the environment are ignored: peers are
// dialled directly.
ClientEndpoint client_endpoint(std::string target);

// The endpoint secured with `tls`. Material the TLS layer cannot use (no CA certificate, no
// client certificate, an unreadable key or one that does not match the certificate) fails with
// TransportError::GrpcTransport and leaves nothing changed.
std::expected<ClientEndpoint, TransportError> apply_tls(ClientEndpoint endpoint,
                                                        const TlsConfig& tls);

}  // namespace torvi::transport_primitives
