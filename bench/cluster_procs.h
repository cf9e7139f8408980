// Real cluster daemons for benchmarks: child processes on 127.0.0.1 (a founding node, nodes
// joined with tokens, serve-local), the channels that reach them with a node's own certificate,
// and the small helpers the cluster benches share. Header only: each bench is one file.
#pragma once

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "lib/platform/child_process.h"
#include "lib/transport_primitives/loopback_testutil.h"
#include "proto/vfs.grpc.pb.h"

namespace torvi::bench {

namespace fs = std::filesystem;
namespace vfs = torvi::grpc::vfs;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// User + system CPU seconds the process `pid` has used so far (0 when it is gone).
inline double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold spaces: utime and stime are the 12th and 13th.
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

// Context switches so far (voluntary and forced) of the threads `pid` has now: those of threads
// that ended are not counted.
inline std::uint64_t thread_switches(pid_t pid) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:"))
        n += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
  }
  return n;
}

// `environ` with the variables of `set` in place of those of the same names, and without those
// named in `unset`: a child's environment made before the fork, since between fork and exec only
// system calls may run.
inline std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& set,
    const std::vector<std::string>& unset = {}) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    const auto named = [&](std::string_view n) { return n == name; };
    if (std::any_of(set.begin(), set.end(), [&](const auto& kv) { return named(kv.first); }) ||
        std::any_of(unset.begin(), unset.end(), named))
      continue;
    env.emplace_back(entry);
  }
  for (const auto& [name, value] : set) env.push_back(name + "=" + value);
  return env;
}

// Starts argv[0] (searched on PATH when it holds no slash) in `cwd` with exactly `env`, standard
// output appended to `log` and standard error too, or dropped with `stdout_only`. The child is
// bound to the bench: the OS kills it when the bench ends however it ends (Ctrl+C, a kill, an
// error path that never stops it), so no daemon or etcd member outlives a bench. -1 when the
// fork failed.
inline pid_t spawn_bound(const std::vector<std::string>& argv, const fs::path& cwd,
                         const fs::path& log, bool stdout_only,
                         const std::vector<std::string>& env) {
  // The child changes directory before it starts the program: a program or log named relative
  // to the bench's own directory would be looked for under `cwd` and not found there.
  auto from_here = [](const fs::path& p) {
    std::error_code ec;
    fs::path whole = fs::absolute(p, ec);
    return ec ? p : whole;
  };
  std::vector<std::string> args = argv, vars = env;
  if (!args.empty() && args[0].find('/') != std::string::npos)
    args[0] = from_here(args[0]).string();
  std::vector<char*> c_args, c_vars;
  for (auto& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);
  for (auto& v : vars) c_vars.push_back(v.data());
  c_vars.push_back(nullptr);
  const std::string dir = cwd.string(), out = from_here(log).string();
  auto child = torvi::platform::fork_bound_child([&] {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      if (stdout_only) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 2);
      } else {
        ::dup2(fd, 2);
      }
    }
    ::execvpe(c_args[0], c_args.data(), c_vars.data());
    ::_exit(127);
  });
  return child ? *child : -1;
}

// A child process with its output in `log`; stopped with SIGTERM (SIGKILL after 15 s) when dropped,
// and killed with the bench (spawn_bound).
class Proc {
 public:
  Proc(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& log,
       bool stdout_only = false)
      : pid_(spawn_bound(argv, cwd, log, stdout_only,
                         environment_with({{"HOME", cwd.string()},
                                           {"XDG_DATA_HOME", (cwd / "xdg").string()},
                                           {"NO_COLOR", "1"},
                                           {"TORVI_LOG", "warn"}},
                                          {"TORVI_API_KEY_SECRET"}))) {}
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
  double cpu_seconds() const { return process_cpu_seconds(pid_); }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
};

inline std::optional<std::string> run(const std::vector<std::string>& argv, const fs::path& cwd) {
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

inline std::shared_ptr<::grpc::Channel> plain_channel(int port) {
  ::grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection per client
  args.SetInt("grpc.enable_http_proxy", 0);
  return ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials(), args);
}

inline std::shared_ptr<::grpc::Channel> tls_channel(const fs::path& tls, int port) {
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

inline bool ping(const std::shared_ptr<::grpc::Channel>& ch) {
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

inline std::vector<std::string> node_args(const std::string& bin, const fs::path& home, int port) {
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  return {bin, "--data-dir", (home / "data").string(), "--identity-dir", (home / "identity").string(),
          "--bind-addr", addr, "--advertise-addr", addr};
}

inline std::unique_ptr<Proc> start_founder(const std::string& bin, const fs::path& home, int port) {
  fs::create_directories(home);
  auto args = node_args(bin, home, port);
  for (const char* x : {"--cluster-init", "shared", "--cluster-init-mount", "/shared=shared", "--accept-enrollments"})
    args.push_back(x);
  auto p = std::make_unique<Proc>(args, home, home / "daemon.log");
  const fs::path tls = home / "data" / "tls";
  if (!until(*p, 120, [&] { return fs::exists(tls / "node.pem") && ping(tls_channel(tls, port)); })) return nullptr;
  return p;
}

inline std::unique_ptr<Proc> start_joiner(const std::string& bin, const fs::path& founder, int founder_port,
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


inline double min_of(std::vector<double> v) { return *std::min_element(v.begin(), v.end()); }
inline double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline std::string loadavg() {
  std::string text = slurp("/proc/loadavg");
  return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

inline std::string option(int argc, char** argv, const std::string& name, const std::string& fallback) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with(prefix)) return argv[i] + prefix.size();
  return fallback;
}

}  // namespace torvi::bench
