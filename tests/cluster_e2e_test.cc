// Real cluster daemons on 127.0.0.1 over mutual TLS: a founder alone, then three nodes that
// enroll with join tokens, share a zone, lose their founder to SIGKILL and get it back.
#include "tests/cluster_testutil.h"
#include "raft/storage/closed_file_testutil.h"

#include <gmock/gmock.h>

#include <atomic>
#include <mutex>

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
  EXPECT_EQ(a.proc->wait_exit(30s), 0) << a.log();
  const auto log = a.log();
  EXPECT_THAT(log, ::testing::HasSubstr("Received SIGTERM"));

  // Resumes from its data directory with the same options; the file is still there.
  a.start(kFounderArgs);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();
  auto s2 = a.stub();
  EXPECT_EQ(read_back(*s2, "/shared/hello.txt"), "founder data");
  a.proc->signal(SIGTERM);
  EXPECT_EQ(a.proc->wait_exit(30s), 0) << a.log();
}

// Retries a read until it gives `want` or `limit` passes: replicas apply a write a little later.
::testing::AssertionResult reads_back(const Node& n, const std::string& path, const std::string& want,
                                      std::chrono::seconds limit = 30s) {
  const auto end = Clock::now() + limit;
  std::string why;
  while (Clock::now() < end) {
    auto s = n.stub();
    auto got = read_back(*s, path, 5s, &why);
    if (got == want) return ::testing::AssertionSuccess();
    if (got) why = "other content (" + std::to_string(got->size()) + " bytes): " + got->substr(0, 80);
    std::this_thread::sleep_for(100ms);
  }
  return ::testing::AssertionFailure() << n.name << " reads " << path << ": " << why;
}

// The password part of a join token ("T01" + 64 hex digits + "::server:...").
std::string token_password(const std::string& token) { return token.size() > 67 ? token.substr(3, 64) : token; }

TEST_F(ClusterE2E, ThreeNodesShareAZoneAndSurviveTheFounderBeingKilled) {
  Node& a = node("a");
  Node& b = node("b");
  Node& c = node("c");
  ASSERT_GT(a.port, 0);
  ASSERT_GT(b.port, 0);
  ASSERT_GT(c.port, 0);
  a.start(kFounderArgs);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();

  const std::string token_b = mint_token(a);
  const std::string token_c = mint_token(a);
  ASSERT_EQ(token_b.rfind("T01", 0), 0u) << token_b;
  ASSERT_NE(token_b, token_c);
  b.start({"--peers", a.addr(), "--token", token_b});
  c.start({"--peers", a.addr(), "--token", token_c});
  ASSERT_TRUE(b.wait_ready(90s)) << b.log();
  ASSERT_TRUE(c.wait_ready(90s)) << c.log();
  for (Node* n : {&a, &b, &c}) {
    auto s = n->stub();
    EXPECT_TRUE(list_dir(*s, "/shared")) << n->name;
  }

  // Written through one node, read back byte for byte through the others.
  std::string binary(4096, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7 + 3);
  struct Case {
    Node* writer;
    std::string path;
    std::string content;
  };
  const std::vector<Case> cases{{&a, "/shared/from-a.txt", "written through the founder"},
                                {&a, "/shared/from-a.bin", binary},
                                {&b, "/shared/from-b.txt", "written through a joiner"}};
  for (const auto& k : cases) {
    std::string why;
    ASSERT_TRUE(write_file_within(*k.writer, k.path, k.content, &why)) << k.writer->name << " " << k.path << ": " << why;
    for (Node* n : {&a, &b, &c}) ASSERT_TRUE(reads_back(*n, k.path, k.content));
  }

  // A writer keeps writing through B; only acknowledged writes count.
  std::mutex mu;
  std::vector<std::pair<std::string, Clock::time_point>> acked;
  std::atomic<bool> stop{false};
  std::string last_refusal;
  std::thread writer([&] {
    auto s = b.stub();
    for (int i = 0; !stop.load(); ++i) {
      const std::string path = "/shared/w-" + std::to_string(i) + ".txt";
      std::string why;
      if (write_file(*s, path, "payload " + std::to_string(i), &why, 3s)) {
        std::lock_guard lock(mu);
        acked.emplace_back(path, Clock::now());
      } else {
        {
          std::lock_guard lock(mu);
          last_refusal = path + ": " + why;
        }
        std::this_thread::sleep_for(100ms);
      }
    }
  });
  auto acked_count = [&] {
    std::lock_guard lock(mu);
    return acked.size();
  };
  auto acked_after = [&](Clock::time_point t) {
    std::lock_guard lock(mu);
    return std::count_if(acked.begin(), acked.end(), [&](const auto& e) { return e.second > t; });
  };
  const auto warm_end = Clock::now() + 30s;
  while (acked_count() < 3 && Clock::now() < warm_end) std::this_thread::sleep_for(50ms);
  if (acked_count() < 3) {
    stop.store(true);
    writer.join();
    FAIL() << "writes through B were not acknowledged; last refusal: " << last_refusal << "\n" << b.log();
  }

  a.proc->signal(SIGKILL);
  ASSERT_TRUE(a.proc->wait_exit(10s));
  const auto killed = Clock::now();
  const auto recover_end = killed + 60s;
  while (acked_after(killed) < 3 && Clock::now() < recover_end) std::this_thread::sleep_for(100ms);
  EXPECT_GE(acked_after(killed), 3) << "writes through B did not resume without the founder\n" << b.log();
  stop.store(true);
  writer.join();

  std::vector<std::string> written;
  {
    std::lock_guard lock(mu);
    for (const auto& [path, _] : acked) written.push_back(path);
  }
  // Content lives on its writer: B is alive, so C reads all of B's files now.
  for (std::size_t i = 0; i < written.size(); ++i) {
    const std::string want = "payload " + written[i].substr(10, written[i].size() - 14);
    EXPECT_TRUE(reads_back(c, written[i], want)) << "C " << written[i];
  }

  // A comes back with the same options and resumes; everything reads back everywhere.
  a.start(kFounderArgs);
  ASSERT_TRUE(a.wait_ready(90s)) << a.log();
  for (const auto& k : cases) {
    for (Node* n : {&a, &b, &c}) EXPECT_TRUE(reads_back(*n, k.path, k.content)) << n->name << " " << k.path;
  }
  for (const auto& path : written) {
    const std::string want = "payload " + path.substr(10, path.size() - 14);
    for (Node* n : {&a, &b, &c}) EXPECT_TRUE(reads_back(*n, path, want)) << n->name << " " << path;
  }
  {
    // Right after its restart A may still be learning where its peers are: list within a bound.
    auto s = a.stub();
    std::optional<std::vector<std::string>> listed;
    for (const auto end = Clock::now() + 30s; Clock::now() < end;) {
      listed = list_dir(*s, "/shared");
      if (listed && listed->size() >= written.size()) break;
      std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(listed) << a.log();
    for (const auto& path : written) {
      const auto name = path.substr(8);
      EXPECT_THAT(*listed, ::testing::Contains(::testing::HasSubstr(name))) << path;
    }
  }

  for (Node* n : {&a, &b, &c}) n->proc->signal(SIGTERM);
  for (Node* n : {&a, &b, &c}) EXPECT_EQ(n->proc->wait_exit(30s), 0) << n->name << "\n" << n->log();
  // Each node closed every database it had open (its metastore, each zone's log and state): no
  // in-use mark is left, and each opens from its recorded allocator state without a repair.
  for (Node* n : {&a, &b, &c}) {
    const auto files = node_database_files(n->data());
    EXPECT_GE(files.size(), 7u) << n->name;  // the metastore and two files per zone held
    for (const auto& f : files) {
      const std::string name = n->name + ": " + fs::relative(f, n->data()).string();
      EXPECT_FALSE(in_use_mark_set(f)) << name;
      EXPECT_EQ(torvi::testutil::reopen_failure(f), "") << name;
    }
  }
  for (Node* n : {&a, &b, &c}) {
    const auto log = n->log();
    for (const auto& t : {token_b, token_c}) {
      EXPECT_EQ(log.find(token_password(t)), std::string::npos) << n->name << " logs a token";
    }
  }
}

// An agent certificate minted offline on the stopped founder works through a joiner until the
// founder revokes it; the joiner then refuses it within two revocation-list periods (10 s each).
TEST_F(ClusterE2E, ARevokedAgentIsRefusedByAJoinerWithinTwoCrlPeriods) {
  ASSERT_NO_FATAL_FAILURE(start_founder_and_joiner(kFounderArgs));
  Node& a = node("a");
  Node& b = node("b");

  a.proc->signal(SIGTERM);
  ASSERT_EQ(a.proc->wait_exit(30s), 0) << a.log();
  std::string err;
  auto minted =
      run_tool(a.home, on(a, {"auth", "mint", "--subject-type", "agent", "--subject-id", "rover"}), 60s, 0, &err);
  ASSERT_TRUE(minted) << err;
  const fs::path bundle = a.data() / "agents" / "rover";
  ASSERT_TRUE(fs::exists(bundle / "agent.pem")) << err;
  a.start(kFounderArgs);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();

  const auto agent = [&] { return ping_as(b, b.tls() / "ca.pem", bundle / "agent.pem", bundle / "agent-key.pem"); };
  {
    const auto end = Clock::now() + 30s;
    ::grpc::StatusCode code = agent();
    while (code != ::grpc::StatusCode::OK && Clock::now() < end) {
      std::this_thread::sleep_for(200ms);
      code = agent();
    }
    ASSERT_EQ(code, ::grpc::StatusCode::OK) << b.log();
  }

  auto revoked = run_tool(a.home, on(a, {"auth", "revoke", "--agent", "rover"}), 60s, 0, &err);
  ASSERT_TRUE(revoked) << err;
  const auto since = Clock::now();
  ::grpc::StatusCode code = agent();
  while (code != ::grpc::StatusCode::UNAUTHENTICATED && Clock::now() < since + 25s) {
    std::this_thread::sleep_for(200ms);
    code = agent();
  }
  EXPECT_EQ(code, ::grpc::StatusCode::UNAUTHENTICATED) << b.log();
  // The node's own certificate still passes.
  EXPECT_EQ(ping_as(b, b.tls() / "ca.pem", b.tls() / "node.pem", b.tls() / "node-key.pem"),
            ::grpc::StatusCode::OK);

  for (Node* n : {&a, &b}) n->proc->signal(SIGTERM);
  for (Node* n : {&a, &b}) EXPECT_EQ(n->proc->wait_exit(30s), 0) << n->name;
}

}  // namespace
