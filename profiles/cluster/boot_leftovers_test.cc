/*
 * Plays a table of boots against a temporary directory. Each row notes three paths, creates them
 * as a boot would, sets the flags and lets the scope end, so that the destructor acts before the
 * disk is compared with the row.
 */
#include "profiles/cluster/boot_leftovers.h"

#include <gtest/gtest.h>

#include <fstream>

#include "profiles/cluster/boot_testutil.h"

namespace torvi::profile::cluster {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the file is complete at once.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(BootLeftovers, AFailedBootTakesBackOnlyWhatItCreated) {
  struct Case {
    const char* name;
    bool data_dir_before;
    bool armed;
    bool disarmed;
    bool data_dir_after;
    // Stands for both created files; the store file is checked against it too.
    bool lock_after;
    bool kept_after;
  };
  const Case cases[] = {
      {"fresh directory, failed boot: nothing left", false, true, false, false, false, false},
      {"existing directory, failed boot: the new files go, the old stay", true, true, false, true, false, true},
      {"a boot that never held the directory takes nothing", false, false, false, true, true, false},
      {"a boot that got through keeps everything", false, true, true, true, true, false},
  };
  for (const auto& c : cases) {
    testing::TempDir tmp;
    const fs::path data = tmp.path / "data";
    if (c.data_dir_before) {
      fs::create_directories(data);
      touch(data / "kept");
    }
    {
      // Built before anything is created, so the two files count as absent in every row, and the
      // directory in the rows that did not make it first.
      BootLeftovers noted({data, data / "daemon.lock", data / "metastore.vesk"});
      fs::create_directories(data);
      touch(data / "daemon.lock");
      touch(data / "metastore.vesk");
      if (c.armed) noted.arm();
      if (c.disarmed) noted.disarm();
    }
    EXPECT_EQ(fs::exists(data), c.data_dir_after) << c.name;
    EXPECT_EQ(fs::exists(data / "daemon.lock"), c.lock_after) << c.name;
    EXPECT_EQ(fs::exists(data / "metastore.vesk"), c.lock_after) << c.name;
    EXPECT_EQ(fs::exists(data / "kept"), c.kept_after) << c.name;
  }
}

}  // namespace
}  // namespace torvi::profile::cluster
