// What a node keeps after work it could not finish, against real daemons on 127.0.0.1: a node
// removed from a zone still refuses the zone after a restart; a zone stopped by a storage failure
// while the daemon runs comes back without a restart once the cause is gone; a session's program
// ends with its daemon however the daemon ends, and the next start leaves no entry of it.
#include <gmock/gmock.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "tests/cluster_testutil.h"

namespace {

using namespace torvi::e2e;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::vector<std::string> kFounderArgs{"--cluster-init", "shared", "--cluster-init-mount",
                                            "/shared=shared", "--accept-enrollments"};

// The removal sentence as a caller receives it.
std::string removal_sentence(const std::string& id) {
  return "\"message\":\"node " + id + " was removed from zone 'shared'";
}

// Whether every call on /shared through `n` is refused with the removal sentence: a write, a read
// of a file the zone held, a listing. `why` receives the first answer that is not the refusal.
bool refuses_the_zone(const Node& n, const std::string& id, std::string* why) {
  const std::string sentence = removal_sentence(id);
  auto s = n.stub();
  std::string w;
  if (write_file(*s, "/shared/after.txt", "should not land", &w, 10s) || w.find(sentence) == std::string::npos) {
    *why = "write answered: " + w;
    return false;
  }
  std::string r;
  if (auto read = read_back(*s, "/shared/before.txt", 10s, &r); read || r.find(sentence) == std::string::npos) {
    *why = read ? "read answered the content \"" + *read + "\"" : "read answered: " + r;
    return false;
  }
  std::string l;
  if (auto listed = list_dir(*s, "/shared", &l); listed || l.find(sentence) == std::string::npos) {
    *why = listed ? "listing answered " + std::to_string(listed->size()) + " entries" : "listing answered: " + l;
    return false;
  }
  return true;
}

// A node removed from a zone keeps refusing it, with the same sentence, after it is restarted
// however it stopped: its replica holds the state the zone left behind.
TEST_F(ThreeNodeClusterE2E, ARemovedNodeRestartedStillRefusesTheZone) {
  ASSERT_NO_FATAL_FAILURE(start_founder_and_two_joiners(kFounderArgs));
  Node& a = node("a");
  Node& b = node("b");
  Node& c = node("c");
  std::string why;
  ASSERT_TRUE(write_file_within(c, "/shared/before.txt", "ok", &why)) << why;
  std::optional<std::string> before;
  for (const auto end = Clock::now() + 30s; before != "ok" && Clock::now() < end;) {
    auto s = c.stub();
    before = read_back(*s, "/shared/before.txt", 10s, &why);
    if (before != "ok") std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(before, "ok") << why;
  const std::string id = node_id_text(c);
  ASSERT_FALSE(id.empty());

  Ran removed;
  for (const auto end = Clock::now() + 60s;;) {
    removed = tool(a, {"remove-voter", a.addr(), "shared", "--target", id});
    if (removed.out || Clock::now() >= end) break;
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(removed.out) << removed.err;
  bool refused = false;
  for (const auto end = Clock::now() + 30s; Clock::now() < end && !refused;) {
    refused = refuses_the_zone(c, id, &why);
    if (!refused) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(refused) << why << "\n" << c.log();
  // The zone moves on meanwhile: a newer file the removed node never saw.
  ASSERT_TRUE(write_file_within(b, "/shared/newer.txt", "new", &why)) << why;

  struct Row {
    const char* how;
    int signal;
  };
  for (const Row& r : std::vector<Row>{{"stopped with SIGTERM", SIGTERM}, {"killed", SIGKILL}}) {
    SCOPED_TRACE(r.how);
    c.proc->signal(r.signal);
    ASSERT_TRUE(c.proc->wait_exit(60s)) << c.log();
    c.start({"--peers", a.addr()});
    ASSERT_TRUE(c.wait_ready(90s)) << c.log();
    // Asked for a while, since a stale answer may come late: every answer is the refusal.
    for (const auto end = Clock::now() + 10s; Clock::now() < end;) {
      ASSERT_TRUE(refuses_the_zone(c, id, &why)) << why << "\n" << c.log();
      std::this_thread::sleep_for(500ms);
    }
  }
  // The others go on.
  EXPECT_TRUE(write_file_within(b, "/shared/still.txt", "fine", &why)) << why;
}

// A zone whose storage failed under it while the daemon runs (its state database refused to
// apply a committed entry, or its log refused to store one) stops on that node, closes its files
// and says why; doctor reports it; once the database takes writes again, the zone's next use opens
// it again, without a restart, with everything it held. The daemon's test switch makes the
// database fail while a flag file exists.
TEST_F(ClusterE2E, AZoneStoppedByAStorageFailureComesBackWithoutARestart) {
  Node& a = node("a");
  ASSERT_GT(a.port, 0);
  const fs::path faults = dir_ / "faults";
  fs::create_directories(faults);
  a.start(kFounderArgs, {{"TORVI_TEST_LOG_FAULT_DIR", faults.string()}});
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();
  std::string why;
  const fs::path zone_dir = a.data() / "shared";
  struct Row {
    const char* what;
    const char* flag;  // the switch's file
    const char* stop_reason;
  };
  int kept = 0;
  for (const Row& r : std::vector<Row>{{"the apply fails", "shared.sm", "failed to commit apply transaction"},
                                       {"the log fails", "shared", "its storage failed for"}}) {
    SCOPED_TRACE(r.what);
    for (int end = kept + 10; kept < end; ++kept) {
      ASSERT_TRUE(write_file_within(a, "/shared/kept-" + std::to_string(kept), "kept " + std::to_string(kept), &why))
          << why;
    }
    std::ofstream(faults / r.flag).flush();
    // Written until the zone says it stopped.
    bool stopped = false;
    {
      auto s = a.stub();
      for (const auto end = Clock::now() + 60s; !stopped && Clock::now() < end;) {
        (void)write_file(*s, "/shared/lost", "x", &why, 15s);
        stopped = fs::exists(zone_dir / ".stopped");
        if (!stopped) std::this_thread::sleep_for(200ms);
      }
    }
    ASSERT_TRUE(stopped) << "last answer: " << why << "\n" << a.log();
    {
      std::ifstream in(zone_dir / ".stopped");
      std::string reason((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_THAT(reason, HasSubstr(r.stop_reason));
      EXPECT_THAT(reason, Not(HasSubstr("restored from snapshot")));
    }
    // Beside the running daemon, doctor names the stopped zone and what to do.
    auto audited = tool(a, {"doctor", "--zone", "shared"}, 2, false);
    EXPECT_TRUE(audited.out) << audited.err;
    EXPECT_THAT(audited.out.value_or(""),
                HasSubstr("  ALARM  STOPPED: zone 'shared' stopped on this node while the daemon ran: "));

    // The cause is gone: the zone's next use opens it again, the daemon running on.
    fs::remove(faults / r.flag);
    bool written = false;
    for (const auto end = Clock::now() + 60s; !written && Clock::now() < end;) {
      auto s = a.stub();
      written = write_file(*s, "/shared/after", r.what, &why, 15s);
      if (!written) std::this_thread::sleep_for(500ms);
    }
    ASSERT_TRUE(written) << "last answer: " << why << "\n" << a.log();
    EXPECT_FALSE(a.proc->wait_exit(0s).has_value());
    EXPECT_FALSE(fs::exists(zone_dir / ".stopped"));
    auto s = a.stub();
    EXPECT_EQ(read_back(*s, "/shared/after"), std::optional<std::string>(r.what));
    for (int i = 0; i < kept; ++i) {
      EXPECT_EQ(read_back(*s, "/shared/kept-" + std::to_string(i)), std::optional<std::string>("kept " + std::to_string(i)));
    }
  }
  const std::string log = a.log();
  EXPECT_THAT(log, Not(HasSubstr("Database already open")));
  EXPECT_THAT(log, Not(HasSubstr("restored from snapshot")));
  EXPECT_THAT(log, HasSubstr("it is opened from its files again on its next use once the cause is gone"));
}

}  // namespace

namespace {

class SessionProgramE2E : public DaemonE2E {
 protected:
  std::string call(vfs::TorviVFSService::Stub& s, const std::string& method, const std::string& payload,
                   bool* is_error) {
    vfs::CallRequest req;
    req.set_method(method);
    req.set_payload(payload);
    vfs::CallResponse resp;
    auto st = CALL(s, Call, req, &resp);
    *is_error = !st.ok() || resp.is_error();
    return st.ok() ? resp.payload() : st.error_message();
  }
};

// Whether the process runs: it exists and has not ended (a zombie has ended).
bool process_runs(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) return false;
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z' && text[paren + 2] != 'X';
}

// The processes of the group `pgid` that run.
std::vector<int> group_members(int pgid) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = slurp(e.path() / "stat");
    const auto paren = text.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(text.substr(paren + 2));
    std::string state, ppid, pgrp;
    rest >> state >> ppid >> pgrp;
    if (state != "Z" && state != "X" && pgrp == std::to_string(pgid)) out.push_back(std::stoi(name));
  }
  return out;
}

// A session's program ends with the daemon that started it, however the daemon ends, and so does
// everything it started (its process group): a killed daemon leaves the program's children, which
// its next start ends before it removes the session's entries.
TEST_F(SessionProgramE2E, ASessionsProgramEndsWithItsDaemonAndLeavesNoEntry) {
  struct Row {
    const char* how;
    int signal;
  };
  for (const Row& r : std::vector<Row>{{"killed", SIGKILL}, {"stopped with SIGTERM", SIGTERM}}) {
    SCOPED_TRACE(r.how);
    auto d = start();
    ASSERT_TRUE(wait_ready(*d, 30s)) << d->log();
    auto s = stub();
    bool err = false;
    const auto started = call(*s, "managed_agent.start_session_v1",
                              R"({"agent_id":"sleeper","spawn_spec":{"cmd":"/bin/sh","args":["-c","sleep 2005 & sleep 2006"],)"
                              R"("env":{"PATH":"/usr/bin:/bin"}}})",
                              &err);
    ASSERT_FALSE(err) << started;
    const auto pid_at = started.find("\"os_pid\":");
    ASSERT_NE(pid_at, std::string::npos) << started;
    const int os_pid = std::atoi(started.c_str() + pid_at + 9);
    ASSERT_GT(os_pid, 0) << started;
    const auto id_at = started.find("\"session_id\":\"");
    ASSERT_NE(id_at, std::string::npos) << started;
    const std::string session = started.substr(id_at + 14, started.find('"', id_at + 14) - id_at - 14);
    ASSERT_TRUE(process_runs(os_pid));
    // The shell and its two sleeps, or the sleep the shell became and the other one.
    const auto members = eventually([&] { return group_members(os_pid).size() >= 2; }, true, 10s);
    ASSERT_TRUE(members) << "the session's program did not start its children";
    auto listed = list_dir(*s, "/proc");
    ASSERT_TRUE(listed);
    ASSERT_THAT(*listed, ::testing::Contains("/proc/" + session));

    d->signal(r.signal);
    ASSERT_TRUE(d->wait_exit(30s)) << d->log();
    bool gone = false;
    for (const auto end = Clock::now() + 5s; !gone && Clock::now() < end;) {
      gone = !process_runs(os_pid);
      if (!gone) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(gone) << "the session's program " << os_pid << " outlived its daemon";
    if (!gone) ::kill(os_pid, SIGKILL);

    d = start();
    ASSERT_TRUE(wait_ready(*d, 30s)) << d->log();
    const auto left = eventually([&] { return group_members(os_pid); }, std::vector<int>{}, 10s);
    EXPECT_TRUE(left.empty()) << left.size() << " process(es) of the session's group outlived the restart";
    for (int pid : left) ::kill(pid, SIGKILL);
    s = stub();
    listed = list_dir(*s, "/proc");
    EXPECT_TRUE(!listed || std::find(listed->begin(), listed->end(), "/proc/" + session) == listed->end())
        << "/proc still lists " << session << " after the restart";
    d->signal(SIGTERM);
    ASSERT_TRUE(d->wait_exit(30s));
  }
}

}  // namespace

namespace {

class RefusedWriteE2E : public DaemonE2E {};

// A write the node's disk refuses (here: a file-size limit put on the daemon, which ignores
// SIGXFSZ as this process hands down to it) answers, and logs, which node could not store which
// file where, and what to do; once the disk takes it, the same write goes through.
TEST_F(RefusedWriteE2E, AWriteTheDiskRefusesNamesTheNodeThePathAndWhatToDo) {
  struct IgnoreFileSizeSignal {
    void (*before)(int) = ::signal(SIGXFSZ, SIG_IGN);
    ~IgnoreFileSizeSignal() { ::signal(SIGXFSZ, before); }
  } ignore;
  auto d = start();
  ASSERT_TRUE(wait_ready(*d, std::chrono::seconds(30))) << d->log();
  const auto limit = [&](rlim_t bytes) {
    struct rlimit lim {};
    if (::prlimit(d->pid(), RLIMIT_FSIZE, nullptr, &lim) != 0) return false;
    lim.rlim_cur = bytes;
    return ::prlimit(d->pid(), RLIMIT_FSIZE, &lim, nullptr) == 0;
  };
  const std::string big(256 * 1024, 'b');
  ASSERT_TRUE(limit(128 * 1024));
  auto s = stub();
  std::string why;
  EXPECT_FALSE(write_file(*s, "/big.bin", big, &why));
  EXPECT_THAT(why, HasSubstr("could not store /big.bin: no space is left for it in "));
  EXPECT_THAT(why, HasSubstr("free space there and write again"));
  ASSERT_TRUE(limit(RLIM_INFINITY));
  EXPECT_TRUE(write_file(*s, "/big.bin", big, &why)) << why;
  EXPECT_EQ(read_back(*s, "/big.bin"), std::optional<std::string>(big));
  EXPECT_THAT(d->log(), HasSubstr("could not store /big.bin"));
}

}  // namespace

namespace {

// Enrolling through a founder that is down says so, and what to do, rather than that a wait ran
// out.
TEST_F(ClusterE2E, EnrollingThroughAStoppedFounderSaysTheFounderIsDown) {
  Node& a = node("a");
  Node& b = node("b");
  ASSERT_TRUE(a.port > 0 && b.port > 0);
  a.start(kFounderArgs);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();
  const std::string token = mint_token(a);
  ASSERT_FALSE(token.empty());
  a.proc->signal(SIGTERM);
  ASSERT_TRUE(a.proc->wait_exit(30s)) << a.log();
  b.start({"--peers", a.addr(), "--token", token});
  EXPECT_TRUE(b.proc->wait_exit(60s).has_value()) << b.log();
  EXPECT_THAT(b.log(), HasSubstr("is down or does not listen on that address; start it"));
}

}  // namespace

namespace {

// A node whose data directory is a small file system of its own (a tmpfs, which only root may
// mount): the test fills it, as any other writer on the machine could.
class FullDiskNode : public ClusterE2E {
 protected:
  void SetUp() override {
    ClusterE2E::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    disk_ = node("a").data();
    fs::create_directories(disk_);
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64m,mode=0700") != 0) {
      GTEST_SKIP() << "mount tmpfs: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    node("a").proc.reset();  // killed by pid if still running, before its files go
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
    ClusterE2E::TearDown();
  }
  // Takes what space is left on the disk, in a file of its own.
  void fill(const fs::path& filler) {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(64 << 10, 'f');
    for (std::size_t size = block.size(); size > 0; size /= 2) {
      while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
    ::close(fd);
  }
  fs::path disk_;
  bool mounted_ = false;
};

// The zone stops on a node whose disk filled up: every call on the zone through that node is
// refused with the stop sentence, reads of what it held included (never not-found, an empty
// listing or `found: false` from the replica it stopped), and doctor reports the stop although
// the disk has no room left. Once space is back, the zone's next use opens it again.
TEST_F(FullDiskNode, AZoneStoppedOnAFullDiskAnswersEveryCallWithTheStopAndDoctorKnowsIt) {
  Node& a = node("a");
  a.start(kFounderArgs);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();
  std::string why;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(write_file_within(a, "/shared/kept-" + std::to_string(i), "kept", &why)) << why;
  }
  const fs::path filler = disk_ / "filler";
  ASSERT_NO_FATAL_FAILURE(fill(filler));
  // Rows alone (directories) until the zone says it stopped: its log has no room left.
  const std::string stop = "zone 'shared' stopped on this node after a storage failure";
  bool stopped = false;
  {
    auto s = a.stub();
    for (int i = 0; i < 5000 && !stopped; ++i) {
      vfs::MkdirRequest q;
      q.set_path("/shared/more-" + std::to_string(i) + std::string(100, 'm'));
      vfs::MkdirResponse r;
      auto st = CALL(*s, Mkdir, q, &r);
      why = st.ok() ? r.error_payload() : st.error_message();
      stopped = why.find(stop) != std::string::npos;
    }
  }
  ASSERT_TRUE(stopped) << "last answer: " << why << "\n" << a.log();

  struct Row {
    std::string what;
    std::function<std::string(vfs::TorviVFSService::Stub&)> call;  // the error payload, or what it answered
  };
  const std::vector<Row> rows{
      {"Read of a file the zone held",
       [](vfs::TorviVFSService::Stub& s) {
         std::string got;
         auto read = read_back(s, "/shared/kept-0", 10s, &got);
         return read ? "content '" + *read + "'" : got;
       }},
      {"Readdir of the mount",
       [](vfs::TorviVFSService::Stub& s) {
         std::string got;
         auto listed = list_dir(s, "/shared", &got);
         return listed ? std::to_string(listed->size()) + " entries" : got;
       }},
      {"Stat of a file the zone held",
       [](vfs::TorviVFSService::Stub& s) {
         vfs::StatRequest q;
         q.set_path("/shared/kept-1");
         vfs::StatResponse r;
         auto st = CALL(s, Stat, q, &r);
         if (!st.ok()) return st.error_message();
         return r.is_error() ? r.error_payload() : "found=" + std::to_string(r.found());
       }},
      {"Write",
       [](vfs::TorviVFSService::Stub& s) {
         std::string got;
         return write_file(s, "/shared/new", "n", &got) ? std::string("written") : got;
       }},
  };
  auto s = a.stub();
  for (const auto& row : rows) {
    EXPECT_THAT(row.call(*s), HasSubstr(stop)) << row.what;
  }
  // With the disk full to the last block, doctor, beside the running daemon, names the stop.
  ASSERT_NO_FATAL_FAILURE(fill(disk_ / "filler-2"));
  std::error_code ec;
  EXPECT_LT(fs::space(disk_, ec).available, 4096u);
  auto audited = tool(a, {"doctor", "--zone", "shared"}, 2, false);
  EXPECT_TRUE(audited.out) << audited.err;
  EXPECT_THAT(audited.out.value_or(""),
              HasSubstr("  ALARM  STOPPED: zone 'shared' stopped on this node while the daemon ran: "));

  // Space is back: the zone's next use opens it again, with what it held.
  fs::remove(filler);
  fs::remove(disk_ / "filler-2");
  std::optional<std::string> back;
  for (const auto end = Clock::now() + 60s; back != "kept" && Clock::now() < end;) {
    auto fresh = a.stub();
    back = read_back(*fresh, "/shared/kept-0", 10s, &why);
    if (back != "kept") std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(back, std::optional<std::string>("kept")) << why << "\n" << a.log();
}

}  // namespace
