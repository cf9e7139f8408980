/*
 * Checks the id file against a real temporary directory: minting, reading back, malformed
 * contents, leftovers of an interrupted write and paths that cannot be read. Error cases compare
 * the full text and also check that nothing on disk was repaired or added.
 */
#include "raft/node_id.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "raft/transport/certgen_testutil.h"

namespace torvi::raft {
namespace {

namespace fs = std::filesystem;
using transport::testutil::TempDir;
using transport::testutil::read;
using transport::testutil::write;

TEST(NodeId, MintedOnceThenReadBackThroughTheSameFile) {
  TempDir t;
  // Several missing levels, so minting has to create the whole chain before it can write the file.
  const fs::path dir = t.path / "missing" / "parents" / "data";
  auto first = read_or_mint_node_id(dir);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_NE(*first, 0u);
  const std::string bytes = read(dir / ".node_id");
  ASSERT_EQ(bytes.size(), 8u);
  std::uint64_t on_disk = 0;
  for (char c : bytes) on_disk = (on_disk << 8) | static_cast<std::uint8_t>(c);
  EXPECT_EQ(on_disk, *first);  // big-endian
  EXPECT_FALSE(fs::exists(dir / ".node_id.tmp"));
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Only the owner may enter the directory, whatever the permissions of its parents.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto mtime = fs::last_write_time(dir / ".node_id");
  auto second = read_or_mint_node_id(dir);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(*second, *first);
  // An unchanged modification time shows that the second call only read the file; comparing ids
  // alone would not reveal a rewrite of the same bytes.
  EXPECT_EQ(fs::last_write_time(dir / ".node_id"), mtime);
  // Another directory gets another id.
  auto other = read_or_mint_node_id(t.path / "other");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, *first);
}

TEST(NodeId, FileContents) {
  struct Case {
    std::string name;
    std::string content;
    std::string error;  // "{}" stands for the file's path
    std::uint64_t id = 0;
  };
  // The length is checked before the value, so an empty file fails for its size and eight zero
  // bytes fail for the reserved id. The two good cases pin byte order (01 02 at the end is 1 * 256
  // + 2 = 258) and bytes with the top bit set.
  const std::vector<Case> cases = {
      {"seven bytes", std::string(7, '\x01'), "node id file '{}' is not 8 bytes"},
      {"nine bytes", std::string(9, '\x01'), "node id file '{}' is not 8 bytes"},
      {"empty", "", "node id file '{}' is not 8 bytes"},
      {"zero", std::string(8, '\0'),
       "node id file '{}' contains 0, which the consensus layer reserves for no node; wipe the "
       "data directory (<TORVI_DATA_DIR>) and retry"},
      {"258", std::string("\0\0\0\0\0\0\x01\x02", 8), "", 258},
      {"all ones", std::string(8, '\xff'), "", ~std::uint64_t{0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path file = t.path / ".node_id";
    write(file, c.content);
    auto got = read_or_mint_node_id(t.path);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.id);
    } else {
      std::string want = c.error;
      want.replace(want.find("{}"), 2, file.string());
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), want);
    }
    EXPECT_EQ(read(file), c.content);  // never repaired
    EXPECT_FALSE(fs::exists(t.path / ".node_id.tmp"));
  }
}

// A temporary alone does not count as an id: the call mints, replaces the longer leftover and ends
// with exactly 8 bytes.
TEST(NodeId, LeftoverTemporaryIsOverwritten) {
  TempDir t;
  write(t.path / ".node_id.tmp", "leftover from a crash, longer than eight bytes");
  auto id = read_or_mint_node_id(t.path);
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_EQ(read(t.path / ".node_id").size(), 8u);
  EXPECT_FALSE(fs::exists(t.path / ".node_id.tmp"));
  EXPECT_EQ(read_or_mint_node_id(t.path).value(), *id);
}

// A directory in the file's place makes the read fail with something other than "no such file", so
// minting must not start.
TEST(NodeId, UnreadableFileFailsWithoutMinting) {
  TempDir t;
  fs::create_directory(t.path / ".node_id");
  auto got = read_or_mint_node_id(t.path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "read node id '" + (t.path / ".node_id").string() + "': Is a directory");
  EXPECT_TRUE(fs::is_directory(t.path / ".node_id"));
  EXPECT_FALSE(fs::exists(t.path / ".node_id.tmp"));
}

// The lookup runs through a regular file and gives "Not a directory", so the error comes from the
// read step and creation is not attempted.
TEST(NodeId, DataDirectoryThatIsAFileFailsToBeCreated) {
  TempDir t;
  write(t.path / "blocker", "x");
  auto got = read_or_mint_node_id(t.path / "blocker" / "data");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "read node id '" + (t.path / "blocker" / "data" / ".node_id").string() +
                             "': Not a directory");
}

}  // namespace
}  // namespace torvi::raft
