#include "raft/federation/distributed_locks.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <thread>

#include "kernel/core/lock.h"
#include "lib/util/time.h"
#include "raft/raft/local_cluster.h"
#include "raft/raft/temp_dir_testutil.h"
#include "raft/running_zone_testutil.h"

namespace torvi::raft::federation {
namespace {

using namespace std::chrono_literals;
using contracts::GuardedLockState;
using testing::RunningZone;
using testing::TempDir;

class DistributedLocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zone = RunningZone::start();
    ASSERT_TRUE(zone);
  }
  std::shared_ptr<DistributedLocks> locks(std::uint64_t id, std::shared_ptr<GuardedLockState> local = nullptr,
                                          DistributedLocks::PathMap map = {}) {
    return DistributedLocks::create(zone->node(id), zone->runtime(), std::move(local), std::move(map));
  }
  std::unique_ptr<RunningZone> zone;
};

TEST_F(DistributedLocksTest, GrantsAreSeenAtOnceAndExcludeOtherNodes) {
  auto l = locks(zone->leader_id());
  auto f = locks(zone->followers().front());
  ASSERT_EQ(l->acquire("/a/x", "L1", 1, 60, "holder one"), true);
  auto seen = l->get_lock("/a/x");
  ASSERT_TRUE(seen.has_value());
  ASSERT_EQ(seen->holders.size(), 1u);
  EXPECT_EQ(seen->holders[0].holder_info, "holder one");
  ASSERT_TRUE(zone->settle());
  EXPECT_TRUE(f->get_lock("/a/x").has_value());  // the follower's replica has the holder too
  struct Case {
    std::string path;
    std::uint32_t max;
    bool granted;
  };
  // Ancestor, descendant and a full holder count refuse (false, not an error); a sibling is free.
  for (const auto& c : {Case{"/a", 1, false}, Case{"/a/x/y", 1, false}, Case{"/a/x", 1, false}, Case{"/a/y", 1, true}}) {
    EXPECT_EQ(l->acquire(c.path, "L2-" + c.path, c.max, 60, "two"), c.granted) << c.path;
  }
  EXPECT_EQ(l->release("/a/x", "L1"), true);
  EXPECT_EQ(l->release("/a/x", "L1"), false);
  EXPECT_EQ(l->release("/a/y", "never"), false);
  EXPECT_EQ(l->extend("/a/y", "never", 30), false);
  EXPECT_EQ(l->extend("/a/y", "L2-/a/y", 30), true);
  EXPECT_EQ(l->force_release("/nothing"), false);
  EXPECT_EQ(l->force_release("/a/y"), true);
  EXPECT_FALSE(l->get_lock("/a/y").has_value());
  EXPECT_EQ(l->advisory_state_arc(), zone->leader()->advisory());
}

TEST_F(DistributedLocksTest, WithoutConsensusEveryChangeFailsNamingThePath) {
  auto n = zone->node(zone->followers().front());
  n->waits().leader_wait = 30ms;
  auto f = DistributedLocks::create(n, zone->runtime(), nullptr);
  const std::pair<std::expected<bool, std::string>, std::string> cases[] = {
      {f->acquire("/p", "id", 1, 10, "h"), "DistributedLocks.acquire(/p): "},
      {f->release("/p", "id"), "DistributedLocks.release(/p): "},
      {f->force_release("/p"), "DistributedLocks.force_release(/p): "},
      {f->extend("/p", "id", 10), "DistributedLocks.extend(/p): "},
  };
  for (const auto& [got, prefix] : cases) {
    ASSERT_FALSE(got.has_value()) << prefix;
    EXPECT_TRUE(got.error().starts_with(prefix)) << got.error();
  }
}

TEST_F(DistributedLocksTest, MigrationProposesLiveLocalHoldersOncePerZone) {
  auto local = std::make_shared<GuardedLockState>();
  const std::uint64_t now = util::unix_seconds_now();
  {
    std::lock_guard lock(local->mutex);
    local->state.apply_acquire("/m/a", "A", 2, 600, "ha", now);
    local->state.apply_acquire("/m/a", "A2", 2, 600, "ha2", now);
    local->state.apply_acquire("/m/b", "B", 1, 600, "hb", now);
    local->state.apply_acquire("/m/old", "O", 1, 5, "ended", now - 10);  // lease over
    local->state.apply_acquire("/r/c", "C", 1, 600, "hc", now);          // not this zone's
  }
  // The zone already holds /b for someone else: that holder is refused and counted as skipped.
  auto l = locks(zone->leader_id());
  ASSERT_EQ(l->acquire("/b", "other", 1, 600, "zone"), true);
  auto map = [](std::string_view p) -> std::optional<std::string> {
    if (p.starts_with("/m/")) return std::string(p.substr(2));
    return std::nullopt;
  };
  auto m = locks(zone->leader_id(), local, map);
  EXPECT_TRUE(m->migration().ran);
  EXPECT_EQ(m->migration().migrated, 2u);
  EXPECT_EQ(m->migration().skipped, 1u);
  ASSERT_TRUE(zone->settle());
  for (auto id : {zone->leader_id(), zone->followers()[0], zone->followers()[1]}) {
    auto on = locks(id);
    auto a = on->get_lock("/a");
    ASSERT_TRUE(a.has_value()) << id;
    EXPECT_EQ(a->holders.size(), 2u);
    EXPECT_EQ(a->max_holders, 2u);
    EXPECT_GT(a->holders[0].expires_at, now + 500);
    EXPECT_EQ(on->get_lock("/b")->holders.at(0).lock_id, "other");
    EXPECT_FALSE(on->get_lock("/old").has_value());
    EXPECT_FALSE(on->get_lock("/r/c").has_value());
    EXPECT_FALSE(on->get_lock("/c").has_value());
  }
  // A second switch over the same replica proposes nothing.
  auto again = locks(zone->leader_id(), local, map);
  EXPECT_FALSE(again->migration().ran);
  // The local table is left as it was.
  std::lock_guard lock(local->mutex);
  EXPECT_EQ(local->state.get_lock("/m/b")->holders.size(), 1u);
}

// A change of leader while a lock call is out, on a stepped zone: node 1 appends the call's
// proposal alone, steps down to a higher term (the call is told "proposal dropped"), then wins
// again. Either node 1 kept the proposal (node 3 campaigned where only node 1 heard it, and node 1
// refused its vote), so that first offer applies with the new term's first commit and an offer
// made again applies after it; or node 3 won with node 2 meanwhile, so the first offer was cut
// from node 1's log and never applies.
// Every call answers as it would have once. A release, whose second apply would find no holder,
// answers success for the release that took place, and releases on its second offer when the
// first was cut. A force release is not offered again (see DistributedLocks::force_release): it
// may answer an error, never "not found" for the force release that took place.
TEST(DistributedLocksLeaderChange, ACallWhoseProposalWasDroppedButAppliedAnswersAsOnce) {
  using Call = std::function<std::expected<bool, std::string>(DistributedLocks&)>;
  struct Case {
    std::string name;
    bool held_before;
    Call call;
    bool first_offer_applies;
    bool held_after;
    bool must_answer;  // false: an error is allowed, an answer other than `answer` is not
    bool answer = true;
  };
  const Call release = [](DistributedLocks& l) { return l.release("/p", "L1"); };
  const Case cases[] = {
      {"acquire", false, [](DistributedLocks& l) { return l.acquire("/p", "L1", 1, 600, "h"); }, true, true, true},
      {"extend", true, [](DistributedLocks& l) { return l.extend("/p", "L1", 600); }, true, true, true},
      {"release, first offer applied", true, release, true, false, true},
      {"release, first offer cut", true, release, false, false, true},
      // Nothing tells "never held" from "released by the lost offer" here, so the loss may be
      // answered; success never.
      {"release of a lock never held", false, release, true, false, false, false},
      {"force release", true, [](DistributedLocks& l) { return l.force_release("/p"); }, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("dlocks");
    LocalZoneCluster::Options o;
    o.dir = dir.path;
    auto made = LocalZoneCluster::create(o);
    ASSERT_TRUE(made) << made.error().to_string();
    auto cluster = std::move(*made);
    ASSERT_TRUE(cluster->found({1, 2, 3}));
    auto h1 = cluster->replica(1).handle;
    auto campaign = [&] { return cluster->runtime().spawn([h1] { return h1->campaign(); }); };
    auto ready = [](auto& f) { return f.wait_for(0s) == std::future_status::ready; };
    {
      auto won = campaign();
      ASSERT_TRUE(cluster->run_until([&] { return cluster->leader() == 1u && ready(won); }));
    }
    auto locks = DistributedLocks::create(h1, cluster->runtime(), nullptr);
    if (c.held_before) {
      auto got = std::async(std::launch::async, [&] { return locks->acquire("/p", "L1", 1, 60, "h"); });
      ASSERT_TRUE(cluster->run_until([&] { return ready(got); }));
      ASSERT_EQ(got.get(), true);
    }
    cluster->run_until_idle();

    cluster->partition({1});
    const std::uint64_t before = h1->last_index();
    auto pending = std::async(std::launch::async, [&] { return c.call(*locks); });
    // Stepped without ticks, so nobody's election timer runs meanwhile.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (h1->last_index() == before && std::chrono::steady_clock::now() < limit) {
      cluster->step(false);
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(h1->last_index(), before) << "the call's proposal was never appended";
    const std::uint64_t term = h1->term();
    auto h3 = cluster->replica(3).handle;
    if (c.first_offer_applies) {
      // Node 3 campaigns where only node 1 hears it: node 1 follows the higher term (dropping the
      // call's proposal) but refuses its vote, as its own log is the longer one.
      cluster->partition({2});
      auto lost = cluster->runtime().spawn([h3] { return h3->campaign(); });
      while (!(ready(lost) && h1->term() > term) && std::chrono::steady_clock::now() < limit) {
        cluster->step(false);
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_GT(h1->term(), term);
      ASSERT_NE(cluster->leader(), std::optional<std::uint64_t>(3));
      cluster->heal();
    } else {
      // Node 3 wins with node 2 while node 1 is cut off; once healed, node 1 follows it (dropping
      // the call's proposal) and takes node 3's log in place of its own last entry.
      auto other = cluster->runtime().spawn([h3] { return h3->campaign(); });
      while (!(ready(other) && cluster->leader() == 3u) && std::chrono::steady_clock::now() < limit) {
        cluster->step(false);
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_EQ(cluster->leader(), std::optional<std::uint64_t>(3));
      cluster->heal();
      const std::uint64_t appended = h1->last_index();
      ASSERT_TRUE(cluster->run_until([&] { return h1->leader_id() == 3u && h1->last_applied() >= appended; }));
    }
    auto won = campaign();
    ASSERT_TRUE(cluster->run_until([&] { return cluster->leader() == 1u && ready(won) && ready(pending); }));

    auto got = pending.get();
    if (c.must_answer) {
      EXPECT_TRUE(got.has_value()) << got.error();
    }
    if (got) {
      EXPECT_EQ(*got, c.answer);
    }
    auto info = locks->get_lock("/p");
    EXPECT_EQ(info.has_value(), c.held_after);
    if (info) {
      ASSERT_EQ(info->holders.size(), 1u);
      EXPECT_EQ(info->holders[0].lock_id, "L1");
      EXPECT_GT(info->holders[0].expires_at, util::unix_seconds_now() + 500);
    }
  }
}

// The routed table with in-process tables behind it: what is built here is the mapping.
TEST(ZoneRoutedLocks, RoutesByZoneAndMapsKeysBack) {
  auto root = std::make_shared<kernel::LocalLocks>(std::make_shared<GuardedLockState>());
  std::map<std::string, std::shared_ptr<kernel::LocalLocks>> zones = {
      {"alpha", std::make_shared<kernel::LocalLocks>(std::make_shared<GuardedLockState>())},
      {"beta", std::make_shared<kernel::LocalLocks>(std::make_shared<GuardedLockState>())}};
  // alpha at /a and /b2 (two spellings of one zone), beta at /a/n inside alpha.
  const std::vector<std::pair<std::string, std::string>> mounts = {{"/a", "alpha"}, {"/a/n", "beta"}, {"/b2", "alpha"}};
  ZoneRoutedLocks::Wiring w;
  w.root = root;
  w.route = [&](std::string_view p) -> std::optional<ZoneLockRoute> {
    std::optional<ZoneLockRoute> best;
    for (const auto& [mp, z] : mounts) {
      if (p == mp || (p.starts_with(mp) && p[mp.size()] == '/')) {
        if (!best || mp.size() > best->mount_point.size()) best = ZoneLockRoute{z, mp, "/" + std::string(p.substr(std::min(p.size(), mp.size() + 1)))};
      }
    }
    return best;
  };
  w.zone_locks = [&](std::string_view z) -> std::shared_ptr<contracts::Locks> {
    auto it = zones.find(std::string(z));
    return it == zones.end() ? nullptr : it->second;
  };
  w.mounts = [&] { return mounts; };
  ZoneRoutedLocks r(w);

  ASSERT_EQ(r.acquire("/a/x", "1", 1, 60, "h"), true);
  EXPECT_EQ(r.acquire("/b2/x", "2", 1, 60, "h"), false);  // same zone key /x through the other mount
  EXPECT_EQ(r.acquire("/r", "3", 1, 60, "h"), true);      // root
  EXPECT_EQ(r.acquire("/a/n/deep", "4", 1, 60, "h"), true);  // beta, key /deep
  EXPECT_EQ(r.acquire("/a", "5", 1, 60, "h"), false);     // ancestor of /x in alpha (key /)
  EXPECT_TRUE(zones["alpha"]->get_lock("/x").has_value());
  EXPECT_TRUE(zones["beta"]->get_lock("/deep").has_value());
  EXPECT_TRUE(root->get_lock("/r").has_value());
  EXPECT_EQ(r.get_lock("/a/x")->path, "/a/x");
  EXPECT_EQ(r.get_lock("/b2/x")->path, "/b2/x");

  std::vector<std::string> paths;
  for (auto& i : r.list_locks("/", 100)) paths.push_back(i.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/a/n/deep", "/a/x", "/b2/x", "/r"}));
  paths.clear();
  for (auto& i : r.list_locks("/a", 2)) paths.push_back(i.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/a/n/deep", "/a/x"}));
  paths.clear();
  for (auto& i : r.list_locks("/a/x", 10)) paths.push_back(i.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/a/x"}));

  // A stat's own route stands in for the table's: the same answers as get_lock, also for a
  // route made in another zone (passed over) and for a misleading one made there.
  w.hint_zone = "root";
  w.global_mount = [](std::string_view key) { return std::string(key.substr(std::string_view("/root").size())); };
  ZoneRoutedLocks hinted(w);
  struct Hinted {
    const char* path;
    kernel::LockRouteHint hint;
    const char* lock;  // nullptr: none
  } hinted_cases[] = {
      {"/a/x", {"root", "alpha", "/root/a", "x"}, "/a/x"},
      {"/b2/x", {"root", "alpha", "/root/b2", "x"}, "/b2/x"},
      {"/a/free", {"root", "alpha", "/root/a", "free"}, nullptr},
      {"/a/n/deep", {"root", "beta", "/root/a/n", "deep"}, "/a/n/deep"},
      {"/r", {"root", "root", "/root", "r"}, "/r"},
      {"/a/x", {"elsewhere", "root", "/root", "a/x"}, "/a/x"},
      {"/q", {"root", "gamma", "/root/q", ""}, nullptr},  // a zone not on this node
  };
  for (const auto& c : hinted_cases) {
    SCOPED_TRACE(c.path);
    auto got = hinted.get_lock_routed(c.path, c.hint);
    if (c.lock == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->path, c.lock);
    }
  }

  EXPECT_EQ(r.release("/b2/x", "1"), true);
  zones.erase("beta");
  auto gone = r.acquire("/a/n/q", "6", 1, 60, "h");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), "locks of /a/n/q: zone 'beta' is not available on this node");
}

}  // namespace
}  // namespace torvi::raft::federation
