#pragma once

namespace grpc {
class ServerBuilder;
}

namespace torvi::transport_primitives {

inline constexpr int kMaxConcurrentStreams = 1024;
inline constexpr int kKeepAliveIntervalMs = 30'000;
inline constexpr int kKeepAliveTimeoutMs = 10'000;

// The fixed limits of the node's gRPC servers: at most 1024 concurrent streams per connection,
// an HTTP/2 PING every 30 s on every connection, closed when a PING is not answered within
// 10 s. Everything else of the builder is kept.
grpc::ServerBuilder& apply_server_limits(grpc::ServerBuilder& builder);

}  // namespace torvi::transport_primitives
