#include "profiles/cluster/zone_commands.h"

#include <fmt/format.h>

#include <chrono>
#include <future>

#include "contracts/zone_id.h"
#include "profiles/cluster/data_dir_lock.h"
#include "profiles/cluster/zm_opening.h"
#include "profiles/cluster/zone_jobs.h"
#include "raft/identity.h"
#include "raft/zone_manager.h"

namespace torvi::profile::cluster {

namespace {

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

struct ShareSteps {
  rt::Handle pool;
  std::shared_ptr<raft::ZoneManager> zm;
  std::shared_ptr<BootZoneManager> boot;
  cmd::Share share;
  std::vector<std::string> peer_specs;
};

// The lines to print, and the error that ended the run (what was done before it stays).
struct ShareOutcome {
  std::string printed;
  std::optional<std::string> error;
};

asio::awaitable<ShareOutcome> share_task(ShareSteps s) {
  ShareOutcome o;
  if (!s.zm->get_zone(s.share.zone_id)) {
    auto zm = s.zm;
    auto job = zone_job(s.pool, "create_zone_async",
                        [zm, zone = s.share.zone_id, peers = s.peer_specs]()
                            -> std::expected<void, raft::RaftError> {
                          auto created = zm->create_zone(zone, peers);
                          if (!created) return std::unexpected(created.error());
                          return {};
                        });
    auto created = co_await std::move(job);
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

asio::awaitable<std::expected<void, std::string>> join_task(BootZones b, PeerAddress peer, cmd::Join join) {
  MountMap mounts{{join.local_path, join.remote_zone_id}};
  auto run = join_zones_for_boot(b, {peer}, join.parent_zone, {join.remote_zone_id},
                                 {join.as_role == JoinRole::Learner}, mounts);
  co_return co_await std::move(run);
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
  if (auto ok = require_data_dir_free("share", args.data_dir); !ok) return ok;
  // Nothing needs to reach this node while it shares: its server listens on loopback alone.
  OpeningOptions options;
  options.may_create_ca = false;
  options.serve_on = "127.0.0.1:0";
  auto opened = open_zone_manager(args, std::nullopt, std::nullopt, process_env_utf8, options);
  if (!opened) return std::unexpected(opened.error());
  auto zm = opened->zone_manager;
  ShareSteps steps{zm->runtime_handle(), zm, boot_zone_manager(zm), share, zm->boot_peers()};
  auto done = drive<ShareOutcome>(zm->runtime_handle(), [steps]() { return share_task(steps); });
  zm->shutdown();
  if (!done) return fail("share task panicked: " + done.error());
  // The copy's line stands even when the mount then fails: the copied entries stay.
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
  auto opened = open_zone_manager(args, std::nullopt, std::nullopt, process_env_utf8, options);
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
  BootZones b{zm->runtime_handle(), boot_zone_manager(zm), bring_up(zm), {}, opened->node_id,
              opened->self_address, args.data_dir, !args.no_tls};
  auto joined = drive<std::expected<void, std::string>>(
      zm->runtime_handle(), [b, p = *peer, join]() { return join_task(b, p, join); });
  if (!joined) return shut(fail("join task panicked: " + joined.error()));
  if (!*joined) return shut(fail(joined->error()));

  const auto dir = args.identity_dir ? *args.identity_dir : raft::identity::default_identity_dir();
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
