// Naming the caller, as a cluster's clients meet it:
//   ping   N clients (one connection each) Ping a founding node over mutual TLS with the node's
//          own certificate, beside the same clients pinging `serve-local` (plain, no caller
//          authentication) in the same run. Beside them, the floor: a skeleton server, run by
//          this program in a process of its own, with the node server's own set-up (limits,
//          threading model, routes, and under TLS the node's certificate, key, CA and client
//          certificate verifier) that answers Ping and does nothing else, once over mutual TLS
//          and once plaintext. Each round runs the four turns, the order reversed every other
//          round. The node names the caller from its certificate on every call, the local daemon
//          names nobody: node / serve-local is what naming the caller and TLS cost together,
//          skeleton TLS / skeleton plain what TLS alone costs on this machine, and skeleton TLS /
//          serve-local the best node / serve-local can be (a TLS server that names nobody and
//          does nothing else). Per turn also the serving process's context switches per Ping
//          (over its threads) and the CPU per Ping of this program's own clients, which pay TLS
//          too.
//   idle   a 3-node cluster (one founder, two joined with tokens) left idle: each node's CPU in
//          percent of one core over the measured window, after the nodes are ready.
// Options: --clients=N (default 8), --seconds=S per turn (default 2), --rounds=N (default 3),
// --idle-seconds=S (default 10), --phases=ping,idle (default both), --daemon=PATH (another build
// of the daemon, for A/B runs), --baseline=PATH (a second founding node of that build, pinged in
// every round beside the first: node / baseline and both CPU costs per ping from the same run).
// Prints min and median of the ratios and the load average.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Before the generated VFS headers: these name ::grpc from inside namespace torvi, where the
// generated torvi::grpc would otherwise be found first.
#include "lib/platform/platform.h"
#include "lib/transport_primitives/tls.h"
#include "lib/wire/vfs_codec.h"
#include "raft/transport/node_server.h"
#include "transport/grpc/lock_checks.h"
#include "transport/grpc/unary_call.h"
#include "transport/grpc/vfs_service.h"

#include "bench/cluster_procs.h"
#include "bench/skeleton_server.h"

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

// The skeleton server (`--serve-skeleton=PORT`, `--tls-dir=DIR` for mutual TLS with the node's
// certificate, key and CA from DIR): the node's own server start, with a Ping route on the
// threads that poll that answers as the node does (same fields) and names nobody.
int serve_skeleton(int port, const std::string& tls_dir) {
  const auto started = Clock::now();
  auto answer = [started](std::shared_ptr<torvi::transport::CallContext> call) {
    vfs::PingResponse reply;
    reply.set_version("skeleton");
    reply.set_zone_id("root");
    reply.set_uptime_secs(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()));
    call->reply(reply);
  };
  const std::string path = std::string(torvi::wire::kVfsServicePrefix) + "Ping";
  const torvi::wire::VfsMethod* ping_method = torvi::wire::find_vfs_method(path);
  if (ping_method == nullptr) return 1;
  // On the threads that poll, as the node serves Ping.
  return serve_one_route(port, tls_dir, path, ping_method->request, answer, false);
}

struct Target {
  const char* name;
  std::vector<std::shared_ptr<::grpc::Channel>> channels;
  Proc* proc;
  // Per round: Pings per second, the server's CPU per Ping, its context switches per Ping and
  // the CPU per Ping of the clients (this process, which does nothing else meanwhile).
  std::vector<double> rate, cpu_us, switches, client_us;
};

bool phase_ping(const std::string& bin, const std::string& baseline, const fs::path& base,
                int clients, double seconds, int rounds) {
  const int local_port = torvi::testutil::free_port_pair();
  const int node_port = torvi::testutil::free_port_pair();
  const fs::path local_home = base / "local", node_home = base / "node",
                 skel_home = base / "skeleton";
  fs::create_directories(local_home);
  fs::create_directories(skel_home);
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
  const fs::path tls_dir = node_home / "data" / "tls";
  std::unique_ptr<Proc> base_node;
  const int base_port = baseline.empty() ? 0 : torvi::testutil::free_port_pair();
  if (!baseline.empty()) {
    base_node = start_founder(baseline, base / "baseline", base_port);
    if (!base_node) {
      std::fprintf(stderr, "cluster_ping_bench: the baseline node did not answer; log in %s\n",
                   (base / "baseline").c_str());
      return false;
    }
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const int skel_tls_port = torvi::testutil::free_port_pair();
  Proc skel_tls(
      {self, "--serve-skeleton=" + std::to_string(skel_tls_port), "--tls-dir=" + tls_dir.string()},
      skel_home, skel_home / "tls.log");
  if (!until(skel_tls, 30, [&] { return ping(tls_channel(tls_dir, skel_tls_port)); })) {
    std::fprintf(stderr, "cluster_ping_bench: the TLS skeleton did not answer; log in %s\n",
                 skel_home.c_str());
    return false;
  }
  const int skel_plain_port = torvi::testutil::free_port_pair();
  Proc skel_plain({self, "--serve-skeleton=" + std::to_string(skel_plain_port)}, skel_home,
                  skel_home / "plain.log");
  if (!until(skel_plain, 30, [&] { return ping(plain_channel(skel_plain_port)); })) {
    std::fprintf(stderr, "cluster_ping_bench: the plain skeleton did not answer; log in %s\n",
                 skel_home.c_str());
    return false;
  }
  std::printf(
      "ping: %d clients, %.1f s per turn; serve-local pid %d, TLS node pid %d, "
      "skeleton TLS pid %d, skeleton plain pid %d\n",
      clients, seconds, local.pid(), node->pid(), skel_tls.pid(), skel_plain.pid());
  std::vector<Target> targets{{"TLS node", {}, node.get(), {}, {}, {}, {}},
                              {"serve-local", {}, &local, {}, {}, {}, {}},
                              {"skel TLS", {}, &skel_tls, {}, {}, {}, {}},
                              {"skel plain", {}, &skel_plain, {}, {}, {}, {}}};
  if (base_node) {
    std::printf("baseline TLS node pid %d (%s)\n", base_node->pid(), baseline.c_str());
    targets.push_back({"base node", {}, base_node.get(), {}, {}, {}, {}});
  }
  for (int i = 0; i < clients; ++i) {
    if (base_node)
      targets[4].channels.push_back(tls_channel(base / "baseline" / "data" / "tls", base_port));
    targets[0].channels.push_back(tls_channel(tls_dir, node_port));
    targets[1].channels.push_back(plain_channel(local_port));
    targets[2].channels.push_back(tls_channel(tls_dir, skel_tls_port));
    targets[3].channels.push_back(plain_channel(skel_plain_port));
  }
  // Connect every channel first: handshakes are not what is measured.
  for (auto& t : targets)
    for (auto& ch : t.channels) ping(ch);
  std::vector<double> node_local, skel_ratio, node_skel, skel_local, node_base;
  std::printf("%-6s %10s %10s %10s %10s | %9s %9s %9s | %-27s %10s\n", "round", "node /s",
              "local /s", "skTLS /s", "skPlain /s", "node/loc", "skT/skP", "node/skT",
              "CPU us/ping node loc skT skP", "load");
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::size_t> order{0, 1, 2, 3};
    // The baseline right after the node, so that both meet the same machine.
    if (base_node) order.insert(order.begin() + 1, 4);
    if (r % 2 == 1) std::reverse(order.begin(), order.end());
    for (std::size_t i : order) {
      Target& t = targets[i];
      const std::uint64_t s0 = thread_switches(t.proc->pid());
      const double c0 = t.proc->cpu_seconds();
      const double own0 = process_cpu_seconds(::getpid());
      const double rate = ping_rate(t.channels, seconds);
      const double own1 = process_cpu_seconds(::getpid());
      const double c1 = t.proc->cpu_seconds();
      const std::uint64_t s1 = thread_switches(t.proc->pid());
      const double pings = std::max(1.0, rate * seconds);
      t.rate.push_back(rate);
      t.cpu_us.push_back((c1 - c0) / pings * 1e6);
      t.client_us.push_back((own1 - own0) / pings * 1e6);
      t.switches.push_back(static_cast<double>(s1 > s0 ? s1 - s0 : 0) / pings);
    }
    auto last = [&](std::size_t i) { return targets[i].rate.back(); };
    node_local.push_back(last(0) / last(1));
    skel_ratio.push_back(last(2) / last(3));
    node_skel.push_back(last(0) / last(2));
    skel_local.push_back(last(2) / last(1));
    std::printf(
        "%-6d %10.0f %10.0f %10.0f %10.0f | %9.2f %9.2f %9.2f | %6.1f %6.1f %6.1f %6.1f %10s\n",
        r + 1, last(0), last(1), last(2), last(3), node_local.back(), skel_ratio.back(),
        node_skel.back(), targets[0].cpu_us.back(), targets[1].cpu_us.back(),
        targets[2].cpu_us.back(), targets[3].cpu_us.back(), loadavg().c_str());
    std::printf(
        "       switches/ping node %.2f loc %.2f skT %.2f skP %.2f | client CPU us/ping node "
        "%.1f loc %.1f skT %.1f skP %.1f | skT/loc %.2f\n",
        targets[0].switches.back(), targets[1].switches.back(), targets[2].switches.back(),
        targets[3].switches.back(), targets[0].client_us.back(), targets[1].client_us.back(),
        targets[2].client_us.back(), targets[3].client_us.back(), skel_local.back());
    if (base_node) {
      node_base.push_back(last(0) / last(4));
      std::printf(
          "       baseline node %10.0f /s | node/base %6.3f | CPU us/ping node %6.1f base %6.1f | "
          "switches/ping base %.2f\n",
          last(4), node_base.back(), targets[0].cpu_us.back(), targets[4].cpu_us.back(),
          targets[4].switches.back());
    }
  }
  std::printf("ping TLS node / serve-local at %d clients: min %.2f median %.2f (goal >= 0.8)\n",
              clients, min_of(node_local), median_of(node_local));
  std::printf("ping skeleton TLS / skeleton plain (the floor TLS sets): min %.2f median %.2f\n",
              min_of(skel_ratio), median_of(skel_ratio));
  std::printf("ping TLS node / skeleton TLS: min %.2f median %.2f\n", min_of(node_skel),
              median_of(node_skel));
  std::printf(
      "ping skeleton TLS / serve-local (the best node / serve-local can be): min %.2f median "
      "%.2f\n",
      min_of(skel_local), median_of(skel_local));
  std::printf(
      "CPU per ping, median: node %.1f us, serve-local %.1f us, skeleton TLS %.1f us, skeleton "
      "plain %.1f us\n",
      median_of(targets[0].cpu_us), median_of(targets[1].cpu_us), median_of(targets[2].cpu_us),
      median_of(targets[3].cpu_us));
  std::printf(
      "switches per ping, median: node %.2f, serve-local %.2f, skeleton TLS %.2f, skeleton plain "
      "%.2f; client CPU per ping, median: node %.1f us, serve-local %.1f us, skeleton TLS %.1f us, "
      "skeleton plain %.1f us\n",
      median_of(targets[0].switches), median_of(targets[1].switches),
      median_of(targets[2].switches), median_of(targets[3].switches),
      median_of(targets[0].client_us), median_of(targets[1].client_us),
      median_of(targets[2].client_us), median_of(targets[3].client_us));
  if (base_node) {
    std::vector<double> cpu_ratio;
    for (std::size_t i = 0; i < targets[0].cpu_us.size(); ++i)
      cpu_ratio.push_back(targets[0].cpu_us[i] / targets[4].cpu_us[i]);
    std::printf("ping TLS node / baseline TLS node: rate min %.3f median %.3f; CPU per ping min %.3f "
                "median %.3f (node %.1f us, baseline %.1f us, medians)\n",
                min_of(node_base), median_of(node_base), min_of(cpu_ratio), median_of(cpu_ratio),
                median_of(targets[0].cpu_us), median_of(targets[4].cpu_us));
  }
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
  if (const std::string port = option(argc, argv, "serve-skeleton", ""); !port.empty()) {
    return serve_skeleton(std::atoi(port.c_str()), option(argc, argv, "tls-dir", ""));
  }
  // The clients' own gRPC: abseil's lock-order checker serialises their locks under one global
  // lock, which would cap every server's rate alike.
  torvi::transport::disable_lock_order_checks();
  const std::string bin = option(argc, argv, "daemon", TORVID_CLUSTER_BIN);
  const int clients = std::max(1, std::atoi(option(argc, argv, "clients", "8").c_str()));
  const double seconds = std::max(0.2, std::atof(option(argc, argv, "seconds", "2").c_str()));
  const int rounds = std::max(1, std::atoi(option(argc, argv, "rounds", "3").c_str()));
  const double idle = std::max(1.0, std::atof(option(argc, argv, "idle-seconds", "10").c_str()));
  const std::string phases = option(argc, argv, "phases", "ping,idle");
  const std::string baseline = option(argc, argv, "baseline", "");
  char tmpl[] = "/tmp/torvi-ping-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path base = tmpl;
  bool ok = true;
  if (ok && phases.find("ping") != std::string::npos) ok = phase_ping(bin, baseline, base / "ping", clients, seconds, rounds);
  if (ok && phases.find("idle") != std::string::npos) ok = phase_idle(bin, base / "idle", idle);
  if (!ok || std::getenv("CLUSTER_PING_BENCH_KEEP") != nullptr) {
    std::printf("logs kept under %s\n", base.c_str());
    return ok ? 0 : 1;
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
