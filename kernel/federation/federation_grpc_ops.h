// The client side of a peer's VFS service, used by the coordinator to carry file-system calls
// to the nodes of a zone this node does not hold. The first argument is the peer's address.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/abc/object_store.h"
#include "kernel/hal/distributed_coordinator.h"

namespace torvi::kernel {

template <typename T>
using FedResult = std::expected<T, std::string>;

class FederationGrpcOps {
 public:
  virtual ~FederationGrpcOps() = default;
  virtual FedResult<std::optional<std::string>> read(std::string_view peer, std::string_view path,
                                                     std::uint64_t read_arg) = 0;
  virtual FedResult<std::optional<ObjectStat>> stat(std::string_view peer,
                                                    std::string_view path) = 0;
  virtual FedResult<std::optional<std::vector<PeerDirEntry>>> list_dir(std::string_view peer,
                                                                       std::string_view path) = 0;
  virtual FedResult<void> delete_file(std::string_view peer, std::string_view path) = 0;
  virtual FedResult<void> rmdir(std::string_view peer, std::string_view path, bool recursive) = 0;
  virtual FedResult<void> mkdir(std::string_view peer, std::string_view path, bool parents,
                                bool exist_ok) = 0;
  virtual FedResult<void> rename(std::string_view peer, std::string_view from,
                                 std::string_view to) = 0;
  virtual FedResult<void> setattr(std::string_view peer, std::string_view path,
                                  const PeerSetattr& attrs) = 0;
};

}  // namespace torvi::kernel
