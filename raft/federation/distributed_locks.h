// Path locks carried through a zone's consensus: every node of the zone sees the same holders.
// DistributedLocks adds no lock logic of its own (LockState applies every committed lock command
// on each replica); reads see this node's replica, which may trail the leader.
//
// ZoneRoutedLocks is what the kernel's lock manager holds once zones are mounted: each path goes to
// the zone that holds it, keyed by its path below that zone's mount, so that nodes mounting one
// zone at different places exclude each other; paths of `root` stay in the node's own table.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contracts/lock_state.h"
#include "kernel/core/lock.h"
#include "lib/rt/runtime.h"
#include "raft/raft/node.h"
#include "raft/zone_meta_store.h"

namespace torvi::raft::federation {

struct LockMigration {
  std::uint64_t migrated = 0;
  std::uint64_t skipped = 0;  // refused by the zone, or the zone already had the path
  bool ran = false;           // false: this zone's replica was migrated into before
};

class DistributedLocks final : public contracts::Locks {
 public:
  // A local path's key in this zone, or none when the path belongs elsewhere.
  using PathMap = std::function<std::optional<std::string>(std::string_view path)>;

  // Builds over the zone and proposes the holders of `local` (the kernel's table before the
  // switch) that `map` sends into this zone, each with its lock id, holder text, holder limit and
  // the lease it has left; ended leases are skipped. Runs once per zone replica and process.
  // Without `map` every path keeps its own key.
  static std::shared_ptr<DistributedLocks> create(std::shared_ptr<ZoneConsensus> zone, rt::Handle runtime,
                                                  std::shared_ptr<contracts::GuardedLockState> local,
                                                  PathMap map = {}, VisibilityWaits waits = {});

  std::expected<bool, std::string> acquire(std::string_view path, std::string_view lock_id, std::uint32_t max_holders,
                                           std::uint32_t ttl, std::string_view holder_info) override;
  std::expected<bool, std::string> release(std::string_view path, std::string_view lock_id) override;
  std::expected<bool, std::string> force_release(std::string_view path) override;
  std::expected<bool, std::string> extend(std::string_view path, std::string_view lock_id, std::uint32_t ttl) override;
  std::optional<contracts::LockInfo> get_lock(std::string_view path) override;
  std::vector<contracts::LockInfo> list_locks(std::string_view prefix, std::size_t limit) override;
  std::shared_ptr<contracts::GuardedLockState> advisory_state_arc() override { return table_; }

  const LockMigration& migration() const { return migration_; }
  const std::shared_ptr<ZoneConsensus>& zone() const { return zone_; }

 private:
  DistributedLocks(std::shared_ptr<ZoneConsensus> zone, rt::Handle runtime, VisibilityWaits waits)
      : zone_(std::move(zone)), runtime_(std::move(runtime)), table_(zone_->advisory()), waits_(waits) {}

  // Acquire and extend are repeatable: the command carries the proposer's clock, so a second
  // apply by the same lock id finds its own holder and sets the same expiry (acquire answers
  // granted, extend success). Release and force release are not: a second apply finds nothing
  // and would answer "not held" for a release that took place (release() tells the cases apart).
  std::expected<CommandResult, std::string> propose(Command command, std::string_view op, std::string_view path,
                                                    bool repeatable = false);
  std::expected<CommandResult, std::string> propose(Command command, std::string_view op, std::string_view path,
                                                    const LostProposal& on_lost);
  // Whether this node's replica has `lock_id` among the holders of `path`, ended lease or not
  // (a release removes it either way).
  bool holds(std::string_view path, std::string_view lock_id) const;
  // A read barrier through the zone's leader: true once this node's replica has applied all the
  // leader had committed when it answered; false when no answer came by `until`.
  bool caught_up(std::chrono::steady_clock::time_point until);
  void migrate(const std::shared_ptr<contracts::GuardedLockState>& local, const PathMap& map);

  std::shared_ptr<ZoneConsensus> zone_;
  rt::Handle runtime_;
  std::shared_ptr<contracts::GuardedLockState> table_;
  VisibilityWaits waits_;
  LockMigration migration_;
};

// Where a path's locks live when not in `root`: the zone, its mount point here and the path below
// it ("/" for the mount itself).
struct ZoneLockRoute {
  std::string zone_id;
  std::string mount_point;
  std::string key;
};

class ZoneRoutedLocks final : public contracts::Locks, public kernel::RouteAwareLocks {
 public:
  struct Wiring {
    // The node's own table (paths of `root`).
    std::shared_ptr<contracts::Locks> root;
    // None for a path of `root`.
    std::function<std::optional<ZoneLockRoute>(std::string_view path)> route;
    // A route the caller made in `hint_zone` (the zone `route` routes paths in) stands in for
    // `route`: a path whose zone is `hint_zone` stays in `root`, any other goes to its zone keyed
    // "/" + the path below the mount, and `global_mount` turns the route's mount key into the
    // mount's global path. A hint made for another zone is passed over; unset, hints are unused.
    std::string hint_zone;
    std::function<std::string(std::string_view mount_key)> global_mount;
    // The zone's locks, or null when the zone is not on this node.
    std::function<std::shared_ptr<contracts::Locks>(std::string_view zone_id)> zone_locks;
    // (mount point, zone id) of every zone mounted here, for the merged listing.
    std::function<std::vector<std::pair<std::string, std::string>>()> mounts;
  };

  explicit ZoneRoutedLocks(Wiring wiring) : w_(std::move(wiring)) {}

  std::expected<bool, std::string> acquire(std::string_view path, std::string_view lock_id, std::uint32_t max_holders,
                                           std::uint32_t ttl, std::string_view holder_info) override;
  std::expected<bool, std::string> release(std::string_view path, std::string_view lock_id) override;
  std::expected<bool, std::string> force_release(std::string_view path) override;
  std::expected<bool, std::string> extend(std::string_view path, std::string_view lock_id, std::uint32_t ttl) override;
  // Paths come back as the caller's global paths.
  std::optional<contracts::LockInfo> get_lock(std::string_view path) override;
  std::optional<contracts::LockInfo> get_lock_routed(std::string_view path,
                                                     const kernel::LockRouteHint& hint) override;
  // The node's table and every mounted zone's, merged in path order, at most `limit`.
  std::vector<contracts::LockInfo> list_locks(std::string_view prefix, std::size_t limit) override;
  std::shared_ptr<contracts::GuardedLockState> advisory_state_arc() override { return w_.root->advisory_state_arc(); }

 private:
  struct Target {
    std::shared_ptr<contracts::Locks> locks;
    std::string key;
    std::string mount_point;  // empty for root
  };
  std::expected<Target, std::string> target(std::string_view path);

  Wiring w_;
};

}  // namespace torvi::raft::federation
