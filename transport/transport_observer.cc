#include "transport/transport_observer.h"

// g++ 12 inlines Asio's frame allocation (a plain operator new behind the frame's own operator new)
// and then reports the frame's operator delete as mismatched; both are Asio's pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <thread>

#include "kernel/kernel/kernel.h"
#include "lib/platform/child_process.h"
#include "lib/platform/platform.h"
#include "lib/wire/utf8.h"
#include "subprocess/hosted_subprocess.h"

extern char** environ;

namespace torvi::transport::transport_observer {

namespace {

std::shared_ptr<spdlog::logger> target_logger() {
  if (auto lg = spdlog::get(kLogTarget)) return lg;
  return spdlog::default_logger();
}

// This process's environment, for the child to inherit.
std::map<std::string, std::string> inherited_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

// One run on its own event loop, on the calling thread: stdout gathered up to its cap, stderr
// read and dropped (a pipe nobody drained could block the tool), stdin closed at once. The
// time limit or the cap kills the child; whatever way the run ends, the child is reaped by its
// own process descriptor and id before this returns, and nothing else is waited for.
class Run {
 public:
  Run(const CommandOptions& options, subprocess::HostedSubprocess spawned, asio::io_context& io)
      : options_(options), child_(spawned.child()), limit_(io, options.limit) {
    auto ends = spawned.take_stdio_for_connection();
    if (!ends) {  // never for a fresh child; the handle kills and reaps it
      failed_ = true;
      return;
    }
    ends_.emplace(std::move(*ends));
    std::error_code ignored;
    ends_->stdin_end.close(ignored);
    limit_.async_wait([this](std::error_code ec) {
      if (!ec) give_up();
    });
    asio::co_spawn(io, read_stdout(), asio::detached);
    asio::co_spawn(io, drain_stderr(), asio::detached);
    asio::co_spawn(io, wait_exit(), asio::detached);
  }

  std::optional<std::string> result() && {
    if (failed_ || !exit_ || exit_->code != 0) return std::nullopt;
    return std::move(out_);
  }

 private:
  void give_up() {
    failed_ = true;
    child_->kill();
    stop_reading();
  }
  void stop_reading() {
    std::error_code ignored;
    ends_->stdout_end.cancel(ignored);
    ends_->stderr_end.cancel(ignored);
  }
  bool keep(const char* data, std::size_t n) {
    out_.append(data, n);
    if (out_.size() <= options_.max_output_bytes) return true;
    give_up();
    return false;
  }

  asio::awaitable<void> read_stdout() {
    char buf[65536];
    for (;;) {
      std::error_code ec;
      const std::size_t n = co_await ends_->stdout_end.async_read_some(
          asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (n > 0 && !keep(buf, n)) co_return;
      if (!ec) continue;
      if (ec == asio::error::operation_aborted && exited_ && !failed_) {
        // The tool has ended with its output possibly still in the pipe: take what is there,
        // without waiting for others that may hold the pipe open.
        std::error_code nb;
        ends_->stdout_end.non_blocking(true, nb);
        for (;;) {
          std::error_code rec;
          const std::size_t got = ends_->stdout_end.read_some(asio::buffer(buf), rec);
          if (got > 0 && !keep(buf, got)) co_return;
          if (rec) break;
        }
      }
      co_return;
    }
  }

  asio::awaitable<void> drain_stderr() {
    char buf[16384];
    for (;;) {
      std::error_code ec;
      co_await ends_->stderr_end.async_read_some(asio::buffer(buf),
                                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  asio::awaitable<void> wait_exit() {
    auto status = co_await child_->wait();
    exited_ = true;
    if (status) exit_ = *status;
    else failed_ = true;
    limit_.cancel();
    stop_reading();
  }

  const CommandOptions& options_;
  std::shared_ptr<subprocess::ChildHandle> child_;
  asio::steady_timer limit_;
  std::optional<subprocess::PipeEnds> ends_;
  std::string out_;
  bool failed_ = false;
  bool exited_ = false;
  std::optional<subprocess::ExitStatus> exit_;
};

}  // namespace

std::optional<std::string> run_command(const CommandOptions& options) {
  if (options.program.empty()) return std::nullopt;
  std::string search;
  if (options.search_path) {
    search = *options.search_path;
  } else if (const char* own = std::getenv("PATH")) {
    search = own;
  }
  // Found here through the given search path; the child keeps this process's PATH.
  auto program = platform::find_program(options.program, search);
  if (!program) return std::nullopt;
  std::vector<std::string> argv{*program};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  asio::io_context io;
  auto spawned = subprocess::spawn_child_piped(argv, inherited_environment(), ".", io.get_executor());
  if (!spawned) return std::nullopt;
  Run run(options, std::move(*spawned), io);
  io.run();
  return std::move(run).result();
}

PathTable parse_status(std::string_view text) {
  PathTable table;
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return table;
  auto peers = doc.find("Peer");
  if (peers == doc.end() || !peers->is_object()) return table;
  // nlohmann's objects iterate in key order (std::map of std::string): byte order.
  for (const auto& [name, peer] : peers->items()) {
    if (!peer.is_object()) continue;
    auto text_of = [&](const char* key) -> std::string {
      auto it = peer.find(key);
      return it != peer.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string cur = text_of("CurAddr");
    const std::string relay = text_of("Relay");
    const TransportPath path = !cur.empty()     ? TransportPath::direct()
                               : !relay.empty() ? TransportPath::relay(relay)
                                                : TransportPath::unknown();
    auto ips = peer.find("TailscaleIPs");
    if (ips == peer.end() || !ips->is_array()) continue;
    for (const auto& ip : *ips) {
      if (ip.is_string()) table.insert_or_assign(ip.get<std::string>(), path);
    }
  }
  return table;
}

void TailscaleResolver::refresh_paths(Paths& paths, const StatusCommand& run) {
  auto out = run();
  if (!out || !wire::is_valid_utf8(*out)) return;
  PathTable table = parse_status(*out);
  std::unique_lock lk(paths.mu);
  paths.table.swap(table);
}

std::shared_ptr<TailscaleResolver> TailscaleResolver::spawn(ResolverOptions options) {
  auto paths = std::make_shared<Paths>();
  StatusCommand run = options.run;
  if (!run) {
    run = [command = options.command] { return run_command(command); };
  }
  try {
    std::thread([weak = std::weak_ptr<Paths>(paths), run, interval = options.interval,
                 on_exit = options.on_poller_exit] {
      platform::set_current_thread_name("transport-observer/tailscale-poller");
      for (;;) {
        std::this_thread::sleep_for(interval);
        auto held = weak.lock();
        if (!held) break;
        refresh_paths(*held, run);
      }
      if (on_exit) on_exit();
    }).detach();
  } catch (const std::system_error&) {
    // No poller: the resolver keeps the table of the first refresh.
  }
  refresh_paths(*paths, run);
  return std::shared_ptr<TailscaleResolver>(new TailscaleResolver(std::move(paths)));
}

TransportPath TailscaleResolver::resolve(std::string_view addr) const {
  if (const auto colon = addr.rfind(':'); colon != std::string_view::npos) {
    addr = addr.substr(0, colon);
  }
  while (addr.starts_with("http://")) addr.remove_prefix(7);
  while (addr.starts_with("https://")) addr.remove_prefix(8);
  std::shared_lock lk(paths_->mu);
  auto it = paths_->table.find(std::string(addr));
  if (it != paths_->table.end()) return it->second;
  // A loopback connection the overlay does not claim never leaves the host: no relay carries it.
  if (addr.starts_with("127.") || addr == "localhost" || addr == "[::1]") return TransportPath::direct();
  return TransportPath::unknown();
}

TransportObserverService::TransportObserverService(std::shared_ptr<TransportPathResolver> resolver,
                                                   std::shared_ptr<spdlog::logger> logger)
    : resolver_(std::move(resolver)), logger_(std::move(logger)) {}

void TransportObserverService::on_mutation(const kernel::FileEvent& event) {
  if (event.kind != kernel::FileEventKind::RemoteFetch) return;
  if (!event.origin || event.origin->empty()) return;
  const std::string& remote = *event.origin;
  const TransportPath path = resolver_->resolve(remote);
  if (path.kind == TransportPath::Kind::Direct) return;
  auto lg = logger_ ? logger_ : target_logger();
  const std::uint64_t bytes = event.size.value_or(0);
  if (path.kind == TransportPath::Kind::Relay) {
    lg->warn(
        "distributed-VFS remote-fetch traversed relay \u2014 data-privacy caution remote_addr={} "
        "via={} path={} bytes={}",
        remote, path.via, event.path, bytes);
  } else {
    // Said once per peer: an unclassified path stays so for every read from that peer (no
    // overlay tool, say), and a warning on each read would bury the log.
    {
      std::lock_guard lk(unclassified_mu_);
      if (unclassified_.size() >= kMaxUnclassifiedNoted) unclassified_.clear();
      if (!unclassified_.insert(remote).second) return;
    }
    lg->warn(
        "distributed-VFS remote-fetch path unclassified (substrate lookup returned Unknown) "
        "remote_addr={} path={} bytes={}",
        remote, event.path, bytes);
  }
}

void install(kernel::Kernel& kernel, ResolverOptions options) {
  auto resolver = TailscaleResolver::spawn(std::move(options));
  kernel.register_observer(std::make_shared<TransportObserverService>(std::move(resolver)),
                           kObserverName,
                           static_cast<std::uint32_t>(kernel::FileEventKind::RemoteFetch));
}

}  // namespace torvi::transport::transport_observer
