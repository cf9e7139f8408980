/*
 * Keeps at most one view per prefix under a mutex and resolves a path to the view with the longest
 * matching prefix. Lookups work on a copy of the list, so matching calls prefix() without the
 * lock.
 */
#include "kernel/core/synthetic_views.h"

#include <algorithm>

namespace torvi::kernel {

void SyntheticViewRegistry::register_view(std::shared_ptr<SyntheticViewProvider> view) {
  // Declared before the lock so that it is destroyed after the unlock: a replaced view's
  // destructor never runs with the mutex held.
  std::vector<std::shared_ptr<SyntheticViewProvider>> dropped;
  std::lock_guard lock(mu_);
  const std::string prefix = view->prefix();
  auto keep = std::stable_partition(views_.begin(), views_.end(),
                                    [&](const auto& v) { return v->prefix() != prefix; });
  dropped.assign(keep, views_.end());
  views_.erase(keep, views_.end());
  views_.push_back(std::move(view));
}

std::vector<std::shared_ptr<SyntheticViewProvider>> SyntheticViewRegistry::views() const {
  std::lock_guard lock(mu_);
  return views_;
}

std::optional<std::pair<std::shared_ptr<SyntheticViewProvider>, std::string>>
SyntheticViewRegistry::find(std::string_view path) const {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::shared_ptr<SyntheticViewProvider> best;
  std::size_t best_len = 0;
  for (const auto& v : views()) {
    const std::string p = v->prefix();
    // The "/" check keeps matches to whole components: "/a/b" serves "/a/b/c" with rest "c", but
    // not "/a/bc".
    const bool hit = path == p || (path.starts_with(p) && path.size() > p.size() &&
                                   path[p.size()] == '/');
    if (hit && (!best || p.size() > best_len)) {
      best = v;
      best_len = p.size();
    }
  }
  if (!best) return std::nullopt;
  std::string_view rest = path.substr(best_len);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return std::pair{best, std::string(rest)};
}

}  // namespace torvi::kernel
