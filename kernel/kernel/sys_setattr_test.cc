/*
 * Exercises sys_setattr for each entry type, and the removal of mount entries, by comparing the
 * returned result with what the store and the route table then hold. Requests come from two small
 * builders, and each test sets only the fields it is about. Steps within a test build on the rows
 * left by earlier steps, so their order matters, while every test starts from its own kernel and
 * store. Failures are provoked by switches on the store or by a fake coordinator, and a few
 * outcomes are read from captured log lines.
 */
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "kernel/core/pipe.h"
#include "kernel/core/stream.h"
#include "kernel/hal/distributed_coordinator.h"
#include "kernel/kernel/syscall_testutil.h"

namespace torvi::kernel {
namespace {

using testing::MountedKernel;

// Fills in only the path and type; every other field keeps its default, so a bare request carries
// no attributes, target or profile.
SetattrRequest req(std::string path, std::int32_t type) {
  SetattrRequest r;
  r.path = std::move(path);
  r.entry_type = type;
  return r;
}

// Captures log lines while alive.
class LogCapture {
 public:
  // Replaces the process-wide default logger, so lines from any code that logs through it are
  // caught. The buffer keeps the latest 256 lines; earlier ones drop out and can no longer be
  // found.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    old_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    // The lowest level lets every line through, so a test does not depend on how severe a message
    // is.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  // Puts back the logger found at construction, so nested captures must end in reverse order.
  ~LogCapture() { spdlog::set_default_logger(old_); }
  // Searches for a part of the line, because the formatted text also holds a prefix such as time
  // and level.
  bool contains(std::string_view text) const {
    for (const auto& line : sink_->last_formatted()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> old_;
};

TEST(SysSetattr, RegularRowsCreatedAndUpdated) {
  MountedKernel m;
  auto& k = *m.kernel;
  auto created = k.sys_setattr(req("/r", DT_REG));
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(created->created);
  // The first star opens the store's result and the second the optional row, so the row must exist
  // at this point.
  auto row = **m.store->get("/r");
  EXPECT_EQ(row.version, 1u);
  ASSERT_TRUE(row.created_at_ms.has_value());
  // Both times come from a single clock reading, which makes exact equality a fair check.
  EXPECT_EQ(row.created_at_ms, row.modified_at_ms);

  auto nothing = k.sys_setattr(req("/r", DT_REG));
  EXPECT_FALSE(nothing->created);
  EXPECT_TRUE(nothing->updated_fields.empty());

  auto r = req("/r", DT_REG);
  r.size = 77;
  r.mime_type = "text/plain";
  auto updated = k.sys_setattr(r);
  ASSERT_TRUE(updated.has_value());
  // The size was set first, yet "mime_type" leads: the list follows the order in which the kernel
  // applies fields.
  EXPECT_EQ(updated->updated_fields, (std::vector<std::string>{"mime_type", "size"}));
  EXPECT_EQ((*m.store->get("/r"))->size, 77u);

  // Attributes of a row of another type change; its type does not.
  ASSERT_TRUE(k.create_pipe("/p", 16).has_value());
  auto p = req("/p", DT_REG);
  p.mime_type = "x/y";
  EXPECT_EQ(k.sys_setattr(p)->entry_type, DT_REG);
  EXPECT_EQ((*m.store->get("/p"))->entry_type, DT_PIPE);

  m.store->fail_put = true;
  // The request still carries a size and a mime type, so it gets as far as the failing put. A bare
  // request on the existing row would return before any write.
  auto failed = k.sys_setattr(r);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), R"(setattr_update put(/r): IOError("injected put failure"))");
}

// A content id from outside names a backend key: it must stay inside the mount.
TEST(SysSetattr, ContentIdsThatLeaveTheMountAreRefused) {
  MountedKernel m;
  // The last entry passes its length of 3, because a constructor without it would stop at the NUL
  // and yield just "a", a valid id.
  for (std::string bad : {std::string("../etc/passwd"), std::string("/abs"),
                          std::string("a/../../b"), std::string("a\0b", 3)}) {
    auto r = req("/f", DT_REG);
    r.content_id = bad;
    auto out = m.kernel->sys_setattr(r);
    ASSERT_FALSE(out.has_value()) << bad;
    EXPECT_EQ(out.error().kind(), KernelError::Kind::InvalidPath);
  }
  // All four refusals came before the row was written.
  EXPECT_FALSE(m.store->get("/f")->has_value());
  auto ok = req("/f", DT_REG);
  // A component that merely begins with two dots is an ordinary name; only one equal to ".."
  // leaves its directory.
  ok.content_id = "dir/..file";
  EXPECT_TRUE(m.kernel->sys_setattr(ok).has_value());
}

TEST(SysSetattr, DirectoryRows) {
  MountedKernel m;
  auto& k = *m.kernel;
  auto d = k.sys_setattr(req("/d", DT_DIR));
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->created);
  auto row = **m.store->get("/d");
  // A directory has no bytes of its own, but its row still carries a content id, the hash of empty
  // content.
  EXPECT_EQ(row.content_id->size(), 64u);
  EXPECT_EQ(row.mime_type, "inode/directory");
  // The request made a row only, and nothing appears in the backend's directory.
  EXPECT_FALSE(std::filesystem::exists(m.dir.path() / "d"));

  auto mount = k.new_file_metadata("/m", "root", DT_MOUNT, 0, std::nullopt, 0, 1, std::nullopt,
                                   std::nullopt, std::nullopt);
  // The mount row is put straight into the store, with no mount made, to test the look-up of the
  // row alone.
  ASSERT_TRUE(m.store->put("/m", mount).has_value());
  auto on_mount = k.sys_setattr(req("/m", DT_DIR));
  EXPECT_FALSE(on_mount->created);
  EXPECT_EQ(on_mount->entry_type, DT_MOUNT);

  ASSERT_TRUE(k.create_pipe("/p", 16).has_value());
  auto on_pipe = k.sys_setattr(req("/p", DT_DIR));
  ASSERT_FALSE(on_pipe.has_value());
  // The 3 is the stored number of the pipe type; only the requested type is spelled by name.
  EXPECT_EQ(on_pipe.error(),
            KernelError::permission_denied("entry_type immutable (cannot change 3 → DT_DIR)"));
}

TEST(SysSetattr, PipesOfEachProfile) {
  MountedKernel m;
  auto& k = *m.kernel;
  auto mem = req("/mem", DT_PIPE);
  mem.capacity = 64;
  auto made = k.sys_setattr(mem);
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(made->created);
  EXPECT_EQ(made->capacity, 64u);
  auto again = k.sys_setattr(mem);
  EXPECT_FALSE(again->created);

  // After a restart the row is there and the pipe is not: it comes back in memory.
  ASSERT_TRUE(k.pipes().remove("/mem").has_value());
  EXPECT_FALSE(k.sys_setattr(mem)->created);
  EXPECT_TRUE(k.pipes().contains("/mem"));

  auto shm = req("/shm", DT_PIPE);
  shm.io_profile = "shared_memory";
  shm.capacity = 4096;
  auto ring = k.sys_setattr(shm);
  ASSERT_TRUE(ring.has_value()) << ring.error().to_string();
  ASSERT_TRUE(ring->shm_path.has_value());
  EXPECT_EQ(std::filesystem::file_size(*ring->shm_path), 8704u);
  // The kernel has handed over both descriptors, so the test closes them itself.
  ASSERT_TRUE(ring->data_ready_fd && ring->space_ready_fd);
  ::close(static_cast<int>(*ring->data_ready_fd));
  ::close(static_cast<int>(*ring->space_ready_fd));
  // For a pipe row the size is the capacity that was asked for.
  EXPECT_EQ((*m.store->get("/shm"))->size, 4096u);

  auto zero = req("/z", DT_PIPE);
  zero.io_profile = "shared_memory";
  // The capacity was left at its default of 0, which a shared-memory ring refuses.
  EXPECT_EQ(k.sys_setattr(zero).error(), KernelError::io("capacity must be > 0"));

  auto wal = req("/w", DT_PIPE);
  wal.io_profile = "wal";
  auto no_fed = k.sys_setattr(wal);
  ASSERT_FALSE(no_fed.has_value());
  // Only the beginning is compared, since the rest of the message is the coordinator's own
  // wording.
  EXPECT_TRUE(no_fed.error().message().starts_with(
      "io_profile=wal requires federation (set TORVI_PEERS): "));

  ASSERT_TRUE(k.sys_write_one("/file", m.ctx, "x", 0, true).has_value());
  // The write above left a regular row, whose type is number 0.
  EXPECT_EQ(k.sys_setattr(req("/file", DT_PIPE)).error(),
            KernelError::permission_denied("entry_type immutable (cannot change 0 → DT_PIPE)"));
}

// One stream request and its expected outcome. The error is the complete message of an I/O error,
// so any change of wording shows up.
struct StreamCase {
  std::string profile;
  std::uint64_t capacity;
  std::optional<std::string> error;  // absent: created
};

TEST(SysSetattr, StreamProfiles) {
  // No federation is available in these cases, so "wal,memory" has to fall through to memory, and
  // "wal" alone ends without a backend. The empty profile means memory. With capacity 0 the three
  // failing profiles each give their own message, which shows that "wal" is not refused for its
  // capacity.
  const std::vector<StreamCase> cases = {
      {"wal,memory", 256, std::nullopt},
      {"", 256, std::nullopt},
      {"shared_memory", 256, std::nullopt},
      {"wal", 0,
       "io_profile wal selected no available stream backend (\"wal\" requires federation — set "
       "TORVI_PEERS)"},
      {"memory", 0,
       "io_profile memory fell through to the \"memory\" backend, but capacity 0 cannot hold a "
       "frame — give a byte capacity, or use a bare \"wal\" profile (where 0 means keep-forever "
       "retention)"},
      {"shared_memory", 0, "capacity must be > 0"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new kernel for each case keeps streams and rows of one profile from affecting the next.
    MountedKernel m;
    auto r = req("/s" + std::to_string(n++), DT_STREAM);
    r.io_profile = c.profile;
    r.capacity = c.capacity;
    auto out = m.kernel->sys_setattr(r);
    if (c.error) {
      ASSERT_FALSE(out.has_value()) << c.profile;
      EXPECT_EQ(out.error(), KernelError::io(*c.error)) << c.profile;
      // The backend is made before the row, so a failed case leaves nothing in the store.
      EXPECT_FALSE(m.store->get(r.path)->has_value());
      continue;
    }
    ASSERT_TRUE(out.has_value()) << c.profile << ": " << out.error().to_string();
    EXPECT_TRUE(out->created);
    EXPECT_EQ(out->shm_path.has_value(), c.profile == "shared_memory");
    if (out->data_ready_fd) ::close(static_cast<int>(*out->data_ready_fd));
    EXPECT_NE(m.kernel->streams().get(r.path), nullptr);
    // The second request finds both the row and the running stream and changes nothing.
    EXPECT_FALSE(m.kernel->sys_setattr(r)->created) << c.profile;
  }
}

TEST(SysSetattr, LinksAndUnsupportedTypes) {
  MountedKernel m;
  auto& k = *m.kernel;
  // Passing no target leaves the field absent, which the kernel tells apart from an empty string.
  auto link = [&](std::string path, std::optional<std::string> target) {
    auto r = req(std::move(path), DT_LINK);
    r.link_target = std::move(target);
    return k.sys_setattr(r);
  };
  // These three refusals leave no row, so "/l" is still free when the first valid link is made
  // below.
  EXPECT_EQ(link("/l", std::nullopt).error().message(),
            "sys_setattr(DT_LINK): link_target is required");
  EXPECT_EQ(link("/l", "/l").error().message(), "sys_setattr(DT_LINK): self-loop rejected (/l)");
  EXPECT_EQ(link("/l", "rel").error().message(),
            "sys_setattr(DT_LINK): link_target must be absolute, got rel");
  ASSERT_TRUE(link("/l", "/t")->created);
  EXPECT_FALSE(link("/l", "/t")->created);
  EXPECT_EQ(link("/l", "/u").error().message(),
            "sys_setattr(DT_LINK): /l already a DT_LINK with different target");
  ASSERT_TRUE(k.sys_write_one("/f", m.ctx, "x", 0, true).has_value());
  EXPECT_TRUE(link("/f", "/t")->created);  // a non-link row is replaced
  EXPECT_EQ((*m.store->get("/f"))->entry_type, DT_LINK);

  // None of these numbers has a case in the switch, so they arrive at its default and come back in
  // the message, the negative one included.
  for (int t : {5, 7, -1}) {
    EXPECT_EQ(k.sys_setattr(req("/x", t)).error(),
              KernelError::permission_denied("sys_setattr: unsupported entry_type=" +
                                             std::to_string(t)));
  }
}

// A coordinator that accepts every zone except one named "refused". It counts the zones created
// and remembers the parent of the latest mount wired, so a test can see which calls the kernel
// made.
class MountCoordinator : public NoopDistributedCoordinator {
 public:
  bool is_initialized() override { return true; }
  CoordResult<void> create_zone(const KernelRef&, std::string_view zone) override {
    if (zone == "refused") return std::unexpected(std::string("zone refused"));
    ++creates;
    return {};
  }
  // All zones share one store, so a test can recognise it on a route by comparing pointers.
  CoordResult<std::shared_ptr<MetaStore>> metastore_for_zone(const KernelRef&,
                                                             std::string_view) override {
    return zone_store;
  }
  CoordResult<void> wire_mount(const KernelRef&, std::string_view parent, std::string_view,
                               std::string_view) override {
    wired_parent = std::string(parent);
    return {};
  }
  int creates = 0;
  std::string wired_parent;
  std::shared_ptr<MetaStore> zone_store = std::make_shared<MemoryMetaStore>();
};

// Builds a mount request. A null backend is used for mounts of a zone, and the backend name is set
// in either case.
SetattrRequest mount(std::string path, std::string zone, std::shared_ptr<ObjectStore> backend) {
  auto r = req(std::move(path), DT_MOUNT);
  r.zone_id = std::move(zone);
  r.backend = std::move(backend);
  r.backend_name = "tempdir";
  return r;
}

TEST(SysMount, RowsBeforeRoutes) {
  testing::TempDir dir;
  auto backend = std::make_shared<testing::TempDirBackend>(dir.path());
  auto store = std::make_shared<testing::FlakyMetaStore>();
  KernelOptions opts;
  // The opener ignores its path and returns the same store each time, so rows outlive the first
  // kernel and the failure switches act on both.
  opts.open_metastore = [store](const std::filesystem::path&)
      -> std::expected<std::shared_ptr<MetaStore>, std::string> { return store; };

  {
    // A non-root mount in an empty table: installed without a row.
    auto k = Kernel::create(opts);
    ASSERT_TRUE(k->sys_setattr(mount("/data", "root", backend)).has_value());
    EXPECT_TRUE(k->router()->route("/data/x", "root").has_value());
    EXPECT_FALSE(store->get("/data")->has_value());
    // Another mount with no parent route while the table is not empty is refused.
    auto refused = k->sys_setattr(mount("/other", "root", backend));
    ASSERT_FALSE(refused.has_value());
    // Unlike the first mount, this one meets a table that already holds a route, and none of its
    // routes is a parent of "/other".
    EXPECT_TRUE(refused.error().message().starts_with("no parent route for non-root mount /other"));
    EXPECT_FALSE(k->router()->route("/other", "root").has_value());
  }

  auto k = Kernel::create(opts);
  LogCapture logs;
  auto root = k->sys_setattr(mount("/", "root", backend));
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->backend_name, "tempdir");
  EXPECT_EQ(root->entry_type, DT_MOUNT);
  // The root mount has no parent whose store could hold a row for it, so only the route exists.
  EXPECT_FALSE(store->get("/")->has_value());

  // A zone mount below "/": the row goes to the parent's store (the kernel's own here).
  auto before = store->puts.load();
  ASSERT_TRUE(k->sys_setattr(mount("/z", "zone-b", nullptr)).has_value());
  ASSERT_TRUE(k->sys_setattr(mount("/z", "zone-b", nullptr)).has_value());
  EXPECT_EQ(store->puts.load(), before + 1);  // mounting twice writes once
  auto row = **store->get("/z");
  EXPECT_EQ(row.entry_type, DT_MOUNT);
  // The row belongs to the parent's zone and names the mounted zone only as its target.
  EXPECT_EQ(row.zone_id, "root");
  EXPECT_EQ(row.target_zone_id, "zone-b");
  EXPECT_TRUE(logs.contains("cross-zone DT_MOUNT row persisted to the node-local fallback store"));

  store->fail_put = true;
  auto failed = k->sys_setattr(mount("/y", "root", backend));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("DT_MOUNT metadata persist failed for /y: "));
  // The failed mount left no route, so a path below "/y" still resolves to the root mount, whose
  // key is "/root".
  EXPECT_EQ(k->router()->route("/y/f", "root")->mount_point, "/root");
  store->fail_put = false;

  // Removal: a failing delete keeps the route; then both go.
  store->fail_remove = true;
  auto kept = k->remove_mount_entry("/z", "zone-b");
  ASSERT_FALSE(kept.has_value());
  EXPECT_TRUE(kept.error().message().starts_with("DT_MOUNT metadata delete failed for /z: "));
  // Route keys join the zone and the mount path: "zone-b" and "/z" give "/zone-b/z".
  EXPECT_TRUE(k->router()->entry("/zone-b/z").has_value());
  store->fail_remove = false;
  // Comparing the whole result with true also fails if the call returned an error.
  EXPECT_EQ(k->remove_mount_entry("/z", "zone-b"), true);
  EXPECT_FALSE(k->router()->entry("/zone-b/z").has_value());
  EXPECT_FALSE(store->get("/z")->has_value());
  // Removing what was never mounted is answered with false, not with an error.
  EXPECT_EQ(k->remove_mount_entry("/nothing", "root"), false);
}

TEST(SysMount, ZonesFromTheCoordinatorAndRootRebind) {
  testing::TempDir dir;
  auto backend = std::make_shared<testing::TempDirBackend>(dir.path());
  auto k = Kernel::create();
  auto coord = std::make_shared<MountCoordinator>();
  k->set_distributed_coordinator(coord);
  // Both mounts are added before there is a root and have no backend of their own, so mounting "/"
  // must supply one to each.
  k->router()->add_federation_mount("/f1", "root", nullptr, "z1", false);
  k->router()->add_federation_mount("/f2", "root", nullptr, "z2", false);

  LogCapture logs;
  ASSERT_TRUE(k->sys_setattr(mount("/", "root", backend)).has_value());
  EXPECT_TRUE(logs.contains("add_mount(/): rebound 2 federation mounts that replayed before root"));
  EXPECT_EQ(k->router()->entry("/root/f1")->backend, backend);

  ASSERT_TRUE(k->sys_setattr(mount("/team", "team", nullptr)).has_value());
  EXPECT_EQ(coord->creates, 2);  // "root" for "/", then "team"
  EXPECT_EQ(coord->wired_parent, "root");
  // The same pointer shows that the route uses the store the coordinator returned, not the
  // kernel's own.
  EXPECT_EQ(k->router()->entry("/team/team")->metastore, coord->zone_store);

  auto refused = k->sys_setattr(mount("/bad", "refused", nullptr));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), KernelError::federation("zone refused"));
  // Creating the zone failed first, so neither a route nor a row may remain.
  EXPECT_FALSE(k->router()->entry("/refused/bad").has_value());
  EXPECT_FALSE(k->metastore()->get("/bad")->has_value());
}

}  // namespace
}  // namespace torvi::kernel
