#include "backends/storage/path_local.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "contracts/operation_context.h"
#include "kernel/core/local_meta_store.h"
#include "kernel/core/memory_meta_store.h"
#include "kernel/kernel/kernel.h"
#include "lib/hash/content_hash.h"

namespace torvi::backends {
namespace {

namespace fs = std::filesystem;
using kernel::ObjectStoreError;

class PathLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/torvi-pl-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ / "root";
    outside_ = base_ / "outside";
    fs::create_directories(outside_);
    write_host(outside_ / "secret", "top secret");
    auto b = PathLocalBackend::create(root_, false);
    ASSERT_TRUE(b) << b.error().to_string();
    backend_ = *b;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // Mounts this backend at "/" of `kernel`'s root zone.
  void mount_root(kernel::Kernel& kernel) {
    kernel::SetattrRequest mount;
    mount.path = "/";
    mount.entry_type = kernel::DT_MOUNT;
    mount.zone_id = "root";
    mount.backend_name = "path_local";
    mount.backend = backend_;
    ASSERT_TRUE(kernel.sys_setattr(std::move(mount)));
  }

  static void write_host(const fs::path& p, std::string_view data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }
  static std::string read_host(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  kernel::ObjectResult<kernel::WriteResult> write(std::string_view id, std::string_view data,
                                                  std::uint64_t offset = 0) {
    return backend_->write_content(data, id, ctx_, offset);
  }
  kernel::ObjectResult<std::string> read(std::string_view id) { return backend_->read_content(id, ctx_); }

  static void expect_invalid(const ObjectStoreError& e, const std::string& message) {
    EXPECT_EQ(e.kind(), ObjectStoreError::Kind::IOError);
    EXPECT_EQ(e.code(), std::make_error_code(std::errc::invalid_argument));
    EXPECT_EQ(e.message(), message);
  }

  fs::path base_, root_, outside_;
  std::shared_ptr<PathLocalBackend> backend_;
  contracts::OperationContext ctx_;
};

TEST_F(PathLocalTest, PathTable) {
  write_host(root_ / "a" / "b", "ab");
  struct Case {
    std::string path;
    std::optional<std::string> content;  // nullopt: refused
    std::string refusal = {};
  };
  const std::vector<Case> cases = {
      {"a/b", "ab"},
      {"///a/b", "ab"},
      {"a//b", "ab"},
      {"./a/./b", "ab"},
      {"a..b", std::nullopt, "path traversal detected: a..b"},
      {"x/../y", std::nullopt, "path traversal detected: x/../y"},
      {"..", std::nullopt, "path traversal detected: .."},
      {"/../outside/secret", std::nullopt, "path traversal detected: /../outside/secret"},
      {std::string("a/b\0.txt", 8), std::nullopt, "path contains a NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = read(c.path);
    if (c.content) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().to_string();
      EXPECT_EQ(*r, *c.content) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      expect_invalid(r.error(), c.refusal);
      // Every operation refuses the same way before touching the host.
      auto s = backend_->stat(c.path);
      ASSERT_FALSE(s);
      expect_invalid(s.error(), c.refusal);
      auto w = write(c.path, "x");
      ASSERT_FALSE(w);
      expect_invalid(w.error(), c.refusal);
      EXPECT_EQ(backend_->resolve_physical_path(c.path), std::nullopt);
    }
  }
}

TEST_F(PathLocalTest, RootIsAddressedByEmptyAndSlashAndIsNeverRemoved) {
  write_host(root_ / "keep", "k");
  for (const char* p : {"", "/", "///", "./"}) {
    auto s = backend_->stat(p);
    ASSERT_TRUE(s) << p;
    EXPECT_EQ(*s, (kernel::ObjectStat{0, true})) << p;
    auto l = backend_->list_dir(p);
    ASSERT_TRUE(l) << p;
    EXPECT_EQ(*l, std::vector<std::string>{"keep"});
    for (bool recursive : {true, false}) EXPECT_FALSE(backend_->rmdir(p, recursive)) << p;
    EXPECT_FALSE(backend_->rename(p, "moved")) << p;
    EXPECT_FALSE(backend_->rename("keep", p)) << p;
    EXPECT_FALSE(backend_->delete_file(p)) << p;
    EXPECT_FALSE(write(p, "x")) << p;
    EXPECT_FALSE(backend_->copy_file("keep", p)) << p;
  }
  EXPECT_EQ(read_host(root_ / "keep"), "k");
  auto size = backend_->get_content_size("");
  ASSERT_TRUE(size);
  struct stat st{};
  ASSERT_EQ(::stat(root_.c_str(), &st), 0);
  EXPECT_EQ(*size, static_cast<std::uint64_t>(st.st_size));
}

TEST_F(PathLocalTest, SymbolicLinksCannotLeaveTheRoot) {
  fs::create_directory_symlink(outside_, root_ / "out");
  fs::create_symlink(outside_ / "secret", root_ / "abs-file");
  fs::create_directories(root_ / "inside");
  write_host(root_ / "inside" / "f", "in");
  fs::create_directory_symlink("inside", root_ / "rel-in");

  for (const char* p : {"out/secret", "abs-file"}) {
    auto r = read(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().kind(), ObjectStoreError::Kind::IOError) << p;
    EXPECT_FALSE(backend_->stat(p)) << p;
    EXPECT_FALSE(backend_->get_content_size(p)) << p;
  }
  EXPECT_FALSE(backend_->list_dir("out"));
  EXPECT_FALSE(write("out/planted", "x"));
  EXPECT_FALSE(write("out/planted", "x", 5));
  EXPECT_FALSE(backend_->mkdir("out/newdir", true));
  EXPECT_FALSE(backend_->copy_file("inside/f", "out/copy"));
  EXPECT_FALSE(backend_->copy_file("out/secret", "stolen"));
  EXPECT_FALSE(backend_->rename("inside/f", "out/moved"));
  EXPECT_FALSE(fs::exists(outside_ / "planted"));
  EXPECT_FALSE(fs::exists(outside_ / "newdir"));
  EXPECT_FALSE(fs::exists(outside_ / "copy"));
  EXPECT_FALSE(fs::exists(outside_ / "moved"));
  EXPECT_FALSE(fs::exists(root_ / "stolen"));

  // A link that stays inside still works.
  auto in = read("rel-in/f");
  ASSERT_TRUE(in) << in.error().to_string();
  EXPECT_EQ(*in, "in");
  EXPECT_EQ(backend_->stat("rel-in"), (kernel::ObjectStat{0, true}));
  EXPECT_EQ(backend_->stat("/rel-in/f"), (kernel::ObjectStat{2, false}));

  // Removing a link removes the link, never its target.
  ASSERT_TRUE(backend_->rmdir("out", true));
  ASSERT_TRUE(backend_->delete_file("abs-file"));
  EXPECT_EQ(read_host(outside_ / "secret"), "top secret");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "out")));
}

TEST_F(PathLocalTest, ComponentWalkFollowsNoLinkAtAll) {
  struct Walk {
    Walk() { PathLocalBackend::use_component_walk_for_test(true); }
    ~Walk() { PathLocalBackend::use_component_walk_for_test(false); }
  } walk;
  fs::create_directory_symlink(outside_, root_ / "out");
  fs::create_directories(root_ / "inside");
  write_host(root_ / "inside" / "f", "in");
  fs::create_directory_symlink("inside", root_ / "rel-in");
  fs::create_symlink("inside/f", root_ / "file-link");

  auto plain = read("/inside/f");
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(*plain, "in");
  ASSERT_TRUE(write("inside/g/h", "new"));
  ASSERT_TRUE(write("inside/g/h", "!", 3));
  EXPECT_EQ(read_host(root_ / "inside" / "g" / "h"), "new!");
  for (const char* p : {"out/secret", "rel-in/f", "file-link"}) {
    EXPECT_FALSE(read(p)) << p;
    EXPECT_FALSE(write(p, "x", 1)) << p;
  }
  EXPECT_FALSE(write("out/planted", "x"));
  EXPECT_FALSE(backend_->list_dir("out"));
  EXPECT_FALSE(fs::exists(outside_ / "planted"));
  EXPECT_EQ(read_host(outside_ / "secret"), "top secret");
}

TEST_F(PathLocalTest, RecursiveRemovalDoesNotFollowLinksInside) {
  fs::create_directories(root_ / "tree" / "sub");
  write_host(root_ / "tree" / "sub" / "f", "f");
  fs::create_directory_symlink(outside_, root_ / "tree" / "sub" / "escape");
  ASSERT_TRUE(backend_->rmdir("tree", true));
  EXPECT_FALSE(fs::exists(root_ / "tree"));
  EXPECT_EQ(read_host(outside_ / "secret"), "top secret");
}

TEST_F(PathLocalTest, WholeAndPartialWrites) {
  write_host(root_ / "ten", "0123456789");
  auto w = write("ten", "abc");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (kernel::WriteResult{"ten", hash::hash_content("abc"), 3}));
  EXPECT_EQ(read_host(root_ / "ten"), "abc");

  auto p = write("/gap", "xy", 10);
  ASSERT_TRUE(p) << p.error().to_string();
  const std::string want = std::string(10, '\0') + "xy";
  EXPECT_EQ(*p, (kernel::WriteResult{"/gap", hash::hash_content(want), 12}));
  EXPECT_EQ(read_host(root_ / "gap"), want);

  // Inside an existing file: the rest stays.
  auto mid = write("ten", "Z", 1);
  ASSERT_TRUE(mid);
  EXPECT_EQ(read_host(root_ / "ten"), "aZc");
  EXPECT_EQ(mid->size, 3u);
  EXPECT_EQ(mid->content_hash, hash::hash_content("aZc"));

  auto deep = write("x/y/z.bin", "deep");
  ASSERT_TRUE(deep);
  EXPECT_EQ(read_host(root_ / "x" / "y" / "z.bin"), "deep");

  // Empty content ids are refused with their fixed texts.
  auto empty_w = write("", "x");
  ASSERT_FALSE(empty_w);
  expect_invalid(empty_w.error(), "PathLocalBackend requires content_id (blob path)");
  auto empty_r = read("");
  ASSERT_FALSE(empty_r);
  expect_invalid(empty_r.error(), "PathLocalBackend requires content_id");

  // Writing over a directory fails and leaves it alone.
  fs::create_directories(root_ / "dir" / "child");
  EXPECT_FALSE(write("dir", "x"));
  EXPECT_TRUE(fs::is_directory(root_ / "dir" / "child"));

  // No temporary file is ever left behind or listed.
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(PathLocalBackend::kTempPrefix))
        << e.path();
  }
}

TEST_F(PathLocalTest, SyncedWritesSucceedOnAHealthyDisk) {
  auto b = PathLocalBackend::create(base_ / "synced", true);
  ASSERT_TRUE(b);
  EXPECT_TRUE((*b)->fsync_enabled());
  ASSERT_TRUE((*b)->write_content("data", "a/b", ctx_, 0));
  ASSERT_TRUE((*b)->write_content("more", "a/b", ctx_, 4));
  ASSERT_TRUE((*b)->rename("a/b", "c/d"));
  EXPECT_EQ(read_host(base_ / "synced" / "c" / "d"), "datamore");
  // Entries directly in the root: the directory synced is the root itself.
  ASSERT_TRUE((*b)->write_content("top", "t", ctx_, 0));
  ASSERT_TRUE((*b)->rename("t", "u"));
  auto staged = (*b)->stage_content("staged", "u", ctx_);
  ASSERT_TRUE(staged);
  ASSERT_TRUE((*b)->publish_staged(*staged));
  EXPECT_EQ(read_host(base_ / "synced" / "u"), "staged");
}

// Synced new files written at once into one directory share its syncs: every write is answered,
// each name holds its own bytes, and the descriptor handed back is that file.
TEST_F(PathLocalTest, ConcurrentSyncedWritesIntoOneDirectory) {
  auto b = PathLocalBackend::create(base_ / "synced", true);
  ASSERT_TRUE(b);
  constexpr int kThreads = 8, kFiles = 10;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFiles; ++i) {
        const std::string id = "d/f-" + std::to_string(t) + "-" + std::to_string(i);
        auto w = (*b)->write_content(id, id, ctx_, 0);
        struct stat held {}, named {};
        if (!w || !w->file || ::fstat(w->file->fd(), &held) != 0 ||
            ::stat((base_ / "synced" / id).c_str(), &named) != 0 || held.st_ino != named.st_ino) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kFiles; ++i) {
      const std::string id = "d/f-" + std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(read_host(base_ / "synced" / id), id);
    }
  }
}

// The root is resolved once, when the backend is made: swapping the host path for a link to
// somewhere else afterwards leads no read or write there.
TEST_F(PathLocalTest, ARootSwappedForALinkIsNotFollowed) {
  ASSERT_TRUE(write("kept", "old root"));
  fs::rename(root_, base_ / "moved-root");
  fs::create_directory_symlink(outside_, root_);

  EXPECT_FALSE(read("secret"));
  ASSERT_TRUE(write("planted", "x"));
  ASSERT_TRUE(backend_->mkdir("d", false));
  EXPECT_FALSE(fs::exists(outside_ / "planted"));
  EXPECT_FALSE(fs::exists(outside_ / "d"));
  EXPECT_EQ(read_host(base_ / "moved-root" / "planted"), "x");
  auto kept = read("kept");
  ASSERT_TRUE(kept) << kept.error().to_string();
  EXPECT_EQ(*kept, "old root");
}

TEST_F(PathLocalTest, SpecialFilesAreNotReadWhole) {
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  auto r = read("fifo");  // would block forever if it were opened like a file
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ObjectStoreError::Kind::IOError);
  EXPECT_FALSE(backend_->copy_file("fifo", "copy"));
  fs::create_directories(root_ / "d");
  EXPECT_FALSE(read("d"));
}

// A file is read whole at every size around the points where a read is sized or split: empty,
// a page, the old 64 KiB read buffer and past it, and a few pages short of a large one.
TEST_F(PathLocalTest, FilesAreReadWholeAtEverySize) {
  const std::size_t sizes[] = {0, 1, 4095, 4096, 4097, 65535, 65536, 65537, 3u << 20};
  for (std::size_t size : sizes) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
      data[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    const std::string name = "f" + std::to_string(size);
    write_host(root_ / name, data);
    auto r = read(name);
    ASSERT_TRUE(r) << size << ": " << r.error().to_string();
    EXPECT_EQ(r->size(), size);
    EXPECT_TRUE(*r == data) << "size " << size;
  }
}

// A file that grows or is cut while it is read comes back as some whole state of it: only its
// own bytes, never more than were written nor bytes that were never written.
TEST_F(PathLocalTest, AFileChangingWhileReadGivesOnlyItsOwnBytes) {
  const fs::path host = root_ / "moving";
  write_host(host, std::string(4096, 'x'));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int round = 0; !stop.load(); ++round) {
      // Grows by odd amounts up to 256 KiB, then starts over from a few bytes.
      std::ofstream out(host, std::ios::binary | std::ios::app);
      out << std::string(static_cast<std::size_t>(1 + (round * 4099) % 9000), 'x');
      out.close();
      if (fs::file_size(host) > (256u << 10))
        fs::resize_file(host, static_cast<std::uintmax_t>(round % 5000));
    }
  });
  for (int i = 0; i < 2000; ++i) {
    auto r = read("moving");
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_LE(r->size(), (256u << 10) + 9000u);
    ASSERT_EQ(r->find_first_not_of('x'), std::string::npos) << "read " << i;
  }
  stop = true;
  writer.join();
}

TEST_F(PathLocalTest, MissingEntries) {
  struct Case {
    std::string op;
    std::optional<ObjectStoreError> error;
  };
  auto err = [](const auto& r) -> std::optional<ObjectStoreError> {
    if (r) return std::nullopt;
    return r.error();
  };
  const std::vector<Case> cases = {
      {"read", err(read("/no/such"))},
      {"size", err(backend_->get_content_size("/no/such"))},
      {"stat", err(backend_->stat("/no/such"))},
      {"delete", err(backend_->delete_file("/no/such"))},
      {"list", err(backend_->list_dir("/no/such"))},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.error) << c.op;
    EXPECT_EQ(*c.error, ObjectStoreError::not_found("/no/such")) << c.op;
  }
  // These report a missing entry as an I/O error.
  for (const auto& e : {err(backend_->rename("/no/such", "x")), err(backend_->copy_file("/no/such", "x")),
                        err(backend_->rmdir("/no/such", false)), err(backend_->rmdir("/no/such", true)),
                        err(backend_->mkdir("/no/such", false))}) {
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), ObjectStoreError::Kind::IOError);
    EXPECT_EQ(e->code(), std::make_error_code(std::errc::no_such_file_or_directory));
  }
  EXPECT_TRUE(backend_->delete_content("anything/at/all"));
  EXPECT_EQ(backend_->resolve_physical_path("missing/file"), (root_ / "missing/file").string());
  EXPECT_EQ(backend_->resolve_physical_path("a/../b"), std::nullopt);
  fs::create_directory_symlink(outside_, root_ / "out");
  EXPECT_EQ(backend_->resolve_physical_path("out/secret"), std::nullopt);
  EXPECT_EQ(backend_->resolve_physical_path("out/not-there"), std::nullopt);
}

TEST_F(PathLocalTest, Directories) {
  ASSERT_TRUE(backend_->mkdir("d", false));
  EXPECT_FALSE(backend_->mkdir("d", false));
  EXPECT_TRUE(backend_->mkdir("d", true));
  EXPECT_TRUE(backend_->mkdir("p/q/r", true));
  EXPECT_TRUE(fs::is_directory(root_ / "p" / "q" / "r"));
  write_host(root_ / "d" / "f", "f");
  EXPECT_FALSE(backend_->rmdir("d", false));
  EXPECT_FALSE(backend_->delete_file("d"));
  EXPECT_FALSE(backend_->rmdir("d/f", true));  // not a directory
  ASSERT_TRUE(backend_->rmdir("d", true));
  EXPECT_FALSE(fs::exists(root_ / "d"));
  ASSERT_TRUE(backend_->rmdir("p/q/r", false));
  EXPECT_EQ(*backend_->stat("p/q"), (kernel::ObjectStat{0, true}));
}

TEST_F(PathLocalTest, ListDirOrderAndEntryTypes) {
  write_host(root_ / "b.txt", "b");
  fs::create_directories(root_ / "a");
  fs::create_directories(root_ / "B");
  fs::create_directory_symlink("a", root_ / "link-to-dir");
  const std::string bad_name("\xff" "x", 2);
  write_host(root_ / bad_name, "?");
  auto l = backend_->list_dir("");
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, (std::vector<std::string>{"B/", "a/", "b.txt", "link-to-dir", "\xEF\xBF\xBDx"}));
  auto f = backend_->list_dir("b.txt");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), ObjectStoreError::Kind::IOError);
}

TEST_F(PathLocalTest, RenameAndCopy) {
  write_host(root_ / "src", "payload");
  ::chmod((root_ / "src").c_str(), 0640);
  auto c = backend_->copy_file("/src", "/copies/one");
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(*c, (kernel::WriteResult{"/copies/one", hash::hash_content("payload"), 7}));
  EXPECT_EQ(read_host(root_ / "copies" / "one"), "payload");
  EXPECT_EQ(fs::status(root_ / "copies" / "one").permissions(),
            fs::status(root_ / "src").permissions());
  EXPECT_FALSE(backend_->copy_file("copies", "x"));  // a directory is no source

  write_host(root_ / "target", "old");
  ASSERT_TRUE(backend_->rename("src", "target"));
  EXPECT_EQ(read_host(root_ / "target"), "payload");
  EXPECT_FALSE(fs::exists(root_ / "src"));
  ASSERT_TRUE(backend_->rename("target", "new/parent/t"));
  EXPECT_EQ(read_host(root_ / "new" / "parent" / "t"), "payload");
  EXPECT_FALSE(backend_->rename("new", "new/inside"));
}

// Staged content leaves the key alone and stays out of listings until published; a discarded
// stage leaves nothing; a handle that names anything but a staged sibling is refused.
TEST_F(PathLocalTest, StagedReplacement) {
  write_host(root_ / "d" / "f", "old");
  auto staged = backend_->stage_content("brand new", "d/f", ctx_);
  ASSERT_TRUE(staged) << staged.error().to_string();
  EXPECT_EQ(staged->result, (kernel::WriteResult{"d/f", hash::hash_content("brand new"), 9}));
  EXPECT_EQ(*read("d/f"), "old");
  EXPECT_EQ(*backend_->list_dir("d"), std::vector<std::string>{"f"});
  ASSERT_TRUE(backend_->publish_staged(*staged));
  EXPECT_EQ(*read("d/f"), "brand new");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "d"), fs::directory_iterator{}), 1);

  auto dropped = backend_->stage_content("never", "d/f", ctx_);
  ASSERT_TRUE(dropped);
  backend_->discard_staged(*dropped);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "d"), fs::directory_iterator{}), 1);
  EXPECT_FALSE(backend_->publish_staged(*dropped));  // already gone
  EXPECT_EQ(*read("d/f"), "brand new");

  write_host(root_ / "d" / "other", "keep");
  const std::vector<std::string> forged_handles = {
      "other", "../f", "d/other", std::string(PathLocalBackend::kTempPrefix) + "x/y"};
  for (const auto& handle : forged_handles) {
    kernel::StagedContent forged{"d/f", handle, {}};
    EXPECT_FALSE(backend_->publish_staged(forged)) << handle;
    backend_->discard_staged(forged);
  }
  EXPECT_EQ(read_host(root_ / "d" / "other"), "keep");
  EXPECT_EQ(*read("d/f"), "brand new");
  EXPECT_FALSE(backend_->stage_content("x", "../escape", ctx_));
}

// Every entry under `dir`, hidden ones (temporaries) included.
std::vector<std::string> host_entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A new file is written whole before it gets its name, and one over an existing name replaces it
// whole: a listing never shows a temporary, and the result is exactly the bytes written.
TEST_F(PathLocalTest, NewAndReplacedFilesAreWholeAndLeaveNothingAside) {
  write_host(root_ / "taken", "old content, longer");
  fs::create_directories(root_ / "dir");
  struct Case {
    std::string id, content, host;
    bool handed_over;  // the new file comes back open: it was named by the link
  };
  const std::vector<Case> cases = {
      {"fresh", "new", "fresh", true},
      {"taken", "short", "taken", false},
      {"deep/er/file", "nested", "deep/er/file", true},
      {"empty", "", "empty", true},
  };
  for (const auto& c : cases) {
    auto w = write(c.id, c.content);
    ASSERT_TRUE(w) << c.id << ": " << w.error().to_string();
    EXPECT_EQ(*w, (kernel::WriteResult{c.id, hash::hash_content(c.content), c.content.size()})) << c.id;
    EXPECT_EQ(read_host(root_ / c.host), c.content) << c.id;
    ASSERT_EQ(w->file != nullptr, c.handed_over) << c.id;
    if (!w->file) continue;
    // The descriptor is the file now under the name, readable, with the path that names it.
    EXPECT_EQ(w->file->host_path(), (root_ / c.host).string());
    struct stat held {}, named {};
    ASSERT_EQ(::fstat(w->file->fd(), &held), 0);
    ASSERT_EQ(::stat((root_ / c.host).c_str(), &named), 0);
    EXPECT_EQ(held.st_ino, named.st_ino) << c.id;
    std::string back(c.content.size() + 1, '\0');
    const ssize_t n = ::pread(w->file->fd(), back.data(), back.size(), 0);
    ASSERT_GE(n, 0) << c.id;
    back.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(back, c.content) << c.id;
  }
  auto staged = backend_->stage_content("staged", "fresh", ctx_);
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->result.file, nullptr);
  backend_->discard_staged(*staged);
  // A copy onto an existing file replaces it and takes the source's permission bits.
  ASSERT_EQ(::chmod((root_ / "fresh").c_str(), 0640), 0);
  ASSERT_TRUE(backend_->copy_file("fresh", "taken"));
  ASSERT_TRUE(backend_->copy_file("fresh", "copied"));
  for (const char* name : {"taken", "copied"}) {
    EXPECT_EQ(read_host(root_ / name), "new") << name;
    EXPECT_EQ(fs::status(root_ / name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
        << name;
  }
  EXPECT_EQ(host_entries(root_), (std::vector<std::string>{"copied", "deep", "deep/er", "deep/er/file", "dir",
                                                           "empty", "fresh", "taken"}));
}

// A daemon that dies while a new file is being written leaves no trace of it: neither a host file
// (not even a temporary) nor a metadata row. The same write run to its end leaves both, so the
// checks below do see them when they are there.
TEST(PathLocalCrash, ADeathBeforeTheNewFileIsNamedLeavesNoFileAndNoRow) {
  struct Case {
    const char* name;
    bool die_before_link;
    int exit_code;
    std::vector<std::string> host_after;
    bool row_after;
  };
  const std::vector<Case> cases = {
      // The parent directory a new file needs is made first and stays: it holds nothing.
      {"dies before the link", true, 42, {"a"}, false},
      {"runs to its end", false, 0, {"a", "a/f"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char tmpl[] = "/tmp/torvi-plc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path base = tmpl;
    const fs::path root = base / "root", meta = base / "metastore.vesk";
    // The child does what the daemon does for a Write of a new file, on the durable store, and
    // exits without any cleanup.
    auto child = [&] {
      auto kernel = kernel::Kernel::create();
      if (!kernel->set_metastore_path(meta)) ::_exit(3);
      auto backend = PathLocalBackend::create(root, true);
      if (!backend) ::_exit(4);
      kernel::SetattrRequest mount;
      mount.path = "/";
      mount.entry_type = kernel::DT_MOUNT;
      mount.zone_id = "root";
      mount.backend_name = "path_local";
      mount.backend = *backend;
      if (!kernel->sys_setattr(std::move(mount))) ::_exit(5);
      if (c.die_before_link) PathLocalBackend::before_link_for_test([] { ::_exit(42); });
      auto ctx = contracts::OperationContext::make("alice", "root", false, std::nullopt, false);
      auto r = kernel->sys_write({{"/a/f", "payload", 0}}, ctx);
      ::_exit(r.size() == 1 && r[0] && r[0]->written ? 0 : 6);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(c.exit_code), "");
    EXPECT_EQ(host_entries(root), c.host_after);
    auto store = kernel::LocalMetaStore::open(meta);
    ASSERT_TRUE(store) << store.error().to_string();
    auto row = (*store)->get("/a/f");
    ASSERT_TRUE(row) << row.error().to_string();
    EXPECT_EQ(row->has_value(), c.row_after);
    if (c.row_after) {
      std::ifstream in(root / "a" / "f", std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "payload");
    }
    store->reset();
    std::error_code ec;
    fs::remove_all(base, ec);
  }
}

// A whole write names the directories it made for its key, deepest first, and one that fails
// takes them away again, keeping those that were there before.
TEST_F(PathLocalTest, WritesNameTheDirectoriesTheyMadeAndAFailedOneTakesThemAway) {
  ASSERT_TRUE(backend_->reports_made_dirs());
  fs::create_directories(root_ / "have" / "sub");
  const std::string too_long(NAME_MAX + 1, 'n');
  struct Case {
    std::string key;
    bool ok;
    std::vector<std::string> made;  // what a successful write names
    std::vector<std::string> host_after;
  };
  const Case cases[] = {
      {"top", true, {}, {"have", "have/sub", "top"}},
      {"have/sub/f", true, {}, {"have", "have/sub", "have/sub/f"}},
      {"have/new/f", true, {"have/new"}, {"have", "have/new", "have/new/f", "have/sub"}},
      {"a/b/c/f",
       true,
       {"a/b/c", "a/b", "a"},
       {"a", "a/b", "a/b/c", "a/b/c/f", "have", "have/sub"}},
      // The file's own name is refused by the host after its directories were made.
      {"x/y/" + too_long, false, {}, {"have", "have/sub"}},
      // A directory's name is refused below one the write made.
      {"x/" + too_long + "/f", false, {}, {"have", "have/sub"}},
      {"have/sub/z/" + too_long, false, {}, {"have", "have/sub"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.substr(0, 16));
    auto w = write(c.key, "payload");
    ASSERT_EQ(w.has_value(), c.ok) << (w ? "" : w.error().to_string());
    if (w) {
      EXPECT_EQ(w->made_dirs, c.made);
    }
    EXPECT_EQ(host_entries(root_), c.host_after);
    std::error_code ec;
    for (const char* top : {"top", "a"}) fs::remove_all(root_ / top, ec);
    fs::remove_all(root_ / "have" / "new", ec);
    fs::remove(root_ / "have" / "sub" / "f", ec);
  }
}

// Through the kernel: a new file's write whose row is refused takes away the directories it made.
TEST_F(PathLocalTest, AKernelWriteWhoseRowIsRefusedLeavesNoDirectoryItMade) {
  class RefusingStore : public kernel::MemoryMetaStore {
   public:
    kernel::MetaResult<void> put(std::string_view path, kernel::FileMetadata row) override {
      if (refuse) return std::unexpected(kernel::MetaStoreError::io("refused"));
      return MemoryMetaStore::put(path, std::move(row));
    }
    bool refuse = false;
  };
  auto store = std::make_shared<RefusingStore>();
  kernel::KernelOptions options;
  options.open_metastore =
      [store](const fs::path&) -> std::expected<std::shared_ptr<kernel::MetaStore>, std::string> {
    return store;
  };
  auto kernel = kernel::Kernel::create(std::move(options));
  ASSERT_NO_FATAL_FAILURE(mount_root(*kernel));
  auto ctx = contracts::OperationContext::make("alice", "root", false, std::nullopt, false);
  ASSERT_TRUE(kernel->sys_write_one("/keep/old", ctx, "x", 0, true)->written);
  store->refuse = true;
  for (const char* path : {"/keep/n/m/f", "/w/v/f", "/keep/f"}) {
    SCOPED_TRACE(path);
    auto w = kernel->sys_write_one(path, ctx, "data", 0, true);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(host_entries(root_), (std::vector<std::string>{"keep", "keep/old"}));
    EXPECT_FALSE(store->get(path)->has_value());
  }
}

// After a Write the kernel serves reads from the file the backend handed over: that is the file
// under the name, also when the name was taken on the host before, and a host file changed,
// replaced or moved behind the kernel's back (itself or a directory on its way from the root) is
// read as it now is, or not at all.
TEST_F(PathLocalTest, KernelReadsAfterAWriteServeTheFileUnderTheName) {
  enum class Behind { Nothing, Replace, Rewrite, MoveAway, MoveDirAway, ReplaceDir };
  struct Case {
    const char* name;
    const char* host_before;  // a host file already under the name (no row), or null
    Behind behind;
    const char* bytes;                // what is written behind the kernel's back, or null
    std::optional<std::string> want;  // none: the read finds no content
  };
  const Case cases[] = {
      {"new name", nullptr, Behind::Nothing, nullptr, "payload"},
      {"name taken on the host", "stale host bytes", Behind::Nothing, nullptr, "payload"},
      {"replaced behind", nullptr, Behind::Replace, "other file", "other file"},
      {"rewritten behind", nullptr, Behind::Rewrite, "rewritten, and longer",
       "rewritten, and longer"},
      {"moved away behind", nullptr, Behind::MoveAway, nullptr, std::nullopt},
      {"its directory moved away behind", nullptr, Behind::MoveDirAway, nullptr, std::nullopt},
      {"its directory replaced behind", nullptr, Behind::ReplaceDir, "in the new directory",
       "in the new directory"},
  };
  auto kernel = kernel::Kernel::create();
  ASSERT_TRUE(kernel->set_metastore_path(base_ / "metastore.vesk"));
  ASSERT_NO_FATAL_FAILURE(mount_root(*kernel));
  auto ctx = contracts::OperationContext::make("alice", "root", false, std::nullopt, false);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "d" + std::to_string(n);
    const std::string name = dir + "/f" + std::to_string(n++);
    fs::create_directories(root_ / dir);
    if (c.host_before) write_host(root_ / name, c.host_before);
    auto w = kernel->sys_write({{"/" + name, "payload", 0}}, ctx);
    ASSERT_EQ(w.size(), 1u);
    ASSERT_TRUE(w[0] && w[0]->written);
    auto first = kernel->sys_read({{"/" + name, 0, std::nullopt, 0}}, ctx);
    ASSERT_TRUE(first[0] && first[0]->content);
    EXPECT_EQ(*first[0]->content, "payload");
    switch (c.behind) {
      case Behind::Nothing:
        break;
      case Behind::Replace:
        write_host(root_ / "aside", c.bytes);
        fs::rename(root_ / "aside", root_ / name);
        break;
      case Behind::Rewrite: {
        // A later modification time than the Write's, whatever the clock's grain.
        write_host(root_ / name, c.bytes);
        const auto later = fs::last_write_time(root_ / name) + std::chrono::seconds(2);
        fs::last_write_time(root_ / name, later);
        break;
      }
      case Behind::MoveAway:
        fs::rename(root_ / name, root_ / (name + ".moved"));
        break;
      case Behind::MoveDirAway:
        fs::rename(root_ / dir, root_ / (dir + ".moved"));
        break;
      case Behind::ReplaceDir:
        fs::rename(root_ / dir, root_ / (dir + ".moved"));
        fs::create_directories(root_ / dir);
        write_host(root_ / name, c.bytes);
        break;
    }
    auto r = kernel->sys_read({{"/" + name, 0, std::nullopt, 0}}, ctx);
    ASSERT_EQ(r.size(), 1u);
    if (!c.want) {
      EXPECT_FALSE(r[0] && r[0]->content);
      continue;
    }
    ASSERT_TRUE(r[0] && r[0]->content);
    EXPECT_EQ(*r[0]->content, *c.want);
  }
}

// A written file names the directory it was resolved beneath, held open for as long as the file
// is: the backend may go first (a mount taken away while its open files are still kept).
TEST_F(PathLocalTest, AWrittenFileKeepsTheRootItWasResolvedBeneath) {
  auto backend = PathLocalBackend::create(root_, false);
  ASSERT_TRUE(backend);
  auto ctx = contracts::OperationContext::make("alice", "root", false, std::nullopt, false);
  auto w = (*backend)->write_content("bytes", "a/b/c.txt", ctx, 0);
  ASSERT_TRUE(w && w->file);
  ASSERT_NE(w->file->root(), nullptr);
  EXPECT_EQ(w->file->rel(), "a/b/c.txt");
  backend->reset();
  // A descriptor opened now must not take the number the root had.
  const int other = ::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  struct stat named {
  }, opened{};
  EXPECT_EQ(::fstatat(w->file->root()->fd(), w->file->rel().c_str(), &named, 0), 0);
  ASSERT_EQ(::fstat(w->file->fd(), &opened), 0);
  EXPECT_EQ(named.st_ino, opened.st_ino);
  ::close(other);
}

TEST_F(PathLocalTest, CreateFailsWhenTheRootCannotBeADirectory) {
  write_host(base_ / "file", "x");
  EXPECT_FALSE(PathLocalBackend::create(base_ / "file", false));
  EXPECT_FALSE(PathLocalBackend::create(base_ / "file" / "below", false));
}

}  // namespace
}  // namespace torvi::backends
