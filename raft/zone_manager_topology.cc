// The zone manager's own rows: the declared topology (root entry, mounts and their links
// counts), explicit mounts, shared subtrees and the share registry.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <thread>
#include <unordered_map>

#include "lib/rt/block_on.h"
#include "proto/raft.pb.h"
#include "raft/proto/messages.h"
#include "raft/raft/zone_registry.h"
#include "raft/zone_manager.h"

namespace torvi::raft {
namespace {

// The lookup runs again on each call, so a logger registered under this name later is picked up.
// Until then messages go to spdlog's default logger.
std::shared_ptr<spdlog::logger> zm_log() {
  if (auto lg = spdlog::get("torvi_raft::zone_manager")) return lg;
  return spdlog::default_logger();
}

// Decodes a stored links count as eight bytes, most significant first: six zero bytes followed by
// 01 02 give 1 * 256 + 2 = 258. A missing row or a value of another length reads as 0, so a zone
// that was never counted needs no special case. The cast to uint8_t keeps a byte of 0x80 or more
// from being sign-extended into the higher bits.
std::int64_t count_from(const std::optional<std::string>& value) {
  if (!value || value->size() != 8) return 0;
  std::uint64_t n = 0;
  for (const auto b : *value) n = (n << 8) | static_cast<std::uint8_t>(b);
  return static_cast<std::int64_t>(n);
}

// Serves as the depth of a path when mounts are ordered: "/a" gives 1, "/a/b" gives 2.
std::size_t slash_count(std::string_view s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '/')); }

// The parent zone of a mount at `path`: the target of the longest declared mount that is a proper
// ancestor of it (`path` continues its key with '/'), and the mount point within that zone.
// Declared mounts, not only those seen in this pass: a nested mount retried in a later pass still
// lands in its ancestor's zone.
std::pair<std::string, std::string> resolve_parent(const std::map<std::string, std::string>& mounts,
                                                   std::string_view path, std::string_view root_zone_id) {
  // Walking the sorted map backwards meets a longer ancestor before a shorter one, since a key
  // sorts after its own prefixes. With "/a" -> "z1" and "/a/b" -> "z2", the path "/a/b/c" yields
  // {"z2", "/c"}. The path "/a/b" skips its own entry through the size test and yields {"z1",
  // "/b"}. "/ab" fails the '/' test against "/a" and falls through to the root zone with its path
  // unchanged.
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    const std::string& key = it->first;
    if (key.size() < path.size() && path.starts_with(key) && path[key.size()] == '/') {
      return {it->second, std::string(path.substr(key.size()))};
    }
  }
  return {std::string(root_zone_id), std::string(path)};
}

// Registration and lookup both build their key here, so a change to the layout must keep finding
// rows already stored. "/team" becomes "/__shares__/team".
std::string share_key(std::string_view name) {
  return name.starts_with('/') ? "/__shares__" + std::string(name) : std::string("/__shares__");
}

// A leader id of 0 is reported as no known leader; 3 prints as "Some(3)".
std::string leader_hint(std::uint64_t leader) {
  return leader == 0 ? std::string("None") : fmt::format("Some({})", leader);
}

}  // namespace

// ---- row access on the manager's runtime --------------------------------------------------

std::expected<std::optional<std::string>, RaftError> ZoneManager::read_row(ZoneConsensus& node, std::string_view key) {
  return read_mount_entry(rt(), node, key);
}

std::expected<void, RaftError> ZoneManager::propose_row(ZoneConsensus& node, std::string key, std::string value) {
  return propose_entry_row(rt(), node, std::move(key), std::move(value));
}

// The change is relative, so repeating a call counts twice. Code that may run again for the same
// mount goes through ensure_links_count instead, which sets a floor.
std::expected<std::optional<std::uint64_t>, RaftError> ZoneManager::raise_links(ZoneConsensus& node,
                                                                               std::uint64_t delta) {
  return increment_links_count(rt(), node, delta);
}

std::expected<std::optional<std::int64_t>, RaftError> ZoneManager::read_links_count(ZoneConsensus& node) {
  auto value = read_row(node, kLinksCountKey);
  if (!value) return std::unexpected(value.error());
  return count_from(*value);
}

// ---- declared topology --------------------------------------------------------------------

std::expected<void, RaftError> ZoneManager::bootstrap_static(const std::vector<std::string>& zones,
                                                             std::vector<std::string> peers,
                                                             const std::map<std::string, std::string>& mounts) {
  // Held to the end so that apply_topology, which takes the same mutex, cannot run while zones are
  // being created or between the two mount assignments. pass_mu_ is taken before pending_mu_ here
  // and in apply_topology; reversing the order in one of them could deadlock.
  std::lock_guard pass(pass_mu_);
  for (const auto& zone : zones) {
    // Read afresh for each zone, so that zones registered during earlier iterations can be seen.
    const auto resident = registry_->resident_zones();
    if (std::find(resident.begin(), resident.end(), zone) != resident.end()) {
      zm_log()->debug("Zone '{}' already hosted, skipping", zone);
      continue;
    }
    // A failure returns before the mounts are recorded, but zones created earlier in the loop
    // stay. Calling again skips those that are hosted and carries on with the rest.
    auto created = create_zone(zone, peers);
    if (!created) return std::unexpected(created.error());
  }
  // This full set stays as declared while pending_mounts_ shrinks from pass to pass. Parent
  // lookups need it, because an outer mount may already be applied when its nested mount is
  // retried.
  declared_mounts_ = mounts;
  std::lock_guard lock(pending_mu_);
  pending_mounts_ = mounts;
  return {};
}

// Returns a copy and takes just pending_mu_, so it does not wait for a running pass. During a pass
// it shows the set as it stood before, since the result is stored at the end.
std::map<std::string, std::string> ZoneManager::pending_mounts() const {
  std::lock_guard lock(pending_mu_);
  return pending_mounts_;
}

// True means the "/" row exists or was just written. False means try again later: the zone has no
// node here, or the write did not go through. An error is returned just for a row that could not
// be read.
std::expected<bool, RaftError> ZoneManager::ensure_root_entry(std::string_view root_zone_id) {
  auto root = node_of(root_zone_id);
  if (!root) return false;
  auto row = read_root_entry(rt(), *root);
  if (!row) return std::unexpected(RaftError::raft("get root metadata: " + row.error().to_string()));
  if (*row) return true;
  auto written = propose_row(*root, "/", make_entry_row("/", kEntryDir, root_zone_id, ""));
  // A failed proposal is turned into false rather than an error, so the caller treats it as a pass
  // to repeat.
  if (!written) {
    zm_log()->debug("Root '/' creation deferred: {}", written.error().to_string());
    return false;
  }
  zm_log()->info("Root '/' created in zone '{}'", root_zone_id);
  return true;
}

// A missing row is a normal result, returned as a default MountRow that callers test through
// `present`. A row that cannot be decoded is an error, so it is not mistaken for a free mount
// point and written over.
std::expected<ZoneManager::MountRow, RaftError> ZoneManager::existing_mount_row(ZoneConsensus& parent,
                                                                               std::string_view mount_point) {
  auto row = read_row(parent, mount_point);
  if (!row) return std::unexpected(RaftError::raft("get_metadata: " + row.error().to_string()));
  if (!*row) return MountRow{};
  auto decoded = proto::decode_message<FileMetadata>(**row);
  if (!decoded) return std::unexpected(RaftError::raft("decode existing: " + decoded.error().to_string()));
  return MountRow{true, decoded->entry_type(), decoded->target_zone_id()};
}

// An empty result means the mount may proceed, not that the point is free: the row may be absent,
// a directory, or a mount of the same target. With a mount of "z1" in place, asking for "z1" again
// passes, which lets a call be repeated, while asking for "z2" is refused.
std::optional<RaftError> ZoneManager::refused_mount_point(const MountRow& existing, std::string_view parent_zone_id,
                                                         std::string_view mount_point,
                                                         std::string_view target_zone_id) {
  if (!existing.present) return std::nullopt;
  if (existing.entry_type == kEntryMount) {
    if (existing.target == target_zone_id) return std::nullopt;
    return RaftError::invalid_state(fmt::format("Mount point '{}' is already a DT_MOUNT in zone '{}'. Unmount first.",
                                                mount_point, parent_zone_id));
  }
  if (existing.entry_type != kEntryDir) {
    return RaftError::invalid_state(fmt::format(
        "Mount point '{}' is not a directory (type={}) in zone '{}'. Mount points must be directories.", mount_point,
        existing.entry_type, parent_zone_id));
  }
  return std::nullopt;
}

// Returns the node together with the row so that the caller can write to the very node it read
// from, and the shared pointer keeps that node alive meanwhile.
std::expected<std::pair<std::shared_ptr<ZoneConsensus>, ZoneManager::MountRow>, RaftError>
ZoneManager::parent_mount_row(std::string_view parent_zone_id, std::string_view mount_point) {
  auto parent = node_of(parent_zone_id);
  if (!parent) return std::unexpected(RaftError::invalid_state(fmt::format("Parent zone '{}' not found", parent_zone_id)));
  auto existing = existing_mount_row(*parent, mount_point);
  if (!existing) return std::unexpected(existing.error());
  return std::pair{std::move(parent), std::move(*existing)};
}

// Reads without writing. It looks for the row where apply_topology would put it: given "/a" ->
// "z1" and "/a/b" -> "z2", the path "/a/b" is checked as "/b" in "z1". The result depends on
// `mounts` holding the outer mounts too. A parent zone with no node here gives false, not an
// error.
std::expected<bool, RaftError> ZoneManager::mounted(
    const std::map<std::string, std::string>& mounts, std::string_view path,
    std::string_view target_zone_id, std::string_view root_zone_id) {
  const auto [parent_zone, mount_point] = resolve_parent(mounts, path, root_zone_id);
  auto parent = node_of(parent_zone);
  if (!parent) return false;
  auto row = existing_mount_row(*parent, mount_point);
  if (!row) return std::unexpected(row.error());
  return row->present && row->entry_type == kEntryMount && row->target == target_zone_id;
}

// Applies the same refusal rules as mount() but proposes nothing, so a conflict can be found
// before any row changes.
std::expected<void, RaftError> ZoneManager::check_mount_point(std::string_view parent_zone_id,
                                                              std::string_view mount_point,
                                                              std::string_view target_zone_id) {
  auto found = parent_mount_row(parent_zone_id, mount_point);
  if (!found) return std::unexpected(found.error());
  if (auto refused = refused_mount_point(found->second, parent_zone_id, mount_point, target_zone_id)) {
    return std::unexpected(std::move(*refused));
  }
  return {};
}

std::expected<void, RaftError> ZoneManager::write_mount_entry(std::string_view parent_zone_id,
                                                              std::string_view mount_point,
                                                              std::string_view target_zone_id) {
  auto found = parent_mount_row(parent_zone_id, mount_point);
  if (!found) return std::unexpected(found.error());
  auto& parent = found->first;
  const MountRow* existing = &found->second;
  // The wanted row is already there, so a repeated pass proposes nothing and moves on to the links
  // count.
  if (existing->present && existing->entry_type == kEntryMount && existing->target == target_zone_id) return {};
  // The directory row and the mount row are two separate proposals under one key. If the second
  // fails, the directory stays; the next attempt finds it present and goes straight to the mount
  // row.
  if (!existing->present) {
    if (auto dir = propose_row(*parent, std::string(mount_point), make_entry_row(mount_point, kEntryDir, parent_zone_id, ""));
        !dir) {
      return dir;
    }
  }
  return propose_row(*parent, std::string(mount_point),
                     make_entry_row(mount_point, kEntryMount, parent_zone_id, target_zone_id));
}

// Sets a floor, not an exact value. With at_least 2 and a stored 1 it raises by 1; with a stored 3
// it does nothing. That makes it fit for retries, where a plain increment would count the same
// mount again.
std::expected<void, RaftError> ZoneManager::ensure_links_count(std::string_view target_zone_id, std::int64_t at_least) {
  auto target = node_of(target_zone_id);
  if (!target) return std::unexpected(RaftError::invalid_state(fmt::format("Target zone '{}' not found", target_zone_id)));
  auto current = read_links_count(*target);
  if (!current) return std::unexpected(RaftError::raft("get_metadata: " + current.error().to_string()));
  const std::int64_t now = current->value_or(0);
  // Must come before the subtraction: 2 - 3 cast to an unsigned type would become an enormous
  // delta.
  if (at_least <= now) return {};
  auto raised = raise_links(*target, static_cast<std::uint64_t>(at_least - now));
  if (!raised) return std::unexpected(raised.error());
  return {};
}

// Runs one pass over the pending mounts and is meant to be called until it returns true. False
// means the root row or some mounts are still outstanding. Failures on single mounts are logged
// and kept for the next pass; an error comes back just when the root row cannot be read.
std::expected<bool, RaftError> ZoneManager::apply_topology(std::string_view root_zone_id) {
  std::lock_guard pass(pass_mu_);
  auto root_ready = ensure_root_entry(root_zone_id);
  if (!root_ready) return std::unexpected(root_ready.error());
  // Without the root row no mount is attempted, and the pending set stays as it was.
  if (!*root_ready) return false;

  std::vector<std::pair<std::string, std::string>> work;
  {
    std::lock_guard lock(pending_mu_);
    // Works on a copy so that pending_mu_ is not held across raft reads and writes, which would
    // block pending_mounts().
    work.assign(pending_mounts_.begin(), pending_mounts_.end());
  }
  if (work.empty()) return true;
  // Outer mounts go first, because a nested mount's row is written into the zone that the outer
  // one targets. The stable sort keeps the map's key order among paths of equal depth.
  std::stable_sort(work.begin(), work.end(),
                   [](const auto& a, const auto& b) { return slash_count(a.first) < slash_count(b.first); });
  std::unordered_map<std::string, std::int64_t> expected_links;
  // Counted in full before any write, since the number serves as a floor. "/a" -> "z1", "/b" ->
  // "z1" and "/c" -> "z2" give 2 for "z1" and 1 for "z2"; the first mount of "z1" to succeed
  // raises its count to 2, and the second finds nothing left to raise.
  for (const auto& [path, target] : work) ++expected_links[target];

  std::map<std::string, std::string> still_pending;
  for (const auto& [path, target] : work) {
    const auto [parent_zone, mount_point] = resolve_parent(declared_mounts_, path, root_zone_id);
    if (auto written = write_mount_entry(parent_zone, mount_point, target); !written) {
      zm_log()->debug("DT_MOUNT write deferred for {} (parent={} target={}): {}", path, parent_zone, target,
                      written.error().to_string());
      // The loop goes on, so one unreachable zone does not hold back mounts elsewhere.
      still_pending.emplace(path, target);
      continue;
    }
    // The count follows the mount row. If this step fails, the whole mount stays pending, and the
    // next pass finds its row in place and retries just the count.
    if (auto linked = ensure_links_count(target, expected_links[target]); !linked) {
      zm_log()->debug("link-count bump deferred for {} (target={}): {}", path, target, linked.error().to_string());
      still_pending.emplace(path, target);
    }
  }

  const std::size_t n = work.size();
  const std::size_t r = still_pending.size();
  {
    std::lock_guard lock(pending_mu_);
    // Replacing the whole set loses nothing: bootstrap_static also writes it, but needs pass_mu_,
    // which this pass still holds.
    pending_mounts_ = std::move(still_pending);
  }
  if (r == 0) {
    zm_log()->info("Static topology applied: {} mounts via raft consensus", n);
    return true;
  }
  // The numbers cover this pass, not all declared mounts: 3 tried with 1 left over logs "2/3
  // mounts applied, 1 pending".
  zm_log()->info("Topology progress: {}/{} mounts applied, {} pending", n - r, n, r);
  return false;
}

// ---- explicit mounts ----------------------------------------------------------------------

std::expected<void, RaftError> ZoneManager::mount(std::string_view parent_zone_id, std::string_view mount_point,
                                                  std::string_view target_zone_id, bool increment_links) {
  // Both zones are looked up before anything is written, so an unknown target leaves no row behind
  // in the parent.
  auto parent = node_of(parent_zone_id);
  if (!parent) return std::unexpected(RaftError::invalid_state(fmt::format("Parent zone '{}' not found", parent_zone_id)));
  auto target = node_of(target_zone_id);
  if (!target) return std::unexpected(RaftError::invalid_state(fmt::format("Target zone '{}' not found", target_zone_id)));
  auto existing = existing_mount_row(*parent, mount_point);
  if (!existing) return std::unexpected(existing.error());
  if (auto refused = refused_mount_point(*existing, parent_zone_id, mount_point, target_zone_id)) {
    return std::unexpected(std::move(*refused));
  }
  // After the refusal check, a present row is either a directory or a mount of this same target. A
  // directory falls through to the mount row below; a missing row first gets a directory row.
  if (existing->present) {
    if (existing->entry_type == kEntryMount) {
      // Already mounted here. An earlier attempt may have stopped before raising the count, which
      // would leave a mounted zone looking unreferenced: make sure it counts this mount.
      if (increment_links) return ensure_links_count(target_zone_id, 1);
      return {};
    }
  } else if (auto dir = propose_row(*parent, std::string(mount_point),
                                    make_entry_row(mount_point, kEntryDir, parent_zone_id, ""));
             !dir) {
    return dir;
  }
  if (auto row = propose_row(*parent, std::string(mount_point),
                             make_entry_row(mount_point, kEntryMount, parent_zone_id, target_zone_id));
      !row) {
    return row;
  }
  // The mount row is already written at this point, so an error from here does not mean that
  // nothing changed. A repeated call takes the already-mounted branch above.
  if (increment_links) {
    auto raised = raise_links(*target, 1);
    if (!raised) return std::unexpected(raised.error());
  }
  return {};
}

// ---- shared subtrees ----------------------------------------------------------------------

std::expected<std::uint64_t, RaftError> ZoneManager::share_subtree_core(std::string_view parent_zone_id,
                                                                       std::string_view prefix,
                                                                       std::string_view new_zone_id) {
  // Copies the rows under `prefix` into the new zone with their keys rebased to "/", then settles
  // the links counts of zones that the copied mounts refer to. The parent's rows are left as they
  // are. The result is the number of rows copied.
  auto parent = node_of(parent_zone_id);
  if (!parent) return std::unexpected(RaftError::invalid_state(fmt::format("Parent zone '{}' not found", parent_zone_id)));
  auto fresh = node_of(new_zone_id);
  if (!fresh) {
    return std::unexpected(
        RaftError::invalid_state(fmt::format("Target zone '{}' not found (was create_zone called?)", new_zone_id)));
  }
  const ZoneHandle fresh_handle(rt(), fresh, std::string(new_zone_id));
  // Every row below is proposed to the new zone, so the copy does not start until that zone has a
  // leader.
  if (!fresh_handle.wait_for_leader(tuning_.share_leader_wait, tuning_.share_leader_poll)) {
    return std::unexpected(RaftError::raft(fmt::format(
        "share_subtree_core: new zone '{}' did not elect self as leader within 10s (leader hint: {}); raft tick driver "
        "may not be running",
        new_zone_id, leader_hint(fresh->leader_id()))));
  }

  // Trailing slashes are dropped, so "/a/b/" and "/a/b" select the same subtree. Without this, the
  // later '/' test after the prefix would miss.
  std::string_view norm = prefix;
  while (norm.ends_with('/')) norm.remove_suffix(1);
  // "/" strips down to nothing and means the whole zone. "" and "//" strip down to nothing as
  // well, but are refused, so that a malformed prefix does not share everything.
  const bool whole_zone = norm.empty();
  if (whole_zone && prefix != "/") {
    return std::unexpected(RaftError::invalid_state(fmt::format("share_subtree: empty prefix (got '{}')", prefix)));
  }
  const std::string listing_prefix = whole_zone ? std::string("/") : std::string(norm);

  // The listing finishes before the first write to the new zone.
  auto rows = rt::block_on_via(rt(), [&]() {
    return parent->with_state_machine([&](const FullStateMachine& sm) { return sm.list_metadata(listing_prefix); });
  });
  if (!rows) return std::unexpected(RaftError::raft("list_metadata: " + rows.error().to_string()));

  std::uint64_t copied = 0;
  bool prefix_row_copied = false;
  // Mount rows copied by this run that were not already in the new zone raise their target once;
  // rows already there (a re-run) were counted by the run that first wrote them.
  std::vector<std::string> new_references;
  std::vector<std::string> referenced;
  for (const auto& [key, bytes] : *rows) {
    // With norm "/a", the key "/a" is the own row, "/a/x" is kept, and "/ab" is dropped because
    // the character after the prefix is 'b'. The size test must come before the index into the
    // key.
    const bool own_row = !whole_zone && key == norm;
    if (!whole_zone && !own_row && !(key.size() > norm.size() && key.starts_with(norm) && key[norm.size()] == '/')) {
      continue;
    }
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto row = proto::decode_message<FileMetadata>(raw);
    if (!row) {
      zm_log()->warn("share_subtree: skipping entry with undecodable FileMetadata zone={} path={} error={}",
                     parent_zone_id, key, row.error().to_string());
      // One unreadable row does not stop the copy; it is left out of the new zone and out of the
      // returned count.
      continue;
    }
    std::string new_path;
    // The shared directory itself becomes the new zone's root. Its type is forced to directory, so
    // a prefix that was a mount in the parent does not turn the new root into a mount.
    if (own_row) {
      new_path = "/";
      row->set_entry_type(kEntryDir);
      prefix_row_copied = true;
    } else {
      // With norm "/a", the key "/a/x/y" becomes "/x/y". In a whole-zone share the keys keep their
      // paths.
      std::string rest = whole_zone ? key : key.substr(norm.size());
      new_path = rest.starts_with('/') ? rest : "/" + rest;
    }
    // A copied mount row is one more reference to its target zone, which is why it is tracked for
    // the links counts. The own row is excluded because it was just turned into a directory.
    const bool mount_row = !own_row && row->entry_type() == kEntryMount && !row->target_zone_id().empty();
    bool already_there = false;
    // This has to be read before the write below; afterwards the row would be found on a first run
    // too.
    if (mount_row) {
      auto before = existing_mount_row(*fresh, new_path);
      already_there = before && before->present && before->entry_type == kEntryMount &&
                      before->target == row->target_zone_id();
    }
    // The path and zone stored inside the row must follow its new key and zone. The target of a
    // mount row stays the same.
    row->set_path(new_path);
    row->set_zone_id(std::string(new_zone_id));
    // Rows written before a failure stay in the new zone. A re-run writes them again under the
    // same keys.
    if (auto written = propose_row(*fresh, new_path, proto::encode_file_metadata(*row)); !written) {
      return std::unexpected(written.error());
    }
    ++copied;
    if (mount_row) {
      referenced.push_back(row->target_zone_id());
      if (!already_there) new_references.push_back(row->target_zone_id());
    }
  }

  // Gives the new zone a root when the prefix had no usable row of its own. The row is not
  // included in the returned count. In a whole-zone share no row counts as the own row, so "/" is
  // written here after the copied rows.
  if (!prefix_row_copied) {
    if (auto root = propose_row(*fresh, "/", make_entry_row("/", kEntryDir, new_zone_id, "")); !root) {
      return std::unexpected(root.error());
    }
  }

  // A target appears once per new mount row, so two new mounts of one zone raise it by 2. Targets
  // without a node here are passed over.
  for (const auto& target : new_references) {
    auto node = node_of(target);
    if (!node) continue;
    if (auto raised = raise_links(*node, 1); !raised) return std::unexpected(raised.error());
  }
  // A hosted target of a copied mount row counts at least that row, whatever an earlier run left.
  for (const auto& target : referenced) {
    if (!node_of(target)) continue;
    if (auto ensured = ensure_links_count(target, 1); !ensured) return std::unexpected(ensured.error());
  }
  return copied;
}

// A share is an ordinary row in the "root" zone whose target field carries the shared zone's id.
// No earlier row is looked up first, so a name that is already taken is not reported.
std::expected<void, RaftError> ZoneManager::register_share(std::string_view name, std::string_view zone_id) {
  auto root = node_of("root");
  if (!root) {
    return std::unexpected(
        RaftError::invalid_state("root zone not found \u2014 share registry requires a live root raft group"));
  }
  const std::string key = share_key(name);
  return propose_row(*root, key, make_entry_row(key, kEntryRegular, "root", zone_id));
}

// An empty optional means the name is not registered, while an error means the registry could not
// be consulted or its row could not be decoded. Callers need to keep the two apart.
std::expected<std::optional<std::string>, RaftError> ZoneManager::lookup_share(std::string_view name) {
  auto root = node_of("root");
  if (!root) {
    return std::unexpected(
        RaftError::invalid_state("root zone not found \u2014 share registry requires a live root raft group"));
  }
  auto row = read_row(*root, share_key(name));
  if (!row) return std::unexpected(RaftError::raft("lookup_share: " + row.error().to_string()));
  if (!*row) return std::optional<std::string>{};
  auto decoded = proto::decode_message<FileMetadata>(**row);
  if (!decoded) return std::unexpected(RaftError::invalid_state("share registry row decode failed: " + decoded.error().to_string()));
  // A row without a target names no zone, so it is reported like a missing share.
  if (decoded->target_zone_id().empty()) return std::optional<std::string>{};
  return std::optional<std::string>(decoded->target_zone_id());
}

}  // namespace torvi::raft
