/*
 * Checks the parsing of --mount-driver values, the two small path and driver-name helpers, and the
 * mount loop against a real kernel object. The first two tests are tables of inputs and exact
 * results. The last drives the loop with a zone lookup that always says no, so it covers the skip
 * and the error paths but no successful mount.
 */
#include "profiles/cluster/mount_driver.h"

#include <gtest/gtest.h>

namespace torvi::profile::cluster {
namespace {

TEST(MountDriver, Parse) {
  struct Case {
    std::string value;
    MountDriverSpec want;
    std::string error;
  };
  // Holds colons inside the JSON and inside a string value, so a parser that cut at more than the
  // first three would fail the first case.
  const std::string json = R"({"local_root":"/srv/data:x","n":1})";
  // An empty `error` marks a case that must parse into `want`; otherwise the whole error text is
  // compared. The refusals follow the parser's order of checks: missing parts, empty parts, a path
  // without a leading '/', then the bare root.
  for (const auto& c : std::vector<Case>{
           {"drv:z1:/tasks:" + json, {"drv", "z1", "/tasks", json}, ""},
           {"  drv : z1 :  /a/b/ : {} ", {"drv", "z1", "/a/b/", "{}"}, ""},
           {"drv", {}, "--mount-driver: missing zone in 'drv'"},
           {"drv:z", {}, "--mount-driver: missing vfs-path in 'drv:z'"},
           {"drv:z:/p", {}, "--mount-driver: missing config-json in 'drv:z:/p'"},
           {"drv:z:/p:",
            {},
            "--mount-driver: name / zone / vfs-path / config-json must all be non-empty in "
            "'drv:z:/p:'"},
           {" :z:/p:{}",
            {},
            "--mount-driver: name / zone / vfs-path / config-json must all be non-empty in "
            "' :z:/p:{}'"},
           {"drv:z: p :{}",
            {},
            "--mount-driver: vfs-path must start with '/' in 'drv:z: p :{}' (got 'p')"},
           {"drv:z:/:{}",
            {},
            "--mount-driver: vfs-path '/' is reserved for the boot-time PathLocalBackend mount.  "
            "Operator-defined driver mounts must use a non-root path (e.g. '/tasks', "
            "'/external/blobs')."},
       }) {
    auto r = parse_mount_driver_spec(c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.value << ": " << r.error();
      EXPECT_EQ(*r, c.want) << c.value;
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(MountDriver, ParentPathAndMetadataSync) {
  struct Case {
    std::string path, parent;
  };
  // "tasks" has no slash and "/tasks" only a leading one, and both fall back to "/".
  for (const auto& c : std::vector<Case>{{"/tasks", "/"},
                                         {"tasks", "/"},
                                         {"/a/b", "/a"},
                                         {"/a/b/", "/a/b"},
                                         {"/a/b/c", "/a/b"}}) {
    EXPECT_EQ(driver_mount_parent(c.path), c.parent) << c.path;
  }
  EXPECT_TRUE(arms_metadata_sync("local-connector"));
  EXPECT_TRUE(arms_metadata_sync("local_connector"));
  // The comparison is exact: case, a trailing blank or a missing separator makes another name.
  for (auto n : {"Local-connector", "local-connector ", "localconnector", ""}) {
    EXPECT_FALSE(arms_metadata_sync(n)) << n;
  }
}

}  // namespace
}  // namespace torvi::profile::cluster

#include "kernel/kernel/kernel.h"
#include "profiles/cluster/boot_testutil.h"

namespace torvi::profile::cluster {
namespace {

TEST(MountDriver, SkipsZonesNotHereAndStopsAtTheFirstFailure) {
  auto kernel = kernel::Kernel::create();
  testing::TargetCapture cap({"torvi_cluster"});
  std::vector<std::string> asked;
  // Records the zones it is asked about and hosts none of them, which shows both that a skip
  // happened and in which order.
  auto has_zone = [&](const std::string& z) {
    asked.push_back(z);
    return false;
  };
  // Skipping all values still counts as success.
  ASSERT_TRUE(mount_driver_values(*kernel, {"drv:far:/x:{}", "drv2:far2:/y:{}"}, has_zone));
  EXPECT_EQ(asked, (std::vector<std::string>{"far", "far2"}));
  EXPECT_EQ(cap.count("skipping --mount-driver: target zone not loaded on this node"), 2);

  // The first value is skipped and the second reached, so the failure comes from the parse of
  // "broken".
  auto parse = mount_driver_values(*kernel, {"drv:far:/x:{}", "broken"}, has_zone);
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error(), "--mount-driver parse error: --mount-driver: missing zone in 'broken'");

  // "root" is never skipped, even before any zone is known: the driver must exist.
  asked.clear();
  auto missing = mount_driver_values(*kernel, {"nodrv:root:/x:{}"}, has_zone);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(asked.empty());
  // The middle of the text comes from the kernel, so only the parts written by the mount loop are
  // compared.
  EXPECT_TRUE(missing.error().starts_with("make_driver(nodrv, …): ")) << missing.error();
  EXPECT_TRUE(missing.error().ends_with(" (is the dylib in --plugin-dir and was it loaded?)"));
}

}  // namespace
}  // namespace torvi::profile::cluster
