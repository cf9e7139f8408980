// Naming the caller, as a cluster's clients meet it:
//   ping   N clients (one connection each) Ping a founding node over mutual TLS with the node's
//          own certificate, beside the same clients pinging `serve-local` (plain, no caller
//          authentication) in the same run; rounds alternate which goes first. The node names
//          the caller from its certificate on every call, the local daemon names nobody: the
//          ratio is what naming the caller (and TLS) costs.
//   idle   a 3-node cluster (one founder, two joined with tokens) left idle: each node's CPU in
//          percent of one core over the measured window, after the nodes are ready.
// Options: --clients=N (default 8), --seconds=S per turn (default 2), --rounds=N (default 3),
// --idle-seconds=S (default 10), --phases=ping,idle (default both), --daemon=PATH (another build
// of the daemon, for A/B runs). Prints min and median of the ratios and the load average.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/transport_primitives/loopback_testutil.h"
#include "proto/vfs.grpc.pb.h"

namespace {

namespace fs = std::filesystem;
namespace vfs = torvi::grpc::vfs;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A child process with its output in `log`; stopped with SIGTERM (SIGKILL after 15 s) when dropped.
class Proc {
 public:
  Proc(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& log, bool stdout_only = false) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        if (stdout_only) {
          const int null = ::open("/dev/null", O_WRONLY);
          if (null >= 0) ::dup2(null, 2);
        } else {
          ::dup2(fd, 2);
        }
      }
      ::setenv("HOME", cwd.c_str(), 1);
      ::setenv("XDG_DATA_HOME", (cwd / "xdg").c_str(), 1);
      ::setenv("NO_COLOR", "1", 1);
      ::setenv("TORVI_LOG", "warn", 1);
      ::unsetenv("TORVI_API_KEY_SECRET");
      std::vector<std::string> copy = argv;
      std::vector<char*> c;
      for (auto& a : copy) c.push_back(a.data());
      c.push_back(nullptr);
      ::execvp(c[0], c.data());
      ::_exit(127);
    }
  }
  ~Proc() { stop(); }
  pid_t pid() const { return pid_; }
  bool alive() {
    if (done_ || pid_ <= 0) return false;
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) done_ = true;
    return !done_;
  }
  void stop() {
    if (!alive()) return;
    ::kill(pid_, SIGTERM);
    const auto start = Clock::now();
    while (alive() && since(start) < 15) std::this_thread::sleep_for(10ms);
    if (alive()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      done_ = true;
    }
  }
  // User + system CPU seconds so far.
  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
      if (i == 12) utime = std::strtoull(field.c_str(), nullptr, 10);
      if (i == 13) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
};

std::optional<std::string> run(const std::vector<std::string>& argv, const fs::path& cwd) {
  const auto out = cwd / "run.out";
  {
    Proc p(argv, cwd, out, true);
    const auto start = Clock::now();
    while (p.alive() && since(start) < 30) std::this_thread::sleep_for(10ms);
    if (p.alive()) return std::nullopt;
  }
  std::string text = slurp(out);
  fs::remove(out);
  return text;
}

std::shared_ptr<::grpc::Channel> plain_channel(int port) {
  ::grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection per client
  args.SetInt("grpc.enable_http_proxy", 0);
  return ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials(), args);
}

std::shared_ptr<::grpc::Channel> tls_channel(const fs::path& tls, int port) {
  ::grpc::SslCredentialsOptions o;
  o.pem_root_certs = slurp(tls / "ca.pem");
  o.pem_cert_chain = slurp(tls / "node.pem");
  o.pem_private_key = slurp(tls / "node-key.pem");
  ::grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("torvi-node");
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt("grpc.enable_http_proxy", 0);
  return ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), ::grpc::SslCredentials(o), args);
}

bool ping(const std::shared_ptr<::grpc::Channel>& ch) {
  auto stub = vfs::TorviVFSService::NewStub(ch);
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 1s);
  vfs::PingRequest req;
  vfs::PingResponse resp;
  return stub->Ping(&ctx, req, &resp).ok();
}

template <typename F>
bool until(Proc& p, double limit, F ready) {
  const auto start = Clock::now();
  while (since(start) < limit) {
    if (ready()) return true;
    if (!p.alive()) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::vector<std::string> node_args(const std::string& bin, const fs::path& home, int port) {
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  return {bin, "--data-dir", (home / "data").string(), "--identity-dir", (home / "identity").string(),
          "--bind-addr", addr, "--advertise-addr", addr};
}

std::unique_ptr<Proc> start_founder(const std::string& bin, const fs::path& home, int port) {
  fs::create_directories(home);
  auto args = node_args(bin, home, port);
  for (const char* x : {"--cluster-init", "shared", "--cluster-init-mount", "/shared=shared", "--accept-enrollments"})
    args.push_back(x);
  auto p = std::make_unique<Proc>(args, home, home / "daemon.log");
  const fs::path tls = home / "data" / "tls";
  if (!until(*p, 120, [&] { return fs::exists(tls / "node.pem") && ping(tls_channel(tls, port)); })) return nullptr;
  return p;
}

std::unique_ptr<Proc> start_joiner(const std::string& bin, const fs::path& founder, int founder_port,
                                   const fs::path& home, int port) {
  fs::create_directories(home);
  auto token = run({bin, "enroll-token", "--data-dir", (founder / "data").string()}, founder);
  if (!token || token->empty()) return nullptr;
  auto args = node_args(bin, home, port);
  for (const std::string& x : {std::string("--peers"), "127.0.0.1:" + std::to_string(founder_port),
                               std::string("--token"), token->substr(0, token->find('\n'))})
    args.push_back(x);
  auto p = std::make_unique<Proc>(args, home, home / "daemon.log");
  const fs::path tls = home / "data" / "tls";
  if (!until(*p, 120, [&] { return fs::exists(tls / "node.pem") && ping(tls_channel(tls, port)); })) return nullptr;
  return p;
}

// Pings per second from `clients` clients, each on its own connection, over `seconds`.
double ping_rate(const std::vector<std::shared_ptr<::grpc::Channel>>& channels, double seconds) {
  std::atomic<bool> go{false}, stop{false};
  std::atomic<std::uint64_t> done{0}, failed{0};
  std::vector<std::thread> threads;
  for (const auto& ch : channels) {
    threads.emplace_back([&, ch] {
      auto stub = vfs::TorviVFSService::NewStub(ch);
      vfs::PingRequest req;
      vfs::PingResponse resp;
      while (!go.load()) std::this_thread::yield();
      std::uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        ::grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 5s);
        if (stub->Ping(&ctx, req, &resp).ok()) ++n; else ++failed;
      }
      done += n;
    });
  }
  const auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = since(start);
  if (failed.load() > 0) std::fprintf(stderr, "cluster_ping_bench: %llu pings failed\n",
                                      static_cast<unsigned long long>(failed.load()));
  return static_cast<double>(done.load()) / elapsed;
}

double min_of(std::vector<double> v) { return *std::min_element(v.begin(), v.end()); }
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string loadavg() {
  std::string text = slurp("/proc/loadavg");
  return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

std::string option(int argc, char** argv, const std::string& name, const std::string& fallback) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with(prefix)) return argv[i] + prefix.size();
  return fallback;
}

bool phase_ping(const std::string& bin, const fs::path& base, int clients, double seconds, int rounds) {
  const int local_port = torvi::testutil::free_port_pair();
  const int node_port = torvi::testutil::free_port_pair();
  const fs::path local_home = base / "local", node_home = base / "node";
  fs::create_directories(local_home);
  Proc local({bin, "serve-local", "--port", std::to_string(local_port)}, local_home, local_home / "daemon.log");
  if (!until(local, 60, [&] { return ping(plain_channel(local_port)); })) {
    std::fprintf(stderr, "cluster_ping_bench: serve-local did not answer; log in %s\n", local_home.c_str());
    return false;
  }
  auto node = start_founder(bin, node_home, node_port);
  if (!node) {
    std::fprintf(stderr, "cluster_ping_bench: the founding node did not answer; log in %s\n", node_home.c_str());
    return false;
  }
  std::printf("ping: %d clients, %.1f s per turn; serve-local pid %d, TLS node pid %d\n", clients, seconds,
              local.pid(), node->pid());
  std::vector<std::shared_ptr<::grpc::Channel>> plain, tls;
  for (int i = 0; i < clients; ++i) {
    plain.push_back(plain_channel(local_port));
    tls.push_back(tls_channel(node_home / "data" / "tls", node_port));
  }
  // Connect every channel first: handshakes are not what is measured.
  for (auto& ch : plain) ping(ch);
  for (auto& ch : tls) ping(ch);
  std::vector<double> ratios, node_cpu_per_ping, local_cpu_per_ping;
  std::printf("%-6s %14s %14s %8s %16s %17s %10s\n", "round", "TLS node /s", "serve-local /s", "ratio",
              "node CPU us/ping", "local CPU us/ping", "load");
  for (int r = 0; r < rounds; ++r) {
    double t = 0, l = 0, cpu = 0, local_cpu = 0;
    auto measure_tls = [&] {
      const double c0 = node->cpu_seconds();
      t = ping_rate(tls, seconds);
      cpu = (node->cpu_seconds() - c0) / (t * seconds) * 1e6;
    };
    auto measure_local = [&] {
      const double c0 = local.cpu_seconds();
      l = ping_rate(plain, seconds);
      local_cpu = (local.cpu_seconds() - c0) / (l * seconds) * 1e6;
    };
    if (r % 2 == 0) {
      measure_tls();
      measure_local();
    } else {
      measure_local();
      measure_tls();
    }
    ratios.push_back(t / l);
    node_cpu_per_ping.push_back(cpu);
    local_cpu_per_ping.push_back(local_cpu);
    std::printf("%-6d %14.0f %14.0f %8.2f %16.1f %17.1f %10s\n", r + 1, t, l, t / l, cpu, local_cpu,
                loadavg().c_str());
  }
  std::printf("ping TLS node / serve-local at %d clients: min %.2f median %.2f (goal >= 0.8); CPU per ping median: "
              "node %.1f us, serve-local %.1f us\n",
              clients, min_of(ratios), median_of(ratios), median_of(node_cpu_per_ping), median_of(local_cpu_per_ping));
  return true;
}

bool phase_idle(const std::string& bin, const fs::path& base, double seconds) {
  const int pa = torvi::testutil::free_port_pair(), pb = torvi::testutil::free_port_pair(),
            pc = torvi::testutil::free_port_pair();
  auto a = start_founder(bin, base / "a", pa);
  if (!a) return std::fprintf(stderr, "cluster_ping_bench: founder did not start; logs in %s\n", base.c_str()), false;
  auto b = start_joiner(bin, base / "a", pa, base / "b", pb);
  if (!b) return std::fprintf(stderr, "cluster_ping_bench: node b did not join; logs in %s\n", base.c_str()), false;
  auto c = start_joiner(bin, base / "a", pa, base / "c", pc);
  if (!c) return std::fprintf(stderr, "cluster_ping_bench: node c did not join; logs in %s\n", base.c_str()), false;
  // Let the joins settle (learners promoted, first snapshots) before the idle window.
  std::this_thread::sleep_for(5s);
  std::vector<Proc*> nodes{a.get(), b.get(), c.get()};
  std::vector<double> before;
  for (auto* n : nodes) before.push_back(n->cpu_seconds());
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double elapsed = since(start);
  std::printf("idle 3-node cluster over %.1f s (load %s):", elapsed, loadavg().c_str());
  double worst = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const double pct = (nodes[i]->cpu_seconds() - before[i]) / elapsed * 100;
    worst = std::max(worst, pct);
    std::printf(" %c %.2f%%", static_cast<char>('a' + i), pct);
  }
  std::printf("  (goal < 5%% of a core per node; worst %.2f%%)\n", worst);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string bin = option(argc, argv, "daemon", TORVID_CLUSTER_BIN);
  const int clients = std::max(1, std::atoi(option(argc, argv, "clients", "8").c_str()));
  const double seconds = std::max(0.2, std::atof(option(argc, argv, "seconds", "2").c_str()));
  const int rounds = std::max(1, std::atoi(option(argc, argv, "rounds", "3").c_str()));
  const double idle = std::max(1.0, std::atof(option(argc, argv, "idle-seconds", "10").c_str()));
  const std::string phases = option(argc, argv, "phases", "ping,idle");
  char tmpl[] = "/tmp/torvi-ping-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path base = tmpl;
  bool ok = true;
  if (ok && phases.find("ping") != std::string::npos) ok = phase_ping(bin, base / "ping", clients, seconds, rounds);
  if (ok && phases.find("idle") != std::string::npos) ok = phase_idle(bin, base / "idle", idle);
  if (!ok || std::getenv("CLUSTER_PING_BENCH_KEEP") != nullptr) {
    std::printf("logs kept under %s\n", base.c_str());
    return ok ? 0 : 1;
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
