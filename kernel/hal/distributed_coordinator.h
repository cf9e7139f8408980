// The kernel's view of the cluster: zones, federation mounts and peers. A node that is not in
// a cluster holds NoopDistributedCoordinator, which answers empty results or refusals and
// never blocks, so the kernel works alone.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/abc/object_store.h"

namespace torvi::contracts {
class Locks;
}

namespace torvi::kernel {

class Kernel;
class MetaStore;

struct ClusterInfo {
  std::string zone_id;
  std::uint64_t node_id = 0;
  std::uint64_t leader_id = 0;
  std::uint64_t term = 0;
  std::uint64_t commit_index = 0;
  std::uint64_t applied_index = 0;
  std::uint64_t voter_count = 0;
  std::uint64_t witness_count = 0;
  std::uint64_t links_count = 0;  // places where the zone is mounted
  bool has_status = false;
  bool is_leader = false;
};

struct ShareInfo {
  std::string zone_id;
  std::uint64_t entries_copied = 0;
};

// The attributes a setattr carries to the peers of a federated mount.
struct PeerSetattr {
  std::optional<std::string> mime_type;
  std::optional<std::string> content_id;
  std::optional<std::int64_t> modified_at_ms;
  std::optional<std::int64_t> created_at_ms;
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> version;
};

// Another node of the cluster: its id and the address it is reached at.
struct ClusterMember {
  std::uint64_t node_id = 0;
  std::string address;
  bool operator==(const ClusterMember&) const = default;
};

// One entry of a peer's directory listing: name and entry type.
using PeerDirEntry = std::pair<std::string, std::uint8_t>;

template <typename T>
using CoordResult = std::expected<T, std::string>;

using KernelRef = std::shared_ptr<Kernel>;

class DistributedCoordinator {
 public:
  virtual ~DistributedCoordinator() = default;

  virtual std::vector<std::string> list_zones() = 0;
  virtual bool is_initialized() = 0;
  virtual CoordResult<ClusterInfo> cluster_info(std::string_view zone_id) = 0;
  virtual std::vector<std::string> zone_peers(std::string_view zone_id) = 0;
  virtual CoordResult<void> create_zone(const KernelRef& kernel, std::string_view zone_id) = 0;
  virtual CoordResult<void> remove_zone(std::string_view zone_id, bool force) = 0;
  virtual CoordResult<void> join_zone(const KernelRef& kernel, std::string_view zone_id,
                                      bool as_learner) = 0;
  virtual CoordResult<void> join_cluster(const KernelRef& kernel, std::string_view zone_id,
                                         std::string_view peer_address, bool as_learner);
  virtual CoordResult<void> wire_mount(const KernelRef& kernel, std::string_view parent_zone_id,
                                       std::string_view mount_path,
                                       std::string_view target_zone_id) = 0;
  virtual CoordResult<void> unwire_mount(const KernelRef& kernel, std::string_view parent_zone_id,
                                         std::string_view mount_path) = 0;
  virtual CoordResult<ShareInfo> share_zone(const KernelRef& kernel, std::string_view path,
                                            std::string_view zone_id) = 0;
  virtual CoordResult<std::optional<ShareInfo>> lookup_share(std::string_view share_key) = 0;
  virtual CoordResult<std::shared_ptr<MetaStore>> metastore_for_zone(const KernelRef& kernel,
                                                                     std::string_view zone_id) = 0;
  virtual CoordResult<std::shared_ptr<contracts::Locks>> locks_for_zone(
      const KernelRef& kernel, std::string_view zone_id) = 0;

  // Calls carried to the nodes of a zone this node does not hold. The three queries answer none
  // when a reachable node has nothing there, and an error text when no node could answer at all
  // (so a caller never takes an unreachable zone for a missing path or an empty directory); the
  // five changes answer false when no node did it.
  virtual CoordResult<std::optional<std::string>> peer_read(const KernelRef& kernel,
                                                            std::string_view zone_id,
                                                            std::string_view path,
                                                            std::uint64_t read_arg) = 0;
  virtual CoordResult<std::optional<ObjectStat>> peer_stat(const KernelRef& kernel,
                                                           std::string_view zone_id,
                                                           std::string_view path) = 0;
  virtual CoordResult<std::optional<std::vector<PeerDirEntry>>> peer_list_dir(
      const KernelRef& kernel, std::string_view zone_id, std::string_view path) = 0;
  virtual bool peer_delete_file(const KernelRef& kernel, std::string_view zone_id,
                                std::string_view path) = 0;
  virtual bool peer_rmdir(const KernelRef& kernel, std::string_view zone_id,
                          std::string_view path, bool recursive) = 0;
  virtual bool peer_mkdir(const KernelRef& kernel, std::string_view zone_id, std::string_view path,
                          bool parents, bool exist_ok) = 0;
  virtual bool peer_rename(const KernelRef& kernel, std::string_view zone_id,
                           std::string_view from, std::string_view to) = 0;
  virtual bool peer_setattr(const KernelRef& kernel, std::string_view zone_id,
                            std::string_view path, const PeerSetattr& attrs) = 0;
  // The other member of the cluster (of any zone this node holds) that has an entry of its own
  // at `path`, a path outside every zone: each member is asked in turn, and none answers when no
  // member that could be asked has one. Only for paths every node keeps apart, so a member asked
  // answers from its own tree and never asks further.
  // Members that could not be asked (they did not answer) are added to `silent` when given.
  virtual std::optional<ClusterMember> member_holding(const KernelRef& kernel,
                                                      std::string_view path,
                                                      std::vector<ClusterMember>* silent = nullptr);
  // The member `node_id` of `zone_id` at the address the zone last committed for it (empty when
  // none is known): none when the zone's membership no longer names it, an error text when this
  // node cannot tell (it holds no replica of the zone).
  virtual CoordResult<std::optional<ClusterMember>> zone_member(std::string_view zone_id,
                                                                std::uint64_t node_id);
  // Whether `member` answers a question about `path` within the peer deadline. A thread that
  // must not wait does not ask, and takes the member as answering.
  virtual bool member_answers(const ClusterMember& member, std::string_view path);
};

class NoopDistributedCoordinator : public DistributedCoordinator {
 public:
  std::vector<std::string> list_zones() override { return {}; }
  bool is_initialized() override { return false; }
  CoordResult<ClusterInfo> cluster_info(std::string_view) override;
  std::vector<std::string> zone_peers(std::string_view) override { return {}; }
  CoordResult<void> create_zone(const KernelRef&, std::string_view) override;
  CoordResult<void> remove_zone(std::string_view, bool) override;
  CoordResult<void> join_zone(const KernelRef&, std::string_view, bool) override;
  CoordResult<void> wire_mount(const KernelRef&, std::string_view, std::string_view,
                               std::string_view) override;
  CoordResult<void> unwire_mount(const KernelRef&, std::string_view, std::string_view) override;
  CoordResult<ShareInfo> share_zone(const KernelRef&, std::string_view, std::string_view) override;
  CoordResult<std::optional<ShareInfo>> lookup_share(std::string_view) override {
    return std::optional<ShareInfo>{};
  }
  CoordResult<std::shared_ptr<MetaStore>> metastore_for_zone(const KernelRef&,
                                                             std::string_view) override;
  CoordResult<std::shared_ptr<contracts::Locks>> locks_for_zone(const KernelRef&,
                                                                std::string_view) override;
  CoordResult<std::optional<std::string>> peer_read(const KernelRef&, std::string_view,
                                                    std::string_view, std::uint64_t) override {
    return std::optional<std::string>{};
  }
  CoordResult<std::optional<ObjectStat>> peer_stat(const KernelRef&, std::string_view,
                                                   std::string_view) override {
    return std::optional<ObjectStat>{};
  }
  CoordResult<std::optional<std::vector<PeerDirEntry>>> peer_list_dir(const KernelRef&,
                                                                      std::string_view,
                                                                      std::string_view) override {
    return std::optional<std::vector<PeerDirEntry>>{};
  }
  bool peer_delete_file(const KernelRef&, std::string_view, std::string_view) override {
    return false;
  }
  bool peer_rmdir(const KernelRef&, std::string_view, std::string_view, bool) override {
    return false;
  }
  bool peer_mkdir(const KernelRef&, std::string_view, std::string_view, bool, bool) override {
    return false;
  }
  bool peer_rename(const KernelRef&, std::string_view, std::string_view,
                   std::string_view) override {
    return false;
  }
  bool peer_setattr(const KernelRef&, std::string_view, std::string_view,
                    const PeerSetattr&) override {
    return false;
  }
};

}  // namespace torvi::kernel
