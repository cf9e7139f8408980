// Readdir: rows first, then what the backend or the zone's peers list, then the child mounts.
#include <algorithm>
#include <map>

#include "kernel/hal/distributed_coordinator.h"
#include "kernel/kernel/kernel.h"
#include "lib/rt/wait_here.h"

namespace torvi::kernel {

namespace {
std::string join(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out.append(a);
  out.push_back('/');
  out.append(b);
  return out;
}
}  // namespace

std::vector<ReaddirEntry> Kernel::sys_readdir(std::string_view path, std::string_view zone_id,
                                              bool is_admin, const ReaddirOptions& options) {
  auto r = sys_readdir_checked(path, zone_id, is_admin, options);
  return r ? std::move(*r) : std::vector<ReaddirEntry>{};
}

std::expected<std::vector<ReaddirEntry>, KernelError> Kernel::sys_readdir_checked(
    std::string_view path, std::string_view zone_id, bool is_admin,
    const ReaddirOptions& options) {
  auto canonical = canonical_path(path);
  if (!canonical) return std::vector<ReaddirEntry>{};
  const std::string dir = std::move(*canonical);
  auto route = router_->route(dir, zone_id);
  if (!route) return std::vector<ReaddirEntry>{};
  const bool filter = !is_admin && zone_id != "root";

  ReaddirMap entries;
  // A mount point is listed in its parent on every node, whichever store holds its row (a
  // zone's mount row lives in the zone, not in the node's own store that "/" lists).
  {
    const std::string prefix = dir == "/" ? std::string("/") : join(dir, "");
    const auto depth = std::count(prefix.begin(), prefix.end(), '/');
    for (auto& inner : router_->child_mounts_under(dir, zone_id)) {
      if (!inner.starts_with(prefix) || inner.size() == prefix.size()) continue;
      if (!options.recursive && std::count(inner.begin(), inner.end(), '/') != depth) continue;
      entries.try_emplace(std::move(inner), DT_MOUNT, route->zone_id);
    }
  }
  std::optional<KernelError> failure;
  readdir_collect(*route, dir, options.recursive, entries, options.cancel, &failure);
  if (failure) return std::unexpected(std::move(*failure));
  if (options.recursive) {
    for (const auto& inner : router_->child_mounts_under(dir, zone_id)) {
      if (options.cancel.raised()) break;
      if (options.may_enter && !options.may_enter(inner)) continue;
      if (auto child = router_->route(inner, zone_id)) {
        readdir_collect(*child, inner, true, entries, options.cancel);
      }
    }
  }

  std::vector<ReaddirEntry> out;
  for (const auto& [p, info] : entries) {
    if (filter) {
      const std::string& zone = info.second ? *info.second : std::string("root");
      if (zone != "root" && zone != zone_id) continue;
    }
    out.emplace_back(p, info.first);
  }
  if (options.limit && out.size() >= *options.limit) out.resize(*options.limit);
  return out;
}

void Kernel::readdir_collect(const RouteResult& route, std::string_view dir, bool recursive,
                             ReaddirMap& entries, const contracts::CancelFlag& cancel,
                             std::optional<KernelError>* failure) {
  const std::string prefix = dir == "/" ? std::string("/") : join(dir, "");
  std::string base(dir);
  while (!base.empty() && base.back() == '/') base.pop_back();
  const auto depth = std::count(prefix.begin(), prefix.end(), '/');

  auto store = route.metastore ? route.metastore : metastore();
  if (store) {
    if (auto rows = store->list(prefix)) {
      // Without a backend the rows are all there is: a row deeper down names the child
      // directory it lies in even when no row of its own was written for it (a write makes
      // its missing directories implicitly), as a backend listing would show it.
      std::map<std::string, std::optional<std::string>> implied;
      for (auto& row : *rows) {
        if (!row.path.starts_with(prefix)) continue;
        if (!recursive && std::count(row.path.begin(), row.path.end(), '/') != depth) {
          if (!route.backend) {
            const auto end = row.path.find('/', prefix.size());
            if (end != std::string::npos && end > prefix.size()) {
              implied.try_emplace(row.path.substr(0, end), row.zone_id);
            }
          }
          continue;
        }
        entries.try_emplace(row.path, row.entry_type, row.zone_id);
      }
      for (auto& [path, zone] : implied) entries.try_emplace(path, DT_DIR, std::move(zone));
    }
  }

  if (route.backend) {
    const bool armed = metadata_sync_armed(route.mount_point);
    auto names = route.backend->list_dir(route.path);
    if (!names) return;
    std::string key_dir = route.path;
    while (!key_dir.empty() && key_dir.back() == '/') key_dir.pop_back();
    for (auto name : *names) {
      if (cancel.raised()) return;
      bool is_dir = false;
      while (!name.empty() && name.back() == '/') {
        name.pop_back();
        is_dir = true;
      }
      if (name.empty()) continue;
      std::string full = join(base, name);
      auto [it, added] = entries.try_emplace(full, is_dir ? DT_DIR : DT_REG, route.zone_id);
      if (!added || !armed) continue;
      if (is_dir) {
        (void)observe_backend_entry(full, true, route.zone_id, 0, std::nullopt);
      } else {
        std::string key = route.path.empty() ? name : join(key_dir, name);
        auto st = route.backend->stat(key);
        (void)observe_backend_entry(full, false, route.zone_id, st ? st->size : 0, key);
      }
    }
    return;
  }

  // A zone replicated here lists from its own rows; only a zone this node holds no rows of is
  // asked of its peers (a node alone in a zone has no one to ask, and its rows are complete).
  if (route.target_zone_id && !route.metastore && !cancel.raised()) {
    // Asking a peer is a wait: a thread that must not wait leaves the listing to one that may.
    if (!rt::may_wait_here()) {
      if (failure) *failure = KernelError::io("list of " + std::string(dir) + " needs a peer");
      return;
    }
    auto listed = coordinator()->peer_list_dir(shared_from_this(), *route.target_zone_id, dir);
    if (!listed) {
      if (failure) *failure = KernelError::io("peer list_dir(" + std::string(dir) + "): " + listed.error());
      return;
    }
    if (!*listed) return;
    for (const auto& [name, type] : **listed) {
      auto slash = name.rfind('/');
      std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
      if (leaf.empty()) continue;
      entries.try_emplace(join(base, leaf), type, route.zone_id);
    }
  }
}

}  // namespace torvi::kernel
