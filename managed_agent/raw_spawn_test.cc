/*
 * Starts real programs through a spawner on a private kernel and checks what a client of the
 * tunnel can observe: stream bytes, the exit record, the exit code and the removal of the entries.
 * A typical test registers a descriptor with agent(), calls spawn() on a runtime thread, reads
 * streams with drain() and then polls for what follows the exit. A terminate callback on the agent
 * table stores exit codes in a map, guarded by a mutex because the session may end on another
 * thread than the test body. That callback also removes and aborts the session's handle, so handle
 * checks depend on it.
 */
#include "managed_agent/raw_spawn.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <set>
#include <mutex>
#include <regex>
#include <thread>

#include "contracts/operation_context.h"
#include "kernel/core/agents.h"
#include "kernel/core/stream.h"
#include "kernel/kernel/kernel.h"
#include "lib/rt/runtime.h"
#include "managed_agent/managed_agent_testutil.h"

namespace torvi::managed_agent {
namespace {

using namespace std::chrono_literals;
using testutil::ServiceFixture;

// An admin caller, so writes to fd/0 pass the tunnel's owner check although the sessions here
// belong to "owner1".
contracts::OperationContext sys() {
  return contracts::OperationContext::make("system", "root", true, std::nullopt, true);
}

// A raw spawner on its own kernel, with a release that does what the session layer's does with
// the handle, and a record of each agent's exit code.
class RawSpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A write to a pipe whose reader has exited raises SIGPIPE, which by default would end the
    // whole test process instead of returning an error.
    std::signal(SIGPIPE, SIG_IGN);
    rt::RuntimeOptions o;
    o.name = "raw-spawn-test";
    o.worker_threads = 2;
    runtime_ = std::move(*rt::Runtime::create(o));
    kernel_ = kernel::Kernel::create();
    // The tunnel's paths all start with /proc, so the mount exists before any session is made.
    kernel_->router()->add("/proc", "root", kernel::MountEntry{});
    handles_ = std::make_shared<SessionHandles>();
    tunnels_ = std::make_shared<TunnelOwners>();
    kernel_->add_permission_stage(tunnels_);
    // With 200 ms instead of the default 5000 ms, the teardown fits well inside the 5 s that the
    // tests wait for it.
    spawner_ = std::make_shared<KernelRawSpawn>(kernel_, handles_, tunnels_,
                                                TunnelTimings{200ms, 40ms});
    // An agent that ends without an exit code is stored as -999, which none of the expected codes
    // equals.
    kernel_->agents().register_on_terminate("test", [this](const std::string& pid) {
      if (auto d = kernel_->agents().get(pid)) {
        std::lock_guard lock(mu_);
        codes_[pid] = d->exit_code.value_or(-999);
      }
      // The map can hold no entry or an entry with a null pointer, so both are checked before the
      // abort.
      if (auto h = handles_->erase(pid); h && *h) (*h)->abort();
    });
  }
  // Stops the runtime while the kernel, the code map and the mutex still exist, since the
  // terminate callback reaches them through `this`.
  void TearDown() override { runtime_->shutdown(); }

  std::string agent(const std::string& owner = "owner1") {
    kernel::AgentDescriptor d;
    d.pid = alloc_pid();
    d.name = "a";
    d.owner_id = owner;
    d.zone_id = "root";
    d.state = kernel::AgentState::WARMING_UP;
    EXPECT_TRUE(kernel_->agents().register_descriptor(d));
    return d.pid;
  }
  // The spawner needs a runtime thread and the test body is not on one. Waiting in get() also
  // keeps `pid` and `spec`, captured by reference, alive until the call is done.
  std::expected<std::optional<std::uint32_t>, std::string> spawn(const std::string& pid,
                                                                 SpawnSpec spec) {
    return runtime_->handle()
        .spawn_blocking([&] { return spawner_->spawn(pid, std::move(spec)); })
        .get();
  }
  // Empty until the terminate callback has run for this session, which is what the tests poll for.
  std::optional<int> code(const std::string& pid) {
    std::lock_guard lock(mu_);
    auto it = codes_.find(pid);
    return it == codes_.end() ? std::nullopt : std::optional<int>(it->second);
  }
  // An empty result compares unequal to any expected string, so a failed read fails the test's
  // comparison without a separate check.
  std::optional<std::string> drain(const std::string& path) {
    return testutil::read_until_closed(*kernel_, path, 10s);
  }
  // Looks at both the stream table and the directory entries, because a path could vanish from one
  // and stay in the other; the fd directory and the owner record must be gone too.
  bool tunnel_gone(const std::string& pid) {
    for (const auto& p : {tunnel_fd_path(pid, 0), tunnel_fd_path(pid, 1), tunnel_fd_path(pid, 2),
                          tunnel_exit_path(pid)}) {
      if (kernel_->streams().get(p) || kernel_->sys_stat(p, "root")) return false;
    }
    return !kernel_->sys_stat("/proc/" + pid + "/fd", "root") && !tunnels_->contains(pid);
  }

  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<kernel::Kernel> kernel_;
  std::shared_ptr<SessionHandles> handles_;
  std::shared_ptr<TunnelOwners> tunnels_;
  std::shared_ptr<KernelRawSpawn> spawner_;
  std::mutex mu_;
  std::map<std::string, int> codes_;
};

// Twelve hex digits give 16^12, about 2.8e14 names, so a repeat among 200 draws would mean the
// digits are not random.
TEST(AllocPid, FormAndSpread) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto p = alloc_pid();
    EXPECT_TRUE(std::regex_match(p, std::regex("pid-[0-9a-f]{12}"))) << p;
    seen.insert(p);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST_F(RawSpawnTest, InputOutputExitRecordAndTeardown) {
  const auto pid = agent();
  // `cat` copies until its input ends, so the later "oops" and exit code 3 come only after fd/0
  // has been closed and drained.
  auto started = spawn(pid, {"/bin/sh", {"-c", "cat; echo oops >&2; exit 3"}, {}, std::nullopt});
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(*started);
  EXPECT_EQ(kernel_->agents().get(pid)->state, kernel::AgentState::READY);
  ASSERT_TRUE(kernel_->stream_write_nowait(tunnel_fd_path(pid, 0), "ab", sys()));
  ASSERT_TRUE(kernel_->stream_write_nowait(tunnel_fd_path(pid, 0), "cd", sys()));
  // Closing the stream is what gives `cat` its end of input; the two writes before it must still
  // arrive, in order, as "abcd".
  ASSERT_TRUE(kernel_->streams().close(tunnel_fd_path(pid, 0)));
  EXPECT_EQ(drain(tunnel_fd_path(pid, 1)), "abcd");
  EXPECT_EQ(drain(tunnel_fd_path(pid, 2)), "oops\n");
  EXPECT_EQ(drain(tunnel_exit_path(pid)), R"({"code":3,"signal":null})");
  // Polled because the record can be readable before the terminate callback has stored the code.
  EXPECT_TRUE(ServiceFixture::eventually([&] { return code(pid).has_value(); }, 5s));
  EXPECT_EQ(code(pid), 3);
  EXPECT_FALSE(handles_->contains(pid));
  EXPECT_TRUE(ServiceFixture::eventually([&] { return tunnel_gone(pid); }, 5s));
}

// For a child ended by a signal the record keeps the bare signal and a null code, while the agent
// table gets 128 plus the signal: 9 becomes 137 and 15 becomes 143.
TEST_F(RawSpawnTest, HowTheChildEndedBecomesTheRecordAndTheCode) {
  struct Case {
    std::string name;
    std::function<void(const std::string& pid, std::uint32_t os_pid)> end;
    std::string record;
    int code;
  };
  const std::vector<Case> cases = {
      {"abort kills with SIGKILL",
       [&](const std::string& pid, std::uint32_t) {
         auto h = handles_->get(pid);
         ASSERT_TRUE(h && *h);
         (*h)->abort();
         (*h)->abort();  // a second abort does nothing
       },
       R"({"code":null,"signal":9})", 137},
      {"SIGTERM from outside",
       [](const std::string&, std::uint32_t os_pid) { ::kill(static_cast<pid_t>(os_pid), SIGTERM); },
       R"({"code":null,"signal":15})", 143},
      {"releasing the handle kills",
       [&](const std::string& pid, std::uint32_t) { (void)handles_->erase(pid); },
       R"({"code":null,"signal":9})", 137},
  };
  for (const auto& c : cases) {
    const auto pid = agent();
    // "sleep" has no slash and must be searched for, hence the PATH in its environment.
    auto started = spawn(pid, {"sleep", {"30"}, {{"PATH", "/usr/bin:/bin"}}, std::nullopt});
    ASSERT_TRUE(started && *started) << c.name;
    c.end(pid, **started);
    EXPECT_EQ(drain(tunnel_exit_path(pid)), c.record) << c.name;
    EXPECT_TRUE(ServiceFixture::eventually([&] { return code(pid).has_value(); }, 5s)) << c.name;
    EXPECT_EQ(code(pid), c.code) << c.name;
  }
}

TEST_F(RawSpawnTest, ThreeMebibytesReachAReaderThatKeepsUp) {
  const auto pid = agent();
  // More than 3 MiB of numbered lines, any lost or reordered byte shows. Written in blocks of
  // 8000 lines with a pause between, so a reader that keeps up stays well inside the stream's
  // mebibyte however late it starts.
  auto started = spawn(pid, {"/bin/sh",
                             {"-c", "i=0; while [ $i -lt 60 ]; do seq $((i*8000+1)) $((i*8000+8000)); "
                                    "sleep 0.02; i=$((i+1)); done"},
                             {{"PATH", "/usr/bin:/bin"}},
                             std::nullopt});
  ASSERT_TRUE(started) << started.error();
  std::string want;
  // The lines add up to 3248895 bytes, just over 3 MiB (3145728). One block of 8000 seven-byte
  // lines is 56000 bytes, so the stream's 1048576 bytes hold about 18 blocks.
  for (int i = 1; i <= 480000; ++i) want += std::to_string(i) + "\n";
  ASSERT_GT(want.size(), 3u * 1048576u);
  auto got = drain(tunnel_fd_path(pid, 1));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), want.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 3 MB; the size
  // check above gives a readable hint.
  EXPECT_TRUE(*got == want);
  EXPECT_EQ(drain(tunnel_exit_path(pid)), R"({"code":0,"signal":null})");
}

TEST_F(RawSpawnTest, InputAheadOfTheChildIsRefusedNotLost) {
  const auto pid = agent();
  // The child reads nothing until told, so fd/0 fills up.
  auto started = spawn(pid, {"/bin/sh", {"-c", "sleep 30"}, {}, std::nullopt});
  ASSERT_TRUE(started);
  const std::string chunk(8192, 'x');
  std::optional<kernel::KernelError> refusal;
  // The loop can offer 400 * 8192 = 3276800 bytes, over three times the tunnel capacity of
  // 1048576, so a refusal must come before it runs out.
  for (int i = 0; i < 400 && !refusal; ++i) {
    auto r = kernel_->stream_write_nowait(tunnel_fd_path(pid, 0), chunk, sys());
    if (!r) refusal = r.error();
  }
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->kind(), kernel::KernelError::Kind::StreamFull);
  (*handles_->get(pid))->abort();
}

TEST_F(RawSpawnTest, FailedStartsLeaveNothingBehind) {
  struct Case {
    SpawnSpec spec;
    std::string error;
  };
  // A missing program and a missing working directory give the same system error, so the last two
  // cases share one text.
  const std::vector<Case> cases = {
      {{"", {}, {}, std::nullopt}, "spawn_spec.cmd is required"},
      {{"/nonexistent/agent", {}, {}, std::nullopt},
       "spawn_spec subprocess launch failed: spawn: No such file or directory"},
      {{"/bin/true", {}, {}, "/nonexistent-dir"},
       "spawn_spec subprocess launch failed: spawn: No such file or directory"},
  };
  for (const auto& c : cases) {
    const auto pid = agent();
    auto r = spawn(pid, c.spec);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
    // Checked without polling: the agent must be ended with 127 and the tunnel removed by the time
    // spawn() returns its error.
    EXPECT_EQ(code(pid), 127) << c.error;
    EXPECT_TRUE(tunnel_gone(pid)) << c.error;
    EXPECT_FALSE(handles_->contains(pid));
  }
  // Without a runtime on the calling thread.
  const auto pid = agent();
  // Calls the spawner directly on the test's thread, bypassing the helper that moves the call to
  // the runtime.
  auto r = spawner_->spawn(pid, {"/bin/true", {}, {}, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_TRUE(tunnel_gone(pid));
}

// The child can end while spawn() is still finishing. A handle stored after the terminate callback
// had run would stay in the map, as nothing would erase it later.
TEST_F(RawSpawnTest, FastExitLeavesNoHandle) {
  const auto pid = agent();
  auto started = spawn(pid, {"/bin/true", {}, {}, std::nullopt});
  ASSERT_TRUE(started);
  EXPECT_TRUE(ServiceFixture::eventually([&] { return code(pid).has_value(); }, 5s));
  EXPECT_FALSE(handles_->contains(pid));
}

TEST_F(RawSpawnTest, TunnelIsOpenToOwnerSessionAndAdminOnly) {
  const auto pid = agent("owner1");
  auto started = spawn(pid, {"/bin/cat", {}, {}, std::nullopt});
  ASSERT_TRUE(started);
  auto ctx = [](std::string user, std::optional<std::string> agent_id, bool admin) {
    auto c = contracts::OperationContext::make(user, "root", admin, agent_id, false);
    return c;
  };
  struct Case {
    std::string name;
    contracts::OperationContext caller;
    std::string path;
    bool allowed;
  };
  // The row with doubled slashes and "/./" names the same stream as fd/1, so the check has to
  // judge the place and not the spelling.
  const std::vector<Case> cases = {
      {"owner", ctx("owner1", std::nullopt, false), tunnel_fd_path(pid, 1), true},
      {"the session's agent", ctx("x", pid, false), tunnel_fd_path(pid, 1), true},
      {"admin", ctx("x", std::nullopt, true), tunnel_exit_path(pid), true},
      {"another user", ctx("owner2", std::nullopt, false), tunnel_fd_path(pid, 1), false},
      {"another user, exit record", ctx("owner2", std::nullopt, false), tunnel_exit_path(pid), false},
      {"another user, // spelling", ctx("owner2", std::nullopt, false),
       "/proc//" + pid + "/./fd/1", false},
      {"another agent", ctx("owner2", std::string("pid-000000000000"), false),
       tunnel_fd_path(pid, 2), false},
  };
  for (const auto& c : cases) {
    auto r = kernel_->check_permission(c.path, kernel::Access::Read, c.caller);
    EXPECT_EQ(r.has_value(), c.allowed) << c.name;
  }
  // The table asks the permission check directly; this write shows that the stream call itself
  // consults it.
  auto refused = kernel_->stream_write_nowait(tunnel_fd_path(pid, 0), "x",
                                              ctx("owner2", std::nullopt, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), kernel::KernelError::Kind::PermissionDenied);
  (*handles_->get(pid))->abort();
}

}  // namespace
}  // namespace torvi::managed_agent
