/*
 * Takes a node through its boot, from the planner's decision to running zones. After the local
 * root zone is up, the plan founds a declared topology, joins zones or resumes what is on disk.
 * Zones named by the plan and zones reported by peers feed the same join routine, which places the
 * mounts last. Zone work that blocks runs on a pool and is awaited, so a bring-up has two layers
 * of result: whether the job completed, and what it returned. A join that fails on a zone not held
 * before can be undone by a take-back function.
 */
#include "profiles/cluster/boot_plan.h"

#include <fmt/format.h>

#include <algorithm>

// g++ 12 inlines Asio's frame allocation (a plain operator new behind the frame's own operator new)
// and then reports the frame's operator delete as mismatched; both are Asio's pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "profiles/cluster/crl_loop.h"
#include "profiles/cluster/logging.h"
#include "profiles/cluster/zm_opening.h"
#include "proto/raft.pb.h"
#include "raft/bootstrap.h"
#include "raft/raft/zone_registry.h"
#include "raft/zone_bringup.h"
#include "raft/zone_handle.h"
#include "raft/zone_manager.h"

namespace torvi::profile::cluster {

namespace fs = std::filesystem;
namespace tp = transport_primitives;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger("torvi_cluster"); }

// Passed for joins through peers, the control zone's included; bring-ups that need no peer pass no
// count.
constexpr std::uint32_t kZoneJoinAttempts = 15;

using BringUpOutcome = JobOutcome<std::expected<void, std::string>>;

// One bring-up on the blocking pool; the job owns copies of everything it uses.
asio::awaitable<BringUpOutcome> bring_up_job(const BootZones& b, std::string zone,
                                             std::vector<PeerAddress> peers, bool bootstrap,
                                             std::optional<std::uint32_t> attempts, bool learner) {
  // The pool runs a job to its end even when the awaiting coroutine is gone, so a captured
  // reference to b could dangle.
  auto job = [fn = b.bring_up, zone = std::move(zone), node_id = b.node_id, self = b.self_address,
              peers = std::move(peers), bootstrap, attempts, learner] {
    return fn(zone, node_id, self, peers, bootstrap, attempts, learner);
  };
  auto run = run_blocking(b.pool, std::move(job));
  // The outer expected tells of a job that threw or was dropped, the inner one of a bring-up that
  // ran and returned an error. Callers must test them in that order.
  co_return co_await std::move(run);
}

std::vector<std::string> address_texts(const std::vector<PeerAddress>& peers) {
  std::vector<std::string> out;
  for (const auto& p : peers) out.push_back(p.endpoint);
  return out;
}

// The comma goes before each entry but the first: "a" and "b" give "a,b", and an empty list gives
// an empty string.
std::string join_texts(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? "," : "") + texts[i];
  return out;
}

// Members of every identity zone, in zone and member order, each once.
std::vector<std::string> identity_zone_members(const std::vector<raft::identity::IdentityZone>& zones) {
  std::vector<std::string> out;
  for (const auto& z : zones) {
    for (const auto& m : z.members) {
      // A linear search instead of a set keeps first-seen order: zones with members {a, b} and {b,
      // c} give a, b, c.
      if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
    }
  }
  return out;
}

}  // namespace

// Works in two steps, the registry first and the identity entry second, and returns text made to
// be appended to an error message, hence the leading semicolon. A zone the manager does not have
// skips the first step. If the removal fails the identity entry is left alone, and the text names
// both places to clean by hand.
std::string undo_zone(const std::shared_ptr<raft::ZoneManager>& zm, const fs::path& identity_dir,
                      const std::string& zone_id, const std::vector<raft::identity::IdentityZone>& named_before) {
  std::string failed;
  if (zm->get_zone(zone_id)) {
    if (auto removed = zm->registry()->remove_zone_blocking(zone_id, zm->runtime_handle()); !removed) {
      failed = removed.error().to_string();
    }
  }
  // An entry that was there before the failed join is not that join's to remove.
  const bool named = std::any_of(named_before.begin(), named_before.end(),
                                 [&](const auto& z) { return z.zone_id == zone_id; });
  if (failed.empty() && !named) {
    auto forgot = raft::identity::update(identity_dir, [&](const raft::identity::Identity& loaded) {
      return raft::identity::forget_zone(identity_dir, loaded, zone_id);
    });
    if (!forgot) failed = "identity: " + forgot.error();
  }
  if (!failed.empty()) {
    return fmt::format("; taking zone '{}' back failed too ({}): with the node stopped, delete the zone's directory "
                       "{} and its entry in {} by hand",
                       zone_id, failed, (zm->registry()->base_path() / zone_id).string(),
                       (identity_dir / "identity.json").string());
  }
  return fmt::format("; nothing of it is left: zone '{}' was taken back from this node", zone_id);
}

// The returned function blocks, since it goes through remove_zone_blocking, so it belongs on the
// blocking pool, where join_zones_for_boot runs it. The list of zones named before is held by
// value, so identity changes made by later joins do not alter it.
ZoneTakeBack take_back_failed_joins(const std::shared_ptr<raft::ZoneManager>& zm, fs::path identity_dir,
                                    std::vector<raft::identity::IdentityZone> named_before) {
  // Held weakly: the boot's copies of it must not keep the zone manager from closing.
  return [weak = std::weak_ptr<raft::ZoneManager>(zm), identity_dir = std::move(identity_dir),
          named_before = std::move(named_before)](const std::string& zone, const std::string& why,
                                                  const std::vector<PeerAddress>& peers) -> std::string {
    // The shared pointer is held for the whole undo, so the manager cannot be destroyed halfway
    // through.
    auto zm = weak.lock();
    if (!zm) return fmt::format("; zone '{}' was not taken back: the node is shutting down", zone);
    std::string text = undo_zone(zm, identity_dir, zone, named_before);
    // A zone no peer hosts added nobody; otherwise the leader may have taken this node as a learner.
    if (why.find("no peer hosts zone") == std::string::npos && !peers.empty()) {
      text += fmt::format("; if the zone's leader added this node as a learner meanwhile, `torvid-cluster "
                          "remove-voter --target {} {} {}` removes it there",
                          zm->registry()->node_id(), peers.front().grpc_target(), zone);
    }
    return text;
  };
}

// Returns a function that asks a single peer. Its coroutine reads tls through the function object
// it was called on, so that object must live until the reply is in;
// reconcile_federation_from_peers keeps it in its own copy of BootZones.
DiscoverZones discover_zones_over_grpc(std::optional<tp::TlsConfig> tls) {
  return [tls](const PeerAddress& peer)
             -> asio::awaitable<std::expected<std::vector<DiscoveredZone>, tp::TransportError>> {
    auto dial = daemon_channel(tls, peer.endpoint, std::string("DiscoverZones"), 10);
    auto channel = co_await std::move(dial);
    // A channel that does not open, a status that is not ok and a reply that does not parse all
    // come back as a TransportError. The caller treats them alike: it logs the error and goes on
    // to the next peer.
    if (!channel) co_return std::unexpected(channel.error());
    auto call = channel->unary(std::string("/torvi.raft.ZoneApiService/DiscoverZones"), std::string());
    auto reply = co_await std::move(call);
    if (!reply.status.ok()) {
      co_return std::unexpected(
          tp::TransportError::rpc("DiscoverZones RPC failed: " + tp::status_display(reply.status)));
    }
    ::torvi::raft::DiscoverZonesResponse response;
    const auto bytes = reply.bytes();
    if (!response.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      co_return std::unexpected(
          tp::TransportError::rpc("DiscoverZones RPC failed: reply does not decode"));
    }
    std::vector<DiscoveredZone> out;
    for (const auto& z : response.zones()) out.push_back(DiscoveredZone{z.zone_id(), z.mount_path()});
    co_return out;
  };
}

// Brings up the parent zone if it is absent, then the zones one by one, then the mounts, and stops
// at the first failure. The arguments are taken by value because an awaitable starts only when it
// is awaited, when temporaries of the call, such as the string "root", are already gone.
asio::awaitable<std::expected<void, std::string>> join_zones_for_boot(
    BootZones b, std::vector<PeerAddress> peers, std::string parent_zone,
    std::vector<std::string> zones, std::vector<bool> as_learner, MountMap mounts) {
  // Checked before any zone is touched, because the loop below uses one index for both lists.
  if (zones.size() != as_learner.size()) {
    co_return std::unexpected(
        "join_zones_for_boot: zone_ids/as_learner_per_zone length mismatch (" +
        std::to_string(zones.size()) + " vs " + std::to_string(as_learner.size()) +
        ") — caller violated Phase H parallel-vec invariant");
  }
  std::error_code ec;
  // A zone counts as present when its "raft" directory exists; an error while looking counts as
  // absent.
  const bool parent_present = fs::exists(b.data_dir / parent_zone / "raft", ec) && !ec;
  if (!parent_present) {
    log()->info("boot joiner: parent zone not in data dir — bootstrapping as SOLO parent_zone={} data_dir={}",
                parent_zone, b.data_dir.string());
    // The empty peer list brings the parent up for this node alone, whatever peers the other zones
    // are joined through.
    auto job = bring_up_job(b, parent_zone, {}, false, std::nullopt, false);
    auto outcome = co_await std::move(job);
    if (!outcome) {
      co_return std::unexpected("boot joiner parent-zone bootstrap task panicked: " + outcome.error());
    }
    if (!*outcome) {
      co_return std::unexpected("boot joiner bootstrap_or_join_zone(parent=" + parent_zone +
                                "): " + outcome->error());
    }
  }
  for (std::size_t i = 0; i < zones.size(); ++i) {
    log()->info("boot joiner: dispatching bootstrap_or_join_zone with per-zone role zone={} as_learner={}",
                zones[i], as_learner[i]);
    // Noted before the bring-up, which may create the directory itself. Afterwards a zone held
    // from an earlier run could not be told from one made for this join, and the undo would remove
    // it.
    const bool hosted_before = fs::exists(b.data_dir / zones[i] / "raft", ec) && !ec;
    auto job = bring_up_job(b, zones[i], peers, false, kZoneJoinAttempts, as_learner[i]);
    auto outcome = co_await std::move(job);
    if (!outcome) {
      co_return std::unexpected("boot joiner join task panicked (" + zones[i] + "): " + outcome.error());
    }
    if (!*outcome) {
      std::string text = "bootstrap_or_join_zone(" + zones[i] + "): " + outcome->error();
      // Not a member: the replica made for the join serves nobody and would come back at the next
      // start as a zone of this node alone. Zones joined before it are members and stay.
      if (!hosted_before && b.take_back) {
        // The undo blocks as well, so it goes to the pool, with copies of all it uses.
        auto undo = run_blocking(b.pool, [fn = b.take_back, zone = zones[i], why = outcome->error(), peers] {
          return fn(zone, why, peers);
        });
        auto undone = co_await std::move(undo);
        // The join's own error stays in front, and the outcome of the undo is appended whether it
        // worked or not.
        text += undone ? *undone : "; taking zone '" + zones[i] + "' back failed too: " + undone.error();
      }
      // Zones later in the list are not tried and no mount is made.
      co_return std::unexpected(text);
    }
  }
  // Mounts come last because each one points at a zone, which has to be up on this node by then.
  for (const auto& [path, zone] : mounts) {
    auto job = mount_async(b.pool, b.zm, parent_zone, path, zone, true);
    auto mounted = co_await std::move(job);
    if (!mounted) {
      co_return std::unexpected("mount(" + path + " -> " + zone + "): " + mounted.error().to_string());
    }
  }
  co_return std::expected<void, std::string>{};
}

// Asks the peers one after another and joins what they report. The result counts mount paths, not
// distinct zones: one zone reported at /a and /b gives 2. Zero means that there were no peers or
// that none reported a zone. An unreachable peer is no error, but a failed join is.
asio::awaitable<std::expected<std::size_t, std::string>> reconcile_federation_from_peers(
    BootZones b, std::vector<PeerAddress> peers) {
  if (peers.empty()) co_return std::size_t{0};
  std::vector<std::vector<DiscoveredZone>> replies;
  for (const auto& peer : peers) {
    auto ask = b.discover(peer);
    auto reply = co_await std::move(ask);
    if (!reply) {
      log()->debug("DiscoverZones: peer not reachable this attempt peer={} error={}", peer.endpoint,
                   reply.error().to_string());
      // The silent peer adds no reply, and the merge works with those that answered.
      continue;
    }
    log()->info("DiscoverZones: peer reported federation zones peer={} discovered={}",
                peer.endpoint, reply->size());
    replies.push_back(std::move(*reply));
  }
  auto merged = merge_discovered_zones(replies);
  const std::size_t n = merged.zones.size();
  if (n == 0) co_return std::size_t{0};
  // All false: no zone found through discovery is joined as a learner.
  std::vector<bool> voters(n, false);
  auto join = join_zones_for_boot(b, peers, std::string("root"), merged.zones, voters, merged.mounts);
  auto joined = co_await std::move(join);
  if (!joined) co_return std::unexpected(joined.error());
  co_return n;
}

// Compares the declaration with what the node holds and returns the text of a warning, or nullopt
// when nothing differs. It only reads; run_boot_plan calls it on the blocking pool.
std::optional<std::string> declared_not_applied(BootZoneManager& zm,
                                                const DeclaredTopology& declared) {
  std::vector<std::string> zones;
  for (const auto& z : declared.zones) {
    if (!zm.has_zone(z)) zones.push_back(z);
  }
  std::vector<std::string> mounts;
  for (const auto& [path, zone] : declared.mounts.mounts) {
    auto in_place = zm.mounted(declared.mounts.mounts, path, zone);
    // A mount that cannot be read is not called missing.
    if (in_place && !*in_place) mounts.push_back(path + "=" + zone);
  }
  if (zones.empty() && mounts.empty()) return std::nullopt;
  std::string what;
  if (!zones.empty()) what = "zones not on this node " + list_notation(zones);
  // The comma appears only when both lists have entries; with mounts alone the text starts at
  // "mounts not in place".
  if (!mounts.empty())
    what +=
        (what.empty() ? "" : ", ") + std::string("mounts not in place ") + list_notation(mounts);
  return "--cluster-init/--cluster-init-mount differ from what this node holds and are not applied "
         "(" +
         what +
         "): they found a cluster at its first boot only, and a node that resumes with peers keeps "
         "the zones and "
         "mounts it has; create a zone with `torvid-cluster share`, mount one with `torvid-cluster "
         "join`";
}

// Runs the steps in a fixed order: a refusal first, then the root zone, then one of three
// branches. Static and Join return from their own blocks, so whatever reaches the end is treated
// as a resume.
asio::awaitable<std::expected<void, CliError>> run_boot_plan(BootZones b, DeclaredTopology declared,
                                                             OpenedPeers opened,
                                                             bool data_dir_has_root,
                                                             DiscoveryTimings timings) {
  using Fail = std::unexpected<CliError>;
  raft::bootstrap::BootInputs inputs{opened.identity_peers, opened.peers, declared.zones,
                                     opened.identity_zones, declared.mounts.mounts,
                                     data_dir_has_root};
  const auto action = raft::bootstrap::plan_boot_action(inputs);
  // Returns before the first bring-up, so a refused boot has started no zone here.
  if (const auto* refuse = std::get_if<raft::bootstrap::BootAction::Refuse>(&action.value)) {
    co_return Fail(CliError{"torvid-cluster boot refused (" + refuse->reason + "): " + refuse->detail, {}});
  }
  {
    // Every node holds its own solo root zone.
    auto job = bring_up_job(b, "root", {}, false, std::nullopt, false);
    auto outcome = co_await std::move(job);
    if (!outcome) co_return Fail(CliError{"root bootstrap task panicked: " + outcome.error(), {}});
    if (!*outcome) co_return Fail(CliError{"bootstrap_or_join_zone(root): " + outcome->error(), {}});
  }

  if (const auto* s = std::get_if<raft::bootstrap::BootAction::Static>(&action.value)) {
    log()->info(
        "Bootstrapping static topology from --cluster-init / --cluster-init-mount zones={} "
        "mount_count={} ha_seed_count={}",
        list_notation(s->zones), s->mounts.size(), s->seeds.size());
    std::vector<std::string> seeds;
    // The static bootstrap takes its seeds as text, so each parsed address is turned back into its
    // gRPC target.
    for (const auto& p : s->seeds) seeds.push_back(p.grpc_target());
    auto job = bootstrap_static_async(b.pool, b.zm, s->zones, std::move(seeds), s->mounts);
    auto done = co_await std::move(job);
    if (!done) co_return Fail(CliError{"bootstrap_static: " + done.error().to_string(), {}});
    co_return std::expected<void, CliError>{};
  }

  if (const auto* j = std::get_if<raft::bootstrap::BootAction::Join>(&action.value)) {
    // A join that names no zones has to learn them from its peers, so it keeps asking until one
    // reports something or the budget runs out.
    if (j->zones.empty()) {
      const auto until = std::chrono::steady_clock::now() + timings.budget;
      for (;;) {
        auto ask = reconcile_federation_from_peers(b, j->peers);
        auto found = co_await std::move(ask);
        // A zone that was found but could not be joined ends the boot; only an empty answer leads
        // to another round.
        if (!found) co_return Fail(CliError{found.error(), {}});
        if (*found > 0) co_return std::expected<void, CliError>{};
        // The deadline is tested after a round, so the peers are asked at least once even with a
        // zero budget. Without peers another round could find nothing, so the wait ends at once.
        // Neither case is a failure: the node goes on with the root zone brought up above.
        if (j->peers.empty() || std::chrono::steady_clock::now() >= until) {
          log()->info(
              "boot joiner: no federation zones auto-declared and none reported by peers within "
              "the discovery budget; daemon up rootless-with-peers. Use `torvid-cluster join` "
              "sidecar for zone-specific joining, or wait for a ConfChange apply to populate "
              "identity.zones.");
          co_return std::expected<void, CliError>{};
        }
        log()->info(
            "waiting for a founder to become reachable to discover its zones (retrying) — is a "
            "--cluster-init founder started and past its \"Static topology applied\" log on one "
            "of these addresses? A joiner auto-joins once it is. peers={}",
            list_notation(address_texts(j->peers)));
        // The pause follows the deadline test, so the last round may start after the deadline.
        // With a budget of 10 s, a pause of 3 s and instant answers, rounds start at 0, 3, 6, 9
        // and 12 s, and the one at 12 s ends the loop.
        auto pause = rt::sleep_for(timings.pause);
        co_await std::move(pause);
      }
    }
    std::vector<PeerAddress> peers = j->peers;
    // The plan's peers come first, then the identity's peer list, then the members of its zones.
    // The last two are plain text and have to be parsed into addresses.
    if (peers.empty()) {
      auto texts = opened.identity_peers;
      if (texts.empty()) texts = identity_zone_members(opened.identity_zones);
      auto parsed = PeerAddress::parse_peer_list_operator(join_texts(texts), b.tls_on);
      if (!parsed) co_return Fail(CliError{"identity peers reparse: " + parsed.error().to_string(), {}});
      peers = std::move(*parsed);
    }
    // learners gets its length from roles, so without this test a mismatch would show up only
    // inside join_zones_for_boot.
    if (j->zones.size() != j->roles.size()) {
      co_return Fail(CliError{"Phase H parallel-vec invariant broken by BootAction dispatch", {}});
    }
    std::vector<bool> learners;
    for (auto r : j->roles) learners.push_back(r == raft::identity::Role::Learner);
    auto join = join_zones_for_boot(b, std::move(peers), std::string("root"), j->zones,
                                    std::move(learners), j->mounts);
    auto joined = co_await std::move(join);
    if (!joined) co_return Fail(CliError{joined.error(), {}});
    co_return std::expected<void, CliError>{};
  }

  // Resume: the root zone already exists on disk.
  std::vector<std::string> texts;
  // Three sources in falling order, never merged: a later one is read only when those before it
  // gave nothing. Unlike in the join branch, an empty result is not parsed and simply means a
  // resume without peers.
  for (const auto& p : opened.peers) texts.push_back(p.grpc_target());
  if (texts.empty()) texts = opened.identity_peers;
  if (texts.empty()) texts = identity_zone_members(opened.identity_zones);
  std::vector<PeerAddress> peers;
  if (!texts.empty()) {
    auto parsed = PeerAddress::parse_peer_list_operator(join_texts(texts), b.tls_on);
    if (!parsed) co_return Fail(CliError{"resume peers reparse: " + parsed.error().to_string(), {}});
    // The list may name this node itself. Left in, it would make a lone node look as if it had
    // peers, and its declared topology would not be applied again below.
    peers = raft::peers_excluding_self(*parsed, b.self_address);
  }
  const bool declared_here = has_declared_topology(declared);
  // Only a node without peers applies its declaration again, and it passes no seeds. With peers
  // the declaration is merely compared, further down.
  if (declared_here && peers.empty()) {
    auto job = bootstrap_static_async(b.pool, b.zm, declared.zones, {}, declared.mounts.mounts);
    auto done = co_await std::move(job);
    if (!done) {
      co_return Fail(CliError{"resume re-assert founder topology: " + done.error().to_string(), {}});
    }
  }
  // Asked once, without the retry loop of a join, so peers that are down do not hold up a resume.
  // With no peers it returns 0 without asking.
  auto ask = reconcile_federation_from_peers(b, peers);
  auto reconciled = co_await std::move(ask);
  if (!reconciled) co_return Fail(CliError{reconciled.error(), {}});
  // Done after the reconciliation, so zones and mounts it has just added are not reported as
  // missing.
  if (declared_here && !peers.empty()) {
    auto check =
        run_blocking(b.pool, [zm = b.zm, declared] { return declared_not_applied(*zm, declared); });
    auto told = co_await std::move(check);
    // A check that failed and a difference that was found are both only logged; neither stops the
    // boot.
    if (!told) {
      log()->warn(
          "checking --cluster-init/--cluster-init-mount against this node's zones failed: {}",
          told.error());
    } else if (*told) {
      log()->warn("{}", **told);
    }
  }
  log()->info(
      "boot resumed from disk — re-asserted founder's own declared topology (fstab model, "
      "peer-independent) + reconciled peer-reported zones cluster_init_zones={} "
      "own_topology_reasserted={} reconciled_zones={}",
      list_notation(declared.zones), declared_here, *reconciled);
  co_return std::expected<void, CliError>{};
}

// The founder flag decides four arguments at once. A founder passes no peers, asks to bootstrap,
// gives no attempt count and is no learner; any other node passes its peers, does not bootstrap,
// gives 15 attempts and joins as a learner.
asio::awaitable<std::expected<void, CliError>> bring_up_control_zone(BootZones b,
                                                                     std::vector<PeerAddress> peers,
                                                                     bool founder) {
  // A founder creates it alone; anyone else joins it as a learner through its peers.
  if (founder) peers.clear();
  const std::optional<std::uint32_t> attempts =
      founder ? std::nullopt : std::optional<std::uint32_t>(kZoneJoinAttempts);
  auto job = bring_up_job(b, std::string("__control__"), std::move(peers), founder, attempts, !founder);
  auto outcome = co_await std::move(job);
  // A job that did not complete and a bring-up that returned an error get different texts, so the
  // log tells them apart.
  if (!outcome) {
    co_return std::unexpected(CliError{"control-zone bring-up task panicked: " + outcome.error(), {}});
  }
  if (!*outcome) co_return std::unexpected(CliError{"bring up control zone: " + outcome->error(), {}});
  log()->info("control zone up — cluster-control store home (auth records + anchors) zone=__control__ founder={}",
              founder);
  co_return std::expected<void, CliError>{};
}

}  // namespace torvi::profile::cluster
