#include "kernel/core/vfs_router.h"

#include "kernel/abc/object_store.h"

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
  std::string candidate;
  KeyBuffers() {
    full.reserve(kInlineKey);
    candidate.reserve(kInlineKey);
  }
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

void VFSRouter::note_key_length(std::size_t length) {
  auto seen = longest_key_.load(std::memory_order_relaxed);
  while (seen < length &&
         !longest_key_.compare_exchange_weak(seen, length, std::memory_order_acq_rel)) {
  }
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

}  // namespace

void VFSRouter::note_key_segment(std::string_view key) {
  // Set before the key is stored: a route that can find the key also sees its bits.
  segment_bits_.fetch_or(segment_mask(first_segment(key)), std::memory_order_acq_rel);
}

bool VFSRouter::may_hold_segment(std::string_view segment) const {
  const std::uint64_t m = segment_mask(segment);
  return (segment_bits_.load(std::memory_order_acquire) & m) == m;
}

void VFSRouter::add(std::string_view path, std::string_view zone, MountEntry entry) {
  auto key = canonicalize_mount_path(path, zone);
  note_key_length(key.size());
  note_key_segment(key);
  table_.compute(std::move(key), [&](std::optional<MountEntry>& slot) {
    if (slot) entry.metastore = std::move(slot->metastore);
    slot = std::move(entry);
  });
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
  note_key_length(key.size());
  note_key_segment(key);
  table_.compute(std::string(key), [&](std::optional<MountEntry>& slot) {
    if (!slot) slot.emplace();
    slot->metastore = std::move(metastore);
  });
}

bool VFSRouter::remove(std::string_view path, std::string_view zone) {
  return table_.erase(canonicalize_mount_path(path, zone)).has_value();
}

std::optional<MountEntry> VFSRouter::entry(std::string_view key) const {
  return table_.get(std::string(key));
}

std::optional<RouteResult> VFSRouter::lookup(std::string_view path, std::string_view zone) const {
  // Every candidate key is "/" + zone + ... or "/" itself: without either in the table there
  // is nothing to find.
  if (!zone.empty() && zone.find('/') == std::string_view::npos && !may_hold_segment(zone) &&
      !may_hold_segment("")) {
    return std::nullopt;
  }
  thread_local KeyBuffers buf;
  build_key(buf.full, path, zone);
  std::string_view cand = buf.full;
  std::optional<MountEntry> found;
  // No key is longer than the longest ever added: longer prefixes are passed over without a
  // copy or a hash, so a route costs time linear in the path, not in its square.
  const std::size_t longest = longest_key_.load(std::memory_order_acquire);
  for (;;) {
    if (cand.size() <= longest) {
      buf.candidate.assign(cand);
      found = table_.get(buf.candidate);
      if (found) break;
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
  r.target_zone_id = std::move(found->zone_id);
  r.metastore = std::move(found->metastore);
  r.backend = std::move(found->backend);
  r.is_external = found->is_external;
  r.content_addressed = found->content_addressed;
  return r;
}

std::optional<RouteResult> VFSRouter::route(std::string_view path, std::string_view zone) const {
  auto a = lookup(path, zone);
  if (!a) {
    if (zone == "root") return std::nullopt;
    a = lookup(path, "root");
    if (!a) return std::nullopt;
  }
  if (a->zone_id == zone) return a;
  // The mount found belongs to another zone (a federation mount, or the root fallback): that
  // zone may mount something deeper.
  std::string other = a->zone_id;
  auto c = lookup(path, other);
  if (!c || c->mount_point == a->mount_point) return a;
  return c;
}

std::vector<std::string> VFSRouter::child_mounts_under(std::string_view dir,
                                                       std::string_view zone) const {
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  const bool at_root = dir.empty();
  std::string prefix = std::string(dir) + "/";
  std::vector<std::string> out;
  for (const auto& [key, entry] : table_.snapshot()) {
    auto [z, inner] = extract_zone_from_canonical(key);
    if (z != zone && z != "root") continue;
    if (inner == "/") continue;
    if (at_root || inner.starts_with(prefix)) out.push_back(std::move(inner));
  }
  return out;
}

std::vector<std::string> VFSRouter::canonical_keys() const {
  std::vector<std::string> out;
  for (auto& [k, e] : table_.snapshot()) out.push_back(k);
  return out;
}

std::vector<std::pair<std::string, std::shared_ptr<ObjectStore>>> VFSRouter::backends() const {
  std::vector<std::pair<std::string, std::shared_ptr<ObjectStore>>> out;
  for (auto& [k, e] : table_.snapshot()) {
    if (e.backend) out.emplace_back(k, e.backend);
  }
  return out;
}

}  // namespace torvi::kernel
