/*
 * Starts real programs through spawn_child_piped and checks what the child receives, how its pipes
 * are handed over and how it ends. Most cases go through the fixture's run helper, which takes the
 * pipe ends, reads standard output to its end and then awaits the exit status on the runtime.
 * Tests about release and killing work on the child handle directly and look in /proc to tell a
 * running process from a zombie and from a reaped one. The programs and /proc files used make this
 * a Linux test.
 */
#include "subprocess/hosted_subprocess.h"

#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/rt/runtime.h"

namespace torvi::subprocess {
namespace {

namespace fs = std::filesystem;

class Subprocess : public ::testing::Test {
 protected:
  void SetUp() override {
    rt::RuntimeOptions o;
    o.name = "subprocess-test";
    o.worker_threads = 2;
    runtime_ = std::move(*rt::Runtime::create(o));
  }
  asio::io_context::executor_type ex() const { return runtime_->handle().executor(); }

  // Everything the child writes to standard output, and how it ended.
  struct Run {
    std::string out;
    ExitStatus status;
  };
  // Blocks the test thread until the child has ended. Output is read before the exit is awaited,
  // since a child that fills its pipe would stall and never exit. Standard error is not read, so
  // programs run here must write little to it.
  Run run(HostedSubprocess child) {
    auto ends = child.take_stdio_for_connection();
    EXPECT_TRUE(ends);
    auto shared = std::make_shared<PipeEnds>(std::move(*ends));
    auto handle = child.child();
    auto fut = runtime_->handle().spawn([shared, handle]() -> asio::awaitable<Run> {
      // Gives a child that reads standard input an end of file; otherwise it could wait for ever
      // and the read loop below with it.
      shared->stdin_end.close();
      Run r;
      char buf[4096];
      for (;;) {
        std::size_t n = 0;
        // End of file arrives as an exception, once no process holds the write end any more.
        try {
          n = co_await shared->stdout_end.async_read_some(asio::buffer(buf), asio::use_awaitable);
        } catch (const std::system_error&) {
          break;
        }
        r.out.append(buf, n);
      }
      auto st = co_await handle->wait();
      // A failed wait leaves both code and signal empty, so a caller's comparison with code 0
      // fails.
      if (st) r.status = *st;
      co_return r;
    });
    return fut.get();
  }

  std::unique_ptr<rt::Runtime> runtime_;
};

TEST_F(Subprocess, EnvironmentArgumentsAndProgramSearch) {
  const fs::path dir = fs::temp_directory_path() / ("subprocess-test-" + std::to_string(::getpid()));
  fs::create_directories(dir / "rel");
  fs::create_directories(dir / "abs");
  // Both programs have the same name and print their own directory's name, so the output tells
  // which one the search found.
  for (const auto& p : {dir / "rel" / "tool", dir / "abs" / "tool"}) {
    std::ofstream(p) << "#!/bin/sh\necho " << p.parent_path().filename().string() << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  ::setenv("SUBPROCESS_TEST_SECRET", "leak", 1);
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::string cwd;
    std::string out;    // expected standard output, when started
    std::string error;  // expected error text, when refused
  };
  // An empty map must give empty output, so a variable inherited from this process would show. In
  // the relative entry case the working directory contains rel/tool, which would print "rel" if
  // such entries were searched.
  const std::vector<Case> cases = {
      {"one element, empty map: empty environment", {"/usr/bin/env"}, {}, ".", "", ""},
      {"exactly the map", {"/usr/bin/env"}, {{"A", "1"}, {"B", "x y"}}, ".", "A=1\nB=x y\n", ""},
      {"arguments in order", {"/bin/echo", "a", "b c"}, {}, ".", "a b c\n", ""},
      {"PATH from the map", {"tool"}, {{"PATH", (dir / "abs").string()}}, ".", "abs\n", ""},
      {"relative entry skipped", {"tool"}, {{"PATH", "rel:" + (dir / "abs").string()}},
       dir.string(), "abs\n", ""},
      {"only a relative entry", {"tool"}, {{"PATH", "rel"}}, dir.string(), "",
       "spawn: No such file or directory"},
      {"the daemon's PATH", {"echo", "hi"}, {}, ".", "hi\n", ""},
      {"missing working directory", {"/bin/true"}, {}, (dir / "none").string(), "",
       "spawn: No such file or directory"},
      {"missing program", {"/nonexistent/prog"}, {}, ".", "",
       "spawn: No such file or directory"},
      {"empty argv", {}, {}, ".", "", "spawn: empty argv"},
  };
  for (const auto& c : cases) {
    auto child = spawn_child_piped(c.argv, c.env, c.cwd, ex());
    // The refusal must come from the spawn call itself, not as the exit code of a started child.
    if (!c.error.empty()) {
      ASSERT_FALSE(child) << c.name;
      EXPECT_EQ(child.error().to_string(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(child) << c.name << ": " << child.error().to_string();
    auto r = run(std::move(*child));
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.status.code, 0) << c.name;
  }
  ::unsetenv("SUBPROCESS_TEST_SECRET");
  fs::remove_all(dir);
}

TEST_F(Subprocess, PipeEndsAreTakenOnce) {
  auto child = spawn_child_piped({"/bin/cat"}, {}, ".", ex());
  ASSERT_TRUE(child);
  auto first = child->take_stdio_for_connection();
  ASSERT_TRUE(first);
  auto second = child->take_stdio_for_connection();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "io: stdin already taken");
}

TEST_F(Subprocess, ChildSeesDefaultSignalsAndNoExtraDescriptors) {
  // An ignored signal stays ignored across exec, so ignoring it around the spawn proves that the
  // child's dispositions are reset.
  auto old = std::signal(SIGPIPE, SIG_IGN);  // as the daemon has it
  auto child = spawn_child_piped(
      {"/bin/sh", "-c", "grep SigIgn /proc/self/status; ls /proc/self/fd | wc -l"}, {}, ".", ex());
  std::signal(SIGPIPE, old);
  ASSERT_TRUE(child);
  auto r = run(std::move(*child));
  // 0-2 plus the one ls opens for its listing; none of the standard signals ignored (the C
  // library's own real-time signals above 31 are its business).
  ASSERT_TRUE(r.out.starts_with("SigIgn:\t")) << r.out;
  // "SigIgn:\t" is 8 characters long and 16 hex digits follow. Signal n is bit n - 1: SIGPIPE, 13,
  // would be 0x1000.
  const auto ignored = std::stoull(r.out.substr(8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r.out;
  // The mask covers bits 0 to 30, which are signals 1 to 31.
  EXPECT_EQ(ignored & 0x7fffffffull, 0u) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n4\n")) << r.out;
}

// True for a zombie too: once its parent is dead, a grandchild is reaped by whichever process
// adopts it, at a time this test cannot control.
bool gone_or_dead(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The program name may itself contain parentheses, so the last one counts. In "123 (sleep) Z" it
  // is at index 10 and the state at 12.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Stricter than the check above: a zombie keeps its /proc entry, so this turns true only after the
// reap.
bool gone(int pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

TEST_F(Subprocess, ReleaseKillsChildAndGrandchildAndReaps) {
  auto child = spawn_child_piped({"/bin/sh", "-c", "sleep 100 & echo $!; wait"}, {}, ".", ex());
  ASSERT_TRUE(child);
  auto ends = child->take_stdio_for_connection();
  ASSERT_TRUE(ends);
  const int pid = static_cast<int>(child->child()->id());
  // The grandchild's pid, read blocking from our end.
  std::string line;
  char c = 0;
  const int fd = ends->stdout_end.native_handle();
  // Ends at the newline, or after 5000 turns, about ten seconds if no byte comes.
  for (int spins = 0; spins < 5000 && (line.empty() || line.back() != '\n'); ++spins) {
    if (::read(fd, &c, 1) == 1) {
      line += c;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ASSERT_FALSE(line.empty());
  const int grandchild = std::stoi(line);
  { HostedSubprocess released = std::move(*child); }
  // The reap runs on a detached thread, so both results are polled for, up to about five seconds.
  bool child_gone = false;
  bool grandchild_dead = false;
  for (int i = 0; i < 500 && !(child_gone && grandchild_dead); ++i) {
    child_gone = gone(pid);
    grandchild_dead = gone_or_dead(grandchild);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(child_gone) << "child " << pid << " left behind (zombie or alive)";
  EXPECT_TRUE(grandchild_dead) << "grandchild " << grandchild << " still runs";
}

// A process out of descriptors cannot copy the child's process descriptor to watch it. The wait
// must then neither hold a worker nor keep a kill (a session's time limit) from the child: the
// kill gets through and the wait ends with it.
TEST_F(Subprocess, AWaitThatCannotWatchTheChildStillEndsWithItsKill) {
  rt::RuntimeOptions o;
  o.name = "subprocess-one";
  o.worker_threads = 1;  // one worker runs tasks in order: the marker runs after the wait began
  auto one = std::move(*rt::Runtime::create(o));
  auto child = spawn_child_piped({"/bin/sleep", "100"}, {}, ".", one->handle().executor());
  ASSERT_TRUE(child);
  auto handle = child->child();
  const int pid = static_cast<int>(handle->id());

  // Every descriptor below a lowered limit taken: the wait's copy fails.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Only the soft limit is lowered, so it can be raised again; 256 at most keeps the filling
  // short.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  // Confirms that dup, the call the wait makes, really fails now.
  const int probe = ::dup(0);
  if (probe >= 0) ::close(probe);
  EXPECT_LT(probe, 0);
  auto waited = one->handle().spawn([handle]() { return handle->wait(); });
  auto marker = one->handle().spawn([]() -> asio::awaitable<void> { co_return; });
  // Once the marker has run, the wait has already tried its copy, so the descriptors can be given
  // back without changing the path under test.
  const bool worker_free = marker.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(worker_free) << "the wait holds the runtime's only worker";

  // Runs on its own thread because kill takes the handle's lock, and a wait holding that lock
  // would block it.
  auto killed = std::async(std::launch::async, [handle] { handle->kill(); });
  const bool kill_returned = killed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(kill_returned) << "the kill waits behind the wait";
  const bool ended = waited.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(ended);
  if (!kill_returned || !ended) {
    ::kill(pid, SIGKILL);  // lets a blocked wait go, so the test ends
    killed.wait();
    waited.wait();
    return;
  }
  auto status = waited.get();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->signal, SIGKILL);
  // No polling here: the wait reaps the child before it returns the status.
  EXPECT_TRUE(gone(pid));
}

}  // namespace
}  // namespace torvi::subprocess
