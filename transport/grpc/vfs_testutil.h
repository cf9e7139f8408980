// An in-process VFS server on 127.0.0.1:0 over a kernel with in-memory stores, and a raw-bytes
// client, for the service tests.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/server.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernel/abc/object_store.h"
#include "lib/rt/runtime.h"
#include "transport/auth.h"
#include "transport/grpc/data_plane_ready.h"
#include "transport/grpc/unary_call.h"
#include "transport/grpc/vfs_service.h"
#include "transport/peer_identity.h"

namespace torvi::kernel {
class Kernel;
}

namespace torvi::transport::testutil {

// Objects held in a map; directories implied by keys.
class MemoryObjectStore : public kernel::ObjectStore {
 public:
  std::string_view name() const override { return "memory"; }
  kernel::ObjectResult<kernel::WriteResult> write_content(std::string_view content,
                                                          std::string_view key,
                                                          const contracts::OperationContext& ctx,
                                                          std::uint64_t offset) override;
  kernel::ObjectResult<std::string> read_content(std::string_view key,
                                                 const contracts::OperationContext& ctx) override;
  kernel::ObjectResult<void> delete_content(std::string_view key) override;
  kernel::ObjectResult<std::uint64_t> get_content_size(std::string_view key) override;
  kernel::ObjectResult<void> mkdir(std::string_view path, bool parents) override;
  kernel::ObjectResult<void> rmdir(std::string_view path, bool recursive) override;
  kernel::ObjectResult<void> delete_file(std::string_view path) override;
  kernel::ObjectResult<void> rename(std::string_view from, std::string_view to) override;
  kernel::ObjectResult<kernel::WriteResult> copy_file(std::string_view from,
                                                      std::string_view to) override;
  kernel::ObjectResult<std::vector<std::string>> list_dir(std::string_view path) override;
  kernel::ObjectResult<kernel::ObjectStat> stat(std::string_view path) override;

 private:
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> objects_;
  std::map<std::string, bool, std::less<>> dirs_;
};

// Resolves every call to a context whose zone names the caller's certificate identity
// ("none" without one), or refuses with `refusal` when set.
class RecordingAuth : public AuthProvider {
 public:
  std::expected<contracts::OperationContext, RpcStatus> resolve(
      std::string_view token, const PeerIdentity* identity) const override;
  std::optional<RpcStatus> refusal;
  mutable std::mutex mu;
  mutable std::vector<std::string> tokens;
};

struct ServerOptions {
  VfsServiceOptions service;
  std::shared_ptr<AuthProvider> auth;  // NoAuth when null
  bool ready = true;
  // TLS: server certificate and key, client CA (PEM); plaintext when empty.
  std::string cert_pem, key_pem, ca_pem;
  bool fill_verifier_slot = true;
  // The runtime's blocking pool, where calls that may wait are served.
  std::size_t blocking_threads = 64;
};

class VfsTestServer {
 public:
  explicit VfsTestServer(ServerOptions options = {});
  ~VfsTestServer();

  std::shared_ptr<kernel::Kernel> kernel;
  std::shared_ptr<DataPlaneReady> gate;
  std::shared_ptr<VerifierSlot> slot = std::make_shared<VerifierSlot>();
  std::shared_ptr<transport_primitives::FederatedClientCertVerifier> verifier;
  std::shared_ptr<VfsServiceImpl> service;
  std::string address;  // 127.0.0.1:<port>

  std::shared_ptr<::grpc::Channel> channel() const;  // plaintext
  // The runtime whose blocking pool serves the calls that may wait.
  rt::Handle runtime() const { return runtime_->handle(); }
  std::shared_ptr<::grpc::Channel> tls_channel(const std::string& ca_pem,
                                               const std::string& cert_pem,
                                               const std::string& key_pem) const;

 private:
  std::unique_ptr<rt::Runtime> runtime_;
  RouteTable routes_;
  RoutedServer server_;
};

struct RawResult {
  int code = -1;
  std::string message;
  std::optional<std::string> response;  // the reply message, when one came
};

// One call of `method` sending each of `messages` as it stands, then ending the request stream.
RawResult call_raw(const std::shared_ptr<::grpc::Channel>& channel, const std::string& method,
                   const std::vector<std::string>& messages,
                   std::chrono::milliseconds deadline = std::chrono::seconds(20),
                   const std::function<void(::grpc::ClientContext&)>& setup = {});

}  // namespace torvi::transport::testutil
