// Single VFS calls as a user makes them, on a three-node cluster of real daemons and on one
// `serve-local` daemon, all on 127.0.0.1 and measured side by side in one run:
//   Mkdir (no parents), Write 4 KiB, Stat, Rename and Delete in /shared through the zone's leader
//   (the founder), through a follower (a joiner), and in a directory of serve-local.
// Each iteration runs the five calls through each of the three in turn (who goes first turns with
// each iteration), so load on the machine and the replicas' catching up hit them alike. Per round the median latency of each call is taken; the ratios of a round are
//   follower / leader for each call  (goal at most 1.5)
//   Mkdir / Write 4 KiB and Delete / Write 4 KiB, both through the leader  (goal at most 1.5)
// and the output gives min and median of each ratio over the rounds, beside the medians in ms.
// Options: --rounds=N (default 3, at least 3), --calls=N per call and round (default 40),
// --daemon=PATH (another build, for A/B runs), --keep (leave the node directories).
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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

std::string daemon_path = TORVID_CLUSTER_BIN;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A child process with its output in `log`; stopped (SIGTERM, then SIGKILL) when dropped.
class Proc {
 public:
  Proc(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& log, bool stdout_only = false) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        const int err = stdout_only ? ::open("/dev/null", O_WRONLY) : fd;
        if (err >= 0) ::dup2(err, 2);
      }
      ::setenv("HOME", cwd.c_str(), 1);
      ::setenv("XDG_DATA_HOME", (cwd / "xdg").c_str(), 1);
      ::setenv("TORVI_LOG", "torvid_cluster=info,torvi_cluster=info", 1);
      ::unsetenv("TORVI_API_KEY_SECRET");
      std::vector<std::string> copy = argv;
      std::vector<char*> c;
      for (auto& a : copy) c.push_back(a.data());
      c.push_back(nullptr);
      ::execv(c[0], c.data());
      ::_exit(127);
    }
  }
  ~Proc() {
    if (pid_ <= 0 || done_) return;
    ::kill(pid_, SIGTERM);
    const auto end = Clock::now() + 15s;
    while (alive() && Clock::now() < end) std::this_thread::sleep_for(10ms);
    if (alive()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool alive() {
    if (done_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) done_ = true;
    return !done_;
  }
  // Runs to its end within `limit`; false when it did not end in time or failed.
  bool finish(std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    int st = 0;
    while (Clock::now() < end) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        done_ = true;
        return WIFEXITED(st) && WEXITSTATUS(st) == 0;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
};

using Stub = vfs::TorviVFSService::Stub;

std::unique_ptr<Stub> tls_stub(const fs::path& tls, int port) {
  ::grpc::SslCredentialsOptions o;
  o.pem_root_certs = slurp(tls / "ca.pem");
  o.pem_cert_chain = slurp(tls / "node.pem");
  o.pem_private_key = slurp(tls / "node-key.pem");
  ::grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("torvi-node");
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return vfs::TorviVFSService::NewStub(
      ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), ::grpc::SslCredentials(o), args));
}

std::unique_ptr<Stub> plain_stub(int port) {
  ::grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return vfs::TorviVFSService::NewStub(::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                                   ::grpc::InsecureChannelCredentials(), args));
}

bool pings(Stub& s) {
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 1s);
  vfs::PingRequest req;
  vfs::PingResponse resp;
  return s.Ping(&ctx, req, &resp).ok();
}

// One node or daemon under test: its process, a channel to it and the directory the calls use.
struct Target {
  std::string name;
  fs::path home;
  int port = 0;
  std::unique_ptr<Proc> proc;
  std::unique_ptr<Stub> stub;
  std::string base;
};

std::vector<std::string> node_args(const Target& t) {
  const std::string addr = "127.0.0.1:" + std::to_string(t.port);
  return {daemon_path, "--data-dir", (t.home / "data").string(), "--identity-dir", (t.home / "identity").string(),
          "--bind-addr", addr, "--advertise-addr", addr};
}

// Waits (at most 120 s) until the node answers over mutual TLS.
bool wait_tls(Target& t) {
  const auto end = Clock::now() + 120s;
  while (Clock::now() < end) {
    if (!t.proc->alive()) return false;
    if (fs::exists(t.home / "data" / "tls" / "node.pem")) {
      auto s = tls_stub(t.home / "data" / "tls", t.port);
      if (pings(*s)) {
        t.stub = std::move(s);
        return true;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

template <typename Resp>
bool good(const ::grpc::Status& st, const Resp& r, const char* what, const std::string& path) {
  if (st.ok() && !r.is_error()) return true;
  std::fprintf(stderr, "cluster_vfs_bench: %s %s: %s\n", what, path.c_str(),
               st.ok() ? r.error_payload().c_str() : st.error_message().c_str());
  return false;
}

std::chrono::system_clock::time_point deadline() { return std::chrono::system_clock::now() + 30s; }

bool do_mkdir(Stub& s, const std::string& p) {
  ::grpc::ClientContext c;
  c.set_deadline(deadline());
  vfs::MkdirRequest q;
  q.set_path(p);
  vfs::MkdirResponse r;
  return good(s.Mkdir(&c, q, &r), r, "Mkdir", p);
}
bool do_write(Stub& s, const std::string& p, const std::string& content) {
  ::grpc::ClientContext c;
  c.set_deadline(deadline());
  vfs::WriteRequest q;
  q.set_path(p);
  q.set_content(content);
  vfs::WriteResponse r;
  return good(s.Write(&c, q, &r), r, "Write", p);
}
bool do_stat(Stub& s, const std::string& p) {
  ::grpc::ClientContext c;
  c.set_deadline(deadline());
  vfs::StatRequest q;
  q.set_path(p);
  vfs::StatResponse r;
  return good(s.Stat(&c, q, &r), r, "Stat", p) && r.found();
}
bool do_rename(Stub& s, const std::string& from, const std::string& to) {
  ::grpc::ClientContext c;
  c.set_deadline(deadline());
  vfs::RenameRequest q;
  q.set_path(from);
  q.set_new_path(to);
  vfs::RenameResponse r;
  return good(s.Rename(&c, q, &r), r, "Rename", from);
}
bool do_delete(Stub& s, const std::string& p) {
  ::grpc::ClientContext c;
  c.set_deadline(deadline());
  vfs::DeleteRequest q;
  q.set_path(p);
  vfs::DeleteResponse r;
  return good(s.Delete(&c, q, &r), r, "Delete", p);
}

constexpr std::array<const char*, 5> kCalls{"Mkdir", "Write4K", "Stat", "Rename", "Delete"};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double min_of(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  int calls = 40;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--rounds=")) rounds = std::max(3, std::atoi(a.c_str() + 9));
    if (a.starts_with("--calls=")) calls = std::max(3, std::atoi(a.c_str() + 8));
    if (a.starts_with("--daemon=")) daemon_path = a.substr(9);
    if (a == "--keep") keep = true;
  }
  char tmpl[] = "/tmp/torvi-cluster-vfs-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "cluster_vfs_bench: %s (node directories kept under %s)\n", why.c_str(), dir.c_str());
    return 1;
  };

  std::map<std::string, Target> t;
  for (const char* n : {"leader", "follower", "other", "local"}) {
    Target& x = t[n];
    x.name = n;
    x.home = dir / n;
    fs::create_directories(x.home);
    x.port = torvi::testutil::free_port_pair();
  }
  {
    Target& a = t["leader"];
    auto args = node_args(a);
    for (const char* x : {"--cluster-init", "shared", "--cluster-init-mount", "/shared=shared", "--accept-enrollments"}) {
      args.push_back(x);
    }
    a.proc = std::make_unique<Proc>(args, a.home, a.home / "daemon.log");
    if (!wait_tls(a)) return fail("the founder did not come up");
    for (const char* n : {"follower", "other"}) {
      Target& j = t[n];
      const auto out = j.home / "token";
      Proc minting({daemon_path, "enroll-token", "--data-dir", (a.home / "data").string()}, a.home, out, true);
      if (!minting.finish(60s)) return fail("enroll-token failed");
      std::string token = slurp(out);
      token = token.substr(0, token.find('\n'));
      auto jargs = node_args(j);
      for (const std::string& x : {std::string("--peers"), "127.0.0.1:" + std::to_string(a.port), std::string("--token"), token}) {
        jargs.push_back(x);
      }
      j.proc = std::make_unique<Proc>(jargs, j.home, j.home / "daemon.log");
    }
    for (const char* n : {"follower", "other"}) {
      if (!wait_tls(t[n])) return fail(std::string(n) + " did not join");
    }
    Target& l = t["local"];
    fs::create_directories(l.home / "xdg");
    l.proc = std::make_unique<Proc>(std::vector<std::string>{daemon_path, "serve-local", "--port", std::to_string(l.port)},
                                    l.home, l.home / "daemon.log");
    const auto end = Clock::now() + 60s;
    for (;;) {
      auto s = plain_stub(l.port);
      if (pings(*s)) {
        l.stub = std::move(s);
        break;
      }
      if (Clock::now() > end || !l.proc->alive()) return fail("serve-local did not come up");
      std::this_thread::sleep_for(50ms);
    }
  }
  t["leader"].base = "/shared/bench-leader";
  t["follower"].base = "/shared/bench-follower";
  t["local"].base = "/bench-local";
  const std::vector<Target*> measured{&t["leader"], &t["follower"], &t["local"]};
  // A joiner may still be learning its leader: its first calls are retried for a while.
  for (Target* x : measured) {
    const auto end = Clock::now() + 60s;
    while (!do_mkdir(*x->stub, x->base)) {
      if (Clock::now() > end) return fail("no directory through " + x->name);
      std::this_thread::sleep_for(200ms);
    }
    if (!do_write(*x->stub, x->base + "/warm", "warm")) return fail("no write through " + x->name);
  }

  const std::string block(4096, 'b');
  // ratio name -> one value per round
  std::map<std::string, std::vector<double>> ratios;
  std::map<std::string, std::vector<double>> medians;  // "<target> <call>" -> per round, ms
  // Elections seen so far by every node ("became leader" lines in the logs): a round during which
  // one happened measured another leader for part of its calls, and is run again.
  auto elections = [&] {
    std::size_t n = 0;
    for (const char* name : {"leader", "follower", "other"}) {
      const std::string log = slurp(t[name].home / "daemon.log");
      for (std::size_t at = log.find("became leader"); at != std::string::npos; at = log.find("became leader", at + 1)) ++n;
    }
    return n;
  };
  // The joiners' own elections so far (their root zones): one more later means a joiner took over
  // a shared zone, and "leader" no longer names the zone's leader.
  auto joiner_elections = [&] {
    std::size_t n = 0;
    for (const char* name : {"follower", "other"}) {
      const std::string log = slurp(t[name].home / "daemon.log");
      for (std::size_t at = log.find("became leader"); at != std::string::npos; at = log.find("became leader", at + 1)) ++n;
    }
    return n;
  };
  const std::size_t joiners_at_boot = joiner_elections();
  // Joining settles (learners promoted) before anything is measured: no election for 2 s.
  for (auto end = Clock::now() + 60s, quiet_since = Clock::now(); Clock::now() < end;) {
    const auto seen = elections();
    std::this_thread::sleep_for(200ms);
    if (elections() != seen) quiet_since = Clock::now();
    if (Clock::now() - quiet_since > 2s) break;
  }
  int discarded = 0;
  for (int r = 0, attempt = 0; r < rounds; ++attempt) {
    if (attempt >= rounds * 4) return fail("too many rounds disturbed by elections or failed calls");
    const std::size_t elections_before = elections();
    bool disturbed = false;
    std::map<std::string, std::vector<double>> ms;  // "<target> <call>" -> per call
    for (int i = 0; i < calls && !disturbed; ++i) {
      // Who goes first turns with each iteration: the calls right after another target's calls
      // meet the replicas still finishing those, and each target takes that place as often.
      std::vector<Target*> order = measured;
      std::rotate(order.begin(), order.begin() + i % static_cast<int>(order.size()), order.end());
      for (Target* x : order) {
        const std::string tag = "/r" + std::to_string(attempt) + "-" + std::to_string(i);
        const std::string file = x->base + "/f" + tag.substr(1);
        const std::string moved = x->base + "/g" + tag.substr(1);
        const std::array<std::function<bool()>, 5> steps{
            [&] { return do_mkdir(*x->stub, x->base + "/d" + tag.substr(1)); },
            [&] { return do_write(*x->stub, file, block); },
            [&] { return do_stat(*x->stub, file); },
            [&] { return do_rename(*x->stub, file, moved); },
            [&] { return do_delete(*x->stub, moved); },
        };
        for (std::size_t k = 0; k < steps.size() && !disturbed; ++k) {
          const auto start = Clock::now();
          if (!steps[k]()) {
            std::fprintf(stderr, "cluster_vfs_bench: %s through %s failed; the round is run again\n", kCalls[k],
                         x->name.c_str());
            disturbed = true;
            break;
          }
          ms[x->name + " " + kCalls[k]].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        if (disturbed) break;
      }
    }
    if (!disturbed && elections() != elections_before) disturbed = true;
    if (disturbed) {
      ++discarded;
      continue;
    }
    ++r;
    std::map<std::string, double> med;
    for (auto& [k, v] : ms) {
      med[k] = median(v);
      medians[k].push_back(med[k]);
    }
    for (const char* c : kCalls) {
      ratios[std::string("follower/leader ") + c].push_back(med[std::string("follower ") + c] / med[std::string("leader ") + c]);
    }
    ratios["leader Mkdir/Write4K"].push_back(med["leader Mkdir"] / med["leader Write4K"]);
    ratios["leader Delete/Write4K"].push_back(med["leader Delete"] / med["leader Write4K"]);
  }

  std::printf("cluster_vfs_bench: %d rounds of %d calls each (%d rounds run again after an election or a failed call); "
              "medians in ms (min / median over rounds)\n",
              rounds, calls, discarded);
  std::printf("%-10s", "call");
  for (Target* x : measured) std::printf(" %22s", x->name.c_str());
  std::printf("\n");
  for (const char* c : kCalls) {
    std::printf("%-10s", c);
    for (Target* x : measured) {
      const auto& v = medians[x->name + " " + c];
      std::printf("       %7.2f / %7.2f", min_of(v), median(v));
    }
    std::printf("\n");
  }
  std::printf("%-28s %9s %9s %6s\n", "ratio", "min", "median", "goal");
  for (const auto& [name, v] : ratios) {
    std::printf("%-28s %9.2f %9.2f %6.1f\n", name.c_str(), min_of(v), median(v), 1.5);
  }
  if (joiner_elections() != joiners_at_boot) {
    std::printf("note: a joiner won an election during the run; \"leader\" may not have led the zone throughout\n");
  }
  t.clear();  // stops every process
  if (keep) {
    std::printf("node directories kept under %s\n", dir.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return 0;
}
