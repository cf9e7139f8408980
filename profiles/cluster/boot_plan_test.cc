/*
 * Drives the boot-plan coroutines on a test runtime with a fake zone manager and recording
 * callbacks, so no zone or network is needed. The fixture fills one BootZones with these fakes; a
 * test copies it, runs a coroutine to its end, then compares the recorded bring-ups, the fake's
 * mounts and static calls, the captured log lines and the error texts. Those strings are compared
 * literally, so a change of wording, order or attempt limit in the boot plan shows up here. Where
 * a test runs several boots, it clears the records or failure settings in between as its checks
 * need.
 */
#include "profiles/cluster/boot_plan.h"

#include <future>
#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "profiles/cluster/boot_testutil.h"

namespace torvi::profile::cluster {
namespace {

using testing::FakeZoneManager;
using testing::TargetCapture;
using testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace tp = transport_primitives;

// Records every bring-up; fails or throws for the zones named.
struct BringUps {
  // Guards `calls`, and also the fixture's `asked`. The two failure tables are read without it, so
  // fill or clear them between runs, not during one.
  std::mutex mu;
  std::vector<std::string> calls;  // "zone peers=N bootstrap=B attempts=A learner=L"
  // Zone name to error text: the bring-up returns the text as an ordinary failure, while a zone in
  // `throw_for` raises an exception instead.
  std::map<std::string, std::string> fail;
  std::set<std::string> throw_for;

  // The returned callable holds `this`, so the recorder must stay in place for as long as a copy
  // of the callable may run.
  ZoneBringUp fn() {
    return [this](const std::string& zone, std::uint64_t node_id, const std::string& self,
                  const std::vector<PeerAddress>& peers, bool bootstrap,
                  std::optional<std::uint32_t> attempts, bool learner) -> std::expected<void, std::string> {
      EXPECT_EQ(node_id, 42u);
      EXPECT_EQ(self, "10.0.0.1:2126");
      {
        std::lock_guard lk(mu);
        // An absent attempt limit is written as "-", so an unbounded root bring-up reads "root
        // peers=0 bootstrap=0 attempts=- learner=0".
        calls.push_back(zone + " peers=" + std::to_string(peers.size()) +
                        " bootstrap=" + (bootstrap ? "1" : "0") + " attempts=" +
                        (attempts ? std::to_string(*attempts) : "-") + " learner=" + (learner ? "1" : "0"));
      }
      // The call is recorded before this point, so a failing zone still counts in `calls`. A zone
      // listed in both tables throws.
      if (throw_for.count(zone)) throw std::runtime_error("crashed");
      if (auto it = fail.find(zone); it != fail.end()) return std::unexpected(it->second);
      return {};
    };
  }
};

// The parse result is dereferenced unchecked, so pass a well-formed list of addresses.
std::vector<PeerAddress> peers_of(const std::string& list) {
  return *PeerAddress::parse_peer_list_operator(list, true);
}

class BootPlan : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = testing::make_test_runtime("boot-plan-test");
    b.pool = runtime_->handle();
    b.zm = zm;
    b.bring_up = ups.fn();
    // Notes the peer before answering, so an unreachable one also counts as asked. A peer without
    // an entry in `reports` gives a connection error, which is how a test takes a peer down.
    b.discover = [this](const PeerAddress& p)
        -> asio::awaitable<std::expected<std::vector<DiscoveredZone>, tp::TransportError>> {
      {
        std::lock_guard lk(ups.mu);
        asked.push_back(p.grpc_target());
      }
      auto it = reports.find(p.grpc_target());
      if (it == reports.end()) {
        co_return std::unexpected(tp::TransportError::connection(
            "DiscoverZones connect to " + p.endpoint + " failed: refused"));
      }
      co_return it->second;
    };
    // `take_back` is left unset, so in these tests a zone whose join fails stays as the join left
    // it.
    b.node_id = 42;
    b.self_address = "10.0.0.1:2126";
    b.data_dir = dir.path;
  }
  // Stops the runtime while the members still exist, because the callbacks in `b` point into the
  // fixture.
  void TearDown() override { runtime_->shutdown(); }
  template <typename F>
  auto run(F factory) {
    return testing::run_on(*runtime_, std::move(factory));
  }
  // This directory is what marks the parent zone's store as present: with it, join_zones_for_boot
  // skips the parent's bring-up; without it, the parent comes up first.
  void root_on_disk() { fs::create_directories(dir.path / "root" / "raft"); }

  std::unique_ptr<torvi::rt::Runtime> runtime_;
  TempDir dir;
  std::shared_ptr<FakeZoneManager> zm = std::make_shared<FakeZoneManager>();
  BringUps ups;
  std::map<std::string, std::vector<DiscoveredZone>> reports;
  std::vector<std::string> asked;
  BootZones b;
};

TEST_F(BootPlan, JoinerBringsZonesUpInOrderThenMounts) {
  TargetCapture cap({"torvi_cluster"});
  // A local copy lets the [=] lambdas below capture it by value. It still shares the fake zone
  // manager and the recorder with the fixture.
  auto bz = b;
  auto r = run([=]() {
    // The learner flags pair with the zones by index: a is false, b is true. The mounts are given
    // with /zz first to show that they are written in path order.
    return join_zones_for_boot(bz, peers_of("10.0.0.2:2126"), "root", {"a", "b"}, {false, true},
                               MountMap{{"/zz", "a"}, {"/aa", "b"}});
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(ups.calls, (std::vector<std::string>{
                           "root peers=0 bootstrap=0 attempts=- learner=0",
                           "a peers=1 bootstrap=0 attempts=15 learner=0",
                           "b peers=1 bootstrap=0 attempts=15 learner=1"}));
  EXPECT_EQ(cap.count("boot joiner: parent zone not in data dir — bootstrapping as SOLO"), 1);
  EXPECT_EQ(zm->mounts_written, (std::vector<std::string>{"root:/aa->b", "root:/zz->a"}));

  // With the parent's store present it is left alone.
  root_on_disk();
  ups.calls.clear();
  auto again = run([=]() { return join_zones_for_boot(bz, {}, "root", {}, {}, {}); });
  ASSERT_TRUE(again);
  EXPECT_TRUE(ups.calls.empty());
}

TEST_F(BootPlan, JoinerFailuresStopWhereTheyHappen) {
  root_on_disk();
  auto bz = b;
  struct Case {
    std::function<void()> arrange;
    std::string want;
    // Bring-ups expected, the failing one included: a failure at b gives 2 because c is never
    // tried, while a mount failure gives 3 because mounts follow all the zones.
    std::size_t calls;
  };
  const std::vector<Case> cases = {
      {[&] { ups.fail["b"] = "no leader"; }, "bootstrap_or_join_zone(b): no leader", 2},
      {[&] { ups.throw_for.insert("b"); }, "boot joiner join task panicked (b): crashed", 2},
      {[&] { zm->fail_with = raft::RaftError::raft("Parent zone 'root' not found"); },
       "mount(/m -> a): raft error: Parent zone 'root' not found", 3},
  };
  for (const auto& c : cases) {
    ups.calls.clear();
    ups.fail.clear();
    ups.throw_for.clear();
    zm->fail_with.reset();
    c.arrange();
    auto r = run([=]() {
      return join_zones_for_boot(bz, {}, "root", {"a", "b", "c"}, {false, false, false},
                                 MountMap{{"/m", "a"}});
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(ups.calls.size(), c.calls) << c.want;
  }
  // The first two cases stop before the mounts, and a mount that fails is not recorded.
  EXPECT_TRUE(zm->mounts_written.empty());
  auto mismatch = run([=]() { return join_zones_for_boot(bz, {}, "root", {"a"}, {}, {}); });
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(),
            "join_zones_for_boot: zone_ids/as_learner_per_zone length mismatch (1 vs 0) — caller "
            "violated Phase H parallel-vec invariant");
  // Without the store the parent's bring-up runs again, so its own exception text can be checked.
  fs::remove_all(dir.path / "root");
  ups.calls.clear();
  ups.throw_for = {"root"};
  auto parent = run([=]() { return join_zones_for_boot(bz, {}, "root", {}, {}, {}); });
  ASSERT_FALSE(parent);
  EXPECT_EQ(parent.error(), "boot joiner parent-zone bootstrap task panicked: crashed");
}

TEST_F(BootPlan, DiscoveryMergesPeersAndJoinsTheMountedZones) {
  root_on_disk();
  auto bz = b;
  EXPECT_EQ(*run([=]() { return reconcile_federation_from_peers(bz, {}); }), 0u);
  EXPECT_TRUE(asked.empty());

  // Two peers report /shared with different zones. The later peer in the list wins, so beta
  // replaces alpha, and with gamma at /g two zones are joined.
  reports["10.0.0.2:2126"] = {{"alpha", "/shared"}, {"gamma", "/g"}};
  reports["10.0.0.4:2126"] = {{"beta", "/shared"}};
  TargetCapture cap({"torvi_cluster"});
  // The middle peer has no report. It is logged and skipped, and the zones from the other two are
  // still joined.
  auto n = run([=]() {
    return reconcile_federation_from_peers(bz, peers_of("10.0.0.2:2126,10.0.0.3:2126,10.0.0.4:2126"));
  });
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_EQ(cap.count("DiscoverZones: peer not reachable this attempt peer=https://10.0.0.3:2126"), 1);
  // "/shared" ends up mounted from beta, so alpha is never joined.
  EXPECT_EQ(ups.calls, (std::vector<std::string>{"gamma peers=3 bootstrap=0 attempts=15 learner=0",
                                                 "beta peers=3 bootstrap=0 attempts=15 learner=0"}));
  EXPECT_EQ(zm->mounts_written, (std::vector<std::string>{"root:/g->gamma", "root:/shared->beta"}));
}

TEST_F(BootPlan, FounderJoinerAndResumeArms) {
  auto bz = b;
  {
    // A fresh founder: its own root, then the declared zones.
    CommonArgs a;
    a.cluster_init = {"shared"};
    a.cluster_init_mount = {"/shared=shared"};
    auto declared = parse_declared_topology(a);
    auto r = run([=]() { return run_boot_plan(bz, declared, OpenedPeers{}, false); });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(ups.calls, (std::vector<std::string>{"root peers=0 bootstrap=0 attempts=- learner=0"}));
    // The declared zone goes to the zone manager, not through `bring_up`. The digit is 1 on this
    // first boot and 0 in the resuming case below.
    EXPECT_EQ(zm->static_calls, (std::vector<std::string>{"shared|1"}));
  }
  {
    // A fresh node that declares nothing and knows nobody stands alone: its root zone only.
    ups.calls.clear();
    zm->static_calls.clear();
    TargetCapture cap({"torvi_cluster"});
    auto r = run([=]() { return run_boot_plan(bz, DeclaredTopology{}, OpenedPeers{}, false); });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(ups.calls.size(), 1u);
    EXPECT_EQ(cap.count("waiting for a founder"), 0);
  }
  {
    // A joiner whose peers are down waits within its budget, then boots rootless.
    TargetCapture cap({"torvi_cluster"});
    OpenedPeers opened{peers_of("10.0.0.9:2126"), {"10.0.0.9:2126"}, {}};
    auto r = run([=]() {
      // A 40 ms budget with 5 ms pauses replaces the default 60 s and 2 s. Running out of budget
      // is not an error: the boot still succeeds.
      return run_boot_plan(bz, DeclaredTopology{}, opened, false, DiscoveryTimings{40ms, 5ms});
    });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_GE(cap.count("waiting for a founder to become reachable to discover its zones"), 1);
    EXPECT_EQ(cap.count("daemon up rootless-with-peers"), 1);
  }
  {
    // A resuming founder that knows no peer re-asserts its topology, then reconciles nothing.
    root_on_disk();
    zm->static_calls.clear();
    CommonArgs a;
    a.cluster_init = {"shared"};
    auto declared = parse_declared_topology(a);
    TargetCapture cap({"torvi_cluster"});
    auto r = run([=]() { return run_boot_plan(bz, declared, OpenedPeers{}, true); });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(zm->static_calls, (std::vector<std::string>{"shared|0"}));
    EXPECT_EQ(cap.count("own_topology_reasserted=true reconciled_zones=0"), 1);
  }
  {
    // The root zone's failure stops the boot with its text.
    ups.fail["root"] = "disk full";
    // The root zone is brought up even though its store is on disk, unlike in join_zones_for_boot,
    // so its failure also stops a resuming node.
    auto r = run([=]() { return run_boot_plan(bz, DeclaredTopology{}, OpenedPeers{}, true); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "bootstrap_or_join_zone(root): disk full");
    ups.fail.clear();
    ups.throw_for = {"root"};
    auto p = run([=]() { return run_boot_plan(bz, DeclaredTopology{}, OpenedPeers{}, true); });
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, "root bootstrap task panicked: crashed");
  }
}

// A founder restarted with other --cluster-init/--cluster-init-mount values than it holds, while
// it resumes with peers (which keeps its zones and mounts), says in one warning line what is not
// applied; with the values it was founded with it says nothing.
TEST_F(BootPlan, AResumedFounderSaysWhichDeclaredValuesAreNotApplied) {
  root_on_disk();
  auto bz = b;
  // The identity file's peers alone make this a resume with peers, although the --peers list is
  // empty; with both empty, the node re-asserts its topology instead.
  const OpenedPeers opened{
      {}, {"10.0.0.2:2126"}, {}};  // a founder knows its joiners from its identity file
  CommonArgs a;
  a.cluster_init = {"shared", "other"};
  a.cluster_init_mount = {"/shared=shared", "/o=other"};
  const auto declared = parse_declared_topology(a);
  struct Case {
    const char* what;
    // What the fake reports as missing. The declared values stay the same in all cases, so these
    // sets alone decide the warning.
    std::set<std::string> absent_zones, absent_mounts;
    std::string line;  // empty: no warning
  };
  const std::string tail =
      "): they found a cluster at its first boot only, and a node that resumes with peers keeps "
      "the zones and "
      "mounts it has; create a zone with `torvid-cluster share`, mount one with `torvid-cluster "
      "join`";
  // The warning names just the kinds that are missing: with /o absent but both zones present, the
  // part about zones is left out.
  const Case cases[] = {
      {"the values it was founded with", {}, {}, ""},
      {"a new zone and its mount",
       {"other"},
       {"/o"},
       "--cluster-init/--cluster-init-mount differ from what this node holds and are not applied "
       "(zones not on "
       "this node [\"other\"], mounts not in place [\"/o=other\"]" +
           tail},
      {"a mount moved",
       {},
       {"/o"},
       "--cluster-init/--cluster-init-mount differ from what this node holds and are not applied "
       "(mounts not in "
       "place [\"/o=other\"]" +
           tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zm->absent_zones = c.absent_zones;
    zm->absent_mounts = c.absent_mounts;
    TargetCapture cap({"torvi_cluster"});
    auto r = run([=]() { return run_boot_plan(bz, declared, opened, true); });
    ASSERT_TRUE(r) << r.error().message;
    // Counting the common prefix proves there is a single warning, or none; the full text is
    // checked separately.
    EXPECT_EQ(cap.count("--cluster-init/--cluster-init-mount differ"), c.line.empty() ? 0 : 1);
    if (!c.line.empty()) {
      EXPECT_EQ(cap.count(c.line), 1);
    }
  }
}

TEST_F(BootPlan, RefusalTouchesNoZone) {
  auto bz = b;
  CommonArgs a;
  a.cluster_init = {"shared"};
  auto declared = parse_declared_topology(a);
  // Declaring zones while also naming peers, with no root zone on disk, is refused. The refusal
  // comes before the root bring-up, hence the empty records.
  OpenedPeers opened{peers_of("10.0.0.2:2126"), {"10.0.0.2:2126"}, {}};
  auto r = run([=]() { return run_boot_plan(bz, declared, opened, false); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("torvid-cluster boot refused (")) << r.error().message;
  EXPECT_TRUE(ups.calls.empty());
  EXPECT_TRUE(zm->static_calls.empty());
}

TEST_F(BootPlan, ControlZone) {
  auto bz = b;
  TargetCapture cap({"torvi_cluster"});
  // Both calls get the same peer list, but the founder passes none of it on: it bootstraps alone
  // without an attempt limit, while the other node joins as a learner with 15 attempts.
  ASSERT_TRUE(run([=]() { return bring_up_control_zone(bz, peers_of("10.0.0.2:2126"), true); }));
  ASSERT_TRUE(run([=]() { return bring_up_control_zone(bz, peers_of("10.0.0.2:2126"), false); }));
  EXPECT_EQ(ups.calls, (std::vector<std::string>{
                           "__control__ peers=0 bootstrap=1 attempts=- learner=0",
                           "__control__ peers=1 bootstrap=0 attempts=15 learner=1"}));
  EXPECT_EQ(cap.count("control zone up — cluster-control store home (auth records + anchors) zone=__control__ founder=true"), 1);
  // A thrown exception and a returned error get different texts, and both come back as a CliError.
  ups.throw_for = {"__control__"};
  auto p = run([=]() { return bring_up_control_zone(bz, {}, true); });
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "control-zone bring-up task panicked: crashed");
  ups.throw_for.clear();
  ups.fail["__control__"] = "no quorum";
  auto e = run([=]() { return bring_up_control_zone(bz, {}, false); });
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "bring up control zone: no quorum");
}

}  // namespace
}  // namespace torvi::profile::cluster
