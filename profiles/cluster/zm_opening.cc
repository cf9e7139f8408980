/*
 * Resolves a command's arguments and environment into the values a raft zone manager is
 * constructed from, then constructs it. The preparation fills one ZoneManagerOpening step by step
 * and returns at the first failure; open_zone_manager runs it, applies the caller's overrides and
 * passes the result to the manager's factory. Order matters: the node id feeds the TLS bootstrap,
 * and the merged identity peers feed the self address, which the peer book then leaves out. A
 * small adapter at the end puts a running manager behind the BootZoneManager interface used by
 * boot code.
 */
#include "profiles/cluster/zm_opening.h"

#include "lib/wire/utf8.h"
#include "profiles/cluster/daemon.h"
#include "profiles/cluster/endpoints.h"
#include "profiles/cluster/log_fault.h"
#include "profiles/cluster/logging.h"
#include "raft/node_id.h"
#include "raft/zone_bringup.h"

namespace torvi::profile::cluster {

namespace fs = std::filesystem;
namespace tp = transport_primitives;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger("torvi_cluster"); }

// Whether `inner` begins with `outer`, component by component.
bool begins_with(const fs::path& inner, const fs::path& outer) {
  // Both sides are normalized as text, without reading the disk, so symlinks are not resolved.
  // Comparing whole components keeps /srv/data2 from counting as inside /srv/data, which a plain
  // string prefix test would accept. Equal paths do count as inside.
  const auto i = inner.lexically_normal();
  const auto o = outer.lexically_normal();
  auto it = i.begin();
  for (auto ot = o.begin(); ot != o.end(); ++ot) {
    if (ot->empty()) continue;  // a trailing separator
    if (it == i.end() || *it != *ot) return false;
    ++it;
  }
  return true;
}

}  // namespace

std::expected<ZoneManagerOpening, CliError> prepare_zone_manager_opening(const CommonArgs& args,
                                                                         const EnvLookup& env,
                                                                         const OpeningOptions& options) {
  ZoneManagerOpening o;
  std::error_code ec;
  // Checked before the directory is created, so a mistyped --data-dir is refused without leaving
  // an empty directory behind. If the existence check itself fails, it answers false and the
  // certificate counts as missing.
  if (!args.no_tls && !options.may_create_ca && !fs::exists(args.data_dir / "tls" / "ca.pem", ec)) {
    return std::unexpected(CliError{
        "no cluster certificate in " + (args.data_dir / "tls").string() +
            ": this data directory belongs to no cluster node (only a founding boot creates a cluster CA). Check "
            "--data-dir, or start the daemon there first (founding, or joining with --token), or pass --no-tls for "
            "a plaintext node",
        {}});
  }
  // A directory that is already there is no error, and the call resets ec, so nothing left over
  // from the check above is taken for a failure.
  fs::create_directories(args.data_dir, ec);
  if (ec) {
    return std::unexpected(CliError{"create data dir " + args.data_dir.string(), {ec.message()}});
  }
  o.hostname = resolve_hostname(args.hostname);
  o.data_dir = args.data_dir.string();
  if (!wire::is_valid_utf8(o.data_dir)) {
    return std::unexpected(CliError{"data_dir must be UTF-8", {}});
  }
  auto id = raft::read_or_mint_node_id(args.data_dir);
  if (!id) return std::unexpected(CliError{"read_or_mint_node_id: " + id.error(), {}});
  o.node_id = *id;
  const bool tls_on = !args.no_tls;
  if (tls_on) {
    // A view into args, which outlives the bootstrap call; no string is copied.
    std::optional<std::string_view> advertise;
    if (args.advertise_addr) advertise = *args.advertise_addr;
    auto tls = raft::transport::bootstrap_tls(args.data_dir, "root", o.hostname, o.node_id, advertise);
    if (!tls) return std::unexpected(CliError{"TLS bootstrap failed: " + tls.error(), {}});
    o.tls = std::move(*tls);
  } else {
    log()->warn("TLS disabled (--no-tls / TORVI_NO_TLS); plaintext gRPC");
  }
  auto peers = tp::PeerAddress::parse_peer_list_operator(args.peers, tls_on);
  if (!peers) {
    return std::unexpected(CliError{"--peers/TORVI_PEERS parse: " + peers.error().to_string(), {}});
  }
  o.peers = std::move(*peers);
  std::vector<std::string> targets;
  for (const auto& p : o.peers) targets.push_back(p.grpc_target());

  o.identity_dir = identity_dir_of(args);
  if (begins_with(o.identity_dir, args.data_dir)) {
    log()->warn(
        "identity_dir lives under data_dir — cache-loss cleaners that remove data_dir will also "
        "destroy identity; consider --identity-dir <outside-data-dir> identity_dir={} data_dir={}",
        o.identity_dir.string(), args.data_dir.string());
  }
  // The loaded value is dropped: this read only lets a failing load end the opening under its own
  // message. The update below hands its callback an identity of its own, and the merge must build
  // on that one.
  if (auto loaded = raft::identity::load(o.identity_dir); !loaded) {
    return std::unexpected(CliError{"identity load: " + loaded.error(), {}});
  }
  // Through the process-wide identity lock, like every other writer of the file.
  auto merged = raft::identity::update(
      o.identity_dir, [&](const raft::identity::Identity& loaded) {
        return raft::identity::persist_peers(o.identity_dir, loaded, targets);
      });
  if (!merged) return std::unexpected(CliError{"identity persist_peers: " + merged.error(), {}});
  // From here the merged list decides the addresses, so a peer recorded by an earlier start still
  // counts when --peers is empty. The peers field keeps only what the operator passed this time.
  o.identity_peers = merged->peers;
  o.identity_zones = merged->zones;

  std::string joined;
  for (std::size_t i = 0; i < o.identity_peers.size(); ++i) {
    joined += (i ? "," : "") + o.identity_peers[i];
  }
  auto effective = tp::PeerAddress::parse_peer_list_operator(joined, tls_on);
  if (!effective) {
    return std::unexpected(CliError{"identity peers parse: " + effective.error().to_string(), {}});
  }
  o.bind_addr = effective_bind_addr(args);
  // The self address takes its port from the bind address; 2126 is used when no port can be read
  // from it.
  const std::uint16_t port = port_of(o.bind_addr).value_or(2126);
  // The address is judged against the merged peers, so a non-loopback peer stored earlier can get
  // a loopback advertise address refused even if --peers names none now.
  auto self = resolve_self_address(args.advertise_addr, o.hostname, port,
                                   has_non_loopback_peer(*effective), effective->size(), env);
  if (!self) return std::unexpected(self.error());
  o.self_address = std::move(*self);
  for (const auto& p : raft::peers_excluding_self(*effective, o.self_address)) {
    o.peer_book.push_back(std::to_string(p.node_id) + "@" + p.grpc_target());
  }
  return o;
}

}  // namespace torvi::profile::cluster

#include "raft/zone_manager.h"

namespace torvi::profile::cluster {

namespace {

// Forwards to the manager and keeps no state besides its share of it. That share keeps the manager
// alive, so whoever wants the manager destroyed must release the view too.
class ZoneManagerView final : public BootZoneManager {
 public:
  explicit ZoneManagerView(std::shared_ptr<raft::ZoneManager> zm) : zm_(std::move(zm)) {}
  std::expected<void, raft::RaftError> mount(const std::string& parent, const std::string& path,
                                             const std::string& target, bool links) override {
    return zm_->mount(parent, path, target, links);
  }
  std::expected<bool, raft::RaftError> apply_topology(const std::string& parent) override {
    return zm_->apply_topology(parent);
  }
  std::expected<void, raft::RaftError> bootstrap_static(std::vector<std::string> zones,
                                                        std::vector<std::string> seeds,
                                                        MountMap mounts) override {
    return zm_->bootstrap_static(zones, std::move(seeds), mounts);
  }
  std::expected<std::uint64_t, raft::RaftError> share_subtree_core(
      const std::string& parent, const std::string& prefix, const std::string& target) override {
    return zm_->share_subtree_core(parent, prefix, target);
  }
  MountMap pending_mounts() override { return zm_->pending_mounts(); }
  bool has_zone(const std::string& zone_id) override { return zm_->get_zone(zone_id) != nullptr; }
  std::expected<bool, raft::RaftError> mounted(const MountMap& mounts, const std::string& path,
                                               const std::string& zone) override {
    // The interface has no parameter for the last argument, so it is fixed to "root" here.
    return zm_->mounted(mounts, path, zone, "root");
  }
  void shutdown() override { zm_->shutdown(); }

 private:
  std::shared_ptr<raft::ZoneManager> zm_;
};

}  // namespace

std::shared_ptr<BootZoneManager> boot_zone_manager(std::shared_ptr<raft::ZoneManager> zm) {
  return std::make_shared<ZoneManagerView>(std::move(zm));
}

std::expected<OpenedZoneManager, CliError> open_zone_manager(
    const CommonArgs& args,
    std::optional<std::function<void(::torvi::transport::RouteTable&)>> extra_routes,
    std::optional<std::vector<std::string>> startup_zones, const EnvLookup& env, const OpeningOptions& options) {
  auto o = prepare_zone_manager_opening(args, env, options);
  if (!o) return std::unexpected(o.error());
  if (options.serve_on) o->bind_addr = *options.serve_on;
  std::optional<raft::TlsFilePaths> tls;
  if (o->tls) tls = raft::TlsFilePaths{o->tls->node_cert_path, o->tls->node_key_path, o->tls->ca_cert_path};
  raft::ZoneManagerTuning tuning;
  tuning.identity_dir = o->identity_dir;
  tuning.on_zone_opening = options.on_zone_opening;
  // The tuning keeps its default store opener unless log_fault_opener returns one for the
  // environment's value.
  if (auto opener = log_fault_opener(env(kLogFaultDirEnv))) tuning.store_opener = std::move(*opener);
  std::optional<raft::ExtraServiceRoutes> routes;
  if (extra_routes) routes = std::move(*extra_routes);
  auto zm = raft::ZoneManager::with_node_id_opts(o->hostname, o->node_id, o->data_dir, o->peer_book,
                                                 o->bind_addr, std::move(tls), o->self_address,
                                                 std::move(routes), std::move(startup_zones),
                                                 std::move(tuning));
  if (!zm) {
    return std::unexpected(CliError{"ZoneManager::with_node_id: " + zm.error().to_string(), {}});
  }
  // identity_zones was read before the manager started, so it shows the zones as they stood before
  // the command; run_share and run_join pass it to their undo steps.
  return OpenedZoneManager{o->self_address, o->peers, o->identity_peers, o->identity_zones,
                           std::move(*zm), o->node_id};
}

}  // namespace torvi::profile::cluster
