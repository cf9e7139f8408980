/*
 * Runs a real shell with two background children, kills the shell and checks that only the exact
 * mark ends what is left. The mark has to be taken while the shell lives, and the altered marks
 * are tried before the real one, because that one ends the processes they are checked against.
 * settles() waits between steps, since forks and exits take a moment to show in /proc.
 */
#include "managed_agent/process_group.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// POSIX leaves this declaration to the program.
extern char** environ;

namespace torvi::managed_agent {
namespace {

// The processes whose group is `pgid`, zombies aside.
std::vector<int> members(int pgid) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    if (paren == std::string::npos) continue;
    // Skips ") ", so the words that follow are state, parent and group.
    std::istringstream rest(text.substr(paren + 2));
    std::string state, ppid, pgrp;
    rest >> state >> ppid >> pgrp;
    if (state != "Z" && pgrp == std::to_string(pgid)) out.push_back(std::stoi(name));
  }
  return out;
}

// A shell leading a group of its own, with two background children.
int spawn_group() {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose number is the child's own pid, so the returned pid serves as
  // the pgid too.
  posix_spawnattr_setpgroup(&attr, 0);
  const char* argv[] = {"/bin/sh", "-c", "sleep 2005 & sleep 2006 & wait", nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char* const*>(argv), environ);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

bool settles(int pgid, std::size_t want) {
  // 200 rounds with 25 ms of sleep give about five seconds before giving up.
  for (int i = 0; i < 200; ++i) {
    if (members(pgid).size() == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

TEST(ProcessGroup, TheGroupALeaderLeftIsEndedOnlyWithItsOwnMark) {
  const int leader = spawn_group();
  ASSERT_GT(leader, 0);
  // The shell and its two sleeps.
  ASSERT_TRUE(settles(leader, 3));
  auto mark = process_group_mark(leader);
  ASSERT_TRUE(mark.has_value());

  // The leader dies as a daemon's direct child does; its children stay in the group.
  ::kill(leader, SIGKILL);
  ::waitpid(leader, nullptr, 0);
  ASSERT_TRUE(settles(leader, 2));
  EXPECT_FALSE(process_group_mark(leader).has_value());

  std::istringstream fields(*mark);
  int pgid = 0;
  unsigned long long start = 0;
  std::string boot;
  fields >> pgid >> start >> boot;
  EXPECT_EQ(pgid, leader);
  // A start time later than that of both children, so that with the leader gone each is passed
  // over as older.
  const std::string later = std::to_string(pgid) + " " + std::to_string(start + 1'000'000'000ULL) + " " + boot;
  // The other marks fail before any process is looked at: a different boot, group 1, and text that
  // does not parse.
  for (const std::string& other : {later, std::to_string(pgid) + " " + std::to_string(start) + " another-boot",
                                   std::string("1 0 ") + boot, std::string("nonsense")}) {
    EXPECT_EQ(end_process_group(other), 0) << other;
  }
  EXPECT_EQ(members(leader).size(), 2u);

  EXPECT_EQ(end_process_group(*mark), 2);
  EXPECT_TRUE(settles(leader, 0));
}

}  // namespace
}  // namespace torvi::managed_agent
