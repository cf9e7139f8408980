// A gRPC server on 127.0.0.1:0 whose answers a test scripts per call, for the peer clients'
// tests: it records what each call carried and can hold calls until the test releases them.
#pragma once

#include <grpcpp/server.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "transport/cert_testutil.h"

namespace torvi::transport::testutil {

struct ScriptedReply {
  ::grpc::Status status = ::grpc::Status::OK;
  std::string bytes;   // sent when the status is OK
  bool hold = false;   // answer only when the test releases held calls
};

struct SeenCall {
  std::string method;
  std::string request;
  std::string peer;  // the client's connection as gRPC names it
  std::chrono::system_clock::time_point deadline;
};

struct ScriptedServerOptions {
  // Mutual TLS with a certificate issued by `ca` (with `server_leaf` as its spec); plaintext when null.
  const TestCert* ca = nullptr;
  LeafSpec server_leaf = LeafSpec{};
  // The server's ping policy: the shortest interval between client pings it admits.
  std::optional<int> min_ping_interval_ms;
  // The port to listen on (127.0.0.1); any free one when none.
  std::optional<int> port;
};

class ScriptedServer {
 public:
  using Handler = std::function<ScriptedReply(const SeenCall&)>;

  explicit ScriptedServer(Handler handler, ScriptedServerOptions options = {});
  ~ScriptedServer();

  std::string address;  // 127.0.0.1:<port>

  std::vector<SeenCall> seen() const;
  std::size_t held() const;
  // Waits up to `limit` until at least `n` calls are held.
  bool wait_held(std::size_t n, std::chrono::milliseconds limit) const;
  // Answers every held call with `reply` (its hold flag is ignored).
  void release(const ScriptedReply& reply);
  // Stops serving (pending calls are cancelled).
  void stop();

  struct Held;

 private:
  class Service;
  std::unique_ptr<Service> service_;
  std::unique_ptr<::grpc::Server> server_;
};

}  // namespace torvi::transport::testutil
