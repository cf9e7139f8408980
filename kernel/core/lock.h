// Path locks of the kernel. Two independent kinds live here:
//  - internal locks that the kernel's own calls hold for the length of one call (shared for
//    reads, exclusive for changes), conflicting along the ancestor/descendant line, waited for
//    up to a limit and named by a numeric handle;
//  - advisory leases that clients take through sys_lock, kept in a path-lock table behind the
//    Locks interface (in-process until a cluster installs its replicated table, once).
// Neither kind sees the other.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "contracts/lock_state.h"

namespace torvi::kernel {

// The in-process advisory table: one LockState behind one mutex, clocked by the wall clock.
class LocalLocks : public contracts::Locks {
 public:
  explicit LocalLocks(std::shared_ptr<contracts::GuardedLockState> state);

  std::expected<bool, std::string> acquire(std::string_view path, std::string_view lock_id,
                                           std::uint32_t max_holders, std::uint32_t ttl,
                                           std::string_view holder_info) override;
  std::expected<bool, std::string> release(std::string_view path,
                                           std::string_view lock_id) override;
  std::expected<bool, std::string> force_release(std::string_view path) override;
  std::expected<bool, std::string> extend(std::string_view path, std::string_view lock_id,
                                          std::uint32_t ttl) override;
  std::optional<contracts::LockInfo> get_lock(std::string_view path) override;
  std::vector<contracts::LockInfo> list_locks(std::string_view prefix, std::size_t limit) override;
  std::shared_ptr<contracts::GuardedLockState> advisory_state_arc() override;

 private:
  std::shared_ptr<contracts::GuardedLockState> state_;
};

// Where a caller's own route put a path (views into its RouteResult): a lock table that routes
// paths by zone can answer from it instead of routing the same path a second time.
struct LockRouteHint {
  std::string_view asked_zone;   // the zone the route was made for
  std::string_view zone_id;      // RouteResult::zone_id
  std::string_view mount_point;  // RouteResult::mount_point (canonical key)
  std::string_view below;        // RouteResult::path
};

// Implemented by a lock table that routes paths itself and can take a caller's route.
class RouteAwareLocks {
 public:
  virtual ~RouteAwareLocks() = default;
  // The same answer as get_lock(path), given a route of `path` made just before.
  virtual std::optional<contracts::LockInfo> get_lock_routed(std::string_view path,
                                                             const LockRouteHint& hint) = 0;
};

// Counters of the internal locks, for diagnostics.
struct LockStats {
  std::uint64_t granted = 0;
  std::uint64_t released = 0;
  std::uint64_t waits = 0;
  std::uint64_t wait_nanos = 0;
  std::uint64_t not_granted = 0;
};

class LockManager {
 public:
  LockManager();

  // ---- internal path locks ----
  // Answers a handle (from 1 up), or 0 when the lock was not granted within `timeout_ms`
  // (at once for 0).
  std::uint64_t blocking_acquire(std::string_view path, bool exclusive, std::uint64_t timeout_ms);
  // Answers whether the handle named a held lock.
  bool do_release(std::uint64_t handle);
  LockStats stats() const;

  // ---- advisory locks ----
  // ttls are whole seconds, passed on clamped to the largest 32-bit value.
  std::expected<bool, std::string> acquire_lock(std::string_view path, std::string_view lock_id,
                                                std::uint32_t max_holders, std::uint64_t ttl,
                                                std::string_view holder_info);
  std::expected<bool, std::string> release_lock(std::string_view path, std::string_view lock_id);
  std::expected<bool, std::string> extend_lock(std::string_view path, std::string_view lock_id,
                                               std::uint64_t ttl);
  std::expected<bool, std::string> force_release_lock(std::string_view path);
  std::optional<contracts::LockInfo> get_lock_info(std::string_view path);
  // As above, for a path the caller has just routed.
  std::optional<contracts::LockInfo> get_lock_info(std::string_view path,
                                                   const LockRouteHint& hint);
  std::vector<contracts::LockInfo> list_locks(std::string_view prefix, std::size_t limit);
  std::shared_ptr<contracts::GuardedLockState> advisory_state_arc();
  // The first installation wins for good; later ones are refused (false) and change nothing.
  bool install_locks(std::shared_ptr<contracts::Locks> locks);

 private:
  struct PathEntry {
    std::optional<std::uint64_t> writer;
    std::uint32_t readers = 0;
  };
  struct Held {
    std::string path;
    bool exclusive;
  };

  struct Waiter {
    std::string path;
    bool exclusive;
  };

  std::shared_ptr<contracts::Locks> current_locks() const;
  // `ticket` orders the request among the waiting ones; a fair request is not granted over an
  // earlier waiter it conflicts with.
  std::uint64_t try_take(const std::string& path, bool exclusive, std::uint64_t ticket, bool fair);

  std::mutex inner_;
  std::condition_variable waiters_;
  std::unordered_map<std::uint64_t, Held> handles_;
  std::map<std::string, PathEntry, std::less<>> paths_;
  // Requests waiting for a lock, by arrival. A stream of short locks below a directory would
  // otherwise keep a lock on the directory waiting until it gives up.
  std::map<std::uint64_t, Waiter> waiting_;
  std::uint64_t next_ticket_ = 0;
  std::atomic<std::uint64_t> next_handle_{0};

  mutable std::shared_mutex locks_mu_;
  std::shared_ptr<contracts::Locks> locks_;
  RouteAwareLocks* route_aware_ = nullptr;  // locks_ seen as one, when it is
  std::atomic<bool> installed_{false};

  std::atomic<std::uint64_t> granted_{0}, released_{0}, waits_{0}, wait_nanos_{0},
      not_granted_{0};
};

// The internal lock path form: "" is "/", runs of "/" collapse, one trailing "/" goes.
std::string normalize_lock_path(std::string_view path);

}  // namespace torvi::kernel
