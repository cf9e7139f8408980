// An etcd beside the daemon in benchmarks: members started on free loopback ports (stopped by
// pid, and killed with the bench), reached with unary calls by method name whose few messages are
// written and read by hand. Header only: each bench is one file.
#pragma once

#include <grpcpp/generic/generic_stub.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/cluster_procs.h"

namespace torvi::bench {

// Whether an `etcd` executable is on PATH (scripts/setup installs etcd-server).
inline bool etcd_on_path() { return std::system("command -v etcd > /dev/null 2>&1") == 0; }

inline void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
inline void put_bytes(std::string& out, int field, std::string_view bytes) {
  put_varint(out, static_cast<std::uint64_t>(field) << 3 | 2);
  put_varint(out, bytes.size());
  out.append(bytes);
}
inline bool get_varint(std::string_view& in, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    const auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}
inline bool walk(std::string_view in, const std::function<void(int, std::uint64_t, std::string_view)>& fn) {
  while (!in.empty()) {
    std::uint64_t key = 0;
    if (!get_varint(in, key)) return false;
    const int field = static_cast<int>(key >> 3);
    switch (key & 7) {
      case 0: {
        std::uint64_t v = 0;
        if (!get_varint(in, v)) return false;
        fn(field, v, {});
        break;
      }
      case 2: {
        std::uint64_t n = 0;
        if (!get_varint(in, n) || n > in.size()) return false;
        fn(field, 0, in.substr(0, n));
        in.remove_prefix(n);
        break;
      }
      case 1:
        if (in.size() < 8) return false;
        in.remove_prefix(8);
        break;
      case 5:
        if (in.size() < 4) return false;
        in.remove_prefix(4);
        break;
      default: return false;
    }
  }
  return true;
}

// One unary call by method name with raw message bytes.
class RawCaller {
 public:
  explicit RawCaller(std::shared_ptr<::grpc::Channel> ch) : stub_(std::move(ch)) {}
  bool call(const std::string& method, const std::string& request, std::string* reply) {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    ::grpc::Slice slice(request);
    ::grpc::ByteBuffer in(&slice, 1), out;
    auto rpc = stub_.PrepareUnaryCall(&ctx, method, in, &cq_);
    rpc->StartCall();
    ::grpc::Status status;
    rpc->Finish(&out, &status, reinterpret_cast<void*>(1));
    void* tag = nullptr;
    bool ok = false;
    if (!cq_.Next(&tag, &ok) || !ok || !status.ok()) return false;
    if (reply) {
      std::vector<::grpc::Slice> slices;
      if (!out.Dump(&slices).ok()) return false;
      reply->clear();
      for (const auto& s : slices) reply->append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    return true;
  }
  ~RawCaller() {
    cq_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
    }
  }

 private:
  ::grpc::GenericStub stub_;
  ::grpc::CompletionQueue cq_;
};

struct Etcd {
  std::vector<pid_t> pids;
  std::vector<int> client_ports;
  ~Etcd() {
    for (pid_t p : pids) ::kill(p, SIGTERM);
    for (pid_t p : pids) ::waitpid(p, nullptr, 0);
  }
  // `members` members on free loopback ports, each with its data under `dir`, etcd's default
  // durability (a sync per commit); `token` tells clusters of different benches apart.
  bool start(const fs::path& dir, int members = 3, const std::string& token = "files-bench") {
    std::vector<int> peer_ports;
    std::string initial;
    for (int i = 0; i < members; ++i) {
      client_ports.push_back(torvi::testutil::free_port());
      peer_ports.push_back(torvi::testutil::free_port());
      if (i) initial += ",";
      initial += "m" + std::to_string(i) + "=http://127.0.0.1:" + std::to_string(peer_ports[i]);
    }
    for (int i = 0; i < members; ++i) {
      const std::string client = "http://127.0.0.1:" + std::to_string(client_ports[i]);
      const std::string peer = "http://127.0.0.1:" + std::to_string(peer_ports[i]);
      std::vector<std::string> args{"etcd", "--name", "m" + std::to_string(i), "--data-dir",
                                    (dir / ("m" + std::to_string(i))).string(), "--listen-client-urls", client,
                                    "--advertise-client-urls", client, "--listen-peer-urls", peer,
                                    "--initial-advertise-peer-urls", peer, "--initial-cluster", initial,
                                    "--initial-cluster-state", "new", "--initial-cluster-token", token,
                                    "--log-level", "error"};
      // Its own log lines (elections at shut-down among them) would bury the results.
      const pid_t pid =
          spawn_bound(args, fs::current_path(), "/dev/null", false, environment_with({}));
      if (pid < 0) return false;
      pids.push_back(pid);
    }
    return true;
  }
  // The index of the leading member, once one leads (at most 60 s).
  std::optional<std::size_t> leader() {
    const auto start = Clock::now();
    while (since(start) < 60) {
      for (std::size_t i = 0; i < client_ports.size(); ++i) {
        RawCaller c(plain_channel(client_ports[i]));
        std::string reply;
        if (!c.call("/etcdserverpb.Maintenance/Status", "", &reply)) continue;
        std::uint64_t member = 0, lead = 0;
        walk(reply, [&](int field, std::uint64_t v, std::string_view bytes) {
          if (field == 1) walk(bytes, [&](int f, std::uint64_t hv, std::string_view) { if (f == 2) member = hv; });
          if (field == 4) lead = v;
        });
        if (member != 0 && member == lead) return i;
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }
};

// KV/Put of `value` at `key`.
inline std::string etcd_put_request(std::string_view key, std::string_view value) {
  std::string req;
  put_bytes(req, 1, key);
  put_bytes(req, 2, value);
  return req;
}

// KV/Range of `key` alone, served by the member asked from what it has applied (no consensus round).
inline std::string etcd_serializable_range_request(std::string_view key) {
  std::string req;
  put_bytes(req, 1, key);
  put_varint(req, 7 << 3 | 0);  // serializable
  put_varint(req, 1);
  return req;
}

}  // namespace torvi::bench
