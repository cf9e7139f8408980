/*
 * Grants, renews and drops path leases in one map ordered by path. An acquire first looks for live
 * holders on ancestors and descendants, then purges its own path's expired holders, then
 * refreshes, refuses or adds a holder. A refused acquire can leave an entry without holders:
 * get_lock and list_locks treat it as no lock, while entries and force_remove still see it. The
 * descendant scan and the prefix listing both rely on the byte order of the keys.
 */
#include "contracts/lock_state.h"

#include <algorithm>
#include <limits>

namespace torvi::contracts {
namespace {

// Compares against kMax - ttl because now + ttl itself could wrap to a small number and make a new
// lease look long expired. With now = kMax - 5 and ttl = 10 the result is kMax.
std::uint64_t saturating_expiry(std::uint64_t now, std::uint32_t ttl) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return now > kMax - ttl ? kMax : now + ttl;
}

bool live(const HolderInfo& h, std::uint64_t now) { return h.expires_at > now; }

template <typename Holders>
bool any_live(const Holders& holders, std::uint64_t now) {
  return std::any_of(holders.begin(), holders.end(),
                     [now](const HolderInfo& h) { return live(h, now); });
}

template <typename Holders>
void purge_expired(Holders& holders, std::uint64_t now) {
  std::erase_if(holders, [now](const HolderInfo& h) { return !live(h, now); });
}

std::uint32_t count(std::size_t n) { return static_cast<std::uint32_t>(n); }

}  // namespace

// Cuts at the last slash each round, so /a/b/ yields /a/b first. The views point into the caller's
// path and must not outlive it.
std::vector<std::string_view> lock_path_ancestors(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path == "/") return out;
  std::string_view rest = path;
  while (true) {
    const auto slash = rest.rfind('/');
    if (slash == std::string_view::npos) break;
    // Cutting at position 0 would leave an empty string, so the root is added as "/" itself.
    if (slash == 0) {
      out.push_back(path.substr(0, 1));
      break;
    }
    rest = rest.substr(0, slash);
    out.push_back(rest);
  }
  return out;
}

bool LockState::conflicts_elsewhere(std::string_view path, std::uint64_t now) const {
  for (auto ancestor : lock_path_ancestors(path)) {
    auto it = entries_.find(ancestor);
    if (it != entries_.end() && any_live(it->second.holders, now)) return true;
  }
  std::string prefix(path);
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  // For /a the scan runs from /a/ up to but not including /a0, which is exactly the keys that
  // begin with /a/. /a-b sorts before that range and /ab after it.
  std::string end = prefix;
  end.back() = '0';  // the byte after '/'
  for (auto it = entries_.lower_bound(prefix); it != entries_.end() && it->first < end; ++it) {
    // A path ending in '/' falls inside its own range; its own holders are not a conflict with
    // another path (they are handled below as the path's own entry).
    if (it->first == path) continue;
    if (any_live(it->second.holders, now)) return true;
  }
  return false;
}

LockAcquireResult LockState::apply_acquire(std::string_view path, std::string_view lock_id,
                                           std::uint32_t max_holders, std::uint32_t ttl,
                                           std::string_view holder_info, std::uint64_t now) {
  // Checked before anything is written, so a conflict leaves the table unchanged. The path's own
  // entry is not consulted, hence 0 holders and the request's own max_holders.
  if (conflicts_elsewhere(path, now)) {
    return LockAcquireResult{.acquired = false, .current_holders = 0, .max_holders = max_holders};
  }
  const std::uint64_t expiry = saturating_expiry(now, ttl);
  auto it = entries_.find(path);
  if (it == entries_.end()) it = entries_.emplace(std::string(path), Entry{}).first;
  Entry& entry = it->second;
  purge_expired(entry.holders, now);

  auto refused = [&entry] {
    return LockAcquireResult{.acquired = false,
                             .current_holders = count(entry.holders.size()),
                             .max_holders = entry.max_holders,
                             .holders = entry.holders};
  };
  if (entry.holders.empty()) {
    // With no holder left the request sets the capacity anew. A max of 0 is then refused, and the
    // empty entry stays in the map.
    entry.max_holders = max_holders;
    if (max_holders == 0) return refused();
  } else {
    auto own = std::find_if(entry.holders.begin(), entry.holders.end(),
                            [&](const HolderInfo& h) { return h.lock_id == lock_id; });
    // Tested before the capacity rules so that a holder can renew a full lock. The requested max
    // is ignored, acquired_at and holder_info stay, and the new expiry replaces the old one even
    // if it is earlier.
    if (own != entry.holders.end()) {
      own->expires_at = expiry;
      return LockAcquireResult{.acquired = true,
                               .current_holders = count(entry.holders.size()),
                               .max_holders = entry.max_holders,
                               .holders = entry.holders};
    }
    // A newcomer must ask for the capacity the lock was opened with: a lock opened for 3 with one
    // holder still refuses a request for 1.
    if (entry.max_holders != max_holders || entry.holders.size() >= entry.max_holders) {
      return refused();
    }
  }
  entry.holders.push_back(HolderInfo{.lock_id = std::string(lock_id),
                                     .holder_info = std::string(holder_info),
                                     .acquired_at = now,
                                     .expires_at = expiry});
  return LockAcquireResult{.acquired = true,
                           .current_holders = count(entry.holders.size()),
                           .max_holders = entry.max_holders,
                           .holders = entry.holders};
}

bool LockState::apply_extend(std::string_view path, std::string_view lock_id, std::uint32_t ttl,
                             std::uint64_t now) {
  const std::uint64_t expiry = saturating_expiry(now, ttl);
  auto it = entries_.find(path);
  if (it == entries_.end()) return false;
  // Purging first means an ended lease cannot be revived here; its holder has to acquire again.
  purge_expired(it->second.holders, now);
  if (it->second.holders.empty()) {
    entries_.erase(it);
    return false;
  }
  for (auto& h : it->second.holders) {
    if (h.lock_id == lock_id) {
      h.expires_at = expiry;
      return true;
    }
  }
  return false;
}

// Takes no time, so a holder whose lease has ended but is still recorded is released like a live
// one, with true as the answer.
bool LockState::apply_release(std::string_view path, std::string_view lock_id) {
  auto it = entries_.find(path);
  if (it == entries_.end()) return false;
  auto& holders = it->second.holders;
  if (holders.empty()) {
    entries_.erase(it);
    return false;
  }
  if (std::erase_if(holders, [&](const HolderInfo& h) { return h.lock_id == lock_id; }) == 0) {
    return false;
  }
  if (holders.empty()) entries_.erase(it);
  return true;
}

std::optional<LockInfo> LockState::get_lock(std::string_view path) const {
  auto it = entries_.find(path);
  if (it == entries_.end() || it->second.holders.empty()) return std::nullopt;
  return LockInfo{
      .path = it->first, .holders = it->second.holders, .max_holders = it->second.max_holders};
}

std::vector<LockInfo> LockState::list_locks(std::string_view prefix, std::size_t limit) const {
  std::vector<LockInfo> out;
  for (auto it = entries_.lower_bound(prefix); it != entries_.end(); ++it) {
    // The limit counts listed locks, not entries without holders, and testing it first makes a
    // limit of 0 return nothing.
    if (out.size() >= limit) break;
    if (!it->first.starts_with(prefix)) break;  // keys with the prefix are contiguous
    if (it->second.holders.empty()) continue;
    out.push_back(LockInfo{
        .path = it->first, .holders = it->second.holders, .max_holders = it->second.max_holders});
  }
  return out;
}

bool LockState::force_remove(std::string_view path) {
  auto it = entries_.find(path);
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::vector<LockInfo> LockState::entries() const {
  std::vector<LockInfo> out;
  out.reserve(entries_.size());
  for (const auto& [path, entry] : entries_) {
    out.push_back(LockInfo{.path = path, .holders = entry.holders, .max_holders = entry.max_holders});
  }
  return out;
}

LockState LockState::from_entries(std::vector<LockInfo> entries) {
  LockState state;
  for (auto& info : entries) {
    // A plain emplace would keep the first entry of a repeated path; the last one has to win.
    state.entries_.insert_or_assign(std::move(info.path),
                                    Entry{.holders = std::move(info.holders), .max_holders = info.max_holders});
  }
  return state;
}

}  // namespace torvi::contracts
