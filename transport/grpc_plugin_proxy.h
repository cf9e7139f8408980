// Routes the gRPC services that service plugins declared to the plugins themselves. The proxy
// knows nothing of the plugins' message types: each call is one request message in, one reply
// message out, carried as raw bytes, with the plugin's code mapped to a gRPC status.
#pragma once

#include <memory>
#include <vector>

#include "kernel/kernel/plugins/native_service.h"

namespace torvi::transport {

class RouteTable;
class VfsServiceImpl;

namespace grpc_plugin_proxy {

// Adds one route per endpoint for the path prefix "/{service_name}/". Every call runs the VFS
// service's request frame first (readiness gate, caller identity), then the plugin's dispatch on
// the runtime's blocking pool. Consumes the endpoints; an empty list leaves the table unchanged.
// Call during start-up, before the server accepts requests.
RouteTable& extend_routes_with_plugin_endpoints(
    RouteTable& routes, std::vector<kernel::plugins::PluginGrpcEndpoint> endpoints,
    std::shared_ptr<VfsServiceImpl> frame);

}  // namespace grpc_plugin_proxy
}  // namespace torvi::transport
