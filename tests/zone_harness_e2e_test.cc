// Three zone manager processes (zone_harness) on 127.0.0.1 with mutual TLS: founding, joining,
// removal across the cluster (also with a member down), a leader killed and restarted, shut-down.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <mutex>
#include <span>
#include <future>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backends/storage/path_local.h"
#include "kernel/core/vfs_router.h"
#include "kernel/federation/federation_grpc_ops.h"
#include "kernel/kernel/kernel.h"
#include "raft/control_state_store.h"
#include "raft/distributed_coordinator.h"
#include "raft/transport/certgen.h"
#include "raft/zone_bringup.h"
#include "raft/zone_manager.h"
#include "tests/daemon_testutil.h"
#include "lib/transport_primitives/loopback_testutil.h"

namespace torvi::e2e {
namespace {

using torvi::testutil::accepts_connections;

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;


template <typename F>
bool eventually(F pred, std::chrono::milliseconds limit = 20s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// A write that may be repeated, tried until it succeeds or `limit` passes. A write that meets a
// change of leader (the leader it was sent to died or gave up its place) fails once and is not
// retried below; under load the zone's leader can move at any time, so a test that only means
// "writes go on" retries. Returns the last error text, empty on success.
template <typename F>
std::string write_until_accepted(F write, std::chrono::milliseconds limit = 30s) {
  std::string last;
  eventually([&] {
    last = write();
    return last.empty();
  }, limit);
  return last;
}

// One zone_harness process: commands in on a pipe, JSON answers out on another.
class Harness {
 public:
  struct Spec {
    fs::path dir;
    std::uint64_t node_id = 0;
    int port = 0;
    std::vector<std::string> peers;
    fs::path cert, key, ca;
    std::optional<std::uint64_t> election_tick;
  };

  explicit Harness(Spec spec) : spec_(std::move(spec)) {}
  ~Harness() { kill(); }

  std::string address() const { return "127.0.0.1:" + std::to_string(spec_.port); }
  std::string member() const { return std::to_string(spec_.node_id) + "@" + address(); }

  // Starts the process; true once it answered its ready line.
  bool start() {
    fs::create_directories(spec_.dir / "data");
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
    std::string peers;
    for (const auto& p : spec_.peers) peers += (peers.empty() ? "" : ",") + p;
    std::vector<std::string> args{ZONE_HARNESS_BIN, "--data", (spec_.dir / "data").string(),
                                  "--identity", (spec_.dir / "identity").string(), "--bind", address(),
                                  "--advertise", address(), "--tls-cert", spec_.cert.string(),
                                  "--tls-key", spec_.key.string(), "--tls-ca", spec_.ca.string()};
    if (!peers.empty()) {
      args.push_back("--peers");
      args.push_back(peers);
    }
    if (spec_.election_tick) {
      args.push_back("--election-tick");
      args.push_back(std::to_string(*spec_.election_tick));
    }
    const std::string log = (spec_.dir / ("log-" + std::to_string(++starts_))).string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, 2);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    buffer_.clear();
    auto ready = read_line(30s);
    return ready && Json::parse(*ready).value("ready", false);
  }

  Json cmd(const std::string& line, std::chrono::milliseconds limit = 30s) {
    const std::string text = line + "\n";
    if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return Json{{"ok", false}, {"error", "write"}};
    auto answer = read_line(limit);
    if (!answer) return Json{{"ok", false}, {"error", "no answer to: " + line}};
    return Json::parse(*answer);
  }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    ::close(to_);
    ::close(from_);
  }

  // The exit status when the process ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        ::close(to_);
        ::close(from_);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  bool alive() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }
  std::string log_text() const {
    std::ifstream in(spec_.dir / ("log-" + std::to_string(starts_)));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  Spec& spec() { return spec_; }

 private:
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  Spec spec_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int starts_ = 0;
  std::string buffer_;
};

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

struct Cluster {
  fs::path dir = fs::temp_directory_path() /
                 ("torvi-zh-" + std::to_string(::getpid()) + "-" + std::to_string(Clock::now().time_since_epoch().count()));
  std::vector<std::unique_ptr<Harness>> nodes;

  // `election_tick`: the zones' election timeout in 10 ms ticks on every node (none: the default).
  explicit Cluster(std::optional<std::uint64_t> election_tick = std::nullopt) {
    fs::create_directories(dir);
    auto ca = raft::transport::generate_zone_ca("root");
    if (!ca) throw std::runtime_error(ca.error());
    write_file(dir / "ca.pem", ca->cert_pem);
    std::vector<Harness::Spec> specs;
    for (std::uint64_t i = 0; i < 3; ++i) {
      Harness::Spec s;
      s.dir = dir / ("n" + std::to_string(i));
      s.node_id = 1001 + i;
      s.port = free_port();
      fs::create_directories(s.dir / "data");
      std::string id(8, '\0');
      for (int b = 0; b < 8; ++b) id[7 - b] = static_cast<char>((s.node_id >> (8 * b)) & 0xff);
      write_file(s.dir / "data" / ".node_id", id);  // the node's id, as its certificate names it
      auto cert = raft::transport::generate_node_cert(s.node_id, "root", ca->cert_pem, ca->key_pem, {"127.0.0.1"},
                                                      std::nullopt);
      if (!cert) throw std::runtime_error(cert.error());
      s.cert = s.dir / "node.pem";
      s.key = s.dir / "node-key.pem";
      s.ca = dir / "ca.pem";
      s.election_tick = election_tick;
      write_file(s.cert, cert->cert_pem);
      write_file(s.key, cert->key_pem);
      specs.push_back(s);
    }
    for (auto& s : specs) {
      for (auto& o : specs) {
        if (&o != &s) s.peers.push_back(std::to_string(o.node_id) + "@127.0.0.1:" + std::to_string(o.port));
      }
      nodes.push_back(std::make_unique<Harness>(s));
    }
  }
  ~Cluster() {
    nodes.clear();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  Harness& operator[](std::size_t i) { return *nodes[i]; }

  std::string others(std::size_t i) {
    std::string out;
    for (std::size_t j = 0; j < nodes.size(); ++j) {
      if (j != i) out += " " + nodes[j]->member();
    }
    return out;
  }

  // Founds `zone` on every running node, naming the others.
  void found(const std::string& zone) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (!nodes[i]->alive()) continue;
      auto r = nodes[i]->cmd("create " + zone + others(i));
      ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    }
  }

  // The index of the one node that leads `zone` among the running ones, once they agree.
  std::optional<std::size_t> leader(const std::string& zone, std::chrono::milliseconds limit = 30s) {
    std::optional<std::size_t> found;
    eventually(
        [&] {
          int leaders = 0;
          std::uint64_t leader_id = 0;
          bool agree = true;
          for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (!nodes[i]->alive()) continue;
            auto s = nodes[i]->cmd("status " + zone);
            if (s.value("is_leader", false)) {
              ++leaders;
              found = i;
            }
            const auto l = s.value("leader_id", std::uint64_t{0});
            if (leader_id == 0) leader_id = l;
            agree = agree && l != 0 && l == leader_id;
          }
          return leaders == 1 && agree;
        },
        limit);
    return found;
  }
};

TEST(ZoneHarness, ThreeNodesFoundJoinRemoveAndRecover) {
  Cluster c;
  for (auto& n : c.nodes) ASSERT_TRUE(n->start());

  // (a) all three found "alpha" naming the other two: one leader, three voters everywhere.
  c.found("alpha");
  ASSERT_TRUE(c.leader("alpha"));
  for (auto& n : c.nodes) EXPECT_EQ(n->cmd("status alpha")["voter_count"], 3) << n->member();

  // (b) "beta" founded on A; B joins with JoinZone: a learner first, a voter on a later call.
  ASSERT_TRUE(c[0].cmd("create beta")["ok"].get<bool>());
  ASSERT_TRUE(c[0].cmd("wait-leader beta 10000")["leader"].get<bool>());
  auto first = c[1].cmd("join beta " + c[0].member());
  ASSERT_TRUE(first["ok"].get<bool>()) << first.dump();
  EXPECT_FALSE(first["success"].get<bool>()) << first.dump();
  EXPECT_TRUE(eventually([&] { return c[1].cmd("join beta " + c[0].member()).value("success", false); }));
  EXPECT_TRUE(eventually([&] { return c[0].cmd("status beta")["voter_count"] == 2; }));

  // (c) alpha mounted in beta: its removal is refused without force; with force the peers' replicas
  // go, then A's.
  auto mounted = c[0].cmd("mount beta /al alpha inc");
  ASSERT_TRUE(mounted["ok"].get<bool>()) << mounted.dump();
  EXPECT_TRUE(eventually([&] { return c[0].cmd("links alpha")["links"] == 1; }));
  auto refused = c[0].cmd("remove alpha");
  EXPECT_EQ(refused["error"],
            "invalid state: Zone 'alpha' still has 1 reference(s) (i_links_count > 0); unmount all references first, "
            "or pass force=true.");
  auto removed = c[0].cmd("remove alpha force");
  ASSERT_TRUE(removed["ok"].get<bool>()) << removed.dump();
  for (auto& n : c.nodes) EXPECT_FALSE(n->cmd("status alpha")["hosted"].get<bool>()) << n->member();

  // (d) C killed: the removal of "gamma" stops at C and A keeps its replica; C back, the retry ends it.
  c.found("gamma");
  ASSERT_TRUE(c.leader("gamma"));
  c[2].kill();
  auto stopped = c[0].cmd("remove gamma force", 60s);
  ASSERT_FALSE(stopped["ok"].get<bool>());
  const std::string prefix = "raft error: Failed to remove zone 'gamma' from peer https://" + c[2].address() +
                             ": connection error: ";
  EXPECT_TRUE(stopped["error"].get<std::string>().starts_with(prefix)) << stopped.dump();
  EXPECT_TRUE(c[0].cmd("status gamma")["hosted"].get<bool>());
  ASSERT_TRUE(c[2].start());
  ASSERT_TRUE(eventually([&] { return accepts_connections(c[2].spec().port); }));
  // C, just back, may still be opening its replica: that refusal asks for a retry, within a bound.
  auto retried = c[0].cmd("remove gamma force", 60s);
  for (const auto end = std::chrono::steady_clock::now() + 60s;
       !retried["ok"].get<bool>() && std::chrono::steady_clock::now() < end &&
       retried["error"].get<std::string>().find("concurrent op in progress; retry remove shortly") != std::string::npos;) {
    std::this_thread::sleep_for(200ms);
    retried = c[0].cmd("remove gamma force", 60s);
  }
  EXPECT_TRUE(retried["ok"].get<bool>()) << retried.dump() << "\nC's log:\n" << c[2].log_text();
  EXPECT_FALSE(c[2].cmd("status gamma")["hosted"].get<bool>());

  // (e) the leader of "root" killed: the others elect, a row written through B lands, the killed
  // node comes back from its files without founding again.
  c.found("root");
  auto root_leader = c.leader("root");
  ASSERT_TRUE(root_leader);
  const std::size_t killed = *root_leader;
  c[killed].kill();
  const std::size_t writer = killed == 1 ? 2 : 1;
  ASSERT_TRUE(c.leader("root"));
  auto wrote = c[writer].cmd("write root /after-kill 1");
  ASSERT_TRUE(wrote["ok"].get<bool>()) << wrote.dump();
  ASSERT_TRUE(c[killed].start());
  EXPECT_TRUE(eventually([&] { return c[killed].cmd("read root /after-kill").value("found", false); }));
  EXPECT_EQ(c[killed].log_text().find("Bootstrapped ConfState"), std::string::npos);

  // (f) shut-down: no new connections, the process stays; a harness on a taken port exits with 1.
  const int port = c[0].spec().port;
  ASSERT_TRUE(accepts_connections(port));
  ASSERT_TRUE(c[0].cmd("shutdown")["ok"].get<bool>());
  EXPECT_TRUE(eventually([&] { return !accepts_connections(port); }));
  EXPECT_TRUE(c[0].cmd("peers root")["ok"].get<bool>());
  EXPECT_TRUE(c[0].alive());

  Harness::Spec taken = c[1].spec();
  taken.dir = c.dir / "taken";
  fs::create_directories(taken.dir / "data");
  fs::copy_file(c[1].spec().dir / "data" / ".node_id", taken.dir / "data" / ".node_id");
  Harness clash(taken);
  clash.start();  // may answer ready before its server task fails
  EXPECT_EQ(clash.wait_exit(20s), std::optional<int>(1));
}


// ---- node A in this process: kernel, coordinator, zone manager; B and C as harness processes ----

// Peer calls that never reach anybody.
class DownOps : public kernel::FederationGrpcOps {
 public:
  template <typename T>
  static kernel::FedResult<T> down() {
    return std::unexpected(std::string("peer down"));
  }
  kernel::FedResult<std::optional<std::string>> read(std::string_view, std::string_view, std::uint64_t) override {
    return down<std::optional<std::string>>();
  }
  kernel::FedResult<std::optional<kernel::ObjectStat>> stat(std::string_view, std::string_view) override {
    return down<std::optional<kernel::ObjectStat>>();
  }
  kernel::FedResult<std::optional<std::vector<kernel::PeerDirEntry>>> list_dir(std::string_view,
                                                                               std::string_view) override {
    return down<std::optional<std::vector<kernel::PeerDirEntry>>>();
  }
  kernel::FedResult<void> delete_file(std::string_view, std::string_view) override { return down<void>(); }
  kernel::FedResult<void> rmdir(std::string_view, std::string_view, bool) override { return down<void>(); }
  kernel::FedResult<void> mkdir(std::string_view, std::string_view, bool, bool) override { return down<void>(); }
  kernel::FedResult<void> rename(std::string_view, std::string_view, std::string_view) override { return down<void>(); }
  kernel::FedResult<void> setattr(std::string_view, std::string_view, const kernel::PeerSetattr&) override {
    return down<void>();
  }
};

kernel::FileMetadata row_at(const std::string& path, std::uint32_t version) {
  kernel::FileMetadata m;
  m.path = path;
  m.size = version;
  m.version = version;
  return m;
}

struct NodeA {
  std::shared_ptr<raft::ZoneManager> zm;
  std::shared_ptr<kernel::Kernel> k;
  std::shared_ptr<raft::RaftDistributedCoordinator> c;
  std::string address;
  contracts::OperationContext ctx = contracts::OperationContext::make("alice", "root", false, std::nullopt, false);

  ~NodeA() {
    c.reset();
    k.reset();
    if (zm) zm->shutdown();
  }
};

// The zones run with a patient election timeout (1-2 s): the stream appends, conditional writes
// and seals below cannot be repeated, and with the default (100-200 ms) a heartbeat that comes
// late on a loaded machine moved the leader under them ("proposal dropped").
constexpr std::uint64_t kPatientElectionTick = 100;

TEST(ZoneHarness, CoordinatorNodeAndTwoHarnessNodesShareZoneAlpha) {
  Cluster cl(kPatientElectionTick);
  Harness& b = cl[1];
  Harness& hc = cl[2];
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(hc.start());

  NodeA a;
  const auto& spec = cl[0].spec();
  a.address = cl[0].address();
  raft::ZoneManagerTuning tuning;
  tuning.identity_dir = spec.dir / "identity";
  tuning.election_tick = kPatientElectionTick;
  auto zm = raft::ZoneManager::with_node_id_opts("127.0.0.1", spec.node_id, spec.dir / "data", {}, a.address,
                                                 raft::TlsFilePaths{spec.cert, spec.key, spec.ca}, a.address,
                                                 std::nullopt, std::nullopt, tuning);
  ASSERT_TRUE(zm) << zm.error().to_string();
  a.zm = *zm;
  ASSERT_TRUE(eventually([&] { return accepts_connections(spec.port); }));
  ASSERT_TRUE(raft::bootstrap_or_join_zone(a.zm, "root", spec.node_id, a.address, {}, false, std::nullopt, false));
  ASSERT_TRUE(a.zm->get_zone("root")->wait_for_leader(20s));

  kernel::KernelOptions ko;
  ko.lock_wait_ms = 50;
  a.k = kernel::Kernel::create(std::move(ko));
  ASSERT_TRUE(a.k->set_metastore_path(spec.dir / "meta.vesk").has_value());
  auto backend = backends::PathLocalBackend::create(spec.dir / "files", false);
  ASSERT_TRUE(backend.has_value());
  auto cache = backends::PathLocalBackend::create(spec.dir / "federation-cache", false);
  ASSERT_TRUE(cache.has_value());
  a.k->set_federation_cache(*cache);  // the content of zones mounted here
  kernel::SetattrRequest root_mount;
  root_mount.path = "/";
  root_mount.entry_type = kernel::DT_MOUNT;
  root_mount.zone_id = "root";
  root_mount.backend_name = "path_local";
  root_mount.backend = *backend;
  ASSERT_TRUE(a.k->sys_setattr(std::move(root_mount)).has_value());
  // A holder taken before the zone is wired: it must reach every replica.
  auto early = a.k->sys_lock("/a/early", "", 1, 600, "early");
  ASSERT_TRUE(early.has_value() && early->has_value());

  a.c = raft::RaftDistributedCoordinator::create();
  a.c->install_with_kernel(a.zm, a.zm->runtime_handle(), a.address, a.k, std::make_shared<DownOps>());
  auto created = a.c->create_zone(a.k, "alpha");
  ASSERT_TRUE(created.has_value()) << created.error();

  // B and C join as the boot does (bounded attempts), through A.
  const std::string via_a = cl[0].member();
  for (Harness* h : {&b, &hc}) {
    auto joined = h->cmd("bringup alpha " + via_a + " join 15", 120s);
    ASSERT_TRUE(joined["ok"].get<bool>()) << joined.dump();
  }
  ASSERT_TRUE(eventually([&] { return a.zm->cluster_status("alpha").voter_count == 3; }));
  ASSERT_TRUE(a.zm->mount("root", "/a", "alpha", true).has_value());
  ASSERT_TRUE(eventually([&] { return a.c->mounts_of("alpha").size() == 1; }));

  // Files and directories under /a through A's kernel; B and C hold the rows with their times.
  ASSERT_TRUE(a.k->sys_write_one("/a/f", a.ctx, "hello", 0, true).has_value());
  ASSERT_TRUE(a.k->sys_mkdir("/a/d", a.ctx, false, false).has_value());
  auto st = a.k->stat_checked("/a/f", "root");
  ASSERT_TRUE(st.has_value() && st->has_value());
  EXPECT_EQ((*st)->size, 5u);
  auto listed = a.k->sys_readdir_checked("/a", "root", false, {});
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 2u);
  for (Harness* h : {&b, &hc}) {
    ASSERT_TRUE(eventually([&] { return h->cmd("get alpha /alpha/f").value("found", false); }));
    auto row = h->cmd("get alpha /alpha/f");
    EXPECT_FALSE(row["created_at_ms"].is_null()) << row.dump();
    EXPECT_FALSE(row["modified_at_ms"].is_null()) << row.dump();
  }
  const auto owned = write_until_accepted([&] {
    auto r = b.cmd("put alpha /alpha/owned bob");
    return r.value("ok", false) ? std::string() : r.dump();
  });
  ASSERT_EQ(owned, "");
  auto store = a.c->metastore_for_zone(a.k, "alpha");
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(eventually([&] {
    auto r = (*store)->get("/alpha/owned");
    return r && *r && (*r)->owner_id == std::optional<std::string>("bob");
  }));
  EXPECT_TRUE(eventually([&] { return hc.cmd("get alpha /alpha/owned").value("owner_id", Json()) == "bob"; }));

  // B's store, kept across commands, sees A's delete.
  auto unlinked = a.k->sys_unlink("/a/f", a.ctx, false);
  ASSERT_TRUE(unlinked.has_value()) << unlinked.error().to_string();
  ASSERT_TRUE(unlinked->success);
  EXPECT_FALSE(a.k->stat_checked("/a/f", "root").value_or(std::nullopt).has_value());
  EXPECT_TRUE(eventually([&] { return !b.cmd("get alpha /alpha/f").value("found", true); }));

  // A refill on B held across an invalidation: the old row it read never stays in its cache.
  auto v1 = row_at("/alpha/h", 1);
  auto put_v1 = (*store)->put("/alpha/h", v1);
  ASSERT_TRUE(put_v1.has_value()) << put_v1.error().to_string();
  ASSERT_TRUE(eventually([&] { return b.cmd("get alpha /alpha/h").value("version", 0) == 1; }));
  const fs::path signal = cl.dir / "held-signal";
  auto held = std::async(std::launch::async,
                         [&] { return b.cmd("heldget alpha /alpha/h " + signal.string() + " 2", 90s); });
  ASSERT_TRUE(eventually([&] { return fs::exists(signal.string() + ".entered"); }, 30s));
  auto put_v2 = (*store)->put("/alpha/h", row_at("/alpha/h", 2));
  ASSERT_TRUE(put_v2.has_value()) << put_v2.error().to_string();
  write_file(signal, "go");
  auto held_answer = held.get();
  ASSERT_TRUE(held_answer["ok"].get<bool>()) << held_answer.dump();
  EXPECT_EQ(held_answer["version"], 1);  // what it read before the change
  EXPECT_EQ(b.cmd("heldcached alpha /alpha/h")["version"], 2);

  // put_if_version from 4 threads here and 4 on B: the final version counts every success.
  ASSERT_TRUE(b.cmd("put alpha /alpha/ctr")["ok"].get<bool>());
  ASSERT_TRUE(eventually([&] {
    auto r = (*store)->get("/alpha/ctr");
    return r && *r;
  }));
  std::atomic<int> here{0};
  std::atomic<int> here_errors{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto cur = (*store)->get("/alpha/ctr");
        if (!cur || !*cur) continue;
        auto next = **cur;
        next.version = (*cur)->version + 1;
        auto r = (*store)->put_if_version(next, (*cur)->version);
        if (!r) ++here_errors;
        if (r && r->second) ++here;
      }
    });
  }
  auto remote = b.cmd("incr alpha /alpha/ctr 4 10", 120s);
  for (auto& w : workers) w.join();
  ASSERT_TRUE(remote["ok"].get<bool>()) << remote.dump();
  const int total = 1 + here.load() + remote["written"].get<int>();
  // A failed write may still land: its leader gave up its place (or the call to it broke) after
  // the entry went out, and the next leader committed it. Each such failure can add one version
  // beyond the counted successes; a lost success shows as a version below them.
  const int unsure = here_errors.load() + remote.value("errors", 0);
  int on_c = 0;
  EXPECT_TRUE(eventually([&] {
    on_c = hc.cmd("get alpha /alpha/ctr").value("version", 0);
    return on_c >= total;
  })) << on_c << " expected " << total << " remote " << remote.dump() << " here " << here.load();
  EXPECT_LE(on_c, total + unsure) << " remote " << remote.dump() << " here " << here.load() << " errors here "
                                  << here_errors.load();

  // Locks: A's /a/x is alpha's /x, so B is refused until A releases; the early holder is there too.
  auto lx = a.k->sys_lock("/a/x", "", 1, 600, "A");
  ASSERT_TRUE(lx.has_value() && lx->has_value());
  EXPECT_FALSE(b.cmd("lock alpha /x bee 60")["granted"].get<bool>());
  EXPECT_TRUE(eventually([&] { return !b.cmd("lock alpha /early bee 60").value("granted", true); }));
  ASSERT_TRUE(a.k->sys_unlock("/a/x", **lx, false, a.ctx).value_or(false));
  EXPECT_TRUE(eventually([&] { return b.cmd("lock alpha /x bee 60").value("granted", false); }));
  // /r locks in A's own root and in B's own root both: root paths stay on their node.
  auto lr = a.k->sys_lock("/r", "", 1, 600, "A");
  ASSERT_TRUE(lr.has_value() && lr->has_value());
  auto b_root = b.cmd("bringup root - found -", 60s);
  ASSERT_TRUE(b_root["ok"].get<bool>()) << b_root.dump();
  ASSERT_TRUE(b.cmd("wait-leader root 20000")["leader"].get<bool>());
  EXPECT_TRUE(b.cmd("lock root /r bee 60")["granted"].get<bool>());
  EXPECT_TRUE(b.cmd("lock alpha /r bee 60")["granted"].get<bool>());

  // One control key from A and B at once: exactly one is written.
  auto alpha_node = a.zm->get_zone("alpha")->node();
  raft::ControlStateStore control(a.zm->runtime_handle(), alpha_node, "auth");
  auto mine = std::async(std::launch::async, [&] { return control.put_if_absent("k", "from-a"); });
  auto theirs = b.cmd("cput alpha auth k from-b");
  auto mine_r = mine.get();
  ASSERT_TRUE(mine_r.has_value());
  ASSERT_TRUE(theirs["ok"].get<bool>()) << theirs.dump();
  EXPECT_EQ(int(*mine_r) + int(theirs["written"].get<bool>()), 1);

  // Writers here and on B append to one stream under /a: every offset once, all readable on C;
  // of two seals of one range exactly one lands.
  const std::string stream = "/__wal_stream__/a/s/";
  std::vector<std::uint64_t> offsets;
  std::mutex offsets_mu;
  std::vector<std::thread> appenders;
  for (int t = 0; t < 4; ++t) {
    appenders.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string payload = "a" + std::to_string(t) + "-" + std::to_string(i);
        auto r = (*store)->append_stream_entry(
            stream, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        std::lock_guard lock(offsets_mu);
        offsets.push_back(*r);
      }
    });
  }
  auto appended = b.cmd("append alpha " + stream + " 4 5", 120s);
  for (auto& t : appenders) t.join();
  ASSERT_TRUE(appended["ok"].get<bool>()) << appended.dump();
  for (const auto& o : appended["offsets"]) offsets.push_back(o.get<std::uint64_t>());
  std::sort(offsets.begin(), offsets.end());
  ASSERT_EQ(offsets.size(), 40u);
  for (std::uint64_t i = 0; i < offsets.size(); ++i) EXPECT_EQ(offsets[i], i);
  for (std::uint64_t i = 0; i < 40; i += 13) {
    EXPECT_TRUE(eventually([&] { return hc.cmd("entry alpha " + stream + std::to_string(i)).value("found", false); }))
        << i;
  }
  auto sealed_here = std::async(std::launch::async, [&] {
    return (*store)->seal_stream_segment(stream, 0, 10, "blob-a", "a", 10);
  });
  auto sealed_there = b.cmd("seal alpha " + stream + " 0 10 blob-b");
  auto here_sealed = sealed_here.get();
  EXPECT_EQ(int(here_sealed.has_value()) + int(sealed_there["ok"].get<bool>()), 1) << sealed_there.dump();

  // C killed while it leads the zone: A and B elect, writes go on; C back holds them.
  ASSERT_TRUE(eventually([&] {
    if (hc.cmd("status alpha").value("is_leader", false)) return true;
    (void)hc.cmd("campaign alpha");
    return hc.cmd("wait-leader alpha 2000").value("leader", false);
  }, 60s));
  hc.kill();
  // The first writes fail (NotLeader) until A and B have elected a leader among themselves.
  const auto after = write_until_accepted([&] {
    auto r = a.k->sys_write_one("/a/after", a.ctx, "x", 0, true);
    return r ? std::string() : r.error().to_string();
  });
  ASSERT_EQ(after, "");
  ASSERT_TRUE(hc.start());
  EXPECT_TRUE(eventually([&] { return hc.cmd("get alpha /alpha/after").value("found", false); }, 60s));
  const auto ctr_here = (*store)->get("/alpha/ctr");
  ASSERT_TRUE(ctr_here && *ctr_here);
  EXPECT_TRUE(eventually([&] { return hc.cmd("get alpha /alpha/ctr").value("version", 0u) == (*ctr_here)->version; }))
      << hc.cmd("get alpha /alpha/ctr").dump() << " here " << (*ctr_here)->version;

  // A federated mount without a local backend whose peers all fail: an I/O error, not "missing".
  a.k->router()->add_federation_mount("/fed", "root", nullptr, "alpha", false);
  auto fed = a.k->stat_checked("/fed/x", "root");
  ASSERT_FALSE(fed.has_value());
  EXPECT_EQ(fed.error().kind(), kernel::KernelError::Kind::IOError) << fed.error().to_string();
  EXPECT_FALSE(a.k->sys_readdir_checked("/fed", "root", false, {}).has_value());

  // B and C down: A's write fails within the proposal limit instead of hanging.
  b.kill();
  hc.kill();
  auto lost = std::async(std::launch::async, [&] { return a.k->sys_write_one("/a/lost", a.ctx, "x", 0, true); });
  ASSERT_EQ(lost.wait_for(120s), std::future_status::ready);
  EXPECT_FALSE(lost.get().has_value());
}

}  // namespace
}  // namespace torvi::e2e
