// Rename, readdir, unlink and copy.
#include <fstream>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "kernel/core/lock.h"
#include "kernel/core/pipe.h"
#include "kernel/core/stream.h"
#include "kernel/hal/distributed_coordinator.h"
#include "kernel/kernel/kernel_parts.h"
#include "kernel/kernel/syscall_testutil.h"

namespace torvi::kernel {
namespace {

using testing::MountedKernel;

// Keeps whole events, so that a test can also look at fields such as new_path. count takes the
// same lock as on_mutation.
class Recorder : public MutationObserver {
 public:
  void on_mutation(const FileEvent& e) override {
    std::lock_guard lock(mu);
    events.push_back(e);
  }
  std::size_t count(FileEventKind kind) {
    std::lock_guard lock(mu);
    return std::count_if(events.begin(), events.end(), [&](auto& e) { return e.kind == kind; });
  }
  std::mutex mu;
  std::vector<FileEvent> events;
};

// Without a zone the row is built with "root" and the zone is then cleared, which gives a row that
// belongs to no zone. ZoneFilter depends on that being different from a row of zone "root".
FileMetadata row_of(Kernel& k, std::string path, std::uint8_t type,
                    std::optional<std::string> zone = std::nullopt) {
  auto r = k.new_file_metadata(path, zone.value_or("root"), type, 0, std::nullopt, 0, 1,
                               std::nullopt, std::nullopt, std::nullopt);
  if (!zone) r.zone_id.reset();
  return r;
}

// A second mount at /other over its own directory and store.
struct TwoMounts : MountedKernel {
  // The members are initialised before this body runs, so other_dir and other_store can be used
  // here although they are declared further down.
  TwoMounts() {
    other_backend = std::make_shared<testing::TempDirBackend>(other_dir.path());
    SetattrRequest r;
    r.path = "/other";
    r.entry_type = DT_MOUNT;
    r.zone_id = "root";
    r.backend = other_backend;
    r.metastore = other_store;
    // A fatal gtest assertion cannot be used in a constructor, so a failed mount ends the program
    // instead of letting tests run with one mount.
    if (!kernel->sys_setattr(r)) std::abort();
  }
  testing::TempDir other_dir;
  std::shared_ptr<testing::TempDirBackend> other_backend;
  std::shared_ptr<testing::FlakyMetaStore> other_store = std::make_shared<testing::FlakyMetaStore>();
};

// Peers that agree to each rename and count it, give one fixed listing, and delete a single path.
class PeerCoordinator : public NoopDistributedCoordinator {
 public:
  bool peer_rename(const KernelRef&, std::string_view, std::string_view,
                   std::string_view) override {
    ++renames;
    return true;
  }
  CoordResult<std::optional<std::vector<PeerDirEntry>>> peer_list_dir(const KernelRef&,
                                                                      std::string_view,
                                                                      std::string_view) override {
    // The same three entries are returned for any directory: a full path under a foreign prefix, a
    // bare name, and a path with nothing after its last slash. The kernel has to keep just the
    // last component and put it below the directory asked for, so under "/fed" they become
    // "/fed/f" and "/fed/g", and the third is dropped.
    return std::optional(
        std::vector<PeerDirEntry>{{"/z/dir/f", DT_REG}, {"g", DT_DIR}, {"/z/", DT_REG}});
  }
  // Answers true for one path, so that a test sees both results of a peer delete passed on to the
  // caller.
  bool peer_delete_file(const KernelRef&, std::string_view, std::string_view path) override {
    return path == "/fed/yes";
  }
  int renames = 0;
};

TEST(SysRename, MovesContentRowsAndHandles) {
  MountedKernel m;
  auto& k = *m.kernel;
  auto events = std::make_shared<Recorder>();
  k.register_observer(events, "r", 0xffffffff);
  ASSERT_TRUE(k.sys_write_one("/a.txt", m.ctx, "abc", 0, true).has_value());
  // The write leaves a cached handle under the path, which is what the rename has to move along.
  auto handle = k.file_handles().get("/a.txt");
  ASSERT_NE(handle, nullptr);
  auto r = k.sys_rename("/a.txt", "/b.txt", m.ctx);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(r->hit && r->success);
  EXPECT_FALSE(r->is_directory);
  // The result describes the source as it was: the 3 bytes of "abc", at version 1.
  EXPECT_EQ(r->old_size, 3u);
  EXPECT_EQ(r->old_version, 1u);
  EXPECT_FALSE(m.store->get("/a.txt")->has_value());
  // On this backend the content id is the path relative to the mount, so it has to change together
  // with the row.
  EXPECT_EQ((*m.store->get("/b.txt"))->content_id, "b.txt");
  auto moved = k.file_handles().get("/b.txt");
  ASSERT_NE(moved, nullptr);
  EXPECT_TRUE(moved->still_current());
  EXPECT_EQ(k.sys_read_one("/b.txt", m.ctx, true, 0, 0)->content, "abc");
  // The read used the moved handle: had it opened the file anew, another handle would be cached
  // here.
  EXPECT_EQ(k.file_handles().get("/b.txt"), moved);
  EXPECT_EQ(k.file_handles().get("/a.txt"), nullptr);
  ASSERT_EQ(events->count(FileEventKind::FileRename), 1u);
  EXPECT_EQ(events->events.back().new_path, "/b.txt");

  // An implicit directory moves with everything below it.
  ASSERT_TRUE(k.sys_write_one("/d/x", m.ctx, "1", 0, true).has_value());
  auto dir = k.sys_rename("/d", "/e", m.ctx);
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(dir->is_directory);
  // The directory has no row of its own, so there is no old size to report.
  EXPECT_FALSE(dir->old_size.has_value());
  EXPECT_EQ(k.sys_read_one("/e/x", m.ctx, true, 0, 0)->content, "1");
}

// One refused rename and the exact error it must give; name is used in failure messages.
struct RenameRefusal {
  const char* name;
  std::string from, to;
  KernelError error;
};

// Runs all refusals on one tree. As none of them may change anything, the same sources serve again
// and again, and the contents are read back once at the end.
TEST(SysRename, Refusals) {
  TwoMounts m;
  auto& k = *m.kernel;
  ASSERT_TRUE(k.sys_write_one("/f", m.ctx, "x", 0, true).has_value());
  ASSERT_TRUE(k.sys_write_one("/g", m.ctx, "y", 0, true).has_value());
  ASSERT_TRUE(k.create_pipe("/p", 8).has_value());
  ASSERT_TRUE(k.sys_mkdir("/d", m.ctx, false, false).has_value());
  ASSERT_TRUE(k.sys_write_one("/d/in", m.ctx, "z", 0, true).has_value());
  // Directories holding a pipe or a stream, which keep their contents under their paths.
  ASSERT_TRUE(k.sys_mkdir("/h", m.ctx, false, false).has_value());
  // An ordinary file beside the pipes, to show that it is not moved before the pipe is noticed.
  ASSERT_TRUE(k.sys_write_one("/h/a", m.ctx, "a", 0, true).has_value());
  // The pipe lies two levels down, under a "/h/sub" that was not made by mkdir. The expected error
  // names this one and not "/h/z", which comes later in path order.
  ASSERT_TRUE(k.create_pipe("/h/sub/q", 8).has_value());
  ASSERT_TRUE(k.create_pipe("/h/z", 8).has_value());
  // The stream object and its row are created in two steps, and nothing is created for "/s" or
  // "/s/deep", so "/s" is a directory by implication alone.
  ASSERT_TRUE(k.streams().create("/s/deep/t", 64).has_value());
  ASSERT_TRUE(k.metastore_put("/s/deep/t", k.new_file_metadata("/s/deep/t", "root", DT_STREAM, 64,
                                                                std::nullopt, 0, 1, std::nullopt,
                                                                std::nullopt, std::nullopt))
                  .has_value());
  // Paths are normalised before they are compared: "//d/" and "/d/./a/b" are reported as "/d" and
  // "/d/a/b". Moving "/f" onto itself counts as an existing destination, not as a move into
  // itself.
  const std::vector<RenameRefusal> cases = {
      // Refused at once, naming both paths: the two locks of such a move cover each other.
      {"directory into its own subdirectory", "/d", "/d/sub",
       KernelError::invalid_path("sys_rename: cannot move /d into itself (/d/sub)")},
      {"below itself, spelled otherwise", "//d/", "/d/./a/b",
       KernelError::invalid_path("sys_rename: cannot move /d into itself (/d/a/b)")},
      {"file below itself", "/f", "/f/x",
       KernelError::invalid_path("sys_rename: cannot move /f into itself (/f/x)")},
      {"onto itself", "/f", "/f", KernelError::exists("Destination path already exists: /f")},
      {"existing", "/f", "/g", KernelError::exists("Destination path already exists: /g")},
      {"pipe", "/p", "/q", KernelError::io("rename not supported for entry type 3 at /p")},
      {"directory holding pipes", "/h", "/h2",
       KernelError::io("rename not supported for entry type 3 at /h/sub/q, which lies below /h; "
                       "nothing was moved")},
      {"implicit directory holding a stream", "/s", "/s2",
       KernelError::io("rename not supported for entry type 4 at /s/deep/t, which lies below /s; "
                       "nothing was moved")},
      {"missing", "/nothing", "/q", KernelError::not_found("/nothing")},
      {"cross mount", "/f", "/other/f",
       KernelError::io("sys_rename: cross-mount rename not supported; use copy + delete instead")},
      {"bad path", "/f", "/../x",
       KernelError::invalid_path("Path contains parent directory reference (..)")},
  };
  for (const auto& c : cases) {
    auto r = k.sys_rename(c.from, c.to, m.ctx);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    // Every lock was released.
    auto probe = k.lock_manager()->blocking_acquire("/", true, 0);
    // A lock on the root conflicts with locks held below it, so getting one without waiting shows
    // that the refused rename left none behind.
    EXPECT_NE(probe, 0u) << c.name;
    // Has to be given back before the next case, whose rename would otherwise run into it.
    k.lock_manager()->do_release(probe);
  }
  EXPECT_EQ(k.sys_read_one("/f", m.ctx, true, 0, 0)->content, "x");
  EXPECT_EQ(k.sys_read_one("/d/in", m.ctx, true, 0, 0)->content, "z");
  EXPECT_EQ(k.sys_read_one("/h/a", m.ctx, true, 0, 0)->content, "a");
  EXPECT_TRUE(k.pipes().contains("/h/sub/q"));
  // value_or(std::nullopt) turns a failed look-up into an absent entry, so this passes only if the
  // entry was really found.
  EXPECT_TRUE(k.stat_checked("/h/sub/q", "root").value_or(std::nullopt).has_value());
  EXPECT_TRUE(k.stat_checked("/s/deep/t", "root").value_or(std::nullopt).has_value());
  EXPECT_FALSE(k.stat_checked("/h2/a", "root").value_or(std::nullopt).has_value());
  // A name that only begins like the source is no subdirectory of it.
  auto sibling = k.sys_rename("/d", "/dd", m.ctx);
  // "/dd" starts with the text "/d", but the test for being inside the source has to end at a
  // slash.
  ASSERT_TRUE(sibling.has_value()) << sibling.error().to_string();
  EXPECT_TRUE(sibling->success);
}

TEST(SysRename, FailingMetastoreMovesContentBack) {
  MountedKernel m;
  auto& k = *m.kernel;
  ASSERT_TRUE(k.sys_write_one("/f", m.ctx, "keep", 0, true).has_value());
  // The store refuses the row change, so the content must end up under its old name, where the row
  // that stayed still points.
  m.store->fail_rename = true;
  auto r = k.sys_rename("/f", "/g", m.ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), KernelError::io(
                           R"(sys_rename: metastore.rename_path: IOError("injected rename failure"))"));
  EXPECT_TRUE(std::filesystem::exists(m.dir.path() / "f"));
  EXPECT_FALSE(std::filesystem::exists(m.dir.path() / "g"));
  EXPECT_EQ(k.sys_read_one("/f", m.ctx, true, 0, 0)->content, "keep");

  // Now the other half fails: the store works again and the backend refuses to move the content.
  m.store->fail_rename = false;
  m.backend->fail_renames = true;
  auto b = k.sys_rename("/f", "/g", m.ctx);
  ASSERT_FALSE(b.has_value());
  // Only the beginning is compared, since the rest is the backend's own message.
  EXPECT_TRUE(b.error().message().starts_with("sys_rename: backend rename failed: "));
}

// The peers of a federated mount hear of a rename only after it passed the local checks.
TEST(SysRename, PeersToldOnlyAfterChecks) {
  MountedKernel m;
  auto& k = *m.kernel;
  auto coord = std::make_shared<PeerCoordinator>();
  k.set_distributed_coordinator(coord);
  k.router()->add_federation_mount("/fed", "root", nullptr, "fz", false);
  // The source does not exist, so the call fails on this node and the peers' count stays 0.
  auto missing = k.sys_rename("/fed/none", "/fed/other", m.ctx);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(coord->renames, 0);
  // The federated mount has no store attached, and rows below it are found in the store of the
  // root mount.
  ASSERT_TRUE(m.store->put("/fed/a", row_of(k, "/fed/a", DT_REG)).has_value());
  ASSERT_TRUE(k.sys_rename("/fed/a", "/fed/b", m.ctx).has_value());
  EXPECT_EQ(coord->renames, 1);
}

// Rows of a directory behind a zone-like mount (no backend: only the rows move) with content
// ids naming bytes elsewhere.
struct CutRename : MountedKernel {
  // The coordinator is installed first; its peer_rename agrees, so what fails in these tests comes
  // from the store.
  CutRename() {
    kernel->set_distributed_coordinator(std::make_shared<PeerCoordinator>());
    kernel->router()->add_federation_mount("/fed", "root", nullptr, "fz", false);
  }
  // Plants a directory with a "sub" row and the given number of files, the odd ones below "sub".
  // With files == 4 the rows below are sub, f0, sub/f1, f2 and sub/f3: five, plus the directory's
  // own row if asked for. The budgets in the tests are counted against these numbers.
  void plant(const std::string& dir, bool with_own_row, int files) {
    if (with_own_row) (void)store->put(dir, row_of(*kernel, dir, DT_DIR));
    (void)store->put(dir + "/sub", row_of(*kernel, dir + "/sub", DT_DIR));
    for (int i = 0; i < files; ++i) {
      const std::string p = dir + (i % 2 ? "/sub/f" : "/f") + std::to_string(i);
      auto r = row_of(*kernel, p, DT_REG);
      // Each file gets its own content id, so a row that was mixed up or rebuilt during a move
      // shows up in the comparison.
      r.content_id = "/fed/.torvi-content/id-" + std::to_string(i);
      r.size = 10 + i;
      r.last_writer_address = "127.0.0.1:1";
      (void)store->put(p, r);
    }
  }
  // Describes a directory as text, one string for each row: the directory's own row as its bare
  // path, those below as path=content id. An empty result means that nothing is left under the
  // name.
  std::vector<std::string> under(const std::string& dir) {
    std::vector<std::string> out;
    if (auto top = store->get(dir); top && *top) out.push_back(dir);
    // The slash at the end keeps out siblings whose names merely begin with dir.
    auto rows = store->list(dir + "/");
    for (const auto& r : *rows) out.push_back(r.path + "=" + r.content_id.value_or(""));
    return out;
  }
};

// A directory rename whose store stopped part-way leaves rows under both names; the error says
// so, also when the row change it stopped at may still commit, and the same call finishes the
// move wherever it was cut. Stopped before any row changed, the error is the store's alone.
TEST(SysRename, CutDirectoryMoveIsFinishedByRepeatingIt) {
  // One point at which the store stops. A budget of -1 means no limit, as the reset further down
  // relies on.
  struct Case {
    const char* name;
    bool own_row;
    int puts;     // puts that succeed before the store stops (the rows below, then the own row)
    int removes;  // removes that succeed before the store stops
    bool unknown;  // the failure is of a change that may still commit
  };
  // With its own row the directory needs six puts (five rows below, then its own), without it
  // five. So puts == 3 stops among the new rows and puts == 5 just before the new own row; puts ==
  // 6 with removes == 3 writes the whole copy and stops after three old rows are gone.
  const Case cases[] = {
      {"cut among the new rows", true, 3, -1, false},
      {"cut before the new own row", true, 5, -1, false},
      {"cut after the last new row", true, 6, 0, false},
      {"cut among the old rows, the source's own row gone", true, 6, 2, false},
      {"implicit source cut among the new rows", false, 2, -1, false},
      {"implicit source cut among the old rows", false, 5, 1, false},
      {"cut among the new rows, outcome unknown", true, 2, -1, true},
      {"cut among the old rows, outcome unknown", true, 6, 3, true},
      {"cut before the first row", true, 0, -1, false},
      {"cut before the first row, outcome unknown", false, 0, -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CutRename m;
    auto& k = *m.kernel;
    m.plant("/fed/d", c.own_row, 4);
    // Taken before the cut, as the yardstick for both an untouched source and the finished move.
    auto whole = m.under("/fed/d");
    m.store->puts_before_failure = c.puts;
    m.store->removes_before_failure = c.removes;
    m.store->failures_unknown = c.unknown;
    auto cut = k.sys_rename("/fed/d", "/fed/e", m.ctx);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().outcome_unknown(), c.unknown);
    // With no put allowed nothing has changed, so the error must not claim a partly moved
    // directory, and both names must look as before.
    if (c.puts == 0) {
      EXPECT_EQ(cut.error().message(),
                R"(sys_rename: metastore.rename_path: IOError("injected put failure"))");
      EXPECT_EQ(m.under("/fed/d"), whole);
      EXPECT_TRUE(m.under("/fed/e").empty());
    } else {
      EXPECT_TRUE(cut.error().message().ends_with(
          "; /fed/d is partly moved to /fed/e: repeat the rename to finish it"))
          << cut.error().message();
      EXPECT_FALSE(m.under("/fed/e").empty());
    }
    // Lifts both limits, as if the store had recovered.
    m.store->puts_before_failure = -1;
    m.store->removes_before_failure = -1;
    // The destination now has rows, which would normally be refused as existing. They are
    // recognised as copies of the source's rows, and the move goes on from there.
    auto again = k.sys_rename("/fed/d", "/fed/e", m.ctx);
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_TRUE(again->success);
    EXPECT_TRUE(again->is_directory);
    EXPECT_TRUE(m.under("/fed/d").empty());
    // "/fed/d" is 6 characters long, so only the leading directory is swapped. The content ids
    // after the "=" keep their text, and the comparison below therefore demands that they did not
    // change.
    for (auto& p : whole) p.replace(0, 6, "/fed/e");
    EXPECT_EQ(m.under("/fed/e"), whole);
  }
}

// A file's rename whose old row could not go, nor the new row be taken back, leaves the file
// under both names: the error says so, and the same call finishes the move.
TEST(SysRename, CutFileMoveLeftUnderBothNamesIsFinishedByRepeatingIt) {
  // Runs once with a plain refusal and once with a failure that may still commit; the message is
  // the same and outcome_unknown tells them apart.
  for (const bool unknown : {false, true}) {
    SCOPED_TRACE(unknown ? "outcome unknown" : "refused");
    CutRename m;
    auto& k = *m.kernel;
    m.plant("/fed/d", true, 1);
    const auto before = **m.store->get("/fed/d/f0");
    // The new row is written, but no remove succeeds. That stops the old row from going and
    // equally the new row from being taken back, so both names remain.
    m.store->removes_before_failure = 0;
    m.store->failures_unknown = unknown;
    auto cut = k.sys_rename("/fed/d/f0", "/fed/d/g", m.ctx);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().outcome_unknown(), unknown);
    EXPECT_EQ(cut.error().message(),
              R"(sys_rename: metastore.rename_path: IOError("injected delete failure"); )"
              "/fed/d/f0 is partly moved to /fed/d/g: repeat the rename to finish it");
    EXPECT_TRUE(m.store->get("/fed/d/f0")->has_value());
    m.store->removes_before_failure = -1;
    auto again = k.sys_rename("/fed/d/f0", "/fed/d/g", m.ctx);
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_FALSE(m.store->get("/fed/d/f0")->has_value());
    auto moved = m.store->get("/fed/d/g");
    ASSERT_TRUE(moved && *moved);
    // The finished move must still name the original bytes, not a fresh or empty content.
    EXPECT_EQ((*moved)->content_id, before.content_id);
  }
}

// A destination holding anything but the moved copies of the source's rows is another entry.
TEST(SysRename, DestinationWithOtherRowsStaysRefused) {
  // The moved copies of every row below /fed/d, then `change` applied to the destination.
  auto copies_then = [](std::function<void(CutRename&)> change) {
    // change is captured by value because the returned function is called long after copies_then
    // has returned.
    return [change](CutRename& m) {
      (void)m.store->put("/fed/e", row_of(*m.kernel, "/fed/e", DT_DIR));
      auto rows = m.store->list("/fed/d/");
      // Each row is copied by the loop, so changing its path leaves the listed one as it was.
      for (auto r : *rows) {
        r.path.replace(0, 6, "/fed/e");
        (void)m.store->put(r.path, r);
      }
      // Applied last, so that it spoils an otherwise complete copy in exactly one point.
      change(m);
    };
  };
  // make prepares the destination; the source is planted before it runs, because the copies are
  // taken from it.
  struct Case {
    const char* name;
    std::function<void(CutRename&)> make;
  };
  // Undisturbed, such copies would pass for a cut move that can be finished. A cut move writes the
  // directory's own row last, so a destination that has that row but lacks a copy, or has no
  // copies at all, cannot come from one.
  const Case cases[] = {
      {"a copy whose content changed", copies_then([](CutRename& m) {
         // Same path and type, other content: a copy is recognised by what its row says, not by
         // its name alone.
         auto r = **m.store->get("/fed/e/f0");
         r.content_id = "/fed/.torvi-content/other";
         (void)m.store->put("/fed/e/f0", r);
       })},
      {"a row no source row has", copies_then([](CutRename& m) {
         (void)m.store->put("/fed/e/mine", row_of(*m.kernel, "/fed/e/mine", DT_REG));
       })},
      {"a source row without its copy",
       copies_then([](CutRename& m) { (void)m.store->remove("/fed/e/sub/f3"); })},
      {"an empty directory of its own",
       [](CutRename& m) { (void)m.store->put("/fed/e", row_of(*m.kernel, "/fed/e", DT_DIR)); }},
      {"a file",
       [](CutRename& m) { (void)m.store->put("/fed/e", row_of(*m.kernel, "/fed/e", DT_REG)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CutRename m;
    m.plant("/fed/d", true, 4);
    c.make(m);
    // Both snapshots are taken after make has run, so they hold the foreign rows too and show that
    // the refusal changed neither side.
    const auto before_d = m.under("/fed/d");
    const auto before_e = m.under("/fed/e");
    auto r = m.kernel->sys_rename("/fed/d", "/fed/e", m.ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), KernelError::exists("Destination path already exists: /fed/e"));
    EXPECT_EQ(m.under("/fed/d"), before_d);
    EXPECT_EQ(m.under("/fed/e"), before_e);
  }
  // Onto itself: the source's rows are no copies of themselves.
  CutRename m;
  // Source and destination are the same rows here, so comparing them as copies would find a
  // perfect match; the call still has to be refused.
  m.plant("/fed/d", true, 2);
  EXPECT_EQ(m.kernel->sys_rename("/fed/d", "/fed/d", m.ctx).error(),
            KernelError::exists("Destination path already exists: /fed/d"));
}

// A recursive delete whose store stopped part-way says how many rows below went and that the same
// call finishes it, which it does; stopped before any row went, it is the store's error alone
// and nothing changed.
TEST(SysUnlink, CutRecursiveDeleteIsFinishedByRepeatingIt) {
  // One point at which the store stops during a recursive delete, together with the ending
  // expected of the error.
  struct Case {
    const char* name;
    bool own_row;
    int removes;  // removes that succeed before the store stops (the 5 rows below, then the own)
    bool unknown;  // the failure is of a change that may still commit
    const char* told;  // what the error ends with; none: it is the store's error alone
    // The default lets the cases that do not need it leave it out.
    bool unreadable = false;  // what is left cannot be read back after the failure
  };
  const char* const kNone = nullptr;
  // Five rows lie below the directory and its own row goes last, so removes == 2 gives "2 of 5"
  // and removes == 5 stops at the own row with "5 of 5". If the rows cannot be listed after the
  // failure, the count is unknown and the message says "may be", even when nothing was removed.
  const Case cases[] = {
      {"cut among the rows below", true, 2, false,
       "; /fed/d is partly deleted (2 of 5 entries below it removed): repeat the delete to "
       "finish it"},
      {"cut at the directory's own row", true, 5, false,
       "; /fed/d is partly deleted (5 of 5 entries below it removed): repeat the delete to "
       "finish it"},
      {"cut among the rows below, outcome unknown", true, 3, true,
       "; /fed/d is partly deleted (3 of 5 entries below it removed): repeat the delete to "
       "finish it"},
      {"implicit directory cut among the rows below", false, 1, false,
       "; /fed/d is partly deleted (1 of 5 entries below it removed): repeat the delete to "
       "finish it"},
      {"cut among the rows below, what is left unreadable", true, 2, false,
       "; /fed/d may be partly deleted: repeat the delete to finish it", true},
      {"cut before the first row, what is left unreadable", true, 0, false,
       "; /fed/d may be partly deleted: repeat the delete to finish it", true},
      {"cut before the first row", true, 0, false, kNone},
      {"implicit directory cut before the first row, outcome unknown", false, 0, true, kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CutRename m;
    auto& k = *m.kernel;
    m.plant("/fed/d", c.own_row, 4);
    const auto whole = m.under("/fed/d");
    m.store->removes_before_failure = c.removes;
    // Passed on to the error, so that a caller can tell a refused delete from one that may still
    // take effect.
    m.store->failures_unknown = c.unknown;
    // The listing of the rows below goes through; the one after the failure does not.
    if (c.unreadable) m.store->lists_before_failure = 1;
    auto cut = k.sys_unlink("/fed/d", m.ctx, true);
    // Lifted at once, because under() below lists the rows as well and would fail too.
    m.store->lists_before_failure = -1;
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().outcome_unknown(), c.unknown);
    const auto left = m.under("/fed/d");
    if (c.told) {
      // The store's error comes first, in its usual form, and the advice is added after it.
      EXPECT_TRUE(cut.error().message().starts_with("metastore_delete(/fed/d): IOError("))
          << cut.error().message();
      EXPECT_TRUE(cut.error().message().ends_with(c.told)) << cut.error().message();
      // With a budget of 0 nothing was removed although the error says "may be", so a shorter
      // listing is expected only above 0.
      if (c.removes > 0) {
        EXPECT_LT(left.size(), whole.size());
      }
    } else {
      EXPECT_EQ(cut.error().message(),
                R"(metastore_delete(/fed/d): IOError("injected delete failure"))");
      // No row was removed, so the listing has to match the one taken before the call.
      EXPECT_EQ(left, whole);
    }
    // The directory stays while anything below it does.
    if (c.own_row) {
      EXPECT_TRUE(m.store->get("/fed/d")->has_value());
    }
    // The store works again, and the repeated call has to delete what was left over.
    m.store->removes_before_failure = -1;
    auto again = k.sys_unlink("/fed/d", m.ctx, true);
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_TRUE(again->success);
    EXPECT_TRUE(m.under("/fed/d").empty());
  }
}

TEST(SysReaddir, RowsBackendPeersAndMounts) {
  TwoMounts m;
  auto& k = *m.kernel;
  // "/d/b" gets no row; only the file below it has one.
  for (auto [p, t] : {std::pair{"/d/a", DT_REG}, {"/d/b/c", DT_REG}, {"/d/x", DT_STREAM}}) {
    ASSERT_TRUE(m.store->put(p, row_of(k, p, t)).has_value());
  }
  // "/d/sub" exists on the host alone, so it can appear in a listing only through the backend.
  std::filesystem::create_directories(m.dir.path() / "d" / "sub");
  // A host file at the path of the stream row: the listing must show the entry once, with the
  // row's type.
  std::ofstream(m.dir.path() / "d" / "x") << "shadowed";
  ASSERT_TRUE(k.sys_write_one("/other/in", m.ctx, "1", 0, true).has_value());

  using E = std::vector<ReaddirEntry>;
  // Rows and backend entries are merged and sorted. "/d/b" does not appear: it has neither a row
  // nor a directory on the host, which this mount's backend could list.
  EXPECT_EQ(k.sys_readdir("/d", "root", false, {}),
            (E{{"/d/a", DT_REG}, {"/d/sub", DT_DIR}, {"/d/x", DT_STREAM}}));
  EXPECT_EQ(k.sys_readdir("/d/", "root", false, {}), k.sys_readdir("/d", "root", false, {}));
  ReaddirOptions rec;
  rec.recursive = true;
  // The recursive listing brings in "/d/b/c", again without an entry for "/d/b".
  EXPECT_EQ(k.sys_readdir("/d", "root", false, rec),
            (E{{"/d/a", DT_REG}, {"/d/b/c", DT_REG}, {"/d/sub", DT_DIR}, {"/d/x", DT_STREAM}}));
  // Started at the root, the recursion also reaches "/other", whose rows lie in a different store.
  auto all = k.sys_readdir("/", "root", false, rec);
  EXPECT_NE(std::find(all.begin(), all.end(), ReaddirEntry{"/other/in", DT_REG}), all.end());

  ReaddirOptions two;
  two.limit = 2;
  EXPECT_EQ(k.sys_readdir("/d", "root", false, two).size(), 2u);
  // A limit of 0 means no entries, not an unlimited listing.
  two.limit = 0;
  EXPECT_TRUE(k.sys_readdir("/d", "root", false, two).empty());
  // The unchecked form gives an empty list for an invalid path, and likewise for a kernel without
  // mounts below.
  EXPECT_TRUE(k.sys_readdir("/d/../etc", "root", false, {}).empty());
  EXPECT_TRUE(Kernel::create()->sys_readdir("/d", "root", false, {}).empty());

  auto coord = std::make_shared<PeerCoordinator>();
  k.set_distributed_coordinator(coord);
  k.router()->add_federation_mount("/fed", "root", nullptr, "fz", false);
  EXPECT_EQ(k.sys_readdir("/fed", "root", false, {}), (E{{"/fed/f", DT_REG}, {"/fed/g", DT_DIR}}));

  // Peers that could not answer are an I/O error for the checked form, never an empty directory.
  class Unreachable : public NoopDistributedCoordinator {
   public:
    CoordResult<std::optional<std::vector<PeerDirEntry>>> peer_list_dir(const KernelRef&, std::string_view,
                                                                        std::string_view) override {
      return std::unexpected(std::string("every peer failed"));
    }
  };
  // A separate kernel whose only mount is federated, so there is nothing local that could answer
  // in place of the peers.
  auto down = Kernel::create();
  down->set_distributed_coordinator(std::make_shared<Unreachable>());
  down->router()->add_federation_mount("/fed", "root", nullptr, "fz", false);
  auto failed = down->sys_readdir_checked("/fed", "root", false, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), KernelError::io("peer list_dir(/fed): every peer failed"));
  // The same failure through the unchecked form looks like an empty directory.
  EXPECT_TRUE(down->sys_readdir("/fed", "root", false, {}).empty());
  // A zone whose rows this node holds lists them without asking anyone.
  auto held = std::make_shared<testing::FlakyMetaStore>();
  ASSERT_TRUE(held->put("/held/r", row_of(*down, "/held/r", DT_REG)).has_value());
  down->router()->add_federation_mount("/held", "root", nullptr, "hz", false);
  // The coordinator of this kernel fails each listing, so the success below shows that the
  // attached rows were enough.
  down->router()->install_metastore(canonicalize_mount_path("/held", "root"), held);
  auto listed = down->sys_readdir_checked("/held", "root", false, {});
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  EXPECT_EQ(*listed, (E{{"/held/r", DT_REG}}));
  auto fine = k.sys_readdir_checked("/fed", "root", false, {});
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(*fine, (E{{"/fed/f", DT_REG}, {"/fed/g", DT_DIR}}));
}

// A zone mount has no backend to list the directories a write made on its way: the rows below
// them show them, in every listing of their parent (and Stat already calls them directories).
TEST(SysReaddir, ImplicitDirectoriesOfAZoneMountAreListed) {
  // No backend is mounted, so whatever is listed has to come from the rows.
  auto k = Kernel::create();
  auto rows = std::make_shared<testing::FlakyMetaStore>();
  // "/z/imp" and the directories inside it are implied by files further down, while "/z/real" has
  // a row and also a file below it.
  for (auto [p, t] : {std::pair{"/z/r", DT_REG},
                      {"/z/imp/a/b/file.txt", DT_REG},
                      {"/z/imp/a/c", DT_REG},
                      {"/z/real", DT_DIR},
                      {"/z/real/deep/f", DT_REG},
                      {"/z/s", DT_STREAM}}) {
    ASSERT_TRUE(rows->put(p, row_of(*k, p, t, "zz")).has_value());
  }
  k->router()->add_federation_mount("/z", "root", nullptr, "zz", false);
  k->router()->install_metastore(canonicalize_mount_path("/z", "root"), rows);
  using E = std::vector<ReaddirEntry>;
  // A deep row adds just the next component: "/z/imp/a/b/file.txt" shows as "/z/imp" in "/z" and
  // as "/z/imp/a" in "/z/imp". "/z/real" is listed once although row and implication both supply
  // it, and listing a file gives nothing.
  const std::vector<std::pair<std::string, E>> cases = {
      {"/z", E{{"/z/imp", DT_DIR}, {"/z/r", DT_REG}, {"/z/real", DT_DIR}, {"/z/s", DT_STREAM}}},
      {"/z/imp", E{{"/z/imp/a", DT_DIR}}},
      {"/z/imp/a/", E{{"/z/imp/a/b", DT_DIR}, {"/z/imp/a/c", DT_REG}}},
      {"/z/real", E{{"/z/real/deep", DT_DIR}}},
      {"/z/imp/a/b/file.txt", E{}},
  };
  for (const auto& [dir, want] : cases)
    EXPECT_EQ(k->sys_readdir(dir, "root", true, {}), want) << dir;
  // A recursive listing shows the rows themselves, as before.
  ReaddirOptions rec;
  rec.recursive = true;
  EXPECT_EQ(k->sys_readdir("/z/imp", "root", true, rec),
            (E{{"/z/imp/a/b/file.txt", DT_REG}, {"/z/imp/a/c", DT_REG}}));
}

TEST(SysReaddir, ZoneFilter) {
  MountedKernel m;
  auto& k = *m.kernel;
  // One row each for two ordinary zones, for "root", and without any zone. The pair type is
  // spelled out because the braces alone could not yield an optional.
  for (auto [p, z] : {std::pair<const char*, std::optional<std::string>>{"/z/one", "z1"},
                      {"/z/two", "z2"},
                      {"/z/root", "root"},
                      {"/z/none", std::nullopt}}) {
    ASSERT_TRUE(m.store->put(p, row_of(k, p, DT_REG, z)).has_value());
  }
  // Returns just the paths, for a caller of the given zone with or without admin rights.
  auto names = [&](std::string zone, bool admin) {
    std::vector<std::string> out;
    for (auto& [p, t] : k.sys_readdir("/z", zone, admin, {})) out.push_back(p);
    return out;
  };
  using V = std::vector<std::string>;
  // An ordinary caller in z1 sees its own rows, those of "root" and those without a zone, but not
  // the row of z2. Admin rights or the zone "root" lift the filter, so the next two lists have all
  // four.
  EXPECT_EQ(names("z1", false), (V{"/z/none", "/z/one", "/z/root"}));
  EXPECT_EQ(names("z1", true).size(), 4u);
  EXPECT_EQ(names("root", false).size(), 4u);
}

TEST(SysReaddir, ArmedSyncRecordsBackendEntries) {
  MountedKernel m;
  auto& k = *m.kernel;
  // Has to come before the listing: it is the listing that writes rows for entries found on the
  // backend alone.
  k.arm_metadata_sync("/", "root");
  // Written straight to the host, so no row exists until the listing records one.
  std::ofstream(m.dir.path() / "fresh.bin") << "123";
  auto listed = k.sys_readdir("/", "root", false, {});
  EXPECT_NE(std::find(listed.begin(), listed.end(), ReaddirEntry{"/fresh.bin", DT_REG}),
            listed.end());
  auto row = *m.store->get("/fresh.bin");
  ASSERT_TRUE(row.has_value());
  // The recorded row carries the real size of the host file, the 3 bytes of "123".
  EXPECT_EQ(row->size, 3u);
}

// A directory that only the rows below it imply is deleted as one with its own row is, on a
// mount with a backend and on one whose rows alone make it.
TEST(SysUnlink, ImplicitDirectoryGoesAsOneWithARow) {
  // "/imp" lies on the root mount with its backend, "/fed/imp" on the federated mount that has
  // none.
  for (const std::string& dir : std::vector<std::string>{"/imp", "/fed/imp"}) {
    SCOPED_TRACE(dir);
    // Used here for its federated mount; no failure is injected.
    CutRename m;
    auto& k = *m.kernel;
    for (const auto& p : std::vector<std::string>{dir + "/a", dir + "/s/b"}) {
      ASSERT_TRUE(m.store->put(p, row_of(k, p, DT_REG)).has_value());
    }
    // Only the root mount has a host side, so the matching files are created for "/imp" alone.
    if (dir == "/imp") {
      std::filesystem::create_directories(m.dir.path() / "imp" / "s");
      std::ofstream(m.dir.path() / "imp" / "a") << "a";
      std::ofstream(m.dir.path() / "imp" / "s" / "b") << "b";
    }
    // Confirms that the directory is implied; with a row of its own the test would prove nothing
    // new.
    ASSERT_FALSE(m.store->get(dir)->has_value());
    auto plain = k.sys_unlink(dir, m.ctx, false);
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error(), KernelError::io("Directory not empty: " + dir));
    // The refusal must come before anything is deleted: both rows are still there.
    EXPECT_EQ(m.store->list(dir + "/")->size(), 2u);

    auto all = k.sys_unlink(dir, m.ctx, true);
    ASSERT_TRUE(all.has_value()) << all.error().to_string();
    EXPECT_TRUE(all->success);
    // The type is reported as a directory although no row said so.
    EXPECT_EQ(all->entry_type, DT_DIR);
    EXPECT_TRUE(m.store->list(dir + "/")->empty());
    EXPECT_FALSE(std::filesystem::exists(m.dir.path() / "imp"));
    // Nothing is left to delete: the same call now finds nothing.
    auto gone = k.sys_unlink(dir, m.ctx, true);
    ASSERT_TRUE(gone.has_value());
    // Nothing to delete is not an error; the caller has to look at success.
    EXPECT_FALSE(gone->success);
  }
}

// Goes through the entry types one after another on a single kernel, since what unlink does
// depends on the type in the row.
TEST(SysUnlink, EveryEntryType) {
  MountedKernel m;
  auto& k = *m.kernel;
  auto events = std::make_shared<Recorder>();
  k.register_observer(events, "r", 0xffffffff);

  ASSERT_TRUE(k.sys_write_one("/f", m.ctx, "abc", 0, true).has_value());
  auto f = k.sys_unlink("/f", m.ctx, false);
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->success);
  EXPECT_EQ(f->old_size, 3u);
  // The result still carries the size and content id of the deleted row, which can no longer be
  // read from the store.
  EXPECT_EQ(f->old_content_id, "f");
  EXPECT_FALSE(m.store->get("/f")->has_value());
  EXPECT_FALSE(std::filesystem::exists(m.dir.path() / "f"));
  // The cached handle has to go too, or a later read could still reach the deleted file.
  EXPECT_EQ(k.file_handles().get("/f"), nullptr);
  EXPECT_EQ(events->count(FileEventKind::FileDelete), 1u);

  ASSERT_TRUE(k.sys_write_one("/target", m.ctx, "t", 0, true).has_value());
  SetattrRequest link;
  link.path = "/link";
  link.entry_type = DT_LINK;
  link.link_target = "/target";
  ASSERT_TRUE(k.sys_setattr(link).has_value());
  auto l = k.sys_unlink("/link", m.ctx, false);
  // The link is not followed: its own row goes and the target stays.
  EXPECT_EQ(l->entry_type, DT_LINK);
  EXPECT_TRUE(m.store->get("/target")->has_value());

  ASSERT_TRUE(k.sys_mkdir("/d", m.ctx, false, false).has_value());
  ASSERT_TRUE(k.sys_write_one("/d/x", m.ctx, "1", 0, true).has_value());
  EXPECT_EQ(k.sys_unlink("/d", m.ctx, false).error(), KernelError::io("Directory not empty: /d"));
  auto d = k.sys_unlink("/d", m.ctx, true);
  EXPECT_TRUE(d->success);
  EXPECT_EQ(d->entry_type, DT_DIR);

  ASSERT_TRUE(k.create_pipe("/p", 8).has_value());
  auto p = k.sys_unlink("/p", m.ctx, false);
  EXPECT_TRUE(p->success);
  EXPECT_EQ(p->entry_type, DT_PIPE);
  // The pipe object and its row are removed together.
  EXPECT_FALSE(k.pipes().contains("/p"));
  EXPECT_FALSE(m.store->get("/p")->has_value());

  // A pipe and a stream whose objects are gone (after a restart): their rows still go.
  for (auto [path, type] : {std::pair{"/oldpipe", DT_PIPE}, {"/oldstream", DT_STREAM}}) {
    // Only a row is put, and no pipe or stream object is created for it.
    ASSERT_TRUE(m.store->put(path, row_of(k, path, type)).has_value());
    auto r = k.sys_unlink(path, m.ctx, false);
    EXPECT_TRUE(r->success) << path;
    EXPECT_FALSE(m.store->get(path)->has_value()) << path;
  }

  ASSERT_TRUE(m.store->put("/five", row_of(k, "/five", 5)).has_value());
  auto five = k.sys_unlink("/five", m.ctx, false);
  // A type that unlink does not handle is handed back with success == false, and the row is kept.
  EXPECT_FALSE(five->success);
  EXPECT_EQ(five->entry_type, 5);
  EXPECT_TRUE(m.store->get("/five")->has_value());

  // No row: the backend file goes, without event.
  std::ofstream(m.dir.path() / "loose") << "l";
  // Remembered because earlier steps already caused delete events; the count must not move.
  auto before = events->count(FileEventKind::FileDelete);
  auto loose = k.sys_unlink("/loose", m.ctx, false);
  EXPECT_TRUE(loose->success);
  // With no row there is no type to report, so it stays 0.
  EXPECT_EQ(loose->entry_type, 0);
  EXPECT_EQ(events->count(FileEventKind::FileDelete), before);
  EXPECT_FALSE(k.sys_unlink("/loose", m.ctx, false)->success);
}

TEST(SysUnlink, MountsPeersLocksAndFailures) {
  KernelOptions opts;
  opts.lock_wait_ms = 5;
  TwoMounts m;
  auto& k = *m.kernel;
  auto coord = std::make_shared<PeerCoordinator>();
  k.set_distributed_coordinator(coord);
  k.router()->add_federation_mount("/fed", "root", nullptr, "fz", false);
  // No row exists for either path, so the peers decide, and their true or false becomes success.
  EXPECT_TRUE(k.sys_unlink("/fed/yes", m.ctx, false)->success);
  EXPECT_FALSE(k.sys_unlink("/fed/no", m.ctx, false)->success);

  // The mount point of a federation mount naming another zone: removed without a row.
  auto mnt = k.sys_unlink("/fed", m.ctx, false);
  ASSERT_TRUE(mnt.has_value());
  EXPECT_TRUE(mnt->success);
  EXPECT_EQ(mnt->entry_type, DT_MOUNT);
  // The router knows the mount by its path with the zone in front, hence "/root/fed". The entry
  // must be gone, or "/fed" would still be routed.
  EXPECT_FALSE(k.router()->entry("/root/fed").has_value());

  ASSERT_TRUE(k.sys_write_one("/f", m.ctx, "x", 0, true).has_value());
  m.store->fail_remove = true;
  auto failed = k.sys_unlink("/f", m.ctx, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), R"(metastore_delete(/f): IOError("injected delete failure"))");
  // The row could not be removed, so the bytes it points to have to stay as well.
  EXPECT_TRUE(std::filesystem::exists(m.dir.path() / "f"));
}

TEST(SysUnlink, LockedFileStays) {
  KernelOptions opts;
  // The lock is held throughout, so the unlink waits until its limit; a short limit keeps the test
  // quick.
  opts.lock_wait_ms = 5;
  MountedKernel m(opts);
  auto& k = *m.kernel;
  ASSERT_TRUE(k.sys_write_one("/f", m.ctx, "x", 0, true).has_value());
  auto held = k.lock_manager()->blocking_acquire("/f", false, 0);
  auto r = k.sys_unlink("/f", m.ctx, false);
  ASSERT_TRUE(r.has_value());
  // A lock that outlasts the wait is reported as success == false together with the entry's type,
  // not as an error.
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->entry_type, DT_REG);
  EXPECT_TRUE(m.store->get("/f")->has_value());
  k.lock_manager()->do_release(held);
}

TEST(SysCopy, WithinAndAcrossMounts) {
  TwoMounts m;
  auto& k = *m.kernel;
  auto events = std::make_shared<Recorder>();
  k.register_observer(events, "r", 0xffffffff);
  ASSERT_TRUE(k.sys_write_one("/src", m.ctx, "source", 0, true).has_value());
  // Works on a copy of the row and stores it again with another MIME type, to show that the type
  // is copied along with the bytes.
  auto src_row = **m.store->get("/src");
  src_row.mime_type = "text/plain";
  ASSERT_TRUE(m.store->put("/src", src_row).has_value());

  auto c = k.sys_copy("/src", "/dst", m.ctx, true);
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  EXPECT_TRUE(c->success);
  // A new destination starts its own count at version 1, whatever it was copied from.
  EXPECT_EQ(c->version, 1u);
  EXPECT_EQ(c->gen, 1u);
  // The content id is that of the destination, so the copy does not share its bytes with the
  // source.
  EXPECT_EQ(c->content_id, "dst");
  EXPECT_EQ((*m.store->get("/dst"))->mime_type, "text/plain");
  EXPECT_EQ(k.sys_read_one("/dst", m.ctx, true, 0, 0)->content, "source");
  EXPECT_EQ(events->count(FileEventKind::FileCopy), 1u);

  auto again = k.sys_copy("/src", "/dst", m.ctx, true);
  // Copying over an existing file replaces it in place and raises its version from 1 to 2.
  EXPECT_EQ(again->version, 2u);
  EXPECT_EQ((*m.store->get("/dst"))->created_at_ms, (*m.store->get("/dst"))->created_at_ms);

  auto across = k.sys_copy("/src", "/other/copy", m.ctx, true);
  ASSERT_TRUE(across.has_value()) << across.error().to_string();
  // Relative to the mount at "/other", the destination is just "copy"; its row goes into that
  // mount's store.
  EXPECT_EQ(across->content_id, "copy");
  EXPECT_TRUE(m.other_store->get("/other/copy")->has_value());
  EXPECT_EQ(k.sys_read_one("/other/copy", m.ctx, true, 0, 0)->content, "source");

  // Without copy_file the bytes are read and written.
  m.backend->support_copy = false;
  ASSERT_TRUE(k.sys_copy("/src", "/dst2", m.ctx, true).has_value());
  EXPECT_EQ(k.sys_read_one("/dst2", m.ctx, true, 0, 0)->content, "source");

  // A copy onto itself changes nothing.
  auto self = k.sys_copy("/src", "/src", m.ctx, true);
  ASSERT_TRUE(self.has_value());
  EXPECT_TRUE(self->success);
  // Had the copy been carried out, the source would have been rewritten and its version raised.
  EXPECT_EQ((**m.store->get("/src")).version, 1u);
  EXPECT_EQ(k.sys_read_one("/src", m.ctx, true, 0, 0)->content, "source");
}

TEST(SysCopy, RollbackAndRefusals) {
  MountedKernel m;
  auto& k = *m.kernel;
  ASSERT_TRUE(k.sys_write_one("/src", m.ctx, "new", 0, true).has_value());
  ASSERT_TRUE(k.sys_write_one("/dst", m.ctx, "old", 0, true).has_value());
  // The content is written before the row is stored, so a failing put forces the copy to undo its
  // work on the backend.
  m.store->fail_put = true;
  auto r = k.sys_copy("/src", "/dst", m.ctx, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("sys_copy: metastore.put: "));
  // Read straight from the backend, so this shows the bytes themselves: the old content has been
  // put back.
  EXPECT_EQ(*m.backend->read_content("dst", m.ctx), "old");
  // A destination that did not exist before has nothing to restore, so its new file has to
  // disappear.
  ASSERT_FALSE(k.sys_copy("/src", "/fresh", m.ctx, true).has_value());
  EXPECT_FALSE(std::filesystem::exists(m.dir.path() / "fresh"));
  m.store->fail_put = false;

  // A host file without a row. Copying over it would destroy bytes the kernel has no record of, so
  // it is refused.
  std::ofstream(m.dir.path() / "untracked") << "u";
  EXPECT_EQ(k.sys_copy("/src", "/untracked", m.ctx, true).error(),
            KernelError::io("sys_copy: destination backend path already exists (untracked): "
                            "/untracked"));
  ASSERT_TRUE(k.sys_mkdir("/dir", m.ctx, false, false).has_value());
  // The 1 in both messages is the entry type of a directory; source and destination are checked
  // separately.
  EXPECT_EQ(k.sys_copy("/dir", "/x", m.ctx, true).error(),
            KernelError::invalid_path("sys_copy: source is not a regular file (entry_type=1): /dir"));
  EXPECT_EQ(k.sys_copy("/src", "/dir", m.ctx, true).error(),
            KernelError::invalid_path(
                "sys_copy: destination is not a regular file (entry_type=1): /dir"));
  EXPECT_EQ(k.sys_copy("/missing", "/x", m.ctx, true).error(), KernelError::not_found("/missing"));

  SetattrRequest l1;
  l1.path = "/l1";
  l1.entry_type = DT_LINK;
  l1.link_target = "/src";
  ASSERT_TRUE(k.sys_setattr(l1).has_value());
  // Starts from the first link's request, so only the path and the target need to change; "/l2"
  // then points at a link.
  SetattrRequest l2 = l1;
  l2.path = "/l2";
  l2.link_target = "/l1";
  ASSERT_TRUE(k.sys_setattr(l2).has_value());
  // One link is followed, so the copy receives the content of "/src".
  EXPECT_EQ(k.sys_copy("/l1", "/via", m.ctx, true)->success, true);
  EXPECT_EQ(k.sys_read_one("/via", m.ctx, true, 0, 0)->content, "new");
  // A second link in a row is refused, and the error names the link at which the chain was
  // stopped, "/l1", not the path that was passed.
  EXPECT_EQ(k.sys_copy("/l2", "/via2", m.ctx, true).error(),
            KernelError::permission_denied("DT_LINK chain rejected (ELOOP) at /l1"));
}

}  // namespace
}  // namespace torvi::kernel
