/*
 * Answers cluster calls where nothing stands behind them: base-class defaults for operations a
 * coordinator need not implement, and refusals for a node outside any cluster. The no-op class
 * does not override the four defaults, so its join_cluster reports a different text from its other
 * refusals. Nothing here uses the kernel reference or keeps state, so the calls need no order.
 */
#include "kernel/hal/distributed_coordinator.h"

namespace torvi::kernel {

namespace {
constexpr const char* kNotInstalled = "DistributedCoordinator not installed";
}

CoordResult<void> DistributedCoordinator::join_cluster(const KernelRef&, std::string_view,
                                                       std::string_view, bool) {
  return std::unexpected("join_cluster not supported by this coordinator");
}

// Leaves the silent list untouched, so the caller sees no holder and no member reported as
// unreachable.
std::optional<ClusterMember> DistributedCoordinator::member_holding(const KernelRef&,
                                                                    std::string_view,
                                                                    std::vector<ClusterMember>*) {
  return std::nullopt;
}

// An error, since an empty optional would say that the zone's membership no longer names the node.
CoordResult<std::optional<ClusterMember>> DistributedCoordinator::zone_member(std::string_view,
                                                                              std::uint64_t) {
  return std::unexpected(std::string("no cluster membership here"));
}

// Asks nothing and takes the member as answering, as for a thread that must not wait.
bool DistributedCoordinator::member_answers(const ClusterMember&, std::string_view) { return true; }

CoordResult<ClusterInfo> NoopDistributedCoordinator::cluster_info(std::string_view) {
  return std::unexpected(kNotInstalled);
}
CoordResult<void> NoopDistributedCoordinator::create_zone(const KernelRef&, std::string_view) {
  return std::unexpected(kNotInstalled);
}
CoordResult<void> NoopDistributedCoordinator::remove_zone(std::string_view, bool) {
  return std::unexpected(kNotInstalled);
}
CoordResult<void> NoopDistributedCoordinator::join_zone(const KernelRef&, std::string_view, bool) {
  return std::unexpected(kNotInstalled);
}
CoordResult<void> NoopDistributedCoordinator::wire_mount(const KernelRef&, std::string_view,
                                                         std::string_view, std::string_view) {
  return std::unexpected(kNotInstalled);
}
CoordResult<void> NoopDistributedCoordinator::unwire_mount(const KernelRef&, std::string_view,
                                                           std::string_view) {
  return std::unexpected(kNotInstalled);
}
CoordResult<ShareInfo> NoopDistributedCoordinator::share_zone(const KernelRef&, std::string_view,
                                                              std::string_view) {
  return std::unexpected(kNotInstalled);
}
// Refuses with an error, not a success holding a null pointer, so a caller that checks the result
// never goes on without a store.
CoordResult<std::shared_ptr<MetaStore>> NoopDistributedCoordinator::metastore_for_zone(
    const KernelRef&, std::string_view) {
  return std::unexpected(kNotInstalled);
}
CoordResult<std::shared_ptr<contracts::Locks>> NoopDistributedCoordinator::locks_for_zone(
    const KernelRef&, std::string_view) {
  return std::unexpected(kNotInstalled);
}

}  // namespace torvi::kernel
