// Builds the backend (and optionally the metastore) of a new DT_MOUNT entry. One provider per
// process, set once at boot; there is no placeholder.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>

namespace torvi::kernel {

class ObjectStore;
class MetaStore;

struct BackendRequest {
  std::string backend_type;                         // "path_local", "remote", a driver name
  std::map<std::string, std::string> backend_params;
};

struct BuiltBackend {
  std::shared_ptr<ObjectStore> backend;
  std::shared_ptr<MetaStore> metastore;  // may be null
};

class ObjectStoreProvider {
 public:
  virtual ~ObjectStoreProvider() = default;
  virtual std::expected<BuiltBackend, std::string> build(const BackendRequest& request) = 0;
};

// The process-wide cell: the first provider set stays; answers whether this one was kept.
bool set_object_store_provider(std::shared_ptr<ObjectStoreProvider> provider);
std::shared_ptr<ObjectStoreProvider> object_store_provider();

}  // namespace torvi::kernel
