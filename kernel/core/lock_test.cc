/*
 * Checks two kinds of path lock that one LockManager offers. Internal locks come from
 * blocking_acquire as numbered handles, with 0 for a refusal, and go back through do_release.
 * Advisory locks are named by a lock id and pass through a backend that install_locks can replace
 * once. Tests that take locks build their own manager, so handle numbers and counters start fresh.
 * The threaded tests poll stats().waits to learn that a request is blocked before they release
 * what it waits for.
 */
#include "kernel/core/lock.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace torvi::kernel {
namespace {

// Repeated and trailing slashes go, but a missing leading slash is kept: "a" stays relative and
// does not become "/a". Empty input and input made only of slashes both give the root.
TEST(LockPath, Normalisation) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", "/"}, {"/", "/"}, {"a", "a"}, {"a//b/", "a/b"}, {"//", "/"},
               {"/a///b//", "/a/b"}, {"/a/", "/a"}};
  for (const auto& c : cases) EXPECT_EQ(normalize_lock_path(c.in), c.out) << c.in;
}

// Conflicts run along the line of ancestors and descendants, and only shared with shared may
// overlap. The "/a/bc" row would fail if paths were compared as plain string prefixes instead of
// whole components.
TEST(InternalLocks, ConflictTable) {
  // With `held` taken, does a request with timeout 0 get a handle?
  struct Case {
    const char* held;
    bool held_exclusive;
    const char* want;
    bool want_exclusive;
    bool granted;
  } cases[] = {
      {"/a/b", true, "/a", true, false},    // descendant has a writer
      {"/a/b", true, "/a", false, false},
      {"/a/b", true, "/a/b/c", false, false},  // ancestor has a writer
      {"/a/b", true, "/a/bc", true, true},     // neither ancestor nor descendant
      {"/a", false, "/a/b", true, false},      // ancestor has readers
      {"/a", false, "/a/b", false, true},
      {"/a", false, "/a", false, true},
      {"/a", false, "/a", true, false},
      {"a//b/", true, "a/b", true, false},     // the same lock
      {"/", false, "/x", true, false},
      {"/x", true, "/", false, false},
  };
  for (const auto& c : cases) {
    // A new manager for each row keeps one row's locks from deciding the next.
    LockManager m;
    auto h = m.blocking_acquire(c.held, c.held_exclusive, 0);
    ASSERT_NE(h, 0u);
    // Both requests come from the same thread, so a refusal shows that a thread's own handle gives
    // it no exemption.
    auto got = m.blocking_acquire(c.want, c.want_exclusive, 0);
    EXPECT_EQ(got != 0, c.granted) << c.held << " then " << c.want;
    EXPECT_TRUE(m.do_release(h));
    if (got) {
      EXPECT_TRUE(m.do_release(got));
    }
  }
}

// Refused requests use up no number: two refusals lie between handles 3 and 4.
TEST(InternalLocks, HandlesCountUpAndReleaseOnce) {
  LockManager m;
  EXPECT_EQ(m.blocking_acquire("/a", false, 0), 1u);
  EXPECT_EQ(m.blocking_acquire("/a", false, 0), 2u);
  EXPECT_EQ(m.blocking_acquire("/b", true, 0), 3u);
  EXPECT_EQ(m.blocking_acquire("/a/x", true, 0), 0u);  // both readers of /a still hold
  EXPECT_TRUE(m.do_release(1));
  EXPECT_EQ(m.blocking_acquire("/a/x", true, 0), 0u);
  EXPECT_TRUE(m.do_release(2));
  EXPECT_EQ(m.blocking_acquire("/a/x", true, 0), 4u);
  // A handle is spent after one release, and 0 is no handle at all. Neither call counts as
  // released, so that counter stays at 2 below.
  EXPECT_FALSE(m.do_release(1));
  EXPECT_FALSE(m.do_release(0));
  auto s = m.stats();
  EXPECT_EQ(s.granted, 4u);
  EXPECT_EQ(s.released, 2u);
  EXPECT_EQ(s.not_granted, 2u);
}

TEST(InternalLocks, WaiterIsWokenByRelease) {
  LockManager m;
  auto h = m.blocking_acquire("/a/b", true, 0);
  // The future is declared after the manager, so its destructor joins the thread before the
  // manager is destroyed, even when an assertion leaves the test early.
  auto waiter = std::async(std::launch::async, [&] { return m.blocking_acquire("/a", true, 60000); });
  // Release once the waiter is known to be waiting (bounded).
  for (int i = 0; i < 20000 && m.stats().waits == 0; ++i) std::this_thread::yield();
  ASSERT_TRUE(m.do_release(h));
  // 30 seconds is well below the waiter's own 60-second timeout, so being ready here means that
  // the release woke it, not that it gave up.
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_GT(waiter.get(), h);
}

TEST(InternalLocks, WaiterGivesUpAtTheDeadline) {
  LockManager m;
  auto h = m.blocking_acquire("/a", true, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(m.blocking_acquire("/a/b", false, 20), 0u);
  // Only the lower bound is checked, since a busy machine may make the wait longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  EXPECT_EQ(m.stats().not_granted, 1u);
  EXPECT_TRUE(m.do_release(h));
}

// A lock on a directory waits its turn behind the locks held below it, but newcomers below it
// queue behind the directory: a stream of short child locks cannot starve it.
TEST(InternalLocks, WaitingIsFirstComeFirstServedAlongALine) {
  LockManager m;
  // Held from another thread, as another call would hold it.
  auto child = std::async(std::launch::async, [&] { return m.blocking_acquire("/d/c1", true, 0); }).get();
  ASSERT_NE(child, 0u);
  auto parent = std::async(std::launch::async, [&] { return m.blocking_acquire("/d", true, 60000); });
  for (int i = 0; i < 200000 && m.stats().waits == 0; ++i) std::this_thread::yield();
  // Without a queued parent the cases below would only test the conflict with the child lock.
  ASSERT_GT(m.stats().waits, 0u);

  struct Case {
    const char* path;
    bool exclusive;
    bool granted;
  } cases[] = {
      {"/d/c2", true, false},  // on the waiting directory's line: queues behind it
      {"/d/c2", false, false},
      {"/d", false, false},
      {"/", false, false},
      {"/e", true, true},  // another line goes at once
      {"/dx", true, true},
  };
  for (const auto& c : cases) {
    // get() joins each helper thread before the next case starts, and timeout 0 makes a queued
    // request return at once instead of waiting behind the parent.
    auto got = std::async(std::launch::async, [&] { return m.blocking_acquire(c.path, c.exclusive, 0); }).get();
    EXPECT_EQ(got != 0, c.granted) << c.path;
    if (got) m.do_release(got);
  }
  ASSERT_TRUE(m.do_release(child));
  ASSERT_EQ(parent.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto p = parent.get();
  ASSERT_NE(p, 0u);
  m.do_release(p);
  // Once the directory had its turn the line is free again.
  EXPECT_NE(m.blocking_acquire("/d/c2", true, 0), 0u);
}

// A backend whose answers differ visibly from the built-in table's: acquire fails with a fixed
// text, and lookups find nothing. It keeps the last ttl so that the test can see what reached it.
class FakeLocks : public contracts::Locks {
 public:
  std::expected<bool, std::string> acquire(std::string_view, std::string_view, std::uint32_t,
                                           std::uint32_t ttl, std::string_view) override {
    last_ttl = ttl;
    return std::unexpected("proposal failed");
  }
  std::expected<bool, std::string> release(std::string_view, std::string_view) override {
    return true;
  }
  std::expected<bool, std::string> force_release(std::string_view) override { return true; }
  std::expected<bool, std::string> extend(std::string_view, std::string_view,
                                          std::uint32_t ttl) override {
    last_ttl = ttl;
    return true;
  }
  std::optional<contracts::LockInfo> get_lock(std::string_view) override { return std::nullopt; }
  std::vector<contracts::LockInfo> list_locks(std::string_view, std::size_t) override {
    return {};
  }
  std::shared_ptr<contracts::GuardedLockState> advisory_state_arc() override { return nullptr; }
  std::uint32_t last_ttl = 0;
};

TEST(AdvisoryLocks, LocalTableAndFirstInstallWins) {
  LockManager m;
  EXPECT_TRUE(*m.acquire_lock("/x", "L1", 1, 30, "me"));
  // A conflict is a false value, not an error; the error side is for a backend that could not
  // decide, as the fake shows further down.
  EXPECT_FALSE(*m.acquire_lock("/x/y", "L2", 1, 30, "you"));
  EXPECT_TRUE(*m.extend_lock("/x", "L1", 60));
  EXPECT_FALSE(*m.extend_lock("/x", "nobody", 60));
  auto info = m.get_lock_info("/x");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->holders.at(0).holder_info, "me");
  auto state = m.advisory_state_arc();
  {
    // The inner scope drops this mutex before the manager is used again.
    std::lock_guard lock(state->mutex);
    EXPECT_TRUE(state->state.get_lock("/x").has_value());
  }

  auto fake = std::make_shared<FakeLocks>();
  EXPECT_TRUE(m.install_locks(fake));
  EXPECT_FALSE(m.install_locks(std::make_shared<FakeLocks>()));
  // 2^40 does not fit the backend's 32-bit ttl. Plain narrowing would turn it into 0, so the test
  // expects the largest 32-bit value instead.
  auto r = m.acquire_lock("/q", "L", 1, 1ull << 40, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "proposal failed");
  EXPECT_EQ(fake->last_ttl, 0xffffffffu);  // clamped
  // "/x" was locked in the built-in table, but lookups now go to the installed backend.
  EXPECT_FALSE(m.get_lock_info("/x").has_value());
}

}  // namespace
}  // namespace torvi::kernel
