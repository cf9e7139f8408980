/*
 * Grants and releases the kernel's per-call path locks, and forwards advisory lease calls to a
 * table that can be replaced once. A per-call request enters through blocking_acquire, which
 * normalizes the path, draws a ticket and repeats try_take under inner_ until it is granted or its
 * deadline passes; do_release undoes the grant and wakes the waiters. The held paths, the handles
 * and the waiting requests change only under inner_. Advisory calls copy the current table pointer
 * under locks_mu_ and make the call after letting that mutex go, so a slow table does not hold up
 * the others.
 */
#include "kernel/core/lock.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "lib/util/time.h"

namespace torvi::kernel {

namespace {
// Saturates instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0.
std::uint32_t clamp_ttl(std::uint64_t ttl) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(ttl, std::numeric_limits<std::uint32_t>::max()));
}
}  // namespace

// ---- LocalLocks -----------------------------------------------------------------------------

LocalLocks::LocalLocks(std::shared_ptr<contracts::GuardedLockState> state)
    : state_(std::move(state)) {}

std::expected<bool, std::string> LocalLocks::acquire(std::string_view path,
                                                     std::string_view lock_id,
                                                     std::uint32_t max_holders, std::uint32_t ttl,
                                                     std::string_view holder_info) {
  // The clock is read after the mutex is taken, so the time passed on is not aged by waiting for
  // it.
  std::lock_guard lock(state_->mutex);
  return state_->state
      .apply_acquire(path, lock_id, max_holders, ttl, holder_info, util::unix_seconds_now())
      .acquired;
}

std::expected<bool, std::string> LocalLocks::release(std::string_view path,
                                                     std::string_view lock_id) {
  std::lock_guard lock(state_->mutex);
  return state_->state.apply_release(path, lock_id);
}

std::expected<bool, std::string> LocalLocks::force_release(std::string_view path) {
  std::lock_guard lock(state_->mutex);
  return state_->state.force_remove(path);
}

std::expected<bool, std::string> LocalLocks::extend(std::string_view path,
                                                    std::string_view lock_id, std::uint32_t ttl) {
  std::lock_guard lock(state_->mutex);
  return state_->state.apply_extend(path, lock_id, ttl, util::unix_seconds_now());
}

std::optional<contracts::LockInfo> LocalLocks::get_lock(std::string_view path) {
  std::lock_guard lock(state_->mutex);
  return state_->state.get_lock(path);
}

std::vector<contracts::LockInfo> LocalLocks::list_locks(std::string_view prefix,
                                                        std::size_t limit) {
  std::lock_guard lock(state_->mutex);
  return state_->state.list_locks(prefix, limit);
}

// Hands out the live table, not a copy; whoever uses it has to take its mutex, as the methods
// above do.
std::shared_ptr<contracts::GuardedLockState> LocalLocks::advisory_state_arc() { return state_; }

// ---- internal locks -------------------------------------------------------------------------

std::string normalize_lock_path(std::string_view path) {
  // For example "//a///b/" becomes "/a/b". Dots are not resolved and a missing leading slash is
  // not added.
  if (path.empty()) return "/";
  if (path.size() == 1) return std::string(path);
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  // The size check keeps a path made of slashes alone as "/".
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

LockManager::LockManager()
    : locks_(std::make_shared<LocalLocks>(std::make_shared<contracts::GuardedLockState>())) {}

namespace {

// Whether one of two normalized lock paths is the other or lies below it.
bool on_one_line(std::string_view a, std::string_view b) {
  // After the swap a is the shorter path, so one prefix test covers both directions.
  if (a.size() > b.size()) std::swap(a, b);
  if (a == "/") return true;
  // The byte after the prefix must be a slash: /a and /a/b are on one line, /a and /ab are not.
  // The root is handled above because it already ends in its slash.
  return b.starts_with(a) && (b.size() == a.size() || b[a.size()] == '/');
}

// Locks this thread holds (of any manager). A thread that already holds one may be waiting for a
// second lock of the same call; letting it pass earlier waiters keeps it from waiting on a
// request that itself waits for the lock this thread holds.
thread_local int t_locks_held = 0;

}  // namespace

// Under `inner_`. Answers the new handle or 0.
std::uint64_t LockManager::try_take(const std::string& path, bool exclusive, std::uint64_t ticket,
                                    bool fair) {
  if (fair) {
    // Waiters are sorted by ticket, so the scan stops at the request's own. Two shared requests
    // pass each other; a conflict needs at least one exclusive side.
    for (const auto& [earlier, w] : waiting_) {
      if (earlier >= ticket) break;
      if ((w.exclusive || exclusive) && on_one_line(w.path, path)) return 0;
    }
  }
  auto blocks = [&](const PathEntry& e) { return e.writer || (exclusive && e.readers > 0); };
  for (auto anc : contracts::lock_path_ancestors(path)) {
    auto it = paths_.find(anc);
    if (it != paths_.end() && blocks(it->second)) return 0;
  }
  // '0' is the byte right after '/', so for /a the range from "/a/" up to "/a0" holds just the
  // keys below /a and leaves out /ab.
  std::string lo = path.ends_with('/') ? path : path + "/";
  std::string hi = lo;
  hi.back() = '0';
  for (auto it = paths_.lower_bound(lo); it != paths_.end() && it->first < hi; ++it) {
    if (blocks(it->second)) return 0;
  }
  // This may insert an empty entry, but an empty entry blocks nothing, so a refusal on the next
  // line leaves no new one behind.
  auto& own = paths_[path];
  if (blocks(own)) return 0;
  // Handles start at 1, which keeps 0 free to mean not granted.
  const std::uint64_t handle = next_handle_.fetch_add(1) + 1;
  if (exclusive) {
    own.writer = handle;
  } else {
    ++own.readers;
  }
  handles_.emplace(handle, Held{path, exclusive});
  ++t_locks_held;
  return handle;
}

std::uint64_t LockManager::blocking_acquire(std::string_view raw_path, bool exclusive,
                                            std::uint64_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const std::string path = normalize_lock_path(raw_path);
  const auto start = Clock::now();
  auto granted = [&](std::uint64_t handle) {
    wait_nanos_.fetch_add(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()));
    granted_.fetch_add(1);
    return handle;
  };
  std::unique_lock lock(inner_);
  // Drawn under inner_, so tickets follow the order in which requests got the mutex. A request
  // from a thread that already holds a lock is not fair and skips the check of earlier waiters.
  const std::uint64_t ticket = ++next_ticket_;
  const bool fair = t_locks_held <= 0;
  if (auto h = try_take(path, exclusive, ticket, fair)) return granted(h);
  // A request with no timeout gets the one try above and never joins waiting_, so it holds nobody
  // back.
  if (timeout_ms == 0) {
    waits_.fetch_add(1);
    not_granted_.fetch_add(1);
    return 0;
  }
  // First come, first served among conflicting requests: while this one waits, later requests
  // on its line (ancestors, descendants, the path itself) queue behind it.
  waiting_.emplace(ticket, Waiter{path, exclusive});
  auto leave = [&] {
    waiting_.erase(ticket);
    waiters_.notify_all();  // requests queued behind this one may go now
  };
  // A century is forever here, and keeps the deadline inside the clock's range.
  const auto limit = std::min<std::uint64_t>(timeout_ms, 100ull * 365 * 24 * 3600 * 1000);
  // Counted from the start of the call, so time spent waiting for inner_ uses up the limit too.
  const auto deadline = start + std::chrono::milliseconds(limit);
  for (;;) {
    waits_.fetch_add(1);
    if (Clock::now() >= deadline) {
      leave();
      not_granted_.fetch_add(1);
      return 0;
    }
    // Sleeping releases inner_. The lock is tried again even after a timeout, so one freed at the
    // last moment is still granted.
    const bool timed_out = waiters_.wait_until(lock, deadline) == std::cv_status::timeout;
    if (auto h = try_take(path, exclusive, ticket, fair)) {
      leave();
      return granted(h);
    }
    if (timed_out) {
      leave();
      not_granted_.fetch_add(1);
      return 0;
    }
  }
}

// An unknown or already released handle answers false and changes nothing. The count of held locks
// belongs to the calling thread, so a handle has to be released on the thread that took it for the
// fairness rule to hold.
bool LockManager::do_release(std::uint64_t handle) {
  {
    std::lock_guard lock(inner_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return false;
    Held held = std::move(it->second);
    handles_.erase(it);
    --t_locks_held;
    auto p = paths_.find(held.path);
    if (p != paths_.end()) {
      if (held.exclusive) {
        if (p->second.writer == handle) p->second.writer.reset();
      } else if (p->second.readers > 0) {
        --p->second.readers;
      }
      // Entries without holders are erased, so the subtree scan in try_take meets only held paths.
      if (!p->second.writer && p->second.readers == 0) paths_.erase(p);
    }
  }
  // Wakes all waiters, since which of them can go now depends on their paths; each one tries again
  // for itself.
  waiters_.notify_all();
  released_.fetch_add(1);
  return true;
}

// The counters are loaded one after another, so under load they need not add up to a single
// moment.
LockStats LockManager::stats() const {
  return LockStats{granted_.load(), released_.load(), waits_.load(), wait_nanos_.load(),
                   not_granted_.load()};
}

// ---- advisory locks -------------------------------------------------------------------------

std::shared_ptr<contracts::Locks> LockManager::current_locks() const {
  // The copied pointer keeps the table alive through the caller's use of it, even if install_locks
  // swaps it meanwhile.
  std::shared_lock lock(locks_mu_);
  return locks_;
}

std::expected<bool, std::string> LockManager::acquire_lock(std::string_view path,
                                                           std::string_view lock_id,
                                                           std::uint32_t max_holders,
                                                           std::uint64_t ttl,
                                                           std::string_view holder_info) {
  return current_locks()->acquire(path, lock_id, max_holders, clamp_ttl(ttl), holder_info);
}

std::expected<bool, std::string> LockManager::release_lock(std::string_view path,
                                                           std::string_view lock_id) {
  return current_locks()->release(path, lock_id);
}

std::expected<bool, std::string> LockManager::extend_lock(std::string_view path,
                                                          std::string_view lock_id,
                                                          std::uint64_t ttl) {
  return current_locks()->extend(path, lock_id, clamp_ttl(ttl));
}

std::expected<bool, std::string> LockManager::force_release_lock(std::string_view path) {
  return current_locks()->force_release(path);
}

std::optional<contracts::LockInfo> LockManager::get_lock_info(std::string_view path) {
  return current_locks()->get_lock(path);
}

std::optional<contracts::LockInfo> LockManager::get_lock_info(std::string_view path,
                                                              const LockRouteHint& hint) {
  std::shared_ptr<contracts::Locks> locks;
  RouteAwareLocks* route_aware = nullptr;
  {
    // Both pointers are read under one lock, so they belong to the same table. A table that can't
    // use routes gets the plain lookup, and the hint is ignored.
    std::shared_lock lock(locks_mu_);
    locks = locks_;
    route_aware = route_aware_;  // lives as long as `locks`
  }
  return route_aware ? route_aware->get_lock_routed(path, hint) : locks->get_lock(path);
}

std::vector<contracts::LockInfo> LockManager::list_locks(std::string_view prefix,
                                                         std::size_t limit) {
  return current_locks()->list_locks(prefix, limit);
}

std::shared_ptr<contracts::GuardedLockState> LockManager::advisory_state_arc() {
  return current_locks()->advisory_state_arc();
}

bool LockManager::install_locks(std::shared_ptr<contracts::Locks> locks) {
  // The exchange lets exactly one caller through, even when several arrive together, and the flag
  // is not reset afterwards.
  if (installed_.exchange(true)) return false;
  std::shared_ptr<contracts::Locks> old;
  // Taken before the move below, which leaves locks empty. Leases in the old table are not carried
  // over here.
  auto* route_aware = dynamic_cast<RouteAwareLocks*>(locks.get());
  {
    std::unique_lock lock(locks_mu_);
    old = std::exchange(locks_, std::move(locks));
    route_aware_ = route_aware;
  }
  return true;  // `old` is released outside the slot's lock
}

}  // namespace torvi::kernel
