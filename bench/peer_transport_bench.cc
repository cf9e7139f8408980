// The peer transport on loopback, each figure beside an anchor measured in the same run:
//  1. a 64 MiB blob fetched through the peer blob client over mutual TLS, against curl fetching
//     the same 64 MiB from nginx over TLS (curl's own transfer time, start-up excluded);
//  2. fetch throughput of 1 MiB blobs at concurrency 1, 8, 16 and 32, and the throughput to a
//     fast peer while 16 fetches loop on a slow one, against the same without the slow peer;
//  3. a federation stat on a new client (channel opened) against one on a warm client;
//  4. the first comparison again in a child left on the allocator's default policy (this program
//     sets the daemon's large-transfer policy first).
// Prints min and median of several runs and their ratios. Needs nginx and curl (scripts/setup);
// the first comparison is skipped when they are missing.
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/platform/platform.h"
#include "lib/rt/runtime.h"
#include "lib/transport_primitives/federated_tls.h"
#include "lib/transport_primitives/server_limits.h"
#include "proto/raft.pb.h"
#include "proto/vfs.pb.h"
#include "transport/federation.h"
#include "transport/peer_blob.h"

extern char** environ;

namespace {

using namespace torvi;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace tp = transport_primitives;

// The largest blob one reply can carry: 64 MiB less the reply's own framing.
constexpr std::size_t kBigBlob = (64u << 20) - 16;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A CA and one leaf for "torvi-node", "localhost" and 127.0.0.1, made with the openssl tool.
struct Pki {
  fs::path dir;
  std::string ca, cert, key;
  explicit Pki(fs::path d) : dir(std::move(d)) {
    const std::string D = dir.string();
    std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:torvi-node,DNS:localhost,IP:127.0.0.1\n"
                                      "basicConstraints=CA:FALSE\n";
    const bool ok =
        sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + D +
           "/ca.key -out " + D + "/ca.pem -days 2 -subj /CN=bench-ca") &&
        sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + D +
           "/node.key -out " + D + "/node.csr -subj /CN=bench-node") &&
        sh("openssl x509 -req -in " + D + "/node.csr -CA " + D + "/ca.pem -CAkey " + D +
           "/ca.key -CAcreateserial -out " + D + "/node.pem -days 2 -extfile " + D + "/ext.cnf");
    if (!ok) throw std::runtime_error("openssl could not make the test certificates");
    ca = slurp(dir / "ca.pem");
    cert = slurp(dir / "node.pem");
    key = slurp(dir / "node.key");
  }
  tp::TlsConfig tls() const { return {cert, key, ca}; }
};

// Answers ReadBlob with a fixed reply (after `delay`, when set) and Stat with a found file.
class PeerServer {
 public:
  PeerServer(const Pki* pki, std::string blob_reply, std::chrono::milliseconds delay = 0ms)
      : service_(std::move(blob_reply), delay) {
    ::grpc::ServerBuilder b;
    b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    tp::apply_server_limits(b);
    b.SetMaxReceiveMessageSize(-1);
    b.SetMaxSendMessageSize(-1);
    std::shared_ptr<::grpc::ServerCredentials> creds = ::grpc::InsecureServerCredentials();
    if (pki) {
      auto v = tp::FederatedClientCertVerifier::create(pki->ca);
      auto c = tp::server_config(*v, pki->cert, pki->key);
      if (!c) throw std::runtime_error(c.error());
      creds = *c;
    }
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", creds, &port);
    b.RegisterCallbackGenericService(&service_);
    server_ = b.BuildAndStart();
    address = "127.0.0.1:" + std::to_string(port);
  }
  ~PeerServer() { server_->Shutdown(std::chrono::system_clock::now() + 2s); }
  std::string address;

 private:
  class Service final : public ::grpc::CallbackGenericService {
   public:
    Service(std::string blob, std::chrono::milliseconds delay) : delay_(delay) {
      ::grpc::Slice s(blob);
      blob_ = ::grpc::ByteBuffer(&s, 1);
      torvi::grpc::vfs::StatResponse st;
      st.set_found(true);
      st.set_size(5);
      ::grpc::Slice s2(st.SerializeAsString());
      stat_ = ::grpc::ByteBuffer(&s2, 1);
    }
    ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext* ctx) override {
      class R final : public ::grpc::ServerGenericBidiReactor {
       public:
        R(Service* s, bool blob) : s_(s), out_(blob ? s->blob_ : s->stat_) { StartRead(&in_); }
        void OnReadDone(bool ok) override {
          if (!ok) return Finish(::grpc::Status::CANCELLED);
          if (s_->delay_.count() > 0) {
            std::thread([this] {
              std::this_thread::sleep_for(s_->delay_);
              StartWriteAndFinish(&out_, {}, ::grpc::Status::OK);
            }).detach();
            return;
          }
          StartWriteAndFinish(&out_, {}, ::grpc::Status::OK);
        }
        void OnDone() override { delete this; }

       private:
        Service* s_;
        ::grpc::ByteBuffer in_, out_;
      };
      return new R(this, ctx->method().ends_with("/ReadBlob"));
    }
    std::chrono::milliseconds delay_;
    ::grpc::ByteBuffer blob_, stat_;
  };
  Service service_;
  std::unique_ptr<::grpc::Server> server_;
};

std::string blob_reply(std::size_t size) {
  raft::ReadBlobResponse r;
  r.set_content(std::string(size, 'b'));
  return r.SerializeAsString();
}

struct Stats {
  double min, median;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2]};
}
double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void print(const char* what, Stats ours, Stats anchor, const char* unit) {
  std::printf("%-44s ours min %9.4f med %9.4f %s | anchor min %9.4f med %9.4f | ratio min %.2fx med %.2fx\n",
              what, ours.min, ours.median, unit, anchor.min, anchor.median, ours.min / anchor.min,
              ours.median / anchor.median);
}

// ---- 1. 64 MiB over TLS beside nginx + curl ----

struct Nginx {
  pid_t pid = -1;
  int port = 0;
  Nginx(const Pki& pki, const fs::path& dir) {
    // A port that was free a moment ago.
    {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin_port);
      ::close(fd);
    }
    fs::create_directories(dir / "www");
    std::ofstream(dir / "www" / "blob", std::ios::binary) << std::string(kBigBlob, 'b');
    std::ofstream(dir / "nginx.conf")
        << "daemon off; master_process off; worker_processes 1; pid " << (dir / "nginx.pid").string()
        << "; error_log " << (dir / "error.log").string() << ";\n"
        << "events { worker_connections 64; }\n"
        << "http { access_log off; sendfile on;\n"
        << "  client_body_temp_path " << dir.string() << "; proxy_temp_path " << dir.string()
        << "; fastcgi_temp_path " << dir.string() << "; uwsgi_temp_path " << dir.string()
        << "; scgi_temp_path " << dir.string() << ";\n"
        << "  server { listen 127.0.0.1:" << port << " ssl; server_name localhost;\n"
        << "    ssl_certificate " << (pki.dir / "node.pem").string() << "; ssl_certificate_key "
        << (pki.dir / "node.key").string() << ";\n"
        << "    root " << (dir / "www").string() << "; } }\n";
    std::string conf = (dir / "nginx.conf").string(), prefix = dir.string() + "/";
    char* argv[] = {const_cast<char*>("nginx"), const_cast<char*>("-c"), conf.data(),
                    const_cast<char*>("-p"), prefix.data(), nullptr};
    if (posix_spawnp(&pid, "nginx", nullptr, nullptr, argv, environ) != 0) pid = -1;
  }
  ~Nginx() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

std::optional<double> curl_once(const Pki& pki, int port) {
  std::string cmd = "curl -s -o /dev/null -w '%{time_total}' --cacert " + (pki.dir / "ca.pem").string() +
                    " https://localhost:" + std::to_string(port) + "/blob";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return std::nullopt;
  char buf[64] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  const int rc = ::pclose(f);
  if (rc != 0 || n == 0) return std::nullopt;
  return std::stod(buf);
}

void big_fetch(const Pki& pki, const fs::path& dir, rt::Handle rt) {
  PeerServer server(&pki, blob_reply(kBigBlob));
  transport::peer_blob::PeerBlobClient client(rt);
  client.install_tls_config(pki.tls());
  if (auto w = client.fetch(server.address, "blob"); !w) {
    throw std::runtime_error("warm-up fetch failed: " + w.error());
  }
  Nginx nginx(pki, dir / "nginx");
  // Wait (bounded) until nginx answers.
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = curl_once(pki, nginx.port).has_value();
    if (!up) std::this_thread::sleep_for(50ms);
  }
  // The same call made by a bare gRPC stub over the same TLS: what gRPC itself costs.
  ::grpc::SslCredentialsOptions ssl{pki.ca, pki.key, pki.cert};
  ::grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("torvi-node");
  args.SetMaxReceiveMessageSize(-1);
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  auto bare_channel = ::grpc::CreateCustomChannel(server.address, ::grpc::SslCredentials(ssl), args);
  ::grpc::GenericStub bare(bare_channel);
  auto bare_call = [&] {
    raft::ReadBlobRequest req;
    req.set_content_id("blob");
    ::grpc::Slice s(req.SerializeAsString());
    ::grpc::ByteBuffer in(&s, 1), out;
    ::grpc::ClientContext ctx;
    std::promise<::grpc::Status> done;
    bare.UnaryCall(&ctx, "/torvi.raft.ZoneApiService/ReadBlob", ::grpc::StubOptions(), &in, &out,
                   [&](::grpc::Status st) { done.set_value(std::move(st)); });
    if (!done.get_future().get().ok()) throw std::runtime_error("bare call failed");
    std::vector<::grpc::Slice> slices;
    (void)out.Dump(&slices);
  };
  bare_call();
  constexpr int kRuns = 9;
  std::vector<double> ours, anchor, bare_times;
  for (int i = 0; i < kRuns; ++i) {
    auto t = Clock::now();
    auto got = client.fetch(server.address, "blob");
    ours.push_back(secs(Clock::now() - t));
    if (!got || got->size() != kBigBlob) throw std::runtime_error("fetch failed");
    t = Clock::now();
    bare_call();
    bare_times.push_back(secs(Clock::now() - t));
    if (up) {
      if (auto c = curl_once(pki, nginx.port)) anchor.push_back(*c);
    }
  }
  print("64 MiB fetch, PeerBlobClient vs bare gRPC stub", stats(ours), stats(bare_times), "s");
  // What one fresh 64 MiB buffer costs on this machine, filled as the client fills its answer
  // (the one copy it makes beyond gRPC's own buffers) and, for scale, as a plain copy.
  {
    const std::string reply = blob_reply(kBigBlob);
    std::vector<double> plain, advised;
    for (int i = 0; i < kRuns; ++i) {
      auto t = Clock::now();
      std::string out(reply);
      plain.push_back(secs(Clock::now() - t));
      t = Clock::now();
      std::string huge;
      huge.resize_and_overwrite(reply.size(), [&](char* p, std::size_t) {
        const std::size_t n = reply.size();  // libstdc++ 12 passes the grown capacity instead
        platform::advise_huge_pages(p, n);
        std::memcpy(p, reply.data(), n);
        return n;
      });
      advised.push_back(secs(Clock::now() - t));
    }
    const auto d = stats(plain), h = stats(advised);
    std::printf("one 64 MiB copy into a fresh buffer: plain min %.4f s med %.4f s, huge pages min %.4f s med %.4f s\n",
                d.min, d.median, h.min, h.median);
  }
  if (!anchor.empty()) {
    print("64 MiB fetch, bare gRPC stub vs curl+nginx", stats(bare_times), stats(anchor), "s");
  }
  if (anchor.empty()) {
    auto s = stats(ours);
    std::printf("64 MiB fetch over mTLS: min %.4f s med %.4f s (nginx/curl unavailable: no anchor)\n",
                s.min, s.median);
    return;
  }
  print("64 MiB fetch, PeerBlobClient vs curl+nginx", stats(ours), stats(anchor), "s");
}

// ---- 2. throughput ----

double throughput(transport::peer_blob::PeerBlobClient& client, const std::string& peer,
                  int concurrency, int per_thread, std::size_t blob) {
  std::atomic<int> failures{0};
  const auto t = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < concurrency; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < per_thread; ++k) {
        if (!client.fetch(peer, "b")) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  if (failures) throw std::runtime_error("throughput fetch failed");
  return static_cast<double>(blob) * concurrency * per_thread / secs(Clock::now() - t) / (1 << 20);
}

void fetch_throughput(const Pki& pki, rt::Handle rt) {
  constexpr std::size_t kBlob = 1u << 20;
  PeerServer fast(&pki, blob_reply(kBlob));
  PeerServer slow(&pki, blob_reply(16), 300ms);
  transport::peer_blob::PeerBlobClient client(rt);
  client.install_tls_config(pki.tls());
  (void)client.fetch(fast.address, "b");
  for (int c : {1, 8, 16, 32}) {
    std::vector<double> runs;
    for (int i = 0; i < 3; ++i) runs.push_back(throughput(client, fast.address, c, 64 / c + 4, kBlob));
    auto s = stats(runs);
    std::printf("fetch throughput, 1 MiB blobs, concurrency %2d: min %8.1f MiB/s med %8.1f MiB/s\n", c,
                s.min, s.median);
  }
  // One slow peer: 16 fetches to it in a loop hold its 8 permits; freed global permits go to the
  // fetches that can use them, so the fast peer's fetches are not held behind the slow replies.
  std::vector<double> alone, beside;
  for (int i = 0; i < 3; ++i) {
    alone.push_back(throughput(client, fast.address, 8, 8, kBlob));
    std::atomic<bool> stop{false};
    std::vector<std::thread> slow_load;
    for (int k = 0; k < 16; ++k) {
      slow_load.emplace_back([&] {
        while (!stop) (void)client.fetch(slow.address, "b");
      });
    }
    std::this_thread::sleep_for(100ms);
    beside.push_back(throughput(client, fast.address, 8, 8, kBlob));
    stop = true;
    for (auto& th : slow_load) th.join();
  }
  print("fast-peer MiB/s beside one slow peer (vs alone)", stats(beside), stats(alone), "MiB/s");
}

// ---- 3. federation stat ----

void federation_stat(const Pki& pki, rt::Handle rt) {
  PeerServer server(&pki, blob_reply(1));
  constexpr int kRuns = 30;
  std::vector<double> cold, warm;
  transport::FederationClient warm_client(pki.tls(), rt, 10s);
  (void)warm_client.stat(server.address, "/f");
  for (int i = 0; i < kRuns; ++i) {
    transport::FederationClient fresh(pki.tls(), rt, 10s);
    auto t = Clock::now();
    if (!fresh.stat(server.address, "/f")) throw std::runtime_error("cold stat failed");
    cold.push_back(secs(Clock::now() - t) * 1e3);
    t = Clock::now();
    if (!warm_client.stat(server.address, "/f")) throw std::runtime_error("warm stat failed");
    warm.push_back(secs(Clock::now() - t) * 1e3);
  }
  print("federation stat, cold channel vs warm", stats(cold), stats(warm), "ms");
}

// The 64 MiB comparison once more in a child of this program left on glibc's default allocator
// policy (the daemon sets the large-transfer one at start, and so does this program): gRPC
// receives every reply into fresh buffers, and by default their pages go back to the OS after each
// call, so every fetch faults them in again.
void big_fetch_with_default_allocator() {
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("GLIBC_TUNABLES=")) env_store.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  char flag[] = "--big-fetch-only", untuned[] = "--default-allocator";
  char* argv[] = {self.data(), flag, untuned, nullptr};
  std::printf("-- again, with glibc's default allocator policy:\n");
  std::fflush(stdout);
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
    std::printf("could not start the child\n");
    return;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const bool big_only = argc > 1 && std::string_view(argv[1]) == "--big-fetch-only";
  const bool default_allocator = argc > 2 && std::string_view(argv[2]) == "--default-allocator";
  // As the daemon does at start.
  if (!default_allocator && !platform::apply_allocator_policy()) {
    std::printf("allocator policy not taken: runs use the allocator's default\n");
  }
  char tmpl[] = "/tmp/peer-transport-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  int rc = 0;
  try {
    Pki pki(dir);
    auto runtime = rt::Runtime::create({.name = "torvi-kernel-peer", .worker_threads = 2});
    if (!runtime) throw std::runtime_error(runtime.error());
    big_fetch(pki, dir, (*runtime)->handle());
    if (!big_only) {
      fetch_throughput(pki, (*runtime)->handle());
      federation_stat(pki, (*runtime)->handle());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "peer_transport_bench: %s\n", e.what());
    rc = 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!big_only && rc == 0) big_fetch_with_default_allocator();
  return rc;
}
