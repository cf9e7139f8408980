// Three zone managers in one process, each with its node server on 127.0.0.1, its own kernel and
// coordinator: mount rows, zone creation and the zone metastore seen from every replica.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <thread>

#include "kernel/core/vfs_router.h"
#include "lib/rt/block_on.h"
#include "lib/transport_primitives/loopback_testutil.h"
#include "raft/distributed_coordinator.h"
#include "raft/manager_node_testutil.h"
#include "raft/running_zone_testutil.h"
#include "raft/zone_meta_store.h"

namespace torvi::raft {

// Failures show the record, not its bytes.
void PrintTo(const CrossZoneMount& m, std::ostream* os) {
  *os << "{" << m.parent_zone_id << ", " << m.mount_path << ", " << m.global_path << "}";
}

namespace {

using namespace std::chrono_literals;
using kernel::FileMetadata;
using testing::ManagerNode;
using testing::RunningZone;

constexpr std::size_t kNodes = 3;

FileMetadata mount_row(std::string key, std::optional<std::string> target) {
  FileMetadata m;
  m.path = std::move(key);
  m.entry_type = kernel::DT_MOUNT;
  m.target_zone_id = std::move(target);
  m.version = 1;
  return m;
}

FileMetadata file_row(std::string path, std::uint64_t size = 1) {
  FileMetadata m;
  m.path = std::move(path);
  m.size = size;
  m.version = 1;
  m.content_id = "c";
  return m;
}

// A write that only has to go through, retried (a bounded number of times) when a change of
// leader on a loaded machine dropped it; only for writes that may land twice.
template <typename F>
auto through(F write) {
  auto r = write();
  for (int i = 0; i < 20 && !r && r.error().message().find("proposal dropped") != std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r = write();
  }
  return r;
}

std::vector<std::string> paths_of(const std::vector<FileMetadata>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.path);
  return out;
}

// Nodes 1, 2 and 3 founding "root" together; zones are founded the same way on demand.
class ThreeNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<int, kNodes> ports{};
    for (auto& p : ports) p = torvi::testutil::free_port();
    for (std::size_t i = 0; i < kNodes; ++i) {
      std::vector<std::string> peers;
      for (std::size_t j = 0; j < kNodes; ++j) {
        if (j != i) peers.push_back(std::to_string(j + 1) + "@127.0.0.1:" + std::to_string(ports[j]));
      }
      nodes[i] = std::make_unique<ManagerNode>(i + 1, std::move(peers), false, ports[i]);
      ASSERT_TRUE(nodes[i]->zm);
    }
    ASSERT_TRUE(agreed_leader("root"));
  }
  void TearDown() override {
    for (auto& c : coords) c.reset();
    for (auto& k : kernels) k.reset();
    for (auto& n : nodes) n.reset();
  }

  ZoneManager& zm(std::size_t i) { return *nodes[i]->zm; }
  std::shared_ptr<ZoneConsensus> zone(std::size_t i, std::string_view id) {
    auto h = zm(i).get_zone(id);
    return h ? h->node() : nullptr;
  }

  // Every node knows the same leader of the zone.
  bool agreed_leader(std::string_view id) {
    return RunningZone::eventually(
        [&] {
          std::set<std::uint64_t> seen;
          for (std::size_t i = 0; i < kNodes; ++i) {
            auto z = zone(i, id);
            if (!z || z->leader_id() == 0) return false;
            seen.insert(z->leader_id());
          }
          return seen.size() == 1;
        },
        20s);
  }
  std::uint64_t leader_of(std::string_view id) { return zone(0, id)->leader_id(); }

  // The zone founded by all three with the same members.
  void found(std::string_view id) {
    for (std::size_t i = 0; i < kNodes; ++i) {
      std::vector<std::string> peers;
      for (std::size_t j = 0; j < kNodes; ++j) {
        if (j != i) peers.push_back(nodes[j]->member_text());
      }
      auto r = zm(i).create_zone(id, peers);
      ASSERT_TRUE(r.has_value()) << id << ": " << r.error().to_string();
    }
    ASSERT_TRUE(agreed_leader(id)) << id;
  }

  // Every replica applied what any of them had committed when asked.
  bool settled(std::string_view id) {
    std::uint64_t target = 0;
    for (std::size_t i = 0; i < kNodes; ++i) {
      auto z = zone(i, id);
      target = std::max({target, z->commit_index(), z->last_applied()});
    }
    return RunningZone::eventually([&] {
      for (std::size_t i = 0; i < kNodes; ++i) {
        if (zone(i, id)->last_applied() < target) return false;
      }
      return true;
    });
  }

  std::shared_ptr<ZoneMetaStore> store(std::size_t i, std::string_view id, std::string prefix = "") {
    return ZoneMetaStore::create(zone(i, id), zm(i).runtime_handle(), std::move(prefix));
  }

  void install(std::size_t i, CoordinatorTiming t = {}) {
    kernels[i] = kernel::Kernel::create();
    coords[i] = RaftDistributedCoordinator::create();
    coords[i]->set_timing(std::move(t));
    coords[i]->install_with_kernel(nodes[i]->zm, zm(i).runtime_handle(), nodes[i]->address, kernels[i], nullptr);
  }

  // Waits until `seen` holds on every node: what apply observers build follows the applied index.
  bool observed(const std::function<bool(std::size_t)>& seen) {
    return RunningZone::eventually([&] {
      for (std::size_t i = 0; i < kNodes; ++i) {
        if (!seen(i)) return false;
      }
      return true;
    });
  }

  bool routed(std::size_t i, std::string_view global, std::string_view zone_id = "root") {
    return kernels[i]->router()->entry(kernel::canonicalize_mount_path(global, zone_id)).has_value();
  }

  std::array<std::unique_ptr<ManagerNode>, kNodes> nodes;
  std::array<std::shared_ptr<kernel::Kernel>, kNodes> kernels;
  std::array<std::shared_ptr<RaftDistributedCoordinator>, kNodes> coords;
};

TEST_F(ThreeNodes, MountRowsWireEveryReplicaAndFollowItsChanges) {
  for (const char* z : {"alpha", "beta", "gamma"}) found(z);
  // Rows written before any coordinator exists, through node 2 (a follower forwards): alpha
  // mounted twice in root, beta inside alpha, a driver mount inside root and one inside gamma,
  // which is mounted nowhere.
  auto root_rows = store(1, "root");
  for (const auto& [key, target] : std::vector<std::pair<std::string, std::string>>{
           {"/m", "alpha"}, {"/k", "alpha"}, {"/drv", "root"}}) {
    ASSERT_TRUE(through([&] { return root_rows->put(key, mount_row(key, target)); }).has_value()) << key;
  }
  ASSERT_TRUE(through([&] { return store(1, "alpha")->put("/b", mount_row("/b", "beta")); }).has_value());
  ASSERT_TRUE(through([&] { return store(1, "gamma")->put("/g", mount_row("/g", "gamma")); }).has_value());
  for (const char* z : {"root", "alpha", "gamma"}) ASSERT_TRUE(settled(z)) << z;

  // The hookups at installation wire what the rows say, whatever the order the zones come in:
  // beta's mount waits for alpha's mount point and is wired in the same installation.
  for (std::size_t i = 0; i < kNodes; ++i) {
    install(i);
    SCOPED_TRACE("node " + std::to_string(i + 1));
    auto alpha = coords[i]->mounts_of("alpha");
    std::sort(alpha.begin(), alpha.end(), [](const auto& a, const auto& b) { return a.global_path < b.global_path; });
    EXPECT_EQ(alpha, (std::vector<CrossZoneMount>{{"root", "/k", "/k"}, {"root", "/m", "/m"}}));
    // Alpha's mount points are /k and /m: beta goes under the bytewise smallest.
    EXPECT_EQ(coords[i]->mounts_of("beta"), (std::vector<CrossZoneMount>{{"alpha", "/b", "/k/b"}}));
    for (const char* g : {"/k", "/m", "/k/b", "/drv"}) EXPECT_TRUE(routed(i, g)) << g;
    EXPECT_TRUE(coords[i]->mounts_of("root").empty());  // same-zone mounts are not recorded
    // Gamma's own mount waits for a mount point of gamma.
    EXPECT_GE(coords[i]->pending_mounts(), 1u);
    EXPECT_FALSE(routed(i, "/g", "gamma"));
  }

  // The same from unwired records, in an order that needs two passes of one replay: beta's
  // mount is queued ahead of alpha's mount point.
  for (std::size_t i = 0; i < kNodes; ++i) {
    SCOPED_TRACE("node " + std::to_string(i + 1));
    for (const auto& [parent, path] : std::vector<std::pair<std::string, std::string>>{
             {"alpha", "/b"}, {"root", "/k"}, {"root", "/m"}}) {
      ASSERT_TRUE(coords[i]->unwire_mount(kernels[i], parent, path).has_value());
    }
    EXPECT_TRUE(coords[i]->mounts_of("alpha").empty());
    EXPECT_FALSE(routed(i, "/k/b"));
    coords[i]->install_apply_cb_for_zone(kernels[i], "alpha");
    EXPECT_TRUE(coords[i]->mounts_of("beta").empty());
    coords[i]->install_apply_cb_for_zone(kernels[i], "root");
    EXPECT_EQ(coords[i]->mounts_of("beta"), (std::vector<CrossZoneMount>{{"alpha", "/b", "/k/b"}}));
    EXPECT_EQ(coords[i]->mounts_of("alpha").size(), 2u);
    for (const char* g : {"/k", "/m", "/k/b"}) EXPECT_TRUE(routed(i, g)) << g;
  }

  struct Global {
    std::string parent, path;
    std::optional<std::string> global;
  };
  const Global globals[] = {
      {"root", "/z", "/z"},      {"", "/z", "/z"},          {"alpha", "/b", "/k/b"}, {"alpha", "/", "/k"},
      {"alpha", "/k/c", "/k/c"}, {"alpha", "/kc", "/k/kc"}, {"alpha", "/k", "/k"},   {"beta", "/x", "/k/b/x"},
      {"gamma", "/x", std::nullopt},
  };
  for (std::size_t i = 0; i < kNodes; ++i) {
    for (const auto& g : globals) {
      EXPECT_EQ(coords[i]->reconstruct_global_path(g.parent, g.path), g.global) << g.parent << " " << g.path;
    }
  }

  // Wiring a recorded mount again keeps one record; unwiring one that is not recorded changes nothing.
  ASSERT_TRUE(coords[0]->wire_mount(kernels[0], "root", "/k", "alpha").has_value());
  EXPECT_EQ(coords[0]->mounts_of("alpha").size(), 2u);
  ASSERT_TRUE(coords[0]->unwire_mount(kernels[0], "root", "/nothing").has_value());
  EXPECT_EQ(coords[0]->mounts_of("alpha").size(), 2u);
  EXPECT_TRUE(routed(0, "/drv"));

  // Changes of the rows, from node 3, reach every replica's router.
  auto root3 = store(2, "root");
  auto alpha3 = store(2, "alpha");
  // A mount overwritten by a file, mounts without a target, beta's mount deleted.
  ASSERT_TRUE(through([&] { return root3->put("/m", file_row("/m")); }).has_value());
  ASSERT_TRUE(through([&] { return alpha3->put("/e", mount_row("/e", "")); }).has_value());
  ASSERT_TRUE(through([&] { return alpha3->put("/n", mount_row("/n", std::nullopt)); }).has_value());
  ASSERT_TRUE(through([&] { return alpha3->remove("/b"); }).has_value());
  for (const char* z : {"root", "alpha"}) ASSERT_TRUE(settled(z)) << z;
  // A replica counts an entry applied before its apply observers (the router's wiring) have run.
  ASSERT_TRUE(observed([&](std::size_t i) { return coords[i]->mounts_of("beta").empty() && !routed(i, "/m"); }));
  for (std::size_t i = 0; i < kNodes; ++i) {
    SCOPED_TRACE("node " + std::to_string(i + 1));
    EXPECT_EQ(coords[i]->mounts_of("alpha"), (std::vector<CrossZoneMount>{{"root", "/k", "/k"}}));
    EXPECT_FALSE(routed(i, "/m"));
    EXPECT_TRUE(routed(i, "/k"));
    EXPECT_TRUE(coords[i]->mounts_of("beta").empty());
    EXPECT_FALSE(routed(i, "/k/b"));
    for (const char* g : {"/k/e", "/k/n"}) EXPECT_FALSE(routed(i, g)) << g;
    EXPECT_TRUE(coords[i]->mounts_of("").empty());
  }

  // Once gamma gets a mount point, the next hookup places its own driver mount under it.
  ASSERT_TRUE(through([&] { return root3->put("/gm", mount_row("/gm", "gamma")); }).has_value());
  ASSERT_TRUE(settled("root"));
  ASSERT_TRUE(observed([&](std::size_t i) { return !coords[i]->mounts_of("gamma").empty(); }));
  for (std::size_t i = 0; i < kNodes; ++i) {
    SCOPED_TRACE("node " + std::to_string(i + 1));
    EXPECT_EQ(coords[i]->mounts_of("gamma"), (std::vector<CrossZoneMount>{{"root", "/gm", "/gm"}}));
    coords[i]->replay_mounts(kernels[i]);
    EXPECT_EQ(coords[i]->pending_mounts(), 0u);
    EXPECT_TRUE(routed(i, "/gm/g", "gamma"));
  }
}

TEST_F(ThreeNodes, CreateZoneSendsNothingWhileTheRootLeaderIsNotAPeer) {
  // Node 2 takes the joiner road; root is led by another node when it starts.
  const std::size_t b = 1;
  if (leader_of("root") == 2) {
    auto other = zone(0, "root");
    ASSERT_TRUE(rt::block_on_via(zm(0).runtime_handle(), [other] { return other->campaign(); }).has_value());
    ASSERT_TRUE(RunningZone::eventually([&] { return zone(b, "root")->leader_id() == 1; }));
  }
  const std::uint64_t first_leader = zone(b, "root")->leader_id();
  ASSERT_NE(first_leader, 0u);
  ASSERT_NE(first_leader, 2u);
  std::vector<std::string> calls;
  CoordinatorTiming t;
  t.joiner_window = 400ms;
  t.joiner_pause = 10ms;
  // The first JoinZone makes node 2 itself the root leader: a leader that is not in its peer map
  // (this node never is), so no later pass has anyone to ask.
  t.join_call = [&](const rt::Handle&, const JoinZoneAsk& ask) -> std::expected<JoinZoneResponse, std::string> {
    calls.push_back(ask.endpoint);
    if (calls.size() == 1) {
      auto root = zone(b, "root");
      auto won = rt::block_on_via(zm(b).runtime_handle(), [root] { return root->campaign(); });
      EXPECT_TRUE(won.has_value());
      EXPECT_TRUE(RunningZone::eventually([&] { return root->leader_id() == 2; }));
    }
    return std::unexpected(std::string("down"));
  };
  install(b, t);
  auto r = coords[b]->create_zone(kernels[b], "zeta");
  ASSERT_FALSE(r.has_value());
  const std::string first = "http://" + nodes[first_leader - 1]->address;
  EXPECT_EQ(calls, std::vector<std::string>{first});
  EXPECT_EQ(r.error(), "create_zone(zeta): JoinZone exhausted after 400ms: " + first + ": down");
  // The replica registered for the join stays behind.
  EXPECT_TRUE(zm(b).get_zone("zeta"));
}

TEST_F(ThreeNodes, StoreWritesFromAFollowerReadTheSameOnEveryReplica) {
  found("alpha");
  const std::uint64_t leader = leader_of("alpha");
  const std::size_t f = leader == 1 ? 1 : 0;  // a follower writes: every proposal is forwarded
  auto w = store(f, "alpha", "/a");

  // Streams: a stream never written, then appends and two sealed segments.
  const std::string k = "/__wal_stream__/a/s/";
  const std::string never = "/__wal_stream__/a/never/";
  for (int i = 0; i < 7; ++i) {
    const std::uint8_t byte = static_cast<std::uint8_t>(i);
    auto o = w->append_stream_entry(k, std::span(&byte, 1));
    ASSERT_TRUE(o.has_value()) << o.error().message();
    EXPECT_EQ(*o, static_cast<std::uint64_t>(i));
  }
  {
    auto sealed = w->seal_stream_segment(k, 0, 2, "blob-0", "n1", 10);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
  }
  ASSERT_TRUE(w->seal_stream_segment(k, 2, 5, "blob-2", "n2", 20).has_value());
  auto again = w->seal_stream_segment(k, 0, 2, "blob-0", "n1", 10);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().message().starts_with("ZoneMetaStore.seal_stream_segment(" + k + ") rejected: "))
      << again.error().message();

  // Rows: a subtree to rename and a sibling that shares its first letters.
  for (const char* p : {"/a/d/x", "/a/d/y/z", "/a/dx", "/a/p/1", "/a/p/2", "/a/p/3", "/a/p/4/", "/a/p/4/deep"}) {
    ASSERT_TRUE(through([&] { return w->put(p, file_row(p)); }).has_value()) << p;
  }
  ASSERT_TRUE(through([&] { return w->rename_path("/a/d", "/a/e", false); }).has_value());
  ASSERT_TRUE(through([&] { return w->rename_path("/a/dx", "/a/dx", false); }).has_value());
  // A version-conditional put of an absent row: expected 1 loses and writes nothing, 0 wins.
  auto lost = w->put_if_version(file_row("/a/v"), 1);
  ASSERT_TRUE(lost.has_value()) << lost.error().message();
  EXPECT_EQ(*lost, std::make_pair(std::uint32_t{0}, false));
  auto won = w->put_if_version(file_row("/a/v"), 0);
  ASSERT_TRUE(won.has_value()) << won.error().message();
  EXPECT_EQ(*won, std::make_pair(std::uint32_t{1}, true));
  auto never_was = through([&] { return w->remove("/a/never-was"); });
  ASSERT_TRUE(never_was.has_value()) << never_was.error().message();
  EXPECT_TRUE(*never_was);
  ASSERT_TRUE(settled("alpha"));

  for (std::size_t i = 0; i < kNodes; ++i) {
    SCOPED_TRACE("node " + std::to_string(i + 1));
    auto s = store(i, "alpha", "/a");
    EXPECT_EQ(*s->stream_tail(never), 0u);
    EXPECT_EQ(*s->stream_floor(never), 0u);
    EXPECT_EQ(*s->stream_earliest(never), 0u);
    EXPECT_TRUE(s->list_stream_segments(never)->empty());
    EXPECT_FALSE(s->find_stream_segment(never, 0)->has_value());
    EXPECT_EQ(*s->stream_tail(k), 7u);
    // Sealed entries left the hot rows; the rest are there under the stream key and the offset.
    for (std::uint64_t o = 0; o < 8; ++o) {
      auto e = s->get_stream_entry(k + std::to_string(o));
      ASSERT_TRUE(e.has_value()) << o;
      if (o < 5 || o == 7) {
        EXPECT_FALSE(e->has_value()) << o;
      } else {
        ASSERT_TRUE(e->has_value()) << o;
        EXPECT_EQ(**e, std::vector<std::uint8_t>{static_cast<std::uint8_t>(o)});
      }
    }
    // Another spelling of the stream key is another (empty) stream.
    EXPECT_EQ(*s->stream_tail(k.substr(0, k.size() - 1)), 0u);
    struct Look {
      std::uint64_t at;
      std::optional<std::uint64_t> base;
    };
    for (const Look& l : {Look{0, 0}, Look{1, 0}, Look{2, 2}, Look{4, 2}, Look{5, std::nullopt}, Look{6, std::nullopt}}) {
      auto seg = s->find_stream_segment(k, l.at);
      ASSERT_TRUE(seg.has_value()) << l.at;
      EXPECT_EQ(*seg ? std::optional((*seg)->base) : std::nullopt, l.base) << l.at;
    }
    EXPECT_EQ(*s->list_stream_segments(k), (std::vector<kernel::StreamSegment>{{"blob-0", "n1", 0, 2, 10},
                                                                                 {"blob-2", "n2", 2, 5, 20}}));
    EXPECT_EQ(*s->stream_floor(k), 5u);
    EXPECT_EQ(*s->stream_earliest(k), 0u);

    // The rename moved the subtree and left the sibling.
    for (const char* gone : {"/a/d/x", "/a/d/y/z"}) EXPECT_FALSE(s->get(gone)->has_value()) << gone;
    for (const char* here : {"/a/e/x", "/a/e/y/z", "/a/dx"}) {
      auto row = s->get(here);
      ASSERT_TRUE(row.has_value() && row->has_value()) << here;
      EXPECT_EQ((*row)->path, here);
    }
    auto v = s->get("/a/v");
    ASSERT_TRUE(v.has_value() && v->has_value());
    EXPECT_EQ((*v)->version, 1u);

    // Pages of /a/p: direct children only unless recursive; cursors past the end give empty pages.
    struct Page {
      bool recursive;
      std::uint64_t limit;
      std::optional<std::string> cursor;
      std::vector<std::string> items;
      bool has_more;
    };
    const Page pages[] = {
        {false, 10, std::nullopt, {"/a/p/1", "/a/p/2", "/a/p/3", "/a/p/4/"}, false},
        {true, 10, std::nullopt, {"/a/p/1", "/a/p/2", "/a/p/3", "/a/p/4/", "/a/p/4/deep"}, false},
        {false, 2, "+2", {"/a/p/3", "/a/p/4/"}, false},
        {false, 2, "-1", {"/a/p/1", "/a/p/2"}, true},
        {false, 2, "x", {"/a/p/1", "/a/p/2"}, true},
        {false, 2, "99999999999999999999", {"/a/p/1", "/a/p/2"}, true},
        {false, 2, "4", {}, false},
        {false, 2, "9", {}, false},
        {false, ~0ull, "18446744073709551615", {}, false},
    };
    for (const Page& p : pages) {
      auto got = s->list_paginated("/a/p/", p.recursive, p.limit, p.cursor);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(paths_of(got->items), p.items) << p.cursor.value_or("(none)");
      EXPECT_EQ(got->has_more, p.has_more) << p.cursor.value_or("(none)");
      EXPECT_EQ(got->total_count, p.recursive ? 5u : 4u);
    }
  }
}

// A follower's append is answered by the leader once the leader applied it; the follower's own
// replica applies it when it hears of the commit, which may come later. A read through the node
// that wrote (the stream's size, the entry itself) must show the append it was just answered.
TEST_F(ThreeNodes, AnAppendThroughAFollowerReadsBackOnThatFollowerAtOnce) {
  found("alpha");
  const std::uint64_t leader = leader_of("alpha");
  const std::size_t f = leader == 1 ? 1 : 0;
  auto w = store(f, "alpha", "/a");
  const std::string k = "/__wal_stream__/a/mine/";
  constexpr int kAppends = 100;
  int unseen = 0;
  for (int i = 0; i < kAppends; ++i) {
    const std::uint8_t byte = static_cast<std::uint8_t>(i);
    auto o = w->append_stream_entry(k, std::span(&byte, 1));
    ASSERT_TRUE(o.has_value()) << o.error().message();
    auto tail = w->stream_tail(k);
    auto entry = w->get_stream_entry(k + std::to_string(*o));
    ASSERT_TRUE(tail.has_value() && entry.has_value());
    if (*tail <= *o || !entry->has_value()) ++unseen;
  }
  EXPECT_EQ(unseen, 0) << "of " << kAppends << " appends, this many were not yet readable on the follower";
}

}  // namespace
}  // namespace torvi::raft
