/*
 * Connects the kernel to the raft zones of this node: mount rows replicated in a zone become
 * router entries, metastores and lock tables, and zone creation, joining, sharing and peer file
 * calls go through the same object. Installation comes first, as it fills the write-once slots the
 * other calls read. From then on mounts arrive by two roads, the apply observer for new rows and a
 * replay queue for rows already stored, and both end in wire_mount_core. The records in
 * cross_zone_mounts_ tie it together: they say under which global path a zone's rows appear, and
 * so which nested mounts can be wired.
 */
#include "raft/distributed_coordinator.h"

#include <algorithm>
#include <any>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "contracts/zone_id.h"
#include "kernel/core/lock.h"
#include "kernel/core/vfs_router.h"
#include "lib/rt/block_on.h"
#include "lib/rt/wait_here.h"
#include "lib/transport_primitives/channel.h"
#include "raft/blob_fetcher/blob_fetcher.h"
#include "raft/raft/zone_registry.h"

namespace torvi::raft {

using kernel::CoordResult;
using kernel::KernelRef;

namespace {

// Looked up at every call, so a logger registered under this name later on is picked up; until
// then the default logger serves.
std::shared_ptr<spdlog::logger> coord_log() {
  if (auto lg = spdlog::get("torvi_raft::distributed_coordinator")) return lg;
  return spdlog::default_logger();
}

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// "/" + the path below the mount, the key of a path in the mounted zone.
std::string key_below(const kernel::RouteResult& r) { return "/" + r.path; }

// A route carries its mount point as a canonical key that includes the zone; only the path half is
// the global mount path.
std::string global_of(const kernel::RouteResult& r) { return kernel::extract_zone_from_canonical(r.mount_point).second; }

}  // namespace

// The wiring code calls weak_from_this and shared_from_this, which need an owning shared_ptr, so
// the object is handed out in one from the start.
std::shared_ptr<RaftDistributedCoordinator> RaftDistributedCoordinator::create() {
  return std::shared_ptr<RaftDistributedCoordinator>(new RaftDistributedCoordinator());
}

// ---- installation ---------------------------------------------------------------------------

void RaftDistributedCoordinator::install_with_kernel(std::shared_ptr<ZoneManager> zone_manager, rt::Handle runtime,
                                                     std::string self_address,
                                                     const std::shared_ptr<kernel::Kernel>& kernel,
                                                     std::shared_ptr<kernel::FederationGrpcOps> grpc_ops) {
  // Each slot takes a value once. A repeated installation leaves the earlier manager, runtime and
  // peer client in their slots, and the methods that read the slots go on using those.
  const bool zm_kept = !zone_manager_.offer(zone_manager);
  const bool rt_kept = !runtime_.offer(runtime);
  const bool ops_kept = !grpc_ops_.offer(grpc_ops);
  if (zm_kept || rt_kept || ops_kept) {
    coord_log()->debug("coordinator re-installed; these slots kept their first wiring zone_manager={} runtime={} grpc_ops={}",
                       zm_kept, rt_kept, ops_kept);
  }
  kernel->set_self_address(self_address);
  kernel->stash_blob_fetcher_slot(std::any(zone_manager->blob_fetcher_slot()));
  // The callback ends up in the registry, which the manager owns and this object holds on to.
  // Strong pointers in it would close a cycle and keep coordinator and kernel alive for ever.
  std::weak_ptr<RaftDistributedCoordinator> weak_self = weak_from_this();
  std::weak_ptr<kernel::Kernel> weak_kernel = kernel;
  const auto& registry = zone_manager->registry();
  registry->add_on_materialized([weak_self, weak_kernel](const std::string& zone_id, const ZoneNode&) {
    auto self = weak_self.lock();
    auto k = weak_kernel.lock();
    if (!self || !k) return;
    self->install_apply_cb_for_zone(k, zone_id);
  });
  // The callback is registered before the resident zones are walked, so a zone that materializes
  // in between is not missed. If it is handled twice, the mount records stay single, because
  // wire_mount_core looks for an equal record before adding one.
  for (const auto& zone_id : registry->resident_zones()) install_apply_cb_for_zone(kernel, zone_id);
  blob_fetcher_handler::install(kernel);
  initialized_.store(true);
  // The kernel gets the coordinator only after the resident zones' mounts went through a replay,
  // so its first question already meets the mounts that could be wired.
  kernel->set_distributed_coordinator(shared_from_this());
  kernel->arm_stream_materializer();
}

// Null stands both for "not installed yet" and for "no node of that zone here". Callers have to
// check it each time, as a zone can come and go between two calls.
std::shared_ptr<ZoneConsensus> RaftDistributedCoordinator::node_of(std::string_view zone_id) {
  auto zm = zone_manager_.get();
  if (!zm) return nullptr;
  return (*zm)->registry()->get_node(zone_id);
}

// ---- mount wiring ---------------------------------------------------------------------------

std::optional<std::string> RaftDistributedCoordinator::reconstruct_global_path(std::string_view parent,
                                                                               std::string_view path) const {
  // Paths in root are global already, and an empty parent counts as root.
  if (parent.empty() || parent == "root") return std::string(path);
  auto list = cross_zone_mounts_.get(std::string(parent));
  // No record means that the parent zone has no mount point on this node yet. The caller has to
  // wait, since any path made up now would be wrong later.
  if (!list || list->empty()) return std::nullopt;
  // A zone mounted several times gets one global name, under its bytewise smallest mount point.
  // With mounts at /m and /k, the path /b becomes /k/b whichever of the two was recorded first.
  std::string g0 = list->front().global_path;
  for (const auto& r : *list) g0 = std::min(g0, r.global_path);
  // A path that already lies under the mount point is returned as it is. The check for '/' keeps
  // mere look-alikes out: with g0 "/k", "/k/c" stays "/k/c", while "/kc" is a name inside the zone
  // and becomes "/k/kc".
  if (path == g0 || (path.starts_with(g0) && path.size() > g0.size() && path[g0.size()] == '/')) return std::string(path);
  // Plain joining would give "/k/" for the zone's own root, a different key from the mount point
  // "/k".
  if (path == "/") return g0;
  return g0 + std::string(path);
}

// Wires one mount row into this node's router. Success does not mean that the mount is in place:
// when the parent zone has no global path yet, the call logs, changes nothing and still returns
// success, so a caller that needs to know must look at the records, as replay_mounts does. A row
// whose target is its own zone gets a router entry but no record; a row that leads to another zone
// gets both.
kernel::CoordResult<void> RaftDistributedCoordinator::wire_mount_core(kernel::Kernel& kernel, std::string_view parent,
                                                                      std::string_view path, std::string_view target) {
  coord_log()->debug("wire_mount_core entered parent_zone_id={} zone_relative_mount_path={} target_zone_id={}", parent,
                     path, target);
  auto g = reconstruct_global_path(parent, path);
  if (!g) {
    coord_log()->warn(
        "wire_mount_core: reconstruct_global_path returned None — parent mount not yet in cross_zone_mounts, "
        "deferring parent_zone_id={} zone_relative_mount_path={}",
        parent, path);
    return {};
  }
  auto& router = *kernel.router();
  if (parent == target) {
    // An entry already at this key may carry a real local backend, so it is left alone and not
    // replaced by the bare placeholder below.
    if (router.entry(kernel::canonicalize_mount_path(*g, parent))) {
      coord_log()->debug(
          "wire_mount_core: same-zone DT_MOUNT — driver-mount backend already installed locally, nothing to wire "
          "parent_zone_id={} global_path={}",
          parent, *g);
      return {};
    }
    kernel::MountEntry entry;
    entry.zone_id = std::string(target);
    router.add(*g, parent, std::move(entry));
    // Takes the parent directory of the mount path: "/a/b" gives "/a", "/b" gives "/". The route
    // is asked for this directory because asking for the mount path itself could hit the
    // placeholder just added, which has no metastore yet.
    std::string dir = *g;
    const auto slash = dir.rfind('/');
    dir = slash == std::string::npos || slash == 0 ? std::string("/") : dir.substr(0, slash);
    if (auto r = router.route(dir, "root"); r && r->metastore) {
      router.install_metastore(kernel::canonicalize_mount_path(*g, parent), r->metastore);
    }
    coord_log()->info(
        "wire_mount_core: same-zone DT_MOUNT — installed federation-peer placeholder MountEntry (no local backend "
        "present) parent_zone_id={} global_path={}",
        parent, *g);
    return {};
  }
  auto zm = zone_manager_.get();
  auto rt = runtime_.get();
  if (!zm || !rt) return fail("federation not active");
  // The store gets a lookup by zone id and not a node, so a mount can be wired before this node
  // has a replica of the target. The weak pointer keeps a router entry from holding the registry
  // alive; once the registry is gone the lookup yields null.
  std::weak_ptr<ZoneRaftRegistry> registry = (*zm)->registry();
  auto store = ZoneMetaStore::deferred(
      [registry](std::string_view id) -> std::shared_ptr<ZoneConsensus> {
        auto r = registry.lock();
        return r ? r->get_node(id) : nullptr;
      },
      std::string(target), *rt, *g);
  // No backend of its own: the zone's content goes to the node's federation cache under its
  // global path. The host directory of "/" keys its files by their path relative to "/", and
  // the zone's paths are relative to the mount point, so sharing it would make "/x" and
  // "<mount>/x" one file on the host, and a peer's read of one would be served the other.
  router.add_federation_mount(*g, "root", nullptr, target, false);
  // The mount was added under "root" because global paths are routed there, so the metastore has
  // to be installed under the key built from the same zone.
  router.install_metastore(kernel::canonicalize_mount_path(*g, "root"), store);
  install_routed_locks(kernel, target);
  // Recording comes last, since a record is what lets mounts inside the target resolve their own
  // global paths; by then the router entry and its metastore are there. Wiring the same row again
  // finds an equal record and adds none.
  cross_zone_mounts_.compute(std::string(target), [&](std::optional<std::vector<CrossZoneMount>>& slot) {
    if (!slot) slot.emplace();
    CrossZoneMount rec{std::string(parent), std::string(path), *g};
    if (std::find(slot->begin(), slot->end(), rec) == slot->end()) slot->push_back(std::move(rec));
  });
  return {};
}

// Does two things of different reach. The routing lock table is put into the kernel once, by the
// first cross-zone mount. The lock table of the target zone is requested on every call, because
// each mount may bring in another zone.
void RaftDistributedCoordinator::install_routed_locks(kernel::Kernel& kernel, std::string_view target) {
  std::weak_ptr<RaftDistributedCoordinator> weak_self = weak_from_this();
  std::weak_ptr<kernel::Kernel> weak_kernel = kernel.weak_from_this();
  // The exchange lets exactly one caller through even when several zones are wired at the same
  // time.
  if (!routed_locks_installed_.exchange(true)) {
    federation::ZoneRoutedLocks::Wiring w;
    w.root = std::make_shared<kernel::LocalLocks>(kernel.lock_manager()->advisory_state_arc());
    // Translates a global path into zone, mount path and key. With alpha mounted at /k, the path
    // /k/x gives alpha, /k and /x. Paths of root, paths without a route and any path after the
    // kernel is gone give no zone route.
    w.route = [weak_kernel](std::string_view path) -> std::optional<federation::ZoneLockRoute> {
      auto k = weak_kernel.lock();
      if (!k) return std::nullopt;
      auto r = k->router()->route(path, "root");
      if (!r || r->zone_id == "root") return std::nullopt;
      return federation::ZoneLockRoute{r->zone_id, global_of(*r), key_below(*r)};
    };
    w.hint_zone = "root";
    w.global_mount = [](std::string_view mount_key) { return kernel::extract_zone_from_canonical(mount_key).second; };
    w.zone_locks = [weak_self, weak_kernel](std::string_view zone) -> std::shared_ptr<contracts::Locks> {
      auto self = weak_self.lock();
      if (!self) return nullptr;
      // Every stat asks for the lock of its path: the built table answers without the kernel.
      if (auto built = self->built_zone_locks(zone)) return built;
      auto k = weak_kernel.lock();
      if (!k) return nullptr;
      auto l = self->zone_locks(*k, zone);
      return l ? *l : nullptr;
    };
    // Yields one pair per mount and not per zone: a zone mounted at /k and /m appears twice. It is
    // computed from the records at each call, so later wiring and unwiring show up without another
    // installation.
    w.mounts = [weak_self] {
      std::vector<std::pair<std::string, std::string>> out;
      auto self = weak_self.lock();
      if (!self) return out;
      for (const auto& [target, list] : self->cross_zone_mounts_.snapshot()) {
        for (const auto& r : list) out.emplace_back(r.global_path, target);
      }
      return out;
    };
    if (kernel.lock_manager()->install_locks(std::make_shared<federation::ZoneRoutedLocks>(std::move(w)))) {
      coord_log()->info("wire_mount: installed zone-routed distributed locks target_zone={}", target);
    } else {
      coord_log()->warn("wire_mount: the kernel already holds installed locks; zone-routed locks not installed");
    }
  }
  // The zone's lock table (and the take-over of local holders routed to it) is built off the
  // calling task: wiring may run inside the zone's apply step, where a proposal would wait for ever.
  if (auto rt = runtime_.get()) {
    (void)rt->spawn_blocking([weak_self, weak_kernel, zone = std::string(target)] {
      auto self = weak_self.lock();
      auto k = weak_kernel.lock();
      if (self && k) (void)self->zone_locks(*k, zone);
    });
  }
}

// The cheap half of zone_locks: it takes the shared lock and never builds. A table counts only if
// it belongs to the node the registry holds now; after a zone was dropped and opened again the old
// table is passed over, and the caller goes on to zone_locks for a new one.
std::shared_ptr<federation::DistributedLocks> RaftDistributedCoordinator::built_zone_locks(std::string_view zone_id) {
  if (!runtime_.peek()) return nullptr;
  auto node = node_of(zone_id);
  if (!node) return nullptr;
  std::shared_lock lock(locks_mu_);
  auto it = locks_.find(zone_id);
  return it != locks_.end() && it->second->zone() == node ? it->second : nullptr;
}

kernel::CoordResult<std::shared_ptr<federation::DistributedLocks>> RaftDistributedCoordinator::zone_locks(
    kernel::Kernel& kernel, std::string_view zone_id) {
  const auto* rt = runtime_.peek();
  if (!rt) return fail("federation runtime not initialised");
  auto node = node_of(zone_id);
  if (!node) return fail(fmt::format("zone '{}' not loaded locally", zone_id));
  // The lookup is repeated under the exclusive lock, as another thread may have built the table
  // since built_zone_locks came back empty. The lock is kept until the new table is stored, so two
  // callers cannot each build one for the same node.
  std::unique_lock lock(locks_mu_);
  auto it = locks_.find(zone_id);
  if (it != locks_.end() && it->second->zone() == node) return it->second;
  std::weak_ptr<kernel::Kernel> weak_kernel = kernel.weak_from_this();
  // Maps a global path to this zone's key. A path that routes to another zone yields nothing,
  // which keeps one zone's table from taking in holders that belong elsewhere, for instance below
  // a nested mount.
  federation::DistributedLocks::PathMap map = [weak_kernel, zone = std::string(zone_id)](
                                                  std::string_view path) -> std::optional<std::string> {
    auto k = weak_kernel.lock();
    if (!k) return std::nullopt;
    auto r = k->router()->route(path, "root");
    if (!r || r->zone_id != zone) return std::nullopt;
    return key_below(*r);
  };
  // Built on the kernel's own advisory state, the same state the root locks use.
  auto locks = federation::DistributedLocks::create(node, *rt, kernel.lock_manager()->advisory_state_arc(), map);
  locks_.insert_or_assign(std::string(zone_id), locks);
  return locks;
}

// Undoes one cross-zone mount. Records are filed by target zone while the caller knows parent and
// path, so every list is searched until one record matches. A pair without a record changes
// nothing; that covers same-zone mounts too, which are not recorded and keep their router entry.
void RaftDistributedCoordinator::unwire_mount_core(kernel::VFSRouter& router, std::string_view parent,
                                                   std::string_view path) {
  coord_log()->debug("unwire_mount_core entered parent_zone_id={} mount_path={}", parent, path);
  std::optional<std::string> global;
  for (const auto& [target, list] : cross_zone_mounts_.snapshot()) {
    (void)list;
    cross_zone_mounts_.compute(target, [&](std::optional<std::vector<CrossZoneMount>>& slot) {
      if (!slot || global) return;
      auto it = std::find_if(slot->begin(), slot->end(),
                             [&](const CrossZoneMount& r) { return r.parent_zone_id == parent && r.mount_path == path; });
      if (it == slot->end()) return;
      // The global path is taken from the record and not worked out again: the parent's own mounts
      // may have changed since, and a fresh answer could then name another router entry or none.
      global = it->global_path;
      slot->erase(it);
      // The slot has to go along with its last record. replay_mounts takes the presence of the
      // target as proof that the zone is mounted, and an empty list left behind would make it drop
      // waiting rows as done.
      if (slot->empty()) slot.reset();
    });
    if (global) break;
  }
  if (global) router.remove(*global, "root");
}

std::vector<CrossZoneMount> RaftDistributedCoordinator::mounts_of(std::string_view target_zone_id) const {
  return cross_zone_mounts_.get(std::string(target_zone_id)).value_or(std::vector<CrossZoneMount>{});
}

// While replay_mounts works on a batch, the entries it has taken are not counted, so a reading
// from another thread can be lower than what ends up waiting.
std::size_t RaftDistributedCoordinator::pending_mounts() const {
  std::lock_guard lock(queue_mu_);
  return mount_replay_queue_.size();
}

// Follows the zone's log one applied entry at a time and keeps the router in step with the mount
// rows. Only metadata sets and deletes matter here; other commands are ignored. It runs inside the
// apply step, so nothing called from here may wait for a proposal to the same zone.
void RaftDistributedCoordinator::mount_apply_cb(const std::weak_ptr<kernel::Kernel>& weak_kernel,
                                                const std::string& zone, const AppliedEntry& e) {
  auto k = weak_kernel.lock();
  if (!k) return;
  if (const auto* d = e.command.get_if<Command::DeleteMetadata>()) {
    // Unwires only if the entry reports a mount row displaced at this very key, so deleting an
    // ordinary file does not start a search through the records.
    if (e.displaced_mount_key == d->key) unwire_mount_core(*k->router(), zone, d->key);
    return;
  }
  const auto* s = e.command.get_if<Command::SetMetadata>();
  if (s == nullptr) return;
  auto row = decode_zone_row(s->value);
  if (!row) {
    coord_log()->warn("mount-apply: FileMetadata decode failed on apply (non-FileMetadata SetMetadata?) path={} error={}",
                      s->key, row.error().message());
    return;
  }
  // A mount row with a missing or empty target cannot be wired and falls through to the check at
  // the end, where it is treated like an ordinary row.
  if (row->entry_type == kernel::DT_MOUNT && row->target_zone_id && !row->target_zone_id->empty()) {
    if (auto w = wire_mount_core(*k, zone, s->key, *row->target_zone_id); !w) {
      coord_log()->error(
          "DT_MOUNT applied but NOT wired into the router — paths under this mount will resolve to the parent zone on "
          "this node parent_zone_id={} mount_key={} target_zone_id={} error={}",
          zone, s->key, *row->target_zone_id, w.error());
    }
    return;
  }
  // An ordinary row written over a mount ends that mount: a file put at /m, where a zone was
  // mounted, removes /m from the router.
  if (e.displaced_mount_key == s->key) unwire_mount_core(*k->router(), zone, s->key);
}

// Hooks one hosted zone up: first the observer, then a wait for the replica to catch up, then a
// read of its mount rows, then the replay. A row committed while the stored rows are being read
// still reaches the observer. In the opposite order it could fall between the two and stay
// unwired.
void RaftDistributedCoordinator::install_apply_cb_for_zone(const KernelRef& kernel, std::string_view zone_id) {
  if (!zone_manager_.get() || !runtime_.get()) return;
  auto node = node_of(zone_id);
  if (!node) {
    coord_log()->debug("install_apply_cb_for_zone: zone not loaded yet zone_id={}", zone_id);
    return;
  }
  if (const auto& list = node->observers()) {
    std::weak_ptr<RaftDistributedCoordinator> weak_self = weak_from_this();
    std::weak_ptr<kernel::Kernel> weak_kernel = kernel;
    register_apply_observer(list, "federation_mount",
                            [weak_self, weak_kernel, zone = std::string(zone_id)](const AppliedEntry& e) {
                              if (auto self = weak_self.lock()) self->mount_apply_cb(weak_kernel, zone, e);
                            });
    coord_log()->info("install_mount_apply_cb: observer registered parent_zone_id={}", zone_id);
  } else {
    coord_log()->warn("install_mount_apply_cb: no observer slot (witness?) parent_zone_id={}", zone_id);
  }
  ZoneConsensus* n = node.get();
  // After a start the replica may still have committed entries to apply, and reading its rows too
  // early would miss the mounts they hold. The raw pointer is good for the length of the call
  // because node keeps its owner in this frame.
  wait_for_own_log_catch_up(zone_id, [n] { return n->commit_index(); }, [n] { return n->last_applied(); });
  auto rows = node->iter_dt_mount_entries();
  {
    // The guard must end before replay_mounts, which locks the same mutex. If the rows could not
    // be read nothing is queued, but the replay still runs, as entries left by other zones may be
    // ready now.
    std::lock_guard lock(queue_mu_);
    if (rows) {
      for (auto& [path, target] : *rows) mount_replay_queue_.push_back({std::string(zone_id), path, target});
    }
  }
  replay_mounts(kernel);
}

// Wires queued rows in passes, because one mount can make the next one possible. With beta inside
// alpha queued ahead of alpha in root, the first pass keeps beta and wires alpha at /k, the second
// wires beta at /k/b, and the third finds the queue empty and returns.
void RaftDistributedCoordinator::replay_mounts(const KernelRef& kernel) {
  if (!zone_manager_.get() || !runtime_.get()) return;
  for (;;) {
    std::vector<PendingMount> taken;
    {
      std::lock_guard lock(queue_mu_);
      // The whole queue is taken out so that wiring runs without the lock. Rows queued by other
      // threads in the meantime stay in the queue, and the kept ones are appended to them.
      taken.swap(mount_replay_queue_);
    }
    if (taken.empty()) return;
    std::vector<PendingMount> kept;
    bool progress = false;
    for (auto& t : taken) {
      auto w = wire_mount_core(*kernel, t.parent_zone_id, t.mount_path, t.target_zone_id);
      // A hard error is final and the row is dropped; only a row whose parent has no global path
      // yet is worth another pass.
      if (!w) {
        coord_log()->warn("mount replay: permanent wire failure, dropping the entry parent_zone={} mount_path={} "
                          "target_zone={} error={}",
                          t.parent_zone_id, t.mount_path, t.target_zone_id, w.error());
        continue;
      }
      // Since wire_mount_core reports a postponed mount as success, the outcome is read from the
      // state. A same-zone mount leaves no record, so it counts as done once its path resolves;
      // any other counts once its target has a record.
      const bool wired = t.parent_zone_id == t.target_zone_id
                             ? reconstruct_global_path(t.parent_zone_id, t.mount_path).has_value()
                             : cross_zone_mounts_.contains(t.target_zone_id);
      if (wired) {
        progress = true;
      } else {
        kept.push_back(std::move(t));
      }
    }
    {
      std::lock_guard lock(queue_mu_);
      mount_replay_queue_.insert(mount_replay_queue_.end(), std::make_move_iterator(kept.begin()),
                                 std::make_move_iterator(kept.end()));
    }
    // A pass that wired nothing would find the same state again, so going on would loop for ever.
    // What is left waits in the queue for the next zone hookup or an explicit replay.
    if (!progress) break;
  }
  const std::size_t left = pending_mounts();
  if (left != 0) {
    coord_log()->warn("mount replay: {} entries left unwired (likely a parent zone this node does not host yet); they "
                      "retry as zones materialize pending={}",
                      left, left);
  }
}

// Makes sure first that the target zone has a replica here, then wires the mount, then hooks up
// the parent. The last step replays the parent's stored rows and lets its observer follow later
// changes.
kernel::CoordResult<void> RaftDistributedCoordinator::wire_mount(const KernelRef& kernel, std::string_view parent,
                                                                 std::string_view path, std::string_view target) {
  auto zm = zone_manager_.get();
  if (!zm) return fail("federation not active");
  if (!runtime_.get()) return fail("federation runtime not initialised");
  if (!node_of(target)) {
    auto peers = (*zm)->current_peer_strings();
    // Without known peers no replica is created, and a failed creation is only logged. In both
    // cases the mount is still wired, since its store looks the zone up when it is used.
    if (!peers.empty()) {
      coord_log()->info("wire_mount: target zone not loaded locally — auto-creating raft replica target_zone_id={} peers={}",
                        target, fmt::join(peers, ","));
      if (auto c = (*zm)->create_zone(target, peers); c) {
        install_apply_cb_for_zone(kernel, target);
      } else {
        coord_log()->warn("wire_mount: target zone auto-create failed; wire_mount_core will defer target_zone_id={} error={}",
                          target, c.error().to_string());
      }
    }
  }
  if (auto w = wire_mount_core(*kernel, parent, path, target); !w) return w;
  install_apply_cb_for_zone(kernel, parent);
  return {};
}

// Takes the mount out of this node's router and records only. The row stays in the parent zone, so
// the next hookup of that zone wires it again. Success is returned even if nothing was recorded.
kernel::CoordResult<void> RaftDistributedCoordinator::unwire_mount(const KernelRef& kernel, std::string_view parent,
                                                                   std::string_view path) {
  unwire_mount_core(*kernel->router(), parent, path);
  return {};
}

// ---- queries and shares ---------------------------------------------------------------------

std::vector<std::string> RaftDistributedCoordinator::list_zones() {
  auto zm = zone_manager_.get();
  if (!zm) return {};
  return (*zm)->registry()->list_zones();
}

kernel::CoordResult<kernel::ClusterInfo> RaftDistributedCoordinator::cluster_info(std::string_view zone_id) {
  auto zm = zone_manager_.get();
  if (!zm) return fail("federation not active");
  const ClusterStatus st = (*zm)->cluster_status(zone_id);
  kernel::ClusterInfo info;
  info.zone_id = st.zone_id;
  info.node_id = st.node_id;
  info.leader_id = st.leader_id;
  info.term = st.term;
  info.commit_index = st.commit_index;
  info.applied_index = st.applied_index;
  info.voter_count = st.voter_count;
  info.witness_count = st.witness_count;
  info.has_status = st.hosted;
  info.is_leader = st.is_leader;
  // Counts the mounts recorded on this node, so rows still waiting in the replay queue are not
  // included; the other figures come from the manager's status.
  info.links_count = mounts_of(zone_id).size();
  return info;
}

std::vector<std::string> RaftDistributedCoordinator::zone_peers(std::string_view zone_id) {
  auto zm = zone_manager_.get();
  if (!zm) {
    coord_log()->debug("zone_peers: zm not available, returning empty zone={}", zone_id);
    return {};
  }
  const std::uint64_t self = (*zm)->node_id();
  auto raw = (*zm)->zone_peers(zone_id);
  std::vector<std::string> out;
  for (const auto& p : raw) {
    // The peers returned here are the ones dispatch sends file operations to, so witnesses and
    // this node itself are left out.
    if (!p.is_witness && p.node_id != self) out.push_back(p.endpoint);
  }
  coord_log()->debug("zone_peers: result zone={} local_id={} raw_peer_count={} filtered_count={} peers={}", zone_id, self,
                     raw.size(), out.size(), fmt::join(out, ","));
  return out;
}

// Copies the subtree at path into the given zone and then publishes the share. The zone is created
// and hooked up first if this node lacks it, as the copy needs somewhere to go. Registration comes
// last, so lookup_share cannot find a share whose copy failed; the zone itself stays behind after
// such a failure.
kernel::CoordResult<kernel::ShareInfo> RaftDistributedCoordinator::share_zone(const KernelRef& kernel,
                                                                             std::string_view path,
                                                                             std::string_view zone_id) {
  auto zm = zone_manager_.get();
  if (!zm) return fail("federation not active");
  if (!(*zm)->get_zone(zone_id)) {
    if (auto c = (*zm)->create_zone(zone_id, (*zm)->current_peer_strings()); !c) return fail(c.error().to_string());
  }
  install_apply_cb_for_zone(kernel, zone_id);
  auto r = kernel->router()->route(path, "root");
  if (!r) return fail(fmt::format("share_zone route '{}': no mount covers path", path));
  // The route's path is relative to its mount. At the mount point itself it is empty and becomes
  // "/", while "a/b" becomes "/a/b".
  const std::string prefix = r->path.empty() ? std::string("/") : "/" + r->path;
  auto copied = (*zm)->share_subtree_core(r->zone_id, prefix, zone_id);
  if (!copied) return fail(copied.error().to_string());
  if (auto reg = (*zm)->register_share(path, zone_id); !reg) return fail(reg.error().to_string());
  return kernel::ShareInfo{std::string(zone_id), *copied};
}

kernel::CoordResult<std::optional<kernel::ShareInfo>> RaftDistributedCoordinator::lookup_share(std::string_view key) {
  auto zm = zone_manager_.get();
  if (!zm) return fail("federation not active");
  auto got = (*zm)->lookup_share(key);
  if (!got) return fail(got.error().to_string());
  if (!*got) return std::optional<kernel::ShareInfo>{};
  // The number of copied rows is known only to share_zone, so a lookup reports 0 there. An unknown
  // key is an empty optional, not an error.
  return std::optional<kernel::ShareInfo>(kernel::ShareInfo{**got, 0});
}

kernel::CoordResult<std::shared_ptr<kernel::MetaStore>> RaftDistributedCoordinator::metastore_for_zone(
    const KernelRef&, std::string_view zone_id) {
  auto zm = zone_manager_.get();
  if (!zm) return fail("federation not active");
  auto node = node_of(zone_id);
  if (!node) return fail(fmt::format("zone {} not loaded", zone_id));
  auto rt = runtime_.get();
  if (!rt) return fail("runtime missing");
  std::lock_guard lock(stores_mu_);
  auto it = stores_.find(zone_id);
  // A cached store is good only while it belongs to the node the registry holds now; after the
  // zone was reopened a new store takes its place in the map.
  if (it != stores_.end() && it->second->zone() == node) return std::shared_ptr<kernel::MetaStore>(it->second);
  // Rows of root sit directly under "/", those of a zone "alpha" under "/alpha".
  const std::string prefix = zone_id == "root" ? std::string("/") : "/" + std::string(zone_id);
  auto store = ZoneMetaStore::create(node, *rt, prefix);
  std::weak_ptr<ZoneRaftRegistry> registry = (*zm)->registry();
  store->reopen_with(
      [registry](std::string_view id) -> std::shared_ptr<ZoneConsensus> {
        auto r = registry.lock();
        return r ? r->get_node(id) : nullptr;
      },
      std::string(zone_id));
  stores_.insert_or_assign(std::string(zone_id), store);
  return std::shared_ptr<kernel::MetaStore>(store);
}

kernel::CoordResult<std::shared_ptr<contracts::Locks>> RaftDistributedCoordinator::locks_for_zone(
    const KernelRef& kernel, std::string_view zone_id) {
  if (!zone_manager_.get()) return fail("federation not active");
  auto l = zone_locks(*kernel, zone_id);
  if (!l) return std::unexpected(l.error());
  return std::shared_ptr<contracts::Locks>(*l);
}

// ---- lifecycle ------------------------------------------------------------------------------

void RaftDistributedCoordinator::set_timing(CoordinatorTiming timing) {
  std::lock_guard lock(timing_mu_);
  timing_ = std::move(timing);
}

// Returns a copy, so an operation under way keeps one consistent set of values even if set_timing
// is called meanwhile.
CoordinatorTiming RaftDistributedCoordinator::timing() const {
  std::lock_guard lock(timing_mu_);
  return timing_;
}

// Takes one of three roads. A zone this node already belongs to is only hooked up again. The root
// leader founds the zone alone and then invites witnesses. Every other node asks root's peers to
// let it join. Since the first road returns success, repeating the call for a finished zone does
// no harm.
kernel::CoordResult<void> RaftDistributedCoordinator::create_zone(const KernelRef& kernel, std::string_view zone_id) {
  auto zm = zone_manager_.get();
  if (!zm) return fail("federation not active");
  // Hosted means a replica that belongs to the zone: it knows a leader or holds entries. An
  // empty replica left by a pre-registration whose joins all failed goes on joining below.
  if (auto hosted = (*zm)->get_zone(zone_id); hosted && (hosted->leader_id() != 0 || hosted->last_index() > 0)) {
    install_apply_cb_for_zone(kernel, zone_id);
    return {};
  }
  if (auto v = contracts::validate_zone_id(zone_id); !v) {
    return fail(fmt::format("create_zone({}): {}", zone_id, v.error().to_string()));
  }
  auto rt = runtime_.get();
  if (!rt) return fail("federation runtime not initialised");
  const std::uint64_t self = (*zm)->node_id();
  const auto& registry = (*zm)->registry();
  auto root = (*zm)->get_zone("root");
  // A leader id of 0 means that no leader is known, and it must not pass for leadership.
  const bool root_leader = root && root->leader_id() != 0 && root->leader_id() == root->node_id();
  if (!root_leader) return create_zone_via_root_peers(kernel, **zm, *rt, zone_id);
  // The founder is the only member, written as "id@address". With nobody else to vote, the
  // campaign below needs no other node, and it has to come before the witness invitations because
  // only a leader can change the membership.
  const std::string founder = fmt::format("{}@{}", self, registry->self_address());
  if (auto c = (*zm)->create_zone(zone_id, {founder}); !c) {
    return fail(fmt::format("create_zone({}): {}", zone_id, c.error().to_string()));
  }
  install_apply_cb_for_zone(kernel, zone_id);
  auto h = (*zm)->get_zone(zone_id);
  if (!h) return fail(fmt::format("create_zone({}): just-created zone not visible", zone_id));
  auto node = h->node();
  auto camp = rt::block_on_via(*rt, [node] { return node->campaign(); });
  if (!camp) return fail(fmt::format("create_zone({}) campaign: {}", zone_id, camp.error().to_string()));
  if (auto peers = registry->get_peers("root")) {
    for (const auto& [id, addr] : *peers) {
      if (!is_witness_host(addr.host)) continue;
      auto added = rt::block_on_via(*rt, [node, id = addr.node_id, ep = addr.endpoint] {
        return node->propose_conf_change(consensus::ConfChangeType::AddNode, id, ep);
      });
      // A witness that cannot be added does not undo the creation; the zone goes on with the
      // members it has, and the next witness is still tried.
      if (!added) {
        coord_log()->warn("auto-invite witness AddNode failed; cluster proceeds 1-voter zone={} witness_id={} endpoint={} error={}",
                          zone_id, addr.node_id, addr.endpoint, added.error().to_string());
      } else {
        coord_log()->info("Witness auto-invited as voter on federation zone create zone={} witness_id={} endpoint={}", zone_id,
                          addr.node_id, addr.endpoint);
      }
    }
  }
  return {};
}

// Deletes every recorded mount row of the zone from its parent before removing the zone, so that
// no row is left pointing at it. Without force the first failed delete ends the call, and rows
// deleted up to then stay deleted. With force, failures are logged and the removal goes ahead.
kernel::CoordResult<void> RaftDistributedCoordinator::remove_zone(std::string_view zone_id, bool force) {
  auto zm = zone_manager_.get();
  if (!zm) return fail("federation not active");
  auto rt = runtime_.get();
  if (!rt) return fail("federation runtime not initialised");
  // This has to be a copy: each delete that is applied makes the observer erase the matching
  // record while the loop is still running.
  const auto mounts = mounts_of(zone_id);
  coord_log()->debug("remove_zone cascade-unmount entry zone_id={} force={} mount_count={}", zone_id, force, mounts.size());
  for (const auto& m : mounts) {
    auto parent = node_of(m.parent_zone_id);
    if (!parent) continue;
    // A proposal can fail in three ways: it does not get through, the state machine answers with
    // an error, or the answer has an unexpected form. Success and Value both count as deleted.
    auto out = rt::block_on_via(*rt, [parent, key = m.mount_path] { return parent->propose(Command::DeleteMetadata{key}); });
    std::optional<std::string> error;
    if (!out) {
      error = out.error().to_string();
    } else if (auto* e = out->get_if<CommandResult::Error>()) {
      error = RaftError::raft(e->text).to_string();
    } else if (!out->get_if<CommandResult::Success>() && !out->get_if<CommandResult::Value>()) {
      error = RaftError::invalid_state("unexpected propose result: " + out->debug_string()).to_string();
    }
    if (!error) {
      // The deleted row no longer holds the zone: without this its links count would refuse the
      // removal below for ever. A failure leaves the count high, which only refuses more.
      if (auto released = (*zm)->release_links(zone_id, 1); !released) {
        coord_log()->warn("remove_zone: links count not lowered after a mount delete zone={} parent={} mount={} error={}",
                          zone_id, m.parent_zone_id, m.mount_path, released.error().to_string());
      }
      continue;
    }
    if (!force) return fail(fmt::format("cascade-unmount {}:{} failed: {}", m.parent_zone_id, m.mount_path, *error));
    coord_log()->warn("remove_zone(force=true): DT_MOUNT delete propose failed; continuing parent={} mount={} error={}",
                      m.parent_zone_id, m.mount_path, *error);
  }
  if (auto r = (*zm)->remove_zone(zone_id, force); !r) return fail(r.error().to_string());
  {
    // The cached store and lock table go only after the manager agreed to the removal; a refused
    // removal leaves both in use for the zone that is still there.
    std::lock_guard lock(stores_mu_);
    if (auto it = stores_.find(zone_id); it != stores_.end()) stores_.erase(it);
  }
  {
    std::lock_guard lock(locks_mu_);
    if (auto it = locks_.find(zone_id); it != locks_.end()) locks_.erase(it);
  }
  return {};
}

// Sets up a local replica with the manager's current peers and hooks up its mounts. This method
// sends no JoinZone request itself, unlike join_cluster.
kernel::CoordResult<void> RaftDistributedCoordinator::join_zone(const KernelRef& kernel, std::string_view zone_id,
                                                                bool as_learner) {
  auto zm = zone_manager_.get();
  if (!zm) return fail("federation not active");
  auto h = (*zm)->join_zone(zone_id, (*zm)->current_peer_strings(), as_learner);
  if (!h) return fail(h.error().to_string());
  h->reset();
  install_apply_cb_for_zone(kernel, zone_id);
  return {};
}

kernel::CoordResult<void> RaftDistributedCoordinator::create_zone_via_root_peers(const KernelRef& kernel,
                                                                                 ZoneManager& zm,
                                                                                 const rt::Handle& runtime,
                                                                                 std::string_view zone_id) {
  // Asks root's peers for admission in passes until one accepts or the time window closes. The
  // peer map is read once, whereas root's leader is looked up again on every pass, so a change of
  // leader during the window is followed.
  const auto& registry = zm.registry();
  const auto root_peers = registry->get_peers("root");
  if (!root_peers || root_peers->empty()) {
    return fail(fmt::format("create_zone({}): not root-leader and no peers known", zone_id));
  }
  std::vector<PeerAddress> all;
  all.reserve(root_peers->size());
  for (const auto& [id, address] : *root_peers) all.push_back(address);
  const CoordinatorTiming t = timing();
  const JoinZoneCall call = t.join_call ? t.join_call : JoinZoneCall(send_join_zone);
  const std::uint64_t self = zm.node_id();
  const auto deadline = std::chrono::steady_clock::now() + t.joiner_window;
  std::string last_error;
  // The window is checked between passes only. With 400 ms and a slow peer, a pass begun at 390 ms
  // still runs to its end, so the whole call can take longer than the window.
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<PeerAddress> targets;
    auto root = zm.get_zone("root");
    // A known leader is the only one asked. If it is not in the peer map, as when this node has
    // just become leader itself, the pass has no target and only pauses. Without a known leader
    // all peers are tried.
    if (root && root->leader_id() != 0) {
      if (auto it = root_peers->find(root->leader_id()); it != root_peers->end()) targets.push_back(it->second);
    } else {
      targets = all;
    }
    root.reset();
    // The replica is registered before admission is asked for, so it is there when the zone's
    // leader starts to send to the new member. A failed registration is tried again on the next
    // pass, and a registered replica stays even if every request fails.
    if (!zm.get_zone(zone_id)) {
      auto seeds = format_member_texts(all);
      std::sort(seeds.begin(), seeds.end());
      if (!seeds.empty()) {
        coord_log()->info("local federation zone seed peers zone={} seed_count={} seed_peers={}", zone_id,
                          all.size(), text_list_debug(format_sorted_targets(all)));
        if (auto pre = zm.join_zone(zone_id, seeds, false); !pre) {
          coord_log()->warn("local zone pre-registration failed; join will retry zone={} error={}", zone_id,
                            pre.error().to_string());
        }
      }
    }
    for (const auto& target : targets) {
      if (target.node_id == self) continue;
      JoinZoneAsk ask;
      ask.tls = registry->tls_config();
      ask.endpoint = target.endpoint;
      ask.zone_id = std::string(zone_id);
      ask.node_id = self;
      ask.self_address = registry->self_address();
      ask.as_learner = false;
      ask.timeout_secs = t.create_join_timeout_secs;
      auto reply = call(runtime, ask);
      // An unreachable peer and a refusal are handled alike: the next target is tried, and only
      // the latest reason is kept for the final message.
      if (!reply) {
        last_error = fmt::format("{}: {}", target.endpoint, reply.error());
        continue;
      }
      if (reply->success()) {
        install_apply_cb_for_zone(kernel, zone_id);
        return {};
      }
      last_error = fmt::format("{}: {}", target.endpoint,
                               optional_text_debug(reply->has_error() ? std::optional<std::string>(reply->error())
                                                                      : std::nullopt));
    }
    // Also reached when there was nobody to ask, so the loop does not spin while it waits for a
    // leader.
    std::this_thread::sleep_for(t.joiner_pause);
  }
  return fail(
      fmt::format("create_zone({}): JoinZone exhausted after {}: {}", zone_id, duration_debug(t.joiner_window), last_error));
}

// Joins a zone through one given address and follows at most one redirect to the leader. The local
// replica is set up before the request and is not removed if the join fails; a second attempt
// finds it and goes straight to asking.
kernel::CoordResult<void> RaftDistributedCoordinator::join_cluster(const KernelRef& kernel, std::string_view zone_id,
                                                                   std::string_view leader_addr, bool as_learner) {
  auto zm = zone_manager_.get();
  if (!zm) return fail("federation not active");
  auto rt = runtime_.get();
  if (!rt) return fail("federation runtime not initialised");
  // The parameter is unsigned char because isspace is undefined for negative values, which a plain
  // char can have.
  auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  // all_of is true for an empty range, so this one test refuses both an empty address and one made
  // of blanks.
  if (std::all_of(leader_addr.begin(), leader_addr.end(), is_space)) {
    return fail("join_cluster: leader_addr must not be empty");
  }
  if (!(*zm)->get_zone(zone_id)) {
    auto local = (*zm)->join_zone(zone_id, {std::string(leader_addr)}, as_learner);
    if (!local) return fail("join_cluster local setup: " + local.error().to_string());
  }
  const std::uint64_t self = (*zm)->node_id();
  const auto self_address = kernel ? kernel->self_address_string() : std::nullopt;
  if (!self_address) return fail("join_cluster: self_address not published — federation not initialised");
  const CoordinatorTiming t = timing();
  const JoinZoneCall call = t.join_call ? t.join_call : JoinZoneCall(send_join_zone);
  const auto tls = (*zm)->registry()->tls_config();
  std::string current(leader_addr);
  for (int round = 0;; ++round) {
    JoinZoneAsk ask;
    ask.tls = tls;
    // The call needs a URI; an operator's or a peer's "host:port" gets the scheme of this node's
    // TLS setting.
    ask.endpoint = transport_primitives::peer_target(current, tls.has_value());
    ask.zone_id = std::string(zone_id);
    ask.node_id = self;
    ask.self_address = *self_address;
    ask.as_learner = as_learner;
    ask.timeout_secs = t.join_cluster_timeout_secs;
    auto reply = call(*rt, ask);
    if (!reply) return fail(fmt::format("join_cluster: RPC to {} failed: {}", current, reply.error()));
    if (reply->success()) {
      coord_log()->info("join_cluster: joined zone ({}) zone_id={} endpoint={} self_id={} as_learner={}",
                        as_learner ? "as learner" : "promoted to voter (raft learner-then-promote)", zone_id, current,
                        self, as_learner);
      install_apply_cb_for_zone(kernel, zone_id);
      return {};
    }
    // Only the first refusal may redirect. If A names B, B is asked in round 1; if B then names C,
    // its refusal is final. This bounds the call to two requests even when two nodes keep naming
    // each other. A peer that names the address just asked is not asked again.
    if (round == 0 && reply->has_leader_address() && !reply->leader_address().empty() &&
        reply->leader_address() != current) {
      current = reply->leader_address();
      continue;
    }
    if (reply->has_error()) return fail("join_cluster: " + reply->error());
    return fail(fmt::format("join_cluster: peer {} rejected the join", current));
  }
}

// ---- federation peer operations -------------------------------------------------------------

template <typename Call>
kernel::CoordResult<bool> RaftDistributedCoordinator::dispatch(const KernelRef& kernel, std::string_view op,
                                                               std::string_view zone, std::string_view path,
                                                               Call&& call) {
  // Tries the zone's peers one after another until the given call returns true. The result has
  // three meanings: true, a peer had it or did it; false, at least one peer answered but none had
  // anything; error, nobody could be asked or every call failed. The callers rely on this to tell
  // "not there" from "not known".
  auto ops = grpc_ops_.get();
  if (!ops || !*ops) {
    coord_log()->warn(
        "federation peer dispatch: grpc_ops not installed in coordinator — caller will see empty result "
        "indistinguishable from a real empty dir; check that `install_with_kernel` was called with a real "
        "FederationGrpcOps impl op={} target_zone={} path={}",
        op, zone, path);
    return fail(fmt::format("federation {} of {} in zone '{}': no peer client on this node", op, path, zone));
  }
  const auto candidates = zone_peers(zone);
  const auto self = kernel ? kernel->self_address_string() : std::nullopt;
  if (candidates.empty()) {
    coord_log()->warn(
        "federation peer dispatch: zone_peers returned empty — caller will see empty result indistinguishable from "
        "a real empty dir; check that the joiner actually joined this zone (sidecar log + raft conf state) op={} "
        "target_zone={} path={}",
        op, zone, path);
    return fail(fmt::format("federation {} of {} in zone '{}': the zone has no peers here", op, path, zone));
  }
  std::size_t attempted = 0;
  std::vector<std::string> errors;
  for (const auto& c : candidates) {
    // zone_peers left this node out by its id; this compares the published address as well, so a
    // member entry that points back here is not called.
    if (self && c == *self) continue;
    ++attempted;
    kernel::CoordResult<bool> r = call(**ops, c);
    if (!r) {
      coord_log()->debug("federation peer dispatch failed; trying next voter op={} peer={} path={} error={}", op, c, path,
                         r.error());
      errors.push_back(fmt::format("{}: {}", c, r.error()));
      continue;
    }
    if (*r) return true;
  }
  // Must be tested before the next condition: with no attempts both counts are 0 and would
  // otherwise read as every peer having failed.
  if (attempted == 0) {
    coord_log()->warn(
        "federation peer dispatch: all voters resolved to self_addr — no peer to dispatch to; caller will see empty "
        "result op={} target_zone={} path={} voters={}",
        op, zone, path, candidates.size());
    return fail(fmt::format("federation {} of {} in zone '{}': no peer besides this node", op, path, zone));
  }
  // A single answer is enough to avoid the error. With three peers of which two are down and one
  // has nothing, attempted is 3 and errors holds 2, so the result is false.
  if (attempted == errors.size()) {
    const std::string joined = fmt::format("{}", fmt::join(errors, " | "));
    coord_log()->warn(
        "federation peer dispatch: every non-self voter's RPC failed; caller will see empty result indistinguishable "
        "from a real empty dir op={} target_zone={} path={} attempted={} errors={}",
        op, zone, path, attempted, joined);
    return fail(fmt::format("federation {} of {} in zone '{}': every peer failed: {}", op, path, zone, joined));
  }
  return false;  // a reachable peer has nothing there
}

kernel::CoordResult<std::optional<std::string>> RaftDistributedCoordinator::peer_read(const KernelRef& kernel,
                                                                                      std::string_view zone,
                                                                                      std::string_view path,
                                                                                      std::uint64_t arg) {
  // The lambda fills found just before it returns true, so it stays empty exactly when no peer had
  // the file. A failed dispatch is passed on as an error and not turned into an empty result.
  std::optional<std::string> found;
  auto r = dispatch(kernel, "read", zone, path, [&](kernel::FederationGrpcOps& ops, const std::string& peer) -> CoordResult<bool> {
    auto got = ops.read(peer, path, arg);
    if (!got) return fail(got.error());
    if (!*got) return false;
    found = std::move(*got);
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return found;
}

kernel::CoordResult<std::optional<kernel::ObjectStat>> RaftDistributedCoordinator::peer_stat(const KernelRef& kernel,
                                                                                             std::string_view zone,
                                                                                             std::string_view path) {
  std::optional<kernel::ObjectStat> found;
  auto r = dispatch(kernel, "stat", zone, path, [&](kernel::FederationGrpcOps& ops, const std::string& peer) -> CoordResult<bool> {
    auto got = ops.stat(peer, path);
    if (!got) return fail(got.error());
    if (!*got) return false;
    found = *got;
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return found;
}

kernel::CoordResult<std::optional<std::vector<kernel::PeerDirEntry>>> RaftDistributedCoordinator::peer_list_dir(
    const KernelRef& kernel, std::string_view zone, std::string_view path) {
  // A directory without entries is a found result holding an empty list; an empty optional means
  // that no peer which answered had the directory.
  std::optional<std::vector<kernel::PeerDirEntry>> found;
  auto r = dispatch(kernel, "list_dir", zone, path, [&](kernel::FederationGrpcOps& ops, const std::string& peer) -> CoordResult<bool> {
    auto got = ops.list_dir(peer, path);
    if (!got) return fail(got.error());
    if (!*got) return false;
    found = std::move(*got);
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return found;
}

namespace {
// Adapts a changing call to dispatch. Any successful answer counts as true, whatever value it
// holds, so dispatch stops at the first peer that did the work; otherwise the next peer would be
// asked to do the same change again. A failed call does go on to the next peer.
template <typename F>
auto change(F f) {
  return [f = std::move(f)](kernel::FederationGrpcOps& ops, const std::string& peer) -> CoordResult<bool> {
    auto got = f(ops, peer);
    if (!got) return std::unexpected(got.error());
    return true;
  };
}
}  // namespace

// Looks for a cluster member that has its own entry at path, going through every zone this node
// lists, and returns the first that does. Members whose call fails are added to silent if the
// caller passed it. An empty result can also mean that nobody was asked, because this thread must
// not wait or no peer client is installed.
std::optional<kernel::ClusterMember> RaftDistributedCoordinator::member_holding(
    const KernelRef& kernel, std::string_view path, std::vector<kernel::ClusterMember>* silent) {
  // The question is a wait on the other members: a thread that must not wait leaves the call to
  // one that may.
  if (!rt::may_wait_here()) return std::nullopt;
  auto zm = zone_manager_.get();
  auto ops = grpc_ops_.get();
  if (!zm || !ops || !*ops) return std::nullopt;
  const std::uint64_t self = (*zm)->node_id();
  std::set<std::uint64_t> asked;
  for (const auto& zone : (*zm)->registry()->list_zones()) {
    for (const auto& peer : (*zm)->zone_peers(zone)) {
      // The insert comes last, so only members really up for asking enter the set. A node that
      // shares several zones with this one is asked once, through the endpoint its first zone
      // lists.
      if (peer.is_witness || peer.node_id == self || !asked.insert(peer.node_id).second) continue;
      std::string_view address = peer.endpoint;
      for (std::string_view scheme : {"https://", "http://"}) {
        if (address.starts_with(scheme)) address.remove_prefix(scheme.size());
      }
      if (address.empty() || (kernel && kernel->is_self_address(address))) continue;
      // A member that cannot answer is passed over: the caller is then told what this node
      // knows, as it would be without the question.
      auto got = (*ops)->stat(peer.endpoint, path);
      if (!got) {
        coord_log()->debug("member not asked about its own entry path={} peer={} error={}", path, peer.endpoint,
                           got.error());
        if (silent) silent->push_back(kernel::ClusterMember{peer.node_id, std::string(address)});
        continue;
      }
      if (*got) return kernel::ClusterMember{peer.node_id, std::string(address)};
    }
  }
  return std::nullopt;
}

// Answers whether a node belongs to a zone and where it can be reached. An error means that this
// node cannot tell, for want of a replica or of a configuration; an empty optional means that the
// node is known not to be a member.
kernel::CoordResult<std::optional<kernel::ClusterMember>> RaftDistributedCoordinator::zone_member(
    std::string_view zone_id, std::uint64_t node_id) {
  auto zm = zone_manager_.get();
  auto node = node_of(zone_id);
  if (!zm || !node) return fail("this node holds no replica of zone '" + std::string(zone_id) + "'");
  const auto member = node->is_member(node_id);
  if (!member) return fail("zone '" + std::string(zone_id) + "' has no configuration here yet");
  if (!*member) return std::optional<kernel::ClusterMember>();
  // The address is filled only if the peer list knows the node. A member missing from that list is
  // returned with an empty address, which member_answers takes as nothing to ask.
  kernel::ClusterMember out{node_id, {}};
  for (const auto& peer : (*zm)->zone_peers(zone_id)) {
    if (peer.node_id != node_id) continue;
    std::string_view address = peer.endpoint;
    for (std::string_view scheme : {"https://", "http://"}) {
      if (address.starts_with(scheme)) address.remove_prefix(scheme.size());
    }
    out.address = std::string(address);
    break;
  }
  return std::optional<kernel::ClusterMember>(std::move(out));
}

// Says false only when a question was sent and failed. If there is no address, no peer client or
// this thread must not wait, nothing speaks against the member and the answer is true.
bool RaftDistributedCoordinator::member_answers(const kernel::ClusterMember& member, std::string_view path) {
  if (member.address.empty() || !rt::may_wait_here()) return true;
  auto ops = grpc_ops_.get();
  if (!ops || !*ops) return true;
  auto got = (*ops)->stat(member.address, path);
  if (!got) {
    coord_log()->debug("member does not answer node={} address={} path={} error={}", member.node_id, member.address,
                       path, got.error());
  }
  // Only the success of the call counts: a member that answers "no such path" is still answering.
  return got.has_value();
}

// As the adapter yields no false, a false here comes from a dispatch error: no client, no peer to
// ask, or every peer failed. The reason is only in the log. The other changing operations below
// work the same way.
bool RaftDistributedCoordinator::peer_delete_file(const KernelRef& kernel, std::string_view zone, std::string_view path) {
  return dispatch(kernel, "delete_file", zone, path, change([&](auto& ops, const std::string& p) { return ops.delete_file(p, path); }))
      .value_or(false);
}

bool RaftDistributedCoordinator::peer_rmdir(const KernelRef& kernel, std::string_view zone, std::string_view path,
                                            bool recursive) {
  return dispatch(kernel, "rmdir", zone, path,
                  change([&](auto& ops, const std::string& p) { return ops.rmdir(p, path, recursive); }))
      .value_or(false);
}

bool RaftDistributedCoordinator::peer_mkdir(const KernelRef& kernel, std::string_view zone, std::string_view path,
                                            bool parents, bool exist_ok) {
  return dispatch(kernel, "mkdir", zone, path,
                  change([&](auto& ops, const std::string& p) { return ops.mkdir(p, path, parents, exist_ok); }))
      .value_or(false);
}

// dispatch gets just the source path, which it uses for logs and error texts; the destination
// travels inside the lambda.
bool RaftDistributedCoordinator::peer_rename(const KernelRef& kernel, std::string_view zone, std::string_view from,
                                             std::string_view to) {
  return dispatch(kernel, "rename", zone, from, change([&](auto& ops, const std::string& p) { return ops.rename(p, from, to); }))
      .value_or(false);
}

bool RaftDistributedCoordinator::peer_setattr(const KernelRef& kernel, std::string_view zone, std::string_view path,
                                              const kernel::PeerSetattr& attrs) {
  return dispatch(kernel, "setattr", zone, path,
                  change([&](auto& ops, const std::string& p) { return ops.setattr(p, path, attrs); }))
      .value_or(false);
}

}  // namespace torvi::raft
