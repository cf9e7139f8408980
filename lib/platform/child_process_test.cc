#include "lib/platform/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace torvi::platform {
namespace {

// How the process that started a bound child goes on after starting it.
enum class Starter { Exits, Killed, Terminated, OutlivesTheAskingThread };

// Starts the child to watch (in the starter process); its pid, or -1.
using StartChild = std::function<int()>;

// A bound child that waits for a SIGALRM `child_alarm` seconds away, so a child the OS did not
// kill ends by that alarm instead.
StartChild bound_waiter(unsigned child_alarm) {
  return [child_alarm] {
    const std::function<void()> waits = [child_alarm] {
      ::alarm(child_alarm);
      for (;;) ::pause();
    };
    auto child = fork_bound_child(waits);
    return child ? *child : -1;
  };
}

// Runs one case in a helper process that adopts orphans (a subreaper), so that it can reap the
// child once the starter is gone and tell how it ended. The child is started by a thread that
// ends at once when `from_thread`. The number of the signal that ended the child, or a code above
// 64 for anything else.
int signal_that_ended_the_child(Starter starter, const StartChild& start_child, bool from_thread) {
  const pid_t helper = ::fork();
  if (helper == 0) {
    ::alarm(30);  // nothing below may keep the test waiting
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) ::_exit(65);
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(66);
    const pid_t start = ::fork();
    if (start == 0) {
      int pid = -1;
      if (from_thread) {
        std::thread asking([&] { pid = start_child(); });
        asking.join();
      } else {
        pid = start_child();
      }
      if (pid < 0) ::_exit(67);
      if (::write(fds[1], &pid, sizeof pid) != sizeof pid) ::_exit(68);
      switch (starter) {
        case Starter::Exits:
          ::_exit(0);
        case Starter::Killed:
          ::raise(SIGKILL);
          break;
        case Starter::Terminated:
          ::raise(SIGTERM);
          break;
        case Starter::OutlivesTheAskingThread: {
          // Lives on until the child has ended, leaving it unreaped for the helper.
          siginfo_t info{};
          ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
          ::_exit(0);
        }
      }
      ::_exit(69);
    }
    ::close(fds[1]);
    int child = -1;
    if (start < 0 || ::read(fds[0], &child, sizeof child) != sizeof child) ::_exit(70);
    ::waitpid(start, nullptr, 0);
    int status = 0;
    if (::waitpid(child, &status, 0) != child) ::_exit(71);
    ::_exit(WIFSIGNALED(status) ? WTERMSIG(status) : 72);
  }
  int status = 0;
  if (helper < 0 || ::waitpid(helper, &status, 0) != helper) return 73;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 74;
}

// A bound child ends with the process that started it, whichever way that process ends; the
// thread that asked for it ending is not the process ending.
TEST(ForkBoundChild, TheChildEndsWithItsProcessNotWithTheAskingThread) {
  struct Row {
    const char* what;
    Starter starter;
    unsigned child_alarm;
    int ended_by;
  };
  for (const Row& r : std::vector<Row>{
           {"the starter exits, never stopping the child", Starter::Exits, 10, SIGKILL},
           {"the starter is killed", Starter::Killed, 10, SIGKILL},
           {"the starter dies of SIGTERM", Starter::Terminated, 10, SIGKILL},
           {"the asking thread ends, the starter lives on", Starter::OutlivesTheAskingThread, 1,
            SIGALRM},
       }) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(signal_that_ended_the_child(r.starter, bound_waiter(r.child_alarm),
                                          r.starter == Starter::OutlivesTheAskingThread),
              r.ended_by);
  }
}

// A program started with pipes is bound the same way: it ends when the process that started it
// is killed, even when the thread that started it ended long before. Unbound, it would sleep its
// 5 s out and exit normally.
TEST(SpawnPiped, TheProgramEndsWithTheProcessNotWithTheAskingThread) {
  const StartChild spawn = [] {
    auto child = spawn_piped({"/bin/sh", "-c", "exec sleep 5"}, {}, "/");
    return child ? child->pid : -1;
  };
  EXPECT_EQ(signal_that_ended_the_child(Starter::Killed, spawn, true), SIGKILL);
}

}  // namespace
}  // namespace torvi::platform
