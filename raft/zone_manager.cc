#include "raft/zone_manager.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <set>
#include <thread>
#include <unordered_map>

#include "lib/rt/block_on.h"
#include "lib/util/atomic_file.h"
#include "lib/util/log_filter.h"
#include "lib/util/log_text.h"
#include "lib/wire/utf8.h"
#include "proto/raft.pb.h"
#include "raft/proto/messages.h"
#include "raft/raft/zone_registry.h"
#include "raft/transport/node_server.h"
#include "raft/transport/zone_api_client.h"
#include "raft/transport/zone_api_service.h"
#include "raft/transport/zone_transport_service.h"

namespace torvi::raft {
namespace {

using transport_primitives::TransportError;
using Clock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> zm_log() {
  if (auto lg = spdlog::get("torvi_raft::zone_manager")) return lg;
  return spdlog::default_logger();
}

// The fallback's output: standard output, filtered by the logger's name as the target, one line
// per event with the message's control characters escaped.
class FallbackSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  FallbackSink(util::LogFilter filter, bool colour) : filter_(std::move(filter)), colour_(colour) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    util::LogLevel level = util::LogLevel::Off;
    const char* name = "";
    const char* colour = "";
    switch (msg.level) {
      case spdlog::level::trace:
        level = util::LogLevel::Trace, name = "TRACE", colour = "\x1b[35m";
        break;
      case spdlog::level::debug:
        level = util::LogLevel::Debug, name = "DEBUG", colour = "\x1b[34m";
        break;
      case spdlog::level::info:
        level = util::LogLevel::Info, name = " INFO", colour = "\x1b[32m";
        break;
      case spdlog::level::warn:
        level = util::LogLevel::Warn, name = " WARN", colour = "\x1b[33m";
        break;
      case spdlog::level::err:
      case spdlog::level::critical:
        level = util::LogLevel::Error, name = "ERROR", colour = "\x1b[31m";
        break;
      default:
        return;
    }
    // The default logger is nameless (a name would claim it in spdlog's registry): its events are
    // the zone layer's.
    std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    if (target.empty()) target = "torvi_raft";
    if (!filter_.enabled(target, level)) return;
    const std::string text = util::log_escaped(std::string_view(msg.payload.data(), msg.payload.size()));
    const std::time_t secs = std::chrono::system_clock::to_time_t(msg.time);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    const std::string line = colour_ ? fmt::format("{} {}{}\x1b[0m {}: {}\n", stamp, colour, name, target, text)
                                     : fmt::format("{} {} {}: {}\n", stamp, name, target, text);
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  void flush_() override { std::fflush(stdout); }

 private:
  util::LogFilter filter_;
  bool colour_;
};

// Once per process: when nobody installed logging of their own (the daemon does, first), the
// process logs to standard output: colour on a terminal unless NO_COLOR is set to something, and
// the directives of the log-filter variable over the default "info".
void install_logging_fallback() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto def = spdlog::default_logger();
    if (!def || !def->name().empty()) return;  // someone else's logger is in place
    util::LogFilter filter = *util::LogFilter::parse("info");
    if (const char* var = std::getenv(util::kLogFilterVariable)) {
      if (auto parsed = util::LogFilter::parse(var); parsed && wire::is_valid_utf8(var)) filter.append(*parsed);
    }
    const bool colour = util::log_colour_enabled(std::getenv("NO_COLOR"), ::isatty(STDOUT_FILENO) == 1);
    auto logger = std::make_shared<spdlog::logger>("", std::make_shared<FallbackSink>(filter, colour));
    switch (filter.level_for("torvi_raft")) {
      case util::LogLevel::Off:
        logger->set_level(spdlog::level::off);
        break;
      case util::LogLevel::Error:
        logger->set_level(spdlog::level::err);
        break;
      case util::LogLevel::Warn:
        logger->set_level(spdlog::level::warn);
        break;
      case util::LogLevel::Info:
        logger->set_level(spdlog::level::info);
        break;
      case util::LogLevel::Debug:
        logger->set_level(spdlog::level::debug);
        break;
      case util::LogLevel::Trace:
        logger->set_level(spdlog::level::trace);
        break;
    }
    // spdlog's free functions write through a bare pointer to the default logger: a thread that
    // took it a moment ago may still be writing, so the one replaced here stays for the process.
    static auto* retired = new std::shared_ptr<spdlog::logger>();
    *retired = def;
    spdlog::set_default_logger(std::move(logger));
  });
}

// An IP socket address: "a.b.c.d:port" or "[v6]:port"; never a host name.
std::expected<void, std::string> parse_socket_address(std::string_view text) {
  const auto fail = [] { return std::unexpected(std::string("invalid socket address syntax")); };
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return fail();
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    in6_addr a6{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) return fail();
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    in_addr a4{};
    if (inet_pton(AF_INET, std::string(host).c_str(), &a4) != 1) return fail();
  }
  if (port.empty() || port.size() > 5) return fail();
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return fail();
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return fail();
  return {};
}

std::optional<long> online_processors_now() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n < 1) return std::nullopt;
  return n;
}

// "host:port" pairs of a membership, ordered by host bytes then port, each once.
using MemberSet = std::set<std::pair<std::string, std::uint16_t>>;

std::vector<std::string> member_texts(const MemberSet& set) {
  std::vector<std::string> out;
  out.reserve(set.size());
  for (const auto& [host, port] : set) out.push_back(host + ":" + std::to_string(port));
  return out;
}

}  // namespace

namespace {
// How long a shutdown waits for the zones' loops to end (each ends after its apply in flight).
constexpr auto kLoopStopWait = std::chrono::seconds(10);
// How long calls in flight may still run when the node server stops.
constexpr auto kServerStopGrace = std::chrono::seconds(5);

// Whether the calling thread may wait for the manager's threads. A thread that runs a runtime's
// work (a worker, a runtime thread, a blocking-pool thread) may not: what it waits for may wait
// on it. A thread that only entered a runtime's handle, as the process's main thread does, runs
// nothing of anyone's and may; if it did not, a command would return (and the process exit)
// with the zones' loops still running and their databases open.
bool may_wait_for_threads() {
  const auto current = rt::current();
  return !current || current->role == rt::ThreadRole::Entered;
}
}  // namespace

std::size_t zone_manager_workers(std::optional<long> online_processors) {
  const long n = online_processors.value_or(4);
  return static_cast<std::size_t>(std::max<long>(4, n));
}

asio::awaitable<void> server_shutdown_signal(rt::WatchReceiver<bool> receiver) {
  co_await receiver.wait_changed();
  // The value is never looked at: false stops the server as well as true.
}

// ---- construction -------------------------------------------------------------------------

struct ZoneManager::Server {
  std::unique_ptr<transport::RunningNodeServer> running;
};


std::expected<std::shared_ptr<ZoneManager>, RaftError> ZoneManager::with_node_id_opts(
    std::string hostname, std::uint64_t node_id, std::filesystem::path data_dir, std::vector<std::string> peers,
    std::string bind_addr, std::optional<TlsFilePaths> tls_paths, std::optional<std::string> advertise_addr,
    std::optional<ExtraServiceRoutes> extra_services, std::optional<std::vector<std::string>> startup_zones,
    ZoneManagerTuning tuning) {
  install_logging_fallback();

  std::optional<transport_primitives::TlsConfig> tls;
  if (tls_paths) {
    transport_primitives::TlsConfig cfg;
    const auto read = [](const std::filesystem::path& p, const char* what,
                         std::string& into) -> std::expected<void, RaftError> {
      auto text = util::read_file(p);
      if (!text) {
        return std::unexpected(
            RaftError::config(fmt::format("Failed to read TLS {} '{}': {}", what, p.string(), text.error().message())));
      }
      into = std::move(*text);
      return {};
    };
    if (auto r = read(tls_paths->cert, "cert", cfg.cert_pem); !r) return std::unexpected(r.error());
    if (auto r = read(tls_paths->key, "key", cfg.key_pem); !r) return std::unexpected(r.error());
    if (auto r = read(tls_paths->ca, "CA", cfg.ca_pem); !r) return std::unexpected(r.error());
    tls = std::move(cfg);
  }

  if (auto parsed = parse_socket_address(bind_addr); !parsed) {
    return std::unexpected(RaftError::config(fmt::format("Invalid bind address '{}': {}", bind_addr, parsed.error())));
  }

  const auto processors = tuning.online_processors ? tuning.online_processors() : online_processors_now();
  rt::RuntimeOptions options;
  options.name = "torvi-zone-mgr";
  options.kind = rt::RuntimeKind::MultiThread;
  options.worker_threads = zone_manager_workers(processors);
  auto runtime = rt::Runtime::create(options);
  if (!runtime) return std::unexpected(RaftError::config(fmt::format("Failed to create runtime: {}", runtime.error())));

  std::shared_ptr<ZoneManager> mgr(new ZoneManager());
  mgr->runtime_ = std::move(*runtime);
  mgr->handle_ = mgr->runtime_->handle();
  mgr->workers_ = options.worker_threads;
  mgr->node_id_ = node_id;
  mgr->tls_enabled_ = tls.has_value();
  mgr->boot_peers_ = peers;
  mgr->tuning_ = std::move(tuning);

  mgr->registry_ = ZoneRaftRegistry::with_tls(data_dir, node_id, tls);
  if (advertise_addr) mgr->registry_->set_self_address(*advertise_addr);
  if (mgr->tuning_.identity_dir) mgr->registry_->set_identity_dir(*mgr->tuning_.identity_dir);
  if (mgr->tuning_.store_opener) mgr->registry_->set_store_opener(mgr->tuning_.store_opener);
  if (mgr->tuning_.election_tick) mgr->registry_->set_election_tick(*mgr->tuning_.election_tick);
  if (mgr->tuning_.on_zone_opening) mgr->registry_->add_on_opening(mgr->tuning_.on_zone_opening);

  auto parsed_peers = parse_peer_addresses(peers, tls.has_value());
  if (!parsed_peers) return std::unexpected(parsed_peers.error());

  if (auto indexed = mgr->registry_->index_persisted_zones(); !indexed) {
    return std::unexpected(
        RaftError::raft(fmt::format("Failed to enumerate zones on startup: {}", indexed.error().to_string())));
  }
  mgr->registry_->arm_materialization(*parsed_peers, mgr->handle_, startup_zones);
  const std::vector<std::string> eager = startup_zones ? *startup_zones : std::vector<std::string>{"root"};
  if (auto opened = mgr->registry_->materialize_now(eager, *parsed_peers, mgr->handle_); !opened) {
    std::string listed = "[";
    for (std::size_t i = 0; i < eager.size(); ++i) listed += (i ? ", \"" : "\"") + eager[i] + "\"";
    listed += "]";
    return std::unexpected(RaftError::raft(
        fmt::format("Failed to open zones {} on startup: {}", listed, opened.error().to_string())));
  }

  if (tls) {
    auto verifier = transport_primitives::FederatedClientCertVerifier::create(tls->ca_pem);
    if (!verifier) return std::unexpected(RaftError::config(fmt::format("build client-cert verifier: {}", verifier.error())));
    mgr->foreign_ca_verifier_ = std::move(*verifier);
  }

  mgr->blob_fetcher_slot_ = new_service_slot<BlobFetcher>();
  mgr->agent_minter_slot_ = new_service_slot<AgentMinter>();
  mgr->key_minter_slot_ = new_service_slot<KeyMinter>();
  mgr->foreign_ca_registrar_slot_ = new_service_slot<ForeignCaRegistrar>();
  mgr->revocation_slot_ = new_service_slot<RevocationCheck>();
  mgr->node_cert_seen_slot_ = new_service_slot<NodeCertSeen>();
  mgr->crl_server_slot_ = new_service_slot<CrlServer>();

  auto zones = zone_service_registry(mgr->registry_, mgr->handle_);
  transport::NodeServices services;
  services.transport = std::make_shared<transport::ZoneTransportServiceImpl>(zones, mgr->handle_);
  services.api = std::make_shared<transport::ZoneApiServiceImpl>(
      zones, mgr->handle_,
      transport::ZoneApiSlots{mgr->blob_fetcher_slot_, mgr->agent_minter_slot_, mgr->key_minter_slot_,
                              mgr->foreign_ca_registrar_slot_, mgr->crl_server_slot_});
  services.zone_count = [registry = std::weak_ptr<ZoneRaftRegistry>(mgr->registry_)]() -> std::size_t {
    auto r = registry.lock();
    return r ? r->resident_zones().size() : 0;
  };
  transport::RaftGrpcServer server(tls, bind_addr, std::move(services));
  if (mgr->foreign_ca_verifier_) server = std::move(server).with_foreign_ca_verifier(mgr->foreign_ca_verifier_);
  server = std::move(server).with_revocation(mgr->revocation_slot_);
  server = std::move(server).with_node_cert_seen(mgr->node_cert_seen_slot_);
  if (extra_services) server = std::move(server).with_extra_services(*extra_services);
  // Started here, not in a task of the runtime: a stop right after the start then finds the
  // server up (or never started), never half way, and stops it while the runtime still serves.
  auto running = std::move(server).start();
  if (!running) transport::exit_on_serve_error(running.error());
  mgr->server_ = std::make_unique<Server>(Server{std::move(*running)});

  // Indexing left the persisted-zone test of each directory to its first use; run the rest now,
  // off the caller's path, so tombstoned leftovers go soon after start as they always did.
  (void)mgr->handle_.spawn_blocking([registry = std::weak_ptr<ZoneRaftRegistry>(mgr->registry_)] {
    if (auto r = registry.lock()) (void)r->verify_indexed_zones();
  });

  zm_log()->info("ZoneManager local_node_id={} hostname={} started (bind={}, tls={})", node_id, hostname, bind_addr,
                 tls.has_value());
  return mgr;
}

ZoneManager::~ZoneManager() {
  if (registry_) {
    registry_->disarm_materialization();
    registry_->shutdown_all();
    // A zone's loop ends after the apply it has in flight; until then the zone's files are open.
    // Where we may wait, wait for that (bounded), so the files are closed once we return.
    if (may_wait_for_threads()) registry_->await_stopped_loops(kLoopStopWait);
  }
  stop_server();
  if (auto runtime = std::move(runtime_)) {
    // On a thread that runs any runtime's work (this one's or another's) waiting for our threads
    // could wait on the very thread that waits.
    if (!may_wait_for_threads()) {
      runtime->shutdown_background();
    } else {
      runtime->shutdown();
    }
  }
}

const rt::Handle& ZoneManager::rt() const {
  if (!handle_.valid()) {
    zm_log()->critical("runtime present until Drop");
    std::abort();
  }
  return handle_;
}

rt::Handle ZoneManager::runtime_handle() const { return rt(); }

std::shared_ptr<ZoneConsensus> ZoneManager::node_of(std::string_view zone_id) const {
  return registry_->get_node(zone_id);
}

// ---- shut-down ----------------------------------------------------------------------------

void ZoneManager::shutdown() {
  // First, so that a request still in flight (a peer's message, a caller's lookup) cannot open a
  // hosted zone again behind the stop.
  registry_->disarm_materialization();
  registry_->shutdown_all();
  if (may_wait_for_threads()) registry_->await_stopped_loops(kLoopStopWait);
  stop_server();
  zm_log()->info("ZoneManager local_node_id={} shut down", node_id_);
}

void ZoneManager::stop_server() {
  std::unique_ptr<Server> server;
  {
    std::lock_guard lock(server_mu_);
    server = std::move(server_);
  }
  // Calls in flight get the grace to end; their handlers run on the runtime, which still runs.
  if (server && server->running) server->running->shutdown(kServerStopGrace);
}

// ---- queries ------------------------------------------------------------------------------

std::shared_ptr<ZoneHandle> ZoneManager::get_zone(std::string_view zone_id) {
  auto node = node_of(zone_id);
  if (!node) return nullptr;
  return std::make_shared<ZoneHandle>(rt(), std::move(node), std::string(zone_id));
}

std::vector<ZonePeerInfo> ZoneManager::zone_peers(std::string_view zone_id) {
  std::vector<ZonePeerInfo> out;
  auto peers = registry_->get_peers(zone_id);
  if (!peers) return out;
  // Only the members of the configuration this replica applied: whoever else the map may name (a
  // seed address, a node since removed) is never asked for the zone's bytes nor counted among its
  // peers.
  auto node = node_of(zone_id);
  if (!node) return out;
  for (const auto& [id, address] : *peers) {
    if (!node->has_member(id) || node->removed_at(id)) continue;
    out.push_back(to_zone_peer(address));
  }
  return out;
}

ClusterStatus ZoneManager::cluster_status(std::string_view zone_id) {
  ClusterStatus st;
  st.zone_id = std::string(zone_id);
  st.node_id = node_id_;
  auto node = node_of(zone_id);
  if (!node) return st;
  const auto peers = registry_->get_peers(zone_id).value_or(PeerMap::Peers{});
  for (const auto voter : node->voter_ids()) {
    const auto it = peers.find(voter);
    if (it != peers.end() && is_witness_host(it->second.host)) {
      ++st.witness_count;
    } else {
      ++st.voter_count;
    }
  }
  st.leader_id = node->leader_id();
  st.term = node->term();
  st.commit_index = node->commit_index();
  st.applied_index = node->last_applied();
  st.hosted = true;
  st.is_leader = st.leader_id != 0 && st.leader_id == node->config().node_id;
  return st;
}

std::vector<std::string> ZoneManager::current_peer_strings() const {
  std::vector<std::string> out;
  auto peers = registry_->get_peers("root");
  if (!peers) return out;
  for (const auto& [id, address] : *peers) out.push_back(fmt::format("{}@{}", id, address.grpc_target()));
  return out;
}

// ---- creation and joining -----------------------------------------------------------------

std::expected<std::shared_ptr<ZoneHandle>, RaftError> ZoneManager::create_zone(std::string_view zone_id,
                                                                               const std::vector<std::string>& peers) {
  auto parsed = parse_peer_addresses(peers, tls_enabled_);
  if (!parsed) return std::unexpected(parsed.error());

  if (get_zone(zone_id)) {
    MemberSet actual;
    for (const auto& [id, address] : registry_->get_peers(zone_id).value_or(PeerMap::Peers{})) {
      (void)id;
      actual.emplace(address.host, address.port);
    }
    // The registry never keeps this node among a zone's peers: naming oneself asks for nothing more.
    const std::string self_address = registry_->self_address();
    MemberSet requested;
    for (const auto& address : *parsed) {
      if (designates_self(address, node_id_, self_address)) continue;
      requested.emplace(address.host, address.port);
    }
    if (actual != requested) {
      return std::unexpected(
          RaftError::zone_already_exists_with_different_membership(member_texts(actual), member_texts(requested)));
    }
    if (auto again = get_zone(zone_id)) return again;
    // Removed between the two lookups: found it anew below.
  }

  auto created = registry_->create_zone(zone_id, *parsed, rt());
  if (!created) return std::unexpected(RaftError::raft(fmt::format("Failed to create zone: {}", created.error().to_string())));
  return std::make_shared<ZoneHandle>(rt(), std::move(*created), std::string(zone_id));
}

std::expected<std::shared_ptr<ZoneHandle>, RaftError> ZoneManager::join_zone(std::string_view zone_id,
                                                                             const std::vector<std::string>& peers,
                                                                             bool as_learner) {
  auto parsed = parse_peer_addresses(peers, tls_enabled_);
  if (!parsed) return std::unexpected(parsed.error());
  // The registry forgets a removal of the zone here first, so the group's messages are taken again.
  auto joined = registry_->join_zone(zone_id, *parsed, rt(), as_learner);
  if (!joined) return std::unexpected(RaftError::raft(fmt::format("Failed to join zone: {}", joined.error().to_string())));
  return std::make_shared<ZoneHandle>(rt(), std::move(*joined), std::string(zone_id));
}

// ---- links count and removal --------------------------------------------------------------

std::expected<std::optional<std::int64_t>, RaftError> ZoneManager::get_links_count(std::string_view zone_id) {
  auto node = node_of(zone_id);
  if (!node) return std::optional<std::int64_t>{};
  return read_links_count(*node);
}

std::expected<void, RaftError> ZoneManager::release_links(std::string_view zone_id, std::uint64_t mounts) {
  if (mounts == 0) return {};
  auto node = node_of(zone_id);
  if (!node) return {};
  // A negative step: the state machine stores 0 for a sum at or below 0.
  Command command = Command::IncrementCounter{std::string(kLinksCountKey),
                                              -static_cast<std::int64_t>(std::min<std::uint64_t>(mounts, std::numeric_limits<std::int64_t>::max()))};
  auto answer = rt::block_on_via(rt(), [&]() { return node->propose(std::move(command)); });
  auto outcome = links_count_outcome(std::move(answer));
  if (!outcome) return std::unexpected(outcome.error());
  return {};
}

std::expected<void, RaftError> ZoneManager::remove_zone(std::string_view zone_id, bool force) {
  // A zone that is on disk but not opened since the start is opened first, with or without force:
  // its peers (told below) and its entry in the registry (removed below) exist only once it is.
  (void)node_of(zone_id);
  if (!force) {
    auto count = get_links_count(zone_id);
    if (!count) return std::unexpected(count.error());
    if (*count && **count > 0) {
      return std::unexpected(RaftError::invalid_state(fmt::format(
          "Zone '{}' still has {} reference(s) (i_links_count > 0); unmount all references first, or pass force=true.",
          zone_id, **count)));
    }
  }
  const auto peers = registry_->get_peers(zone_id).value_or(PeerMap::Peers{});
  for (const auto& [id, address] : peers) {
    if (id == node_id_ || is_witness_host(address.host)) continue;
    if (auto told = delete_on_peer(zone_id, address, force); !told) {
      return std::unexpected(RaftError::raft(fmt::format("Failed to remove zone '{}' from peer {}: {}", zone_id,
                                                         address.endpoint, told.error().to_string())));
    }
  }
  if (auto removed = registry_->remove_zone_blocking(std::string(zone_id), rt()); !removed) {
    return std::unexpected(RaftError::raft(fmt::format("Failed to remove zone: {}", removed.error().to_string())));
  }
  return {};
}

}  // namespace torvi::raft

namespace torvi::raft {

std::expected<void, transport_primitives::TransportError> ZoneManager::delete_on_peer(
    std::string_view zone_id, const transport_primitives::PeerAddress& peer, bool force) {
  using transport_primitives::TransportError;
  const auto timeout_secs = static_cast<std::uint64_t>(
      std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(tuning_.delete_zone_timeout).count()));
  // The peers' caller policy admits DeleteZone only from a node certificate of this cluster: the
  // registry's client TLS carries this node's.
  auto tls = registry_->tls_config();
  return rt::block_on_via(rt(), [&]() -> asio::awaitable<std::expected<void, TransportError>> {
    auto client = co_await transport::connect_zone_api(tls, peer.endpoint, "DeleteZone", timeout_secs);
    if (!client) co_return std::unexpected(TransportError::connection(client.error()));
    DeleteZoneRequest request;
    request.set_zone_id(std::string(zone_id));
    request.set_force(force);
    auto reply = co_await client->delete_zone(std::move(request));
    if (!reply) {
      if (reply.error().error_code() == ::grpc::StatusCode::UNIMPLEMENTED) {
        co_return std::unexpected(TransportError::connection(
            fmt::format("DeleteZone unimplemented at {} (peer is likely a witness binary): {}", peer.endpoint,
                        transport_primitives::status_display(reply.error()))));
      }
      co_return std::unexpected(
          TransportError::rpc("DeleteZone RPC failed: " + transport_primitives::status_display(reply.error())));
    }
    if (!reply->success()) {
      co_return std::unexpected(
          TransportError::rpc(fmt::format("DeleteZone rejected by {}: {}", peer.endpoint, reply->error())));
    }
    co_return std::expected<void, TransportError>{};
  });
}

}  // namespace torvi::raft
