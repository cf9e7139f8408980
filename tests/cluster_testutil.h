// Cluster nodes as real daemon processes on 127.0.0.1: each node has its own data directory,
// identity directory, HOME and XDG_DATA_HOME under one temporary directory, binds port P and
// listens for enrollments on P + 1, and is reached over mutual TLS with its own tls/ files.
#pragma once

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <map>
#include <set>

#include "proto/raft.pb.h"
#include "raft/node_id.h"
#include "tests/daemon_testutil.h"

namespace torvi::e2e {

using torvi::testutil::free_port_pair;
using torvi::testutil::port_bindable;

// Runs the executable to its end (at most `limit`); stdout is the answer. None when it failed to
// end in time or ended with another status than `want_status`.
inline std::optional<std::string> run_tool(const fs::path& cwd, const std::vector<std::string>& argv,
                                           std::chrono::seconds limit, int want_status = 0,
                                           std::string* err_out = nullptr,
                                           const std::vector<std::pair<std::string, std::string>>& env = {}) {
  static int counter = 0;
  const auto out = cwd / ("tool-" + std::to_string(++counter) + ".out");
  const auto err = cwd / ("tool-" + std::to_string(counter) + ".err");
  std::vector<std::string> args{TORVID_CLUSTER_BIN};
  args.insert(args.end(), argv.begin(), argv.end());
  std::error_code ec;
  fs::create_directories(cwd / "home", ec);
  fs::create_directories(cwd / "xdg", ec);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    exec_torvid_child(cwd, args, env, o, e);
  }
  const auto end = Clock::now() + limit;
  int st = 0;
  while (::waitpid(pid, &st, WNOHANG) != pid) {
    if (Clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (err_out) *err_out = slurp(err);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != want_status) return std::nullopt;
  return slurp(out);
}

inline std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// One cluster node: its directories, its address and its process while it runs.
struct Node {
  std::string name;
  fs::path home;  // everything of the node lives under it
  int port = 0;
  std::string bind_host = "127.0.0.1";  // what --bind-addr names; clients dial 127.0.0.1
  std::unique_ptr<Daemon> proc;
  int starts = 0;

  fs::path data() const { return home / "data"; }
  fs::path identity() const { return home / "identity"; }
  fs::path tls() const { return data() / "tls"; }
  fs::path log_file() const { return home / "daemon.log"; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }

  // Starts the daemon with the node's directories and addresses, then `extra`.
  void start(const std::vector<std::string>& extra,
             const std::vector<std::pair<std::string, std::string>>& env = {}) {
    std::vector<std::string> argv{"--data-dir",  data().string(), "--identity-dir",
                                  identity().string(), "--bind-addr", bind_host + ":" + std::to_string(port),
                                  "--advertise-addr", addr()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ++starts;
    proc = std::make_unique<Daemon>(home, argv, env, log_file());
  }
  std::string log() const { return slurp(log_file()); }

  // A mutual-TLS stub with this node's own certificate, for target name "torvi-node".
  std::unique_ptr<vfs::TorviVFSService::Stub> stub() const { return stub_with(tls()); }
  std::unique_ptr<vfs::TorviVFSService::Stub> stub_with(const fs::path& tls_dir) const {
    return stub_with_files(tls_dir / "ca.pem", tls_dir / "node.pem", tls_dir / "node-key.pem");
  }
  std::unique_ptr<vfs::TorviVFSService::Stub> stub_with_files(const fs::path& ca, const fs::path& cert,
                                                               const fs::path& key) const {
    ::grpc::SslCredentialsOptions o;
    o.pem_root_certs = slurp(ca);
    o.pem_cert_chain = slurp(cert);
    o.pem_private_key = slurp(key);
    ::grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("torvi-node");
    // Quick attempts again after a refused connection (a node still starting)...
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 50);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 200);
    // ... but gRPC also bounds each attempt (TCP and the TLS handshake) by this value: at 50 ms a
    // busy machine failed handshakes, and a call on a channel whose attempt failed fails at once.
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 10'000);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto ch = ::grpc::CreateCustomChannel(addr(), ::grpc::SslCredentials(o), args);
    return vfs::TorviVFSService::NewStub(ch);
  }

  // Pings over mTLS until the node answers through its readiness gate, at most `limit`.
  bool wait_ready(std::chrono::seconds limit) const {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (proc && proc->wait_exit(std::chrono::seconds(0))) return false;  // it died
      if (fs::exists(tls() / "node.pem")) {
        auto s = stub();
        ::grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
        vfs::PingRequest req;
        vfs::PingResponse resp;
        if (s->Ping(&ctx, req, &resp).ok()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
};

// A temporary directory holding the nodes; removed at the end.
class ClusterE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/torvid-cluster-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (auto& [_, n] : nodes_) n.proc.reset();  // SIGKILL whatever still runs
    if (!HasFailure()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    } else {
      std::cerr << "node directories kept at " << dir_ << "\n";
    }
  }

  Node& node(const std::string& name) {
    auto [it, fresh] = nodes_.try_emplace(name);
    if (fresh) {
      it->second.name = name;
      it->second.home = dir_ / name;
      fs::create_directories(it->second.home);
      it->second.port = free_port_pair();
    }
    return it->second;
  }

  // A fresh join token minted on `founder`'s data directory (the daemon may be running).
  std::string mint_token(const Node& founder) {
    auto out = run_tool(founder.home, {"enroll-token", "--data-dir", founder.data().string()},
                        std::chrono::seconds(30));
    return out ? trimmed(*out) : std::string();
  }

  // "a" founds the cluster with `founder_args` and "b" enrolls with a token; both are ready when
  // it returns without a fatal failure.
  void start_founder_and_joiner(const std::vector<std::string>& founder_args) {
    Node& a = node("a");
    Node& b = node("b");
    ASSERT_GT(a.port, 0);
    ASSERT_GT(b.port, 0);
    a.start(founder_args);
    ASSERT_TRUE(a.wait_ready(std::chrono::seconds(60))) << a.log();
    const std::string token = mint_token(a);
    ASSERT_FALSE(token.empty());
    b.start({"--peers", a.addr(), "--token", token});
    ASSERT_TRUE(b.wait_ready(std::chrono::seconds(90))) << b.log();
  }

  fs::path dir_;
  std::map<std::string, Node> nodes_;
};

inline bool write_file(vfs::TorviVFSService::Stub& s, const std::string& path, const std::string& content,
                       std::string* why = nullptr, std::chrono::seconds limit = std::chrono::seconds(10)) {
  vfs::WriteRequest w;
  w.set_path(path);
  w.set_content(content);
  vfs::WriteResponse wr;
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + limit);
  auto st = s.Write(&ctx, w, &wr);
  if (why) *why = st.ok() ? wr.error_payload() : st.error_message();
  return st.ok() && !wr.is_error();
}

// A write that must land within `limit`: a loaded machine may drop a connection while it is set up
// or a zone may be electing, so failed attempts are repeated with a fresh channel.
inline bool write_file_within(const Node& n, const std::string& path, const std::string& content,
                              std::string* why = nullptr, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto s = n.stub();
    if (write_file(*s, path, content, why)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

inline std::optional<std::string> read_back(vfs::TorviVFSService::Stub& s, const std::string& path,
                                            std::chrono::seconds limit = std::chrono::seconds(10),
                                            std::string* why = nullptr) {
  vfs::ReadRequest r;
  r.set_path(path);
  vfs::ReadResponse rr;
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + limit);
  auto st = s.Read(&ctx, r, &rr);
  if (why) *why = st.ok() ? rr.error_payload() : st.error_message();
  if (!st.ok() || rr.is_error()) return std::nullopt;
  return rr.content();
}

inline std::optional<std::vector<std::string>> list_dir(vfs::TorviVFSService::Stub& s, const std::string& path,
                                                        std::string* why = nullptr) {
  vfs::ReaddirRequest r;
  r.set_path(path);
  vfs::ReaddirResponse rr;
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  auto st = s.Readdir(&ctx, r, &rr);
  if (why) *why = st.ok() ? rr.error_payload() : st.error_message();
  if (!st.ok() || rr.is_error()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& e : rr.entries()) names.push_back(e.name());
  return names;
}


// ---- Helpers the cluster test files share ----

// The node's own options for a one-shot command on its data directory, after the command's;
// without `with_bind` the command is not told the node's address.
inline std::vector<std::string> on(const Node& n, std::vector<std::string> argv, bool with_bind = true) {
  argv.insert(argv.end(), {"--data-dir", n.data().string(), "--identity-dir", n.identity().string()});
  if (with_bind) argv.insert(argv.end(), {"--bind-addr", n.addr()});
  return argv;
}

// What a one-shot command printed: its stdout when it ended with the status wanted, and its stderr.
struct Ran {
  std::optional<std::string> out;
  std::string err;
};

// Runs a one-shot command on `n`'s directories (see `on`), at most `limit`.
inline Ran tool(const Node& n, std::vector<std::string> argv, int want_status = 0, bool with_bind = true,
                const std::vector<std::pair<std::string, std::string>>& env = {},
                std::chrono::seconds limit = std::chrono::seconds(60)) {
  Ran r;
  r.out = run_tool(n.home, on(n, std::move(argv), with_bind), limit, want_status, &r.err, env);
  return r;
}

// The node id a node keeps in its data directory (eight bytes, big-endian), in decimal; empty
// when the file is not there.
inline std::string node_id_text(const Node& n) {
  const std::string raw = slurp(n.data() / ".node_id");
  if (raw.size() != 8) return {};
  std::uint64_t id = 0;
  for (unsigned char byte : raw) id = (id << 8) | byte;
  return std::to_string(id);
}

// Pings through `n` with the given certificate: the status code.
inline ::grpc::StatusCode ping_as(const Node& n, const fs::path& ca, const fs::path& cert, const fs::path& key) {
  auto s = n.stub_with_files(ca, cert, key);
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  vfs::PingRequest req;
  vfs::PingResponse resp;
  return s->Ping(&ctx, req, &resp).error_code();
}

// Asks `probe` until it answers `want` or `limit` passes; the last answer.
template <typename Probe>
auto eventually(Probe probe, decltype(probe()) want, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  auto got = probe();
  while (got != want && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    got = probe();
  }
  return got;
}

// One stat of `path` through `n`: none when the call failed or answered an error.
inline std::optional<vfs::StatResponse> stat_on(const Node& n, const std::string& path) {
  auto s = n.stub();
  vfs::StatRequest sr;
  sr.set_path(path);
  vfs::StatResponse st;
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  if (!s->Stat(&ctx, sr, &st).ok() || st.is_error()) return std::nullopt;
  return st;
}

// Three nodes sharing one zone: "a" founds it with `founder_args`, "b" and "c" enroll with a token
// each; all are ready when it returns without a fatal failure.
class ThreeNodeClusterE2E : public ClusterE2E {
 protected:
  void start_founder_and_two_joiners(const std::vector<std::string>& founder_args) {
    Node& a = node("a");
    Node& b = node("b");
    Node& c = node("c");
    ASSERT_GT(a.port, 0);
    ASSERT_GT(b.port, 0);
    ASSERT_GT(c.port, 0);
    a.start(founder_args);
    ASSERT_TRUE(a.wait_ready(std::chrono::seconds(60))) << a.log();
    const std::string token_b = mint_token(a);
    const std::string token_c = mint_token(a);
    b.start({"--peers", a.addr(), "--token", token_b});
    c.start({"--peers", a.addr(), "--token", token_c});
    ASSERT_TRUE(b.wait_ready(std::chrono::seconds(90))) << b.log();
    ASSERT_TRUE(c.wait_ready(std::chrono::seconds(90))) << c.log();
  }
};

// ---- Zone API calls made as a given node ----

struct RawReply {
  ::grpc::StatusCode code = ::grpc::StatusCode::UNKNOWN;
  std::string message;
  std::string body;
};

// One unary call of `method` on `n`'s node server, as the holder of the certificate in `tls_dir`.
inline RawReply raw_call(const Node& n, const fs::path& tls_dir, const std::string& method, const std::string& request,
                         std::chrono::seconds limit = std::chrono::seconds(10)) {
  ::grpc::SslCredentialsOptions o;
  o.pem_root_certs = slurp(tls_dir / "ca.pem");
  o.pem_cert_chain = slurp(tls_dir / "node.pem");
  o.pem_private_key = slurp(tls_dir / "node-key.pem");
  ::grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("torvi-node");
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = ::grpc::CreateCustomChannel(n.addr(), ::grpc::SslCredentials(o), args);
  ::grpc::GenericStub stub(channel);
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + limit);
  ::grpc::Slice slice(request);
  ::grpc::ByteBuffer in(&slice, 1);
  ::grpc::ByteBuffer out;
  std::promise<::grpc::Status> done;
  stub.UnaryCall(&ctx, method, ::grpc::StubOptions(), &in, &out,
                 [&done](::grpc::Status st) { done.set_value(std::move(st)); });
  auto st = done.get_future().get();
  RawReply r{st.error_code(), st.error_message(), {}};
  std::vector<::grpc::Slice> slices;
  if (st.ok() && out.Dump(&slices).ok()) {
    for (const auto& s : slices) r.body.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return r;
}

inline std::uint64_t node_id_of(const Node& n) {
  auto id = torvi::raft::read_or_mint_node_id(n.data());
  return id ? *id : 0;
}

// The node ids zone `zone` lists (voters and learners) as `asker` reads them with its own
// certificate; none when it did not answer.
inline std::optional<std::set<std::uint64_t>> zone_members(const Node& asker, const std::string& zone) {
  torvi::raft::GetClusterInfoRequest req;
  req.set_zone_id(zone);
  auto reply = raw_call(asker, asker.tls(), "/torvi.raft.ZoneApiService/GetClusterInfo", req.SerializeAsString());
  torvi::raft::GetClusterInfoResponse info;
  if (reply.code != ::grpc::StatusCode::OK || !info.ParseFromString(reply.body)) return std::nullopt;
  std::set<std::uint64_t> ids;
  for (const auto& list : {info.config().voters(), info.config().learners()}) {
    for (const auto& m : list) ids.insert(m.id());
  }
  return ids;
}

// Whether `n` names itself leader of zone `zone`, asked with its own certificate.
inline bool leads_zone(const Node& n, const std::string& zone = "shared") {
  torvi::raft::GetClusterInfoRequest req;
  req.set_zone_id(zone);
  auto reply = raw_call(n, n.tls(), "/torvi.raft.ZoneApiService/GetClusterInfo", req.SerializeAsString(),
                        std::chrono::seconds(3));
  torvi::raft::GetClusterInfoResponse info;
  return reply.code == ::grpc::StatusCode::OK && info.ParseFromString(reply.body) && info.is_leader();
}

}  // namespace torvi::e2e
