#include "kernel/core/vfs_router.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/core/memory_meta_store.h"
#include "kernel/kernel/syscall_testutil.h"

namespace torvi::kernel {
namespace {

TEST(CanonicalKey, Forms) {
  struct Case {
    const char* path;
    const char* zone;
    const char* key;
  } cases[] = {
      {"/", "root", "/root"},         {"", "root", "/root"},
      {"/data/x", "root", "/root/data/x"}, {"data/x/", "z1", "/z1/data/x/"},
      {"///a//b", "z", "/z/a//b"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalize_mount_path(c.path, c.zone), c.key);

  using Split = std::pair<std::string, std::string>;
  EXPECT_EQ(extract_zone_from_canonical("/root/a/b"), Split("root", "/a/b"));
  EXPECT_EQ(extract_zone_from_canonical("/root"), Split("root", "/"));
  EXPECT_EQ(extract_zone_from_canonical("/root/"), Split("root", "/"));
}

class RouterTest : public ::testing::Test {
 protected:
  std::shared_ptr<MetaStore> store(const char*) { return std::make_shared<MemoryMetaStore>(); }
  VFSRouter r;
};

// Each route: (path, zone) -> mount point and path below it, or no route.
struct RouteCase {
  const char* path;
  const char* zone;
  const char* mount;  // nullptr: no route
  const char* rest;
  const char* zone_out;
};

TEST_F(RouterTest, LongestPrefixAtComponentBoundaries) {
  r.add("/", "root", {});
  r.add("/data", "root", {});
  r.add("/data/x", "root", {});
  r.add("/z2only", "z2", {});
  const RouteCase cases[] = {
      {"/a/b", "root", "/root", "a/b", "root"},
      {"/", "root", "/root", "", "root"},
      {"/data/xy", "root", "/root/data", "xy", "root"},
      {"/data/x", "root", "/root/data/x", "", "root"},
      {"/data/x/deep/er", "root", "/root/data/x", "deep/er", "root"},
      {"/data//x", "root", "/root/data", "x", "root"},  // via candidate /root/data/
      {"//data/x", "root", "/root/data/x", "", "root"},
      {"/a", "z2", "/root", "a", "root"},                 // root fallback
      {"/z2only/f", "z2", "/z2/z2only", "f", "z2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " @" + c.zone);
    auto got = r.route(c.path, c.zone);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->mount_point, c.mount);
    EXPECT_EQ(got->path, c.rest);
    EXPECT_EQ(got->zone_id, c.zone_out);
  }
}

TEST_F(RouterTest, NoRouteWithoutFallbackInRoot) {
  r.add("/data", "z2", {});
  EXPECT_FALSE(r.route("/data/x", "root").has_value());
  EXPECT_FALSE(r.route("/other", "z3").has_value());
  EXPECT_TRUE(r.route("/data/x", "z2").has_value());
}

TEST_F(RouterTest, FederationMountDefersToTheMountedZone) {
  r.add_federation_mount("/fed", "root", nullptr, "z9", false);
  auto a = r.route("/fed/a/b", "root");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->mount_point, "/root/fed");
  EXPECT_EQ(a->zone_id, "z9");
  EXPECT_EQ(a->target_zone_id, "z9");
  EXPECT_EQ(a->path, "a/b");
  // A deeper mount in the mounted zone wins.
  r.add("/fed/a", "z9", {});
  auto c = r.route("/fed/a/b", "root");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->mount_point, "/z9/fed/a");
  EXPECT_EQ(c->path, "b");
  EXPECT_EQ(c->zone_id, "z9");
  EXPECT_FALSE(c->target_zone_id.has_value());
}

// A zone routed through before it had any key of its own is found by the next route once a key
// arrives, whichever way it arrives; many zones at once (some sharing filter bits) stay apart.
TEST_F(RouterTest, AZoneGainingItsFirstKeyIsSeenByTheNextRoute) {
  struct Way {
    const char* name;
    void (*arrive)(VFSRouter&, const std::string& path, const std::string& zone);
  } ways[] = {
      {"add", [](VFSRouter& r, const std::string& p, const std::string& z) { r.add(p, z, {}); }},
      {"federation mount",
       [](VFSRouter& r, const std::string& p, const std::string& z) {
         r.add_federation_mount(p, z, nullptr, "elsewhere", false);
       }},
      {"install_metastore",
       [](VFSRouter& r, const std::string& p, const std::string& z) {
         r.install_metastore(canonicalize_mount_path(p, z), std::make_shared<MemoryMetaStore>());
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    VFSRouter router;
    for (int i = 0; i < 100; ++i) {
      const std::string zone = "z" + std::to_string(i);
      const std::string fed = "/f" + std::to_string(i);
      router.add_federation_mount(fed, "root", nullptr, zone, false);
      auto before = router.route(fed + "/x/y", "root");
      ASSERT_TRUE(before.has_value());
      EXPECT_EQ(before->mount_point, "/root" + fed);
      way.arrive(router, fed + "/x", zone);
      auto after = router.route(fed + "/x/y", "root");
      ASSERT_TRUE(after.has_value());
      EXPECT_EQ(after->mount_point, "/" + zone + fed + "/x") << zone;
      EXPECT_EQ(after->path, "y");
    }
  }
  // A zone with no key at all still reaches an entry under "/".
  VFSRouter bare;
  EXPECT_FALSE(bare.route("/q", "lonely").has_value());
  bare.install_metastore("/", std::make_shared<MemoryMetaStore>());
  auto last = bare.route("/q", "lonely");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->mount_point, "/");
}

TEST_F(RouterTest, ReaddKeepsMetastoreAndInstallReplacesIt) {
  auto first = store("first");
  MountEntry e1;
  e1.metastore = first;
  r.add("/m", "root", e1);
  MountEntry e2;
  e2.metastore = store("second");
  e2.is_external = true;
  r.add("/m", "root", e2);
  auto got = r.route("/m/x", "root");
  EXPECT_EQ(got->metastore, first);
  EXPECT_TRUE(got->is_external);

  auto third = store("third");
  r.install_metastore("/root/m", third);
  EXPECT_EQ(r.route("/m/x", "root")->metastore, third);

  // A key without a mount gets an entry holding only the store.
  r.install_metastore("/root/fresh", third);
  auto fresh = r.entry("/root/fresh");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(fresh->backend);
  EXPECT_FALSE(fresh->zone_id.has_value());

  // An entry under "/" is the last resort of every route.
  r.install_metastore("/", third);
  auto last = r.route("/nowhere/x", "root");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->mount_point, "/");
  EXPECT_EQ(last->path, "root/nowhere/x");
}

TEST_F(RouterTest, RemoveAndListing) {
  EXPECT_FALSE(r.remove("/nope", "root"));
  r.add("/", "root", {});
  r.add("/a/b", "root", {});
  r.add("/a/c/d", "z1", {});
  r.add("/e", "z2", {});
  r.add("/", "z1", {});
  auto under_root = r.child_mounts_under("/", "z1");
  std::sort(under_root.begin(), under_root.end());
  EXPECT_EQ(under_root, (std::vector<std::string>{"/a/b", "/a/c/d"}));
  auto under_a = r.child_mounts_under("/a//", "root");
  EXPECT_EQ(under_a, (std::vector<std::string>{"/a/b"}));
  EXPECT_EQ(r.canonical_keys().size(), 5u);
  EXPECT_TRUE(r.remove("/a/b", "root"));
  EXPECT_EQ(r.canonical_keys().size(), 4u);
  EXPECT_TRUE(r.backends().empty());
}

// The backends of the mounts, each handed over once until one is taken.
TEST_F(RouterTest, AnyBackendVisitsEachMountedBackendUntilOneIsTaken) {
  std::vector<const ObjectStore*> seen;
  auto visit = [&](bool take) {
    seen.clear();
    return r.any_backend([&](const std::shared_ptr<ObjectStore>& b) {
      seen.push_back(b.get());
      return take;
    });
  };
  EXPECT_FALSE(visit(true));
  r.add("/plain", "root", {});  // no backend: never handed over
  EXPECT_FALSE(visit(true));
  EXPECT_TRUE(seen.empty());
  auto a = std::make_shared<testing::TempDirBackend>("/nonexistent-a");
  auto b = std::make_shared<testing::TempDirBackend>("/nonexistent-b");
  MountEntry ea, eb;
  ea.backend = a;
  eb.backend = b;
  r.add("/a", "root", ea);
  r.add("/b", "z1", eb);
  EXPECT_FALSE(visit(false));
  std::sort(seen.begin(), seen.end());
  std::vector<const ObjectStore*> both{a.get(), b.get()};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(seen, both);
  EXPECT_TRUE(visit(true));
  EXPECT_EQ(seen.size(), 1u);
}

// Routes on many threads while mounts change: a route that starts after a change returned
// never answers from before it (a store replaced, a mount added or removed), and a removed
// mount's store is let go once no route result holds it.
TEST(RouterChanges, ARouteAfterAChangeNeverAnswersFromBeforeIt) {
  struct Tagged : MemoryMetaStore {
    explicit Tagged(int n) : tag(n) {}
    int tag;
  };
  VFSRouter router;
  router.install_metastore("/root/m", std::make_shared<Tagged>(0));
  std::atomic<int> acknowledged{0};  // the last store installed whose call returned
  // /extra's changes, counted twice each: odd while one is under way, even once it returned; the
  // k-th completed change (k = count / 2) mounts /extra when k is odd and removes it when even.
  std::atomic<long> extra_changes{0};
  std::atomic<bool> stop{false};
  std::atomic<long> stale{0}, routes{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        const int floor = acknowledged.load(std::memory_order_acquire);
        const long before = extra_changes.load(std::memory_order_acquire);
        auto r = router.route("/m/f", "root");
        auto e = router.route("/extra/f", "root");
        const auto* tagged = r ? dynamic_cast<const Tagged*>(r->metastore.get()) : nullptr;
        if (!tagged || tagged->tag < floor) stale.fetch_add(1);
        // Judged only when no change of /extra was under way around both routes.
        if (before % 2 == 0 && extra_changes.load(std::memory_order_acquire) == before &&
            e.has_value() != ((before / 2) % 2 == 1)) {
          stale.fetch_add(1);
        }
        routes.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  int n = 0;
  std::weak_ptr<MetaStore> removed_store;
  while (std::chrono::steady_clock::now() < end && n < 20000) {
    ++n;
    router.install_metastore("/root/m", std::make_shared<Tagged>(n));
    acknowledged.store(n, std::memory_order_release);
    extra_changes.fetch_add(1, std::memory_order_acq_rel);
    if (n % 2 == 1) {
      MountEntry extra;
      auto store = std::make_shared<MemoryMetaStore>();
      removed_store = store;
      extra.metastore = std::move(store);
      router.add("/extra", "root", std::move(extra));
    } else {
      if (!router.remove("/extra", "root")) {
        ADD_FAILURE() << "/extra was not there to remove";
        break;
      }
    }
    extra_changes.fetch_add(1, std::memory_order_acq_rel);
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(stale.load(), 0) << "of " << routes.load() << " routes over " << n << " changes";
  // The last /extra store is gone once removed: no thread's copy of the table keeps it.
  if (n % 2 == 1) {
    ASSERT_TRUE(router.remove("/extra", "root"));
  }
  EXPECT_TRUE(removed_store.expired());
  EXPECT_FALSE(router.route("/extra/f", "root").has_value());
}

}  // namespace
}  // namespace torvi::kernel

namespace torvi::kernel {
namespace {

// Route results taken on many threads (each reading its own copy of the table) keep the mount's
// store alive after the table lets go of it, however it does, and let it go once they are dropped.
TEST(RouterChanges, RouteResultsKeepTheirStoreUntilTheyAreDropped) {
  struct Way {
    const char* name;
    void (*let_go)(VFSRouter&);
  } ways[] = {
      {"mount removed", [](VFSRouter& r) { ASSERT_TRUE(r.remove("/m", "root")); }},
      {"store replaced",
       [](VFSRouter& r) { r.install_metastore("/root/m", std::make_shared<MemoryMetaStore>()); }},
      {"store replaced after another mount changed the table",
       [](VFSRouter& r) {
         r.add("/other", "root", {});
         r.install_metastore("/root/m", std::make_shared<MemoryMetaStore>());
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    VFSRouter router;
    auto store = std::make_shared<MemoryMetaStore>();
    ASSERT_TRUE(store->put("/f", FileMetadata{}).has_value());
    const std::weak_ptr<MetaStore> watched = store;
    router.install_metastore("/root/m", std::move(store));
    std::vector<RouteResult> held(24);
    std::vector<std::thread> threads;
    for (auto& slot : held) {
      threads.emplace_back([&router, &slot] { slot = *router.route("/m/f", "root"); });
    }
    for (auto& t : threads) t.join();
    way.let_go(router);
    ASSERT_FALSE(watched.expired());
    for (const auto& r : held) {
      ASSERT_EQ(r.metastore.get(), watched.lock().get());
      auto row = r.metastore->get("/f");
      EXPECT_TRUE(row && *row);
    }
    held.clear();
    EXPECT_TRUE(watched.expired());
  }
}

}  // namespace
}  // namespace torvi::kernel
