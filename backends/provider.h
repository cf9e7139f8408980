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
      const kernel::BackendRequest& request) override;

 protected:
  // "path_local": a PathLocalBackend over `local_root`, no metastore of its own.
  std::expected<kernel::BuiltBackend, std::string> build_path_local(
      const kernel::BackendRequest& request);
  // "remote": a backend and a metastore over one transport to the hub. Not part of this build
  // yet; it answers an error so that such a mount is refused rather than half made.
  virtual std::expected<kernel::BuiltBackend, std::string> build_remote(
      const kernel::BackendRequest& request);
};

}  // namespace torvi::backends
