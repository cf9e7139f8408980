/*
 * Checks how SharedDirSync groups its callers by giving it a sync function that blocks until the
 * test lets it go. Callers run on their own threads; the test waits until a sync has started, adds
 * more callers, waits until callers() has counted them, and only then releases the sync. That
 * order makes it certain who arrived during which round. The last test uses the real fsync
 * instead.
 */
#include "backends/storage/dir_sync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace torvi::backends {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A directory sync that holds each call until the test lets it end, answering a scripted errno.
class HeldSyncs {
 public:
  // Results are matched to calls in the order the calls start; calls past the end of the list
  // answer 0.
  explicit HeldSyncs(std::vector<int> results) : results_(std::move(results)) {}
  // The function keeps a pointer to this object, so it has to outlive the SharedDirSync that uses
  // it; the tests declare it first.
  SharedDirSync::SyncFn fn() {
    return [this](int fd) {
      std::unique_lock lock(mu_);
      const std::size_t k = started_++;
      fds_.push_back(fd);
      cv_.notify_all();
      // Call k goes on once more than k releases were given, so calls are let go in the order they
      // started: the first release frees call 0, the second call 1. There is no time limit, so
      // each started call needs its release_one().
      cv_.wait(lock, [&] { return released_ > k; });
      return k < results_.size() ? results_[k] : 0;
    };
  }
  // Counts every start so far, ended or not: wait_started(2) after a finished first sync waits for
  // just one more.
  bool wait_started(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return started_ >= n; });
  }
  void release_one() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  std::size_t started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::vector<int> fds() {
    std::lock_guard lock(mu_);
    return fds_;
  }

 private:
  // Guards everything below. Held calls and wait_started() sleep on the same condition variable,
  // hence notify_all.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> results_;
  std::vector<int> fds_;
  std::size_t started_ = 0, released_ = 0;
};

// Polls, since SharedDirSync signals no arrivals. The count includes the caller that is running
// the sync.
bool wait_callers(const SharedDirSync& s, std::size_t n) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (s.callers() != n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class SharedDirSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/torvi-dirsync-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    fs::create_directories(base_ / "a");
    fs::create_directories(base_ / "b");
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  // Opens a new descriptor each time and leaves it open until TearDown, after the callers are done
  // with it.
  int open_dir(const char* name) {
    const int fd = ::open((base_ / name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fds_.push_back(fd);
    return fd;
  }
  fs::path base_;
  std::vector<int> fds_;
};

// The first caller's sync is held; the others arrive while it runs. Their entries may have been
// made after that sync began, so it must not answer them: they share the next one, and each
// caller gets exactly its own round's outcome.
TEST_F(SharedDirSyncTest, LateCallersShareTheNextSyncAndGetItsOutcome) {
  struct Case {
    const char* name;
    std::vector<int> results;  // errno of round 1 (the first caller's), round 2 (the others')
  };
  // The errnos differ between rounds, so an outcome handed to the wrong round shows up.
  const Case cases[] = {
      {"both succeed", {0, 0}},
      {"the first round fails", {EIO, 0}},
      {"the shared round fails", {0, ENOSPC}},
      {"both fail apart", {EIO, ENOSPC}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldSyncs held(c.results);
    SharedDirSync shared(held.fn());
    // Different descriptors of one directory share.
    const int first_fd = open_dir("a");
    auto first = std::async(std::launch::async, [&] { return shared.sync(first_fd); });
    ASSERT_TRUE(held.wait_started(1));
    std::vector<std::future<int>> late;
    for (int i = 0; i < 3; ++i) {
      // Captured by value below, as this variable is gone before the thread needs it.
      const int fd = open_dir("a");
      late.push_back(std::async(std::launch::async, [&shared, fd] { return shared.sync(fd); }));
    }
    // The first caller and three late ones. Released earlier, the first sync could end before all
    // had arrived, and a straggler might need a third sync.
    ASSERT_TRUE(wait_callers(shared, 4));
    EXPECT_EQ(late[0].wait_for(0s), std::future_status::timeout);
    held.release_one();
    EXPECT_EQ(first.get(), c.results[0]);
    ASSERT_TRUE(held.wait_started(2));
    for (auto& f : late) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
    held.release_one();
    for (auto& f : late) EXPECT_EQ(f.get(), c.results[1]);
    EXPECT_EQ(held.started(), 2u) << "the three late callers share one sync";
    // No wait is needed: a caller is taken off the count before its sync() returns.
    EXPECT_EQ(shared.callers(), 0u);
    EXPECT_EQ(shared.directories_in_use(), 0u);
  }
}

TEST_F(SharedDirSyncTest, DifferentDirectoriesAreSyncedEachByItsOwn) {
  HeldSyncs held({0, EIO});
  SharedDirSync shared(held.fn());
  const int a = open_dir("a"), b = open_dir("b");
  auto fa = std::async(std::launch::async, [&] { return shared.sync(a); });
  ASSERT_TRUE(held.wait_started(1));
  auto fb = std::async(std::launch::async, [&] { return shared.sync(b); });
  // The sync of a is still held at this point, so a second start can only mean that b runs on its
  // own.
  ASSERT_TRUE(held.wait_started(2)) << "b's sync does not wait for a's";
  held.release_one();
  held.release_one();
  EXPECT_EQ(fa.get() + fb.get(), EIO) << "one of them got the failure, the other not";
  const auto fds = held.fds();
  ASSERT_EQ(fds.size(), 2u);
  EXPECT_NE(fds[0], fds[1]);
  EXPECT_EQ(shared.directories_in_use(), 0u);
}

TEST_F(SharedDirSyncTest, ManyCallersOnARealDirectoryAllSucceed) {
  SharedDirSync shared;
  const int dir = open_dir("a");
  std::vector<std::future<int>> all;
  for (int i = 0; i < 16; ++i) {
    all.push_back(std::async(std::launch::async, [&] {
      int sum = 0;
      // Errnos are positive, so a sum of 0 means that all five calls succeeded.
      for (int k = 0; k < 5; ++k) sum += shared.sync(dir);
      return sum;
    }));
  }
  for (auto& f : all) EXPECT_EQ(f.get(), 0);
  // fstat refuses the descriptor before any entry is made for it, so nothing is left to count
  // below.
  EXPECT_EQ(shared.sync(-1), EBADF);
  EXPECT_EQ(shared.directories_in_use(), 0u);
}

}  // namespace
}  // namespace torvi::backends
