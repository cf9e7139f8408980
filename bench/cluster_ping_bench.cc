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
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/cluster_procs.h"

namespace {

namespace fs = std::filesystem;
namespace vfs = torvi::grpc::vfs;
using namespace torvi::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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
