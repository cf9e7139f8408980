#include "raft/federation/distributed_locks.h"

#include <algorithm>
#include <fmt/format.h>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "lib/rt/block_on.h"
#include "lib/util/time.h"
#include "raft/zone_meta_store.h"

namespace torvi::raft::federation {

using contracts::GuardedLockState;
using contracts::LockInfo;

namespace {

std::shared_ptr<spdlog::logger> locks_log() {
  if (auto lg = spdlog::get("torvi_raft::federation::distributed_locks")) return lg;
  return spdlog::default_logger();
}

// Replicated tables already migrated into by this process.
std::mutex g_migrated_mutex;
std::vector<std::weak_ptr<GuardedLockState>> g_migrated;

bool first_migration(const std::shared_ptr<GuardedLockState>& table) {
  std::lock_guard lock(g_migrated_mutex);
  std::erase_if(g_migrated, [](const auto& w) { return w.expired(); });
  for (const auto& w : g_migrated) {
    if (w.lock() == table) return false;
  }
  g_migrated.push_back(table);
  return true;
}

}  // namespace

std::shared_ptr<DistributedLocks> DistributedLocks::create(std::shared_ptr<ZoneConsensus> zone, rt::Handle runtime,
                                                           std::shared_ptr<GuardedLockState> local, PathMap map,
                                                           VisibilityWaits waits) {
  std::shared_ptr<DistributedLocks> l(new DistributedLocks(std::move(zone), std::move(runtime), waits));
  if (local && local != l->table_ && first_migration(l->table_)) l->migrate(local, map);
  return l;
}

void DistributedLocks::migrate(const std::shared_ptr<GuardedLockState>& local, const PathMap& map) {
  migration_.ran = true;
  std::vector<LockInfo> entries;
  {
    std::lock_guard lock(local->mutex);
    entries = local->state.entries();
  }
  const std::uint64_t now = util::unix_seconds_now();
  for (const auto& info : entries) {
    if (info.holders.empty()) continue;
    std::optional<std::string> key = map ? map(info.path) : std::optional<std::string>(info.path);
    if (!key) continue;
    for (const auto& h : info.holders) {
      if (h.expires_at <= now) continue;  // an ended lease excludes nobody any more
      const std::uint64_t left = h.expires_at - now;
      const auto ttl = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, std::numeric_limits<std::uint32_t>::max()));
      auto got = acquire(*key, h.lock_id, info.max_holders, ttl, h.holder_info);
      if (got && *got) {
        ++migration_.migrated;
      } else {
        ++migration_.skipped;
        locks_log()->warn("DistributedLocks::new: local holder not taken over path={} lock_id={} reason={}", info.path,
                          h.lock_id, got ? std::string("refused by the zone") : got.error());
      }
    }
  }
  if (migration_.migrated + migration_.skipped > 0) {
    locks_log()->info(
        "DistributedLocks::new: migrated local advisory holders into state-machine map migrated={} "
        "skipped_because_raft_owns={}",
        migration_.migrated, migration_.skipped);
  }
}

std::expected<CommandResult, std::string> DistributedLocks::propose(Command command, std::string_view op,
                                                                    std::string_view path, bool repeatable) {
  auto r = propose_and_wait(*zone_, runtime_, command, repeatable);
  if (!r) return std::unexpected(fmt::format("DistributedLocks.{}({}): {}", op, path, r.error().to_string()));
  return std::move(*r);
}

std::expected<CommandResult, std::string> DistributedLocks::propose(Command command, std::string_view op,
                                                                    std::string_view path,
                                                                    const LostProposal& on_lost) {
  auto r = propose_and_wait(*zone_, runtime_, command, on_lost);
  if (!r) return std::unexpected(fmt::format("DistributedLocks.{}({}): {}", op, path, r.error().to_string()));
  return std::move(*r);
}

bool DistributedLocks::holds(std::string_view path, std::string_view lock_id) const {
  std::lock_guard lock(table_->mutex);
  auto info = table_->state.get_lock(path);
  return info && std::any_of(info->holders.begin(), info->holders.end(),
                             [&](const contracts::HolderInfo& h) { return h.lock_id == lock_id; });
}

bool DistributedLocks::caught_up(std::chrono::steady_clock::time_point until) {
  return raft::caught_up(zone_, runtime_, until);
}

std::expected<bool, std::string> DistributedLocks::acquire(std::string_view path, std::string_view lock_id,
                                                           std::uint32_t max_holders, std::uint32_t ttl,
                                                           std::string_view holder_info) {
  auto out = propose(Command::AcquireLock{std::string(path), std::string(lock_id), max_holders, ttl,
                                          std::string(holder_info), util::unix_seconds_now()},
                     "acquire", path, true);
  if (!out) return std::unexpected(out.error());
  if (auto* l = out->get_if<CommandResult::LockResult>()) {
    if (!l->result.acquired) return false;
    const auto deadline = std::chrono::steady_clock::now() + waits_.limit;
    for (;;) {
      bool seen = false;
      {
        std::lock_guard lock(table_->mutex);
        if (auto info = table_->state.get_lock(path)) {
          seen = std::any_of(info->holders.begin(), info->holders.end(),
                             [&](const contracts::HolderInfo& h) { return h.lock_id == lock_id; });
        }
      }
      if (seen || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(waits_.poll);
    }
    return true;
  }
  if (auto* e = out->get_if<CommandResult::Error>()) {
    return std::unexpected(fmt::format("DistributedLocks.acquire({}) rejected: {}", path, e->text));
  }
  return std::unexpected(std::string("DistributedLocks.acquire: unexpected result type"));
}

// A release lost to a change of leader cannot simply be offered again as acquire and extend are:
// had the lost offer applied, the second would find no holder and the caller would hear "not
// held" for a release that took place. The lost offer's fate is learnt instead, through a read
// barrier. A leader answers a read only once it has committed an entry of its own term, and an
// entry of an earlier term that is not in that leader's log below it then can never commit (every
// later leader's log extends that committed entry). So once this replica has applied up to the
// barrier, the lost offer has applied here or never will:
//  - the holder is still in place: it did not apply; the release is offered again (which can only
//    remove this lock id's holder, the one the caller asked to remove);
//  - the holder is gone, and this replica showed it before the first offer: the release took
//    place (or, while the call was out, someone's force release or a purge of the ended lease by
//    another acquire removed it, which the call may be ordered after); success, as one node
//    answers;
//  - the holder is gone and this replica did not show it before: the replica may have trailed the
//    acquire (made through another node), so "never held" and "released" cannot be told apart;
//    the loss is answered, as without the barrier.
// A never-held release that is not lost answers "not held" from the apply, as on one node.
//
// The look before the first offer reads this replica, not a barrier, so a release pays no extra
// round to the leader. It may be stale by the replication lag: a holder removed by someone else
// within that lag, just before a release whose offer is then lost, answers success where one node
// answers "not held"; the table ends the same either way.
//
// A loss told as "not leader" after a forward that was given up or failed in transit may leave
// the offer with a leader that still leads, which the barrier does not settle: the offer may apply
// after the barrier showed the holder, and the offer made again then finds it gone. The holder
// was in place while the call was out, so that is answered as success too.
std::expected<bool, std::string> DistributedLocks::release(std::string_view path, std::string_view lock_id) {
  const bool seen_before = holds(path, lock_id);
  bool offered_again = false;
  auto on_lost = [&](const RaftError& lost, std::chrono::steady_clock::time_point give_up)
      -> std::optional<std::expected<CommandResult, RaftError>> {
    if (!caught_up(give_up)) return std::unexpected(lost);
    if (holds(path, lock_id)) {
      offered_again = true;
      return std::nullopt;
    }
    if (seen_before || offered_again) return CommandResult{};
    return std::unexpected(lost);
  };
  auto out = propose(Command::ReleaseLock{std::string(path), std::string(lock_id)}, "release", path, on_lost);
  if (!out) return std::unexpected(out.error());
  return out->get_if<CommandResult::Success>() != nullptr || offered_again;
}

// Not offered again after a loss, and not settled by a barrier as release is: a force release
// removes every holder of the path, so its second apply would find no entry, and a barrier cannot
// tell whether the entry seen after it is the one the lost offer was to remove or one a later
// acquire made after that offer applied. Offering it again then would take a lock from a holder
// granted after the caller's force release; the loss is answered instead.
std::expected<bool, std::string> DistributedLocks::force_release(std::string_view path) {
  auto out = propose(Command::ForceReleaseLock{std::string(path)}, "force_release", path);
  if (!out) return std::unexpected(out.error());
  return out->get_if<CommandResult::Success>() != nullptr;
}

std::expected<bool, std::string> DistributedLocks::extend(std::string_view path, std::string_view lock_id,
                                                          std::uint32_t ttl) {
  auto out = propose(Command::ExtendLock{std::string(path), std::string(lock_id), ttl, util::unix_seconds_now()},
                     "extend", path, true);
  if (!out) return std::unexpected(out.error());
  return out->get_if<CommandResult::Success>() != nullptr;
}

std::optional<LockInfo> DistributedLocks::get_lock(std::string_view path) {
  std::lock_guard lock(table_->mutex);
  return table_->state.get_lock(path);
}

std::vector<LockInfo> DistributedLocks::list_locks(std::string_view prefix, std::size_t limit) {
  std::lock_guard lock(table_->mutex);
  return table_->state.list_locks(prefix, limit);
}

// ---- routing ----------------------------------------------------------------------------------

std::expected<ZoneRoutedLocks::Target, std::string> ZoneRoutedLocks::target(std::string_view path) {
  auto r = w_.route ? w_.route(path) : std::nullopt;
  if (!r) return Target{w_.root, std::string(path), {}};
  auto locks = w_.zone_locks ? w_.zone_locks(r->zone_id) : nullptr;
  if (!locks) return std::unexpected(fmt::format("locks of {}: zone '{}' is not available on this node", path, r->zone_id));
  return Target{std::move(locks), std::move(r->key), std::move(r->mount_point)};
}

std::expected<bool, std::string> ZoneRoutedLocks::acquire(std::string_view path, std::string_view lock_id,
                                                          std::uint32_t max_holders, std::uint32_t ttl,
                                                          std::string_view holder_info) {
  auto t = target(path);
  if (!t) return std::unexpected(t.error());
  return t->locks->acquire(t->key, lock_id, max_holders, ttl, holder_info);
}

std::expected<bool, std::string> ZoneRoutedLocks::release(std::string_view path, std::string_view lock_id) {
  auto t = target(path);
  if (!t) return std::unexpected(t.error());
  return t->locks->release(t->key, lock_id);
}

std::expected<bool, std::string> ZoneRoutedLocks::force_release(std::string_view path) {
  auto t = target(path);
  if (!t) return std::unexpected(t.error());
  return t->locks->force_release(t->key);
}

std::expected<bool, std::string> ZoneRoutedLocks::extend(std::string_view path, std::string_view lock_id,
                                                         std::uint32_t ttl) {
  auto t = target(path);
  if (!t) return std::unexpected(t.error());
  return t->locks->extend(t->key, lock_id, ttl);
}

std::optional<LockInfo> ZoneRoutedLocks::get_lock(std::string_view path) {
  auto t = target(path);
  if (!t) return std::nullopt;
  auto info = t->locks->get_lock(t->key);
  if (info && !t->mount_point.empty()) info->path = store_path(t->mount_point, info->path);
  return info;
}

std::optional<LockInfo> ZoneRoutedLocks::get_lock_routed(std::string_view path, const kernel::LockRouteHint& hint) {
  // Every stat asks for its path's lock right after routing the path: the same route again
  // would cost as much as the rest of a cached stat.
  if (!w_.global_mount || hint.asked_zone != w_.hint_zone) return get_lock(path);
  if (hint.zone_id == w_.hint_zone) return w_.root->get_lock(path);
  auto locks = w_.zone_locks ? w_.zone_locks(hint.zone_id) : nullptr;
  if (!locks) return std::nullopt;
  std::string key;
  key.reserve(hint.below.size() + 1);
  key.push_back('/');
  key.append(hint.below);
  auto info = locks->get_lock(key);
  // The mount's global path is only needed to name a lock that exists.
  if (info) info->path = store_path(w_.global_mount(hint.mount_point), info->path);
  return info;
}

std::vector<LockInfo> ZoneRoutedLocks::list_locks(std::string_view prefix, std::size_t limit) {
  constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  std::vector<LockInfo> out;
  for (auto& info : w_.root->list_locks(prefix, kAll)) {
    // Holders recorded before the switch stay in the node's table; only root's paths count here.
    if (w_.route && w_.route(info.path)) continue;
    out.push_back(std::move(info));
  }
  if (w_.mounts && w_.zone_locks) {
    for (const auto& [mount, zone_id] : w_.mounts()) {
      std::string key_prefix;
      const bool covers_mount = mount.starts_with(prefix);
      if (!covers_mount) {
        if (!(prefix.starts_with(mount) && (prefix.size() == mount.size() || prefix[mount.size()] == '/'))) continue;
        key_prefix = zone_key(mount, prefix);
      }
      auto locks = w_.zone_locks(zone_id);
      if (!locks) continue;
      for (auto& info : locks->list_locks(key_prefix, kAll)) {
        info.path = store_path(mount, info.path);
        if (!info.path.starts_with(prefix)) continue;
        // A path below a nested mount belongs to the zone mounted there, not to this one.
        auto r = w_.route ? w_.route(info.path) : std::nullopt;
        if (!r || r->zone_id != zone_id || r->mount_point != mount) continue;
        out.push_back(std::move(info));
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const LockInfo& a, const LockInfo& b) { return a.path < b.path; });
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace torvi::raft::federation
