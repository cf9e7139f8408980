// Rows and host content stay in step: a directory row only where the host can have a directory,
// nothing left behind by a call that failed, and a row that follows the content after a crash.
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "kernel/kernel/syscall_testutil.h"

namespace torvi::kernel {
namespace {

using testing::MountedKernel;
namespace fs = std::filesystem;

void host_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

TEST(SysMkdir, ParentMustBeADirectory) {
  MountedKernel m;
  auto& k = *m.kernel;
  ASSERT_TRUE(k.sys_write_one("/plain.txt", m.ctx, "text", 0, true)->written);
  host_file(m.dir.path() / "hostonly", "not a dir");  // a host file without a row
  ASSERT_TRUE(k.sys_mkdir("/d", m.ctx, false, false).has_value());
  fs::create_directories(m.dir.path() / "hostdir");  // a host directory without a row

  struct Case {
    const char* path;
    bool parents;
    std::optional<KernelError> error;  // nothing: succeeds
  } cases[] = {
      {"/plain.txt/sub", false, KernelError::io("Not a directory: /plain.txt")},
      {"/plain.txt/sub/deeper", true, KernelError::io("Not a directory: /plain.txt")},
      {"/nope/child", false, KernelError::not_found("/nope")},
      {"/hostonly/child", false, KernelError::io("Not a directory: /hostonly")},
      {"/d/child", false, std::nullopt},
      {"/hostdir/child", false, std::nullopt},
      {"/nope2/a/b", true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = k.sys_mkdir(c.path, m.ctx, c.parents, false);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error(), *c.error) << c.path;
      EXPECT_FALSE(m.store->get(c.path)->has_value()) << c.path;
    } else {
      ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().to_string();
      EXPECT_TRUE(fs::is_directory(m.dir.path() / std::string(c.path).substr(1))) << c.path;
    }
  }
  EXPECT_FALSE(fs::exists(m.dir.path() / "nope"));
  EXPECT_TRUE(fs::is_regular_file(m.dir.path() / "plain.txt"));

  // The backend's refusal is the call's error: a host file stands where the directory would go.
  host_file(m.dir.path() / "blocked", "x");
  auto blocked = k.sys_mkdir("/blocked", m.ctx, false, false);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), KernelError::Kind::BackendError);
  EXPECT_FALSE(m.store->get("/blocked")->has_value());
}

TEST(SysMkdir, NewParentsAreOneBatch) {
  MountedKernel m;
  std::string deep;
  for (int i = 0; i < 64; ++i) deep += "/p" + std::to_string(i);
  m.store->puts = 0;
  ASSERT_TRUE(m.kernel->sys_mkdir(deep, m.ctx, true, false).has_value());
  EXPECT_EQ(m.store->batches.load(), 1);
  EXPECT_EQ(m.store->puts.load(), 64);  // 63 ancestors and the directory, all in that batch
  EXPECT_TRUE(m.store->get("/p0/p1")->has_value());
  EXPECT_TRUE(fs::is_directory(m.dir.path() / deep.substr(1)));
}

TEST(FailedCalls, LeaveNoHostDirectoriesBehind) {
  MountedKernel m;
  auto& k = *m.kernel;
  fs::create_directories(m.dir.path() / "keep");
  m.store->fail_put = true;
  struct Case {
    const char* what;
    std::function<bool()> call;
    std::vector<const char*> gone, kept;
  } cases[] = {
      {"mkdir", [&] { return k.sys_mkdir("/x/y", m.ctx, true, false).has_value(); }, {"x"}, {}},
      {"mkdir below an existing directory",
       [&] { return k.sys_mkdir("/keep/a/b", m.ctx, true, false).has_value(); },
       {"keep/a"},
       {"keep"}},
      {"write",
       [&] { return k.sys_write_one("/w/v/f.txt", m.ctx, "data", 0, true).has_value(); },
       {"w"},
       {}},
      {"write below an existing directory",
       [&] { return k.sys_write_one("/keep/n/f.txt", m.ctx, "data", 0, true).has_value(); },
       {"keep/n"},
       {"keep"}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.call()) << c.what;
    for (const char* p : c.gone) EXPECT_FALSE(fs::exists(m.dir.path() / p)) << c.what << ": " << p;
    for (const char* p : c.kept) EXPECT_TRUE(fs::is_directory(m.dir.path() / p)) << c.what;
  }

  // A failed write into a directory it did not make leaves the directory.
  m.store->fail_put = false;
  ASSERT_TRUE(k.sys_write_one("/keep/other.txt", m.ctx, "x", 0, true)->written);
  m.store->fail_put = true;
  m.backend->fail_writes = true;
  EXPECT_FALSE(k.sys_write_one("/z/q/f.txt", m.ctx, "data", 0, true).has_value());
  EXPECT_FALSE(fs::exists(m.dir.path() / "z"));
}

// A fresh kernel over the same store and host directory, as after a restart.
std::shared_ptr<Kernel> reopen(MountedKernel& m) { return kernel_over(m.store, m.backend); }

bool stage_left(const MountedKernel& m) {
  for (const auto& e : fs::directory_iterator(m.dir.path())) {
    if (e.path().filename().string().ends_with(".tmp-stage")) return true;
  }
  return false;
}

// A crash between the two steps of an overwrite leaves the new content under the old row; a
// power loss can leave a synced row over content that never reached the disk. Opening the mount
// again brings the row in step with what the host holds.
TEST(CrashImage, RowFollowsTheContentOnReopen) {
  MountedKernel m;
  auto& k = *m.kernel;
  ASSERT_TRUE(k.sys_write_one("/over.txt", m.ctx, std::string(1224, 'o'), 0, true)->written);
  ASSERT_TRUE(k.sys_write_one("/short.txt", m.ctx, "short", 0, true)->written);
  ASSERT_TRUE(k.sys_write_one("/lost.txt", m.ctx, "lost", 0, true)->written);
  ASSERT_TRUE(k.sys_write_one("/same.txt", m.ctx, "same", 0, true)->written);
  const auto before = **m.store->get("/over.txt");

  // The crash image: the overwrite's content reached the host, its row did not; a row whose
  // content the power loss shortened; a row whose new file is gone.
  ASSERT_TRUE(m.backend->write_content(std::string(114, 'n'), "over.txt", m.ctx, 0).has_value());
  host_file(m.dir.path() / "short.txt", "");
  fs::remove(m.dir.path() / "lost.txt");
  EXPECT_NE(k.sys_stat("/over.txt", "root")->size,
            k.sys_read_one("/over.txt", m.ctx, true, 0, 0)->content->size());

  auto reopened = reopen(m);
  EXPECT_EQ(reopened->reconcile_mount_rows("/", "root"), 3u);

  for (const char* path : {"/over.txt", "/short.txt", "/same.txt"}) {
    auto st = reopened->sys_stat(path, "root");
    auto read = reopened->sys_read_one(path, m.ctx, true, 0, 0);
    ASSERT_TRUE(st.has_value() && read.has_value()) << path;
    EXPECT_EQ(st->size, read->content->size()) << path;
  }
  const auto after = **m.store->get("/over.txt");
  EXPECT_EQ(after.size, 114u);
  EXPECT_EQ(after.version, before.version + 1);
  EXPECT_FALSE(m.store->get("/lost.txt")->has_value());
  EXPECT_EQ(reopened->reconcile_mount_rows("/", "root"), 0u);  // nothing left to mend
}

// An overwrite stages the new content and makes it current only after its row is recorded: a
// failed row or a failed switch leaves the old content and the old row, without the old content
// ever being read back. A backend that cannot stage keeps the copy it reads to put back.
TEST(Overwrite, FailuresLeaveTheOldContentAndRow) {
  struct Case {
    const char* name;
    bool staging, fail_put, fail_publish;
    bool ok;
    int reads;  // whole-file reads of the old content
  } cases[] = {
      {"staged", true, false, false, true, 0},
      {"staged, row fails", true, true, false, false, 0},
      {"staged, switch fails", true, false, true, false, 0},
      {"one step", false, false, false, true, 1},
      {"one step, row fails", false, true, false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MountedKernel m;
    auto& k = *m.kernel;
    const std::string old_content(3000, 'o');
    ASSERT_TRUE(k.sys_write_one("/f.txt", m.ctx, old_content, 0, true)->written);
    const auto before = **m.store->get("/f.txt");
    m.backend->support_staging = c.staging;
    m.backend->fail_publish = c.fail_publish;
    m.store->fail_put = c.fail_put;
    m.backend->reads = 0;
    auto w = k.sys_write_one("/f.txt", m.ctx, "new", 0, true);
    m.store->fail_put = false;
    EXPECT_EQ(m.backend->reads.load(), c.reads);
    EXPECT_FALSE(stage_left(m));
    ASSERT_EQ(w.has_value(), c.ok);
    const auto row = **m.store->get("/f.txt");
    const auto content = *m.backend->read_content("f.txt", m.ctx);
    if (c.ok) {
      EXPECT_EQ(content, "new");
      EXPECT_EQ(row.size, 3u);
      EXPECT_EQ(row.version, before.version + 1);
    } else {
      EXPECT_EQ(content, old_content);
      EXPECT_EQ(row.size, before.size);
      EXPECT_EQ(row.version, before.version);
      if (c.fail_publish) {
        EXPECT_EQ(w.error().kind(), KernelError::Kind::BackendError);
      }
    }
    EXPECT_EQ(k.sys_read_one("/f.txt", m.ctx, true, 0, 0)->content->size(), row.size);
  }
}

// A crash while an overwrite is staged: before its row is recorded nothing changed; after it,
// the row describes content that never became current, and opening again makes the row follow
// the content. The staged copy is never listed.
TEST(CrashImage, StagedOverwrite) {
  for (bool row_recorded : {false, true}) {
    SCOPED_TRACE(row_recorded ? "row recorded" : "row not recorded");
    MountedKernel m;
    ASSERT_TRUE(m.kernel->sys_write_one("/c.txt", m.ctx, "old content", 0, true)->written);
    auto before = **m.store->get("/c.txt");
    ASSERT_TRUE(m.backend->stage_content("newer content!", "c.txt", m.ctx).has_value());
    if (row_recorded) {
      auto row = before;
      row.size = 14;
      row.version += 1;
      ASSERT_TRUE(m.store->put("/c.txt", row).has_value());
    }
    auto reopened = reopen(m);
    EXPECT_EQ(reopened->reconcile_mount_rows("/", "root"), row_recorded ? 1u : 0u);
    auto st = reopened->sys_stat("/c.txt", "root");
    auto read = reopened->sys_read_one("/c.txt", m.ctx, true, 0, 0);
    ASSERT_TRUE(st.has_value() && read.has_value());
    EXPECT_EQ(*read->content, "old content");
    EXPECT_EQ(st->size, 11u);
    auto listed = m.backend->list_dir("");
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(*listed, std::vector<std::string>{"c.txt"});
  }
}

}  // namespace
}  // namespace torvi::kernel
