// Builds the backend (and optionally the metastore) of a new DT_MOUNT entry. One provider per
// process, set once at boot; there is no placeholder.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace torvi::rt {
class Runtime;
}
namespace torvi::transport_primitives {
class PeerBlobClient;
}

namespace torvi::kernel {

class ObjectStore;
class MetaStore;

// Everything a provider may need to build a new mount's backend. `backend_params` can hold
// secrets (remote_auth_token, remote_key_pem): never log or store it as is; see
// redacted_backend_params.
struct BackendSpec {
  std::string backend_type;  // "path_local", "remote", ...
  std::string backend_name;
  std::map<std::string, std::string> backend_params;
  std::shared_ptr<transport_primitives::PeerBlobClient> peer_client;
  std::shared_ptr<rt::Runtime> kernel_runtime;  // the kernel's own runtime
  std::optional<std::string> mount_path;        // the DT_MOUNT entry's path
  std::optional<std::string> self_address;      // this node's advertised address
};

// `params` with the value of every secret option replaced by "<redacted>", for logs and errors.
std::map<std::string, std::string> redacted_backend_params(
    const std::map<std::string, std::string>& params);

struct BuiltBackend {
  std::shared_ptr<ObjectStore> backend;
  std::shared_ptr<MetaStore> metastore;  // may be null
};

class ObjectStoreProvider {
 public:
  virtual ~ObjectStoreProvider() = default;
  virtual std::expected<BuiltBackend, std::string> build(const BackendSpec& spec) = 0;
};

// The process-wide cell: the first provider set stays; answers whether this one was kept.
bool set_object_store_provider(std::shared_ptr<ObjectStoreProvider> provider);
std::shared_ptr<ObjectStoreProvider> object_store_provider();

}  // namespace torvi::kernel
