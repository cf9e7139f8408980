// What a node writes to its log when callers it does not know knock on its TLS ports, and what a
// one-shot command writes to its standard error: both are bounded by the node's own logging, not
// by the callers or by the libraries underneath.
#include <arpa/inet.h>
#include <poll.h>

#include <gmock/gmock.h>

#include "tests/cluster_testutil.h"

namespace torvi::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::vector<std::string> kFounderArgs{"--cluster-init", "shared", "--cluster-init-mount",
                                            "/shared=shared", "--accept-enrollments"};

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Lines of `text` after its first `skip` lines that the node's own components did not write: the
// libraries' lines, and raw lines written around the log.
std::size_t foreign_lines_after(const std::string& text, std::size_t skip) {
  std::istringstream in(text);
  std::size_t n = 0;
  std::size_t seen = 0;
  for (std::string line; std::getline(in, line);) {
    if (seen++ < skip) continue;
    if (line.find(" torvid_cluster: ") == std::string::npos &&
        line.find(" torvi_raft") == std::string::npos) {
      ++n;
    }
  }
  return n;
}

// What a caller that speaks no TLS sends first: bytes, and whether the server answers them (with
// an alert and a close) or waits for more (a handshake has no time limit), so that the caller
// hangs up itself.
struct Opening {
  std::string bytes;
  bool answered;
};

// Bytes that no TLS server takes: an HTTP request, the HTTP/2 preface, a record cut short that
// carries junk, and nothing at all.
Opening bad_opening(int i) {
  switch (i % 4) {
    case 0:
      return {"GET / HTTP/1.1\r\nHost: node\r\n\r\n", true};
    case 1:
      return {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", true};
    case 2:
      return {"\x16\x03\x01\x40\x00junk-" + std::to_string(i), false};
    default:
      return {"", false};
  }
}

// Opens `count` connections to 127.0.0.1:`port`, at most `batch` at a time, each sending
// `bad_opening(i)`, and waits (at most 5 s per batch) for the server to close those it answers.
// The number of connections made.
int knock(int port, int count, int batch) {
  int made = 0;
  for (int first = 0; first < count; first += batch) {
    std::vector<int> answered;
    for (int i = first; i < std::min(count, first + batch); ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        continue;
      }
      ++made;
      const Opening o = bad_opening(i);
      if (!o.bytes.empty()) (void)::send(fd, o.bytes.data(), o.bytes.size(), MSG_NOSIGNAL);
      if (o.answered) {
        answered.push_back(fd);
      } else {
        ::close(fd);
      }
    }
    const auto end = Clock::now() + 5s;
    for (int fd : answered) {
      char buf[512];
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
      }
      ::close(fd);
    }
  }
  return made;
}

// Hundreds of plaintext connections to the node's port and to its enrollment port cost its log a
// few lines at the default level (the same failure is not news each time) and none with the log
// off; the node serves throughout.
TEST_F(ClusterE2E, PlaintextConnectionsToTlsPortsCostTheLogBoundedLines) {
  struct Case {
    std::string name;
    std::string filter;
    std::size_t most_added;
  };
  for (const Case& c : std::vector<Case>{{"defaults", kUnsetVariable, 5}, {"off", "off", 0}}) {
    SCOPED_TRACE(c.name);
    Node& n = node(c.name);
    ASSERT_GT(n.port, 0);
    n.start(kFounderArgs, {{"TORVI_LOG", c.filter}});
    ASSERT_TRUE(n.wait_ready(60s)) << n.log();
    const std::size_t before = line_count(n.log());
    EXPECT_EQ(knock(n.port, 300, 50), 300);
    EXPECT_EQ(knock(n.port + 1, 300, 50), 300);
    // Still serving, and whatever the flood logged has been handed to the log by now.
    ASSERT_TRUE(n.wait_ready(30s)) << n.log();
    const std::string log = n.log();
    // The node's own lines (a zone's election on a loaded machine, say) are not the flood's.
    EXPECT_LE(foreign_lines_after(log, before), c.most_added)
        << log.substr(log.size() - std::min<std::size_t>(log.size(), 4000));
    EXPECT_LE(line_count(log) - before, c.most_added + 20);
    EXPECT_THAT(log, Not(HasSubstr("Handshake failed")));
    if (c.filter == "off") {
      EXPECT_EQ(log, "");
    }
    n.proc->signal(SIGTERM);
    ASSERT_EQ(n.proc->wait_exit(30s), 0) << n.log();
    if (c.filter == "off") {
      EXPECT_EQ(n.log(), "") << "shut-down wrote to a log that is off";
    }
  }
}

// A log line at info, whatever its target: "<time>  INFO <target>: ...".
bool has_info_line(const std::string& text) { return text.find("  INFO ") != std::string::npos; }

// A one-shot command prints its result on standard output and its notes on standard error; its
// progress (the zone manager it opens, elections, connections) is logged only when TORVI_LOG asks
// for it.
TEST_F(ClusterE2E, OneShotCommandsLogNoProgressUnlessAskedTo) {
  Node& a = node("a");
  ASSERT_GT(a.port, 0);
  a.start(kFounderArgs);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();
  a.proc->signal(SIGTERM);
  ASSERT_EQ(a.proc->wait_exit(30s), 0) << a.log();

  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> env;
    std::string printed;  // on standard output
    bool progress;        // info lines on standard error
  };
  const std::string secret = "0123456789abcdef0123456789abcdef";
  for (const char* dir : {"docs", "more"}) fs::create_directories(a.data() / "fs" / dir);
  for (const Case& c : std::vector<Case>{
           {"share",
            {"share", "/docs", "--zone-id", "docs"},
            {{"TORVI_LOG", kUnsetVariable}},
            "Shared '/docs' from zone 'root' as new zone 'docs'",
            false},
           {"share asked for info",
            {"share", "/more", "--zone-id", "more"},
            {{"TORVI_LOG", "info"}},
            "Shared '/more' from zone 'root' as new zone 'more'",
            true},
           {"enroll-token", {"enroll-token"}, {{"TORVI_LOG", kUnsetVariable}}, "", false},
           {"doctor", {"doctor"}, {{"TORVI_LOG", kUnsetVariable}}, "## zone 'shared'", false},
       }) {
    SCOPED_TRACE(c.name);
    const Ran r = tool(a, c.argv, 0, true, c.env);
    ASSERT_TRUE(r.out) << r.err;
    EXPECT_THAT(*r.out, HasSubstr(c.printed));
    EXPECT_EQ(has_info_line(r.err), c.progress) << r.err;
  }

  // An API key minted offline on a data directory that has served without TLS.
  const fs::path plain = dir_ / "plain";
  fs::create_directories(plain);
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "auth mint asked for info" : "auth mint");
    std::string err;
    const auto minted = run_tool(
        plain,
        {"auth", "mint", "--no-tls", "--data-dir", (plain / "data").string(), "--subject-type",
         "user", "--subject-id", asked ? "bob" : "alice", "--zone", "root:rw"},
        60s, 0, &err,
        {{"TORVI_API_KEY_SECRET", secret}, {"TORVI_LOG", asked ? "info" : kUnsetVariable}});
    ASSERT_TRUE(minted) << err;
    EXPECT_TRUE(minted->starts_with("tv-")) << *minted;
    EXPECT_EQ(has_info_line(err), asked) << err;
    EXPECT_THAT(err, HasSubstr("This key will not be shown again"));
  }
}

}  // namespace
}  // namespace torvi::e2e
