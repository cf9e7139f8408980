// The system's ObjectStoreProvider: builds the backend (and, for kinds that keep their metadata
// elsewhere, the metastore) of a new mount from its backend type and options. Stateless; any
// thread may call build, also concurrently.
#pragma once

#include <expected>
#include <string>

#include "kernel/hal/object_store_provider.h"

namespace torvi::backends {

class DefaultObjectStoreProvider : public kernel::ObjectStoreProvider {
 public:
  std::expected<kernel::BuiltBackend, std::string> build(
      const kernel::BackendSpec& spec) override;

 protected:
  // "path_local": a PathLocalBackend over `local_root`, no metastore of its own.
  std::expected<kernel::BuiltBackend, std::string> build_path_local(
      const kernel::BackendSpec& spec);
  // "remote": a RemoteBackend and a RemoteMetaStore over one transport to the hub. Plaintext is
  // refused for a non-loopback hub unless TORVI_GRPC_ALLOW_INSECURE allows it.
  virtual std::expected<kernel::BuiltBackend, std::string> build_remote(
      const kernel::BackendSpec& spec);
};

}  // namespace torvi::backends
