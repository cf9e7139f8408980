#include "raft/distributed_coordinator.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include <fmt/format.h>
#include <thread>

#include "backends/storage/path_local.h"
#include "kernel/core/lock.h"
#include "raft/raft/temp_dir_testutil.h"
#include "raft/raft/zone_registry.h"
#include "raft/running_zone_testutil.h"
#include "lib/transport_primitives/loopback_testutil.h"

namespace torvi::raft {
namespace {

using torvi::testutil::free_port;

using namespace std::chrono_literals;
using testing::TempDir;


// A fake peer client: per peer, a failure text or an answer.
class FakeOps : public kernel::FederationGrpcOps {
 public:
  struct Peer {
    std::optional<std::string> error;  // every call fails with it
    std::optional<std::string> content;
    bool changes_succeed = true;
  };
  std::map<std::string, Peer> peers;
  std::vector<std::string> calls;

  template <typename T>
  kernel::FedResult<T> answer(std::string_view peer, const std::function<T(const Peer&)>& ok) {
    calls.emplace_back(peer);
    auto it = peers.find(std::string(peer));
    if (it == peers.end()) return std::unexpected(std::string("unknown peer"));
    if (it->second.error) return std::unexpected(*it->second.error);
    return ok(it->second);
  }
  kernel::FedResult<std::optional<std::string>> read(std::string_view peer, std::string_view, std::uint64_t) override {
    return answer<std::optional<std::string>>(peer, [](const Peer& p) { return p.content; });
  }
  kernel::FedResult<std::optional<kernel::ObjectStat>> stat(std::string_view peer, std::string_view) override {
    return answer<std::optional<kernel::ObjectStat>>(peer, [](const Peer& p) {
      return p.content ? std::optional(kernel::ObjectStat{p.content->size(), false}) : std::nullopt;
    });
  }
  kernel::FedResult<std::optional<std::vector<kernel::PeerDirEntry>>> list_dir(std::string_view peer,
                                                                               std::string_view) override {
    return answer<std::optional<std::vector<kernel::PeerDirEntry>>>(peer, [](const Peer& p) {
      return p.content ? std::optional(std::vector<kernel::PeerDirEntry>{{*p.content, kernel::DT_REG}}) : std::nullopt;
    });
  }
  kernel::FedResult<void> change(std::string_view peer) {
    calls.emplace_back(peer);
    auto it = peers.find(std::string(peer));
    if (it == peers.end() || it->second.error) return std::unexpected(std::string("down"));
    if (!it->second.changes_succeed) return std::unexpected(std::string("refused"));
    return {};
  }
  kernel::FedResult<void> delete_file(std::string_view peer, std::string_view) override { return change(peer); }
  kernel::FedResult<void> rmdir(std::string_view peer, std::string_view, bool) override { return change(peer); }
  kernel::FedResult<void> mkdir(std::string_view peer, std::string_view, bool, bool) override { return change(peer); }
  kernel::FedResult<void> rename(std::string_view peer, std::string_view, std::string_view) override {
    return change(peer);
  }
  kernel::FedResult<void> setattr(std::string_view peer, std::string_view, const kernel::PeerSetattr&) override {
    return change(peer);
  }
};

TEST(Coordinator, BeforeInstallationAnswersEmptyOrNotActive) {
  auto c = RaftDistributedCoordinator::create();
  auto k = kernel::Kernel::create();
  EXPECT_FALSE(c->is_initialized());
  EXPECT_TRUE(c->list_zones().empty());
  EXPECT_TRUE(c->zone_peers("root").empty());
  const std::pair<std::string, std::string> cases[] = {
      {c->cluster_info("a").error(), "federation not active"},
      {c->metastore_for_zone(k, "a").error(), "federation not active"},
      {c->locks_for_zone(k, "a").error(), "federation not active"},
      {c->lookup_share("/x").error(), "federation not active"},
      {c->share_zone(k, "/x", "a").error(), "federation not active"},
      {c->create_zone(k, "a").error(), "federation not active"},
      {c->remove_zone("a", false).error(), "federation not active"},
      {c->join_zone(k, "a", false).error(), "federation not active"},
      {c->wire_mount(k, "root", "/m", "a").error(), "federation not active"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  EXPECT_TRUE(c->unwire_mount(k, "root", "/m").has_value());
  // Without a peer client the queries report that nobody could answer; the changes answer false.
  EXPECT_FALSE(c->peer_read(k, "a", "/p", 0).has_value());
  EXPECT_FALSE(c->peer_stat(k, "a", "/p").has_value());
  EXPECT_FALSE(c->peer_list_dir(k, "a", "/p").has_value());
  EXPECT_FALSE(c->peer_mkdir(k, "a", "/p", true, true));
  EXPECT_EQ(c->reconstruct_global_path("root", "/a"), std::optional<std::string>("/a"));
  EXPECT_EQ(c->reconstruct_global_path("alpha", "/b"), std::nullopt);
}

struct Node {
  TempDir dir{"coord"};
  std::shared_ptr<ZoneManager> zm;
  std::string address;

  explicit Node(std::uint64_t id, std::vector<std::string> peers = {}) {
    port = free_port();
    address = "127.0.0.1:" + std::to_string(port);
    ZoneManagerTuning t;
    t.online_processors = [] { return std::optional<long>(2); };
    t.identity_dir = dir.path / "identity";
    const std::vector<std::string> peers_copy = peers;
    auto m = ZoneManager::with_node_id_opts("127.0.0.1", id, dir.path / "data", std::move(peers), address, std::nullopt,
                                           address, std::nullopt, std::nullopt, t);
    if (!m) {
      ADD_FAILURE() << m.error().to_string();
      return;
    }
    zm = std::move(*m);
    // Stopping a manager whose server task has not begun to wait for the stop signal can hang
    // (reported to the manager's branch): let the server come up first.
    const bool listening = testing::RunningZone::eventually([this] { return accepts(); });
    if (!listening) ADD_FAILURE() << "node server did not listen";
    // Bring-up of "root" is the boot's business; here the test founds it.
    if (auto r = zm->create_zone("root", peers_copy); !r) ADD_FAILURE() << r.error().to_string();
  }
  ~Node() {
    if (!zm) return;
    zm->shutdown();
    // Let the server task end before the runtime is stopped under it (see above).
    testing::RunningZone::eventually([this] { return !accepts(); });
  }
  bool accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }
  int port = 0;
};

TEST(Coordinator, PeerDispatchTriesPeersInOrderAndReportsTotalFailure) {
  const int p2 = free_port(), p3 = free_port();
  const std::string a2 = "127.0.0.1:" + std::to_string(p2), a3 = "127.0.0.1:" + std::to_string(p3);
  Node n(1, {"2@" + a2, "3@" + a3});
  ASSERT_TRUE(n.zm);
  auto k = kernel::Kernel::create();
  auto ops = std::make_shared<FakeOps>();
  auto c = RaftDistributedCoordinator::create();
  c->install_with_kernel(n.zm, n.zm->runtime_handle(), n.address, k, ops);
  EXPECT_TRUE(c->is_initialized());
  auto peers = c->zone_peers("root");
  ASSERT_EQ(peers.size(), 2u);
  const std::string p = peers[0], q = peers[1];

  struct Case {
    std::string name;
    FakeOps::Peer first, second;
    std::optional<std::string> read;  // the answer
    bool read_fails;
    bool mkdir;
  };
  const Case cases[] = {
      {"both fail", {"a", std::nullopt}, {"b", std::nullopt}, std::nullopt, true, false},
      {"first empty, second has", {std::nullopt, std::nullopt}, {std::nullopt, "bytes"}, "bytes", false, true},
      {"all empty", {std::nullopt, std::nullopt}, {std::nullopt, std::nullopt}, std::nullopt, false, true},
      {"first empty, second fails", {std::nullopt, std::nullopt}, {"b", std::nullopt}, std::nullopt, false, true},
      {"first fails, second ok", {"a", std::nullopt}, {std::nullopt, "x"}, "x", false, true},
      {"changes refused", {std::nullopt, std::nullopt, false}, {std::nullopt, std::nullopt, false}, std::nullopt, false,
       false},
  };
  for (const auto& cs : cases) {
    ops->peers = {{p, cs.first}, {q, cs.second}};
    ops->calls.clear();
    auto r = c->peer_read(k, "root", "/f", 0);
    ASSERT_EQ(r.has_value(), !cs.read_fails) << cs.name;
    if (r) {
      EXPECT_EQ(*r, cs.read) << cs.name;
    } else {
      EXPECT_EQ(r.error(), fmt::format("federation read of /f in zone 'root': every peer failed: {}: a | {}: b", p, q));
    }
    EXPECT_EQ(c->peer_mkdir(k, "root", "/d", true, false), cs.mkdir) << cs.name;
  }
  // This node's own address is never called.
  k->set_self_address(p);
  ops->peers = {{p, {std::nullopt, "self"}}, {q, {std::nullopt, "other"}}};
  ops->calls.clear();
  EXPECT_EQ(c->peer_read(k, "root", "/f", 0).value_or(std::nullopt), std::optional<std::string>("other"));
  EXPECT_EQ(ops->calls, std::vector<std::string>{q});
  // A zone without peers here: nobody to ask.
  auto none = c->peer_stat(k, "nowhere", "/f");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "federation stat of /f in zone 'nowhere': the zone has no peers here");
}

// One node: a kernel with "/" on a host directory, the coordinator installed, zone alpha created
// through it and mounted at /a in root.
class OneNode : public ::testing::Test {
 protected:
  void SetUp() override {
    node = std::make_unique<Node>(1);
    ASSERT_TRUE(node->zm);
    auto root = node->zm->get_zone("root");
    ASSERT_TRUE(root);
    ASSERT_TRUE(root->wait_for_leader(10s));
    host = std::make_unique<TempDir>("coord-host");
    kernel::KernelOptions ko;
    ko.lock_wait_ms = 50;
    k = kernel::Kernel::create(std::move(ko));
    ASSERT_TRUE(k->set_metastore_path(host->path / "meta.vesk").has_value());
    auto backend = backends::PathLocalBackend::create(host->path / "files", false);
    ASSERT_TRUE(backend.has_value());
    kernel::SetattrRequest req;
    req.path = "/";
    req.entry_type = kernel::DT_MOUNT;
    req.zone_id = "root";
    req.backend_name = "path_local";
    req.backend = *backend;
    ASSERT_TRUE(k->sys_setattr(std::move(req)).has_value());
    c = RaftDistributedCoordinator::create();
    c->install_with_kernel(node->zm, node->zm->runtime_handle(), node->address, k, std::make_shared<FakeOps>());
  }
  void TearDown() override {
    c.reset();
    k.reset();
    node.reset();
  }
  std::unique_ptr<Node> node;
  std::unique_ptr<TempDir> host;
  std::shared_ptr<kernel::Kernel> k;
  std::shared_ptr<RaftDistributedCoordinator> c;
};

TEST_F(OneNode, AMountRowWiresTheZoneAndItsLocks) {
  // A holder taken before any wiring, on a path that alpha will own.
  auto early = k->sys_lock("/a/early", "", 1, 600, "before");
  ASSERT_TRUE(early.has_value() && early->has_value());

  ASSERT_TRUE(c->create_zone(k, "alpha").has_value());
  EXPECT_TRUE(c->create_zone(k, "alpha").has_value());  // hosted: nothing more
  ASSERT_TRUE(node->zm->mount("root", "/a", "alpha", true).has_value());
  ASSERT_TRUE(testing::RunningZone::eventually([&] { return c->mounts_of("alpha").size() == 1; }));
  EXPECT_EQ(c->mounts_of("alpha")[0], (CrossZoneMount{"root", "/a", "/a"}));
  EXPECT_EQ(c->cluster_info("alpha")->links_count, 1u);
  EXPECT_EQ(c->cluster_info("beta")->links_count, 0u);

  // Files under /a go to alpha's rows, keyed below the mount.
  auto ctx = contracts::OperationContext::make("alice", "root", false, std::nullopt, false);
  ASSERT_TRUE(k->sys_write_one("/a/f", ctx, "hello", 0, true).has_value());
  auto st = k->sys_stat("/a/f", "root");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->size, 5u);
  auto alpha = c->metastore_for_zone(k, "alpha");
  ASSERT_TRUE(alpha.has_value());
  EXPECT_EQ(alpha->get(), c->metastore_for_zone(k, "alpha")->get());  // one store per zone
  auto row = (*alpha)->get("/alpha/f");
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_TRUE((*row)->created_at_ms.has_value());
  EXPECT_TRUE((*row)->modified_at_ms.has_value());

  // Locks under /a live in alpha under the key below the mount; /r stays in the node's table.
  auto lx = k->sys_lock("/a/x", "", 1, 600, "A");
  ASSERT_TRUE(lx.has_value() && lx->has_value());
  auto zl = c->locks_for_zone(k, "alpha");
  ASSERT_TRUE(zl.has_value());
  EXPECT_EQ(zl->get(), c->locks_for_zone(k, "alpha")->get());  // one table per zone
  EXPECT_TRUE((*zl)->get_lock("/x").has_value());
  EXPECT_EQ(k->lock_manager()->advisory_state_arc()->state.get_lock("/a/x"), std::nullopt);
  auto lr = k->sys_lock("/r", "", 1, 600, "A");
  ASSERT_TRUE(lr.has_value() && lr->has_value());
  EXPECT_FALSE((*zl)->get_lock("/r").has_value());
  // The holder taken before the switch was proposed into alpha.
  ASSERT_TRUE(testing::RunningZone::eventually([&] { return (*zl)->get_lock("/early").has_value(); }));

  // Removing the zone deletes its mount row first, which unwires it and releases the link the
  // row held. One reference more (a mount this node cannot delete) still refuses the removal.
  ASSERT_TRUE(increment_links_count(node->zm->runtime_handle(), *node->zm->get_zone("alpha")->node(), 1));
  auto refused = c->remove_zone("alpha", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().find("still has 1 reference(s)") != std::string::npos) << refused.error();
  EXPECT_TRUE(c->mounts_of("alpha").empty());
  EXPECT_EQ(node->zm->get_links_count("alpha").value(), std::optional<std::int64_t>(1));
  // Once that one is released too, no force is needed.
  ASSERT_TRUE(node->zm->release_links("alpha", 1));
  auto removed = c->remove_zone("alpha", false);
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_FALSE(k->router()->entry(kernel::canonicalize_mount_path("/a", "root")).has_value());
  EXPECT_EQ(c->metastore_for_zone(k, "alpha").error(), "zone alpha not loaded");
  EXPECT_EQ(c->locks_for_zone(k, "alpha").error(), "zone 'alpha' not loaded locally");
}

}  // namespace
}  // namespace torvi::raft
