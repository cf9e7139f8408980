// Paths from outside reach rows, locks, watches, permissions and backend keys in one spelling, and
// paths past the host's limits are refused before anything is stored.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "kernel/kernel/syscall_testutil.h"

namespace torvi::kernel {
namespace {

using testing::MountedKernel;

// Runs each spelling through canonical_path, canonical_or_same and their view forms, which must
// agree on both the result and the error.
TEST(CanonicalPath, Table) {
  const std::string max_component(kMaxPathComponentBytes, 'c');
  // "/" + 15 components of 255 bytes and a separator: 15 * 256 = 3840; pad to exactly 4096.
  std::string at_limit;
  while (at_limit.size() + 256 < kMaxPathBytes) at_limit += "/" + max_component;
  // The loop stops at 3840 bytes because 3840 + 256 is not below 4096. That leaves 4096 - 3840 - 1
  // = 255 bytes here, so the last component sits at its own limit too. A string already full at
  // this point would make the unsigned subtraction wrap.
  at_limit += "/" + std::string(kMaxPathBytes - at_limit.size() - 1, 'd');
  ASSERT_EQ(at_limit.size(), kMaxPathBytes);

  // Inputs are std::string so that one can carry a null byte in its middle, which needs the
  // explicit length of 4. Where an error is given, `out` is not compared.
  struct Case {
    std::string in;
    std::string out;    // expected canonical form, when accepted
    const char* error;  // expected refusal, nullptr when accepted
  } cases[] = {
      {"/", "/", nullptr},
      {"//", "/", nullptr},
      {"/./", "/", nullptr},
      {"/a", "/a", nullptr},
      {"//a", "/a", nullptr},
      {"/./a", "/a", nullptr},
      {"/a/", "/a", nullptr},
      {"//a/./b/", "/a/b", nullptr},
      {"/a//b///c/.", "/a/b/c", nullptr},
      {"/a/..b/...", "/a/..b/...", nullptr},
      {"/.hidden/.x", "/.hidden/.x", nullptr},
      {at_limit, at_limit, nullptr},
      {"//" + at_limit.substr(1) + "/./", at_limit, nullptr},  // limits apply to the canonical form
      {"/" + max_component, "/" + max_component, nullptr},
      // The refusals of the path check keep their texts and their order.
      {"", "", "Path cannot be empty"},
      {"a/b", "", "Path must start with /"},
      {std::string("/a\0b", 4), "", "Path contains null byte"},
      {"//a/../b", "", "Path contains parent directory reference (..)"},
      {at_limit + "/x", "", "Path longer than 4096 bytes"},
      {"/a" + std::string(40000, '/') + "b", "/a/b", nullptr},
      {"/" + max_component + "c", "", "Path component longer than 255 bytes"},
      {"/a/" + max_component + "c/b", "", "Path component longer than 255 bytes"},
      {"/a/..", "", "Path contains parent directory reference (..)"},
      {"/.", "/", nullptr},
      {"/a/.", "/a", nullptr},
      {"/a.", "/a.", nullptr},
  };
  for (const auto& c : cases) {
    auto r = canonical_path(c.in);
    if (c.error) {
      // Messages show only the first 40 characters, as one input is over 40,000 bytes long.
      ASSERT_FALSE(r.has_value()) << c.in.substr(0, 40);
      EXPECT_EQ(r.error(), KernelError::invalid_path(c.error));
      // For a refused path this form hands back the input unchanged, so its callers get no sign of
      // the refusal.
      EXPECT_EQ(canonical_or_same(c.in), c.in);
    } else {
      ASSERT_TRUE(r.has_value()) << c.in.substr(0, 40) << ": " << r.error().to_string();
      EXPECT_EQ(*r, c.out);
      EXPECT_EQ(canonical_or_same(c.in), c.out);
    }
    // The forms that spare a copy answer exactly what the copying ones do.
    std::string storage;
    // The view may point into `storage`, which therefore has to outlive it.
    auto view = canonical_path_view(c.in, storage);
    // This has to be an ASSERT, because the branches below read the value or error of both
    // results.
    ASSERT_EQ(view.has_value(), r.has_value()) << c.in.substr(0, 40);
    if (view) {
      EXPECT_EQ(*view, *r);
    } else {
      EXPECT_EQ(view.error(), r.error());
    }
    std::string other;
    EXPECT_EQ(canonical_or_same_view(c.in, other), canonical_or_same(c.in)) << c.in.substr(0, 40);
  }
}

// Counts in the store itself, so a second spelling saved as a row of its own would show up.
std::size_t row_count(MountedKernel& m) {
  auto rows = m.store->list("/");
  return rows ? rows->size() : 0;
}

TEST(CanonicalPath, SpellingsOfOnePathAreOneFile) {
  MountedKernel m;
  auto& k = *m.kernel;
  // Each content begins with the one before it and is longer, so the final 7 bytes are "abcdefg"
  // whether a write replaces the file or overlays it.
  struct Step {
    std::string spelling;
    std::string content;
  } writes[] = {{"/al.txt", "abc"}, {"//al.txt", "abcdef"}, {"/./al.txt", "abcdefg"}};
  for (const auto& w : writes) {
    auto r = k.sys_write_one(w.spelling, m.ctx, w.content, 0, true);
    ASSERT_TRUE(r.has_value() && r->written) << w.spelling;
  }
  // Three writes under three spellings must leave a single row.
  EXPECT_EQ(row_count(m), 1u);
  for (const char* spelling : {"/al.txt", "//al.txt", "/./al.txt", "/al.txt/"}) {
    auto st = k.sys_stat(spelling, "root");
    ASSERT_TRUE(st.has_value()) << spelling;
    EXPECT_EQ(st->size, 7u) << spelling;
    auto read = k.sys_read_one(spelling, m.ctx, true, 0, 0);
    ASSERT_TRUE(read.has_value()) << spelling;
    EXPECT_EQ(read->content, "abcdefg") << spelling;
  }
  // Removing the file under one spelling must make it disappear under the others as well.
  ASSERT_TRUE(k.sys_unlink("/al.txt", m.ctx, false).has_value());
  for (const char* spelling : {"/al.txt", "//al.txt", "/./al.txt"}) {
    EXPECT_FALSE(k.sys_stat(spelling, "root").has_value()) << spelling;
    EXPECT_FALSE(k.sys_read_one(spelling, m.ctx, true, 0, 0).has_value()) << spelling;
  }
  EXPECT_EQ(row_count(m), 0u);

  // A trailing "/" names the same regular file, not a directory.
  ASSERT_TRUE(k.sys_write_one("/al/", m.ctx, "x", 0, true)->written);
  auto st = k.sys_stat("/al", "root");
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->is_directory);
  EXPECT_TRUE(std::filesystem::is_regular_file(m.dir.path() / "al"));

  // Rename, copy and mkdir meet the same rows.
  ASSERT_TRUE(k.sys_rename("//al", "/./moved/", m.ctx).has_value());
  EXPECT_TRUE(k.sys_stat("/moved", "root").has_value());
  EXPECT_FALSE(k.sys_stat("/al", "root").has_value());
  ASSERT_TRUE(k.sys_mkdir("//dir/", m.ctx, false, false).has_value());
  // With the last flag set, an existing directory is accepted; without it, the next call must
  // fail, which it can do only if "/./dir" is recognised as "/dir".
  EXPECT_TRUE(k.sys_mkdir("/dir", m.ctx, false, true).has_value());
  EXPECT_FALSE(k.sys_mkdir("/./dir", m.ctx, false, false).has_value());
  auto listing = k.sys_readdir("//", "root", false, {});
  std::vector<std::string> names;
  for (auto& [name, type] : listing) names.push_back(name);
  // Names come back as full canonical paths, without a trace of the "//" that was asked for and
  // without the root itself.
  EXPECT_EQ(names, (std::vector<std::string>{"/dir", "/moved"}));
}

TEST(CanonicalPath, LocksWatchesAndPermissionsMeetTheCanonicalPath) {
  MountedKernel m;
  auto& k = *m.kernel;
  // The outer result reports errors and the inner optional holds the lock's id, so a lock held by
  // someone else is an empty optional, not an error.
  auto held = k.sys_lock("//lk/./", "", 1, 60, "first");
  ASSERT_TRUE(held.has_value() && held->has_value());
  EXPECT_FALSE(k.sys_lock("/lk", "", 1, 60, "second")->has_value());
  // Released under a third spelling; the lock taken next succeeds only if this reached the same
  // entry.
  EXPECT_TRUE(*k.sys_unlock("/lk/", **held, false, m.ctx));
  EXPECT_TRUE(k.sys_lock("/lk", "", 1, 60, "second")->has_value());

  // The call blocks until an event or its timeout, so it runs on another thread. If a check below
  // fails, the future's destructor still waits for that thread to finish.
  auto watch = std::async(std::launch::async, [&] { return k.sys_watch("//w/./f", 30000, m.ctx); });
  // The write must not happen before the watch is registered, or its event would be missed. The
  // loop is bounded, and the check after it fails if no watch appeared.
  for (int i = 0; i < 200000 && k.file_watches()->watch_count() == 0; ++i) std::this_thread::yield();
  ASSERT_EQ(k.file_watches()->watch_count(), 1u);
  ASSERT_TRUE(k.sys_write_one("/w/f", m.ctx, "data", 0, true)->written);
  ASSERT_EQ(watch.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto event = watch.get();
  ASSERT_TRUE(event.has_value() && event->has_value());
  EXPECT_EQ((*event)->path, "/w/f");

  class DenySecret : public PermissionProvider {
   public:
    std::expected<void, KernelError> check(std::string_view path, Access,
                                           const contracts::OperationContext&) override {
      // Compares plain strings, so "//secret" would pass if the kernel handed over the caller's
      // spelling. The slash in the prefix keeps a name such as "/secrets" out of the rule.
      if (path == "/secret" || path.starts_with("/secret/")) {
        return std::unexpected(KernelError::permission_denied("no: " + std::string(path)));
      }
      return {};
    }
  };
  k.set_permission_provider(std::make_shared<DenySecret>());
  // The first three reduce to "/secret" and meet the equality test; "/secret//x" becomes
  // "/secret/x" and meets the prefix test.
  for (const char* spelling : {"/secret", "//secret", "/./secret/", "/secret//x"}) {
    auto w = k.sys_write_one(spelling, m.ctx, "x", 0, true);
    ASSERT_FALSE(w.has_value()) << spelling;
    EXPECT_EQ(w.error().kind(), KernelError::Kind::PermissionDenied) << spelling;
  }
}

TEST(CanonicalPath, PathsPastTheLimitsStoreNothing) {
  MountedKernel m;
  auto& k = *m.kernel;
  // 20000 times 2 bytes is 40000, far past the 4096-byte limit, although each component is a
  // single byte. The other path is only 257 bytes long and breaks the component limit alone.
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "/d";
  std::string long_component = "/" + std::string(kMaxPathComponentBytes + 1, 'n');
  for (const auto& path : {deep, long_component}) {
    auto made = k.sys_mkdir(path, m.ctx, true, true);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind(), KernelError::Kind::InvalidPath);
    auto written = k.sys_write_one(path, m.ctx, "x", 0, true);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), KernelError::Kind::InvalidPath);
    EXPECT_FALSE(k.stat_checked(path, "root").has_value());
  }
  // No rows and an empty directory show that both paths were refused before any leading part of
  // them was created.
  EXPECT_EQ(row_count(m), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(m.dir.path()));
}

}  // namespace
}  // namespace torvi::kernel
