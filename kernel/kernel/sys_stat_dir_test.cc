/*
 * Exercises stat, mkdir, readdir and directory removal on a mounted kernel, checking the returned
 * values and also what is left in the store, on the host and with the observers. MountedKernel
 * gives a test a root mount over a temporary directory (m.dir) and a metadata store (m.store).
 * Tests put rows straight into a store, or files straight onto the host, to set up states in which
 * the two differ. Federated mounts are added without a backend; coordinator doubles then stand in
 * for the peers and, where it matters whether a peer was asked, count the calls.
 */
#include <fstream>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "kernel/core/lock.h"
#include "kernel/core/memory_meta_store.h"
#include "kernel/core/vfs_router.h"
#include "kernel/hal/distributed_coordinator.h"
#include "kernel/kernel/syscall_testutil.h"
#include "lib/rt/wait_here.h"

namespace torvi::kernel {
namespace {

using testing::MountedKernel;

// Peers with two zones to list and two known paths in a zone that is not on that list. A test has
// to install it before the look-up and mount "/fed" with the zone name "fedzone", or peer_stat
// answers that nothing is there.
class ZonesCoordinator : public NoopDistributedCoordinator {
 public:
  std::vector<std::string> list_zones() override { return {"root", "team"}; }
  // Three results are kept apart: a value is a hit, an empty optional is an answer that the path
  // does not exist, and an unexpected string means no answer was obtained.
  CoordResult<std::optional<ObjectStat>> peer_stat(const KernelRef&, std::string_view zone,
                                                   std::string_view path) override {
    if (zone == "fedzone" && path == "/fed/remote.txt") return std::optional(ObjectStat{42, false});
    if (zone == "fedzone" && path == "/fed/unreachable") return std::unexpected(std::string("no peer answered"));
    return std::optional<ObjectStat>{};
  }
  // Returns false, yet sys_mkdir on the federated mount is expected to succeed, so this result
  // does not decide its outcome; the count shows that the peers were told.
  bool peer_mkdir(const KernelRef&, std::string_view, std::string_view, bool, bool) override {
    ++mkdirs;
    return false;
  }
  int mkdirs = 0;
};

// Both vectors grow in step under one lock, so entry i of kinds and entry i of paths describe the
// same event.
class Events : public MutationObserver {
 public:
  void on_mutation(const FileEvent& e) override {
    std::lock_guard lock(mu);
    kinds.push_back(e.kind);
    paths.push_back(e.path);
  }
  std::mutex mu;
  std::vector<FileEventKind> kinds;
  std::vector<std::string> paths;
};

// Builds a row without storing it. A test that puts it into a store by hand bypasses the system
// calls, so no host file or directory comes with it.
FileMetadata row_of(Kernel& k, std::string path, std::uint8_t type, std::uint64_t size = 0) {
  return k.new_file_metadata(path, "root", type, size, std::nullopt, 0, 1, std::nullopt,
                             std::nullopt, std::nullopt);
}

TEST(SysStat, ZoneListEntries) {
  MountedKernel m;
  auto& k = *m.kernel;
  k.set_distributed_coordinator(std::make_shared<ZonesCoordinator>());
  // The zone entries below report this address as their last writer, so it has to be set before
  // they are looked up.
  k.set_self_address("me:2126");
  // The caller's zone is "team", yet the list itself belongs to "root"; a trailing slash makes no
  // difference.
  for (const char* p : {"/__sys__/zones", "/__sys__/zones/"}) {
    auto s = k.sys_stat(p, "team");
    ASSERT_TRUE(s.has_value()) << p;
    EXPECT_EQ(s->mode, 0555u);
    EXPECT_EQ(s->size, 4096u);
    EXPECT_EQ(s->zone_id, "root");
    EXPECT_EQ(s->entry_type, DT_DIR);
  }
  // What follows the prefix "/__sys__/zones" is taken as the zone name once leading slashes are
  // dropped, so "/team", "//team" and "team" all give the zone "team".
  for (const char* p : {"/__sys__/zones/team", "/__sys__/zones//team", "/__sys__/zonesteam"}) {
    auto s = k.sys_stat(p, "root");
    ASSERT_TRUE(s.has_value()) << p;
    EXPECT_EQ(s->mime_type, "application/x-torvi-zone") << p;
    EXPECT_EQ(s->mode, 0444u);
    EXPECT_EQ(s->size, 0u);
    EXPECT_EQ(s->zone_id, "team");
    EXPECT_EQ(s->last_writer_address, "me:2126");
  }
  // Falls through to ordinary routing: nothing there.
  EXPECT_FALSE(k.sys_stat("/__sys__/zones/nosuch", "root").has_value());
  // "a/b" is none of the zones the coordinator lists ("root" and "team"), so a deeper path is not
  // mistaken for zone "a" either.
  EXPECT_FALSE(k.sys_stat("/__sys__/zones/a/b", "root").has_value());
}

// Each path is answered from a different source: "/d0" and "/d10" have rows, "/" is a mount point,
// "/imp" is implied by a row below it, and "/hostonly" exists on the host alone.
TEST(SysStat, SourcesInOrder) {
  MountedKernel m;
  auto& k = *m.kernel;
  ASSERT_TRUE(m.store->put("/d0", row_of(k, "/d0", DT_DIR)).has_value());
  ASSERT_TRUE(m.store->put("/d10", row_of(k, "/d10", DT_DIR, 10)).has_value());
  ASSERT_TRUE(m.store->put("/imp/child", row_of(k, "/imp/child", DT_REG, 3)).has_value());
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file, so the later stat sees all 8 bytes.
  std::ofstream(m.dir.path() / "hostonly") << "12345678";

  auto d0 = k.sys_stat("/d0", "root");
  // A directory row of size 0 is reported as 4096, while "/d10" keeps its recorded 10: the default
  // replaces a zero, not a real size.
  EXPECT_EQ(d0->size, 4096u);
  EXPECT_EQ(d0->mode, 0755u);
  EXPECT_EQ(d0->mime_type, "inode/directory");
  EXPECT_EQ(k.sys_stat("/d10", "root")->size, 10u);

  auto mount = k.sys_stat("/", "root");
  EXPECT_EQ(mount->entry_type, DT_MOUNT);
  EXPECT_EQ(mount->version, 1u);

  auto imp = k.sys_stat("/imp", "root");
  ASSERT_TRUE(imp.has_value());
  EXPECT_TRUE(imp->is_directory);
  // Version 0 marks an answer with no row of its own behind it. The host-only file gives 0 as
  // well, while the mount point gives 1.
  EXPECT_EQ(imp->version, 0u);

  auto host = k.sys_stat("/hostonly", "root");
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->size, 8u);
  EXPECT_EQ(host->version, 0u);
  EXPECT_FALSE(m.store->get("/hostonly")->has_value());  // stat records nothing

  // sys_stat has no error channel, so the invalid relative path and the missing one look alike.
  EXPECT_FALSE(k.sys_stat("relative", "root").has_value());
  EXPECT_FALSE(k.sys_stat("/missing", "root").has_value());
}

TEST(SysStat, LockAndStreamTailFromTheRow) {
  MountedKernel m;
  auto& k = *m.kernel;
  ASSERT_TRUE(k.sys_write_one("/f", m.ctx, "x", 0, true).has_value());
  // value_or(false) makes an error of the lock manager fail the test just as a refused lock does.
  ASSERT_TRUE(k.lock_manager()->acquire_lock("/f", "l1", 1, 60, "me").value_or(false));
  auto f = k.sys_stat("/f", "root");
  ASSERT_TRUE(f->lock.has_value());
  EXPECT_EQ(f->lock->holders.size(), 1u);

  SetattrRequest s;
  s.path = "/s";
  s.entry_type = DT_STREAM;
  s.capacity = 1024;
  ASSERT_TRUE(k.sys_setattr(s).has_value());
  // The size of a stream follows what was written, not its capacity: 0 before the first entry,
  // then neither 0 nor 1024. The exact figure is left open.
  EXPECT_EQ(k.sys_stat("/s", "root")->size, 0u);
  ASSERT_TRUE(k.sys_write_one("/s", m.ctx, "entry", 0, true).has_value());
  auto st = k.sys_stat("/s", "root");
  EXPECT_GT(st->size, 0u);
  EXPECT_NE(st->size, 1024u);
  EXPECT_TRUE(st->modified_at_ms.has_value());
}

TEST(SysStat, FederatedPathAskedOfThePeers) {
  MountedKernel m;
  auto& k = *m.kernel;
  k.set_distributed_coordinator(std::make_shared<ZonesCoordinator>());
  // With a null backend and no store attached, this node has to ask the peers about paths below
  // "/fed"; "fedzone" is the zone name that peer_stat then receives.
  k.router()->add_federation_mount("/fed", "root", nullptr, "fedzone", false);
  auto s = k.sys_stat("/fed/remote.txt", "root");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->size, 42u);
  EXPECT_FALSE(k.sys_stat("/fed/other", "root").has_value());
  // Nobody could answer: an I/O error, never an absent path.
  auto other = k.stat_checked("/fed/other", "root");
  // The outer value says that the question was answered, the inner one whether the path exists.
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->has_value());
  auto failed = k.stat_checked("/fed/unreachable", "root");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), KernelError::io("peer stat(/fed/unreachable): no peer answered"));
  // The unchecked form folds the failure into "nothing found". A caller that must tell the two
  // apart needs stat_checked.
  EXPECT_FALSE(k.sys_stat("/fed/unreachable", "root").has_value());
}

// A thread that polls the network serves look-ups itself but must not wait: a stat or listing
// that has to ask the peers is refused there before anyone is asked (the server then serves it
// again on a thread that may wait), and asked as usual anywhere else.
TEST(SysStat, ALookUpThatMustAskThePeersIsRefusedWhereNoWaitIsAllowed) {
  // Counts a question before answering it, so asking a peer shows up whatever the reply was.
  class Counting : public ZonesCoordinator {
   public:
    CoordResult<std::optional<ObjectStat>> peer_stat(const KernelRef& k, std::string_view zone,
                                                     std::string_view path) override {
      ++asked;
      return ZonesCoordinator::peer_stat(k, zone, path);
    }
    CoordResult<std::optional<std::vector<PeerDirEntry>>> peer_list_dir(const KernelRef&,
                                                                        std::string_view,
                                                                        std::string_view) override {
      ++asked;
      return std::optional(std::vector<PeerDirEntry>{{"/fed/remote.txt", DT_REG}});
    }
    int asked = 0;
  };
  MountedKernel m;
  auto& k = *m.kernel;
  auto coord = std::make_shared<Counting>();
  k.set_distributed_coordinator(coord);
  k.router()->add_federation_mount("/fed", "root", nullptr, "fedzone", false);
  struct LookUp {
    const char* name;
    std::function<bool()> answered;  // true when the look-up gave its answer
  };
  // Each look-up also checks what came back (42 bytes, one entry), so an empty reply does not pass
  // as an answer.
  const std::vector<LookUp> look_ups = {
      {"stat",
       [&] {
         auto s = k.stat_checked("/fed/remote.txt", "root");
         return s.has_value() && s->has_value() && (*s)->size == 42u;
       }},
      {"readdir",
       [&] {
         auto listed = k.sys_readdir_checked("/fed", "root", false, {});
         return listed.has_value() && listed->size() == 1;
       }},
  };
  for (const LookUp& l : look_ups) {
    SCOPED_TRACE(l.name);
    // Starting from 0 lets each look-up be judged alone: 0 after the refused attempt, exactly 1
    // after the repeated one.
    coord->asked = 0;
    {
      // The restriction lasts as long as this object lives, so the inner block has to close before
      // the look-up is repeated.
      rt::NoWaitScope no_wait;
      EXPECT_FALSE(l.answered());
      // Tells a refusal from a look-up that failed for some other reason.
      EXPECT_TRUE(rt::wait_refused());
    }
    EXPECT_EQ(coord->asked, 0) << "a peer was asked on a thread that must not wait";
    EXPECT_TRUE(l.answered());
    EXPECT_EQ(coord->asked, 1);
  }
}

// A zone mounted without a backend but with its rows here (a replica): stat and unlink answer
// from those rows even when every peer is down.
TEST(SysStat, ReplicatedZoneMountAnswersFromItsRows) {
  // Both calls fail and are counted, so a success in this test cannot have come from a peer.
  class PeersDown : public NoopDistributedCoordinator {
   public:
    CoordResult<std::optional<ObjectStat>> peer_stat(const KernelRef&, std::string_view, std::string_view) override {
      ++calls;
      return std::unexpected(std::string("every peer failed"));
    }
    bool peer_delete_file(const KernelRef&, std::string_view, std::string_view) override {
      ++calls;
      return false;
    }
    int calls = 0;
  };
  MountedKernel m;
  auto& k = *m.kernel;
  auto peers = std::make_shared<PeersDown>();
  k.set_distributed_coordinator(peers);
  k.router()->add_federation_mount("/z", "root", nullptr, "zone", false);
  auto rows = std::make_shared<MemoryMetaStore>();
  // Attaching a store turns the bare federated mount into a replica. The mount is named by its
  // path canonicalised with its zone, so the zone must match the one given to
  // add_federation_mount.
  k.router()->install_metastore(canonicalize_mount_path("/z", "root"), rows);
  ASSERT_TRUE(rows->put("/z/f", row_of(k, "/z/f", DT_REG, 3)).has_value());

  // The held rows also decide that something is absent: the result is an answered "not there", not
  // the peers' error.
  auto missing = k.stat_checked("/z/none", "root");
  ASSERT_TRUE(missing.has_value()) << missing.error().to_string();
  EXPECT_FALSE(missing->has_value());
  auto removed = k.sys_unlink("/z/f", m.ctx, false);
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(removed->success);
  EXPECT_FALSE(rows->get("/z/f")->has_value());
  // Covers the stat and the unlink together.
  EXPECT_EQ(peers->calls, 0);
}

TEST(SysMkdir, ParentsExistOkAndEvents) {
  MountedKernel m;
  auto& k = *m.kernel;
  auto events = std::make_shared<Events>();
  k.register_observer(events, "e", 0xffffffff);
  ASSERT_TRUE(m.store->put("/a", row_of(k, "/a", DT_DIR)).has_value());
  auto team = testing::user_ctx("root");
  ASSERT_TRUE(k.sys_mkdir("/a/b/c", team, true, false).has_value());
  // The first star unwraps the store's result, the second the optional row; a missing row was not
  // ruled out separately.
  auto b = **m.store->get("/a/b");
  auto c = **m.store->get("/a/b/c");
  for (const auto& r : {b, c}) {
    EXPECT_EQ(r.entry_type, DT_DIR);
    EXPECT_EQ(r.mime_type, "inode/directory");
    EXPECT_EQ(r.version, 1u);
    EXPECT_EQ(r.gen, 0u);
    EXPECT_FALSE(r.created_at_ms.has_value());
  }
  EXPECT_TRUE(std::filesystem::is_directory(m.dir.path() / "a/b/c"));
  // Two directories were made, "/a/b" and "/a/b/c", but one event is sent, for the path that was
  // asked for.
  ASSERT_EQ(events->kinds.size(), 1u);
  EXPECT_EQ(events->kinds[0], FileEventKind::DirCreate);
  EXPECT_EQ(events->paths[0], "/a/b/c");

  auto again = k.sys_mkdir("/a/b/c", m.ctx, false, false);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), KernelError::io("Directory already exists: /a/b/c"));
  // Accepting an existing directory is silent: the event count below is still 1.
  EXPECT_TRUE(k.sys_mkdir("/a/b/c", m.ctx, false, true).has_value());
  EXPECT_EQ(events->kinds.size(), 1u);

  // Implicit directory: rows below, none at the path.
  ASSERT_TRUE(m.store->put("/imp/x", row_of(k, "/imp/x", DT_REG)).has_value());
  EXPECT_EQ(k.sys_mkdir("/imp", m.ctx, false, false).error(),
            KernelError::io("Directory already exists: /imp"));
  // With exist_ok the implied directory is not just accepted, it also gets a row of its own.
  ASSERT_TRUE(k.sys_mkdir("/imp", m.ctx, false, true).has_value());
  EXPECT_EQ((*m.store->get("/imp"))->entry_type, DT_DIR);

  // The mount point itself: success, no row.
  ASSERT_TRUE(k.sys_mkdir("/", m.ctx, false, false).has_value());
  EXPECT_FALSE(m.store->get("/")->has_value());
}

// "exist_ok" accepts an existing directory, not an existing file.
TEST(SysMkdir, ExistOkOnAFileFails) {
  MountedKernel m;
  auto& k = *m.kernel;
  ASSERT_TRUE(k.sys_write_one("/file", m.ctx, "data", 0, true).has_value());
  // Neither flag lets a directory replace a file: not exist_ok alone, nor parents alone.
  for (auto [parents, exist_ok] : {std::pair{false, true}, std::pair{true, false}}) {
    auto r = k.sys_mkdir("/file", m.ctx, parents, exist_ok);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), KernelError::Kind::FileExists);
  }
  EXPECT_EQ((*m.store->get("/file"))->entry_type, DT_REG);
  EXPECT_EQ(k.sys_read_one("/file", m.ctx, true, 0, 0)->content, "data");
}

TEST(SysMkdir, FailuresAndFederation) {
  MountedKernel m;
  auto& k = *m.kernel;
  auto coord = std::make_shared<ZonesCoordinator>();
  k.set_distributed_coordinator(coord);
  k.router()->add_federation_mount("/fed", "root", nullptr, "fedzone", false);
  // The parent here is the mount point itself, which counts as a directory although no row was put
  // for it.
  ASSERT_TRUE(k.sys_mkdir("/fed/d", m.ctx, false, false).has_value());
  EXPECT_EQ(coord->mkdirs, 1);

  // Makes the row fail to be stored, so that mkdir has to undo what it did on the host.
  m.store->fail_put = true;
  auto r = k.sys_mkdir("/x", m.ctx, false, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), R"(metastore_put(/x): IOError("injected put failure"))");
  EXPECT_FALSE(std::filesystem::exists(m.dir.path() / "x"));  // the host directory went again

  // A kernel without any mount cannot route the path, and reports the path itself as not found.
  auto none = Kernel::create();
  EXPECT_EQ(none->sys_mkdir("/x", m.ctx, false, false).error(), KernelError::not_found("/x"));
}

// Without `parents` a directory goes only below a directory, on a replicated mount as on the
// node's own: its rows answer for the parent.
TEST(SysMkdir, WithoutParentsTheParentMustBeADirectoryOnEveryMount) {
  MountedKernel m;
  auto& k = *m.kernel;
  k.set_distributed_coordinator(std::make_shared<ZonesCoordinator>());
  k.router()->add_federation_mount("/z", "root", nullptr, "zone", false);
  auto rows = std::make_shared<MemoryMetaStore>();
  k.router()->install_metastore(canonicalize_mount_path("/z", "root"), rows);
  ASSERT_TRUE(m.store->put("/f", row_of(k, "/f", DT_REG)).has_value());
  ASSERT_TRUE(rows->put("/z/f", row_of(k, "/z/f", DT_REG)).has_value());
  // An empty error means that the mkdir has to succeed.
  struct Case {
    std::string path;
    std::optional<KernelError> error;
  };
  // The cases share one kernel and their order matters: "/z/d" has to be created before "/z/d/e"
  // can go below it. Errors name the parent that was at fault, so "/z/f/d" reports "/z/f".
  const std::vector<Case> cases = {
      {"/nope/d", KernelError::not_found("/nope")},
      {"/f/d", KernelError::io("Not a directory: /f")},
      {"/z/nope/d", KernelError::not_found("/z/nope")},
      {"/z/f/d", KernelError::io("Not a directory: /z/f")},
      {"/z/d", std::nullopt},
      {"/z/d/e", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = k.sys_mkdir(c.path, m.ctx, false, false);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error(), *c.error) << c.path;
      EXPECT_FALSE(rows->get(c.path)->has_value()) << c.path;
    } else {
      ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().to_string();
      // Reading the replica's store is enough here, because the cases that succeed all lie below
      // "/z".
      EXPECT_EQ((*rows->get(c.path))->entry_type, DT_DIR) << c.path;
    }
  }
}

// A directory that is a row only (made by setattr) takes a subdirectory; the host follows.
TEST(SysMkdir, BelowADirectoryTheHostDoesNotHaveYet) {
  MountedKernel m;
  auto& k = *m.kernel;
  // Only the row is put, so the host has no "sd"; the assertion below confirms that starting
  // point.
  ASSERT_TRUE(m.store->put("/sd", row_of(k, "/sd", DT_DIR)).has_value());
  ASSERT_FALSE(std::filesystem::exists(m.dir.path() / "sd"));
  auto r = k.sys_mkdir("/sd/x", m.ctx, false, false);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ((*m.store->get("/sd/x"))->entry_type, DT_DIR);
  EXPECT_TRUE(std::filesystem::is_directory(m.dir.path() / "sd/x"));
}

// A mount point is listed in its parent whatever store holds its row.
TEST(SysReaddir, MountPointsAreListedInTheirParent) {
  MountedKernel m;
  auto& k = *m.kernel;
  k.set_distributed_coordinator(std::make_shared<ZonesCoordinator>());
  k.router()->add_federation_mount("/fed", "root", nullptr, "fedzone", false);
  // A mount inside a mount, to show that it is listed under "/fed" and not directly under "/".
  k.router()->add_federation_mount("/fed/inner", "root", nullptr, "inner", false);
  ASSERT_TRUE(k.sys_write_one("/file", m.ctx, "x", 0, true).has_value());
  // Copies the entries into plain pairs, which can be compared with a literal list in order.
  auto entries = [&](std::string_view dir, bool recursive) {
    ReaddirOptions o;
    o.recursive = recursive;
    std::vector<std::pair<std::string, int>> out;
    for (const auto& [path, type] : k.sys_readdir(dir, "root", true, o)) out.emplace_back(path, type);
    return out;
  };
  using V = std::vector<std::pair<std::string, int>>;
  EXPECT_EQ(entries("/", false), (V{{"/fed", DT_MOUNT}, {"/file", DT_REG}}));
  EXPECT_EQ(entries("/fed", false), (V{{"/fed/inner", DT_MOUNT}}));
  // A recursive listing goes on through mount points, and the result is sorted by path across
  // them.
  EXPECT_EQ(entries("/", true), (V{{"/fed", DT_MOUNT}, {"/fed/inner", DT_MOUNT}, {"/file", DT_REG}}));
}

TEST(RemoveDirectory, ChildrenRecursionAndMounts) {
  MountedKernel m;
  auto& k = *m.kernel;
  ASSERT_TRUE(k.sys_mkdir("/a", m.ctx, false, false).has_value());
  ASSERT_TRUE(k.sys_write_one("/a/x", m.ctx, "1", 0, true).has_value());
  // No mkdir is done for "/a/y", so the rows below "/a" are just "/a/x" and "/a/y/z". That is the
  // 2 in removed_rows, which leaves out the row of "/a" itself.
  ASSERT_TRUE(k.sys_write_one("/a/y/z", m.ctx, "2", 0, true).has_value());

  // The trailing slash is accepted, and the error quotes the path as it was passed.
  auto refused = k.remove_directory("/a/", m.ctx, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), KernelError::io("Directory not empty: /a/"));
  EXPECT_TRUE(m.store->get("/a/x")->has_value());

  auto done = k.remove_directory("/a", m.ctx, true);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->removed);
  EXPECT_EQ(done->removed_rows, 2u);
  EXPECT_FALSE(m.store->get("/a")->has_value());
  EXPECT_FALSE(m.store->get("/a/y/z")->has_value());
  EXPECT_FALSE(std::filesystem::exists(m.dir.path() / "a"));

  // A mount row is left alone even by a recursive removal; this is reported as removed == false,
  // not as an error.
  auto mount = row_of(k, "/mnt", DT_MOUNT);
  ASSERT_TRUE(m.store->put("/mnt", mount).has_value());
  auto kept = k.remove_directory("/mnt", m.ctx, true);
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(kept->removed);
  EXPECT_TRUE(m.store->get("/mnt")->has_value());
}

TEST(RemoveDirectory, LockHeldBelowOutlastsTheWait) {
  KernelOptions opts;
  // The lock below is held for the whole call, so the removal waits out its full limit; 5 ms keeps
  // that short.
  opts.lock_wait_ms = 5;
  MountedKernel m(opts);
  auto& k = *m.kernel;
  ASSERT_TRUE(k.sys_mkdir("/d", m.ctx, false, false).has_value());
  // Nothing exists at "/d/busy": a lock on a path below the directory is enough to block its
  // removal.
  auto held = k.lock_manager()->blocking_acquire("/d/busy", true, 0);
  auto r = k.remove_directory("/d", m.ctx, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->removed);
  EXPECT_TRUE(m.store->get("/d")->has_value());
  // Without this release the next call would end at the lock again and not reach the failing
  // store.
  k.lock_manager()->do_release(held);

  m.store->fail_remove = true;
  auto failed = k.remove_directory("/d", m.ctx, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), R"(metastore_delete(/d): IOError("injected delete failure"))");
  // Every lock was released: the directory can still be locked at once.
  auto again = k.lock_manager()->blocking_acquire("/d", true, 0);
  // A handle of 0 stands for a lock that was not granted.
  EXPECT_NE(again, 0u);
}

}  // namespace
}  // namespace torvi::kernel
