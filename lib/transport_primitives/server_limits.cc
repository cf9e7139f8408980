#include "lib/transport_primitives/server_limits.h"

#include <grpcpp/server_builder.h>

#include "lib/transport_primitives/channel.h"

namespace torvi::transport_primitives {

static_assert(kMinClientPingIntervalMs <= kPeerKeepaliveInterval.count(),
              "the peer transport's pings must be admitted");

grpc::ServerBuilder& apply_server_limits(grpc::ServerBuilder& builder, int min_client_ping_ms) {
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepAliveIntervalMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepAliveTimeoutMs);
  // gRPC pings only connections with calls in flight unless told otherwise; the interval is
  // meant for every connection, idle ones included.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // A default server allows an idle client one ping per 5 minutes and drops it after two more:
  // the clients' own keep-alive would cost them their connection.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, min_client_ping_ms);
  return builder;
}

}  // namespace torvi::transport_primitives
