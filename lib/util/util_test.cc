/*
 * Exercises the sharded map, the UUID generators and the time conversions through their public
 * functions. The map is checked first on one thread, then with writers and a snapshot reader
 * running together. The UUID tests check fixed bits, text shape and distinctness, across threads
 * and across a fork. The time tests are mostly tables of inputs and expected results, followed by
 * a round trip from formatter to parser and checks of the epoch counters.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/util/sharded_map.h"
#include "lib/util/time.h"
#include "lib/util/uuid.h"

namespace torvi::util {
namespace {

TEST(ShardedMap, BasicOperations) {
  ShardedMap<std::string, int> m(4);
  EXPECT_TRUE(m.insert("a", 1));
  EXPECT_FALSE(m.insert("a", 2));
  EXPECT_EQ(m.get("a"), 1);
  EXPECT_EQ(m.upsert("a", 3), 1);
  EXPECT_EQ(m.upsert("b", 4), std::nullopt);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.erase("a"), 3);
  EXPECT_EQ(m.erase("a"), std::nullopt);
  EXPECT_FALSE(m.contains("a"));
  EXPECT_EQ(m.get("zz"), std::nullopt);

  // compute: create, change, remove.
  EXPECT_EQ(m.compute("c", [](std::optional<int>& v) { v = 7; return 1; }), 1);
  // Dereferences without a check, which holds only because the call before left 7 under this key.
  m.compute("c", [](std::optional<int>& v) { *v += 1; });
  EXPECT_EQ(m.get("c"), 8);
  m.compute("c", [](std::optional<int>& v) { v.reset(); });
  EXPECT_FALSE(m.contains("c"));
  // A throwing callback leaves the value as it was.
  EXPECT_THROW(m.compute("b", [](std::optional<int>&) -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  // compute moves the value out of the map before it calls the callback, so 4 is back only because
  // its Commit guard stores the slot again while the exception unwinds.
  EXPECT_EQ(m.get("b"), 4);

  for (int i = 0; i < 100; ++i) m.insert("k" + std::to_string(i), i);
  // k0 to k99 hold 0 to 99, of which 50 are even; b makes 51.
  EXPECT_EQ(m.erase_if([](const std::string&, int v) { return v % 2 == 0; }), 51u);  // b=4 too
  int sum = 0;
  // Works on a snapshot with no lock held; otherwise the erase below would wait for its shard's
  // exclusive lock while this same thread held the shared one.
  m.for_each([&](const std::string& k, int v) {
    sum += v;
    m.erase(k);  // callbacks may call back into the map
  });
  // The odd numbers from 1 to 99 add up to 50 * 50.
  EXPECT_EQ(sum, 2500);
  EXPECT_TRUE(m.empty());
}

TEST(ShardedMap, ConcurrentWritersAndReaders) {
  ShardedMap<int, int> m(8);
  constexpr int kThreads = 4, kPerThread = 2000;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      // A value is moved out of its entry during compute, but under the shard's exclusive lock, so
      // a snapshot sees a key either absent or with its full value k * 2.
      for (const auto& [k, v] : m.snapshot()) ASSERT_EQ(v, k * 2);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each writer has its own range of 2000 keys, so no insert meets a key that is already
        // there and the final size is exact.
        const int k = t * kPerThread + i;
        m.insert(k, k * 2);
        // Keys 0 to 16 all belong to the first writer, so the writers contend for them here.
        // Another writer may come before the insert; it then leaves the slot empty, and compute
        // adds nothing.
        m.compute(k % 17, [](std::optional<int>& v) { if (v) *v = *v; });
      }
    });
  }
  // The reader is stopped only after the writers are done, so it takes snapshots for as long as
  // they run.
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(m.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(Uuid, FormatFromBytes) {
  // All-zero and all-one input shows which bits are forced: the version digit is 4 in both, and
  // the top two bits of the ninth byte are 10, giving 80 from 00 and bf from ff.
  std::array<std::uint8_t, 16> zeros{};
  EXPECT_EQ(uuid_v4_from_bytes(zeros), "00000000-0000-4000-8000-000000000000");
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xFF);
  EXPECT_EQ(uuid_v4_from_bytes(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
}

TEST(Uuid, FreshIdsAreWellFormedAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string u = uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    for (std::size_t j = 0; j < u.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        ASSERT_EQ(u[j], '-') << u;
      } else {
        ASSERT_TRUE((u[j] >= '0' && u[j] <= '9') || (u[j] >= 'a' && u[j] <= 'f')) << u;
      }
    }
    ASSERT_EQ(u[14], '4') << u;
    ASSERT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Ids drawn from a thread's store of entropy are as well formed and as distinct as those drawn one
// by one, across many refills; a forked child never hands out the ids its parent has in store.
TEST(Uuid, BatchedIdsAreFreshAcrossRefillsThreadsAndForks) {
  // Answers a bool instead of asserting, so one check serves both the worker threads and the text
  // received from the child.
  const auto well_formed = [](const std::string& u) {
    if (u.size() != 36 || u[14] != '4' || std::string("89ab").find(u[19]) == std::string::npos)
      return false;
    for (std::size_t j = 0; j < u.size(); ++j) {
      const bool dash = j == 8 || j == 13 || j == 18 || j == 23;
      if (dash ? u[j] != '-' : !((u[j] >= '0' && u[j] <= '9') || (u[j] >= 'a' && u[j] <= 'f')))
        return false;
    }
    return true;
  };
  std::set<std::string> seen;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        const std::string u = uuid_v4_batched();
        // Taken after the id is drawn, so that the threads generate at the same time and only the
        // shared set is serialised.
        std::lock_guard lk(mu);
        EXPECT_TRUE(well_formed(u)) << u;
        seen.insert(u);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(seen.size(), 1200u);

  (void)uuid_v4_batched();  // this thread's store now holds ids to come
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through the pipe and its exit status, and leaves with _exit so that it
  // neither runs the remaining tests nor flushes output buffers copied from the parent.
  if (child == 0) {
    const std::string u = uuid_v4_batched();
    const auto n = ::write(fds[1], u.data(), u.size());
    ::_exit(n == static_cast<ssize_t>(u.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  const std::string mine = uuid_v4_batched();
  std::string theirs(36, '\0');
  std::size_t got = 0;
  // A pipe read may return fewer bytes than asked for. The parent has closed its own write end, so
  // a child that exits without writing gives end of file here and not an endless wait.
  while (got < theirs.size()) {
    const auto n = ::read(fds[0], theirs.data() + got, theirs.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, theirs.size());
  EXPECT_TRUE(well_formed(theirs)) << theirs;
  // Both ids were drawn right after the fork, from processes that began with the same stored
  // entropy; had the child used its copy, the two would be equal.
  EXPECT_NE(mine, theirs);
}

TEST(Time, Rfc3339Micros) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point t;
    std::string want;
  };
  const auto base = sys_days{2024y / January / 2} + 3h + 4min + 5s;
  const std::vector<Case> cases = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000000+00:00"},
      {base + microseconds(123456), "2024-01-02T03:04:05.123456+00:00"},
      {base + nanoseconds(999), "2024-01-02T03:04:05.000000+00:00"},  // cut, not rounded
      {sys_days{2000y / December / 31} + 23h + 59min + 59s + microseconds(999999),
       "2000-12-31T23:59:59.999999+00:00"},
      {sys_days{2024y / February / 29} + 12h, "2024-02-29T12:00:00.000000+00:00"},
      {system_clock::time_point{} - seconds(1), "1969-12-31T23:59:59.000000+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339_micros(c.t), c.want);
  // 10 characters of date, the T, 8 of time, 7 of fraction and 6 of offset.
  EXPECT_EQ(now_rfc3339_micros().size(), 32u);
}

TEST(Time, ParseRfc3339) {
  struct Case {
    std::string text;
    std::optional<UnixInstant> want;
  };
  // The first 2024 rows spell one instant in several ways: 19:30 at -04:30 is midnight UTC of the
  // next day. Before the epoch the nanoseconds still count forward, so a quarter second past
  // 23:59:59 is -1 and 250000000.
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", UnixInstant{0, 0}},
      {"2024-01-01T00:00:00Z", UnixInstant{1704067200, 0}},
      {"2024-01-01t00:00:00z", UnixInstant{1704067200, 0}},
      {"2024-01-01T01:00:00+01:00", UnixInstant{1704067200, 0}},
      {"2023-12-31T19:30:00-04:30", UnixInstant{1704067200, 0}},
      {"2024-01-02T03:04:05.123456+00:00", UnixInstant{1704164645, 123456000}},
      {"2024-01-02T03:04:05.5Z", UnixInstant{1704164645, 500000000}},
      {"2024-01-02T03:04:05.1234567891234Z", UnixInstant{1704164645, 123456789}},
      {"1969-12-31T23:59:59.250Z", UnixInstant{-1, 250000000}},
      {"0000-01-01T00:00:00Z", UnixInstant{-62167219200, 0}},
      {"2024-02-29T00:00:00Z", UnixInstant{1709164800, 0}},
      {"2016-12-31T23:59:60Z", UnixInstant{1483228800, 0}},  // leap second: the next minute
      {"2023-02-29T00:00:00Z", std::nullopt},                // not a leap year
      {"2024-04-31T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-00-01T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:60:00Z", std::nullopt},
      {"2024-01-01T00:00:61Z", std::nullopt},
      {"2024-01-01T00:00:00", std::nullopt},         // no offset
      {"2024-01-01T00:00:00.Z", std::nullopt},       // empty fraction
      {"2024-01-01T00:00:00+0100", std::nullopt},    // offset without colon
      {"2024-01-01T00:00:00+24:00", std::nullopt},
      {"2024-01-01 00:00:00Z", std::nullopt},
      {"2024-1-01T00:00:00Z", std::nullopt},
      {" 2024-01-01T00:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00Zx", std::nullopt},
      {"2024-01-01", std::nullopt},
      {"", std::nullopt},
      {"+024-01-01T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.want) << c.text;
  // What we write reads back as the same instant.
  using namespace std::chrono;
  const auto t = sys_days{2031y / July / 9} + 8h + 7min + 6s + microseconds(54321);
  // The formatter keeps microseconds, so t has no finer part to lose: 54321 of them come back as
  // 54321000 nanoseconds.
  EXPECT_EQ(parse_rfc3339(format_rfc3339_micros(t)), (UnixInstant{duration_cast<seconds>(t.time_since_epoch()).count(), 54321000}));
}

TEST(Time, EpochCounters) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(unix_millis(epoch + milliseconds(1500)), 1500u);
  EXPECT_EQ(unix_seconds(epoch + milliseconds(1500)), 1u);
  EXPECT_EQ(unix_millis(epoch - seconds(5)), 0u);
  EXPECT_EQ(unix_seconds(epoch - seconds(5)), 0u);
  // Truncation toward zero already gives 0 here, whereas five seconds before the epoch reaches the
  // clamp.
  EXPECT_EQ(unix_millis(epoch - microseconds(1)), 0u);
  // These two depend on the machine's clock being set; one still near the epoch fails them.
  EXPECT_GT(unix_millis_now(), 1'700'000'000'000u);
  EXPECT_GT(unix_seconds_now(), 1'700'000'000u);
}

}  // namespace
}  // namespace torvi::util
