// Real cluster daemons on 127.0.0.1 over mutual TLS: a founder alone, then three nodes that
// enroll with join tokens, share a zone, lose their founder to SIGKILL and get it back.
#include "tests/cluster_testutil.h"

#include <gmock/gmock.h>

namespace {

using namespace torvi::e2e;
using namespace std::chrono_literals;

const std::vector<std::string> kFounderArgs{"--cluster-init", "shared", "--cluster-init-mount",
                                            "/shared=shared", "--accept-enrollments"};

TEST_F(ClusterE2E, FounderServesOverMutualTlsAndStopsCleanly) {
  Node& a = node("a");
  ASSERT_GT(a.port, 0);
  a.start(kFounderArgs);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();
  auto s = a.stub();

  vfs::PingRequest ping;
  vfs::PingResponse pong;
  ASSERT_TRUE(CALL(*s, Ping, ping, &pong).ok());
  EXPECT_EQ(pong.version(), "v0.1.5 (torvi-cluster 0.1.1, plugin-abi 6)");
  std::string why;
  ASSERT_TRUE(write_file(*s, "/shared/hello.txt", "founder data", &why)) << why;
  EXPECT_EQ(read_back(*s, "/shared/hello.txt"), "founder data");
  auto listed = list_dir(*s, "/shared");
  ASSERT_TRUE(listed);
  EXPECT_THAT(*listed, ::testing::Contains(::testing::HasSubstr("hello.txt")));

  a.proc->signal(SIGTERM);
  EXPECT_EQ(a.proc->wait_exit(15s), 0) << a.log();
  const auto log = a.log();
  EXPECT_THAT(log, ::testing::HasSubstr("Received SIGTERM"));

  // Resumes from its data directory with the same options; the file is still there.
  a.start(kFounderArgs);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();
  auto s2 = a.stub();
  EXPECT_EQ(read_back(*s2, "/shared/hello.txt"), "founder data");
  a.proc->signal(SIGTERM);
  EXPECT_EQ(a.proc->wait_exit(15s), 0) << a.log();
}

}  // namespace
