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
  const std::string json = R"({"local_root":"/srv/data:x","n":1})";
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
  for (const auto& c : std::vector<Case>{{"/tasks", "/"},
                                         {"tasks", "/"},
                                         {"/a/b", "/a"},
                                         {"/a/b/", "/a/b"},
                                         {"/a/b/c", "/a/b"}}) {
    EXPECT_EQ(driver_mount_parent(c.path), c.parent) << c.path;
  }
  EXPECT_TRUE(arms_metadata_sync("local-connector"));
  EXPECT_TRUE(arms_metadata_sync("local_connector"));
  for (auto n : {"Local-connector", "local-connector ", "localconnector", ""}) {
    EXPECT_FALSE(arms_metadata_sync(n)) << n;
  }
}

}  // namespace
}  // namespace torvi::profile::cluster
