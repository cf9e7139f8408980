/*
 * Tests the zone jobs against a fake zone manager on a real runtime. Each test sets the fake's
 * answers and pending map, runs a coroutine through the fixture, then checks the result, the
 * fake's call counts and the captured log lines. The fake is also touched by pool threads, so
 * tests take its mutex where they read or change it while a job may be running. Periods and limits
 * are cut to milliseconds, and waits on background work poll in 1 ms steps with an upper bound.
 */
#include "profiles/cluster/zone_jobs.h"

#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "profiles/cluster/boot_testutil.h"

namespace torvi::profile::cluster {
namespace {

using testing::TargetCapture;
using namespace std::chrono_literals;

using testing::FakeZoneManager;

// Gives each test its own runtime and fake. The test keeps a reference to the fake, so it can
// change its answers and read its counts while the jobs use it.
class ZoneJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = testing::make_test_runtime("zone-jobs-test");
    zm_ = std::make_shared<FakeZoneManager>();
  }
  void TearDown() override { runtime_->shutdown(); }
  // Takes a callable that makes the coroutine rather than the coroutine itself. The tests capture
  // by copy in it, so the handle and the manager stay valid for the run.
  template <typename F>
  auto run(F factory) {
    return testing::run_on(*runtime_, std::move(factory));
  }
  rt::Handle pool() const { return runtime_->handle(); }
  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<FakeZoneManager> zm_;
};

// A zone between leaders refuses before anything enters its log: the mount is tried again until
// the zone has a leader. Any other refusal, a hint of a leader included, comes back at once.
TEST_F(ZoneJobs, AMountWaitsOutAZoneBetweenLeadersOnly) {
  // With three refusals and no leader hint, the fourth call succeeds, after three sleeps of 200
  // ms, far inside the 20 s limit. The other two cases must stop after one call: the first carries
  // the hint "7", the second is not a NotLeader error.
  const struct {
    const char* name;
    raft::RaftError error;
    int fails;
    bool ok;
    int calls;
  } cases[] = {
      {"no leader yet", raft::RaftError::not_leader(std::nullopt), 3, true, 4},
      {"a leader elsewhere", raft::RaftError::not_leader(std::string("7")), 3, false, 1},
      {"another error", raft::RaftError::config("Target zone 'z' not found"), 3, false, 1},
  };
  for (const auto& c : cases) {
    // A fresh fake for each case keeps the call count of one from running into the next.
    zm_ = std::make_shared<FakeZoneManager>();
    zm_->fail_with = c.error;
    zm_->mount_fails = c.fails;
    auto p = pool();
    auto zm = zm_;
    const auto m = run([=]() { return mount_async(p, zm, "root", "/a", "z", true); });
    EXPECT_EQ(m.has_value(), c.ok) << c.name;
    if (!m) {
      EXPECT_EQ(m.error(), c.error) << c.name;
    }
    EXPECT_EQ(zm_->mount_calls, c.calls) << c.name;
  }
}

TEST_F(ZoneJobs, JobFailureTextsAndPassThrough) {
  // The exception leaves the operation inside the pool job, so each wrapper must report it under
  // its own name.
  zm_->throw_everywhere = true;
  auto p = pool();
  auto zm = zm_;
  const auto m = run([=]() { return mount_async(p, zm, "root", "/a", "z", true); });
  const auto a = run([=]() { return apply_topology_async(p, zm, "root"); });
  const auto b = run([=]() { return bootstrap_static_async(p, zm, {"z"}, {}, {}); });
  const auto s = run([=]() { return share_subtree_core_async(p, zm, "root", "/a", "z"); });
  ASSERT_FALSE(m);
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  ASSERT_FALSE(s);
  EXPECT_EQ(m.error().to_string(), "invalid state: mount_async task panicked: boom");
  EXPECT_EQ(a.error().to_string(), "invalid state: apply_topology_async task panicked: boom");
  EXPECT_EQ(b.error().to_string(), "invalid state: bootstrap_static_async task panicked: boom");
  EXPECT_EQ(s.error().to_string(), "invalid state: share_subtree_core_async task panicked: boom");

  // An operation's own error comes back unchanged, not as a job failure.
  zm_->throw_everywhere = false;
  // A config error is not a wait for a leader, so the mount job returns it without a retry.
  zm_->fail_with = raft::RaftError::config("Target zone 'z' not found");
  const auto m2 = run([=]() { return mount_async(p, zm, "root", "/a", "z", true); });
  ASSERT_FALSE(m2);
  EXPECT_EQ(m2.error(), *zm_->fail_with);
  const auto s2 = run([=]() { return share_subtree_core_async(p, zm, "root", "/a", "z"); });
  ASSERT_TRUE(s2);
  EXPECT_EQ(*s2, 7u);
}

TEST_F(ZoneJobs, ReadinessMarksOnceAfterPendingClears) {
  TargetCapture cap({"torvi_cluster", "torvid_cluster"});
  // Pass 1 answers false and starts the pending clock. Pass 2 fails and logs the retry line. Pass
  // 3 answers true, but "/shared" is still pending, so the gate stays closed; with at least two 1
  // ms pauses behind it, the 1 ms warning period has passed and the mount is reported.
  zm_->topology_answers = {false, std::unexpected(raft::RaftError::raft("no leader")), true, true};
  zm_->pending = {{"/shared", "shared"}};
  std::atomic<int> marks{0};
  std::atomic<bool> ready{false};
  auto stop = std::make_shared<TaskStop>(runtime_->handle().executor());
  ReadinessPeriods periods{1ms, 1ms, 1ms};
  auto p = pool();
  auto zm = zm_;
  auto done = runtime_->handle().spawn([=, &marks, &ready]() {
    return topology_readiness_task(
        p, zm, stop, [&] { return ready.load(); },
        [&] {
          // Setting ready here makes is_ready answer true from the next pass on, which is what
          // holds the count at one.
          ++marks;
          ready = true;
        },
        periods);
  });
  // Pending keeps the gate closed and is reported.
  for (int i = 0; i < 2000 && cap.count("declared topology still pending") == 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(marks.load(), 0);
  EXPECT_GE(cap.count("declared topology still pending: {\"/shared\": \"shared\"}"), 1);
  EXPECT_EQ(cap.count("apply_topology error; will retry err=raft error: no leader"), 1)
      << ::testing::PrintToString(cap.lines());
  {
    // The task is still running and reads the pending map, so it is cleared under the fake's lock.
    std::lock_guard lk(zm_->mu);
    zm_->pending.clear();
  }
  for (int i = 0; i < 2000 && marks.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  // It keeps re-applying after the gate is open, without marking again.
  int calls = 0;
  {
    std::lock_guard lk(zm_->mu);
    calls = zm_->apply_calls;
  }
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lk(zm_->mu);
      // Waits for at least four more applies, settled passes in which a second mark would show up
      // in the count.
      if (zm_->apply_calls > calls + 3) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  // The task's callbacks refer to this test's local variables, so the task is stopped and waited
  // for before they go out of scope.
  stop->stop();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(marks.load(), 1);
  EXPECT_EQ(cap.count("VFS data plane ready"), 1);
}

TEST_F(ZoneJobs, PreDrain) {
  auto p = pool();
  auto zm = zm_;
  // Nothing pending: the topology is not applied at all.
  auto none = run([=]() { return pre_drain_topology(p, zm, {3, 1ms}); });
  EXPECT_TRUE(none);
  EXPECT_EQ(zm_->apply_calls, 0);

  TargetCapture cap({"torvi_cluster"});
  zm_->pending = {{"/a", "za"}, {"/b", "zb"}};
  // The three passes meet an error, a false, and a true with mounts still pending. None of these
  // settles, so the apply count is 3 and the refusal lists both mounts in key order.
  zm_->topology_answers = {std::unexpected(raft::RaftError::raft("x")), false, true, true};
  auto never = run([=]() { return pre_drain_topology(p, zm, {3, 1ms}); });
  ASSERT_FALSE(never);
  EXPECT_EQ(zm_->apply_calls, 3);
  EXPECT_EQ(never.error(),
            "--mount-driver pre-drain: federation topology did not converge within 30 ticks; "
            "refusing to install driver mounts whose parent routing would silently land in the "
            "wrong zone.  Pending: {\"/a\": \"za\", \"/b\": \"zb\"}");
  EXPECT_EQ(cap.count("apply_topology error during driver-mount drain; retrying"), 1);

  // The count starts from zero again because the thread below waits for the second apply of this
  // run. The two mounts are still pending, so the early return is not taken.
  zm_->apply_calls = 0;
  zm_->topology_answers = {false, true};
  // Empties the map once two applies have been made, while the pre-drain is looping. The limit of
  // 1000 passes leaves it ample room to see the change.
  std::thread clear([&] {
    for (int i = 0; i < 2000; ++i) {
      std::this_thread::sleep_for(1ms);
      std::lock_guard lk(zm_->mu);
      if (zm_->apply_calls >= 2) {
        zm_->pending.clear();
        return;
      }
    }
  });
  auto settled = run([=]() { return pre_drain_topology(p, zm, {1000, 1ms}); });
  clear.join();
  EXPECT_TRUE(settled);
}

TEST_F(ZoneJobs, DrainOutcomes) {
  auto p = pool();
  {
    // Each block has its own capture, so its count covers that drain's lines alone.
    TargetCapture cap({"torvi_cluster"});
    auto zm = std::static_pointer_cast<BootZoneManager>(zm_);
    EXPECT_EQ(run([=]() { return drain_zone_manager(p, zm, 5s); }), DrainOutcome::Complete);
    EXPECT_EQ(cap.count("ZoneManager drain complete"), 1);
  }
  {
    TargetCapture cap({"torvi_cluster"});
    auto thrower = std::make_shared<FakeZoneManager>();
    // The shut-down throws "boom" inside the pool job; the drain must turn that into an outcome
    // and a log line rather than let it escape.
    thrower->throw_everywhere = true;
    EXPECT_EQ(run([=]() { return drain_zone_manager(p, thrower, 5s); }), DrainOutcome::Panicked);
    EXPECT_EQ(cap.count("ZoneManager drain task panicked join_err=boom"), 1);
  }
  {
    TargetCapture cap({"torvi_cluster"});
    auto slow = std::make_shared<FakeZoneManager>();
    std::promise<void> release;
    // Holds the fake's shut-down until the promise is set, so the 20 ms limit runs out first and
    // the drain is reported as overrun.
    slow->shutdown_gate = release.get_future().share();
    EXPECT_EQ(run([=]() { return drain_zone_manager(p, slow, 20ms); }), DrainOutcome::Overran);
    EXPECT_EQ(cap.count("ZoneManager drain exceeded 10s — forcing exit"), 1);
    // The late drain keeps running and ends once it can.
    release.set_value();
    // Waits until the released shut-down is counted, which shows that the job went on after its
    // waiter had left.
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lk(slow->mu);
        if (slow->shutdowns == 1) break;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
}

}  // namespace
}  // namespace torvi::profile::cluster
