// RaftDistributedCoordinator: the kernel's view of the cluster over the node's ZoneManager. It
// wires the mount rows of every zone on the node into the kernel's router (as they are applied,
// when a zone comes up, and again when a deferred parent mount shows up), hands out one metastore
// and one lock table per zone, and carries file-system calls to the peers of zones it does not
// hold.
//
// Path locks follow the path's zone: at the first cross-zone wiring the kernel's lock manager gets
// a routing table that sends each path to its zone's DistributedLocks, keyed by the path below the
// mount, so nodes that mount one zone at different places exclude each other; paths of `root`
// stay in the node's own table.
//
// Every operation blocks its caller; call from blocking threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kernel/federation/federation_grpc_ops.h"
#include "kernel/hal/distributed_coordinator.h"
#include "kernel/kernel/kernel.h"
#include "lib/rt/runtime.h"
#include "lib/util/sharded_map.h"
#include "raft/federation/distributed_locks.h"
#include "raft/zone_bringup.h"
#include "raft/zone_manager.h"
#include "raft/zone_meta_store.h"

namespace torvi::raft {

// A value accepted once; later offers are refused and dropped. Reads take no lock: the value
// never changes once it is visible.
template <typename T>
class WriteOnceCell {
 public:
  bool offer(T value) {
    std::lock_guard lock(mu_);
    if (set_.load(std::memory_order_relaxed)) return false;
    value_ = std::move(value);
    set_.store(true, std::memory_order_release);
    return true;
  }
  // The value, or null before the first offer; valid for the cell's life.
  const T* peek() const { return set_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  std::optional<T> get() const {
    const T* v = peek();
    return v ? std::optional<T>(*v) : std::nullopt;
  }

 private:
  std::mutex mu_;
  std::atomic<bool> set_{false};
  std::optional<T> value_;
};

// An object wired once and not owned: `get` answers it while its owner keeps it alive.
template <typename T>
class WeakOnceCell {
 public:
  bool offer(const std::shared_ptr<T>& value) {
    std::lock_guard lock(mu_);
    if (set_.load(std::memory_order_relaxed)) return false;
    value_ = value;
    set_.store(true, std::memory_order_release);
    return true;
  }
  // Lock-free: the reference is written once, before the flag that lets readers see it.
  std::optional<std::shared_ptr<T>> get() const {
    if (!set_.load(std::memory_order_acquire)) return std::nullopt;
    auto v = value_.lock();
    if (!v) return std::nullopt;
    return v;
  }

 private:
  std::mutex mu_;
  std::atomic<bool> set_{false};
  std::weak_ptr<T> value_;
};

struct CrossZoneMount {
  std::string parent_zone_id;
  std::string mount_path;  // as written in the parent zone
  std::string global_path;
  bool operator==(const CrossZoneMount&) const = default;
};

struct PendingMount {
  std::string parent_zone_id;
  std::string mount_path;
  std::string target_zone_id;
};

// The pauses and limits of zone creation and joining; the defaults are the system's. Tests
// shorten them or replace the JoinZone call.
struct CoordinatorTiming {
  std::chrono::milliseconds joiner_window{30000};  // create_zone's JoinZone passes
  std::chrono::milliseconds joiner_pause{500};     // between two passes
  std::uint64_t create_join_timeout_secs = 5;      // one JoinZone of create_zone
  std::uint64_t join_cluster_timeout_secs = 10;    // one JoinZone of join_cluster
  JoinZoneCall join_call;                          // none: send_join_zone
};

class RaftDistributedCoordinator final : public kernel::DistributedCoordinator,
                                         public std::enable_shared_from_this<RaftDistributedCoordinator> {
 public:
  static std::shared_ptr<RaftDistributedCoordinator> create();

  void set_timing(CoordinatorTiming timing);

  void install_with_kernel(std::shared_ptr<ZoneManager> zone_manager, rt::Handle runtime, std::string self_address,
                           const std::shared_ptr<kernel::Kernel>& kernel,
                           std::shared_ptr<kernel::FederationGrpcOps> grpc_ops);

  // ---- mount wiring ----
  void install_apply_cb_for_zone(const kernel::KernelRef& kernel, std::string_view zone_id);
  void replay_mounts(const kernel::KernelRef& kernel);
  std::optional<std::string> reconstruct_global_path(std::string_view parent, std::string_view path) const;
  kernel::CoordResult<void> wire_mount_core(kernel::Kernel& kernel, std::string_view parent, std::string_view path,
                                            std::string_view target);
  void unwire_mount_core(kernel::VFSRouter& router, std::string_view parent, std::string_view path);
  std::vector<CrossZoneMount> mounts_of(std::string_view target_zone_id) const;
  std::size_t pending_mounts() const;

  // ---- the interface ----
  std::vector<std::string> list_zones() override;
  bool is_initialized() override { return initialized_.load(); }
  kernel::CoordResult<kernel::ClusterInfo> cluster_info(std::string_view zone_id) override;
  std::vector<std::string> zone_peers(std::string_view zone_id) override;
  kernel::CoordResult<void> create_zone(const kernel::KernelRef& kernel, std::string_view zone_id) override;
  kernel::CoordResult<void> remove_zone(std::string_view zone_id, bool force) override;
  kernel::CoordResult<void> join_zone(const kernel::KernelRef& kernel, std::string_view zone_id,
                                      bool as_learner) override;
  kernel::CoordResult<void> join_cluster(const kernel::KernelRef& kernel, std::string_view zone_id,
                                         std::string_view peer_address, bool as_learner) override;
  kernel::CoordResult<void> wire_mount(const kernel::KernelRef& kernel, std::string_view parent_zone_id,
                                       std::string_view mount_path, std::string_view target_zone_id) override;
  kernel::CoordResult<void> unwire_mount(const kernel::KernelRef& kernel, std::string_view parent_zone_id,
                                         std::string_view mount_path) override;
  kernel::CoordResult<kernel::ShareInfo> share_zone(const kernel::KernelRef& kernel, std::string_view path,
                                                    std::string_view zone_id) override;
  kernel::CoordResult<std::optional<kernel::ShareInfo>> lookup_share(std::string_view share_key) override;
  kernel::CoordResult<std::shared_ptr<kernel::MetaStore>> metastore_for_zone(const kernel::KernelRef& kernel,
                                                                             std::string_view zone_id) override;
  kernel::CoordResult<std::shared_ptr<contracts::Locks>> locks_for_zone(const kernel::KernelRef& kernel,
                                                                        std::string_view zone_id) override;

  kernel::CoordResult<std::optional<std::string>> peer_read(const kernel::KernelRef& kernel, std::string_view zone_id,
                                                            std::string_view path, std::uint64_t read_arg) override;
  kernel::CoordResult<std::optional<kernel::ObjectStat>> peer_stat(const kernel::KernelRef& kernel,
                                                                   std::string_view zone_id,
                                                                   std::string_view path) override;
  kernel::CoordResult<std::optional<std::vector<kernel::PeerDirEntry>>> peer_list_dir(
      const kernel::KernelRef& kernel, std::string_view zone_id, std::string_view path) override;
  bool peer_delete_file(const kernel::KernelRef& kernel, std::string_view zone_id, std::string_view path) override;
  bool peer_rmdir(const kernel::KernelRef& kernel, std::string_view zone_id, std::string_view path,
                  bool recursive) override;
  bool peer_mkdir(const kernel::KernelRef& kernel, std::string_view zone_id, std::string_view path, bool parents,
                  bool exist_ok) override;
  bool peer_rename(const kernel::KernelRef& kernel, std::string_view zone_id, std::string_view from,
                   std::string_view to) override;
  bool peer_setattr(const kernel::KernelRef& kernel, std::string_view zone_id, std::string_view path,
                    const kernel::PeerSetattr& attrs) override;
  std::optional<kernel::ClusterMember> member_holding(const kernel::KernelRef& kernel,
                                                      std::string_view path,
                                                      std::vector<kernel::ClusterMember>* silent = nullptr) override;
  kernel::CoordResult<std::optional<kernel::ClusterMember>> zone_member(std::string_view zone_id,
                                                                        std::uint64_t node_id) override;
  bool member_answers(const kernel::ClusterMember& member, std::string_view path) override;

 private:
  RaftDistributedCoordinator() = default;

  std::shared_ptr<ZoneConsensus> node_of(std::string_view zone_id);
  // The zone's one lock table on this node, built (with the migration of local holders routed to
  // it) on first use.
  // The zone's table when it is built and still bound to the zone's node here; else null.
  std::shared_ptr<federation::DistributedLocks> built_zone_locks(std::string_view zone_id);
  kernel::CoordResult<std::shared_ptr<federation::DistributedLocks>> zone_locks(kernel::Kernel& kernel,
                                                                               std::string_view zone_id);
  void install_routed_locks(kernel::Kernel& kernel, std::string_view target_zone_id);
  void mount_apply_cb(const std::weak_ptr<kernel::Kernel>& kernel, const std::string& zone_id, const AppliedEntry& e);

  // The dispatch of a peer call: tries the zone's peers in order; `call` answers an error text, or
  // whether the answer was useful. Answers an error text when nobody could answer.
  template <typename Call>
  kernel::CoordResult<bool> dispatch(const kernel::KernelRef& kernel, std::string_view op, std::string_view zone,
                                     std::string_view path, Call&& call);

  CoordinatorTiming timing() const;
  // create_zone's road for a node that does not lead `root`: a local replica seeded with the
  // root peers, then JoinZone to the root leader (or every root peer) until the window closes.
  kernel::CoordResult<void> create_zone_via_root_peers(const kernel::KernelRef& kernel, ZoneManager& zm,
                                                       const rt::Handle& runtime, std::string_view zone_id);

  mutable std::mutex timing_mu_;
  CoordinatorTiming timing_;
  util::ShardedMap<std::string, std::vector<CrossZoneMount>> cross_zone_mounts_;
  mutable std::mutex queue_mu_;
  std::vector<PendingMount> mount_replay_queue_;
  // The daemon owns its zone manager; the coordinator, owned by the kernel, only uses it. A
  // strong link here would close the ring zone manager -> node-server routes / blob fetcher /
  // key-store hooks -> kernel -> coordinator -> zone manager, and neither would ever be freed.
  WeakOnceCell<ZoneManager> zone_manager_;
  WriteOnceCell<rt::Handle> runtime_;
  WriteOnceCell<std::shared_ptr<kernel::FederationGrpcOps>> grpc_ops_;
  std::atomic<bool> initialized_{false};

  // One store and one lock table per zone.
  std::mutex stores_mu_;
  std::map<std::string, std::shared_ptr<ZoneMetaStore>, std::less<>> stores_;
  std::shared_mutex locks_mu_;
  std::map<std::string, std::shared_ptr<federation::DistributedLocks>, std::less<>> locks_;
  std::atomic<bool> routed_locks_installed_{false};
};

}  // namespace torvi::raft
