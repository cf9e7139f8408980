// The content backend of a mount whose files live on a hub server. Every operation is one call on
// the hub through the mount's RpcTransport (shared with the mount's RemoteMetaStore): reads and
// deletes are the typed Read and Delete, the rest JSON Calls. Nothing is kept locally.
//
// Paths are mapped under the mount's zone path on the hub (see server_path). Content always
// travels whole: a write at a non-zero offset is refused.
#pragma once

#include <memory>
#include <string>

#include "kernel/abc/object_store.h"

namespace torvi::kernel {
class RpcTransport;
}

namespace torvi::backends {

// The hub path of `path` for a mount at `zone_path`: "a/b" under "/zone/sub" is "/zone/sub/a/b";
// a path already under the zone path is not prefixed twice; the empty path names the zone
// path itself (or "/").
std::string remote_server_path(std::string_view zone_path, std::string_view path);

class RemoteBackend : public kernel::ObjectStore {
 public:
  RemoteBackend(std::string zone_path, std::shared_ptr<kernel::RpcTransport> transport);

  std::string_view name() const override { return "remote"; }
  kernel::ObjectResult<kernel::WriteResult> write_content(std::string_view content,
                                                          std::string_view content_id,
                                                          const contracts::OperationContext& ctx,
                                                          std::uint64_t offset) override;
  kernel::ObjectResult<std::string> read_content(std::string_view content_id,
                                                 const contracts::OperationContext& ctx) override;
  // Content lives at its path on the hub and goes with delete_file.
  kernel::ObjectResult<void> delete_content(std::string_view) override { return {}; }
  kernel::ObjectResult<std::uint64_t> get_content_size(std::string_view content_id) override;
  // An existing directory is accepted exactly when `parents` is set.
  kernel::ObjectResult<void> mkdir(std::string_view path, bool parents) override;
  kernel::ObjectResult<void> rmdir(std::string_view path, bool recursive) override;
  kernel::ObjectResult<void> delete_file(std::string_view path) override;
  kernel::ObjectResult<void> rename(std::string_view old_path, std::string_view new_path) override;
  kernel::ObjectResult<std::vector<std::string>> list_dir(std::string_view path) override;
  kernel::ObjectResult<kernel::ObjectStat> stat(std::string_view path) override;

  const std::string& zone_path() const { return zone_path_; }
  const std::shared_ptr<kernel::RpcTransport>& transport() const { return transport_; }

 private:
  std::string server_path(std::string_view path) const {
    return remote_server_path(zone_path_, path);
  }

  std::string zone_path_;
  std::shared_ptr<kernel::RpcTransport> transport_;
};

}  // namespace torvi::backends
