// Operator commands as an operator runs them: each figure is the wall time of one whole process
// (`torvid-cluster auth ...` or `etcdctl ...`) on loopback, measured in turns in the same run so
// that machine load hits both sides alike.
//
//   mint forwarded   `auth mint` on a joiner (its daemon forwards the proposal to the credential
//                    zone's leader) beside `auth mint` on the founder, which leads it; 3 nodes.
//   auth list        `auth list` through the founder's daemon beside `etcdctl get --prefix` with
//                    client TLS against a one-member etcd 3.4 holding as many keys.
//   mint follower    `auth mint` on the joiner beside `etcdctl put` on a follower of a
//                    three-member etcd 3.4 cluster (both fsync every commit, their default).
//
// Options: --reps=N turns per pair (default 15), --dir=PATH for the temporary directory
// (default /var/tmp), --compare=PATH another build of the executable whose one-shot commands run
// in the same turns against the same daemons (an A/B of two builds; rows "... (compare)").
// Ratios are ours over the anchor, of the minimum and of the median.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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

// Returns the whole file as bytes. A file that can't be opened gives an empty string, not an
// error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Environment changes for a child. An empty `home` leaves the inherited HOME alone, as for the
// etcd commands, and `vars` are set afterwards, so they win over the home settings.
struct Env {
  fs::path home;
  std::vector<std::pair<std::string, std::string>> vars;
};

// Starts a program without waiting for it, with stdout and stderr sent to files. The child leads
// its own process group, which lets stop_all signal it together with its descendants. If the
// program can't be executed, the child exits with 127, which `run` treats as a failure.
pid_t spawn(const std::vector<std::string>& argv, const Env& env, const fs::path& out, const fs::path& err) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o >= 0) ::dup2(o, 1);
    if (e >= 0) ::dup2(e, 2);
    if (!env.home.empty()) {
      ::setenv("HOME", env.home.c_str(), 1);
      ::setenv("XDG_DATA_HOME", (env.home / "xdg").c_str(), 1);
    }
    for (const auto& [k, v] : env.vars) ::setenv(k.c_str(), v.c_str(), 1);
    // The pointers borrow from `argv`, which the forked child has its own copy of until exec
    // replaces the process. The list must end in a null pointer.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Runs a command to its end (at most 60 s); its stdout, or none when it failed.
std::optional<std::string> run(const std::vector<std::string>& argv, const Env& env, const fs::path& scratch,
                               double* seconds = nullptr) {
  // Each call truncates and reuses the same two files, so commands sharing a scratch directory
  // must run one after another.
  const auto out = scratch / "cmd.out";
  const auto err = scratch / "cmd.err";
  // The clock starts before the fork, so process start-up is part of the figure, as an operator
  // would feel it.
  const auto start = Clock::now();
  const pid_t pid = spawn(argv, env, out, err);
  int st = 0;
  const auto end = start + 60s;
  // Polls instead of blocking so that the time limit can be enforced. The 1 ms sleep can add about
  // that much to a figure, on both sides of a comparison.
  while (::waitpid(pid, &st, WNOHANG) != pid) {
    if (Clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      // The killed child has been reaped by now. `seconds` is left untouched on this path.
      return std::nullopt;
    }
    std::this_thread::sleep_for(1ms);
  }
  // Written before the exit status is looked at, so a failed command also sets it. Callers must
  // check the result before using the time.
  if (seconds) *seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The exit code has a meaning only after a normal exit, so death by a signal is tested first and
  // also counts as failure.
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::fprintf(stderr, "failed: %s\n%s\n", argv[0].c_str(), slurp(err).c_str());
    return std::nullopt;
  }
  return slurp(out);
}

// Children started here, stopped (their process groups) at the end.
std::vector<pid_t> g_children;

// Asks all groups to end first, so they shut down side by side, and only then waits for each in
// turn, up to 15 s, before killing what is left of its group.
void stop_all() {
  for (pid_t p : g_children) ::kill(-p, SIGTERM);
  for (pid_t p : g_children) {
    const auto end = Clock::now() + 15s;
    while (::waitpid(p, nullptr, WNOHANG) != p && Clock::now() < end) std::this_thread::sleep_for(10ms);
    ::kill(-p, SIGKILL);
    ::waitpid(p, nullptr, WNOHANG);
  }
  g_children.clear();
}

// Tries `pred` about every 100 ms until the limit. The wait can overrun by the time `pred` itself
// takes, since a running check is not cut off.
bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit) {
  for (const auto end = Clock::now() + limit; Clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // One last check, so a condition that became true during the final sleep is not reported as a
  // timeout.
  return pred();
}

// One daemon's directory and port, from which its paths, address and arguments are derived. It
// holds no process id: `start` puts that in g_children, and stop_all ends the daemon.
struct Node {
  fs::path home;
  int port = 0;
  fs::path data() const { return home / "data"; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  Env env() const { return Env{home, {}}; }
  // The options that a one-shot command needs to find this node. They match those given to the
  // daemon in `start`, apart from the advertised address.
  std::vector<std::string> common() const {
    return {"--data-dir", data().string(), "--identity-dir", (home / "identity").string(), "--bind-addr", addr()};
  }

  // Returns as soon as the process is forked, so callers must poll `ready` before they use the
  // node. `extra` carries what differs between the founder and a joiner.
  void start(const std::vector<std::string>& extra) {
    std::vector<std::string> argv{TORVID_CLUSTER_BIN, "--data-dir", data().string(), "--identity-dir",
                                  (home / "identity").string(), "--bind-addr", addr(), "--advertise-addr", addr()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    g_children.push_back(spawn(argv, env(), home / "daemon.out", home / "daemon.log"));
  }

  // Ping over mutual TLS with the node's own files.
  bool ready() const {
    // Without a certificate a TLS attempt is pointless, so this counts as not ready yet and the
    // caller polls again.
    if (!fs::exists(data() / "tls" / "node.pem")) return false;
    ::grpc::SslCredentialsOptions o;
    o.pem_root_certs = slurp(data() / "tls" / "ca.pem");
    o.pem_cert_chain = slurp(data() / "tls" / "node.pem");
    o.pem_private_key = slurp(data() / "tls" / "node-key.pem");
    ::grpc::ChannelArguments args;
    // The node is dialled by IP address, so the name to check its certificate against has to be
    // given explicitly.
    args.SetSslTargetNameOverride("torvi-node");
    auto stub = vfs::TorviVFSService::NewStub(::grpc::CreateCustomChannel(addr(), ::grpc::SslCredentials(o), args));
    ::grpc::ClientContext ctx;
    // Bounds one probe to 2 s, so a daemon that accepts but does not answer can't stall the
    // polling loop.
    ctx.set_deadline(std::chrono::system_clock::now() + 2s);
    vfs::PingRequest req;
    vfs::PingResponse resp;
    return stub->Ping(&ctx, req, &resp).ok();
  }
};

// A node's port P with P + 1 free too: a founder accepting enrollments listens there as well.
int port_pair() {
  for (;;) {
    const int p = torvi::testutil::free_port_pair();
    // 65535 is refused because its neighbour would be 65536, which is no valid port.
    if (p > 0 && p < 65535) return p;
  }
}

struct Stats {
  double min = 0, median = 0;
};
// Takes a copy, so sorting leaves the caller's samples in turn order. The input must not be empty.
// With 15 samples the median is index 7, the true middle; with an even count such as 4 it is index
// 2, the upper of the two middle values.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2]};
}

void report(const char* what, const std::vector<double>& ours, const std::vector<double>& anchor,
            const char* anchor_name) {
  // Samples are in seconds and printed in milliseconds. A ratio is ours divided by the anchor:
  // 0.030 s against 0.020 s prints 30.0 ms, 20.0 ms and 1.50, so above 1 means ours took longer.
  const Stats a = stats(ours), b = stats(anchor);
  std::printf("%-16s ours min %7.1f ms median %7.1f ms | %s min %7.1f ms median %7.1f ms | ratio min %.2f median %.2f\n",
              what, a.min * 1e3, a.median * 1e3, anchor_name, b.min * 1e3, b.median * 1e3, a.min / b.min,
              a.median / b.median);
}

// openssl for the etcd certificates: a CA, a server certificate for 127.0.0.1, a client one.
bool make_etcd_certs(const fs::path& dir) {
  // The script changes into this directory first, so it must exist before the shell starts.
  fs::create_directories(dir);
  const std::string d = dir.string();
  // `set -e` stops at the first failing openssl command and makes the shell's exit status report
  // it. Both leaf certificates are signed by the same CA and share one extension file, so each is
  // valid for the server and the client role.
  const std::string script =
      "set -e; cd '" + d + "';"
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca-key.pem -out ca.pem -days 2 -subj /CN=bench-ca 2>/dev/null;"
      "printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth,clientAuth\\n' > ext.cnf;"
      "for n in server client; do "
      "openssl req -newkey rsa:2048 -nodes -keyout $n-key.pem -out $n.csr -subj /CN=$n 2>/dev/null;"
      "openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -out $n.pem -days 2 "
      "-extfile ext.cnf 2>/dev/null; done";
  return std::system(script.c_str()) == 0;
}

// How to reach a started cluster: the position in `client_ports` is the member number. The
// processes themselves are tracked in g_children.
struct Etcd {
  fs::path dir;
  std::vector<int> client_ports;
  std::string tls_flag_dir;  // empty: plaintext clients

  // Builds the leading part of an etcdctl command for one member. Callers append the subcommand
  // and its arguments.
  std::vector<std::string> ctl(int member) const {
    std::vector<std::string> argv{"etcdctl", "--endpoints",
                                  std::string(tls_flag_dir.empty() ? "http" : "https") + "://127.0.0.1:" +
                                      std::to_string(client_ports[member])};
    // The client certificate is passed as well as the CA, because a TLS member started here
    // demands one.
    if (!tls_flag_dir.empty()) {
      for (const std::string& a : {"--cacert=" + tls_flag_dir + "/ca.pem", "--cert=" + tls_flag_dir + "/client.pem",
                                   "--key=" + tls_flag_dir + "/client-key.pem"}) {
        argv.push_back(a);
      }
    }
    return argv;
  }
};

// Launches the members and returns without waiting, so callers must poll for health. With
// `client_tls`, the certificates must already be in `dir`/certs.
Etcd start_etcd(const fs::path& dir, int members, bool client_tls) {
  Etcd e;
  e.dir = dir;
  if (client_tls) e.tls_flag_dir = (dir / "certs").string();
  // All ports are chosen before the first member starts, because each member's command line has to
  // list the peer addresses of the whole cluster.
  std::vector<int> peer_ports;
  for (int i = 0; i < members; ++i) {
    e.client_ports.push_back(port_pair());
    peer_ports.push_back(port_pair());
  }
  std::string cluster;
  for (int i = 0; i < members; ++i) {
    cluster += (i ? "," : "") + std::string("m") + std::to_string(i) + "=http://127.0.0.1:" +
               std::to_string(peer_ports[i]);
  }
  for (int i = 0; i < members; ++i) {
    const std::string scheme = client_tls ? "https" : "http";
    const std::string client = scheme + "://127.0.0.1:" + std::to_string(e.client_ports[i]);
    // Traffic between members stays plaintext even when clients use TLS; only the client side
    // differs between the two clusters.
    const std::string peer = "http://127.0.0.1:" + std::to_string(peer_ports[i]);
    std::vector<std::string> argv{"etcd", "--name", "m" + std::to_string(i), "--data-dir",
                                  (dir / ("m" + std::to_string(i))).string(), "--listen-client-urls", client,
                                  "--advertise-client-urls", client, "--listen-peer-urls", peer,
                                  "--initial-advertise-peer-urls", peer, "--initial-cluster", cluster,
                                  "--initial-cluster-state", "new", "--log-level", "error"};
    if (client_tls) {
      for (const std::string& a : {"--cert-file=" + e.tls_flag_dir + "/server.pem",
                                   "--key-file=" + e.tls_flag_dir + "/server-key.pem", std::string("--client-cert-auth"),
                                   "--trusted-ca-file=" + e.tls_flag_dir + "/ca.pem"}) {
        argv.push_back(a);
      }
    }
    g_children.push_back(spawn(argv, Env{}, dir / ("m" + std::to_string(i) + ".out"),
                               dir / ("m" + std::to_string(i) + ".log")));
  }
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed output pipe must not skip stopping the daemons and etcd members started here.
  ::signal(SIGPIPE, SIG_IGN);
  int reps = 15;
  fs::path base = "/var/tmp";
  std::string compare;
  for (int i = 1; i < argc; ++i) {
    // At least three turns are run. Text that is not a number is read as 0 and so becomes 3 too.
    if (std::strncmp(argv[i], "--reps=", 7) == 0) reps = std::max(3, std::atoi(argv[i] + 7));
    if (std::strncmp(argv[i], "--dir=", 6) == 0) base = argv[i] + 6;
    if (std::strncmp(argv[i], "--compare=", 10) == 0) compare = argv[i] + 10;
  }
  // mkdtemp replaces the X characters in place, so this must be a writable string, and the
  // directory's real name is read from it afterwards.
  std::string tmpl = (base / "operator-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  const fs::path scratch = dir / "scratch";
  fs::create_directories(scratch);
  // Failure is assumed until the lambda reaches its end. Each early return in there leaves this at
  // 1 and still falls through to the clean-up below.
  int status = 1;
  [&] {
    // Three nodes: a founds, b and c enroll and join.
    Node a{dir / "a", port_pair()}, b{dir / "b", port_pair()}, c{dir / "c", port_pair()};
    // This also creates the node's home itself, which must exist before the daemon's output files
    // can be opened in it.
    for (Node* n : {&a, &b, &c}) fs::create_directories(n->home / "xdg");
    a.start({"--cluster-init", "shared", "--cluster-init-mount", "/shared=shared", "--accept-enrollments"});
    if (!eventually([&] { return a.ready(); }, 60s)) return void(std::fprintf(stderr, "founder not ready\n"));
    // Joiners are added one at a time, each with a token newly issued from the founder's data
    // directory, and the next begins only once the previous one answers.
    for (Node* n : {&b, &c}) {
      std::vector<std::string> tok{TORVID_CLUSTER_BIN, "enroll-token", "--data-dir", a.data().string()};
      auto token = run(tok, a.env(), scratch);
      if (!token) return;
      while (!token->empty() && token->back() == '\n') token->pop_back();
      n->start({"--peers", a.addr(), "--token", *token});
      if (!eventually([&] { return n->ready(); }, 90s)) return void(std::fprintf(stderr, "joiner not ready\n"));
    }
    // Puts the subcommand before the node options. The executable can be replaced, which is how
    // the --compare build runs against the same daemons.
    auto cmd = [](const Node& n, std::vector<std::string> args, const std::string& bin = TORVID_CLUSTER_BIN) {
      std::vector<std::string> argv{bin};
      argv.insert(argv.end(), args.begin(), args.end());
      auto common = n.common();
      argv.insert(argv.end(), common.begin(), common.end());
      return argv;
    };
    int minted = 0;
    // The counter is shared by all nodes and both builds, so each mint uses a new subject id and
    // none repeats an earlier request.
    auto mint_on = [&](const Node& n, double* secs, const std::string& bin = TORVID_CLUSTER_BIN) {
      const std::string id = "u" + std::to_string(++minted);
      return run(cmd(n, {"auth", "mint", "--subject-type", "user", "--subject-id", id, "--zone", "root:r"}, bin),
                 n.env(), scratch, secs)
          .has_value();
    };
    // Warm both paths once.
    double s = 0;
    // These timings are thrown away; `s` only gives the call somewhere to write.
    if (!mint_on(a, &s) || !mint_on(b, &s)) return;

    // etcd: one member with client TLS, three members for the follower put.
    if (!make_etcd_certs(dir / "etcd1" / "certs")) return void(std::fprintf(stderr, "openssl failed\n"));
    Etcd one = start_etcd(dir / "etcd1", 1, true);
    Etcd three = start_etcd(dir / "etcd3", 3, false);
    // Healthy means that etcdctl exits with 0 for that member; its output is not read.
    auto etcd_ok = [&](const Etcd& e, int m) {
      auto argv = e.ctl(m);
      argv.push_back("endpoint");
      argv.push_back("health");
      return run(argv, Env{}, scratch).has_value();
    };
    // All three members of the second cluster must be healthy in the same poll, not merely one
    // after another.
    if (!eventually([&] { return etcd_ok(one, 0); }, 30s) ||
        !eventually([&] { return etcd_ok(three, 0) && etcd_ok(three, 1) && etcd_ok(three, 2); }, 30s)) {
      return void(std::fprintf(stderr, "etcd not healthy\n"));
    }
    int follower = -1;
    for (int m = 0; m < 3 && follower < 0; ++m) {
      auto argv = three.ctl(m);
      for (const char* x : {"endpoint", "status"}) argv.push_back(x);
      auto out = run(argv, Env{}, scratch);
      if (out && out->find(", false,") != std::string::npos) follower = m;
    }
    if (follower < 0) return void(std::fprintf(stderr, "no etcd follower found\n"));
    // As many records on both sides for the listing.
    for (int i = 0; i < 20; ++i) {
      if (!mint_on(a, &s)) return;
      auto put = one.ctl(0);
      for (const std::string& x : {std::string("put"), "/keys/k" + std::to_string(i), std::string(300, 'v')}) {
        put.push_back(x);
      }
      if (!run(put, Env{}, scratch)) return;
    }

    std::vector<double> mint_leader, mint_follower, list_ours, list_etcd, put_etcd, list_other, mint_other;
    // Each turn runs each command once, so a change in machine load is spread over all series
    // rather than falling on one. The first failure ends the benchmark without a report, so the
    // series that are reported have equal length.
    for (int r = 0; r < reps; ++r) {
      double t = 0;
      // The other build goes first in each turn and uses the same nodes as ours: the joiner for
      // mint and the founder for list.
      if (!compare.empty()) {
        if (!mint_on(b, &t, compare)) return;
        mint_other.push_back(t);
        if (!run(cmd(a, {"auth", "list"}, compare), a.env(), scratch, &t)) return;
        list_other.push_back(t);
      }
      if (!mint_on(a, &t)) return;
      mint_leader.push_back(t);
      if (!mint_on(b, &t)) return;
      mint_follower.push_back(t);
      if (!run(cmd(a, {"auth", "list"}), a.env(), scratch, &t)) return;
      list_ours.push_back(t);
      auto get = one.ctl(0);
      for (const char* x : {"get", "--prefix", "/keys/"}) get.push_back(x);
      if (!run(get, Env{}, scratch, &t)) return;
      list_etcd.push_back(t);
      auto put = three.ctl(follower);
      // The turn number makes a new key each time, so the put adds a key instead of overwriting
      // one, just as each mint uses a new subject.
      for (const std::string& x : {std::string("put"), "/bench/k" + std::to_string(r), std::string("v")}) {
        put.push_back(x);
      }
      if (!run(put, Env{}, scratch, &t)) return;
      put_etcd.push_back(t);
    }
    std::printf("reps %d\n", reps);
    // The joiner's mint series serves twice: here against the founder, to show the cost of
    // forwarding, and below against the etcd put.
    report("mint forwarded", mint_follower, mint_leader, "on leader");
    report("auth list", list_ours, list_etcd, "etcd get");
    report("mint follower", mint_follower, put_etcd, "etcd put");
    // In the first two rows the other build is the anchor, so 90 ms against 100 ms prints 0.90 and
    // means this build was faster. The last two set the other build against etcd, like the main
    // rows.
    if (!compare.empty()) {
      report("list (compare)", list_ours, list_other, "compare");
      report("mint (compare)", mint_follower, mint_other, "compare");
      report("compare list", list_other, list_etcd, "etcd get");
      report("compare mint", mint_other, put_etcd, "etcd put");
    }
    status = 0;
  }();
  // Must come before the directory is removed, because the daemons and etcd members keep their
  // data and logs in it.
  stop_all();
  // Setting the variable to anything, even an empty value, keeps the directory with its logs.
  if (const char* load = std::getenv("KEEP_BENCH_DIR"); !load) {
    std::error_code ec;
    // The overload with an error code does not throw, so a failed removal can't change the exit
    // status.
    fs::remove_all(dir, ec);
  }
  // The machine's load is printed beside the figures to help judge how quiet the run was. Where
  // the file can't be opened, the line is left out.
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (f) {
    char line[128] = {};
    if (std::fgets(line, sizeof line, f)) std::printf("load %s", line);
    std::fclose(f);
  }
  return status;
}
