/*
 * Checks the coordinator at three levels, from a bare object to real peer servers. Some tests put
 * a scripted peer client under it, so the order of peers asked and the merging of their answers
 * can be read back exactly. Others run real nodes with a kernel: a mount row applied in `root`
 * wires the zone, and files, locks and cached bytes are then followed into it, or a second node
 * joins a zone through its root peers. The last group sends calls over mutual TLS to two voters
 * that can refuse or be stopped. Wiring and elections finish in the background, so such tests wait
 * for a leader or poll before they look at results.
 */
#include "raft/distributed_coordinator.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <thread>

#include "backends/storage/path_local.h"
#include "kernel/core/lock.h"
#include "raft/manager_node_testutil.h"
#include "raft/raft/temp_dir_testutil.h"
#include "raft/raft/zone_registry.h"
#include "raft/running_zone_testutil.h"
#include "lib/transport_primitives/loopback_testutil.h"
#include "transport/cert_testutil.h"
#include "transport/federation.h"
#include "transport/grpc/vfs_testutil.h"

namespace torvi::raft {
namespace {

using torvi::testutil::free_port;

using namespace std::chrono_literals;
using testing::TempDir;


// A fake peer client: per peer, a failure text or an answer.
class FakeOps : public kernel::FederationGrpcOps {
 public:
  // One scripted peer. `error` wins over the other two fields; with no error and no `content` the
  // peer answers successfully that it has nothing, which the dispatch must tell apart from a
  // failure.
  struct Peer {
    std::optional<std::string> error;  // every call fails with it
    std::optional<std::string> content;
    // Read by `change` alone, so a peer can refuse changes and still answer queries.
    bool changes_succeed = true;
  };
  std::map<std::string, Peer> peers;
  // The peers asked, in order, by queries and changes alike; a test clears it before the calls it
  // wants to check.
  std::vector<std::string> calls;

  // Shared road of the three queries. The call is recorded before the peer is looked up, so a call
  // that fails is still seen in `calls`. `find` is used so that an unknown address fails and does
  // not become a new empty peer.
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
    // The size comes from the scripted content: "bytes" gives 5. No content gives a successful
    // null, not an error.
    return answer<std::optional<kernel::ObjectStat>>(peer, [](const Peer& p) {
      return p.content ? std::optional(kernel::ObjectStat{p.content->size(), false}) : std::nullopt;
    });
  }
  kernel::FedResult<std::optional<std::vector<kernel::PeerDirEntry>>> list_dir(std::string_view peer,
                                                                               std::string_view) override {
    // The content serves as the name of the one entry, so a listing also shows which peer
    // answered.
    return answer<std::optional<std::vector<kernel::PeerDirEntry>>>(peer, [](const Peer& p) {
      return p.content ? std::optional(std::vector<kernel::PeerDirEntry>{{*p.content, kernel::DT_REG}}) : std::nullopt;
    });
  }
  // Shared road of the five changes. An unknown peer and one with an `error` both fail as "down",
  // whatever the error text says; a peer without content still accepts changes, as content plays
  // no part here.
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

// An object made by `create` but never installed must answer each call without a zone manager,
// runtime or peer client.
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
  // Unlike `wire_mount`, which fails above, taking away a mount that was never wired counts as
  // success.
  EXPECT_TRUE(c->unwire_mount(k, "root", "/m").has_value());
  // Without a peer client the queries report that nobody could answer; the changes answer false.
  EXPECT_FALSE(c->peer_read(k, "a", "/p", 0).has_value());
  EXPECT_FALSE(c->peer_stat(k, "a", "/p").has_value());
  EXPECT_FALSE(c->peer_list_dir(k, "a", "/p").has_value());
  EXPECT_FALSE(c->peer_mkdir(k, "a", "/p", true, true));
  // A path in `root` is its own global path and needs no wiring; a path in another zone needs a
  // known mount of that zone, so `alpha` gives null.
  EXPECT_EQ(c->reconstruct_global_path("root", "/a"), std::optional<std::string>("/a"));
  EXPECT_EQ(c->reconstruct_global_path("alpha", "/b"), std::nullopt);
}

using Node = testing::ManagerNode;

// Two peers are named on ports where the test starts no server: the calls end in `FakeOps`, so
// what matters is the addresses and their order.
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
  // The addresses are read back from the coordinator because `FakeOps` looks peers up by the exact
  // string it is handed. `p` is the one asked first.
  const std::string p = peers[0], q = peers[1];

  // `read` null with `read_fails` false means that somebody answered and nobody had the file;
  // `read_fails` true means that nobody could answer. The two must stay apart, since a caller may
  // treat the first as "not found".
  struct Case {
    std::string name;
    FakeOps::Peer first, second;
    std::optional<std::string> read;  // the answer
    bool read_fails;
    bool mkdir;
  };
  // In "first empty, second fails", `p` says it has nothing and `q` fails with "b": one peer did
  // answer, so the read succeeds with null. The mkdir of that row is true because `p` takes it
  // before `q` is asked. In "first empty, second has", the empty answer does not end the search
  // and the read goes on to "bytes".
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
      // The error keeps each peer's own text, in the order asked, joined with " | ".
      EXPECT_EQ(r.error(), fmt::format("federation read of /f in zone 'root': every peer failed: {}: a | {}: b", p, q));
    }
    EXPECT_EQ(c->peer_mkdir(k, "root", "/d", true, false), cs.mkdir) << cs.name;
  }
  // This node's own address is never called.
  k->set_self_address(p);
  // Both peers could answer, so getting "other" shows that the first was passed over.
  ops->peers = {{p, {std::nullopt, "self"}}, {q, {std::nullopt, "other"}}};
  ops->calls.clear();
  EXPECT_EQ(c->peer_read(k, "root", "/f", 0).value_or(std::nullopt), std::optional<std::string>("other"));
  // The list holds `q` alone, so `p` was not called at all; a dropped answer from `p` would still
  // have left its address here.
  EXPECT_EQ(ops->calls, std::vector<std::string>{q});
  // A zone without peers here: nobody to ask.
  auto none = c->peer_stat(k, "nowhere", "/f");
  // Having nobody to ask is an error too, with a text of its own that differs from the one for
  // peers that failed.
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "federation stat of /f in zone 'nowhere': the zone has no peers here");
}

// One node: a kernel with "/" on a host directory, the coordinator installed, zone alpha created
// through it and mounted at /a in root.
class OneNode : public ::testing::Test {
 protected:
  // The order matters: `root` needs its leader before a zone is created, the kernel needs its
  // metastore and "/" mount before files are written, and the coordinator is installed last on the
  // finished pair.
  void SetUp() override {
    node = std::make_unique<Node>(1);
    ASSERT_TRUE(node->zm);
    auto root = node->zm->get_zone("root");
    ASSERT_TRUE(root);
    // Without root leadership `create_zone` would take the road through root peers, and this
    // single node has none.
    ASSERT_TRUE(root->wait_for_leader(10s));
    host = std::make_unique<TempDir>("coord-host");
    kernel::KernelOptions ko;
    ko.lock_wait_ms = 50;
    k = kernel::Kernel::create(std::move(ko));
    ASSERT_TRUE(k->set_metastore_path(host->path / "meta.vesk").has_value());
    auto backend = backends::PathLocalBackend::create(host->path / "files", false);
    ASSERT_TRUE(backend.has_value());
    // A directory apart from the "/" backend's files, so the bytes written through zone mounts can
    // be counted on their own.
    auto cache = backends::PathLocalBackend::create(host->path / "federation-cache", false);
    ASSERT_TRUE(cache.has_value());
    k->set_federation_cache(*cache);
    // Mounts "/" in zone `root` on the host directory; paths outside a zone mount end up there.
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
  // The coordinator holds the zone manager weakly, so the node goes after it and the kernel. The
  // host directory is not reset here: it goes with the fixture, after the kernel has been let go.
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

// Follows one zone from creation through mounting, file and lock routing to removal. The steps
// build on each other: the lock counts, links and listings checked later depend on what was
// written before.
TEST_F(OneNode, AMountRowWiresTheZoneAndItsLocks) {
  // A holder taken before any wiring, on a path that alpha will own.
  auto early = k->sys_lock("/a/early", "", 1, 600, "before");
  ASSERT_TRUE(early.has_value() && early->has_value());

  ASSERT_TRUE(c->create_zone(k, "alpha").has_value());
  EXPECT_TRUE(c->create_zone(k, "alpha").has_value());  // hosted: nothing more
  // The mount goes through the zone manager and not through `wire_mount`, so the wiring must come
  // from the row being applied in `root`. That happens on another thread, hence the polling on the
  // next line.
  ASSERT_TRUE(node->zm->mount("root", "/a", "alpha", true).has_value());
  ASSERT_TRUE(testing::RunningZone::eventually([&] { return c->mounts_of("alpha").size() == 1; }));
  // The last two fields are equal because the parent is `root`; under a parent mounted elsewhere
  // the global path would differ from the path as written.
  EXPECT_EQ(c->mounts_of("alpha")[0], (CrossZoneMount{"root", "/a", "/a"}));
  // The single link is the one the mount row holds. A zone this node does not host, `beta`,
  // answers 0 and not an error.
  EXPECT_EQ(c->cluster_info("alpha")->links_count, 1u);
  EXPECT_EQ(c->cluster_info("beta")->links_count, 0u);

  // Files under /a go to alpha's rows, keyed below the mount.
  auto ctx = contracts::OperationContext::make("alice", "root", false, std::nullopt, false);
  ASSERT_TRUE(k->sys_write_one("/a/f", ctx, "hello", 0, true).has_value());
  auto st = k->sys_stat("/a/f", "root");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->size, 5u);
  // "/f" of root and "/a/f" of alpha are two files, on the host as in the namespace.
  ASSERT_TRUE(k->sys_write_one("/f", ctx, "root's own", 0, true).has_value());
  // Both files are called "f" below their mount. If the two zones shared one key on the host, the
  // second write would have replaced "hello".
  for (const auto& [path, want] : std::vector<std::pair<std::string, std::string>>{
           {"/a/f", "hello"}, {"/f", "root's own"}}) {
    auto got = k->sys_read_one(path, ctx, true, 0, 0);
    ASSERT_TRUE(got.has_value()) << path;
    EXPECT_EQ(got->content, std::optional<std::string>(want)) << path;
  }
  {
    // Entries carry the global path, not the zone's own key. The listing has one name because it
    // runs before /a/x and /a/free are written further down.
    std::vector<std::string> names;
    for (const auto& e : k->sys_readdir("/a", "root", true, {})) names.push_back(e.first);
    EXPECT_EQ(names, std::vector<std::string>{"/a/f"});
  }
  auto alpha = c->metastore_for_zone(k, "alpha");
  ASSERT_TRUE(alpha.has_value());
  EXPECT_EQ(alpha->get(), c->metastore_for_zone(k, "alpha")->get());  // one store per zone
  // The zone's rows are keyed by zone id plus the path below the mount: /a/f becomes /alpha/f.
  // Lock keys, checked further down, have no zone id: /a/x becomes /x.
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
  // The key /x, without the mount point, is what lets nodes that mount alpha at different places
  // exclude each other.
  EXPECT_TRUE((*zl)->get_lock("/x").has_value());
  // The lock must not also sit in the node's own table, or a release in the zone would leave a
  // second holder behind here.
  EXPECT_EQ(k->lock_manager()->advisory_state_arc()->state.get_lock("/a/x"), std::nullopt);
  auto lr = k->sys_lock("/r", "", 1, 600, "A");
  ASSERT_TRUE(lr.has_value() && lr->has_value());
  EXPECT_FALSE((*zl)->get_lock("/r").has_value());
  // A stat shows its file's lock from the right table, under the global path, whichever zone
  // the caller asks in.
  for (const char* f : {"/a/x", "/a/free", "/r"}) ASSERT_TRUE(k->sys_write_one(f, ctx, "x", 0, true).has_value()) << f;
  // One expected stat: the path, the zone the caller names and the lock it should show. Each path
  // is asked in both zones because the answer must follow the path, not the caller's zone.
  struct StatLock {
    const char* path;
    const char* zone;
    const char* lock;  // nullptr: none
  } stats[] = {
      {"/a/x", "root", "/a/x"}, {"/a/free", "root", nullptr}, {"/r", "root", "/r"},
      {"/a/x", "alpha", "/a/x"}, {"/a/free", "alpha", nullptr}, {"/r", "alpha", "/r"},
  };
  for (const auto& want : stats) {
    SCOPED_TRACE(std::string(want.path) + " in " + want.zone);
    auto got = k->sys_stat(want.path, want.zone);
    ASSERT_TRUE(got.has_value());
    if (want.lock == nullptr) {
      EXPECT_FALSE(got->lock.has_value());
    } else {
      ASSERT_TRUE(got->lock.has_value());
      // The table stores /x, yet the stat must give back /a/x, so the key is turned into the
      // global path again on the way out.
      EXPECT_EQ(got->lock->path, want.lock);
      ASSERT_EQ(got->lock->holders.size(), 1u);
    }
  }
  // The holder taken before the switch was proposed into alpha.
  ASSERT_TRUE(testing::RunningZone::eventually([&] { return (*zl)->get_lock("/early").has_value(); }));

  // Removing the zone deletes its mount row first, which unwires it and releases the link the
  // row held. One reference more (a mount this node cannot delete) still refuses the removal.
  ASSERT_TRUE(increment_links_count(node->zm->runtime_handle(), *node->zm->get_zone("alpha")->node(), 1));
  // The row's link and the extra one make 2. Removal first deletes the mount row, which brings the
  // count to 1, and then refuses because 1 is left.
  auto refused = c->remove_zone("alpha", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().find("still has 1 reference(s)") != std::string::npos) << refused.error();
  // The refusal does not put the mount back: alpha is still loaded but no longer mounted anywhere,
  // with the one foreign link remaining.
  EXPECT_TRUE(c->mounts_of("alpha").empty());
  EXPECT_EQ(node->zm->get_links_count("alpha").value(), std::optional<std::int64_t>(1));
  // Once that one is released too, no force is needed.
  ASSERT_TRUE(node->zm->release_links("alpha", 1));
  auto removed = c->remove_zone("alpha", false);
  ASSERT_TRUE(removed.has_value()) << removed.error();
  // The router is asked with the canonical key of /a in `root`, the same form the mounts are
  // stored under; a raw "/a" would not show that the entry is gone.
  EXPECT_FALSE(k->router()->entry(kernel::canonicalize_mount_path("/a", "root")).has_value());
  // The store and lock table handed out earlier must not be answered from the coordinator's maps
  // once the zone is gone. The two calls word the error differently.
  EXPECT_EQ(c->metastore_for_zone(k, "alpha").error(), "zone alpha not loaded");
  EXPECT_EQ(c->locks_for_zone(k, "alpha").error(), "zone 'alpha' not loaded locally");
}

// Through a zone mount without a backend, each write keeps its bytes in this node's federation
// cache under a key of its own: renames move rows only, copies and overwrites make new keys, and
// bytes that no row names any more are taken away.
TEST_F(OneNode, AZoneMountKeepsEveryWritesBytesUnderAKeyOfItsOwn) {
  ASSERT_TRUE(c->create_zone(k, "alpha").has_value());
  ASSERT_TRUE(node->zm->mount("root", "/a", "alpha", true).has_value());
  ASSERT_TRUE(testing::RunningZone::eventually([&] { return c->mounts_of("alpha").size() == 1; }));
  auto ctx = contracts::OperationContext::make("alice", "root", false, std::nullopt, false);
  // A failed read and an answer without content both become null, which is what the steps below
  // expect for a name that no longer exists.
  auto read = [&](const std::string& path) -> std::optional<std::string> {
    auto got = k->sys_read_one(path, ctx, true, 0, 0);
    return got ? got->content : std::nullopt;
  };
  // Empty when the stat fails or the row names no content.
  auto content_id = [&](const std::string& path) -> std::string {
    auto st = k->sys_stat(path, "root");
    return st && st->content_id ? *st->content_id : std::string();
  };
  // The cache's files: exactly the bytes some row names.
  auto cached = [&] {
    // If the cache directory does not exist yet, the iterator made with an error code starts at
    // its end, and the count is 0.
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(host->path / "federation-cache", ec)) {
      if (e.is_regular_file()) ++n;
    }
    return n;
  };

  ASSERT_TRUE(k->sys_write_one("/a/f", ctx, "one", 0, true).has_value());
  const std::string first = content_id("/a/f");
  // The key lies in a directory of its own below the mount and is not the file's name, so a rename
  // can leave it alone.
  EXPECT_TRUE(first.starts_with("/a/.torvi-content/")) << first;

  // One operation and the state after it. Steps are not independent: each starts from the files
  // the one before left, so inserting or reordering a step shifts the counts that follow.
  struct Step {
    std::string what;
    std::function<bool()> call;
    std::vector<std::pair<std::string, std::optional<std::string>>> reads;  // none: not found
    std::size_t cached;
  };
  // The count starts at 1 for /a/f. A new file or a copy to a new name adds one: 2, then 3.
  // Copying onto /a/g adds a key and drops the old one, so it stays 3, as do the overwrite and the
  // offset write, where "EE" at 3 turns "three" into "thrEE". The delete gives 2, the new /a/h 3,
  // the file in the directory 4.
  const std::vector<Step> steps{
      {"rename moves the row, not the bytes",
       [&] { return k->sys_rename("/a/f", "/a/g", ctx).has_value(); },
       {{"/a/g", "one"}, {"/a/f", std::nullopt}},
       1},
      {"a new file under the old name has bytes of its own",
       [&] { return k->sys_write_one("/a/f", ctx, "two", 0, true).has_value(); },
       {{"/a/f", "two"}, {"/a/g", "one"}},
       2},
      {"a copy onto a new name",
       [&] { return k->sys_copy("/a/g", "/a/h", ctx, true).has_value(); },
       {{"/a/h", "one"}, {"/a/g", "one"}},
       3},
      {"a copy onto an existing file replaces its bytes",
       [&] { return k->sys_copy("/a/f", "/a/g", ctx, true).has_value(); },
       {{"/a/g", "two"}, {"/a/f", "two"}, {"/a/h", "one"}},
       3},
      {"an overwrite replaces the bytes",
       [&] { return k->sys_write_one("/a/h", ctx, "three", 0, true).has_value(); },
       {{"/a/h", "three"}},
       3},
      {"a write at an offset extends the current bytes",
       [&] { return k->sys_write_one("/a/h", ctx, "EE", 3, true).has_value(); },
       {{"/a/h", "thrEE"}},
       3},
      {"a delete takes the bytes with the row",
       [&] { return k->sys_unlink("/a/h", ctx, false).has_value(); },
       {{"/a/h", std::nullopt}, {"/a/g", "two"}},
       2},
      {"a new file after a delete never meets the old bytes",
       [&] { return k->sys_write_one("/a/h", ctx, "four", 0, true).has_value(); },
       {{"/a/h", "four"}},
       3},
      {"a renamed directory keeps its files' bytes",
       [&] {
         // The rename covers a directory with a file in it: /a/e/x must still find the bytes
         // written for /a/d/x, although the row's name has changed.
         return k->sys_mkdir("/a/d", ctx, false, false).has_value() &&
                k->sys_write_one("/a/d/x", ctx, "in d", 0, true).has_value() &&
                k->sys_rename("/a/d", "/a/e", ctx).has_value();
       },
       {{"/a/e/x", "in d"}, {"/a/d/x", std::nullopt}},
       4},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(step.call());
    for (const auto& [path, want] : step.reads) EXPECT_EQ(read(path), want) << path;
    // Counted after each step, so leftover bytes show up at the step that left them. At the end
    // /a/f and /a/g both read "two" and still count as two files: equal bytes are not shared.
    EXPECT_EQ(cached(), step.cached);
  }
  // A write far past the end is refused, not made in memory; the file stays as it was.
  auto far = k->sys_write_one("/a/f", ctx, "x", std::uint64_t{1} << 40, true);
  // The offset is 2 to the power 40, one tebibyte. Extending rewrites the current bytes under a
  // new key, so filling such a gap would mean building the whole file first.
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error().kind(), kernel::KernelError::Kind::InvalidPath);
  EXPECT_EQ(read("/a/f"), std::optional<std::string>("two"));
  // A failed rename leaves the file under its old name.
  auto refused = k->sys_rename("/a/f", "/a/g", ctx);
  // The target /a/g has existed since the first step, and a rename does not replace an existing
  // file.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(read("/a/f"), std::optional<std::string>("two"));
}

// ---- creation and joining through peers -------------------------------------------------------

std::shared_ptr<RaftDistributedCoordinator> installed(Node& n, const std::shared_ptr<kernel::Kernel>& k,
                                                      CoordinatorTiming t = {}) {
  // Timing is set before installation, so no zone operation can run under the default pauses;
  // without `t` those defaults apply.
  auto c = RaftDistributedCoordinator::create();
  c->set_timing(std::move(t));
  c->install_with_kernel(n.zm, n.zm->runtime_handle(), n.address, k, std::make_shared<FakeOps>());
  return c;
}

// Node A leads `root` and runs the zones; node B knows A only as a root peer and must get in by
// JoinZone. A third node has neither leadership nor peers.
TEST(CoordinatorLifecycle, CreateZoneOffTheRootLeaderJoinsThroughRootPeers) {
  Node a(1);
  ASSERT_TRUE(a.zm);
  ASSERT_TRUE(a.zm->get_zone("root")->wait_for_leader(10s));
  auto ka = kernel::Kernel::create();
  auto ca = installed(a, ka);
  ASSERT_TRUE(ca->create_zone(ka, "beta").has_value());
  auto bad = ca->create_zone(ka, "ab");
  ASSERT_FALSE(bad.has_value());
  // A refused id is reported with the call and the id in front, and the next line checks that no
  // replica was left behind.
  EXPECT_TRUE(bad.error().starts_with("create_zone(ab): ")) << bad.error();
  EXPECT_EQ(a.zm->get_zone("ab"), nullptr);

  Node b(2, {"1@" + a.address}, true);
  ASSERT_TRUE(b.zm);
  auto kb = kernel::Kernel::create();
  CoordinatorTiming t;
  // Joining takes at least two passes, one to become a learner and one to be promoted. The window
  // leaves ample room for them, and the short pause keeps the test from waiting the default 500 ms
  // between passes.
  t.joiner_window = 10s;
  t.joiner_pause = 20ms;
  auto cb = installed(b, kb, t);
  // Beta runs on A: B's replica is added as a learner, then promoted on the next pass.
  auto joined = cb->create_zone(kb, "beta");
  ASSERT_TRUE(joined.has_value()) << joined.error();
  // Asked on B, so it also shows that B's replica hears from the leader on A.
  ASSERT_TRUE(testing::RunningZone::eventually([&] { return b.zm->cluster_status("beta").leader_id == 1; }));
  // Two voters are A and the promoted B; had B stayed a learner, the count would be 1.
  EXPECT_EQ(a.zm->cluster_status("beta").voter_count, 2u);

  // A zone nobody runs: the window closes with the last peer's answer, and the empty replica
  // stays behind.
  t.joiner_window = 200ms;
  // New timing takes effect on the next call, with no need to install again.
  cb->set_timing(t);
  auto missing = cb->create_zone(kb, "gamma");
  ASSERT_FALSE(missing.has_value());
  // The text gives the window as configured and then the last peer's endpoint with its reason, so
  // the caller learns why the passes failed and not merely that time ran out.
  EXPECT_TRUE(missing.error().starts_with("create_zone(gamma): JoinZone exhausted after 200ms: http://" + a.address +
                                          ": JoinZone RPC failed: "))
      << missing.error();
  ASSERT_TRUE(b.zm->get_zone("gamma"));
  // Once gamma exists, that empty replica does not count as hosting it: the call joins.
  ASSERT_TRUE(ca->create_zone(ka, "gamma").has_value());
  t.joiner_window = 10s;
  cb->set_timing(t);
  // B already has a local gamma from the failed attempt. Taking that for a hosted zone would
  // answer success at once, and the voter count below would stay at 1.
  auto late = cb->create_zone(kb, "gamma");
  ASSERT_TRUE(late.has_value()) << late.error();
  ASSERT_TRUE(testing::RunningZone::eventually([&] { return b.zm->cluster_status("gamma").leader_id == 1; }));
  EXPECT_EQ(a.zm->cluster_status("gamma").voter_count, 2u);

  // No root peers and no root leadership: refused at once.
  Node lone(3, {}, true);
  ASSERT_TRUE(lone.zm);
  auto kl = kernel::Kernel::create();
  auto cl = installed(lone, kl);
  // With nobody to send JoinZone to, waiting for the window would be pointless, so the call fails
  // without a pass.
  EXPECT_EQ(cl->create_zone(kl, "delta").error(), "create_zone(delta): not root-leader and no peers known");
}

TEST(CoordinatorLifecycle, JoinClusterFollowsOneRedirect) {
  Node n(1);
  ASSERT_TRUE(n.zm);
  auto k = kernel::Kernel::create();
  // One scripted reply to JoinZone. A `transport_error` means that no response came at all;
  // otherwise the other fields fill the response.
  struct Answer {
    std::optional<std::string> transport_error;
    bool success = false;
    std::optional<std::string> error;
    std::optional<std::string> leader;
  };
  auto down = [](std::string text) { return Answer{std::move(text), false, std::nullopt, std::nullopt}; };
  auto ok = [] { return Answer{std::nullopt, true, std::nullopt, std::nullopt}; };
  auto no = [](std::optional<std::string> error, std::optional<std::string> leader) {
    return Answer{std::nullopt, false, std::move(error), std::move(leader)};
  };
  std::map<std::string, Answer> answers;
  std::vector<std::string> calls;
  CoordinatorTiming t;
  // Stands in for the network call and notes each endpoint asked. The timeout of 10 is the default
  // of `join_cluster`, not the 5 that `create_zone` uses. An endpoint missing from `answers` gets
  // a default entry, a refusal without text or leader.
  t.join_call = [&](const rt::Handle&, const JoinZoneAsk& ask) -> std::expected<JoinZoneResponse, std::string> {
    calls.push_back(ask.endpoint);
    EXPECT_EQ(ask.timeout_secs, 10u);
    const Answer& a = answers[ask.endpoint];
    if (a.transport_error) return std::unexpected(*a.transport_error);
    // The optional fields are set only when scripted, so a refusal without a text reaches the
    // coordinator as one and must get a text made from the address.
    JoinZoneResponse r;
    r.set_success(a.success);
    if (a.error) r.set_error(*a.error);
    if (a.leader) r.set_leader_address(*a.leader);
    return r;
  };
  auto c = installed(n, k, t);
  // Each case has a zone id of its own, so what one join leaves on the node cannot change the
  // next.
  struct Case {
    std::string name;
    std::string zone;
    std::string leader_addr;
    std::map<std::string, Answer> answers;
    std::vector<std::string> calls;
    std::string result;  // empty: success
  };
  // For zone4 the peer at port 1 names port 2, which is asked and names port 3; that second
  // redirect is not followed, and the error names port 2. For zone5 the peer names the address
  // just asked, so there is no second call and its own text is returned. An address of blanks
  // alone is refused before any call.
  const std::vector<Case> cases = {
      {"blank address", "zone1", "   ", {}, {}, "join_cluster: leader_addr must not be empty"},
      {"transport failure", "zone2", "127.0.0.1:1", {{"http://127.0.0.1:1", down("boom")}}, {"http://127.0.0.1:1"},
       "join_cluster: RPC to 127.0.0.1:1 failed: boom"},
      {"accepted", "zone3", "127.0.0.1:1", {{"http://127.0.0.1:1", ok()}}, {"http://127.0.0.1:1"}, ""},
      {"one redirect, then refused without a text", "zone4", "127.0.0.1:1",
       {{"http://127.0.0.1:1", no("not leader", "127.0.0.1:2")}, {"http://127.0.0.1:2", no(std::nullopt, "127.0.0.1:3")}},
       {"http://127.0.0.1:1", "http://127.0.0.1:2"},
       "join_cluster: peer 127.0.0.1:2 rejected the join"},
      {"a refusal naming the same address", "zone5", "127.0.0.1:1", {{"http://127.0.0.1:1", no("not leader", "127.0.0.1:1")}},
       {"http://127.0.0.1:1"}, "join_cluster: not leader"},
      {"redirect accepted", "zone6", "127.0.0.1:1",
       {{"http://127.0.0.1:1", no("not leader", "127.0.0.1:2")}, {"http://127.0.0.1:2", ok()}},
       {"http://127.0.0.1:1", "http://127.0.0.1:2"},
       ""},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    answers = cs.answers;
    calls.clear();
    auto r = c->join_cluster(k, cs.zone, cs.leader_addr, true);
    // Compared for failures as well: the list shows that a redirect was followed once, or not at
    // all.
    EXPECT_EQ(calls, cs.calls);
    if (cs.result.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), cs.result);
    }
  }
  // A kernel that never published this node's address cannot say who joins.
  auto bare = kernel::Kernel::create();
  // The same installed coordinator is used with another kernel, so the address is taken from the
  // kernel passed to the call.
  EXPECT_EQ(c->join_cluster(bare, "zone7", "127.0.0.1:1", false).error(),
            "join_cluster: self_address not published — federation not initialised");
}

// ---- peer calls over the real federation client ----

// Node 1 holds "root" with voters 2 and 3, whose addresses are VFS servers on 127.0.0.1 over
// mutual TLS; the coordinator reaches them through the federation client on a peer runtime.
class PeerDispatch : public ::testing::Test {
 protected:
  // The servers start before the node because their addresses go into its peer list. One CA signs
  // both sides, which the mutual TLS needs.
  void SetUp() override {
    ca = transport::testutil::make_ca("cluster");
    for (int i = 0; i < 2; ++i) {
      auth[i] = std::make_shared<transport::testutil::RecordingAuth>();
      // Index 0 becomes node 2 and index 1 node 3; the id in the certificate must agree with the
      // peer list given to the node below.
      const auto cert = transport::testutil::issue(
          ca, transport::testutil::leaf("voter", {"torvi://zone/root/node/" + std::to_string(i + 2)}));
      transport::testutil::ServerOptions o;
      o.auth = auth[i];
      o.cert_pem = cert.cert_pem;
      o.key_pem = cert.key_pem;
      o.ca_pem = ca.cert_pem;
      server[i] = std::make_unique<transport::testutil::VfsTestServer>(o);
    }
    node = std::make_unique<Node>(1, std::vector<std::string>{"2@" + server[0]->address, "3@" + server[1]->address});
    ASSERT_TRUE(node->zm);
    // The client gets a runtime apart from the zone manager's. It is kept as a member because the
    // client works through its handle.
    auto r = rt::Runtime::create({.name = "torvi-kernel-peer", .worker_threads = 2});
    ASSERT_TRUE(r);
    peer_runtime = std::move(*r);
    const auto me = transport::testutil::issue(ca, transport::testutil::leaf("node-1", {"torvi://zone/root/node/1"}));
    auto channel = transport_primitives::peer_channel_options();
    // Bounds the wait for a connection, which matters in the test that stops the voters.
    channel.connect_timeout = 2s;
    fed = std::make_shared<transport::FederationClient>(
        transport_primitives::TlsConfig{me.cert_pem, me.key_pem, ca.cert_pem}, peer_runtime->handle(), 5s, channel);
    k = kernel::Kernel::create();
    c = RaftDistributedCoordinator::create();
    c->install_with_kernel(node->zm, node->zm->runtime_handle(), node->address, k, fed);
    const auto voters = c->zone_peers("root");
    ASSERT_EQ(voters.size(), 2u);
    // The tests take `address[0]` for the voter asked first and pair it with `server[0]` and
    // `auth[0]`, so the order is checked here. The coordinator's form carries the scheme, the
    // server's does not.
    for (int i = 0; i < 2; ++i) {
      address[i] = voters[i];
      ASSERT_EQ(address[i], "http://" + server[i]->address);  // in node-id order
    }
  }
  // The users of the client go before the client, and the client before the servers. The peer
  // runtime is left to the fixture's destruction, where members go in reverse order: it outlives
  // `c`, `k` and `fed`.
  void TearDown() override {
    c.reset();
    node.reset();
    fed.reset();
    for (auto& s : server) s.reset();
  }
  // Whether the voter at `i` has `path`, asked directly.
  bool has(int i, const std::string& path) {
    // Goes around the coordinator, so it tells which voter changed. A refusal still set on that
    // voter would make this fail, so callers clear refusals first.
    auto got = fed->stat(address[i], path);
    EXPECT_TRUE(got.has_value()) << got.error();
    return got && got->has_value();
  }

  transport::testutil::TestCert ca;
  // Setting `refusal` on one makes its server turn calls away until it is reset, without stopping
  // the server.
  std::shared_ptr<transport::testutil::RecordingAuth> auth[2];
  std::unique_ptr<transport::testutil::VfsTestServer> server[2];
  std::string address[2];
  std::unique_ptr<Node> node;
  std::unique_ptr<rt::Runtime> peer_runtime;
  std::shared_ptr<transport::FederationClient> fed;
  std::shared_ptr<kernel::Kernel> k;
  std::shared_ptr<RaftDistributedCoordinator> c;
};

// Each row runs a read, a stat and a listing against the same two voters, because the three treat
// a missing file differently.
TEST_F(PeerDispatch, QueriesAskTheVotersInOrderSkippingThisNode) {
  const transport::RpcStatus no{transport::StatusCode::PermissionDenied, "no"};
  // How a voter that was asked failed, or that it was not asked / answered.
  enum Failed { None, Refused, Missing };
  // What the two voters hold, which of them refuse, whether the first is this node, and the
  // outcome. `read_b` and `read_c` count only when `want` is null.
  struct Row {
    std::string name;
    std::optional<std::string> on_b, on_c;
    bool b_refuses = false, c_refuses = false, self_is_b = false;
    std::optional<std::string> want;  // the content found; else `read` fails with each voter's text
    Failed read_b = None, read_c = None;
    std::size_t listed = 0;  // entries in the answered listing (the first voter asked answers it,
                             // an empty directory too); both refusing fails every query
  };
  // With nobody having the file, the read fails, since each voter answers a missing file with an
  // error, while the stat succeeds with null. In "first lacks it, second has it" the read moves on
  // to "cccc", but the listing is 0: the first voter's empty listing is already an answer and ends
  // the search.
  const Row rows[] = {
      {"first voter answers", "bbb", "cccc", false, false, false, "bbb", None, None, 1},
      {"first lacks it, second has it", std::nullopt, "cccc", false, false, false, "cccc", None, None, 0},
      {"nobody has it", std::nullopt, std::nullopt, false, false, false, std::nullopt, Missing, Missing, 0},
      {"this node is skipped", "bbb", "cccc", false, false, true, "cccc", None, None, 1},
      {"first refuses, second answers", "bbb", "cccc", true, false, false, "cccc", None, None, 1},
      {"first refuses, second lacks it", "bbb", std::nullopt, true, false, false, std::nullopt, Refused, Missing, 0},
      {"both refuse", "bbb", "cccc", true, true, false, std::nullopt, Refused, Refused, 0},
      {"only the other voter is asked, and refuses", "bbb", "cccc", false, true, true, std::nullopt, None, Refused, 0},
  };
  auto admin = contracts::OperationContext::make("tester", "root", true, std::nullopt, true);
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh tree per row on both voters; the coordinator passes paths through unchanged.
    const std::string dir = "/q" + std::to_string(n++), file = dir + "/f";
    // Clears what the previous row set. The files are written straight into each server's kernel,
    // so only the coordinator's calls meet the refusals set afterwards.
    for (int i = 0; i < 2; ++i) {
      auth[i]->refusal.reset();
      const auto& content = i == 0 ? row.on_b : row.on_c;
      if (content) {
        ASSERT_TRUE(server[i]->kernel->write(file, admin, *content, 0));
      }
    }
    if (row.b_refuses) auth[0]->refusal = no;
    if (row.c_refuses) auth[1]->refusal = no;
    // When no voter is to be skipped, the kernel gets an address that neither voter has.
    k->set_self_address(row.self_is_b ? address[0] : std::string("http://127.0.0.1:1"));

    // The text of a dispatch nobody could answer: each voter asked, in order, with its reason.
    auto every_peer_failed = [&](const std::string& op, const std::string& what, const std::string& path,
                                 Failed b, Failed c) {
      // `op` is the coordinator's name for the call and `what` the client's; they differ for
      // listings, "list_dir" outside and "readdir" inside.
      std::string text = "federation " + op + " of " + path + " in zone 'root': every peer failed: ";
      std::string sep;
      for (int i = 0; i < 2; ++i) {
        const Failed f = i == 0 ? b : c;
        // A voter that was not asked must not appear in the text at all, so the separator is set
        // only after a first entry.
        if (f == None) continue;
        text += sep + address[i] + ": federation " + what + " " + address[i] + " " + path + ": " +
                (f == Refused ? std::string(R"({"code":-32003,"message":"no"})")
                              : R"({"code":-32007,"message":")" + path + R"("})");
        sep = " | ";
      }
      return text;
    };
    auto rd = c->peer_read(k, "root", file, 0);
    if (row.want) {
      ASSERT_TRUE(rd.has_value()) << rd.error();
      EXPECT_EQ(*rd, row.want);
    } else {
      ASSERT_FALSE(rd.has_value());
      EXPECT_EQ(rd.error(), every_peer_failed("read", "read", file, row.read_b, row.read_c));
    }
    auto st = c->peer_stat(k, "root", file);
    auto ls = c->peer_list_dir(k, "root", dir);
    // The first voter is out when it refuses or when it is this node; with the second refusing as
    // well, nobody is left to answer.
    const bool all_refuse = (row.b_refuses || row.self_is_b) && row.c_refuses;
    if (all_refuse) {
      const Failed b = row.self_is_b ? None : Refused;
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error(), every_peer_failed("stat", "stat", file, b, Refused));
      ASSERT_FALSE(ls.has_value());
      EXPECT_EQ(ls.error(), every_peer_failed("list_dir", "readdir", dir, b, Refused));
      // The checks below need a successful answer, which this row cannot have.
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error();
    // A missing file is a successful null here, even in the rows where the read above failed.
    EXPECT_EQ(*st, row.want ? std::optional(kernel::ObjectStat{row.want->size(), false}) : std::nullopt);
    ASSERT_TRUE(ls.has_value()) << ls.error();
    ASSERT_TRUE(ls->has_value());
    ASSERT_EQ((*ls)->size(), row.listed);
    // The entry carries the full path, not the bare name, and a row without entries has no front
    // to look at.
    if (row.listed) {
      EXPECT_EQ((*ls)->front().first, file);
    }
  }
}

// A change must reach one voter and no more: the first that accepts it. Four calls run in a row,
// and both voters are then inspected directly.
TEST_F(PeerDispatch, AChangeLandsOnTheFirstVoterThatTakesIt) {
  const transport::RpcStatus no{transport::StatusCode::PermissionDenied, "no"};
  auto admin = contracts::OperationContext::make("tester", "root", true, std::nullopt, true);
  struct Row {
    std::string name;
    bool b_refuses = false, c_refuses = false, self_is_b = false;
    int lands_on = 0;  // 0: the first voter, 1: the second, -1: nobody (the call answers false)
  };
  const Row rows[] = {
      {"first voter takes it", false, false, false, 0},
      {"first refuses, second takes it", true, false, false, 1},
      {"this node is skipped", false, false, true, 1},
      {"both refuse", true, true, false, -1},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string dir = "/m" + std::to_string(n++);
    for (int i = 0; i < 2; ++i) auth[i]->refusal.reset();
    // Both voters start with the same file, so a voter that was passed over can be recognised by
    // still having it.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(server[i]->kernel->write(dir + "/f", admin, "x", 0));
    if (row.b_refuses) auth[0]->refusal = no;
    if (row.c_refuses) auth[1]->refusal = no;
    k->set_self_address(row.self_is_b ? address[0] : std::string("http://127.0.0.1:1"));
    const bool ok = row.lands_on >= 0;
    // The calls depend on each other: the setattr and the delete need the /g that the rename made,
    // so they succeed only if they land on the same voter. When both refuse, each of the four
    // answers false.
    EXPECT_EQ(c->peer_mkdir(k, "root", dir + "/new", false, false), ok);
    EXPECT_EQ(c->peer_rename(k, "root", dir + "/f", dir + "/g"), ok);
    kernel::PeerSetattr attrs;
    attrs.mime_type = "text/plain";
    EXPECT_EQ(c->peer_setattr(k, "root", dir + "/g", attrs), ok);
    EXPECT_EQ(c->peer_delete_file(k, "root", dir + "/g"), ok);
    // Otherwise the checks below would themselves be refused by the voters.
    for (int i = 0; i < 2; ++i) auth[i]->refusal.reset();
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i == 0 ? "first voter" : "second voter");
      const bool changed = i == row.lands_on;
      EXPECT_EQ(has(i, dir + "/new"), changed);
      EXPECT_EQ(has(i, dir + "/f"), !changed);  // renamed away, then deleted
      // Holds on both voters: /g was deleted where the rename landed and never existed on the
      // other.
      EXPECT_FALSE(has(i, dir + "/g"));
    }
  }
}

// The two contents differ, so the bytes read tell which voter answered. Stopping a server is a
// transport failure, unlike the refusals above, where the voter still replies.
TEST_F(PeerDispatch, AStoppedVoterIsPassedOverAndBothStoppedFailWithEachText) {
  auto admin = contracts::OperationContext::make("tester", "root", true, std::nullopt, true);
  ASSERT_TRUE(server[0]->kernel->write("/f", admin, "bbb", 0));
  ASSERT_TRUE(server[1]->kernel->write("/f", admin, "cccc", 0));
  EXPECT_EQ(c->peer_read(k, "root", "/f", 0).value_or(std::nullopt), std::optional<std::string>("bbb"));
  server[0].reset();
  EXPECT_EQ(c->peer_read(k, "root", "/f", 0).value_or(std::nullopt), std::optional<std::string>("cccc"));
  server[1].reset();
  auto r = c->peer_read(k, "root", "/f", 0);
  ASSERT_FALSE(r.has_value());
  // The text is compared up to the point where the transport's own wording begins, as that wording
  // is not the coordinator's.
  const std::string head = "federation read of /f in zone 'root': every peer failed: " + address[0] +
                           ": federation read " + address[0] + " /f: ";
  EXPECT_EQ(r.error().substr(0, head.size()), head) << r.error();
  EXPECT_NE(r.error().find(" | " + address[1] + ": federation read " + address[1] + " /f: "), std::string::npos)
      << r.error();
  // A change has no error text to give: with both voters gone it simply answers false.
  EXPECT_FALSE(c->peer_mkdir(k, "root", "/d", true, true));
}

}  // namespace
}  // namespace torvi::raft
