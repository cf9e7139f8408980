// The README's chapter "Beyond files" as a user pastes it: every `sh` block of the chapter runs
// as written, in bash from the checkout's root, against a real serve-local daemon (TORVI_ADDR
// stands for the default address). Needs Debian's python3-grpcio and python3-protobuf, as
// scripts/torvi-client does; without them the test is skipped, saying so.
#include <gmock/gmock.h>

#include "tests/daemon_testutil.h"

namespace {

using namespace torvi::e2e;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const fs::path kSourceRoot = fs::path(TORVI_CLIENT_SCRIPT).parent_path().parent_path();

struct Exit {
  int status = -1;  // -1: it did not end within its bound (and was killed)
  std::string out;
};

// `script` run by bash (errors end it, also inside a pipe) in the source root, with `env` added;
// standard output and error together, at most `limit`.
Exit run_bash(const fs::path& scratch, const std::string& script,
              const std::vector<std::pair<std::string, std::string>>& env,
              std::chrono::seconds limit) {
  static int counter = 0;
  const auto out = scratch / ("block-" + std::to_string(++counter) + ".out");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    if (::chdir(kSourceRoot.c_str()) != 0) ::_exit(127);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(o, 2);
    ::unsetenv("TORVI_API_KEY");
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::execl("/bin/bash", "bash", "-e", "-o", "pipefail", "-c", script.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  Exit r;
  int st = 0;
  for (const auto end = Clock::now() + limit; ::waitpid(pid, &st, WNOHANG) != pid;) {
    if (Clock::now() > end) {
      ::kill(-pid, SIGKILL);  // the block's background calls too
      ::waitpid(pid, nullptr, 0);
      r.out = slurp(out);
      return r;
    }
    std::this_thread::sleep_for(20ms);
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = slurp(out);
  return r;
}

// The `sh` blocks of the README section titled `title` (at any heading level, up to the next
// heading), in order.
std::vector<std::string> sh_blocks(const std::string& title) {
  std::istringstream readme(slurp(kSourceRoot / "README.md"));
  std::vector<std::string> blocks;
  std::string line;
  bool in_section = false;
  std::optional<std::string> block;
  while (std::getline(readme, line)) {
    if (!block && line.starts_with("#")) {
      const auto text = line.find_first_not_of('#');
      if (text != std::string::npos && line[text] == ' ') in_section = line.substr(text + 1) == title;
    }
    if (!in_section) continue;
    if (block) {
      if (line == "```") {
        blocks.push_back(std::move(*block));
        block.reset();
      } else {
        *block += line + "\n";
      }
    } else if (line == "```sh") {
      block.emplace();
    }
  }
  return blocks;
}

// Why scripts/torvi-client cannot run here, if it cannot.
std::optional<std::string> client_missing(const fs::path& scratch) {
  if (::access("/usr/bin/python3", X_OK) != 0) return "/usr/bin/python3 is not installed";
  if (run_bash(scratch, "/usr/bin/python3 -c 'import grpc, google.protobuf'", {}, 60s).status != 0) {
    return "python3 modules grpc and google.protobuf are missing (scripts/setup installs them)";
  }
  return std::nullopt;
}

TEST_F(DaemonE2E, TheReadmesBeyondFilesExamplesRunAsWritten) {
  if (const auto missing = client_missing(dir_)) GTEST_SKIP() << *missing;
  const auto blocks = sh_blocks("Beyond files");
  // What each block, in README order, must show besides ending with status 0.
  const std::vector<std::pair<std::string, std::vector<std::string>>> shows = {
      {"pipes", {R"("content": "job-1")", R"("message": "/jobs")"}},
      {"streams", {R"("offset": "9")", R"("payload": "first")", R"("timed_out": true)"}},
      {"watches", {R"("hit": true)", R"("path": "/inbox/a.txt")", R"("event_type": "FileWrite")"}},
      {"locks", {R"("acquired": true)", R"("hit": true)"}},
      {"sessions", {R"("payload": "hello agent")", R"(\"signal\":9)"}},
      {"plugins", {R"("payload": [])"}},
  };
  ASSERT_EQ(blocks.size(), shows.size())
      << "the sh blocks of \"Beyond files\" and this table differ";

  auto d = start();
  ASSERT_TRUE(wait_ready(*d, 60s)) << d->log();
  const std::vector<std::pair<std::string, std::string>> env{
      {"TORVI_ADDR", "127.0.0.1:" + std::to_string(port_)},
      {"XDG_CACHE_HOME", (dir_ / "cache").string()}};
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto& [name, texts] = shows[i];
    auto r = run_bash(dir_, blocks[i], env, 180s);
    EXPECT_EQ(r.status, 0) << name << "\n" << blocks[i] << "\n" << r.out;
    for (const auto& t : texts) EXPECT_THAT(r.out, HasSubstr(t)) << name << "\n" << blocks[i];
  }
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait_exit(30s), 0);
}

// The error reply's `sh` block: a Call's refusal in its payload, and a request over the limit
// refused by the client in one sentence that names the limit, not in gRPC's words.
TEST_F(DaemonE2E, TheReadmesErrorReplyExamplesRunAsWritten) {
  if (const auto missing = client_missing(dir_)) GTEST_SKIP() << *missing;
  const auto blocks = sh_blocks("The error reply");
  ASSERT_EQ(blocks.size(), 1u) << "the sh blocks of \"The error reply\"";
  auto d = start();
  ASSERT_TRUE(wait_ready(*d, 60s)) << d->log();
  const std::vector<std::pair<std::string, std::string>> env{
      {"TORVI_ADDR", "127.0.0.1:" + std::to_string(port_)},
      {"XDG_CACHE_HOME", (dir_ / "cache").string()}};
  auto r = run_bash(dir_, blocks[0], env, 180s);
  EXPECT_EQ(r.status, 0) << blocks[0] << "\n" << r.out;
  for (const std::string t :
       {R"("is_error": true)", R"("code": -32603)", R"("message": "plugin.unload: invalid argument: missing 'name'")",
        "torvi-client: Write not sent: its request is 67108884 bytes, and a daemon takes at most 64 MiB "
        "(67108864 bytes) in one request"}) {
    EXPECT_THAT(r.out, HasSubstr(t)) << blocks[0];
  }
  EXPECT_EQ(r.out.find("RESOURCE_EXHAUSTED"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("larger than max"), std::string::npos) << r.out;
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait_exit(30s), 0);
}

}  // namespace
