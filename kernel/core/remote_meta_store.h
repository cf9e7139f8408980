// The metastore of a mount whose rows live on a hub server: every operation is one JSON Call on
// the hub through the mount's RpcTransport (shared with the mount's RemoteBackend). Rows that this
// store fetched or wrote are kept in a cache that answers `get` without a call; only `remove`
// drops an entry.
//
// A hub's error reply reads as "absent" (or an empty listing, or false) only when the hub says
// the path is not found (its error document carries the not-found code); any other error reply
// is a failure, so a hub fault never looks like a missing row to put_if_version or rename_path.
#pragma once

#include <memory>
#include <string>

#include "kernel/abc/meta_store.h"
#include "lib/util/sharded_map.h"

namespace torvi::kernel {

class RpcTransport;

class RemoteMetaStore : public MetaStore {
 public:
  explicit RemoteMetaStore(std::shared_ptr<RpcTransport> transport);

  MetaResult<std::optional<FileMetadata>> get(std::string_view path) override;
  MetaResult<void> put(std::string_view path, FileMetadata row) override;
  MetaResult<bool> remove(std::string_view path) override;
  MetaResult<std::vector<FileMetadata>> list(std::string_view prefix) override;
  MetaResult<bool> exists(std::string_view path) override;
  MetaResult<bool> is_implicit_directory(std::string_view path) override;
  MetaResult<PaginatedList> list_paginated(std::string_view prefix, bool recursive,
                                           std::uint64_t limit,
                                           std::optional<std::string_view> cursor) override;

  const std::shared_ptr<RpcTransport>& transport() const { return transport_; }

 private:
  std::shared_ptr<RpcTransport> transport_;
  util::ShardedMap<std::string, FileMetadata> cache_;
};

// The code of the hub's error document for a missing path ({"code": -32007, "message": ...}).
inline constexpr int kHubNotFoundCode = -32007;

// True when an error reply's payload is the hub's not-found document.
bool hub_reply_is_not_found(std::string_view payload);

}  // namespace torvi::kernel
