/*
 * Exercises the topology parsing and both guard passes through their public functions, feeding
 * them flag values as a command line would supply them. Results are checked on three sides: the
 * returned value or refusal text, the lines captured from the log, and, for the second pass, a
 * directory tree compared before and after. Refusals are matched mostly by their opening words.
 */
#include "profiles/cluster/topology_guards.h"

#include <fstream>

#include <gtest/gtest.h>

#include "profiles/cluster/boot_testutil.h"

namespace torvi::profile::cluster {
namespace {

using testing::TargetCapture;

CommonArgs declaring(std::vector<std::string> init, std::vector<std::string> mounts) {
  CommonArgs a;
  a.cluster_init = std::move(init);
  a.cluster_init_mount = std::move(mounts);
  return a;
}

TEST(TopologyGuards, DeclaredZonesAndIds) {
  const auto one = parse_declared_topology(declaring({"a,b"}, {}));
  const auto two = parse_declared_topology(declaring({"a", "b"}, {}));
  EXPECT_EQ(one.zones, two.zones);
  EXPECT_EQ(one.zones, (std::vector<std::string>{"a", "b"}));
  const auto t = parse_declared_topology(
      declaring({"zz"}, {"/y=yy,/r=root", "/c=__control__,/a=aa"}));
  // Mounts come in path order, /a, /c, /r, /y, not flag order. /c and /r drop out for their
  // reserved zones, leaving aa and yy after the declared zz.
  EXPECT_EQ(declared_zone_ids(t), (std::vector<std::string>{"zz", "aa", "yy"}));
  EXPECT_TRUE(has_declared_topology(t));
  EXPECT_FALSE(has_declared_topology(parse_declared_topology(declaring({}, {""}))));
  EXPECT_TRUE(peers_non_empty(" ,a"));
  EXPECT_FALSE(peers_non_empty(" , ,"));
  EXPECT_FALSE(peers_non_empty(""));
}

TEST(TopologyGuards, FirstPassZoneIds) {
  TargetCapture cap({"torvi_cluster"});
  const auto t = parse_declared_topology(declaring({"good-zone", "Bad_Zone"}, {"/m=root"}));
  // good-zone passes first, so the refusal must name the second id, Bad_Zone.
  auto fresh = validate_declared_zone_ids(t, false);
  ASSERT_FALSE(fresh);
  EXPECT_TRUE(fresh.error().message.starts_with(
      "declared zone id Bad_Zone (--cluster-init / --cluster-init-mount) is not valid: "))
      << fresh.error().message;
  EXPECT_NE(fresh.error().message.find(
                ".\n                       The id becomes the first path segment of everything in "
                "the zone and cannot                      be changed afterwards"),
            std::string::npos);
  EXPECT_TRUE(fresh.error().message.ends_with("layer. Choose a conforming id now."));
  // The same topology is accepted once state exists. The counts of 1 below also show that the
  // refused call above logged no such warning.
  EXPECT_TRUE(validate_declared_zone_ids(t, true));
  EXPECT_EQ(cap.count("declared zone id does not satisfy the zone-id format; kept because this "
                      "                     node already has persisted state."),
            1);
  EXPECT_EQ(cap.count("zone=Bad_Zone"), 1);
}

TEST(TopologyGuards, SecondPassRefusalsLeaveTheDataDirectoryAlone) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path / "tls");
  std::ofstream(dir.path / ".node_id") << "12345678";
  // Taken after the setup writes, so those files belong to the baseline.
  const auto before = testing::snapshot_tree(dir.path);

  struct Case {
    std::vector<std::string> init, mounts;
    bool peers, has_root;
    std::vector<std::string> identity_peers;
    std::string want;  // "" accepted, else the start of the refusal
  };
  // Rows pair a refusal with a near twin that passes: the same founder and peers with a root
  // present, a blank mount beside an unparsable one, and identity peers with and without a root.
  const std::vector<Case> cases = {
      {{"shared"}, {}, true, false, {}, std::string(kFounderJoinerText)},
      {{"shared"}, {}, true, true, {}, ""},
      {{}, {"/s=shared"}, true, false, {}, std::string(kFounderJoinerText)},
      {{}, {}, true, false, {"b:1"}, ""},
      {{}, {"bad"}, false, false, {}, std::string(kEmptyMountsText)},
      {{}, {""}, false, false, {}, ""},
      {{"a", "b"}, {}, false, false, {"x:1", "y:2"},
       "split-brain guard: --cluster-init is set (zones=[\"a\", \"b\"]) but identity.json "
       "already lists peers=[\"x:1\", \"y:2\"].  Founding a SOLO zone"},
      {{"a"}, {}, false, true, {"x:1"}, ""},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps lines logged by earlier rows out of the count below.
    TargetCapture cap({"torvi_cluster"});
    auto r = check_declared_topology_guards(parse_declared_topology(declaring(c.init, c.mounts)),
                                            c.peers, c.has_root, c.identity_peers);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message.starts_with(c.want)) << r.error().message;
    }
    // The dropped entry must be logged even though the call ends in a refusal, since the refusal
    // text refers to that line.
    if (!c.mounts.empty() && c.mounts[0] == "bad") {
      EXPECT_EQ(cap.count("error cluster-init mount entry dropped at parse raw=bad"), 1);
    }
  }
  EXPECT_EQ(testing::snapshot_tree(dir.path), before);
  EXPECT_TRUE(std::string(kFounderJoinerText).find("(b) JOINER  — keep --peers") !=
              std::string::npos);
}

}  // namespace
}  // namespace torvi::profile::cluster
