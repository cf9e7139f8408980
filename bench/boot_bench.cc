// Boot-to-ready of a cluster node beside etcd, both started as processes on 127.0.0.1:
//   found  — a fresh node founding its cluster, from exec to the first Ping answered through the
//            readiness gate over mutual TLS (etcd: a fresh single-member cluster to /health);
//   resume — the same node restarted on its data directory (etcd: restarted on its data dir);
//   join   — a second node enrolling with a join token and joining (etcd: `member add`, then a
//            start with the existing cluster state).
// Prints min and median of the runs for each, and the ratios against etcd measured in the same
// run. Without etcd on the PATH it says so and exits 0. BOOT_BENCH_BIN runs another build of the
// daemon (A/B); BOOT_BENCH_KEEP keeps the data and log directories.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/cluster_procs.h"
#include "lib/transport_primitives/loopback_testutil.h"
#include "proto/vfs.grpc.pb.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A child process with its output in `log`; SIGKILLed if still running when dropped.
class Proc {
 public:
  // `stdout_only`: standard error goes nowhere, so `log` holds the program's answer alone.
  Proc(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& log,
       bool stdout_only = false) {
    pid_ = torvi::bench::spawn_bound(
        argv, cwd, log, stdout_only,
        torvi::bench::environment_with(
            {{"HOME", cwd.string()}, {"XDG_DATA_HOME", (cwd / "xdg").string()}},
            {"TORVI_API_KEY_SECRET"}));
  }
  ~Proc() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool alive() {
    if (done_ || pid_ <= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) done_ = true;
    return !done_;
  }
  // SIGTERM, then waits at most 20 s.
  void stop() {
    // A failed start has no pid: kill(-1) would signal every process we may signal.
    if (!alive()) return;
    ::kill(pid_, SIGTERM);
    const auto end = Clock::now() + 20s;
    while (alive() && Clock::now() < end) std::this_thread::sleep_for(10ms);
  }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
};

// Runs a command to its end (at most 30 s); its stdout.
std::optional<std::string> run(const std::vector<std::string>& argv, const fs::path& cwd) {
  const auto out = cwd / "run.out";
  {
    Proc p(argv, cwd, out, true);
    const auto end = Clock::now() + 30s;
    while (p.alive() && Clock::now() < end) std::this_thread::sleep_for(10ms);
    if (p.alive()) return std::nullopt;
  }
  std::string text = slurp(out);
  fs::remove(out);
  return text;
}

bool ping_tls(const fs::path& tls, int port) {
  if (!fs::exists(tls / "node.pem")) return false;
  ::grpc::SslCredentialsOptions o;
  o.pem_root_certs = slurp(tls / "ca.pem");
  o.pem_cert_chain = slurp(tls / "node.pem");
  o.pem_private_key = slurp(tls / "node-key.pem");
  ::grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("torvi-node");
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto ch = ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), ::grpc::SslCredentials(o), args);
  auto stub = torvi::grpc::vfs::TorviVFSService::NewStub(ch);
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 1s);
  torvi::grpc::vfs::PingRequest req;
  torvi::grpc::vfs::PingResponse resp;
  return stub->Ping(&ctx, req, &resp).ok();
}

bool etcd_healthy(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      std::string got;
      char buf[512];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
      ok = got.starts_with("HTTP/1.") && got.find(" 200 ") != std::string::npos &&
           got.find("\"health\":\"true\"") != std::string::npos;
    }
  }
  ::close(fd);
  return ok;
}

// Seconds until `ready` holds (at most 120 s), or a negative number.
template <typename F>
double until(Clock::time_point start, Proc& p, F ready) {
  const auto end = start + 120s;
  while (Clock::now() < end) {
    if (ready()) return std::chrono::duration<double>(Clock::now() - start).count();
    if (!p.alive()) return -1;
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

struct Times {
  std::vector<double> found, resume, join;
};

// The daemon under test; BOOT_BENCH_BIN names another build of it for A/B runs.
std::string daemon_bin() {
  const char* other = std::getenv("BOOT_BENCH_BIN");
  return other != nullptr && *other != '\0' ? other : TORVID_CLUSTER_BIN;
}

std::vector<std::string> node_args(const fs::path& home, int port) {
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  return {daemon_bin(), "--data-dir", (home / "data").string(), "--identity-dir",
          (home / "identity").string(), "--bind-addr", addr, "--advertise-addr", addr};
}

bool torvi_round(const fs::path& dir, Times& t) {
  const fs::path a = dir / "a", b = dir / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  const int pa = torvi::testutil::free_port_pair(), pb = torvi::testutil::free_port_pair();
  auto founder = node_args(a, pa);
  for (const char* x : {"--cluster-init", "shared", "--cluster-init-mount", "/shared=shared", "--accept-enrollments"}) {
    founder.push_back(x);
  }
  auto start = Clock::now();
  auto pa1 = std::make_unique<Proc>(founder, a, a / "log");
  const double found = until(start, *pa1, [&] { return ping_tls(a / "data" / "tls", pa); });
  if (found < 0) return false;
  pa1->stop();
  pa1.reset();
  start = Clock::now();
  Proc pa2(founder, a, a / "log");
  const double resume = until(start, pa2, [&] { return ping_tls(a / "data" / "tls", pa); });
  if (resume < 0) return false;
  auto token = run({daemon_bin(), "enroll-token", "--data-dir", (a / "data").string()}, a);
  if (!token) return false;
  std::string tok = token->substr(0, token->find('\n'));
  auto joiner = node_args(b, pb);
  for (const std::string& x : {std::string("--peers"), "127.0.0.1:" + std::to_string(pa), std::string("--token"), tok}) {
    joiner.push_back(x);
  }
  start = Clock::now();
  Proc pb1(joiner, b, b / "log");
  const double join = until(start, pb1, [&] { return ping_tls(b / "data" / "tls", pb); });
  if (join < 0) return false;
  pb1.stop();
  pa2.stop();
  t.found.push_back(found);
  t.resume.push_back(resume);
  t.join.push_back(join);
  return true;
}

bool etcd_round(const fs::path& dir, Times& t) {
  const int c0 = torvi::testutil::free_port_pair(), c1 = torvi::testutil::free_port_pair();
  const std::string peer0 = "http://127.0.0.1:" + std::to_string(c0 + 1);
  const std::string peer1 = "http://127.0.0.1:" + std::to_string(c1 + 1);
  const std::string client0 = "http://127.0.0.1:" + std::to_string(c0);
  const std::string client1 = "http://127.0.0.1:" + std::to_string(c1);
  fs::create_directories(dir / "e0");
  fs::create_directories(dir / "e1");
  const std::vector<std::string> first{
      "etcd", "--name", "e0", "--data-dir", (dir / "e0" / "data").string(),
      "--listen-client-urls", client0, "--advertise-client-urls", client0,
      "--listen-peer-urls", peer0, "--initial-advertise-peer-urls", peer0,
      "--initial-cluster", "e0=" + peer0, "--initial-cluster-state", "new"};
  auto start = Clock::now();
  auto e0 = std::make_unique<Proc>(first, dir / "e0", dir / "e0" / "log");
  const double found = until(start, *e0, [&] { return etcd_healthy(c0); });
  if (found < 0) return false;
  e0->stop();
  e0.reset();
  start = Clock::now();
  Proc e0b(first, dir / "e0", dir / "e0" / "log");
  const double resume = until(start, e0b, [&] { return etcd_healthy(c0); });
  if (resume < 0) return false;
  if (!run({"etcdctl", "--endpoints", client0, "member", "add", "e1", "--peer-urls=" + peer1}, dir / "e1")) return false;
  const std::vector<std::string> second{
      "etcd", "--name", "e1", "--data-dir", (dir / "e1" / "data").string(),
      "--listen-client-urls", client1, "--advertise-client-urls", client1,
      "--listen-peer-urls", peer1, "--initial-advertise-peer-urls", peer1,
      "--initial-cluster", "e0=" + peer0 + ",e1=" + peer1, "--initial-cluster-state", "existing"};
  start = Clock::now();
  Proc e1(second, dir / "e1", dir / "e1" / "log");
  const double join = until(start, e1, [&] { return etcd_healthy(c1); });
  if (join < 0) return false;
  e1.stop();
  e0b.stop();
  t.found.push_back(found);
  t.resume.push_back(resume);
  t.join.push_back(join);
  return true;
}

double min_of(std::vector<double> v) { return *std::min_element(v.begin(), v.end()); }
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (std::system("command -v etcd >/dev/null 2>&1 && command -v etcdctl >/dev/null 2>&1") != 0) {
    std::printf("boot_bench: etcd or etcdctl not found (scripts/setup installs etcd-server and etcd-client); skipped\n");
    return 0;
  }
  char tmpl[] = "/tmp/torvi-boot-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path base = tmpl;
  Times torvi, etcd;
  for (int i = 0; i < runs; ++i) {
    if (!torvi_round(base / ("t" + std::to_string(i)), torvi)) {
      std::fprintf(stderr, "boot_bench: torvid-cluster round %d failed; logs under %s\n", i, base.c_str());
      return 1;
    }
    if (!etcd_round(base / ("e" + std::to_string(i)), etcd)) {
      std::fprintf(stderr, "boot_bench: etcd round %d failed; logs under %s\n", i, base.c_str());
      return 1;
    }
  }
  std::printf("%-7s %12s %12s %12s %12s %10s %10s %6s\n", "boot", "torvi min s", "torvi med s",
              "etcd min s", "etcd med s", "ratio min", "ratio med", "goal");
  auto line = [](const char* name, const std::vector<double>& a, const std::vector<double>& b, double goal) {
    std::printf("%-7s %12.3f %12.3f %12.3f %12.3f %10.2f %10.2f %5.0fx\n", name, min_of(a), median_of(a),
                min_of(b), median_of(b), min_of(a) / min_of(b), median_of(a) / median_of(b), goal);
  };
  line("found", torvi.found, etcd.found, 2);
  line("resume", torvi.resume, etcd.resume, 2);
  line("join", torvi.join, etcd.join, 3);
  if (std::getenv("BOOT_BENCH_KEEP") != nullptr) {
    std::printf("logs kept under %s\n", base.c_str());
    return 0;
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
