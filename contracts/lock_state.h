// The path-lock table: advisory leases on paths, conflicting with leases on ancestors and
// descendants, optionally shared by up to `max_holders` holders.
//
// The same table runs in-process and inside every replica of a zone's state machine, so it never
// reads a clock: `now` is an argument and every answer depends only on the table and the
// arguments. It takes no lock of its own; users guard it with one mutex per table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvi::contracts {

// Times are whole seconds since the Unix epoch; ttls are whole seconds.
struct HolderInfo {
  std::string lock_id{};
  std::string holder_info{};
  std::uint64_t acquired_at = 0;
  // The holder counts as expired once `now >= expires_at`.
  std::uint64_t expires_at = 0;

  bool operator==(const HolderInfo&) const = default;
};

struct LockInfo {
  std::string path{};
  std::vector<HolderInfo> holders{};
  std::uint32_t max_holders = 0;

  bool operator==(const LockInfo&) const = default;
};

struct LockAcquireResult {
  bool acquired = false;
  std::uint32_t current_holders = 0;
  std::uint32_t max_holders = 0;
  std::vector<HolderInfo> holders{};

  bool operator==(const LockAcquireResult&) const = default;
};

class LockState {
 public:
  // Holders whose lease has ended (`expires_at <= now`) never block anyone: on the path itself
  // they are purged, on ancestors and descendants they are passed over (and left recorded until
  // an operation on their own path removes them).
  LockAcquireResult apply_acquire(std::string_view path, std::string_view lock_id,
                                  std::uint32_t max_holders, std::uint32_t ttl,
                                  std::string_view holder_info, std::uint64_t now);
  bool apply_extend(std::string_view path, std::string_view lock_id, std::uint32_t ttl,
                    std::uint64_t now);
  bool apply_release(std::string_view path, std::string_view lock_id);
  // Includes holders whose lease has ended but that are still recorded.
  std::optional<LockInfo> get_lock(std::string_view path) const;
  // Entries whose key starts with `prefix` byte-wise (/a also matches /ab), in key order.
  std::vector<LockInfo> list_locks(std::string_view prefix, std::size_t limit) const;
  // Drops the path's entry with all its holders; answers whether an entry was there.
  bool force_remove(std::string_view path);

  // The whole table as snapshots carry it: every entry in path order (entries without holders
  // included), holders in the order they were added, expired ones included.
  std::vector<LockInfo> entries() const;
  // The table `entries` describes, taken as it stands: no conflict, expiry or holder-count check
  // (a snapshot is restored, not replayed). A path given twice keeps its last entry.
  static LockState from_entries(std::vector<LockInfo> entries);

  bool operator==(const LockState&) const = default;

 private:
  struct Entry {
    std::vector<HolderInfo> holders{};
    std::uint32_t max_holders = 0;
    bool operator==(const Entry&) const = default;
  };
  bool conflicts_elsewhere(std::string_view path, std::uint64_t now) const;

  std::map<std::string, Entry, std::less<>> entries_;
};

// Ancestors of a path, nearest first: /a/b/c -> /a/b, /a, /; a/b -> a; abc, / and "" -> none.
std::vector<std::string_view> lock_path_ancestors(std::string_view path);

// A LockState with the one mutex that guards it.
struct GuardedLockState {
  std::mutex mutex;
  LockState state;
};

// How the kernel's lock manager reaches a lock table (in-process or replicated). Implementations
// are shared between threads and supply `now` themselves.
class Locks {
 public:
  virtual ~Locks() = default;

  virtual std::expected<bool, std::string> acquire(std::string_view path, std::string_view lock_id,
                                                   std::uint32_t max_holders, std::uint32_t ttl,
                                                   std::string_view holder_info) = 0;
  virtual std::expected<bool, std::string> release(std::string_view path,
                                                   std::string_view lock_id) = 0;
  virtual std::expected<bool, std::string> force_release(std::string_view path) = 0;
  virtual std::expected<bool, std::string> extend(std::string_view path, std::string_view lock_id,
                                                  std::uint32_t ttl) = 0;
  virtual std::optional<LockInfo> get_lock(std::string_view path) = 0;
  virtual std::vector<LockInfo> list_locks(std::string_view prefix, std::size_t limit) = 0;
  // The table holding this implementation's advisory locks.
  virtual std::shared_ptr<GuardedLockState> advisory_state_arc() = 0;
};

}  // namespace torvi::contracts
