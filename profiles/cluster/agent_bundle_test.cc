/*
 * Checks write_agent_bundle on a real directory under the system's temporary path: contents and
 * modes of the files, a second write over the first, names that must be refused, and a write that
 * fails halfway. The process id in the path keeps parallel runs apart, and the tree is removed
 * before and after.
 */
#include "profiles/cluster/agent_bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace torvi::profile::cluster {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t mode_of(const fs::path& p) {
  // Zeroed first because the result of stat is not looked at: for a missing path the mode comes
  // out as 0 and the expectation on it fails.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(AgentBundle, WritesReplacesAndRefusesEscapingNames) {
  const fs::path data = fs::temp_directory_path() / ("torvi-bundle-" + std::to_string(::getpid()));
  fs::remove_all(data);
  auto dir = write_agent_bundle(data, "builder", "cert1", "key1", "ca1");
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, data / "agents" / "builder");
  auto again = write_agent_bundle(data, "builder", "cert2", "key2", "ca2");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(slurp(*dir / "agent.pem"), "cert2");
  EXPECT_EQ(slurp(*dir / "agent-key.pem"), "key2");
  EXPECT_EQ(slurp(*dir / "ca.pem"), "ca2");
  EXPECT_EQ(mode_of(*dir / "agent-key.pem"), 0600u);
  EXPECT_EQ(mode_of(*dir), 0700u);
  // A count of exactly three shows that replacing the bundle left no extra file beside the new
  // ones.
  std::size_t files = 0;
  for (auto& e : fs::directory_iterator(*dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 3u);

  for (const char* bad : {"../x", "a/b", ".", "..", "", "/abs"}) {
    auto r = write_agent_bundle(data, bad, "c", "k", "a");
    EXPECT_FALSE(r) << bad;
  }
  EXPECT_FALSE(fs::exists(data / "x"));
  EXPECT_FALSE(fs::exists(data / "agents" / "a"));

  // A failed write names the file; earlier files of the call stay.
  fs::create_directories(data / "agents" / "stuck" / "agent-key.pem");
  // The directory at agent-key.pem blocks the second file, while agent.pem has been written by
  // then.
  auto stuck = write_agent_bundle(data, "stuck", "c", "k", "a");
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(stuck.error().starts_with("write " + (data / "agents" / "stuck").string() +
                                        "/agent-key.pem: "))
      << stuck.error();
  EXPECT_EQ(slurp(data / "agents" / "stuck" / "agent.pem"), "c");
  fs::remove_all(data);
}

}  // namespace
}  // namespace torvi::profile::cluster
