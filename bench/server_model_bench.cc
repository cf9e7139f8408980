// The node server's threading models side by side: one skeleton process per model (the node's
// own server start over mutual TLS with the node's certificate, one Read route answering 4 KiB
// from memory; bench/skeleton_server.h), each loaded in turn at the same client counts, beside a
// serializable range of 4 KiB keys from a follower of a 3-member etcd on loopback when `etcd` is
// on PATH. Each client has its own connection and calls one after the other. Per model and
// client count: reads per second, p50, the server's CPU and context switches per read, and the
// rate over etcd's in the same round (min / median over rounds).
// Options: --models=M,M,... separated by ';' (names as in server_model(): "sync" is the daemon's,
// "sync:cqs=4,min=4", "async:q=4,t=1", ...), --clients=1,8,32,64, --seconds=S per turn
// (default 2), --rounds=N (default 3), --daemon=PATH (the build whose founding node makes the
// certificates), --no-etcd.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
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
#include "bench/etcd_peer.h"
#include "bench/skeleton_server.h"

namespace {

namespace fs = std::filesystem;
namespace vfs = torvi::grpc::vfs;
using namespace torvi::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kValueBytes = 4096;

// The child side of the benchmark: main starts this same binary with --serve once per model. A
// process of its own lets the parent read CPU time and context switches by pid without counting
// the clients' work.
int serve(int port, const std::string& tls_dir, const std::string& model_name) {
  const auto model = server_model(model_name);
  if (!model) {
    std::fprintf(stderr, "server_model_bench: unknown model %s\n", model_name.c_str());
    return 1;
  }
  // Builds a fresh 4 KiB reply on every call and never looks at the requested path, so a read
  // costs the server call handling and serialization but no lookup.
  auto answer = [](std::shared_ptr<torvi::transport::CallContext> call) {
    vfs::ReadResponse reply;
    reply.set_content(std::string(kValueBytes, 'x'));
    call->reply(reply);
  };
  const std::string path = std::string(torvi::wire::kVfsServicePrefix) + "Read";
  const torvi::wire::VfsMethod* method = torvi::wire::find_vfs_method(path);
  if (method == nullptr) return 1;
  return serve_one_route(port, tls_dir, path, method->request, answer, true, *model,
                         model_heaps(model_name));
}

// cpu_us and switches are per successful read. Failed calls are only counted in failed and add
// nothing to the rate or the latencies; a turn without one success leaves the other fields at
// zero.
struct Turn {
  double rate = 0, p50_us = 0, cpu_us = 0, switches = 0;
  std::uint64_t failed = 0;
};

// `clients` threads calling `op(client)` one after the other for `seconds`; `pid` is the server.
Turn run_turn(int clients, double seconds, pid_t pid, const std::function<bool(int)>& op) {
  // go holds the client threads back until all are started and the server's counters have been
  // read; stop ends their loops.
  std::atomic<bool> go{false}, stop{false};
  std::atomic<std::uint64_t> failed{0};
  std::mutex mu;
  std::vector<double> lat;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      // Each thread records latencies in its own vector and takes the lock once, at the end, so
      // the clients do not contend with one another while they are being timed.
      std::vector<double> mine;
      mine.reserve(1 << 15);
      while (!go.load()) std::this_thread::yield();
      // Looked at only between calls, so a call in flight when stop is set still finishes and
      // counts.
      while (!stop.load(std::memory_order_relaxed)) {
        const auto t0 = Clock::now();
        if (op(c)) {
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        } else {
          ++failed;
        }
      }
      std::lock_guard lock(mu);
      lat.insert(lat.end(), mine.begin(), mine.end());
    });
  }
  // Read while the clients still spin on go, so the server's earlier work, such as handshakes and
  // warm-up reads, stays out of the difference.
  const double cpu0 = process_cpu_seconds(pid);
  const std::uint64_t sw0 = thread_switches(pid);
  const auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  // Taken after the joins, because the last calls end after the sleep does. If they run 10 ms past
  // a 2 s turn, the reads are divided by 2.01 s, not 2.
  const double elapsed = since(start);
  Turn t;
  t.failed = failed.load();
  // With no successful read there is no median to take and the divisions below would be by zero.
  if (lat.empty()) return t;
  const double done = static_cast<double>(lat.size());
  t.rate = done / elapsed;
  // Puts only the middle element in place, which is cheaper than a full sort. For an even count it
  // is the upper of the two middle values: of 4 samples, index 2, the third smallest.
  std::nth_element(lat.begin(), lat.begin() + static_cast<long>(lat.size() / 2), lat.end());
  t.p50_us = lat[lat.size() / 2];
  // CPU seconds become microseconds per read: 1.5 s over 30,000 reads is 50 us.
  t.cpu_us = (process_cpu_seconds(pid) - cpu0) * 1e6 / done;
  const std::uint64_t sw = thread_switches(pid);
  // The counts are unsigned, so a second reading below the first would wrap to a huge number; it
  // is taken as zero instead.
  t.switches = static_cast<double>(sw > sw0 ? sw - sw0 : 0) / done;
  return t;
}

// Empty text gives no pieces and a single trailing separator adds none, so "1,8," gives "1" and
// "8". An empty piece in the middle is kept: "1,,8" gives three.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string rest = text;
  while (!rest.empty()) {
    out.push_back(rest.substr(0, rest.find(sep)));
    rest = rest.find(sep) == std::string::npos ? "" : rest.substr(rest.find(sep) + 1);
  }
  return out;
}

// One server process and its clients' stubs. stubs[c] belongs to client c, and there are as many
// as the largest client count, so a smaller turn uses only the first ones. Being declared after
// proc, the stubs are destroyed before it.
struct Model {
  std::string name;
  std::unique_ptr<Proc> proc;
  int port = 0;
  std::vector<std::unique_ptr<vfs::TorviVFSService::Stub>> stubs;
};

// One model's results at one client count, with an entry per round. vs_etcd gets an entry only in
// rounds where etcd had a rate above zero, so it can be shorter than the others or empty.
struct Row {
  std::vector<double> rate, p50, cpu, switches, vs_etcd;
};

}  // namespace

int main(int argc, char** argv) {
  // Has to come before everything else: a child started with --serve must become a server here, or
  // it would set up and run the whole benchmark again.
  if (const std::string port = option(argc, argv, "serve", ""); !port.empty()) {
    return serve(std::atoi(port.c_str()), option(argc, argv, "tls-dir", ""),
                 option(argc, argv, "model", "sync"));
  }
  torvi::transport::disable_lock_order_checks();
  const std::string bin = option(argc, argv, "daemon", TORVID_CLUSTER_BIN);
  // atof and atoi turn text that is not a number into 0, which these lower bounds raise to a
  // usable value: 0.2 s per turn, one round, one client.
  const double seconds = std::max(0.2, std::atof(option(argc, argv, "seconds", "2").c_str()));
  const int rounds = std::max(1, std::atoi(option(argc, argv, "rounds", "3").c_str()));
  std::vector<int> counts;
  for (const auto& c : split(option(argc, argv, "clients", "1,8,32,64"), ','))
    counts.push_back(std::max(1, std::atoi(c.c_str())));
  const int most = *std::max_element(counts.begin(), counts.end());
  // Semicolons part the models because a name can hold commas: "sync;async:q=2,t=1" is two models,
  // not three.
  const auto names = split(option(argc, argv, "models", "sync;async:q=2,t=1"), ';');
  bool with_etcd = etcd_on_path();
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--no-etcd") with_etcd = false;

  char tmpl[] = "/tmp/torvi-model-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path base = tmpl;
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "server_model_bench: %s; logs kept under %s\n", what, base.c_str());
    return 1;
  };
  // The node's certificates: a founding node makes them, then goes.
  const fs::path tls = base / "tls";
  {
    auto founder = start_founder(bin, base / "founder", torvi::testutil::free_port_pair());
    if (!founder) return fail("the founding node did not answer");
    fs::create_directories(tls);
    for (const char* f : {"node.pem", "node-key.pem", "ca.pem"})
      fs::copy_file(base / "founder" / "data" / "tls" / f, tls / f);
  }
  // The resolved path of the running binary, so the children run the same build as the parent.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<Model> models;
  for (const auto& name : names) {
    // Checked here as well as in the child, so a mistyped name is reported at once and not as a
    // server that never answers.
    if (!server_model(name)) return fail(("unknown model " + name).c_str());
    Model m;
    m.name = name;
    m.port = torvi::testutil::free_port_pair();
    fs::create_directories(base / "models");
    // The log is named by the model's index, 0.log for the first, since model names hold
    // characters such as ':' and '='.
    m.proc = std::make_unique<Proc>(
        std::vector<std::string>{self, "--serve=" + std::to_string(m.port),
                                 "--tls-dir=" + tls.string(), "--model=" + name},
        base / "models", base / "models" / (std::to_string(models.size()) + ".log"));
    // Shows only that the process has not exited yet; whether it answers is found out by the
    // polling reads below.
    if (!m.proc->alive()) return fail("a model's server did not start");
    models.push_back(std::move(m));
  }
  vfs::ReadRequest read;
  read.set_path("/shared/s4096");
  // A read counts only if the status is OK and all 4096 bytes came back. The 10 s deadline also
  // bounds how long run_turn can wait at its joins for a server that has stopped answering.
  auto read_once = [&](vfs::TorviVFSService::Stub& stub) {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    vfs::ReadResponse resp;
    return stub.Read(&ctx, read, &resp).ok() && resp.content().size() == kValueBytes;
  };
  for (auto& m : models) {
    for (int c = 0; c < most; ++c) {
      m.stubs.push_back(vfs::TorviVFSService::NewStub(tls_channel(tls, m.port)));
    }
    // Connected first: handshakes are not what is measured.
    bool up = false;
    // Up to 300 tries with 100 ms after each failed one, so about 30 s of pauses plus the time the
    // reads themselves take.
    for (int i = 0; i < 300 && !up; ++i) {
      up = read_once(*m.stubs[0]);
      if (!up) std::this_thread::sleep_for(100ms);
    }
    if (!up) return fail(("model " + m.name + " does not answer").c_str());
    // One read on every stub opens the remaining connections; the results are not looked at.
    for (auto& s : m.stubs) read_once(*s);
  }

  Etcd etcd;
  std::optional<std::size_t> follower;
  std::vector<std::unique_ptr<RawCaller>> etcd_callers;
  const int keys = 64;
  if (with_etcd) {
    if (!etcd.start(base / "etcd", 3, "model-bench")) return fail("etcd did not start");
    const auto lead = etcd.leader();
    if (!lead) return fail("etcd elected no leader");
    // The member after the leader, wrapping round: with leader 2 of 3 members, (2 + 1) % 3 picks
    // member 0.
    follower = (*lead + 1) % etcd.pids.size();
    RawCaller writer(plain_channel(etcd.client_ports[*lead]));
    for (int k = 0; k < keys; ++k) {
      if (!writer.call("/etcdserverpb.KV/Put",
                       etcd_put_request("k" + std::to_string(k), std::string(kValueBytes, 'x')),
                       nullptr))
        return fail("etcd took no put");
    }
    for (int c = 0; c < most; ++c) {
      etcd_callers.push_back(
          std::make_unique<RawCaller>(plain_channel(etcd.client_ports[*follower])));
      // Connects each caller ahead of the first timed turn, as was done for the models' stubs.
      etcd_callers.back()->call("/etcdserverpb.KV/Range", etcd_serializable_range_request("k0"),
                                nullptr);
    }
  }

  std::printf("server_model_bench: %zu models, %.1f s per turn, %d rounds, etcd %s, load %s\n",
              models.size(), seconds, rounds, with_etcd ? "yes" : "no", loadavg().c_str());
  // rows[count][model]; etcd's rate per count and round.
  std::vector<std::vector<Row>> rows(counts.size(), std::vector<Row>(models.size()));
  std::vector<Row> etcd_rows(counts.size());
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t ci = 0; ci < counts.size(); ++ci) {
      const int n = counts[ci];
      double etcd_rate = 0;
      auto etcd_turn = [&] {
        // The pid is the follower's, so etcd's CPU and switches leave out the work of the other
        // two members. Clients spread over the 64 keys by c % keys: client 63 reads k63, and a
        // client 64 would read k0 again.
        const Turn t = run_turn(n, seconds, etcd.pids[*follower], [&](int c) {
          std::string reply;
          return etcd_callers[static_cast<std::size_t>(c)]->call(
              "/etcdserverpb.KV/Range",
              etcd_serializable_range_request("k" + std::to_string(c % keys)), &reply);
        });
        etcd_rate = t.rate;
        Row& e = etcd_rows[ci];
        e.rate.push_back(t.rate), e.p50.push_back(t.p50_us), e.cpu.push_back(t.cpu_us);
        e.switches.push_back(t.switches);
      };
      // etcd first in even rounds, last in odd ones; the models' order turns each round too.
      if (with_etcd && r % 2 == 0) etcd_turn();
      std::vector<std::size_t> order(models.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      if (r % 2 == 1) std::reverse(order.begin(), order.end());
      // Indexed by model, not by position in the turn order, so reversing the order does not mix
      // up the results.
      std::vector<Turn> turns(models.size());
      for (std::size_t i : order) {
        Model& m = models[i];
        turns[i] = run_turn(n, seconds, m.proc->pid(), [&](int c) {
          return read_once(*m.stubs[static_cast<std::size_t>(c)]);
        });
        // Failures are reported but do not end the run; the rate is that of the successful reads.
        if (turns[i].failed > 0)
          std::fprintf(stderr, "server_model_bench: %s: %llu reads failed\n", m.name.c_str(),
                       static_cast<unsigned long long>(turns[i].failed));
      }
      if (with_etcd && r % 2 == 1) etcd_turn();
      // The rows are filled only after every turn, because in odd rounds etcd runs last and its
      // rate is not known earlier.
      for (std::size_t i = 0; i < models.size(); ++i) {
        Row& row = rows[ci][i];
        row.rate.push_back(turns[i].rate), row.p50.push_back(turns[i].p50_us);
        row.cpu.push_back(turns[i].cpu_us), row.switches.push_back(turns[i].switches);
        // Compared with etcd's turn at the same client count in the same round: 30,000/s against
        // 20,000/s is 1.5. The rate stays 0 without etcd, or if all its calls failed, and then no
        // ratio is recorded.
        if (etcd_rate > 0) row.vs_etcd.push_back(turns[i].rate / etcd_rate);
        std::printf("round %d x%-3d %-28s %9.0f/s p50 %7.0f us cpu %6.1f us sw %5.2f", r + 1, n,
                    models[i].name.c_str(), turns[i].rate, turns[i].p50_us, turns[i].cpu_us,
                    turns[i].switches);
        if (etcd_rate > 0) std::printf("  / etcd %.2f", turns[i].rate / etcd_rate);
        std::printf("\n");
      }
      if (with_etcd) {
        const Row& e = etcd_rows[ci];
        std::printf("round %d x%-3d %-28s %9.0f/s p50 %7.0f us cpu %6.1f us sw %5.2f\n", r + 1, n,
                    "etcd serializable range", e.rate.back(), e.p50.back(), e.cpu.back(),
                    e.switches.back());
      }
      // Output to a pipe or file is buffered in blocks; flushing shows each client count as soon
      // as it is done.
      std::fflush(stdout);
    }
  }
  std::printf("\n%-5s %-28s %9s %9s %8s %8s %6s | %s\n", "cl", "model", "rate med", "rate min",
              "p50 med", "cpu med", "sw med", "/etcd min / med");
  for (std::size_t ci = 0; ci < counts.size(); ++ci) {
    for (std::size_t i = 0; i < models.size(); ++i) {
      const Row& row = rows[ci][i];
      std::printf("x%-4d %-28s %9.0f %9.0f %8.0f %8.1f %6.2f |", counts[ci], models[i].name.c_str(),
                  median_of(row.rate), min_of(row.rate), median_of(row.p50), median_of(row.cpu),
                  median_of(row.switches));
      // The minimum and median are of the per-round ratios, not a ratio of the two median rates,
      // so load that slows a whole round weighs on both sides of each ratio.
      if (!row.vs_etcd.empty())
        std::printf(" %.2f / %.2f", min_of(row.vs_etcd), median_of(row.vs_etcd));
      std::printf("\n");
    }
    if (with_etcd) {
      const Row& e = etcd_rows[ci];
      std::printf("x%-4d %-28s %9.0f %9.0f %8.0f %8.1f %6.2f |\n", counts[ci], "etcd",
                  median_of(e.rate), min_of(e.rate), median_of(e.p50), median_of(e.cpu),
                  median_of(e.switches));
    }
  }
  std::printf("load %s\n", loadavg().c_str());
  // Drops the stubs and the process handles before the directory with their certificates and logs
  // is removed.
  models.clear();
  std::error_code ec;
  // Setting the variable to anything, even an empty value, keeps the directory. A failed removal
  // goes into ec and does not change the exit status.
  if (std::getenv("SERVER_MODEL_BENCH_KEEP") == nullptr) fs::remove_all(base, ec);
  return 0;
}
