#include "profiles/cluster/daemon.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <netinet/in.h>
#include <poll.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <system_error>
#include <thread>

#include "a2a/foreign_containment.h"
#include "auth/provider.h"
#include "auth/record.h"
#include "auth/slot_store.h"
#include "backends/provider.h"
#include "backends/storage/path_local.h"
#include "kernel/kernel/kernel.h"
#include "kernel/kernel/peer_runtime.h"
#include "lib/rt/runtime.h"
#include "lib/transport_primitives/bind_probe.h"
#include "lib/transport_primitives/server_limits.h"
#include "lib/wire/utf8.h"
#include "profiles/cluster/boot_hooks.h"
#include "profiles/cluster/credentials.h"
#include "profiles/cluster/address_publish.h"
#include "profiles/cluster/crl_loop.h"
#include "profiles/cluster/boot_leftovers.h"
#include "profiles/cluster/data_dir_lock.h"
#include "profiles/cluster/endpoints.h"
#include "profiles/cluster/logging.h"
#include "profiles/cluster/minters.h"
#include "profiles/cluster/mount_driver.h"
#include "profiles/cluster/self_address.h"
#include "profiles/cluster/text.h"
#include "profiles/cluster/topology_guards.h"
#include "profiles/cluster/zm_opening.h"
#include "raft/control_state_store.h"
#include "raft/distributed_coordinator.h"
#include "raft/raft/node.h"
#include "raft/raft/zone_registry.h"
#include "raft/transport/crl.h"
#include "raft/transport/server.h"
#include "raft/transport/zone_transport_service.h"
#include "raft/zone_bringup.h"
#include "raft/zone_handle.h"
#include "raft/zone_manager.h"
#include "raft/content_reclaim.h"
#include "raft/zone_stream_observers.h"
#include "transport/auth.h"
#include "transport/federation.h"
#include "transport/grpc/data_plane_ready.h"
#include "transport/grpc/lock_checks.h"
#include "transport/grpc/unary_call.h"
#include "transport/grpc/vfs_service.h"
#include "transport/grpc_plugin_proxy.h"
#include "transport/peer_blob.h"
#include "transport/transport_observer.h"

namespace torvi::profile::cluster {

namespace {

constexpr std::size_t kMaxMessageBytes = 67108864;
// A stop takes at most kStopLimit from the signal to the end of the process: the zone manager's drain
// and the release of the big objects share kDrainLimit, and a watchdog ends the process at the limit
// whatever is still running.
constexpr auto kStopLimit = std::chrono::milliseconds(9500);
constexpr auto kDrainLimit = std::chrono::seconds(8);

std::string_view trim(std::string_view s) { return trim_ws(s); }

CliError error_with_cause(std::string message, std::string cause) {
  return CliError{std::move(message), {std::move(cause)}};
}

std::shared_ptr<spdlog::logger> log() { return logging::logger("torvi_cluster"); }
// The lines an operator sees at the default level: start, ready, enrollment, shut-down.
std::shared_ptr<spdlog::logger> op_log() { return logging::logger("torvid_cluster"); }

// Content keys queued for giving back, kept across a stop (see raft::ContentReclaim).
constexpr std::string_view kReclaimQueueFile = "content-reclaim-queue";

raft::ContentReclaim::Options content_reclaim_options(const std::filesystem::path& data_dir) {
  raft::ContentReclaim::Options o;
  o.queue_file = data_dir / kReclaimQueueFile;
  const char* v = std::getenv("TORVI_CONTENT_GRACE_SECS");
  auto grace = content_grace_from(v ? std::optional<std::string_view>(v) : std::nullopt);
  o.grace = grace.grace;
  if (grace.warning) log()->warn("{}", *grace.warning);
  return o;
}

// ---- shut-down signals ----
// The handler only writes the signal number to a pipe; the boot reads it. Once shut-down has
// begun, a further signal ends the process at once.
int g_signal_pipe[2] = {-1, -1};
std::atomic<bool> g_shutting_down{false};
// Posted by the first signal: the stop watchdog counts the time limit from it, also when the
// signal comes while the boot is still running and nothing reads the pipe yet.
sem_t g_stop_signalled;

void on_signal(int signo) {
  if (g_shutting_down.load()) std::_Exit(128 + signo);
  const unsigned char b = static_cast<unsigned char>(signo);
  const int saved = errno;
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &b, 1);
  ::sem_post(&g_stop_signalled);
  errno = saved;
}

std::expected<void, CliError> install_signal_handlers() {
  if (g_signal_pipe[0] < 0) {
    if (::pipe(g_signal_pipe) != 0) {
      return std::unexpected(
          error_with_cause("install SIGTERM handler", std::strerror(errno)));
    }
    ::sem_init(&g_stop_signalled, 0, 0);
    // A stop ends the process within kStopLimit of the signal, whatever still runs then.
    std::thread([] {
      while (::sem_wait(&g_stop_signalled) != 0) {
      }
      std::this_thread::sleep_for(kStopLimit);
      op_log()->warn("stop exceeded {}ms — forcing exit", kStopLimit.count());
      logging::flush_and_stop(std::chrono::milliseconds(300));
      std::_Exit(0);
    }).detach();
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  ::sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &sa, nullptr) != 0 || ::sigaction(SIGINT, &sa, nullptr) != 0) {
    return std::unexpected(error_with_cause("install SIGTERM handler", std::strerror(errno)));
  }
  // A write to a pipe whose reader is gone (an agent's child that exited) is an error for the
  // writer to handle, not a reason for the daemon to die.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  return {};
}

// Blocks until SIGTERM or SIGINT; logs which one came.
void wait_for_shutdown() {
  for (;;) {
    pollfd p{g_signal_pipe[0], POLLIN, 0};
    const int r = ::poll(&p, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    unsigned char b = 0;
    const auto n = ::read(g_signal_pipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n == 1 && b == SIGINT) {
      op_log()->info("Received Ctrl+C");
      return;
    }
    if (n == 1 && b == SIGTERM) {
      op_log()->info("Received SIGTERM");
      return;
    }
    if (r < 0 || n <= 0) {
      op_log()->info("Received Ctrl+C");
      return;
    }
  }
}

// A taken port must give a plain error rather than gRPC's start-up failure; the server itself is
// built without SO_REUSEPORT so it cannot share the port with another daemon either.
std::expected<void, CliError> probe_bind(const std::string& bind) {
  if (!port_of(bind)) return std::unexpected(CliError{"invalid bind address " + bind, {}});
  if (auto ok = transport_primitives::probe_tcp_bind(bind); !ok) {
    return std::unexpected(error_with_cause("bind " + bind, std::strerror(ok.error().value())));
  }
  return {};
}

// What the node server needs to serve, checked as the opening of the zone manager will: the bind
// address is free, and the advertised address is one the peers can dial.
std::expected<void, CliError> check_serving_before_enrolling(const CommonArgs& args,
                                                             const std::string& hostname,
                                                             const std::string& bind) {
  if (auto ok = probe_bind(bind); !ok) return ok;
  auto peers = transport_primitives::PeerAddress::parse_peer_list_operator(args.peers, true);
  if (!peers) return {};  // the enrollment reports an unreadable --peers before it sends anything
  auto self = resolve_self_address(args.advertise_addr, hostname, port_of(bind).value_or(2126),
                                   has_non_loopback_peer(*peers), peers->size(), process_env_utf8);
  if (!self) return std::unexpected(self.error());
  return {};
}

bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::filesystem::path normalized(const std::filesystem::path& p) {
  std::error_code ec;
  auto abs = std::filesystem::weakly_canonical(std::filesystem::absolute(p, ec), ec);
  if (ec) abs = std::filesystem::absolute(p, ec).lexically_normal();
  std::string s = abs.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return std::filesystem::path(s);
}

}  // namespace

std::filesystem::path root_fs_path(const CommonArgs& args) {
  if (args.root_path) return *args.root_path;
  return args.data_dir / "fs";
}

std::expected<void, CliError> check_root_fs_path(const std::filesystem::path& root,
                                                 const std::filesystem::path& data_dir) {
  const auto r = normalized(root);
  const auto d = normalized(data_dir);
  const auto fs = normalized(data_dir / "fs");
  if (is_within(d, r)) {
    return std::unexpected(CliError{
        "root path " + root.string() + " holds the data directory " + data_dir.string() +
            ": the daemon's own state would be served at \"/\"; choose a directory of its own",
        {}});
  }
  if (is_within(r, d) && !is_within(r, fs)) {
    return std::unexpected(CliError{
        "root path " + root.string() + " lies inside the data directory " + data_dir.string() +
            " beside the daemon's own state; use " + fs.string() +
            " or a directory outside the data directory",
        {}});
  }
  return {};
}

std::string resolve_hostname(const std::optional<std::string>& given) {
  if (given) return *given;
  utsname u{};
  if (::uname(&u) != 0) return {};
  return wire::to_lossy_utf8(u.nodename);
}

std::expected<void, CliError> check_joiner_credentials(const CommonArgs& args) {
  if (args.no_tls || !peers_non_empty(args.peers) || (args.token && !trim(*args.token).empty())) return {};
  const auto tls = args.data_dir / "tls";
  std::error_code ec;
  if (std::filesystem::exists(tls / "ca.pem", ec) || std::filesystem::exists(tls / "node.pem", ec)) return {};
  return std::unexpected(CliError{
      "this node is told to join (--peers " + std::string(trim(args.peers)) +
          ") but holds no cluster certificate (none in " + tls.string() +
          ") and no --token was given: a joining node needs --token <join token> (mint one on the founder with "
          "`torvid-cluster enroll-token --data-dir <founder data dir>`), or a certificate fetched beforehand with "
          "`torvid-cluster enroll <FOUNDER:PORT> <token> --data-dir " +
          args.data_dir.string() + "`. Nothing was written.",
      {}});
}

bool is_loopback_bind(std::string_view bind) {
  std::string host(bind);
  const auto colon = host.rfind(':');
  // A bracketed IPv6 address with a port, or an IPv4 address with one.
  if (colon != std::string::npos && port_of(bind)) {
    std::string h = host.substr(0, colon);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
      in6_addr a6{};
      if (::inet_pton(AF_INET6, h.substr(1, h.size() - 2).c_str(), &a6) == 1) {
        return IN6_IS_ADDR_LOOPBACK(&a6);
      }
    } else {
      in_addr a4{};
      if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) {
        return (ntohl(a4.s_addr) >> 24) == 127;
      }
    }
  }
  in_addr a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  std::string h = colon == std::string::npos ? host : host.substr(0, colon);
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.erase(0, 1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.pop_back();
  return h == "localhost" || h == "localhost.";
}

std::optional<std::string> effective_api_key_secret(const std::filesystem::path& tls_dir,
                                                    const char* env) {
  std::ifstream in(tls_dir / "api-key-secret", std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();  // trim() answers a view into it: keep it alive
    const auto t = trim(text);
    if (!t.empty()) return std::string(t);
  }
  if (env && *env) return std::string(env);
  return std::nullopt;
}

std::expected<AuthPosture, CliError> auth_posture(const CommonArgs& args,
                                                  const char* secret_env) {
  const std::string bind = effective_bind_addr(args);
  if (effective_api_key_secret(args.data_dir / "tls", secret_env)) return AuthPosture::ApiKeys;
  if (is_loopback_bind(bind)) {
    logging::logger("torvi_cluster::auth_posture")
        ->warn(
            "serving WITHOUT authentication — every caller, including one with no token, is a "
            "system admin on this node's VFS. Legal here only because the bind is loopback. Set "
            "TORVI_API_KEY_SECRET to authenticate callers. bind={}",
            bind);
    return AuthPosture::NoAuth;
  }
  if (!args.no_tls) return AuthPosture::CertIdentityOnly;
  if (!args.insecure_no_auth) {
    return std::unexpected(CliError{
        "refusing to start: this daemon would serve an UNAUTHENTICATED gRPC socket on " + bind +
            ", which is not loopback.\n\nAnything that can route to that address would be a "
            "system admin on this node's VFS — no token required. Pick one:\n\n  · authenticate "
            "callers — set TORVI_API_KEY_SECRET and mint keys with `torvid-cluster auth mint` "
            "(recommended);\n  · authenticate peers — drop --no-tls so mTLS verifies client "
            "certificates;\n  · bind to loopback — --bind-addr 127.0.0.1:<port>, if the only "
            "callers are on this host;\n  · accept the exposure — pass --insecure-no-auth (or "
            "TORVI_INSECURE_NO_AUTH=1). Appropriate for a CI / docker-compose cluster that is "
            "already wide open; never for anything holding real data.",
        {}});
  }
  logging::logger("torvi_cluster::auth_posture")
      ->warn(
          "SERVING AN UNAUTHENTICATED SOCKET ON A REACHABLE ADDRESS (--insecure-no-auth). Anything "
          "that can route to this address is a system admin on this node's VFS. bind={}",
          bind);
  return AuthPosture::NoAuth;
}

std::expected<std::optional<std::filesystem::path>, CliError> wire_durable_metastore(
    kernel::Kernel& kernel, const std::optional<std::filesystem::path>& option,
    const std::filesystem::path& data_dir) {
  std::filesystem::path target;
  if (!option) {
    target = data_dir / "metastore.vesk";
  } else {
    const std::string raw = option->string();
    // A value that is not UTF-8 is taken byte for byte, untrimmed; it is refused below, once
    // its directory exists, as a path the store cannot name.
    const bool utf8 = wire::is_valid_utf8(raw);
    const auto t = utf8 ? trim(raw) : std::string_view(raw);
    if (t.empty()) {
      return std::unexpected(CliError{
          "metastore path (--metastore-path / TORVI_KERNEL_METASTORE_PATH) is set but empty — "
          "refusing to guess. Set a file path, or the literal 'ephemeral' to explicitly opt into "
          "a non-durable metastore (the namespace will NOT survive restarts).",
          {}});
    }
    if (utf8 && t == "ephemeral") {
      log()->warn(
          "TORVI_KERNEL_METASTORE_PATH=ephemeral — tempfile metastore; the namespace will NOT "
          "survive a restart");
      return std::optional<std::filesystem::path>{};
    }
    const std::filesystem::path p{std::string(t)};
    target = p.is_absolute() ? p : data_dir / p;
  }
  if (target.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) {
      return std::unexpected(error_with_cause(
          "create metastore dir " + target.parent_path().string(), ec.message()));
    }
  }
  if (!wire::is_valid_utf8(target.string())) {
    return std::unexpected(CliError{"metastore path must be UTF-8", {}});
  }
  if (auto r = kernel.set_metastore_path(target); !r) {
    return std::unexpected(CliError{
        "open durable metastore at " + target.string() + ": " + r.error().to_string(), {}});
  }
  log()->info("durable metastore opened (namespace survives restarts) path={}", target.string());
  return std::optional<std::filesystem::path>{target};
}

namespace {

// Runs an awaitable made by `factory` on the boot's runtime and waits for it on this (non-worker)
// thread. An exception escaping it is the job's failure text.
template <typename F>
auto await_on(const rt::Handle& runtime, F factory)
    -> std::expected<typename std::invoke_result_t<F&>::value_type, std::string> {
  auto fut = runtime.spawn(std::move(factory));
  try {
    if constexpr (std::is_void_v<typename std::invoke_result_t<F&>::value_type>) {
      fut.get();
      return {};
    } else {
      return fut.get();
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown failure"));
  }
}

// Runs `fn` on the runtime's blocking pool and waits for it; an exception is the failure text.
template <typename F>
auto blocking_on(const rt::Handle& runtime, F fn)
    -> std::expected<std::invoke_result_t<F&>, std::string> {
  auto fut = runtime.spawn_blocking(std::move(fn));
  try {
    return fut.get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown failure"));
  }
}

// Holds the VFS service the node server's routes were built with: the routes are built when the
// server starts, on whatever thread starts it, and the service must outlive the server.
struct VfsRoutesHolder {
  std::mutex mu;
  std::shared_ptr<transport::VfsServiceImpl> vfs;
};

// Whether a node id is in the cluster by what is durable: this node's own id, or a voter or
// learner of the configuration a zone hosted here restored from its stores. The peer map is not
// asked: after a restart it knows only the peers that have spoken since.
bool is_cluster_member(raft::ZoneManager& zm, std::uint64_t id) {
  if (id == zm.node_id()) return true;
  const auto& registry = zm.registry();
  for (const auto& zone : registry->resident_zones()) {
    if (auto node = registry->resident_node(zone); node && node->is_member(id).value_or(false)) return true;
    for (const auto& peer : zm.zone_peers(zone)) {
      if (peer.node_id == id) return true;
    }
  }
  return false;
}

// The addresses the zones open here hold for their members now: learned from the members'
// messages and committed with their moves.
std::vector<std::string> committed_member_addresses(const std::shared_ptr<raft::ZoneManager>& zm) {
  std::vector<std::string> out;
  if (!zm) return out;
  const auto& registry = zm->registry();
  for (const auto& zone : registry->resident_zones()) {
    if (auto peers = registry->get_peers(zone)) {
      for (const auto& [_, peer] : *peers) out.emplace_back(without_scheme(peer.grpc_target()));
    }
  }
  return out;
}

// The members the identity file recorded, then the peers this node joined through.
std::vector<std::string> recorded_member_addresses(const std::vector<raft::identity::IdentityZone>& identity_zones,
                                                   const std::vector<std::string>& identity_peers) {
  std::vector<std::string> out;
  for (const auto& zone : identity_zones) {
    for (const auto& m : zone.members) out.emplace_back(without_scheme(m));
  }
  for (const auto& p : identity_peers) out.emplace_back(without_scheme(p));
  return out;
}

// Where this node may find the other members, most current first: the addresses its open zones
// hold now, then the members the identity file recorded, then the peers it joined through. Each
// once.
std::vector<std::string> known_member_addresses(const std::shared_ptr<raft::ZoneManager>& zm,
                                                const std::vector<raft::identity::IdentityZone>& identity_zones,
                                                const std::vector<std::string>& identity_peers) {
  return ca_holder_addresses(committed_member_addresses(zm), recorded_member_addresses(identity_zones, identity_peers),
                             "");
}

// The peers a boot was given: those the identity file recorded, then --peers.
std::vector<std::string> seed_peers_of(const OpenedZoneManager& opened) {
  std::vector<std::string> out = opened.identity_peers;
  for (const auto& p : opened.peers) out.push_back(p.grpc_target());
  return out;
}

// The voters and learners of every zone open here whose configuration is known.
ZoneMemberships hosted_memberships(const std::weak_ptr<raft::ZoneManager>& weak) {
  ZoneMemberships out;
  auto zm = weak.lock();
  if (!zm) return out;
  const auto& registry = zm->registry();
  for (const auto& zone : registry->resident_zones()) {
    auto node = registry->resident_node(zone);
    if (!node) continue;
    std::set<std::uint64_t> ids;
    for (auto id : node->voter_ids()) ids.insert(id);
    for (auto id : node->learner_ids()) ids.insert(id);
    if (!ids.empty()) out.emplace(zone, std::move(ids));
  }
  return out;
}

}  // namespace

ZoneBringUp coordinator_bring_up(std::shared_ptr<raft::ZoneManager> zm,
                                 std::string member_removal_options) {
  return [zm = std::move(zm), member_removal_options = std::move(member_removal_options)](
             const std::string& zone, std::uint64_t node_id, const std::string& self_address,
             const std::vector<PeerAddress>& peers, bool bootstrap,
             std::optional<std::uint32_t> max_attempts,
             bool as_learner) -> std::expected<void, std::string> {
    raft::BringUpOptions options;
    options.member_removal_options = member_removal_options;
    return raft::bootstrap_or_join_zone(zm, zone, node_id, self_address, peers, bootstrap,
                                        max_attempts, as_learner, options);
  };
}

ContentGrace content_grace_from(std::optional<std::string_view> text) {
  ContentGrace out{raft::ContentReclaim::Options{}.grace, std::nullopt};
  if (!text) return out;
  const auto keeping = std::chrono::duration_cast<std::chrono::seconds>(out.grace).count();
  std::uint32_t secs = 0;
  auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), secs);
  if (ec != std::errc() || ptr != text->data() + text->size()) {
    out.warning = fmt::format(
        "TORVI_CONTENT_GRACE_SECS={} is not a number of seconds; keeping {} s", *text, keeping);
    return out;
  }
  if (std::chrono::seconds(secs) < kMinContentGrace) {
    out.grace = kMinContentGrace;
    out.warning = fmt::format(
        "TORVI_CONTENT_GRACE_SECS={} is below the floor of {} s: a write stores its bytes before "
        "its row commits, "
        "which may take the whole proposal wait ({} s) and more, and a shorter grace lets the "
        "sweep remove them; "
        "using {} s",
        *text, kMinContentGrace.count(), kProposalWaitSecs, kMinContentGrace.count());
    return out;
  }
  out.grace = std::chrono::seconds(secs);
  return out;
}

CliResult run_daemon(CommonArgs args, BuiltinServices builtin) {
  return run_daemon_with(std::move(args), std::move(builtin), DaemonSeams{});
}

CliResult run_daemon_with(CommonArgs args, BuiltinServices builtin, DaemonSeams seams) {
  auto current = rt::current();
  if (!current) return std::unexpected(CliError{"the daemon must run on the main runtime", {}});
  const rt::Handle runtime = current->handle;
  const auto tls_dir = args.data_dir / "tls";
  transport::disable_lock_order_checks();

  // 1-3: host name, start line, boot facts.
  const std::string hostname = resolve_hostname(args.hostname);
  const std::string bind = effective_bind_addr(args);
  op_log()->info("torvid-cluster starting (daemon mode) hostname={} bind={} data_dir={} tls={}",
                 logging::quoted(hostname), bind, logging::quoted(args.data_dir.string()), !args.no_tls);
  std::error_code ec;
  const bool data_dir_has_root = std::filesystem::exists(args.data_dir / "root" / "raft", ec);
  const bool peers_given = peers_non_empty(args.peers);
  log()->info(
      "boot inputs — see torvi_raft::bootstrap::plan_boot_action for dispatch "
      "peers_non_empty={} data_dir_has_root={}",
      peers_given, data_dir_has_root);

  // 4: declared topology, first pass.
  DeclaredTopology declared = parse_declared_topology(args);
  if (auto ok = validate_declared_zone_ids(declared, data_dir_has_root); !ok) {
    return std::unexpected(ok.error());
  }

  const auto root = root_fs_path(args);
  if (auto ok = check_root_fs_path(root, args.data_dir); !ok) return std::unexpected(ok.error());
  if (auto ok = check_joiner_credentials(args); !ok) return std::unexpected(ok.error());

  // What this boot is about to create, taken back when it fails before it joins. Destroyed
  // after everything below, so the files are closed and the locks let go by then.
  // The identity directory's part is its own: another daemon given the same identity directory
  // may create it between this note and this boot's lock on it, and only the daemon that holds
  // that lock may take back what is there.
  const auto identity_dir = identity_dir_of(args);
  BootLeftovers identity_leftovers(
      {identity_dir, identity_dir / "identity.json", identity_dir / kIdentityLockFile});
  std::vector<std::filesystem::path> made{args.data_dir, args.data_dir / kDaemonLockFile,
                                          args.data_dir / kReclaimQueueFile};
  if (!args.metastore_path) made.push_back(args.data_dir / "metastore.vesk");
  BootLeftovers leftovers(std::move(made));
  if (seams.after_noting) seams.after_noting();

  // One daemon per data directory; the lock also tells the commands where this one serves.
  std::optional<std::string> advertised;
  if (args.advertise_addr && !trim(*args.advertise_addr).empty())
    advertised = std::string(trim(*args.advertise_addr));
  auto held = DataDirLock::acquire(args.data_dir, bind, advertised);
  if (!held) return std::unexpected(held.error());
  DataDirLock data_dir_lock = std::move(*held);
  leftovers.arm();
  auto identity_held = DataDirLock::acquire_identity(identity_dir, args.data_dir);
  if (!identity_held) return std::unexpected(identity_held.error());
  DataDirLock identity_lock = std::move(*identity_held);
  identity_leftovers.arm();

  // 5: automatic enrollment with a join token. A token enrolls one node once: a boot that could
  // not serve afterwards (a taken port, an address peers cannot dial) is refused before it.
  if (args.token && !args.no_tls && peers_given) {
    if (auto ok = check_serving_before_enrolling(args, hostname, bind); !ok)
      return std::unexpected(ok.error());
    auto enrolled = blocking_on(runtime, [&args] { return auto_enroll(args); });
    if (!enrolled) return std::unexpected(CliError{"auto-enroll task panicked", {enrolled.error()}});
    if (!*enrolled) return std::unexpected(enrolled->error());
  }

  // 6: the builder of new mounts' backends (Setattr of a DT_MOUNT), set once per process.
  if (!kernel::set_object_store_provider(std::make_shared<backends::DefaultObjectStoreProvider>())) {
    log()->warn("ObjectStoreProvider already registered");
  }

  // 7-8: the kernel and its durable namespace.
  std::shared_ptr<kernel::Kernel> kernel = kernel::Kernel::create();
  if (auto r = wire_durable_metastore(*kernel, args.metastore_path, args.data_dir); !r) {
    return std::unexpected(r.error());
  }

  // 9: federation cache.
  const auto cache_dir = args.data_dir / "federation-cache";
  std::filesystem::create_directories(cache_dir, ec);
  if (ec) {
    return std::unexpected(
        error_with_cause("create federation cache dir " + cache_dir.string(), ec.message()));
  }
  auto cache = backends::PathLocalBackend::create(cache_dir, false);
  if (!cache) {
    return std::unexpected(error_with_cause("PathLocalBackend init at " + cache_dir.string(),
                                            cache.error().to_string()));
  }
  kernel->set_federation_cache(*cache);
  log()->info("federation cache wired federation_cache_root={}", cache_dir.string());

  // 10: the host directory at "/".
  std::filesystem::create_directories(root, ec);
  if (ec) {
    return std::unexpected(
        error_with_cause("create cluster root mount dir " + root.string(), ec.message()));
  }
  auto root_backend = backends::PathLocalBackend::create(root, false);
  if (!root_backend) {
    return std::unexpected(error_with_cause("PathLocalBackend init at " + root.string(),
                                            root_backend.error().to_string()));
  }
  {
    kernel::SetattrRequest req;
    req.path = "/";
    req.entry_type = kernel::DT_MOUNT;
    req.backend_name = "local";
    req.io_profile = "memory";
    req.zone_id = "root";
    req.backend = *root_backend;
    if (auto r = kernel->sys_setattr(std::move(req)); !r) {
      return std::unexpected(CliError{"mount / via path_local: " + r.error().to_string(), {}});
    }
  }
  log()->info("mounted host-fs at \"/\" via PathLocalBackend root_fs={}", root.string());
  // A crash or power loss between a file's content and its row is mended before serving.
  if (auto fixed = kernel->reconcile_mount_rows("/", "root"); fixed > 0) {
    log()->warn("rows repaired to follow the host files at \"/\" count={}", fixed);
  }

  // 11: plugins.
  if (args.plugin_dir) {
    const std::string dir = args.plugin_dir->string();
    auto loaded = kernel->load_plugin_dir(dir);
    if (!loaded) {
      return std::unexpected(CliError{"--plugin-dir " + dir + " load failed: " + loaded.error(), {}});
    }
    if (!loaded->empty()) {
      std::string names = "[";
      for (std::size_t i = 0; i < loaded->size(); ++i) {
        names += (i ? ", \"" : "\"") + (*loaded)[i] + "\"";
      }
      names += "]";
      log()->info("plugins loaded from --plugin-dir count={} names={} dir={}", loaded->size(),
                  names, dir);
    }
  }

  // 12: the API-key secret, after the node id and TLS material exist.
  if (!args.no_tls) {
    if (auto ok = provision_boot_secret(args, hostname, process_env_utf8("TORVI_API_KEY_SECRET"));
        !ok) {
      return std::unexpected(ok.error());
    }
  }

  // 13: authentication posture and provider.
  auto posture = auth_posture(args, std::getenv("TORVI_API_KEY_SECRET"));
  if (!posture) return std::unexpected(posture.error());
  std::shared_ptr<auth::ApiKeyAuthProvider> api_keys;
  std::shared_ptr<transport::AuthProvider> auth;
  switch (*posture) {
    case AuthPosture::ApiKeys: {
      const auto secret = effective_api_key_secret(tls_dir, std::getenv("TORVI_API_KEY_SECRET"));
      api_keys = auth::ApiKeyAuthProvider::create(auth::KernelSlotStore::new_arc(kernel),
                                                  secret.value_or(std::string()));
      auth = api_keys;
      break;
    }
    case AuthPosture::CertIdentityOnly:
      api_keys = auth::ApiKeyAuthProvider::cert_identity_only();
      auth = api_keys;
      log()->info(
          "certificate identity plane armed (mTLS is the credential plane; no {} policy)"
          "                  — a verified peer authenticates as its cert's SAN",
          auth::kApiKeyPrefix);
      break;
    case AuthPosture::NoAuth:
      auth = std::make_shared<transport::NoAuth>();
      break;
  }
  // Revocations hold from the first call this node serves: the CA holder's own list, or the
  // newest this node verified, whether or not the CA holder answers now. One it cannot use is
  // asked for again from the members before the node serves (step 18).
  auto crl_state = std::make_shared<CrlRefreshState>();
  KeptCrl kept_crl = KeptCrl::None;
  if (api_keys && !args.no_tls) {
    if (holds_cluster_ca(tls_dir)) {
      (void)api_keys->set_revoked_serials(
          raft::transport::read_revoked_serials(raft::transport::revoked_serials_path(args.data_dir)), 0);
    } else {
      kept_crl = install_stored_crl(args.data_dir, *api_keys, *crl_state);
    }
  }

  // 14-16: verifier slot, readiness gate, VFS and plugin routes (built when the node server
  // starts, as routes beside the zone services).
  auto verifier_slot = std::make_shared<transport::VerifierSlot>();
  auto gate = transport::DataPlaneReady::pending();
  auto holder = std::make_shared<VfsRoutesHolder>();
  auto plugin_endpoints = kernel->plugin_grpc_endpoints();
  if (!plugin_endpoints.empty()) {
    log()->info("merging plugin gRPC endpoints into VFS Routes count={}", plugin_endpoints.size());
  }
  std::function<void(transport::RouteTable&)> extra_routes =
      [holder, kernel, auth, verifier_slot, gate, runtime,
       plugin_endpoints](transport::RouteTable& routes) mutable {
        transport::VfsServiceOptions vfs_options;
        vfs_options.max_message_bytes = kMaxMessageBytes;
        auto vfs = transport::build_vfs_routes(routes, kernel, auth, verifier_slot, gate,
                                               version_text(), runtime, vfs_options);
        transport::grpc_plugin_proxy::extend_routes_with_plugin_endpoints(
            routes, std::move(plugin_endpoints), vfs);
        std::lock_guard lock(holder->mu);
        holder->vfs = std::move(vfs);
      };

  // 17: the zone manager and its node server. A taken port is a plain error first.
  if (auto ok = install_signal_handlers(); !ok) return std::unexpected(ok.error());
  if (auto ok = probe_bind(bind); !ok) return std::unexpected(ok.error());
  // The giving back of file content no row names any more hears every zone from its opening
  // on: an overwrite applied while this node catches up after a restart displaces bytes too.
  // What it hears waits until the node is wired (step 27).
  auto reclaim = raft::ContentReclaim::start_held(kernel, content_reclaim_options(args.data_dir));
  OpeningOptions opening;
  opening.on_zone_opening = [weak = std::weak_ptr<raft::ContentReclaim>(reclaim)](
                                const std::string& zone_id, const raft::ZoneNode& zone) {
    if (auto r = weak.lock()) r->watch(zone_id, zone);
  };
  auto opened = open_zone_manager(args, std::move(extra_routes), std::nullopt, process_env_utf8, opening);
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<raft::ZoneManager> zm = opened->zone_manager;
  const rt::Handle zone_runtime = zm->runtime_handle();
  log()->info("VFS gRPC routes served on the node server addr={} tls={}", bind, !args.no_tls);
  if (auto warning =
          unadvertised_warning(args.advertise_addr, bind, opened->self_address, !args.no_tls)) {
    op_log()->warn("{}", *warning);
  }

  // From here the zone manager runs: every early return drains it first.
  struct ZoneManagerStop {
    std::shared_ptr<raft::ZoneManager> zm;
    bool armed = true;
    ~ZoneManagerStop() {
      if (armed && zm) zm->shutdown();
    }
  } stop_on_error{zm};

  // 18: client-certificate trust, CA-holder agent minting, enrollment listener, CRL loop.
  const auto verifier = zm->foreign_ca_verifier();
  if (verifier) {
    if (!verifier_slot->set(verifier)) {
      log()->warn("foreign-CA verifier slot was already filled; keeping the first");
    }
    a2a::install_foreign_agent_containment(kernel);
  }
  auto listener = start_enrollment_listener(
      args, [weak = std::weak_ptr<raft::ZoneManager>(zm)](std::uint64_t id) {
        auto z = weak.lock();
        return z && is_cluster_member(*z, id);
      });
  if (!listener) return std::unexpected(listener.error());
  std::unique_ptr<raft::transport::EnrollmentListener> enrollment = std::move(*listener);

  auto crl_stop = std::make_shared<TaskStop>(zone_runtime.executor());
  if (api_keys) {
    // The zone services ask the same revoked set as the VFS service, on every call.
    zm->revocation_slot()->set(std::make_shared<raft::RevocationCheck>(
        [weak = std::weak_ptr<auth::ApiKeyAuthProvider>(api_keys)](const std::vector<std::uint8_t>& serial) {
          auto provider = weak.lock();
          return provider && provider->is_revoked(serial);
        }));
    const bool ca_holder = holds_cluster_ca(tls_dir) && !args.no_tls;
    if (ca_holder) {
      zm->node_cert_seen_slot()->set(
          std::make_shared<raft::NodeCertSeen>(unrecorded_node_cert_recorder(tls_dir, zm->registry()->node_id())));
    }
    CrlSource source;
    source.data_dir = args.data_dir;
    source.ca_holder = ca_holder;
    // A joiner resumed without --peers still follows the CA holder it joined through.
    source.endpoint = crl_endpoint_for(founder_peers(args), args.no_tls, ca_holder);
    if (ca_holder) {
      // Every membership change is heard as it is applied (a node may join and leave between
      // two passes); each pass also looks at the zones as they stand.
      source.departed = std::make_shared<DepartedNodes>();
      source.memberships = [weak = std::weak_ptr<raft::ZoneManager>(zm)] { return hosted_memberships(weak); };
      // Each zone's members as it opens, before it applies a change: a node removed before the
      // loop's first pass (right after a restart) would otherwise leave a zone never seen with it.
      source.departed->seed(source.memberships());
      zm->registry()->add_on_materialized([departed = source.departed](const std::string& zone,
                                                                       const raft::ZoneNode& node) {
        if (!node) return;
        std::set<std::uint64_t> ids;
        for (auto id : node->voter_ids()) ids.insert(id);
        for (auto id : node->learner_ids()) ids.insert(id);
        if (!ids.empty()) departed->seed({{zone, std::move(ids)}});
      });
      zm->registry()->add_on_membership(
          [departed = source.departed](const std::string& zone, const consensus::ConfState& conf) {
            std::set<std::uint64_t> ids(conf.voters.begin(), conf.voters.end());
            ids.insert(conf.voters_outgoing.begin(), conf.voters_outgoing.end());
            ids.insert(conf.learners.begin(), conf.learners.end());
            ids.insert(conf.learners_next.begin(), conf.learners_next.end());
            departed->observe({{zone, std::move(ids)}});
          });
    }
    source.state = crl_state;
    if (!ca_holder && !args.no_tls) {
      // Found as the operator commands find the CA holder: every member where the zones hold it now.
      auto addresses = [weak = std::weak_ptr<raft::ZoneManager>(zm), identity_zones = opened->identity_zones,
                        identity_peers = seed_peers_of(*opened), self = opened->self_address] {
        return ca_holder_addresses(committed_member_addresses(weak.lock()),
                                   recorded_member_addresses(identity_zones, identity_peers), without_scheme(self));
      };
      source.candidates = [addresses] { return enrollment_candidates(addresses()); };
      source.members = addresses;
    }
    if (!args.no_tls) {
      // Every member passes on the list it holds to the other members; the CA holder signs its own.
      auto served = std::make_shared<raft::CrlServer>();
      served->is_member = [weak = std::weak_ptr<raft::ZoneManager>(zm)](std::uint64_t id) {
        auto z = weak.lock();
        return z && is_cluster_member(*z, id);
      };
      served->list = [data_dir = args.data_dir, ca_holder, state = crl_state] {
        return served_crl(data_dir, ca_holder, *state);
      };
      zm->crl_server_slot()->set(std::move(served));
    }
    if (seams.crl_period) source.period = *seams.crl_period;
    if (kept_crl == KeptCrl::Unusable) {
      // Not one client call before the members were asked for the newest list.
      auto first = zone_runtime.spawn([source, api_keys]() { return crl_refresh_pass(source, api_keys); });
      if (first.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        log()->error("the members did not answer for the revocation list within 60 s; serving without it");
      }
    }
    zone_runtime.spawn([source, api_keys, crl_stop]() {
      return crl_refresh_loop(source, api_keys, crl_stop);
    });
  }

  // A node back at another address has its zones commit it, through whichever member answers,
  // while the boot goes on: two members that both moved find each other only that way.
  auto publish_stop = std::make_shared<TaskStop>(zone_runtime.executor());
  if (auto moved = zones_moved_from(opened->identity_zones, opened->self_address); !moved.empty()) {
    AddressPublication publication;
    publication.node_id = opened->node_id;
    publication.self_address = opened->self_address;
    publication.tls = zm->registry()->tls_config();
    publication.zones = std::move(moved);
    publication.targets = [weak = std::weak_ptr<raft::ZoneManager>(zm), identity_zones = opened->identity_zones,
                           identity_peers = seed_peers_of(*opened)](const std::string&) {
      return known_member_addresses(weak.lock(), identity_zones, identity_peers);
    };
    log()->info("this node was last recorded at another address; publishing the new one zones={} self_address={}",
                publication.zones.size(), opened->self_address);
    zone_runtime.spawn([publication, publish_stop]() { return publish_moved_address(publication, publish_stop); });
  }

  // 19: declared topology, second pass, the boot plan and its arms. From here the node may become
  // a member of the cluster's zones: what it holds then is no longer this boot's alone to take.
  leftovers.disarm();
  identity_leftovers.disarm();
  if (auto ok = check_declared_topology_guards(declared, peers_given, data_dir_has_root,
                                               opened->identity_peers);
      !ok) {
    return std::unexpected(ok.error());
  }
  BootZones zones;
  zones.pool = runtime;
  zones.zm = boot_zone_manager(zm);
  zones.bring_up = seams.bring_up
                       ? *seams.bring_up
                       : coordinator_bring_up(zm, logged_node_command_options(args.data_dir));
  zones.discover = discover_zones_over_grpc(zm->registry()->tls_config());
  zones.node_id = opened->node_id;
  zones.self_address = opened->self_address;
  zones.data_dir = args.data_dir;
  zones.tls_on = !args.no_tls;
  zones.take_back = take_back_failed_joins(zm, identity_dir, opened->identity_zones);
  {
    OpenedPeers peers{opened->peers, opened->identity_peers, opened->identity_zones};
    auto planned = await_on(runtime, [zones, declared, peers, data_dir_has_root]() {
      return run_boot_plan(zones, declared, peers, data_dir_has_root);
    });
    if (!planned) return std::unexpected(CliError{"boot plan task panicked: " + planned.error(), {}});
    if (!*planned) return std::unexpected(planned->error());
  }

  // 20-22: federation client, coordinator, peer blob client.
  const auto cluster_tls = zm->registry()->tls_config();
  // Peer operations are metadata calls that a peer serves from its own replica: a short
  // deadline, so that an unreachable peer costs its caller little.
  auto federation_channel = transport_primitives::peer_channel_options();
  federation_channel.connect_timeout = std::chrono::seconds(2);
  auto federation = std::make_shared<transport::FederationClient>(
      cluster_tls, kernel->peer_runtime().handle(), std::chrono::seconds(2), federation_channel);
  auto coordinator = raft::RaftDistributedCoordinator::create();
  coordinator->install_with_kernel(zm, zone_runtime, opened->self_address, kernel, federation);
  auto blobs = transport::peer_blob::install(*kernel);
  if (cluster_tls && blobs) {
    blobs->install_tls(cluster_tls->ca_pem, cluster_tls->cert_pem, cluster_tls->key_pem);
    log()->info("peer-blob client armed with cluster mTLS (ReadBlob over TLS)");
  }

  // 23: the credential-store zone, its key store, the minters and the cache hook.
  std::string credential_zone = "root";
  std::optional<std::string> api_key_secret;
  if (!args.no_tls) {
    credential_zone = "__control__";
    const bool founder = holds_cluster_ca(tls_dir);
    auto control = await_on(runtime, [zones, peers = opened->peers, founder]() {
      return bring_up_control_zone(zones, peers, founder);
    });
    if (!control) {
      return std::unexpected(CliError{"control-zone bring-up task panicked: " + control.error(), {}});
    }
    if (!*control) return std::unexpected(control->error());
    api_key_secret = effective_api_key_secret(tls_dir, std::getenv("TORVI_API_KEY_SECRET"));
  }
  // Only the runtime is kept of this first handle: a handle held here would hold the zone's
  // databases open, and the registry could not open the zone again after it stopped.
  rt::Handle credential_runtime;
  if (auto credential = zm->get_zone(credential_zone)) {
    credential_runtime = credential->runtime();
  } else {
    return std::unexpected(CliError{
        "credential-store zone '" + credential_zone +
            "' is not open — cannot bind the auth key store. The control zone is brought up just "
            "above (or `root`, kernel-owned, under --no-tls).",
        {}});
  }
  // The key store, the minters and the hooks follow the credential zone's current handle: the
  // registry opens a zone that stopped on its own (a storage failure) again with a new one.
  raft::ControlStateStore::ZoneSource credential_source =
      [weak = std::weak_ptr<raft::ZoneManager>(zm), credential_zone]() -> std::shared_ptr<raft::ZoneConsensus> {
    auto z = weak.lock();
    if (!z) return nullptr;
    if (auto node = z->registry()->resident_node(credential_zone)) return node;
    auto handle = z->get_zone(credential_zone);
    return handle ? handle->node() : nullptr;
  };
  auto auth_store = std::make_shared<raft::ControlStateStore>(credential_runtime, credential_source,
                                                              std::string(kAuthNamespace));
  kernel->set_auth_key_store(auth_store);
  // A node certificate reaches a zone's paths only while the node is one of the zone's members,
  // as the zone calls between nodes are refused; a zone this node does not run here, or whose
  // configuration it has not learnt yet, is left to the nodes that run it.
  // This node itself is known without taking the manager: its id never changes, and every request
  // thread taking the manager's reference count on each call would wait on one another.
  kernel->set_zone_caller_check(
      [weak = std::weak_ptr<raft::ZoneManager>(zm), self_id = zm->registry()->node_id()](
          std::string_view zone,
          const contracts::OperationContext& ctx) -> std::optional<std::string> {
        constexpr std::string_view kNodePrefix = "node/";
        if (!ctx.subject_id.starts_with(kNodePrefix)) return std::nullopt;
        const std::string_view digits = std::string_view(ctx.subject_id).substr(kNodePrefix.size());
        std::uint64_t node_id = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), node_id);
        if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        if (node_id == self_id) return std::nullopt;
        auto z = weak.lock();
        if (!z) return std::nullopt;
        auto node = z->registry()->resident_node(zone);
        if (!node || node->is_member(node_id).value_or(true)) return std::nullopt;
        return raft::transport::not_a_member_text(node_id, zone);
      });
  // A zone this node was removed from is frozen here at the removal: no caller reads or writes it.
  kernel->set_zone_served_check(kernel::Kernel::ZoneServedCheck{
      [] { return raft::zone_removals_seen() > 0; },
      [weak = std::weak_ptr<raft::ZoneManager>(zm)](std::string_view zone) -> std::optional<std::string> {
        auto z = weak.lock();
        auto node = z ? z->registry()->resident_node(zone) : nullptr;
        if (!node || !node->removed()) return std::nullopt;
        return node->removed_error().text();
      }});
  {
    MinterInstall in;
    in.tls_dir = tls_dir;
    in.tls_on = !args.no_tls;
    in.foreign_ca_verifier = verifier != nullptr;
    in.api_key_secret = api_key_secret;
    in.zone_runtime = credential_runtime;
    in.credential_source = credential_source;
    in.auth_store = auth_store;
    // `auth list` and the other key calls answer from this node's copy only once it knows the
    // zone's leader; requests keep authenticating against the copy the node has.
    in.key_admin_store = std::make_shared<raft::ControlStateStore>(
        credential_runtime, credential_source, std::string(kAuthNamespace), raft::VisibilityWaits{},
        raft::ControlStateStore::Reads::OnceLeaderKnown);
    in.agent_store = auth::KernelSlotStore::new_arc(kernel);
    // An agent revoked here is refused here from the next call, not from the next refresh.
    in.agent_revoked = [weak = std::weak_ptr<auth::ApiKeyAuthProvider>(api_keys),
                        data_dir = args.data_dir] {
      if (auto provider = weak.lock()) {
        (void)provider->set_revoked_serials(
            raft::transport::read_revoked_serials(raft::transport::revoked_serials_path(data_dir)),
            0);
      }
    };
    if (auto ok = install_minters(in, *zm->agent_minter_slot(), *zm->key_minter_slot(),
                                  *zm->foreign_ca_registrar_slot());
        !ok) {
      return std::unexpected(CliError{"install zone-API minters: " + ok.error(), {}});
    }
    if (in.tls_on && api_key_secret) {
      log()->info("{} MintKey/RevokeKey RPC armed (mint while the daemon is up)", auth::kApiKeyPrefix);
    }
  }
  // The control-zone hooks, on the zone's handle now and on every handle it is opened with later.
  std::vector<std::pair<std::string_view, raft::ApplyObserver>> credential_hooks;
  if (api_keys) credential_hooks.emplace_back("auth-cache-invalidation", auth_invalidation_hook(api_keys));
  if (api_keys) {
    log()->info("{} API-key auth armed (credential store bound) zone={}", auth::kApiKeyPrefix,
                credential_zone);
  } else {
    log()->info("credential store bound; no auth provider installed, nothing resolves yet zone={}",
                credential_zone);
  }

  // 24: foreign-CA trust. The credential zone's observer list holds the refresher only weakly:
  // through its lister the refresher holds that very zone, and a zone kept alive by its own
  // observers is never closed. The daemon owns it and lets go of it at shutdown.
  std::shared_ptr<SerialRefresher> foreign_ca_refresher;
  if (verifier) {
    auto ca_store = std::make_shared<raft::ControlStateStore>(credential_runtime, credential_source,
                                                              std::string(kForeignCaNamespace));
    ControlStateLister lister =
        [ca_store]() -> std::expected<std::vector<std::pair<std::string, std::string>>, std::string> {
      auto listed = ca_store->list();
      if (!listed) return std::unexpected(listed.error().to_string());
      return std::move(*listed);
    };
    log_foreign_ca_load(load_foreign_ca_trust(lister, *verifier), true);
    foreign_ca_refresher = SerialRefresher::create(credential_runtime, [lister, verifier] {
      log_foreign_ca_load(load_foreign_ca_trust(lister, *verifier), false);
    });
    credential_hooks.emplace_back(
        "foreign-ca-refresh",
        foreign_ca_change_hook([weak = std::weak_ptr<SerialRefresher>(foreign_ca_refresher)] {
          if (auto refresher = weak.lock()) refresher->request();
        }));
    log()->info(
        "cross-org foreign-CA trust wired (hot-swap client-cert verifier on register/unregister)");
  }
  {
    auto arm_hooks = [credential_zone, credential_hooks](const std::string& zone_id, const raft::ZoneNode& zone) {
      if (!zone || zone_id != credential_zone) return;
      // Named, so arming a handle again replaces rather than doubles them.
      for (const auto& [name, hook] : credential_hooks) raft::register_apply_observer(zone->observers(), name, hook);
    };
    arm_hooks(credential_zone, credential_source());
    zm->registry()->add_on_materialized(arm_hooks);
  }

  // 25-26: the in-process services.
  if (!zm->get_zone(credential_zone)) {
    return std::unexpected(CliError{
        "credential zone '" + credential_zone +
            "' vanished between auth-store bind and ServiceBootCtx construction — invariant "
            "violation (ZoneManager holds zones for the daemon's lifetime)",
        {}});
  }
  if (builtin.installers) {
    ServiceBootCtx ctx;
    ctx.daemon_runtime = runtime;
    ctx.zone_runtime = credential_runtime;
    ctx.credential_consensus = credential_source();
    ctx.api_key_secret = api_key_secret;
    ctx.auth_provider = auth;
    // Every posture that authenticates callers (keys or certificates) stamps mailboxes
    // strictly: a caller without an agent identity (a node, a user key) must not be able to
    // write an envelope into an agent's inbox in someone else's name.
    ctx.api_keys_armed = api_keys != nullptr;
    if (auto up = kernel->bring_up_services(builtin.installers(ctx)); !up) {
      return std::unexpected(CliError{"bring up services: " + up.error(), {}});
    }
  }

  // 27: stream observers on every zone, resident now or materialized later, and the giving back
  // of file content no row names any more.
  reclaim->release(zone_runtime);
  kernel->set_reclaims_on_apply(true);
  kernel->set_unsettled_content_sink(
      [weak = std::weak_ptr<raft::ContentReclaim>(reclaim)](const std::string& zone_id) {
        if (auto r = weak.lock()) r->sweep_after_grace(zone_id);
      });
  {
    std::weak_ptr<kernel::Kernel> weak_kernel = kernel;
    auto arm = [zone_runtime, weak_kernel](const std::string& zone_id, const raft::ZoneNode& zone) {
      if (!zone) return;
      raft::register_stream_observers(*zone, zone_runtime, weak_kernel, zone_id);
      log()->info("a2a stream-wakeup + retention-GC observers armed zone_id={}", zone_id);
    };
    zm->registry()->add_on_materialized(arm);
    for (const auto& zone_id : zm->registry()->resident_zones()) {
      if (auto handle = zm->get_zone(zone_id)) arm(zone_id, handle->node());
    }
  }

  // 28: transport observer.
  if (!seams.skip_transport_observer) {
    transport::transport_observer::install(*kernel);
    logging::logger("torvid_cluster")
        ->info(
            "transport_observer armed — distributed-VFS substrate-path warning (30s Tailscale "
            "poll; TransportPolicy::Warn on Relay/Unknown)");
  }

  // 29: driver-plugin mounts, once the declared topology has settled.
  if (!args.mount_drivers.empty()) {
    auto boot_zm = zones.zm;
    auto settled = await_on(runtime, [runtime, boot_zm]() { return pre_drain_topology(runtime, boot_zm); });
    if (!settled) return std::unexpected(CliError{"driver-mount pre-drain task panicked: " + settled.error(), {}});
    if (!*settled) return std::unexpected(CliError{settled->error(), {}});
    if (auto ok = mount_driver_values(*kernel, args.mount_drivers,
                                      [boot_zm](const std::string& z) { return boot_zm->has_zone(z); });
        !ok) {
      return std::unexpected(CliError{ok.error(), {}});
    }
  }

  // 30: readiness task on the main runtime.
  auto readiness_stop = std::make_shared<TaskStop>(runtime.executor());
  {
    auto boot_zm = zones.zm;
    ReadinessPeriods periods = seams.readiness.value_or(ReadinessPeriods{});
    runtime.spawn([runtime, boot_zm, readiness_stop, gate, periods]() {
      return topology_readiness_task(
          runtime, boot_zm, readiness_stop, [gate] { return gate->is_ready(); },
          [gate] { gate->mark_ready(); }, periods);
    });
  }

  // 31: serve until a signal, then shut down.
  stop_on_error.armed = false;
  if (seams.on_wired) seams.on_wired(DaemonWatch{kernel, zm, coordinator});
  if (seams.wait_for_stop) {
    seams.wait_for_stop();
  } else {
    wait_for_shutdown();
    g_shutting_down.store(true);
  }
  const auto stop_deadline = std::chrono::steady_clock::now() + kDrainLimit;
  op_log()->info("torvid-cluster shutting down");
  reclaim->stop();
  readiness_stop->stop();
  crl_stop->stop();
  publish_stop->stop();
  if (enrollment) enrollment->shutdown(std::chrono::milliseconds(500));

  // Drain the zone manager under its limit, then release the big objects off the runtime's
  // workers. A drain or release that overruns is left behind and the process exits at once: the
  // runtime it runs on could not be shut down under it.
  auto force_exit = [] {
    logging::flush_and_stop(std::chrono::milliseconds(500));
    std::_Exit(0);
  };
  auto remaining = [stop_deadline] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stop_deadline -
                                                                            std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  };
  {
    auto boot_zm = zones.zm;
    zones = BootZones{};
    const auto limit = remaining();
    auto drained = await_on(runtime, [runtime, boot_zm, limit]() {
      return drain_zone_manager(runtime, boot_zm, limit);
    });
    if (drained && *drained == DrainOutcome::Overran) force_exit();
  }
  // The boot's own references go to the release thread too. Nothing else holds the zone manager
  // (the coordinator only looks at it) so it, its runtime and its zone threads end there, and
  // with them the last holders of the kernel.
  opened->zone_manager.reset();
  stop_on_error.zm.reset();
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread release([done, zm = std::move(zm), kernel = std::move(kernel), holder = std::move(holder),
                       enrollment = std::move(enrollment), coordinator = std::move(coordinator),
                       federation = std::move(federation)]() mutable {
    enrollment.reset();
    coordinator.reset();
    federation.reset();
    zm.reset();
    holder.reset();
    kernel.reset();
    done->set_value();
  });
  if (finished.wait_for(remaining()) != std::future_status::ready) {
    release.detach();
    op_log()->warn("drain exceeded {}s — forcing exit", kDrainLimit.count());
    force_exit();
  }
  release.join();
  op_log()->info("drain complete");
  return {};
}

}  // namespace torvi::profile::cluster
