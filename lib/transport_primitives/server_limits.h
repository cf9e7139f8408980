#pragma once

namespace grpc {
class ServerBuilder;
}

namespace torvi::transport_primitives {

inline constexpr int kMaxConcurrentStreams = 1024;
inline constexpr int kKeepAliveIntervalMs = 30'000;
inline constexpr int kKeepAliveTimeoutMs = 10'000;
// The shortest interval at which an idle client may ping without being told "too_many_pings"
// and dropped. Every client of these servers pings less often: the zone clients every 30 s,
// the peer transport every 20 s (checked where those constants live).
inline constexpr int kMinClientPingIntervalMs = 10'000;

// The fixed limits of the node's gRPC servers: at most 1024 concurrent streams per connection,
// an HTTP/2 PING every 30 s on every connection, closed when a PING is not answered within
// 10 s; clients may ping an idle connection every `min_client_ping_ms`. Everything else of the
// builder is kept.
grpc::ServerBuilder& apply_server_limits(grpc::ServerBuilder& builder,
                                         int min_client_ping_ms = kMinClientPingIntervalMs);

}  // namespace torvi::transport_primitives
