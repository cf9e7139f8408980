#include "profiles/cluster/daemon.h"

#include <arpa/inet.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <system_error>
#include <thread>

#include "backends/provider.h"
#include "backends/storage/path_local.h"
#include "kernel/kernel/kernel.h"
#include "lib/rt/runtime.h"
#include "lib/transport_primitives/bind_probe.h"
#include "lib/transport_primitives/server_limits.h"
#include "lib/wire/utf8.h"
#include "profiles/cluster/logging.h"
#include "profiles/cluster/text.h"
#include "transport/auth.h"
#include "transport/grpc/data_plane_ready.h"
#include "transport/grpc/unary_call.h"
#include "transport/grpc/vfs_service.h"
#include "transport/grpc_plugin_proxy.h"

namespace torvi::profile::cluster {

namespace {

constexpr std::uint16_t kDefaultPort = 2126;
constexpr std::size_t kMaxMessageBytes = 67108864;
constexpr auto kDrainLimit = std::chrono::seconds(10);

std::string_view trim(std::string_view s) { return trim_ws(s); }

CliError error_with_cause(std::string message, std::string cause) {
  return CliError{std::move(message), {std::move(cause)}};
}

std::shared_ptr<spdlog::logger> log() { return logging::logger("torvi_cluster"); }

// ---- shut-down signals ----
// The handler only writes the signal number to a pipe; the boot reads it. Once shut-down has
// begun, a further signal ends the process at once.
int g_signal_pipe[2] = {-1, -1};
std::atomic<bool> g_shutting_down{false};

void on_signal(int signo) {
  if (g_shutting_down.load()) std::_Exit(128 + signo);
  const unsigned char b = static_cast<unsigned char>(signo);
  const int saved = errno;
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

std::expected<void, CliError> install_signal_handlers() {
  if (g_signal_pipe[0] < 0) {
    if (::pipe(g_signal_pipe) != 0) {
      return std::unexpected(
          error_with_cause("install SIGTERM handler", std::strerror(errno)));
    }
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
      log()->info("Received Ctrl+C");
      return;
    }
    if (n == 1 && b == SIGTERM) {
      log()->info("Received SIGTERM");
      return;
    }
    if (r < 0 || n <= 0) {
      log()->info("Received Ctrl+C");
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

std::optional<std::uint16_t> port_of(std::string_view addr) {
  const auto colon = addr.rfind(':');
  std::string_view p = colon == std::string_view::npos ? std::string_view{} : addr.substr(colon + 1);
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  if (p.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

std::string effective_bind_addr(const CommonArgs& args) {
  if (args.bind_addr) return *args.bind_addr;
  std::uint16_t port = kDefaultPort;
  if (args.advertise_addr) {
    if (auto p = port_of(*args.advertise_addr)) port = *p;
  }
  return "0.0.0.0:" + std::to_string(port);
}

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

CliResult run_daemon(CommonArgs args, BuiltinServices builtin) {
  auto current = rt::current();
  if (!current) return std::unexpected(CliError{"the daemon must run on the main runtime", {}});
  const rt::Handle runtime = current->handle;

  // 1-3: host name, start line, boot facts.
  const std::string hostname = resolve_hostname(args.hostname);
  const std::string bind = effective_bind_addr(args);
  log()->info("torvid-cluster starting (daemon mode) hostname={} bind={} data_dir={}", hostname,
              bind, args.data_dir.string());
  std::error_code ec;
  const bool data_dir_has_root = std::filesystem::exists(args.data_dir / "root" / "raft", ec);
  bool peers_non_empty = false;
  {
    std::string_view rest = args.peers;
    while (!rest.empty() || !peers_non_empty) {
      const auto comma = rest.find(',');
      if (!trim(rest.substr(0, comma)).empty()) peers_non_empty = true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  log()->info(
      "boot inputs — see torvi_raft::bootstrap::plan_boot_action for dispatch "
      "peers_non_empty={} data_dir_has_root={}",
      peers_non_empty, data_dir_has_root);

  // Until TLS, zones and API-key authentication exist, only the loopback plaintext daemon can
  // serve safely; anything else would serve without the callers' checks it asks for.
  if (!args.no_tls) {
    return std::unexpected(CliError{
        "daemon with TLS: not available in this build yet (run `torvid-cluster serve-local`)", {}});
  }
  if (peers_non_empty || !args.cluster_init.empty() || !args.cluster_init_mount.empty() ||
      !args.mount_drivers.empty() || args.token) {
    return std::unexpected(CliError{
        "cluster options (--peers, --cluster-init, --cluster-init-mount, --mount-driver, "
        "--token): not available in this build yet",
        {}});
  }
  const auto root = root_fs_path(args);
  if (auto ok = check_root_fs_path(root, args.data_dir); !ok) return std::unexpected(ok.error());

  // 7-8: the kernel and its durable namespace.
  std::shared_ptr<kernel::Kernel> kernel = kernel::Kernel::create();
  if (auto r = wire_durable_metastore(*kernel, args.metastore_path, args.data_dir); !r) {
    return std::unexpected(r.error());
  }

  // The builder of new mounts' backends (Setattr of a DT_MOUNT), set once per process.
  if (!kernel::set_object_store_provider(std::make_shared<backends::DefaultObjectStoreProvider>())) {
    log()->warn("ObjectStoreProvider already registered");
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

  // 13: authentication posture.
  auto posture = auth_posture(args, std::getenv("TORVI_API_KEY_SECRET"));
  if (!posture) return std::unexpected(posture.error());
  if (*posture != AuthPosture::NoAuth) {
    // Refusing beats serving a posture whose checks this build cannot make.
    return std::unexpected(CliError{
        "API-key authentication: not available in this build yet (unset TORVI_API_KEY_SECRET "
        "and remove tls/api-key-secret to serve loopback only)",
        {}});
  }
  std::shared_ptr<transport::AuthProvider> auth = std::make_shared<transport::NoAuth>();

  // In-process services: mailbox stamping, then managed agent sessions. Both are in place before
  // the first call can arrive.
  if (builtin.installers) {
    ServiceBootCtx ctx;
    ctx.daemon_runtime = runtime;
    ctx.auth_provider = auth;
    ctx.api_keys_armed = *posture != AuthPosture::NoAuth;
    if (auto up = kernel->bring_up_services(builtin.installers(ctx)); !up) {
      return std::unexpected(CliError{"bring up services: " + up.error(), {}});
    }
  }

  // 14-16: verifier slot, readiness gate, VFS and plugin routes.
  auto verifier_slot = std::make_shared<transport::VerifierSlot>();
  auto gate = transport::DataPlaneReady::pending();
  auto routes = std::make_unique<transport::RouteTable>();
  transport::VfsServiceOptions vfs_options;
  vfs_options.max_message_bytes = kMaxMessageBytes;
  auto vfs = transport::build_vfs_routes(*routes, kernel, auth, verifier_slot, gate,
                                         version_text(), runtime, vfs_options);
  auto endpoints = kernel->plugin_grpc_endpoints();
  if (!endpoints.empty()) {
    log()->info("merging plugin gRPC endpoints into VFS Routes count={}", endpoints.size());
  }
  transport::grpc_plugin_proxy::extend_routes_with_plugin_endpoints(*routes, std::move(endpoints),
                                                                    vfs);

  // Serving: the VFS routes on a server of their own on the bind address.
  if (auto ok = install_signal_handlers(); !ok) return std::unexpected(ok.error());
  if (auto ok = probe_bind(bind); !ok) return std::unexpected(ok.error());
  ::grpc::ServerBuilder builder;
  transport_primitives::apply_server_limits(builder);
  transport::configure_vfs_server(builder, kMaxMessageBytes);
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int bound_port = 0;
  builder.AddListeningPort(bind, ::grpc::InsecureServerCredentials(), &bound_port);
  builder.RegisterCallbackGenericService(routes.get());
  std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
  if (!server || bound_port == 0) {
    return std::unexpected(CliError{"serve VFS on " + bind + ": the gRPC server did not start", {}});
  }
  log()->info("VFS gRPC server listening addr={}", bind);

  // Nothing more to wire in this build: the data plane is ready.
  gate->mark_ready();

  wait_for_shutdown();
  g_shutting_down.store(true);
  log()->info("torvid-cluster shutting down");

  // Drain under a limit: stop the server (in-flight calls get a few seconds) and release the
  // kernel off this thread. A drain that overruns is left behind and the process exits.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([done, server = std::move(server), routes = std::move(routes), vfs = std::move(vfs),
               kernel = std::move(kernel)]() mutable {
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    server->Wait();
    server.reset();
    routes.reset();
    vfs.reset();
    kernel.reset();
    done->set_value();
  }).detach();
  if (finished.wait_for(kDrainLimit) != std::future_status::ready) {
    log()->warn("drain exceeded 10s — forcing exit");
    logging::flush_and_stop(std::chrono::seconds(2));
    std::_Exit(0);
  }
  log()->info("drain complete");
  return {};
}

}  // namespace torvi::profile::cluster
