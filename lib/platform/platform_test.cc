#include "lib/platform/platform.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#endif

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace torvi::platform {
namespace {

TEST(OsThreadName, CutsAtFifteenBytesOnCharacterBoundary) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"short", "short"},
      {"torvid-cluster", "torvid-cluster"},                 // 14 bytes: kept
      {"torvi-kernel-peer", "torvi-kernel-pe"},             // 17 bytes: cut to 15
      {"metadata-sync-reconcile", "metadata-sync-r"},
      {"abcdefghijklmn\xC3\xA9xyz", "abcdefghijklmn"},      // 2-byte char straddles byte 15
  };
  for (const auto& c : cases) EXPECT_EQ(os_thread_name(c.in), c.want) << c.in;
}

TEST(SetCurrentThreadName, LongNamesDoNotFail) {
  std::string seen;
  std::thread t([&] {
    set_current_thread_name("torvi-kernel-rt-drop");
    std::array<char, 32> buf{};
    pthread_getname_np(pthread_self(), buf.data(), buf.size());
    seen = buf.data();
  });
  t.join();
  EXPECT_EQ(seen, "torvi-kernel-rt");
}

TEST(FillRandom, FillsLargeBuffersAndDiffers) {
  std::vector<std::uint8_t> a(1000), b(1000);
  ASSERT_TRUE(fill_random(a));
  ASSERT_TRUE(fill_random(b));
  EXPECT_NE(a, b);
}

TEST(DynamicLibraryName, AcceptsBothExtensions) {
  EXPECT_TRUE(is_dynamic_library_name("libx.so"));
  EXPECT_TRUE(is_dynamic_library_name("libx.dylib"));
  EXPECT_FALSE(is_dynamic_library_name("libx.so.sig"));
  EXPECT_FALSE(is_dynamic_library_name("libx"));
}

#if defined(__linux__)
// Whether thread `tid` of this process is blocked in the futex call on `word`: the kernel shows
// the system call a thread is blocked in, with its arguments, in /proc.
bool blocked_on_futex(pid_t tid, const std::atomic<int>& word) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string nr, addr;
  if (!(in >> nr >> addr)) return false;
  return nr == std::to_string(SYS_futex) &&
         std::strtoull(addr.c_str(), nullptr, 16) == reinterpret_cast<std::uintptr_t>(&word);
}

// A sleeper that the value already left returns at once; one that sleeps is woken by wake_one
// after the value changes. The change is made only once the sleeper is seen blocked on the word,
// so a lost wake-up leaves it blocked and fails the test instead of passing by luck.
TEST(SleepWhileEqual, ReturnsAtOnceOnAnotherValueAndWakesOnWakeOne) {
  std::atomic<int> word{1};
  sleep_while_equal(word, 0);  // holds 1, not 0: no sleep

  std::atomic<pid_t> tid{0};
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    while (word.load() == 1) sleep_while_equal(word, 1);
    woke = true;
  });
  using Clock = std::chrono::steady_clock;
  bool blocked = false;
  for (const auto end = Clock::now() + std::chrono::seconds(10); !blocked && Clock::now() < end;) {
    blocked = tid.load() != 0 && blocked_on_futex(tid.load(), word);
    if (!blocked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(blocked) << "the sleeper never blocked on the word";
  EXPECT_FALSE(woke.load());
  word.store(2);
  wake_one(word);
  for (const auto end = Clock::now() + std::chrono::seconds(10);
       !woke.load() && Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(woke.load()) << "wake_one left the sleeper blocked";
  // Releases a sleeper that wake_one failed to wake, so the test ends.
  while (!woke.load()) {
    ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  sleeper.join();
}
#endif

TEST(SyncDir, FailsForMissingDirectory) {
  EXPECT_FALSE(sync_dir("/nonexistent-torvi-dir/xyz"));
  EXPECT_TRUE(sync_dir(std::filesystem::temp_directory_path()));
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
// Run in a process of its own (as ctest does): the policy stays for the process's life.
// An unnamed file is invisible until it is linked, takes only a free name, and keeps what was
// written into it; a name already taken is left as it was.
TEST(UnnamedFile, IsInvisibleUntilLinkedAndNeverReplacesAName) {
  char tmpl[] = "/tmp/torvi-unnamed-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const int dfd = ::open(tmpl, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dfd, 0);
  auto count = [&] {
    return std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator{});
  };
  auto content = [&](const char* name) {
    std::FILE* f = std::fopen((dir / name).c_str(), "rb");
    std::string out;
    if (f == nullptr) return out;
    char buf[64];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
    return out;
  };
  auto fd = torvi::platform::open_unnamed_file(dfd, 0644);
  if (!fd) {
    GTEST_SKIP() << "no unnamed files here: " << fd.error().message();
  }
  ASSERT_EQ(::write(*fd, "new", 3), 3);
  EXPECT_EQ(count(), 0);

  ASSERT_EQ(::mkdirat(dfd, "sub", 0755), 0);
  {
    std::FILE* f = std::fopen((dir / "taken").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("old", f);
    std::fclose(f);
  }
  struct Case {
    const char* name;
    std::errc error;  // std::errc{} for success
  };
  const std::vector<Case> cases = {
      {"taken", std::errc::file_exists},
      {"sub", std::errc::file_exists},
      {"fresh", std::errc{}},
      {"fresh", std::errc::file_exists},
      {"second", std::errc{}},  // a second name for the same file
  };
  for (const auto& c : cases) {
    auto r = torvi::platform::link_unnamed_file(*fd, dfd, c.name);
    if (c.error == std::errc{}) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), std::make_error_code(c.error)) << c.name;
    }
  }
  EXPECT_EQ(content("taken"), "old");
  EXPECT_EQ(content("fresh"), "new");
  EXPECT_EQ(content("second"), "new");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "sub"));
  EXPECT_EQ(count(), 4);
  ::close(*fd);
  ::close(dfd);
  std::filesystem::remove_all(dir);
}

TEST(AllocatorPolicy, FreedBlocksUpToTheMappingThresholdStayWithTheProcess) {
  // A value mallopt cannot take is refused before anything is set.
  EXPECT_FALSE(apply_allocator_policy({.trim_threshold = std::size_t{3} << 30, .mmap_threshold = 1, .top_pad = 1}));
  const AllocatorPolicy policy = kLargeTransferAllocatorPolicy;
  ASSERT_TRUE(apply_allocator_policy(policy));
  // Through a volatile pointer so the compiler cannot pair and drop the allocation.
  void* (*volatile allocate)(std::size_t) = std::malloc;
  constexpr std::size_t MiB = std::size_t{1} << 20;
  struct Case {
    const char* name;
    std::size_t size;
    bool own_mapping;
  };
  // A block the heap's free end can hold comes from there whatever its size; the threshold
  // decides only when the heap would have to grow: the 40 MiB block goes first, while the free end
  // is small.
  const Case cases[] = {
      {"40 MiB mapped on its own", 40 * MiB, true},
      {"8 MiB from the heap", 8 * MiB, false},
      {"24 MiB from the heap", 24 * MiB, false},
      {"just under the threshold", 32 * MiB - 4096, false},
  };
  bool grew = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const struct mallinfo2 before = ::mallinfo2();
    void* p = allocate(c.size);
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, c.size);
    const struct mallinfo2 held = ::mallinfo2();
    if (!c.own_mapping || before.keepcost < c.size) {
      EXPECT_EQ(held.hblkhd >= before.hblkhd + c.size, c.own_mapping);
    }
    if (held.arena > before.arena) {
      // A heap that grew took the pad beyond what the block needed.
      grew = true;
      EXPECT_GE(held.arena - before.arena, policy.top_pad);
    }
    std::free(p);
    const struct mallinfo2 after = ::mallinfo2();
    if (c.own_mapping) {
      EXPECT_EQ(after.hblkhd, before.hblkhd);  // unmapped at once
    } else {
      EXPECT_EQ(after.arena, held.arena);  // nothing handed back
      EXPECT_GE(after.fordblks, c.size);
    }
  }
  EXPECT_TRUE(grew);  // the first block from the heap outgrew the fresh process's heap
}

// The heaps the allocator holds, counted from its own report.
int heap_count() {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* f = ::open_memstream(&text, &size);
  if (f == nullptr) return -1;
  ::malloc_info(0, f);
  std::fclose(f);
  int n = 0;
  for (const char* p = text; (p = std::strstr(p, "<heap nr=")) != nullptr; ++p) ++n;
  std::free(text);
  return n;
}

// Threads that allocate at the same time, each holding its block until all have one; the exit
// status is the number of heaps the allocator then holds.
[[noreturn]] void exit_with_heaps_after_threads(const AllocatorPolicy& policy) {
  if (!apply_allocator_policy(policy)) std::_Exit(100);
  constexpr int kThreads = 4;
  std::latch allocated(kThreads + 1);
  std::latch release(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      void* (*volatile allocate)(std::size_t) = std::malloc;
      void* p = allocate(1024);
      allocated.count_down();
      release.wait();
      std::free(p);
    });
  }
  allocated.arrive_and_wait();
  const int heaps = heap_count();
  release.count_down();
  for (auto& t : threads) t.join();
  std::_Exit(heaps);
}

// Each case runs in a child process: the heap limit binds at the first extra heap and stays.
TEST(AllocatorPolicy, PoliciesKeepEveryThreadOnOneHeap) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_with_heaps_after_threads(kCommandAllocatorPolicy), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(exit_with_heaps_after_threads(kLargeTransferAllocatorPolicy), ::testing::ExitedWithCode(1), "");
  // Without a limit each thread gets a heap: the check above does tell the two apart.
  EXPECT_EXIT(exit_with_heaps_after_threads({.trim_threshold = 1 << 20, .mmap_threshold = 1 << 20, .top_pad = 0}),
              [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) > 1 && WEXITSTATUS(status) < 100; },
              "");
}

std::size_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long size = 0, resident = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Under the daemon's policy 96 MiB freed by threads stays resident; releasing gives it back. The
// exit status: 0 when both held, 1 when the freed memory was not kept, 2 when it was not released.
[[noreturn]] void exit_after_release() {
  if (!apply_allocator_policy(kLargeTransferAllocatorPolicy)) std::_Exit(100);
  constexpr std::size_t MiB = std::size_t{1} << 20, kBlocks = 96;
  const std::size_t before = resident_bytes();
  std::vector<void*> blocks(kBlocks);
  std::thread([&] {
    void* (*volatile allocate)(std::size_t) = std::malloc;
    for (auto& b : blocks) {
      b = allocate(MiB);
      std::memset(b, 1, MiB);
    }
  }).join();
  std::thread([&] {
    for (void* b : blocks) std::free(b);
  }).join();
  const std::size_t kept = resident_bytes();
  release_free_memory();
  const std::size_t released = resident_bytes();
  if (kept < before + 64 * MiB) std::_Exit(1);
  if (released > before + 32 * MiB) std::_Exit(2);
  std::_Exit(0);
}

TEST(AllocatorPolicy, ReleaseGivesBackWhatTheDaemonPolicyKeeps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_after_release(), ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace torvi::platform
