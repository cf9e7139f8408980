#include "profiles/cluster/zone_commands.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <future>

// g++ 12 inlines Asio's frame allocation (a plain operator new behind the frame's own operator new)
// and then reports the frame's operator delete as mismatched; both are Asio's pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/steady_timer.hpp>

#include "backends/storage/path_local.h"
#include "contracts/operation_context.h"
#include "contracts/zone_id.h"
#include "kernel/kernel/kernel.h"
#include "kernel/kernel/kernel_parts.h"
#include "lib/util/time.h"
#include "profiles/cluster/crl_loop.h"
#include "profiles/cluster/daemon.h"
#include "profiles/cluster/data_dir_lock.h"
#include "profiles/cluster/endpoints.h"
#include "profiles/cluster/zm_opening.h"
#include "profiles/cluster/zone_jobs.h"
#include "proto/raft.pb.h"
#include "raft/identity.h"
#include "raft/raft/zone_registry.h"
#include "raft/zone_handle.h"
#include "raft/zone_manager.h"
#include "raft/zone_meta_store.h"

namespace torvi::profile::cluster {

namespace {

namespace tp = transport_primitives;
using Result = std::expected<void, CliError>;

Result fail(std::string message) { return std::unexpected(CliError{std::move(message), {}}); }

// A zone id an operator typed names directories and records, so it is checked before any use.
// The parent defaults to "root", which the rule reserves for the node's own zone.
Result check_parent_zone(const std::string& parent) {
  if (parent == "root") return {};
  if (auto ok = contracts::validate_zone_id(parent); !ok) {
    return fail(fmt::format("--parent-zone {} is not a valid zone id: {}", parent, ok.error().to_string()));
  }
  return {};
}

// Runs a coroutine on the zone manager's runtime and waits for it on this (non-worker) thread.
template <typename T, typename Factory>
std::expected<T, std::string> drive(const rt::Handle& runtime, Factory factory) {
  auto future = runtime.spawn(std::move(factory));
  try {
    return future.get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// A directory or file the VFS shows below the shared path, relative to it ("/a", "/d/b").
struct ShownEntry {
  std::string rel;
  bool dir = false;
  std::string content;
};

// What this stopped node's VFS shows below `path` in its own namespace: its durable store and
// its host directory at "/", merged as a listing merges them. Files written through the VFS at
// such a path live there, not in the root zone, so a copy of the root zone's rows alone misses
// them.
// `seen` tells whether the directory itself is there (an empty one copies nothing, and is shared
// all the same).
std::expected<std::vector<ShownEntry>, std::string> shown_under(const CommonArgs& args, std::string dir,
                                                                bool* seen) {
  while (dir.size() > 1 && dir.ends_with('/')) dir.pop_back();
  std::vector<ShownEntry> out;
  *seen = true;
  if (dir == "/") return out;  // the whole namespace is not a subtree to move into a zone
  auto kernel = kernel::Kernel::create();
  if (auto wired = wire_durable_metastore(*kernel, args.metastore_path, args.data_dir); !wired) {
    return std::unexpected(wired.error().message);
  }
  const auto root = root_fs_path(args);
  std::error_code ec;
  if (std::filesystem::is_directory(root, ec)) {
    auto backend = backends::PathLocalBackend::create(root, false);
    if (!backend) return std::unexpected("host directory " + root.string() + ": " + backend.error().to_string());
    kernel::SetattrRequest req;
    req.path = "/";
    req.entry_type = kernel::DT_MOUNT;
    req.backend_name = "local";
    req.io_profile = "memory";
    req.zone_id = "root";
    req.backend = *backend;
    if (auto r = kernel->sys_setattr(std::move(req)); !r) return std::unexpected("mount /: " + r.error().to_string());
  }
  const auto ctx = contracts::OperationContext::make("share", "root", true, std::nullopt, true);
  *seen = kernel->sys_stat(dir, "root").has_value();
  kernel::ReaddirOptions o;
  o.recursive = true;
  const std::string prefix = dir + "/";
  for (const auto& [path, type] : kernel->sys_readdir(dir, "root", true, o)) {
    if (!path.starts_with(prefix)) continue;
    ShownEntry e;
    e.rel = path.substr(dir.size());
    if (type == kernel::DT_DIR) {
      e.dir = true;
    } else if (type == kernel::DT_REG) {
      auto got = kernel->sys_read_one(path, ctx, false, 0, 0);
      if (!got) return std::unexpected("read " + path + ": " + got.error().to_string());
      e.content = got->content.value_or(std::string());
    } else {
      continue;  // pipes, streams, links and mounts are not files to copy
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Writes the shown entries into the new zone: each file's bytes into this node's federation
// cache under the path it is read at once mounted, and a row naming this node as their writer,
// as a write through the mount would. Rows the zone holds already stay. Answers the number of
// rows written.
std::expected<std::uint64_t, raft::RaftError> put_shown(const std::shared_ptr<raft::ZoneManager>& zm,
                                                        const std::string& zone_id, const std::string& mounted_at,
                                                        const std::string& self_address,
                                                        const std::filesystem::path& cache_dir,
                                                        const std::vector<ShownEntry>& shown) {
  auto zone = zm->get_zone(zone_id);
  if (!zone) return std::unexpected(raft::RaftError::invalid_state("zone '" + zone_id + "' not open"));
  std::error_code ec;
  std::filesystem::create_directories(cache_dir, ec);
  auto cache = backends::PathLocalBackend::create(cache_dir, false);
  if (!cache) return std::unexpected(raft::RaftError::invalid_state("federation cache: " + cache.error().to_string()));
  const auto ctx = contracts::OperationContext::make("share", "root", true, std::nullopt, true);
  std::string base = mounted_at;
  while (base.size() > 1 && base.ends_with('/')) base.pop_back();
  if (base == "/") base.clear();
  const auto now = static_cast<std::int64_t>(util::unix_millis_now());
  std::uint64_t written = 0;
  for (const auto& e : shown) {
    auto existing = raft::read_mount_entry(zm->runtime_handle(), *zone->node(), e.rel);
    if (!existing) return std::unexpected(existing.error());
    if (*existing) continue;
    kernel::FileMetadata row;
    row.path = e.rel;
    row.zone_id = zone_id;
    row.version = 1;
    row.created_at_ms = now;
    row.modified_at_ms = now;
    if (e.dir) {
      row.entry_type = kernel::DT_DIR;
      row.mime_type = "inode/directory";
    } else {
      // Under a content key of its own, as a write through the mount stores it: bytes that never
      // change under their key, so any node holding them may serve them.
      const std::string key =
          kernel::federated_content_key(base + e.rel, std::string_view(e.rel).substr(1));
      auto stored = (*cache)->write_content(e.content, key, ctx, 0);
      if (!stored) {
        return std::unexpected(raft::RaftError::invalid_state("federation cache write " + base +
                                                              e.rel + " (" + key +
                                                              "): " + stored.error().to_string()));
      }
      row.entry_type = kernel::DT_REG;
      row.size = stored->size;
      row.content_id = stored->content_id;
      row.gen = 1;
      row.last_writer_address = self_address;
    }
    if (auto put = raft::propose_entry_row(zm->runtime_handle(), *zone->node(), e.rel, raft::encode_zone_row(row, e.rel));
        !put) {
      return std::unexpected(put.error());
    }
    ++written;
  }
  return written;
}

struct ShareSteps {
  rt::Handle pool;
  std::shared_ptr<raft::ZoneManager> zm;
  std::shared_ptr<BootZoneManager> boot;
  cmd::Share share;
  std::vector<std::string> peer_specs;
  std::vector<ShownEntry> shown;
  std::string self_address;
  std::filesystem::path cache_dir;
  bool path_seen = true;  // the path is there outside the parent zone's rows (or was not looked for)
};

// The lines to print, the error that ended the run, and whether the run created the zone.
struct ShareOutcome {
  std::string printed;
  std::optional<std::string> error;
  bool created = false;
};

asio::awaitable<ShareOutcome> share_task(ShareSteps s) {
  ShareOutcome o;
  // A mount point that cannot take the zone is refused before anything is made (the copy would
  // otherwise write the files' bytes under it in the federation cache).
  if (s.share.mount_at) {
    auto job = zone_job(s.pool, "mount_async",
                        [zm = s.zm, parent = s.share.parent_zone, at = *s.share.mount_at, zone = s.share.zone_id] {
                          return zm->check_mount_point(parent, at, zone);
                        });
    auto free = co_await std::move(job);
    if (!free) {
      o.error = fmt::format("mount({}): {}", *s.share.mount_at, free.error().to_string());
      co_return o;
    }
  }
  if (auto hosted = s.zm->get_zone(s.share.zone_id)) {
    // An offline run reaches none of the zone's other voters, so it could never commit a copy.
    std::vector<std::uint64_t> others;
    for (auto id : hosted->node()->voter_ids()) {
      if (id != hosted->node_id()) others.push_back(id);
    }
    if (!others.empty()) {
      o.error = fmt::format(
          "share: this node already hosts zone '{}' together with other voters ({}); a share runs with the "
          "daemon stopped and reaches none of them, so it cannot copy into that zone. Nothing was changed: "
          "choose a new --zone-id, or copy the files through a running daemon",
          s.share.zone_id, fmt::join(others, ", "));
      co_return o;
    }
  } else {
    auto zm = s.zm;
    auto job = zone_job(s.pool, "create_zone_async",
                        [zm, zone = s.share.zone_id, peers = s.peer_specs]()
                            -> std::expected<void, raft::RaftError> {
                          auto created = zm->create_zone(zone, peers);
                          if (!created) return std::unexpected(created.error());
                          return {};
                        });
    auto created = co_await std::move(job);
    // A creation that failed half way may have left the zone open: it is taken back as well.
    o.created = true;
    if (!created) {
      o.error = fmt::format("create_zone({}): {}", s.share.zone_id, created.error().to_string());
      co_return o;
    }
  }
  auto copy = share_subtree_core_async(s.pool, s.boot, s.share.parent_zone, s.share.path, s.share.zone_id);
  auto copied = co_await std::move(copy);
  if (!copied) {
    o.error = "share_subtree: " + copied.error().to_string();
    co_return o;
  }
  if (!s.shown.empty()) {
    auto job = zone_job(s.pool, "share_subtree_core_async",
                        [zm = s.zm, zone = s.share.zone_id, at = s.share.mount_at.value_or(s.share.path),
                         self = s.self_address, cache = s.cache_dir, shown = s.shown]() {
                          return put_shown(zm, zone, at, self, cache, shown);
                        });
    auto put = co_await std::move(job);
    if (!put) {
      o.error = "share_subtree: " + put.error().to_string();
      co_return o;
    }
    *copied += *put;
  }
  // A path that is nowhere (a typo) shares nothing: the zone made for it goes again.
  if (*copied == 0 && !s.path_seen) {
    o.error = fmt::format("share_subtree: '{}' does not exist in zone '{}'; nothing was shared. Give the "
                          "path of a directory that is there",
                          s.share.path, s.share.parent_zone);
    co_return o;
  }
  o.printed += fmt::format("Shared '{}' from zone '{}' as new zone '{}' ({} entries copied)\n", s.share.path,
                         s.share.parent_zone, s.share.zone_id, *copied);
  if (s.share.mount_at) {
    auto mount = mount_async(s.pool, s.boot, s.share.parent_zone, *s.share.mount_at, s.share.zone_id, true);
    auto mounted = co_await std::move(mount);
    if (!mounted) {
      o.error = fmt::format("mount({}): {}", *s.share.mount_at, mounted.error().to_string());
      co_return o;
    }
    o.printed += fmt::format("Mounted zone '{}' at '{}' in parent zone '{}'\n", s.share.zone_id, *s.share.mount_at,
                           s.share.parent_zone);
  }
  co_return o;
}

// The error that ended a join, and whether this node had become a member of the zone by then.
struct JoinOutcome {
  std::optional<std::string> error;
  bool member = false;
};

// Whether the zone, as the peer (or the leader it names) answers, lists `node_id` among its members;
// none when it does, else why not. Asked for a few seconds: a member's view may lag its leader's.
asio::awaitable<std::optional<std::string>> not_listed(std::optional<tp::TlsConfig> tls, PeerAddress peer,
                                                       std::string zone, std::uint64_t node_id) {
  std::string why = "the zone's members did not answer";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::string> targets{peer.endpoint};
  for (;;) {
    for (std::size_t i = 0; i < targets.size() && i < 4; ++i) {
      auto dial = daemon_channel(tls, targets[i], std::string("GetClusterInfo"), 5);
      auto channel = co_await std::move(dial);
      if (!channel) {
        why = channel.error().to_string();
        continue;
      }
      raft::GetClusterInfoRequest request;
      request.set_zone_id(zone);
      auto call = channel->unary(std::string("/torvi.raft.ZoneApiService/GetClusterInfo"),
                                 request.SerializeAsString());
      auto reply = co_await std::move(call);
      if (!reply.status.ok()) {
        why = targets[i] + " answered " + tp::status_display(reply.status);
        continue;
      }
      raft::GetClusterInfoResponse info;
      const auto bytes = reply.bytes();
      if (!info.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        why = targets[i] + " answered a reply that does not decode";
        continue;
      }
      for (const auto& list : {info.config().voters(), info.config().learners()}) {
        for (const auto& member : list) {
          if (member.id() == node_id) co_return std::nullopt;
        }
      }
      why = "zone '" + zone + "' does not list this node (node " + std::to_string(node_id) + ") among its members";
      if (info.has_leader_address() && !info.leader_address().empty()) {
        const std::string leader = info.leader_address().find("://") == std::string::npos
                                       ? (tls ? "https://" : "http://") + info.leader_address()
                                       : info.leader_address();
        if (std::find(targets.begin(), targets.end(), leader) == targets.end()) targets.push_back(leader);
      }
    }
    if (std::chrono::steady_clock::now() >= end) co_return why;
    auto pause = asio::steady_timer(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<JoinOutcome> join_task(BootZones b, PeerAddress peer, cmd::Join join,
                                       std::optional<tp::TlsConfig> tls) {
  JoinOutcome o;
  std::error_code ec;
  const bool hosted_before = std::filesystem::exists(b.data_dir / join.remote_zone_id / "raft", ec) && !ec;
  auto run = join_zones_for_boot(b, {peer}, join.parent_zone, {join.remote_zone_id},
                                 {join.as_role == JoinRole::Learner}, MountMap{});
  if (auto joined = co_await std::move(run); !joined) {
    o.error = joined.error();
    co_return o;
  }
  // A replica this node kept (it was removed meanwhile) opens without asking anyone: only the
  // zone's own word makes this node a member.
  auto check = not_listed(tls, peer, join.remote_zone_id, b.node_id);
  if (auto why = co_await std::move(check)) {
    o.error = "join: " + *why + "; the join did not take effect";
    if (!hosted_before && b.take_back) {
      auto undo = run_blocking(b.pool, [fn = b.take_back, zone = join.remote_zone_id, w = *why, peer] {
        return fn(zone, w, {peer});
      });
      auto undone = co_await std::move(undo);
      *o.error += undone ? *undone : "; taking zone '" + join.remote_zone_id + "' back failed too: " + undone.error();
    }
    co_return o;
  }
  o.member = true;
  auto mount = mount_async(b.pool, b.zm, join.parent_zone, join.local_path, join.remote_zone_id, true);
  if (auto mounted = co_await std::move(mount); !mounted) {
    o.error = "mount(" + join.local_path + " -> " + join.remote_zone_id + "): " + mounted.error().to_string();
  }
  co_return o;
}

// Whether the peer answers for the zone. A peer that does not answer fails the join before
// anything changes: a zone this node hosts already would otherwise be mounted and the dead
// address recorded as a peer, which every later start would try. A zone hosted here already
// must be one the peer hosts too; for a new zone any answer will do, the join itself decides.
asio::awaitable<std::optional<std::string>> peer_refusal(std::optional<tp::TlsConfig> tls,
                                                         PeerAddress peer, std::string zone,
                                                         bool hosted_here) {
  auto dial = daemon_channel(tls, peer.endpoint, std::string("GetClusterInfo"), 10);
  auto channel = co_await std::move(dial);
  if (!channel) co_return fmt::format("does not answer ({})", channel.error().to_string());
  raft::GetClusterInfoRequest request;
  request.set_zone_id(zone);
  auto call = channel->unary(std::string("/torvi.raft.ZoneApiService/GetClusterInfo"),
                             request.SerializeAsString());
  auto reply = co_await std::move(call);
  if (reply.status.ok()) co_return std::nullopt;
  const auto code = reply.status.error_code();
  const std::string status = tp::status_display(reply.status);
  if (code == ::grpc::StatusCode::UNAVAILABLE || code == ::grpc::StatusCode::DEADLINE_EXCEEDED) {
    co_return fmt::format("does not answer ({})", status);
  }
  // A certificate the cluster revoked (a node removed from every zone it shared) joins nothing.
  if (code == ::grpc::StatusCode::UNAUTHENTICATED) co_return fmt::format("refuses this node's certificate ({})", status);
  if (hosted_here) co_return fmt::format("does not serve zone '{}' ({})", zone, status);
  co_return std::nullopt;
}

}  // namespace

Result run_share(const cmd::Share& share, const CommonArgs& args, std::ostream& out) {
  if (auto ok = contracts::validate_zone_id(share.zone_id); !ok) {
    return fail(fmt::format(
        "--new-zone {} is not a valid zone id: {}.              The id becomes the first path segment of "
        "everything under it and              cannot be changed afterwards.",
        share.zone_id, ok.error().to_string()));
  }
  if (auto ok = check_parent_zone(share.parent_zone); !ok) return ok;
  // A subtree of another zone cannot be moved out of it from one stopped node: that zone's other
  // voters must commit the mount (the stopped node reaches none of them), and the copied rows
  // would name bytes kept under that zone's content keys, which its reclaim removes once its own
  // rows no longer name them. Refused before anything is opened.
  if (share.parent_zone != "root") {
    return fail(fmt::format(
        "share --parent-zone {}: share turns a subtree of this node's own zone (root, the default --parent-zone) "
        "into a new zone and shares no subtree of another zone; nothing was changed",
        share.parent_zone));
  }
  if (auto ok = require_data_dir_free("share", args.data_dir); !ok) return ok;
  // The copied files name this node as their writer: at an address its peers can dial.
  auto recorded = address_to_record("share", args);
  if (!recorded) return std::unexpected(recorded.error());
  CommonArgs at = args;
  if (*recorded) at.advertise_addr = **recorded;
  std::vector<ShownEntry> shown;
  bool seen = true;
  if (share.parent_zone == "root") {
    auto listed = shown_under(args, share.path, &seen);
    if (!listed) return fail("share_subtree: " + listed.error());
    shown = std::move(*listed);
  }
  // Nothing needs to reach this node while it shares: its server listens on loopback alone.
  OpeningOptions options;
  options.may_create_ca = false;
  options.serve_on = "127.0.0.1:0";
  // A zone this node hosts already is opened with root, so the copy goes into it rather than into
  // a second bring-up of its store.
  std::vector<std::string> startup{"root"};
  std::error_code ec;
  if (share.zone_id != "root" && std::filesystem::exists(args.data_dir / share.zone_id / "raft" / "raft.vesk", ec)) {
    startup.push_back(share.zone_id);
  }
  auto opened = open_zone_manager(at, std::nullopt, startup, process_env_utf8, options);
  if (!opened) return std::unexpected(opened.error());
  auto zm = opened->zone_manager;
  // The new zone starts with this node as its one voter. The known peers are addresses only: the
  // ids beside them are made up from the host, no node answers to them, and a voter that cannot
  // vote would keep the zone from ever electing this node. Other nodes join the zone with `join`.
  ShareSteps steps{zm->runtime_handle(), zm, boot_zone_manager(zm), share, {},
                   std::move(shown), opened->self_address, args.data_dir / "federation-cache", seen};
  auto done = drive<ShareOutcome>(zm->runtime_handle(), [steps]() { return share_task(steps); });
  if (!done) {
    zm->shutdown();
    return fail("share task panicked: " + done.error());
  }
  // A zone this run created and could not finish goes again, with what the run wrote into it.
  if (done->error && done->created) {
    const std::string undone = undo_zone(zm, identity_dir_of(args), share.zone_id, opened->identity_zones);
    zm->shutdown();
    return fail(*done->error + undone);
  }
  zm->shutdown();
  // Into a zone that was there before, the copy's line stands even when the mount then fails:
  // the copied entries stay.
  out << done->printed;
  out.flush();
  if (done->error) return fail(*done->error);
  return {};
}

Result run_join(const cmd::Join& join, const CommonArgs& args, const MakeZoneBringUp& bring_up, std::ostream& out) {
  if (auto ok = contracts::validate_zone_id(join.remote_zone_id); !ok) {
    return fail(fmt::format("remote zone id {} is not a valid zone id: {}", join.remote_zone_id,
                            ok.error().to_string()));
  }
  if (auto ok = check_parent_zone(join.parent_zone); !ok) return ok;
  if (auto ok = require_data_dir_free("join", args.data_dir); !ok) return ok;
  // The zone's leader replicates to this node while it joins, so its server listens on the bind
  // address; the CA comes only from a founding boot or an enrollment.
  OpeningOptions options;
  options.may_create_ca = false;
  // Not told where: where this node's daemon served (its data directory records it), not the
  // default port, which may be another node's; the leader keeps the address it is given.
  CommonArgs at = args;
  if (!at.bind_addr && !at.advertise_addr) {
    if (auto last = last_daemon_bind_addr(args.data_dir)) at.bind_addr = *last;
  }
  // The zone's members dial this node at the address its leader records: one they can dial.
  auto recorded = address_to_record("join", args);
  if (!recorded) return std::unexpected(recorded.error());
  if (*recorded) at.advertise_addr = **recorded;
  auto opened = open_zone_manager(at, std::nullopt, std::nullopt, process_env_utf8, options);
  if (!opened) return std::unexpected(opened.error());
  auto zm = opened->zone_manager;
  auto shut = [&zm](Result r) {
    zm->shutdown();
    return r;
  };
  auto peer = PeerAddress::parse(join.peer_addr, !args.no_tls, false);
  if (!peer) {
    return shut(fail(fmt::format("--peer-addr parse '{}': {}", join.peer_addr, peer.error().to_string())));
  }
  const std::string target = peer->grpc_target();
  const auto dir = args.identity_dir ? *args.identity_dir : raft::identity::default_identity_dir();
  BootZones b{zm->runtime_handle(),
              boot_zone_manager(zm),
              bring_up(zm),
              {},
              opened->node_id,
              opened->self_address,
              args.data_dir,
              !args.no_tls,
              take_back_failed_joins(zm, dir, opened->identity_zones)};
  const bool hosted_before = zm->get_zone(join.remote_zone_id) != nullptr;
  auto refused = drive<std::optional<std::string>>(
      zm->runtime_handle(),
      [tls = zm->registry()->tls_config(), p = *peer, zone = join.remote_zone_id, hosted_before]() {
        return peer_refusal(tls, p, zone, hosted_before);
      });
  if (!refused) return shut(fail("join task panicked: " + refused.error()));
  if (*refused) {
    return shut(fail(fmt::format(
        "join: the peer {} {}; nothing was changed: zone '{}' was not {}, and {} was not "
        "recorded in {}",
        join.peer_addr, **refused, join.remote_zone_id, hosted_before ? "mounted" : "joined",
        target, (dir / "identity.json").string())));
  }
  auto joined = drive<JoinOutcome>(zm->runtime_handle(), [b, p = *peer, join, tls = zm->registry()->tls_config()]() {
    return join_task(b, p, join, tls);
  });
  if (!joined) return shut(fail("join task panicked: " + joined.error()));
  if (joined->error) {
    if (hosted_before) return shut(fail(*joined->error));
    // Not a member: the join took back what it made for the zone, and says so.
    if (!joined->member) return shut(fail(*joined->error));
    // A member already: dropping the replica would leave the zone a member that never answers.
    return shut(fail(fmt::format(
        "{}; this node stays a member of zone '{}': run the join again to mount it, or have it removed with "
        "`torvid-cluster remove-voter --target {} {} {}` and delete its directory {} with the node stopped",
        *joined->error, join.remote_zone_id, opened->node_id, join.peer_addr, join.remote_zone_id,
        (args.data_dir / join.remote_zone_id).string())));
  }

  auto identity = raft::identity::load(dir);
  if (!identity) return shut(fail("identity load: " + identity.error()));
  const std::vector<std::string> add{target};
  if (auto ok = raft::identity::persist_peers(dir, *identity, add); !ok) {
    return shut(fail("identity persist_peers: " + ok.error()));
  }
  out << fmt::format(
      "Joined remote zone '{}' as {} (via {}); mounted at '{}' inside zone '{}'; peer '{}' persisted to identity "
      "'{}'\n",
      join.remote_zone_id, join.as_role == JoinRole::Learner ? "learner" : "voter", join.peer_addr, join.local_path,
      join.parent_zone, target, dir.string());
  out.flush();
  return shut({});
}

}  // namespace torvi::profile::cluster
