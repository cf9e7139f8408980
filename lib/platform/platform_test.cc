#include "lib/platform/platform.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <thread>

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

TEST(SyncDir, FailsForMissingDirectory) {
  EXPECT_FALSE(sync_dir("/nonexistent-torvi-dir/xyz"));
  EXPECT_TRUE(sync_dir(std::filesystem::temp_directory_path()));
}

}  // namespace
}  // namespace torvi::platform
