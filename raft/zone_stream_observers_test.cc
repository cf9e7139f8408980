#include "raft/zone_stream_observers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "lib/rt/runtime.h"

namespace torvi::raft {
namespace {

using namespace std::chrono_literals;

TEST(WalStreamPath, CutsAtTheLastSlash) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/__wal_stream__//a/s/", "/a/s"},   {"/__wal_stream__/a/s/", "a/s"},  {"/__wal_stream__//s/", "/s"},
      {"/__wal_stream__//", std::nullopt}, {"/__wal_stream__/", std::nullopt}, {"/__wal_stream__/abc", std::nullopt},
      {"/other//a/s/", std::nullopt},      {"/__wal_stream_", std::nullopt},
  };
  for (const auto& [key, path] : cases) EXPECT_EQ(wal_stream_path(key), path) << key;
}

TEST(StreamObservers, AnAppliedAppendNotifiesTheStreamsWatchers) {
  auto k = kernel::Kernel::create();
  auto observer = make_stream_wakeup_observer(k);
  auto watcher = std::async(std::launch::async, [&] { return k->file_watches()->wait("/a/s", 10s); });
  const Command other = Command::AppendStreamEntry{"/not-wal/a/s/", {}};
  const Command append = Command::AppendStreamEntry{"/__wal_stream__//a/s/", {}};
  // Until the watch is registered, notices are lost: repeat (bounded) until it answers.
  for (int i = 0; i < 2000 && watcher.wait_for(5ms) != std::future_status::ready; ++i) {
    observer(AppliedEntry{1, other, std::nullopt});
    observer(AppliedEntry{2, append, std::nullopt});
  }
  ASSERT_EQ(watcher.wait_for(0s), std::future_status::ready);
  auto got = watcher.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->path, "/a/s");
  // Without the kernel the observer does nothing.
  std::weak_ptr<kernel::Kernel> gone;
  make_stream_wakeup_observer(gone)(AppliedEntry{3, append, std::nullopt});
}

TEST(StreamObservers, AnAppliedTrimStartsOneReclamationOffTheApplyingTask) {
  auto runtime = rt::Runtime::create(rt::RuntimeOptions{.name = "obs-test", .worker_threads = 2});
  ASSERT_TRUE(runtime);
  std::atomic<int> calls{0};
  std::promise<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> seen;
  auto observer = make_retention_gc_observer((*runtime)->handle(), [&](const std::string& p, const auto& dropped) {
    if (calls.fetch_add(1) == 0) seen.set_value({p, dropped});
  });
  const Command trim = Command::TrimStreamSegments{"/__wal_stream__//a/s/", 10, {{"n1", "blob-0"}}};
  const Command foreign = Command::TrimStreamSegments{"/x/", 10, {{"n1", "blob-0"}}};
  const Command append = Command::AppendStreamEntry{"/__wal_stream__//a/s/", {}};
  observer(AppliedEntry{1, foreign, std::nullopt});
  observer(AppliedEntry{2, append, std::nullopt});
  observer(AppliedEntry{3, trim, std::nullopt});
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto [path, dropped] = f.get();
  EXPECT_EQ(path, "/a/s");
  EXPECT_EQ(dropped, (std::vector<std::pair<std::string, std::string>>{{"n1", "blob-0"}}));
  (*runtime)->shutdown();
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace torvi::raft
