#include "transport/transport_observer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <thread>

#include "kernel/kernel/kernel.h"
#include "lib/platform/platform.h"
#include "lib/wire/utf8.h"

extern char** environ;

namespace torvi::transport::transport_observer {

namespace {

using Clock = std::chrono::steady_clock;

// The program's path: as given when it names one, else the first executable file of that name
// in the search path.
std::optional<std::string> locate(const CommandOptions& options) {
  if (options.program.empty()) return std::nullopt;
  if (options.program.find('/') != std::string::npos) return options.program;
  std::string path;
  if (options.search_path) {
    path = *options.search_path;
  } else if (const char* env = std::getenv("PATH")) {
    path = env;
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + options.program;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

int pidfd_of(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1000));
}

// Our own child, and only it: killed and reaped on every way out that did not reap it.
struct Child {
  pid_t pid = -1;
  int pidfd = -1;
  bool reaped = false;
  int status = 0;

  // Reaps without blocking; true once the child has ended.
  bool try_reap() {
    if (reaped) return true;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid || (r < 0 && errno == ECHILD)) reaped = true;
    return reaped;
  }
  ~Child() {
    if (pid > 0 && !reaped) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (pidfd >= 0) ::close(pidfd);
  }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::shared_ptr<spdlog::logger> target_logger() {
  if (auto lg = spdlog::get(kLogTarget)) return lg;
  return spdlog::default_logger();
}

}  // namespace

std::optional<std::string> run_command(const CommandOptions& options) {
  const auto program = locate(options);
  if (!program) return std::nullopt;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  Fd read_end{fds[0]};
  Fd write_end{fds[1]};

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.fd, 1);
  // Standard error goes nowhere rather than into a pipe nobody drains.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<std::string> arg_store;
  arg_store.push_back(options.program);
  for (const auto& a : options.args) arg_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  Child child;
  const int rc = ::posix_spawn(&child.pid, program->c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    child.pid = -1;
    return std::nullopt;
  }
  write_end.reset();
  child.pidfd = pidfd_of(child.pid);

  const auto deadline = Clock::now() + options.limit;
  std::string out;
  char buf[65536];
  bool ok = true;
  while (ok) {
    if (read_end.fd < 0 && child.try_reap()) break;
    if (Clock::now() >= deadline) {
      ok = false;
      break;
    }
    pollfd p[2];
    nfds_t n = 0;
    if (read_end.fd >= 0) p[n++] = {read_end.fd, POLLIN, 0};
    if (child.pidfd >= 0) p[n++] = {child.pidfd, POLLIN, 0};
    // Without a process descriptor the exit is noticed by polling the child every few ms.
    const int wait = child.pidfd >= 0 ? remaining_ms(deadline) : std::min(remaining_ms(deadline), 5);
    const int r = ::poll(p, n, wait);
    if (r < 0 && errno != EINTR) {
      ok = false;
      break;
    }
    if (read_end.fd >= 0 && r > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t got = ::read(read_end.fd, buf, sizeof buf);
      if (got > 0) {
        out.append(buf, static_cast<std::size_t>(got));
        if (out.size() > options.max_output_bytes) ok = false;
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        read_end.reset();
      }
    }
    if (read_end.fd >= 0 && child.try_reap()) {
      // Ended with its output possibly still in the pipe: read what is there, without waiting
      // for others that may hold the pipe open.
      for (;;) {
        pollfd q{read_end.fd, POLLIN, 0};
        if (::poll(&q, 1, 0) <= 0) break;
        const ssize_t got = ::read(read_end.fd, buf, sizeof buf);
        if (got <= 0) break;
        out.append(buf, static_cast<std::size_t>(got));
        if (out.size() > options.max_output_bytes) {
          ok = false;
          break;
        }
      }
      break;
    }
  }
  if (!ok) return std::nullopt;  // ~Child kills and reaps a child still running
  if (!child.reaped) return std::nullopt;
  if (!WIFEXITED(child.status) || WEXITSTATUS(child.status) != 0) return std::nullopt;
  return out;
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
  return it == paths_->table.end() ? TransportPath::unknown() : it->second;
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
