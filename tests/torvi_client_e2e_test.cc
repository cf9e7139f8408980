// scripts/torvi-client as the README shows it, against real daemons on 127.0.0.1: the calls on
// `serve-local`, the error reply and the exit statuses, and on a TLS node the node's own
// certificate, the zone API, an agent's bundle and an API key. It needs Debian's python3-grpcio and
// python3-protobuf (scripts/setup installs them); without them the tests are skipped, saying so.
#include <gmock/gmock.h>

#include "tests/cluster_testutil.h"

namespace {

using namespace torvi::e2e;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The interpreter the script names on its first line.
constexpr const char* kPython = "/usr/bin/python3";

struct Exit {
  int status = -1;  // -1: it did not end within its bound (and was killed)
  std::string out;
  std::string err;
};

// Runs `argv` (program first) in `cwd` with `env` added, at most `limit`; its standard input is
// `input` when given.
Exit run(const fs::path& cwd, std::vector<std::string> argv,
         const std::vector<std::pair<std::string, std::string>>& env,
         std::chrono::seconds limit = 60s, const std::optional<fs::path>& input = std::nullopt) {
  static int counter = 0;
  const auto out = cwd / ("client-" + std::to_string(++counter) + ".out");
  const auto err = cwd / ("client-" + std::to_string(counter) + ".err");
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if (input) {
      const int i = ::open(input->c_str(), O_RDONLY);
      if (i < 0) ::_exit(127);
      ::dup2(i, 0);
    }
    ::unsetenv("TORVI_ADDR");
    ::unsetenv("TORVI_API_KEY");
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  Exit r;
  int st = 0;
  for (const auto end = Clock::now() + limit; ::waitpid(pid, &st, WNOHANG) != pid;) {
    if (Clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      r.err = slurp(err);
      return r;
    }
    std::this_thread::sleep_for(20ms);
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

// Why the client cannot run here, or empty when it can.
std::string client_missing(const fs::path& cwd) {
  if (::access(kPython, X_OK) != 0) return std::string(kPython) + " is not installed";
  auto probe = run(cwd, {kPython, "-c", "import grpc, google.protobuf"}, {}, 30s);
  if (probe.status != 0) {
    return "python3 modules grpc and google.protobuf are missing (apt-get install python3-grpcio "
           "python3-protobuf, as scripts/setup does): " +
           probe.err;
  }
  return {};
}

// One call of the client as a row: its arguments, the exit status it must end with and a text its
// standard output (or, for a usage error, its standard error) must hold.
struct Row {
  std::vector<std::string> args;
  int status;
  std::string shows;
};

void check_rows(const fs::path& cwd, const std::vector<Row>& rows,
                const std::vector<std::pair<std::string, std::string>>& env) {
  for (const Row& row : rows) {
    std::vector<std::string> argv{TORVI_CLIENT_SCRIPT};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    auto r = run(cwd, argv, env);
    std::string line;
    for (const auto& a : row.args) line += a + " ";
    EXPECT_EQ(r.status, row.status) << line << "\nout: " << r.out << "\nerr: " << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr(row.shows)) << line;
  }
}

TEST_F(DaemonE2E, TheClientCallsServeLocalAsTheReadmeShows) {
  if (auto missing = client_missing(dir_); !missing.empty())
    GTEST_SKIP() << "scripts/torvi-client not run: " << missing;
  auto d = start();
  ASSERT_TRUE(wait_ready(*d, 60s)) << d->log();
  const std::string addr = "127.0.0.1:" + std::to_string(port_);
  const int closed = free_port();
  ASSERT_GT(closed, 0);
  // TORVI_ADDR stands for --addr; the protoc output goes under the test's directory.
  const std::vector<std::pair<std::string, std::string>> env{
      {"TORVI_ADDR", addr}, {"XDG_CACHE_HOME", (dir_ / "cache").string()}};
  check_rows(dir_,
             {
                 {{"Ping"}, 0, R"("version")"},
                 {{"Write", R"({"path":"/hello.txt"})", "--text", "hello"}, 0, R"("size": "5")"},
                 {{"Read", R"({"path":"/hello.txt"})"}, 0, R"("content": "hello")"},
                 {{"Readdir", R"({"path":"/"})"}, 0, "hello.txt"},
                 // The error reply, decoded, and status 1.
                 {{"Read", R"({"path":"/missing"})"}, 1, R"("code": -32007)"},
                 {{"--addr", addr, "Read", R"({"path":"/missing"})"}, 1, R"("is_error": true)"},
                 // Usage errors: status 2, naming what is wrong.
                 {{"NoSuchCall"}, 2, "no unary method 'NoSuchCall'"},
                 {{"Read", "{not json"}, 2, "request is not a torvi.grpc.vfs.ReadRequest"},
                 // No daemon there: the gRPC status, status 1.
                 {{"--addr", "127.0.0.1:" + std::to_string(closed), "--timeout", "5", "Ping"},
                  1,
                  "UNAVAILABLE"},
             },
             env);
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait_exit(30s), 0);
}

// Content and requests too large for a command line (a single argument holds at most 128 KiB)
// come from files or standard input: a 4 MiB write, read back whole.
TEST_F(DaemonE2E, TheClientTakesContentAndRequestsFromFiles) {
  if (auto missing = client_missing(dir_); !missing.empty())
    GTEST_SKIP() << "scripts/torvi-client not run: " << missing;
  auto d = start();
  ASSERT_TRUE(wait_ready(*d, 60s)) << d->log();
  const std::vector<std::pair<std::string, std::string>> env{
      {"TORVI_ADDR", "127.0.0.1:" + std::to_string(port_)},
      {"XDG_CACHE_HOME", (dir_ / "cache").string()}};
  std::string big(4 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>('a' + (i * 7919 + i / 4093) % 26);
  const fs::path content = dir_ / "big.txt";
  std::ofstream(content, std::ios::binary) << big;
  const fs::path request = dir_ / "request.json";
  std::ofstream(request) << R"({"path":"/big.txt"})";
  const std::string client = TORVI_CLIENT_SCRIPT;

  const struct {
    const char* what;
    std::vector<std::string> args;
    std::optional<fs::path> input;
  } writes[] = {
      {"both from files",
       {"Write", "--request-file", request.string(), "--content-file", content.string()},
       {}},
      {"content on standard input",
       {"Write", R"({"path":"/big.txt"})", "--content-file", "-"},
       content},
      {"request on standard input",
       {"Write", "--request-file", "-", "--content-file", content.string()},
       request},
  };
  for (const auto& w : writes) {
    std::vector<std::string> argv{client};
    argv.insert(argv.end(), w.args.begin(), w.args.end());
    auto r = run(dir_, argv, env, 60s, w.input);
    EXPECT_EQ(r.status, 0) << w.what << "\nerr: " << r.err;
    EXPECT_THAT(r.out, HasSubstr(R"("size": "4194304")")) << w.what;
    auto back = run(dir_, {client, "Read", R"({"path":"/big.txt"})"}, env);
    EXPECT_EQ(back.status, 0) << w.what << "\nerr: " << back.err;
    EXPECT_THAT(back.out, HasSubstr("\"content\": \"" + big + "\"")) << w.what;
  }

  // Usage errors: status 2, naming what is wrong.
  check_rows(dir_,
             {
                 {{"Write", "--text", "x", "--content-file", content.string()},
                  2,
                  "either --text or --content-file"},
                 {{"Write", "{}", "--request-file", request.string()},
                  2,
                  "either as REQUEST or with --request-file"},
                 {{"Write", "--request-file", "-", "--content-file", "-"},
                  2,
                  "cannot both read standard input"},
                 {{"Write", "{}", "--content-file", (dir_ / "absent").string()}, 2, "cannot read"},
             },
             env);
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait_exit(30s), 0);
}

const std::vector<std::string> kFounderArgs{"--cluster-init", "shared", "--cluster-init-mount",
                                            "/shared=shared", "--accept-enrollments"};

TEST_F(ClusterE2E, TheClientCallsATlsNodeAsTheReadmeShows) {
  if (auto missing = client_missing(dir_); !missing.empty())
    GTEST_SKIP() << "scripts/torvi-client not run: " << missing;
  Node& a = node("a");
  ASSERT_GT(a.port, 0);
  a.start(kFounderArgs);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();
  auto tool = [&a](std::vector<std::string> argv) {
    argv.insert(argv.end(),
                {"--data-dir", a.data().string(), "--identity-dir", a.identity().string()});
    std::string err;
    auto out = run_tool(a.home, argv, 60s, 0, &err);
    EXPECT_TRUE(out) << err;
    return trimmed(out.value_or(""));
  };
  ASSERT_EQ(tool({"auth", "mint", "--subject-type", "agent", "--subject-id", "bot"}),
            (a.data() / "agents" / "bot").string());
  const std::string key = tool(
      {"auth", "mint", "--subject-type", "user", "--subject-id", "alice", "--zone", "root:rw"});
  ASSERT_THAT(key, HasSubstr("tv-"));

  const std::string tls = a.tls().string();
  const fs::path bundle = a.data() / "agents" / "bot";
  const std::vector<std::pair<std::string, std::string>> env{
      {"XDG_CACHE_HOME", (dir_ / "cache").string()}};
  check_rows(
      dir_,
      {
          {{"--addr", a.addr(), "--tls-dir", tls, "Readdir", R"({"path":"/shared"})"}, 0, "{"},
          {{"--addr", a.addr(), "--service", "zone", "--tls-dir", tls, "GetClusterInfo",
            R"({"zone_id":"shared"})"},
           0,
           "leader"},
          {{"--addr", a.addr(), "--ca", (bundle / "ca.pem").string(), "--cert",
            (bundle / "agent.pem").string(), "--key", (bundle / "agent-key.pem").string(), "Ping"},
           0,
           R"("version")"},
          {{"--addr", a.addr(), "--tls-dir", tls, "--api-key", key, "Readdir", R"({"path":"/"})"},
           0,
           "shared"},
          // TLS files that are not there: the client names the one it looked for.
          {{"--addr", a.addr(), "--tls-dir", (dir_ / "nowhere").string(), "Ping"}, 2, "not found"},
      },
      env);
}


// The client's own bound outlasts the daemon's waits: a recursive Delete on a zone that lost its
// quorum shows the daemon's answer (why it could not), not a deadline the client set.
TEST_F(ClusterE2E, TheClientShowsTheDaemonsAnswerWhenTheZoneHasNoQuorum) {
  if (auto missing = client_missing(dir_); !missing.empty())
    GTEST_SKIP() << "scripts/torvi-client not run: " << missing;
  ASSERT_NO_FATAL_FAILURE(start_founder_and_joiner(kFounderArgs));
  Node& a = node("a");
  Node& b = node("b");
  std::string why;
  ASSERT_TRUE(write_file_within(a, "/shared/d/f", "x", &why)) << why;
  b.proc.reset();  // killed: the zone of two has no quorum left
  const std::vector<std::pair<std::string, std::string>> env{{"XDG_CACHE_HOME", (dir_ / "cache").string()}};
  auto r = run(dir_,
               {TORVI_CLIENT_SCRIPT, "--addr", a.addr(), "--tls-dir", a.tls().string(), "Delete",
                R"({"path":"/shared/d","recursive":true})"},
               env, 120s);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr("DEADLINE_EXCEEDED")));
  EXPECT_THAT(r.out, HasSubstr("\"code\""));
}

}  // namespace
