// A real daemon process for end-to-end tests: serve-local on a free loopback port in a temporary
// directory, a gRPC stub to it, and bounded waits for it to answer or end.
#pragma once

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "proto/vfs.grpc.pb.h"
#include "lib/transport_primitives/loopback_testutil.h"

namespace torvi::e2e {
namespace fs = std::filesystem;
namespace vfs = torvi::grpc::vfs;
using Clock = std::chrono::steady_clock;
using torvi::testutil::free_port;


inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// As a value in the `env` of a child: the variable is removed, so the program's own default holds.
inline constexpr const char* kUnsetVariable = "\x01(unset)";

// In a forked child: runs the executable with `args` (program name first) in `cwd`, stdout and
// stderr to the given descriptors, HOME and XDG_DATA_HOME under `cwd`, no inherited API-key secret,
// then `env` on top. Never returns.
[[noreturn]] inline void exec_torvid_child(const fs::path& cwd, std::vector<std::string>& args,
                                           const std::vector<std::pair<std::string, std::string>>& env,
                                           int out_fd, int err_fd,
                                           const std::vector<std::pair<std::string, std::string>>& defaults = {}) {
  if (::chdir(cwd.c_str()) != 0) ::_exit(127);
  if (out_fd >= 0) ::dup2(out_fd, 1);
  if (err_fd >= 0) ::dup2(err_fd, 2);
  ::setenv("NO_COLOR", "1", 1);
  for (const auto& [k, v] : defaults) ::setenv(k.c_str(), v.c_str(), 1);
  ::setenv("HOME", (cwd / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (cwd / "xdg").c_str(), 1);
  ::unsetenv("TORVI_API_KEY_SECRET");
  for (const auto& [k, v] : env) {
    if (v == kUnsetVariable) {
      ::unsetenv(k.c_str());
    } else {
      ::setenv(k.c_str(), v.c_str(), 1);
    }
  }
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  ::execv(TORVID_CLUSTER_BIN, cargv.data());
  ::_exit(127);
}

// One daemon process; killed (SIGKILL) if a test leaves it running. HOME and XDG_DATA_HOME
// point under `cwd`, so nothing of the test reaches the user's own directories.
class Daemon {
 public:
  // `serve-local --port <port>` in `cwd`.
  Daemon(const fs::path& cwd, int port, const fs::path& log)
      : Daemon(cwd, {"serve-local", "--port", std::to_string(port)}, {}, log) {}
  // The executable with `argv` (without the program name) and extra environment `env`.
  Daemon(const fs::path& cwd, const std::vector<std::string>& argv,
         const std::vector<std::pair<std::string, std::string>>& env, const fs::path& log)
      : log_(log) {
    std::error_code ec;
    fs::create_directories(cwd / "home", ec);
    fs::create_directories(cwd / "xdg", ec);
    std::vector<std::string> args{TORVID_CLUSTER_BIN};
    args.insert(args.end(), argv.begin(), argv.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      exec_torvid_child(cwd, args, env, fd, fd, {{"TORVI_LOG", "torvid_cluster=info,torvi_cluster=info"}});
    }
  }
  pid_t pid() const { return pid_; }
  ~Daemon() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void signal(int s) { ::kill(pid_, s); }
  // The exit status once the process ended within `limit` (a limit of 0 looks once); none when
  // it did not. A signal that ended it is 128 + its number.
  std::optional<int> wait_exit(std::chrono::seconds limit) {
    if (status_) return status_;
    const auto end = Clock::now() + limit;
    for (;;) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (Clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::string log() const { return slurp(log_); }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class DaemonE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/torvid-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    port_ = free_port();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::unique_ptr<Daemon> start() {
    return std::make_unique<Daemon>(dir_, port_, dir_ / "daemon.log");
  }

  std::unique_ptr<vfs::TorviVFSService::Stub> stub() {
    // Short reconnect back-off: the first pings meet a port nobody listens on yet.
    ::grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 50);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 200);
    // gRPC bounds each connection attempt by this value too: 50 ms failed attempts on a busy
    // machine, and a call fails at once when its channel's attempt failed.
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 10'000);
    // A channel of its own: a restarted daemon must not meet the old daemon's connection state.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto ch = ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_),
                                          ::grpc::InsecureChannelCredentials(), args);
    return vfs::TorviVFSService::NewStub(ch);
  }

  // Pings until the daemon answers, at most `limit`.
  // Each attempt on a fresh channel, so no reconnect back-off delays the first answer.
  bool wait_ready(Daemon& d, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      auto s = stub();
      ::grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
      vfs::PingRequest req;
      vfs::PingResponse resp;
      if (s->Ping(&ctx, req, &resp).ok()) return true;
      if (d.wait_exit(std::chrono::seconds(0))) return false;  // it died
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  fs::path dir_;
  int port_ = 0;
};

// The database files of a node's data directory (the metastore, each zone's log and state), in
// name order.
inline std::vector<fs::path> node_database_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const auto name = it->path().filename().string();
    if (name == "sm" || name.ends_with(".vesk")) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Whether the file's header carries the in-use mark (the flags byte after the nine-byte magic):
// set while a database is open, cleared by its clean close.
inline bool in_use_mark_set(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char head[10] = {};
  in.read(head, sizeof head);
  return !in || (static_cast<unsigned char>(head[9]) & 2) != 0;
}

#define CALL(stub, Method, req, resp)                                                     \
  ([&] {                                                                                  \
    ::grpc::ClientContext ctx_;                                                           \
    ctx_.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));       \
    return (stub).Method(&ctx_, (req), (resp));                                           \
  }())

}  // namespace torvi::e2e
