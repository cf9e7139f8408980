// A file stays readable wherever its writer now listens: rows record the address their writer
// had when it wrote, and the node moves. And `share` and `join` record no address a peer cannot
// dial.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/cluster_testutil.h"

namespace {

using namespace torvi::e2e;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::vector<std::string> kFounderArgs{"--cluster-init", "shared", "--cluster-init-mount",
                                            "/shared=shared", "--accept-enrollments"};

// Reads `path` through `n` until it answers `want` or `limit` passes; the last answer or error.
std::string read_within(const Node& n, const std::string& path, const std::string& want,
                        std::chrono::seconds limit) {
  std::string last;
  for (const auto end = Clock::now() + limit;;) {
    auto s = n.stub();
    std::string why;
    auto got = read_back(*s, path, 10s, &why);
    last = got ? *got : "error: " + why;
    if (got == want || Clock::now() >= end) return last;
    std::this_thread::sleep_for(250ms);
  }
}

// Starts `n` on its data directory as a daemon not told its address: its peers are told the host
// name and the bind port. The host name is "localhost" so that, while the node is there, its peers
// reach it on every machine this runs on.
void start_unadvertised(Node& n, const std::vector<std::string>& extra) {
  std::vector<std::string> argv{"--data-dir",          n.data().string(), "--identity-dir",
                                n.identity().string(), "--bind-addr",     n.addr(),
                                "--hostname",          "localhost"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  ++n.starts;
  n.proc = std::make_unique<Daemon>(
      n.home, argv, std::vector<std::pair<std::string, std::string>>{}, n.log_file());
}

// Files written through c while it ran without --advertise-addr, then c restarted with it at
// another port: their rows still name the address c left. c reads them from its own disk; a and b
// find c at the address the zone knows it by now. Bytes of c's that no row names any more (a
// file overwritten through another node) leave c's disk although their row named c's old address.
TEST_F(ClusterE2E, FilesOfAWriterThatMovedReadBackThroughEveryNode) {
  Node& a = node("a");
  Node& b = node("b");
  Node& c = node("c");
  ASSERT_TRUE(a.port > 0 && b.port > 0 && c.port > 0);
  a.start(kFounderArgs);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();
  const std::string token_b = mint_token(a);
  const std::string token_c = mint_token(a);
  b.start({"--peers", a.addr(), "--token", token_b});
  start_unadvertised(c, {"--peers", a.addr(), "--token", token_c});
  ASSERT_TRUE(b.wait_ready(90s)) << b.log();
  ASSERT_TRUE(c.wait_ready(90s)) << c.log();
  const std::string old_address = "localhost:" + std::to_string(c.port);

  const std::vector<std::pair<std::string, std::string>> files{
      {"/shared/by-c-1.txt", "first file c wrote"},
      {"/shared/by-c-2.txt", "second file c wrote"},
      {"/shared/by-c-3.txt", "third, overwritten later"}};
  for (const auto& [path, content] : files) {
    std::string why;
    ASSERT_TRUE(write_file_within(c, path, content, &why)) << path << ": " << why << "\n"
                                                           << c.log();
  }
  // Each row names c at the address it had; every node holds the rows.
  std::string key_of_3;
  for (Node* n : {&a, &b, &c}) {
    for (const auto& [path, _] : files) {
      auto writer = eventually(
          [&] {
            auto st = stat_on(*n, path);
            return st ? st->last_writer_address() : std::string();
          },
          old_address, 30s);
      ASSERT_EQ(writer, old_address) << n->name << " " << path;
    }
  }
  if (auto st = stat_on(c, files[2].first)) key_of_3 = st->content_id();
  ASSERT_THAT(key_of_3, HasSubstr("/.torvi-content/"));
  const fs::path bytes_of_3 = c.data() / "federation-cache" / key_of_3.substr(1);
  ASSERT_TRUE(fs::exists(bytes_of_3)) << bytes_of_3;
  // c reads its own files where it is now; no other node has fetched (and kept) them yet.
  EXPECT_EQ(read_within(c, files[0].first, files[0].second, 10s), files[0].second);

  // c moves: stopped, then started at another port, told its address this time.
  c.proc->signal(SIGTERM);
  ASSERT_EQ(c.proc->wait_exit(30s), 0) << c.log();
  const int old_port = c.port;
  c.port = free_port_pair();
  ASSERT_NE(c.port, old_port);
  c.start({});
  ASSERT_TRUE(c.wait_ready(90s)) << c.log();

  for (const auto& [path, content] : files) {
    for (Node* n : {&c, &a, &b}) {
      EXPECT_EQ(read_within(*n, path, content, 60s), content) << n->name << " " << path << "\n"
                                                              << n->log();
    }
  }

  // Overwritten through a: c's bytes of the old row are named by no row and leave c's disk.
  std::string why;
  ASSERT_TRUE(write_file_within(a, files[2].first, "rewritten through a", &why)) << why;
  EXPECT_FALSE(eventually([&] { return fs::exists(bytes_of_3); }, false, 30s)) << bytes_of_3;
  for (Node* n : {&a, &b, &c}) {
    EXPECT_EQ(read_within(*n, files[2].first, "rewritten through a", 30s), "rewritten through a")
        << n->name;
  }

  for (Node* n : {&a, &b, &c}) n->proc->signal(SIGTERM);
  for (Node* n : {&a, &b, &c}) EXPECT_EQ(n->proc->wait_exit(30s), 0) << n->name;
}

// `share` and `join` on a stopped node refuse, before they change anything, to record an address
// no peer can dial; told a dialable one (or having it from the node's last daemon) they go on.
TEST_F(ClusterE2E, ShareAndJoinRefuseAnAddressNoPeerCanDial) {
  Node& n = node("n");
  ASSERT_GT(n.port, 0);
  const std::string host = [] {
    char buf[256] = {};
    ::gethostname(buf, sizeof buf - 1);
    return std::string(buf);
  }();
  const std::string wildcard = "0.0.0.0:" + std::to_string(n.port);
  struct Case {
    std::vector<std::string> argv;
    std::string told;  // the refusal's address and why
  };
  const std::string by_name = "no --advertise-addr was given, so it is this machine's host name";
  const std::vector<Case> cases{
      {{"share", "/docs", "--zone-id", "docs"},
       "share: this node's address would be recorded as `" + host +
           ":2126`, which no peer can dial: " + by_name},
      {{"share", "/docs", "--zone-id", "docs", "--bind-addr", wildcard},
       "share: this node's address would be recorded as `" + host + ":" + std::to_string(n.port) +
           "`, which no peer can dial: " + by_name},
      {{"share", "/docs", "--zone-id", "docs", "--advertise-addr", wildcard},
       "share: this node's address would be recorded as `" + wildcard +
           "`, which no peer can dial: it names no host (a wildcard address)"},
      {{"join", "127.0.0.1:1", "shared", "/remote"},
       "join: this node's address would be recorded as `" + host +
           ":2126`, which no peer can dial: " + by_name},
      {{"join", "127.0.0.1:1", "shared", "/remote", "--advertise-addr", "127.0.0.1"},
       "join: this node's address would be recorded as `127.0.0.1`, which no peer can dial: it has "
       "no :port"},
  };
  for (const auto& c : cases) {
    auto ran = tool(n, c.argv, 1, false, {}, 30s);
    ASSERT_TRUE(ran.out) << c.argv[0] << ": " << ran.err;
    EXPECT_THAT(ran.err, HasSubstr(c.told)) << ran.err;
    EXPECT_THAT(ran.err, HasSubstr("Nothing was changed. Pass --advertise-addr")) << ran.err;
    EXPECT_FALSE(fs::exists(n.data())) << c.argv[0] << " made the data directory";
    EXPECT_FALSE(fs::exists(n.identity() / "identity.json")) << c.argv[0];
  }
  // Told a dialable address, `share` goes past the check (and stops at the missing certificate of
  // a node that never ran).
  auto told = tool(n, {"share", "/docs", "--zone-id", "docs", "--advertise-addr", n.addr()}, 1,
                   false, {}, 30s);
  ASSERT_TRUE(told.out) << told.err;
  EXPECT_THAT(told.err, HasSubstr("no cluster certificate")) << told.err;
  EXPECT_THAT(told.err, ::testing::Not(HasSubstr("no peer can dial"))) << told.err;
}

}  // namespace
