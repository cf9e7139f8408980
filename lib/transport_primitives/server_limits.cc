#include "lib/transport_primitives/server_limits.h"

#include <grpcpp/server_builder.h>

namespace torvi::transport_primitives {

grpc::ServerBuilder& apply_server_limits(grpc::ServerBuilder& builder) {
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepAliveIntervalMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepAliveTimeoutMs);
  // gRPC pings only connections with calls in flight unless told otherwise; the interval is
  // meant for every connection, idle ones included.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  return builder;
}

}  // namespace torvi::transport_primitives
