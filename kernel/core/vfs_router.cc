#include "kernel/core/vfs_router.h"

#include "kernel/abc/object_store.h"

#include <algorithm>

namespace torvi::kernel {

namespace {

std::string_view strip_leading_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return s;
}

void build_key(std::string& out, std::string_view path, std::string_view zone) {
  path = strip_leading_slashes(path);
  out.clear();
  out.push_back('/');
  out.append(zone);
  if (!path.empty()) {
    out.push_back('/');
    out.append(path);
  }
}

// Route lookups build their keys in per-thread buffers that keep their capacity, so routing a
// path whose key fits the inline size allocates nothing for the key.
constexpr std::size_t kInlineKey = 192;

struct KeyBuffers {
  std::string full;
  KeyBuffers() { full.reserve(kInlineKey); }
};

}  // namespace

std::string canonicalize_mount_path(std::string_view path, std::string_view zone) {
  std::string key;
  build_key(key, path, zone);
  return key;
}

std::pair<std::string, std::string> extract_zone_from_canonical(std::string_view key) {
  key = strip_leading_slashes(key);
  auto slash = key.find('/');
  if (slash == std::string_view::npos) return {std::string(key), "/"};
  return {std::string(key.substr(0, slash)), "/" + std::string(key.substr(slash + 1))};
}

namespace {

// The text between a key's leading "/" and its next "/".
std::string_view first_segment(std::string_view key) {
  if (!key.empty() && key.front() == '/') key.remove_prefix(1);
  return key.substr(0, key.find('/'));
}

std::uint64_t segment_mask(std::string_view segment) {
  const std::size_t h = std::hash<std::string_view>{}(segment);
  return (std::uint64_t{1} << (h & 63)) | (std::uint64_t{1} << ((h >> 6) & 63));
}

// The stripe of the calling thread: threads take stripes in turn as they first route.
std::size_t thread_stripe(std::size_t stripes) {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % stripes;
}

// A handle on `of` with a reference count of its own, which keeps `of` alive while it lives.
template <typename T>
std::shared_ptr<T> own_count(const std::shared_ptr<T>& of) {
  if (!of) return nullptr;
  return std::shared_ptr<T>(of.get(), [keep = of](T*) mutable { keep.reset(); });
}

}  // namespace

VFSRouter::VFSRouter() { publish(); }

std::shared_ptr<const VFSRouter::Table> VFSRouter::table() const {
  return stripes_[thread_stripe(kStripes)].table.load(std::memory_order_acquire);
}

void VFSRouter::publish() {
  for (auto& stripe : stripes_) {
    const std::shared_ptr<const Table> old = stripe.table.load(std::memory_order_relaxed);
    auto t = std::make_shared<Table>();
    t->map.reserve(master_.size());
    for (const auto& [key, e] : master_) {
      t->segment_bits |= segment_mask(first_segment(key));
      t->longest_key = std::max(t->longest_key, key.size());
      MountEntry copy = e;
      // A handle this stripe already counts on its own is kept: a change costs a count of its own
      // only for the mounts it touches.
      const MountEntry* was = nullptr;
      if (old) {
        if (auto it = old->map.find(key); it != old->map.end()) was = &it->second;
      }
      copy.backend =
          was && was->backend.get() == e.backend.get() ? was->backend : own_count(e.backend);
      copy.metastore = was && was->metastore.get() == e.metastore.get() ? was->metastore
                                                                        : own_count(e.metastore);
      t->map.emplace(key, std::move(copy));
    }
    stripe.table.store(std::move(t), std::memory_order_release);
  }
}

void VFSRouter::add(std::string_view path, std::string_view zone, MountEntry entry) {
  auto key = canonicalize_mount_path(path, zone);
  std::lock_guard lock(write_mu_);
  auto [it, fresh] = master_.try_emplace(std::move(key));
  if (!fresh) entry.metastore = std::move(it->second.metastore);
  it->second = std::move(entry);
  publish();
}

void VFSRouter::add_federation_mount(std::string_view path, std::string_view zone,
                                     std::shared_ptr<ObjectStore> backend,
                                     std::string_view mount_zone_id, bool is_external) {
  MountEntry e;
  e.zone_id = std::string(mount_zone_id);
  e.content_addressed = backend && backend->is_content_addressed();
  e.backend = std::move(backend);
  e.is_external = is_external;
  add(path, zone, std::move(e));
}

void VFSRouter::install_metastore(std::string_view key, std::shared_ptr<MetaStore> metastore) {
  std::lock_guard lock(write_mu_);
  master_[std::string(key)].metastore = std::move(metastore);
  publish();
}

bool VFSRouter::remove(std::string_view path, std::string_view zone) {
  const auto key = canonicalize_mount_path(path, zone);
  std::lock_guard lock(write_mu_);
  if (master_.erase(key) == 0) return false;
  publish();
  return true;
}

std::optional<MountEntry> VFSRouter::entry(std::string_view key) const {
  const auto t = table();
  auto it = t->map.find(key);
  if (it == t->map.end()) return std::nullopt;
  return it->second;
}

std::optional<RouteResult> VFSRouter::lookup(const Table& t, std::string_view path,
                                             std::string_view zone) const {
  // Every candidate key is "/" + zone + ... or "/" itself: without either in the table there
  // is nothing to find.
  const auto may_hold = [&](std::string_view segment) {
    const std::uint64_t m = segment_mask(segment);
    return (t.segment_bits & m) == m;
  };
  if (!zone.empty() && zone.find('/') == std::string_view::npos && !may_hold(zone) &&
      !may_hold("")) {
    return std::nullopt;
  }
  thread_local KeyBuffers buf;
  build_key(buf.full, path, zone);
  std::string_view cand = buf.full;
  const MountEntry* found = nullptr;
  // No key is longer than the longest in the table: longer prefixes are passed over without a
  // hash, so a route costs time linear in the path, not in its square.
  for (;;) {
    if (cand.size() <= t.longest_key) {
      if (auto it = t.map.find(cand); it != t.map.end()) {
        found = &it->second;
        break;
      }
    }
    if (cand == "/") return std::nullopt;
    auto slash = cand.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    cand = slash == 0 ? std::string_view("/") : cand.substr(0, slash);
  }
  RouteResult r;
  r.mount_point = std::string(cand);
  std::string_view rest = std::string_view(buf.full);
  rest = cand == "/" ? rest : rest.substr(cand.size());
  r.path = std::string(strip_leading_slashes(rest));
  r.zone_id = found->zone_id ? *found->zone_id : std::string(zone);
  r.target_zone_id = found->zone_id;
  // Counted on this stripe's own handles.
  r.metastore = found->metastore;
  r.backend = found->backend;
  r.is_external = found->is_external;
  r.content_addressed = found->content_addressed;
  return r;
}

std::optional<RouteResult> VFSRouter::route(std::string_view path, std::string_view zone) const {
  const auto t = table();
  auto a = lookup(*t, path, zone);
  if (!a) {
    if (zone == "root") return std::nullopt;
    a = lookup(*t, path, "root");
    if (!a) return std::nullopt;
  }
  if (a->zone_id == zone) return a;
  // The mount found belongs to another zone (a federation mount, or the root fallback): that
  // zone may mount something deeper.
  std::string other = a->zone_id;
  auto c = lookup(*t, path, other);
  if (!c || c->mount_point == a->mount_point) return a;
  return c;
}

std::vector<std::string> VFSRouter::child_mounts_under(std::string_view dir,
                                                       std::string_view zone) const {
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  const bool at_root = dir.empty();
  std::string prefix = std::string(dir) + "/";
  std::vector<std::string> out;
  const auto t = table();
  for (const auto& [key, entry] : t->map) {
    auto [z, inner] = extract_zone_from_canonical(key);
    if (z != zone && z != "root") continue;
    if (inner == "/") continue;
    if (at_root || inner.starts_with(prefix)) out.push_back(std::move(inner));
  }
  return out;
}

std::vector<std::string> VFSRouter::canonical_keys() const {
  std::vector<std::string> out;
  const auto t = table();
  for (const auto& [k, e] : t->map) out.push_back(k);
  return out;
}

std::vector<std::pair<std::string, std::shared_ptr<ObjectStore>>> VFSRouter::backends() const {
  std::vector<std::pair<std::string, std::shared_ptr<ObjectStore>>> out;
  const auto t = table();
  for (const auto& [k, e] : t->map) {
    if (e.backend) out.emplace_back(k, e.backend);
  }
  return out;
}

bool VFSRouter::any_backend(
    const std::function<bool(const std::shared_ptr<ObjectStore>&)>& visit) const {
  const auto t = table();
  for (const auto& [k, e] : t->map) {
    if (e.backend && visit(e.backend)) return true;
  }
  return false;
}

}  // namespace torvi::kernel
