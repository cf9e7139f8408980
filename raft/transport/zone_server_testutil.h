// A zone API server on 127.0.0.1 whose Propose answers what a test tells it and records every
// request; the other methods answer empty replies.
#pragma once

#include <grpcpp/server.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "raft/proto/zone_services.h"
#include "transport/grpc/unary_call.h"

namespace torvi::raft::testing {

class FakeZoneApi;

class ZoneApiTestServer {
 public:
  ZoneApiTestServer();
  ~ZoneApiTestServer();
  ZoneApiTestServer(const ZoneApiTestServer&) = delete;
  ZoneApiTestServer& operator=(const ZoneApiTestServer&) = delete;

  // How Propose answers; by default success with no result.
  void on_propose(std::function<ProposeResponse(const ProposeRequest&)> fn);
  std::vector<ProposeRequest> proposals() const;
  // Stops serving: later calls to the address fail.
  void stop();

  std::string endpoint() const { return "http://" + address; }
  std::string address;  // 127.0.0.1:<port>

 private:
  std::shared_ptr<FakeZoneApi> api_;
  ::torvi::transport::RouteTable routes_;
  ::torvi::transport::RoutedServer server_;
};

}  // namespace torvi::raft::testing
