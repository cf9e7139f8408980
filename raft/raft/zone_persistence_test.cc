/*
 * Runs the zone directory functions against real temporary directories and checks both the
 * returned results and what is left on disk. The tests cover the armed and disarmed life of a
 * record, tombstones, refused ids and the base listing. Log messages are counted where a warning
 * must appear exactly once, so changing those texts breaks tests here.
 */
#include "raft/raft/zone_persistence.h"

#include <gtest/gtest.h>

#include "raft/raft/log_capture_testutil.h"
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "raft/transport/certgen_testutil.h"

namespace torvi::raft {
namespace {

namespace fs = std::filesystem;
using transport::testutil::TempDir;
using transport::testutil::write;

using testing::LogCapture;

// Everything below `dir`, for "nothing was created" checks.
std::vector<std::string> tree(const fs::path& dir) {
  // Paths are relative and sorted because the iteration order is unspecified, so two snapshots can
  // be compared directly. File contents are not part of the snapshot.
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ZoneDirs, CreateOpenDestroy) {
  TempDir t;
  const fs::path base = t.path / "data" / "zones";  // missing parents are created
  auto rec = ZonePersistence::create(base, "alpha");
  ASSERT_TRUE(rec.has_value()) << rec.error().message;
  EXPECT_TRUE(rec->armed());
  EXPECT_EQ(rec->zone_path(), base / "alpha");
  EXPECT_EQ(rec->tombstone_path(), base / "alpha" / ".removed");
  struct stat st{};
  ASSERT_EQ(::stat((base / "alpha").c_str(), &st), 0);
  // Masks off the file-type bits and keeps the permissions: owner only, nothing for group or
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Needed before the assignment below: open would find the directory, then the move assignment
  // would release the still armed old record and delete it.
  rec->disarm();
  rec = ZonePersistence::open(base, "alpha");  // the disarmed one goes without touching the dir
  ASSERT_TRUE(rec.has_value());
  EXPECT_FALSE(rec->armed());
  EXPECT_TRUE(fs::is_directory(base / "alpha"));

  auto again = ZonePersistence::create(base, "alpha");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, std::errc::file_exists);
  EXPECT_EQ(again.error().message,
            "Zone dir '" + (base / "alpha").string() + "' already exists — caller must use open()");

  // A plain file in the zone's place blocks create just as a directory does, and must survive the
  // refusal.
  write(base / "plain", "x");
  auto on_file = ZonePersistence::create(base, "plain");
  ASSERT_FALSE(on_file.has_value());
  EXPECT_EQ(on_file.error().code, std::errc::file_exists);
  EXPECT_TRUE(fs::is_regular_file(base / "plain"));

  auto missing = ZonePersistence::open(base, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.error().message, "Zone dir '" + (base / "nope").string() + "' does not exist");

  // Gives the directory nested contents, so destroy has to remove a whole tree and not just an
  // empty directory.
  fs::create_directories(base / "alpha" / "raft");
  write(base / "alpha" / "raft" / "raft.vesk", "log");
  ASSERT_TRUE(ZonePersistence::destroy(std::move(*rec)).has_value());
  EXPECT_FALSE(fs::exists(base / "alpha"));
  // Already gone is success.
  auto gone = ZonePersistence::create(base, "beta").value();
  // The directory vanishes behind a record that is still armed. destroy disarms it, and remove_all
  // treats the missing path as nothing to remove.
  fs::remove_all(base / "beta");
  EXPECT_TRUE(ZonePersistence::destroy(std::move(gone)).has_value());
}

TEST(ZoneDirs, ArmedRecordRollsBackOnceAndDestroyNeverFollowsLinks) {
  TempDir t;
  {
    // Declared outside the inner block so that it is still capturing when the records there are
    // destroyed.
    LogCapture log;
    {
      auto rec = ZonePersistence::create(t.path, "alpha").value();
      write(rec.zone_path() / "sm", "partial");
      // moved is destroyed first and rolls back; rec follows, disarmed by the move, and stays
      // silent. That makes one warning, not two.
      ZonePersistence moved = std::move(rec);  // the moved-from record owns nothing
    }
    EXPECT_FALSE(fs::exists(t.path / "alpha"));
    EXPECT_EQ(log.count("ZonePersistence dropped while armed — rolled back partial zone dir"), 1);
  }
  // A link in the zone's place: unlinked, its target untouched.
  fs::create_directory(t.path / "target");
  write(t.path / "target" / "keep", "k");
  fs::create_directory_symlink(t.path / "target", t.path / "gamma");
  auto rec = ZonePersistence::open(t.path, "gamma").value();
  ASSERT_TRUE(ZonePersistence::destroy(std::move(rec)).has_value());
  // Asks about the link itself: a plain exists() follows links and would also say false for a link
  // left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.path / "gamma")));
  EXPECT_TRUE(fs::exists(t.path / "target" / "keep"));
}

TEST(ZoneDirs, Tombstones) {
  TempDir t;
  auto rec = ZonePersistence::create(t.path, "alpha").value();
  // Lets the tombstone steps run on a registered zone, and keeps the destructor from rolling back
  // at the end of the test.
  rec.disarm();
  EXPECT_FALSE(ZonePersistence::has_tombstone(t.path, "alpha"));
  ASSERT_TRUE(rec.write_tombstone().has_value());
  EXPECT_TRUE(ZonePersistence::has_tombstone(t.path, "alpha"));
  // The file's presence is the whole signal, so it has no contents.
  EXPECT_EQ(fs::file_size(t.path / "alpha" / ".removed"), 0u);
  fs::create_directories(t.path / "beta" / ".removed");  // any file type counts
  EXPECT_TRUE(ZonePersistence::has_tombstone(t.path, "beta"));
  EXPECT_FALSE(ZonePersistence::has_tombstone(t.path, "missing"));

  fs::create_directories(t.path / "alpha" / "raft");
  write(t.path / "alpha" / "raft" / "raft.vesk", "log");
  write(t.path / "alpha" / "sm", "sm");
  ASSERT_TRUE(ZonePersistence::cleanup_tombstoned(t.path, "alpha").has_value());
  EXPECT_FALSE(fs::exists(t.path / "alpha"));
  // A second cleanup finds nothing and still succeeds, as a restart after a finished cleanup
  // requires.
  EXPECT_TRUE(ZonePersistence::cleanup_tombstoned(t.path, "alpha").has_value());
}

TEST(ZoneDirs, InvalidIdsNeverFormAPath) {
  TempDir t;
  const fs::path base = t.path / "data";
  fs::create_directories(base);
  // Sits exactly where "../x" would lead from base, so an id that escaped would hit a real file.
  write(t.path / "x", "outside");
  // With a raft entry on disk, is_persisted_zone could answer true for "ab"; its false must
  // therefore come from the id rule, not from a missing directory.
  fs::create_directories(base / "ab" / "raft");  // a name the rule refuses
  const auto before = tree(t.path);
  for (std::string id : {"../x", "", "ab", "a/b", ".", "..", "A-b", "-ab"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(check_zone_id(id).has_value());
    auto c = ZonePersistence::create(base, id);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().code, std::errc::invalid_argument);
    // Both errors carry the validator's text; the transport error only adds its prefix.
    EXPECT_EQ("connection error: " + c.error().message, check_zone_id(id).error().to_string());
    EXPECT_FALSE(ZonePersistence::open(base, id).has_value());
    EXPECT_FALSE(ZonePersistence::has_tombstone(base, id));
    EXPECT_FALSE(ZonePersistence::cleanup_tombstoned(base, id).has_value());
    EXPECT_FALSE(is_persisted_zone(base, id));
  }
  // The snapshot starts at the parent of base, so an entry created or deleted outside base would
  // show up too.
  EXPECT_EQ(tree(t.path), before);
  EXPECT_TRUE(check_zone_id("root").has_value());
  EXPECT_TRUE(check_zone_id("__control__").has_value());
  EXPECT_TRUE(check_zone_id("team-a").has_value());
}

TEST(ZoneDirs, ListingNamesZoneDirectoriesOnly) {
  TempDir t;
  // A base that doesn't exist yet is an empty scan, not an error.
  EXPECT_TRUE(list_zone_dirs(t.path / "missing").value().zones.empty());

  const fs::path base = t.path;
  fs::create_directories(base / "alpha" / "raft");
  fs::create_directories(base / "root" / "raft");
  fs::create_directories(base / "filez");
  write(base / "filez" / "raft", "a raft entry of any type counts");
  fs::create_directories(base / "nolog");                  // no raft entry: listed, the test decides later
  write(base / "plainfile", "x");                          // not a directory
  fs::create_directory_symlink(base / "alpha", base / "linked");  // not followed
  fs::create_directories(base / "Bad_Name" / "raft");      // fails the zone-id rule
  fs::create_directories(base / "fs" / "docs");  // no zone at all (the host directory): no word
  fs::create_directories(base / "gone" / "raft");
  write(base / "gone" / ".removed", "");

  LogCapture log;
  auto scan = list_zone_dirs(base);
  ASSERT_TRUE(scan.has_value());
  auto zones = scan->zones;
  // The listing comes in directory order, which is unspecified, so it is sorted before the
  // comparison.
  std::sort(zones.begin(), zones.end());
  EXPECT_EQ(zones, (std::vector<std::string>{"alpha", "filez", "gone", "nolog", "root"}));
  EXPECT_TRUE(fs::exists(base / "gone" / ".removed"));  // listing changes nothing on disk
  EXPECT_TRUE(fs::exists(base / "Bad_Name" / "raft"));  // skipped, untouched
  // Two names are refused, "Bad_Name" and "fs", but only the first holds a raft entry, so there is
  // one warning.
  EXPECT_EQ(log.count("Skipping a directory whose name is not a zone id"), 1);

  // The persisted-zone test over the listed names: the tombstoned one is deleted.
  std::vector<std::string> persisted;
  for (const auto& z : zones) {
    if (is_persisted_zone(base, z)) persisted.push_back(z);
  }
  // From the five listed names, "nolog" drops out for lack of a raft entry and "gone" for its
  // tombstone. "filez" stays although its raft is a plain file.
  EXPECT_EQ(persisted, (std::vector<std::string>{"alpha", "filez", "root"}));
  EXPECT_FALSE(fs::exists(base / "gone"));
  EXPECT_EQ(log.count("Cleaned up tombstoned zone dir at startup zone=gone"), 1);

  // A base that cannot be listed.
  write(t.path / "afile", "x");
  // stat succeeds on a regular file, so this passes the missing-base shortcut and fails at the
  // open, where O_DIRECTORY refuses it.
  auto bad = list_zone_dirs(t.path / "afile");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "Failed to read base_path " + (t.path / "afile").string() +
                                     ": Not a directory");
}

}  // namespace
}  // namespace torvi::raft
