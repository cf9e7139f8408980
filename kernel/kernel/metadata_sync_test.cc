/*
 * Exercises metadata sync against a kernel whose backend is a temporary directory, by putting
 * files on disk directly and then reading the metadata store. Rows from the initial walk are
 * checked right after arming, while those left to the background thread are polled for under a
 * short interval. Further cases cover mount path spelling, a missing route, a row that appears
 * after the existence check, and content id lookup.
 */
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "kernel/kernel/syscall_testutil.h"

namespace torvi::kernel {
namespace {

using namespace std::chrono_literals;
using testing::MountedKernel;

// Polls `cond` for up to ten seconds.
template <typename F>
bool within_bound(F cond) {
  // The steady clock keeps the bound unaffected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last try counts a condition that came true during the final sleep.
  return cond();
}

// Whether a thread of this process carries `name` (the OS keeps at most 15 bytes of it).
bool thread_named(std::string_view name) {
  // Linux lists one directory per thread here, with the thread's name in its comm file. If a
  // thread ends during the scan, its file cannot be read and the empty line matches no real name.
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) return true;
  }
  return false;
}

KernelOptions fast_sync() {
  KernelOptions o;
  // At 10 ms a round, the ten-second poll leaves room for many rounds even on a slow machine.
  o.metadata_sync_interval = 10ms;
  return o;
}

TEST(MetadataSync, InitialWalkAndReconcileThread) {
  MountedKernel m(fast_sync());
  auto& k = *m.kernel;
  std::filesystem::create_directories(m.dir.path() / "a");
  std::ofstream(m.dir.path() / "a" / "b") << "1234";
  // This row comes from a kernel write, and later comparisons show that neither the walk nor the
  // thread alters it.
  ASSERT_TRUE(k.sys_write_one("/kept", m.ctx, "mine", 0, true).has_value());
  auto kept = **m.store->get("/kept");

  k.arm_metadata_sync("/", "root");
  EXPECT_TRUE(k.metadata_sync_armed("/root"));
  // Polled because the thread sets its own name some time after it has been started.
  EXPECT_TRUE(within_bound([] { return thread_named("metadata-sync-r"); }));
  auto dir = *m.store->get("/a");
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(dir->entry_type, DT_DIR);
  EXPECT_FALSE(dir->content_id.has_value());
  auto file = **m.store->get("/a/b");
  EXPECT_EQ(file.size, 4u);
  EXPECT_EQ(file.version, 1u);
  EXPECT_EQ(file.content_id, "a/b");
  EXPECT_EQ(**m.store->get("/kept"), kept);

  // A file created behind the kernel's back.
  std::ofstream(m.dir.path() / "late.txt") << "late!";
  // The store is asked directly, not through a kernel read that could record the file itself, so
  // the row has to come from the thread.
  ASSERT_TRUE(within_bound([&] { return m.store->get("/late.txt")->has_value(); }));
  EXPECT_EQ((*m.store->get("/late.txt"))->size, 5u);
  EXPECT_EQ(**m.store->get("/kept"), kept);

  // Unmounting disarms the mount.
  EXPECT_EQ(k.remove_mount_entry("/", "root"), true);
  EXPECT_FALSE(k.metadata_sync_armed("/root"));
}

TEST(MetadataSync, MountPathWithTrailingSlashAndNoRoute) {
  MountedKernel m;
  auto& k = *m.kernel;
  testing::TempDir sub;
  std::filesystem::create_directories(sub.path() / "a");
  std::ofstream(sub.path() / "a" / "b") << "x";
  SetattrRequest r;
  r.path = "/m";
  r.entry_type = DT_MOUNT;
  r.zone_id = "root";
  r.backend = std::make_shared<testing::TempDirBackend>(sub.path());
  ASSERT_TRUE(k.sys_setattr(r).has_value());
  k.arm_metadata_sync("/m/", "root");
  // No polling is needed, since the initial walk ends before arming returns. The row's path also
  // shows that "/m/" did not produce "/m//a/b".
  EXPECT_TRUE(m.store->get("/m/a/b")->has_value());

  // With nothing mounted, arming stops at the missing route and must leave no entry behind.
  auto bare = Kernel::create();
  bare->arm_metadata_sync("/nowhere", "root");
  EXPECT_FALSE(bare->metadata_sync_armed("/root/nowhere"));
}

// A store whose reads lag behind its writes: the existence check sees nothing, yet a row is there.
class LaggingStore : public testing::FlakyMetaStore {
 public:
  // Only get is blinded; put_if_version still sees the rows really stored.
  MetaResult<std::optional<FileMetadata>> get(std::string_view) override {
    return std::optional<FileMetadata>{};
  }
};

// The materialised row never replaces a row that a write put there after the existence check.
TEST(MetadataSync, RecordingNeverReplacesARow) {
  auto store = std::make_shared<LaggingStore>();
  KernelOptions opts;
  opts.open_metastore = [store](const std::filesystem::path&)
      -> std::expected<std::shared_ptr<MetaStore>, std::string> { return store; };
  auto k = Kernel::create(opts);
  auto written = k->new_file_metadata("/f", "root", DT_REG, 99, std::string("f"), 4, 4,
                                      std::nullopt, std::nullopt, std::nullopt);
  // The qualified call writes to the underlying store directly.
  ASSERT_TRUE(store->MemoryMetaStore::put("/f", written).has_value());
  // The blinded get lets the call past its first check, so only the conditional put can turn it
  // down.
  EXPECT_FALSE(k->observe_backend_entry("/f", false, "root", 1, std::string("f")));
  EXPECT_EQ(*store->MemoryMetaStore::get("/f"), written);
  // The same store accepts a path that has no row, which shows that the refusal above was due to
  // the existing row.
  EXPECT_TRUE(k->observe_backend_entry("/g", false, "root", 1, std::string("g")));
}

TEST(MetadataSync, LookupContentId) {
  MountedKernel m;
  auto& k = *m.kernel;
  ASSERT_TRUE(k.sys_write_one("/f", m.ctx, "x", 0, true).has_value());
  EXPECT_EQ(k.lookup_content_id("/f", "root"), "f");
  auto row = k.new_file_metadata("/e", "root", DT_REG, 0, std::string(), 0, 1, std::nullopt,
                                 std::nullopt, std::nullopt);
  ASSERT_TRUE(m.store->put("/e", row).has_value());
  EXPECT_FALSE(k.lookup_content_id("/e", "root").has_value());
  // The zone is bound once, and the returned function then takes only a path.
  auto fn = k.content_id_lookup_fn("root");
  EXPECT_EQ(fn("/f"), "f");
}

}  // namespace
}  // namespace torvi::kernel
