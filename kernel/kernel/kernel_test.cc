/*
 * Drives a Kernel through its public calls and checks what callers can observe: the life of its
 * boot directory and store, which store a row lands in, who is refused, what hooks, observers and
 * watches receive, and how locks and the synthetic views answer. Most tests create a fresh kernel,
 * plug small fakes into its slots (stores, coordinators, permission providers, hooks, key stores)
 * and then read back what the fakes recorded. Access control is tested as a chain: zone checks and
 * grants, then the provider, then added stages, with hooks after the permission check. Several
 * results are nested, an outer expected for failure around an inner optional for "nothing there",
 * so tests often check both layers. Tests that involve other threads bound their waits or loops,
 * so that a lost wakeup shows up as a failure.
 */
#include "kernel/kernel/kernel.h"

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "contracts/native_service.h"
#include "contracts/operation_context.h"
#include "kernel/core/lock.h"
#include "kernel/core/memory_meta_store.h"
#include "kernel/core/service_registry.h"
#include "kernel/core/stream.h"
#include "kernel/hal/auth_key_store.h"
#include "kernel/hal/distributed_coordinator.h"
#include "kernel/kernel/peer_runtime.h"
#include "kernel/kernel/views.h"
#include "lib/rt/runtime.h"
#include "lib/transport_primitives/peer_blob_client.h"

namespace torvi::kernel {
namespace {

using contracts::OperationContext;

// Builds a caller in zone "root" without an agent and without zone grants. The missing grants
// matter: permission letters do not bind such a caller, so tests using it meet only the checks
// they install themselves.
OperationContext user(std::string id = "u", bool admin = false, bool system = false) {
  return OperationContext::make(id, "root", admin, std::nullopt, system);
}

// Waits (bounded) until `cond` holds.
template <typename F>
bool eventually(F cond) {
  // The bound is a number of yields, not a length of time, so how long this waits depends on the
  // scheduler.
  for (int i = 0; i < 200000; ++i) {
    if (cond()) return true;
    std::this_thread::yield();
  }
  // One more look after the last yield, since the condition may have become true during it.
  return cond();
}

TEST(KernelLifecycle, BootDirectoryIsRemovedOnRelease) {
  auto k = Kernel::create();
  // A copy of the path, because it is still needed after the kernel is gone.
  auto dir = k->boot_tempdir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
  // regex_match must cover the whole name: ".tmpAb12Cd" passes, while ".tmpAb12Cd3", with seven
  // characters after the prefix, does not.
  EXPECT_TRUE(std::regex_match(dir->filename().string(), std::regex(R"(\.tmp[A-Za-z0-9]{6})")));
  EXPECT_TRUE(k->metastore());
  // This is the last handle the test holds, so the destructor has finished by the next line and
  // the directory must already be gone.
  k.reset();
  EXPECT_FALSE(std::filesystem::exists(*dir));
}

TEST(KernelLifecycle, BootStoreOpensInsideTheBootDirectory) {
  std::filesystem::path seen;
  KernelOptions opts;
  // The opener stands in for the real store and notes the path it is given. `seen` would still be
  // empty below if create() put off opening the store.
  opts.open_metastore = [&](const std::filesystem::path& p)
      -> std::expected<std::shared_ptr<MetaStore>, std::string> {
    seen = p;
    return std::make_shared<MemoryMetaStore>();
  };
  auto k = Kernel::create(opts);
  EXPECT_EQ(seen.filename(), "meta.vesk");
  EXPECT_EQ(seen.parent_path(), *k->boot_tempdir());
}

TEST(KernelLifecycle, LastHandleDroppedOnTheKernelsOwnRuntime) {
  auto k = Kernel::create();
  // Taken before the task is built, because `k` is moved into the task and is null here
  // afterwards.
  auto handle = k->runtime_handle();
  EXPECT_EQ(handle.name(), "torvi-kernel-peer");
  std::promise<void> dropped;
  auto done = dropped.get_future();
  // The move leaves the task holding the test's handle, so the reset inside it runs the kernel's
  // destructor on a worker thread. A destructor that simply joined its workers would then wait for
  // the thread it runs on. The lambda is mutable because reset() changes the captured handle.
  handle.post([k = std::move(k), &dropped]() mutable {
    k.reset();  // the kernel goes here, on one of its own workers
    dropped.set_value();
  });
  // The bounded wait reports a destructor that got stuck as a failed assertion instead of waiting
  // on the future for ever.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(KernelLifecycle, MetastorePathMoveDropsBootDirectory) {
  int opens = 0;
  KernelOptions opts;
  opts.open_metastore = [&](const std::filesystem::path&)
      -> std::expected<std::shared_ptr<MetaStore>, std::string> {
    // Opens are counted across the whole test: the first is made by create(), the second by the
    // move to "durable.vesk", and the third, for "/nowhere", fails.
    if (++opens == 3) return std::unexpected("disk full");
    return std::make_shared<MemoryMetaStore>();
  };
  auto k = Kernel::create(opts);
  auto boot = k->metastore();
  // Read before the move, since boot_tempdir() answers nullopt once the kernel has left its boot
  // directory.
  auto dir = *k->boot_tempdir();
  // The new path is a sibling of the boot directory, not inside it, so removing that directory
  // does not touch it.
  ASSERT_TRUE(k->set_metastore_path(dir.parent_path() / "durable.vesk").has_value());
  EXPECT_NE(k->metastore(), boot);
  EXPECT_FALSE(k->boot_tempdir().has_value());
  EXPECT_FALSE(std::filesystem::exists(dir));
  auto failed = k->set_metastore_path("/nowhere");
  ASSERT_FALSE(failed.has_value());
  // The opener's plain text comes back as an IOError with "LocalMetaStore: " put in front.
  EXPECT_EQ(failed.error().to_string(), R"(IOError("LocalMetaStore: disk full"))");
}

// Every call succeeds with an empty or default result. The wiring test needs only the object's
// identity, to see which instance a slot kept.
class FakeBackend : public ObjectStore {
 public:
  std::string_view name() const override { return "fake"; }
  ObjectResult<WriteResult> write_content(std::string_view, std::string_view,
                                          const OperationContext&, std::uint64_t) override {
    return WriteResult{};
  }
  ObjectResult<std::string> read_content(std::string_view, const OperationContext&) override {
    return std::string();
  }
  ObjectResult<void> rmdir(std::string_view, bool) override { return {}; }
  ObjectResult<void> delete_file(std::string_view) override { return {}; }
  ObjectResult<std::vector<std::string>> list_dir(std::string_view) override {
    return std::vector<std::string>{};
  }
  ObjectResult<ObjectStat> stat(std::string_view) override { return ObjectStat{}; }
};

// Overrides the zone list alone; the remaining calls keep the placeholder answers of the no-op
// base class.
class FakeCoordinator : public NoopDistributedCoordinator {
 public:
  explicit FakeCoordinator(std::vector<std::string> zones) : zones_(std::move(zones)) {}
  std::vector<std::string> list_zones() override { return zones_; }

 private:
  std::vector<std::string> zones_;
};

TEST(KernelWiring, SlotsAndPlaceholders) {
  auto k = Kernel::create();
  auto first = std::make_shared<FakeBackend>();
  // The first cache to be set stays: the two later calls are ignored without an error, and the
  // slot still holds `first`.
  k->set_federation_cache(first);
  k->set_federation_cache(std::make_shared<FakeBackend>());
  k->set_federation_cache(std::make_shared<FakeBackend>());
  EXPECT_EQ(k->federation_cache(), first);

  EXPECT_FALSE(k->self_address_string().has_value());
  // An empty address counts as set. The getter tells "not set" (nullopt) apart from "set to the
  // empty string".
  k->set_self_address("");
  EXPECT_EQ(k->self_address_string(), "");

  auto noop = k->coordinator();
  EXPECT_TRUE(noop->list_zones().empty());
  EXPECT_FALSE(noop->is_initialized());
  // The placeholder answers "no such entry" instead of failing: the outer result holds a value and
  // the inner optional is empty. Changes such as wire_mount and join_cluster do fail, each with
  // its own text.
  auto nothing = noop->peer_stat(k, "z", "/a");
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());
  EXPECT_FALSE(noop->peer_delete_file(k, "z", "/a"));
  EXPECT_EQ(noop->wire_mount(k, "root", "/m", "z").error(), "DistributedCoordinator not installed");
  EXPECT_EQ(noop->join_cluster(k, "z", "peer:1", false).error(),
            "join_cluster not supported by this coordinator");

  auto held = k->coordinator();
  k->set_distributed_coordinator(std::make_shared<FakeCoordinator>(std::vector<std::string>{"z1"}));
  EXPECT_EQ(k->coordinator()->list_zones(), std::vector<std::string>{"z1"});
  EXPECT_TRUE(held->list_zones().empty());  // a clone taken before the swap stays usable

  auto fetched = k->peer_client_arc()->fetch("10.0.0.1:2126", "a/b");
  EXPECT_EQ(fetched.error(), "PeerBlobClient not installed");

  auto keys = k->auth_key_store();
  // Reading from the placeholder key store succeeds and finds nothing, while changing it fails, so
  // a host without a key store can still look keys up and list them.
  EXPECT_FALSE(keys->get("k")->has_value());
  EXPECT_TRUE(keys->list()->empty());
  // Shared by put and put_if_absent, because the placeholder reports both under the name "put".
  const std::string put_text =
      "auth key store unavailable: put: no auth key store installed (host binary did not wire "
      "one at boot)";
  EXPECT_EQ(keys->put("k", "v").error().to_string(), put_text);
  EXPECT_EQ(keys->put_if_absent("k", "v").error().to_string(), put_text);
  // `message` is the bare text; to_string() is what adds the "auth key store unavailable: " prefix
  // seen above.
  EXPECT_EQ(keys->remove("k").error().message,
            "delete: no auth key store installed (host binary did not wire one at boot)");
}

TEST(KernelWiring, ContentIdLookupKeepsTheKernelAlive) {
  auto k = Kernel::create();
  k->router()->add("/", "root", {});
  FileMetadata row;
  row.content_id = "a.txt";
  ASSERT_TRUE(k->metastore_put("/a.txt", row).has_value());
  // The returned function owns a strong handle to the kernel. After k.reset() it is the last one,
  // so the kernel lives until `fn` is cleared, which the weak pointer shows before and after.
  auto fn = k->content_id_lookup_fn("root");
  std::weak_ptr<Kernel> weak = k;
  k.reset();
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(fn("/a.txt"), "a.txt");
  EXPECT_EQ(fn("/missing"), std::nullopt);
  fn = nullptr;
  EXPECT_TRUE(weak.expired());
}

TEST(PathCheck, Table) {
  struct Case {
    // A std::string and not a const char*, so that the case built with an explicit length of 4
    // keeps its embedded null byte; a C string would end at "/a" and pass.
    std::string path;
    const char* error;  // nullptr: passes
  } cases[] = {
      {"", "Path cannot be empty"},
      {"a/b", "Path must start with /"},
      {std::string("/a\0b", 4), "Path contains null byte"},
      {"/a/../b", "Path contains parent directory reference (..)"},
      {"/..", "Path contains parent directory reference (..)"},
      {"/a/..", "Path contains parent directory reference (..)"},
      {"/a/..b", nullptr},
      {"//a/./b/", nullptr},
      {"/...", nullptr},
      {"/", nullptr},
  };
  // The check refuses ".." only as a whole component, so "/a/..b" and "/..." pass. It does not ask
  // for a canonical path either: "//a/./b/" passes with its doubled slash, "." and trailing slash.
  for (const auto& c : cases) {
    auto r = check_path(c.path);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error(), KernelError::invalid_path(c.error));
    } else {
      EXPECT_TRUE(r.has_value()) << c.path;
    }
  }
}

// Each override fails with its own error, so a test can tell from the text which store call was
// made and that its error kind was carried along.
class FailingStore : public MemoryMetaStore {
 public:
  MetaResult<std::optional<FileMetadata>> get(std::string_view) override {
    return std::unexpected(MetaStoreError::io("boom"));
  }
  MetaResult<void> put(std::string_view, FileMetadata) override {
    return std::unexpected(MetaStoreError::io("full"));
  }
  MetaResult<bool> remove(std::string_view) override {
    return std::unexpected(MetaStoreError::not_found("gone"));
  }
};

TEST(MetadataRows, StoreSelectionAndErrors) {
  auto k = Kernel::create();
  auto mounted = std::make_shared<MemoryMetaStore>();
  MountEntry e;
  // The mount brings its own store, so the checks below can tell rows under "/m" from rows in the
  // kernel's store by asking both.
  e.metastore = mounted;
  k->router()->add("/m", "root", e);
  // Must come before new_file_metadata, which stamps the address into the row as its last writer.
  k->set_self_address("node:1");

  auto row = k->new_file_metadata("/m/f", "root", DT_REG, 3, "f", 1, 1, std::nullopt, 5, 6);
  EXPECT_EQ(row.last_writer_address, "node:1");
  EXPECT_FALSE(row.owner_id.has_value());
  ASSERT_TRUE(k->metastore_put("/m/f", row).has_value());
  EXPECT_TRUE(mounted->get("/m/f")->has_value());
  EXPECT_FALSE(k->metastore()->get("/m/f")->has_value());

  // A row without a zone lands in the store of the path's mount in zone root.
  FileMetadata bare;
  ASSERT_TRUE(k->metastore_put("/m/g", bare).has_value());
  // `bare` was stored without a path, yet the row comes back with the path it was stored under.
  EXPECT_EQ((*mounted->get("/m/g"))->path, "/m/g");
  // Paths without a mount use the kernel's own store.
  ASSERT_TRUE(k->metastore_put("/other", bare).has_value());
  EXPECT_TRUE(k->metastore()->get("/other")->has_value());
  // Delete reports whether a row was there: the first call removes it and answers true, the second
  // finds none and answers false, which is not an error.
  EXPECT_TRUE(*k->metastore_delete("/other"));
  EXPECT_FALSE(*k->metastore_delete("/other"));
  // The first argument is the mount's zone and mount point joined: "/m" in zone "root" becomes
  // "/root/m".
  EXPECT_TRUE(k->mount_point_has_row("/root/m", "/m/f"));
  auto route = k->router()->route("/m", "root");
  // The rows "/m/f" and "/m/g" written above are what make "/m" a path with children.
  EXPECT_TRUE(k->route_has_children(*route, "/m"));

  MountEntry bad;
  bad.metastore = std::make_shared<FailingStore>();
  k->router()->add("/bad", "root", bad);
  // The store's error is turned to text and wrapped in a new one that names the call and the path.
  // to_string() escapes the inner quotes. The raw string needs the delimiter x because the text
  // itself contains a closing parenthesis followed by a quote.
  EXPECT_EQ(k->metastore_get("/bad/x").error().to_string(),
            R"x(IOError("metastore_get(/bad/x): IOError(\"boom\")"))x");
  EXPECT_EQ(k->metastore_put("/bad/x", bare).error().message(),
            R"(metastore_put(/bad/x): IOError("full"))");
  // The store's NotFound survives as text inside the wrapped message and is not turned into the
  // answer false.
  EXPECT_EQ(k->metastore_delete("/bad/x").error().message(),
            R"(metastore_delete(/bad/x): NotFound("gone"))");
  // Unlike metastore_get, this lookup does not pass the store's error on; a failed read looks like
  // a missing row.
  EXPECT_FALSE(k->route_metastore_get(*k->router()->route("/bad/x", "root"), "/bad/x"));
}

TEST(MetadataRows, NoStoreAtAll) {
  KernelOptions opts;
  // The opener succeeds but yields a null store, so create() goes through and each later call has
  // to cope with having no store.
  opts.open_metastore = [](const std::filesystem::path&)
      -> std::expected<std::shared_ptr<MetaStore>, std::string> { return nullptr; };
  auto k = Kernel::create(opts);
  RouteResult nowhere;
  // Lookups that answer without an error channel report "nothing", whereas metastore_get and
  // metastore_put report an IOError.
  EXPECT_FALSE(k->route_metastore_get(nowhere, "/x").has_value());
  EXPECT_EQ(k->metastore_get("/x").error(), KernelError::io("no metastore wired"));
  EXPECT_EQ(k->metastore_put("/x", {}).error(), KernelError::io("no metastore wired"));
  EXPECT_FALSE(k->mount_point_has_row("", "/x"));
}

TEST(MetadataRows, LinkTargets) {
  FileMetadata link;
  link.entry_type = DT_LINK;
  // The checks go from a link without a target, to one that names itself, to a usable one. The
  // first two are refused as PermissionDenied with the link's path in the text.
  EXPECT_EQ(dt_link_target("/l", link).error(),
            KernelError::permission_denied("DT_LINK at /l has no link_target"));
  link.link_target = "/l";
  EXPECT_EQ(dt_link_target("/l", link).error(),
            KernelError::permission_denied("DT_LINK self-loop at /l"));
  link.link_target = "/t";
  EXPECT_EQ(*dt_link_target("/l", link), "/t");
  FileMetadata file;
  // The entry type decides, not the target: a row of the default type has no link target to follow
  // even when the field is filled in, and that is not an error.
  file.link_target = "/t";
  EXPECT_FALSE(dt_link_target("/f", file)->has_value());
}

// ---- hooks and permissions -----------------------------------------------------------------

class RecordingHook : public NativeInterceptHook {
 public:
  RecordingHook(std::string name, HookVerdict verdict, std::optional<std::string> filter = {})
      : name_(std::move(name)), verdict_(std::move(verdict)), filter_(std::move(filter)) {}
  std::string name() const override { return name_; }
  HookVerdict on_pre(const HookContext& ctx) override {
    // Recorded before the callback and before the verdict, so a refusing hook leaves a trace too,
    // and an empty `seen` means the hook was not called.
    seen.push_back(ctx);
    // Runs in the middle of a dispatch, which lets a test call back into the kernel from inside a
    // hook.
    if (on_pre_hook) on_pre_hook();
    return verdict_;
  }
  void on_post(const HookContext&) override {
    // Counted before the throw, so a hook that throws still shows that it was reached.
    ++posts;
    if (throw_on_post) throw std::runtime_error("post failed");
  }
  std::optional<std::string> path_filter() const override { return filter_; }

  std::vector<HookContext> seen;
  int posts = 0;
  bool throw_on_post = false;
  std::function<void()> on_pre_hook;

 private:
  std::string name_;
  HookVerdict verdict_;
  std::optional<std::string> filter_;
};

class HookTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingHook> add(std::string name, HookVerdict v,
                                     std::optional<std::string> filter = {}) {
    auto h = std::make_shared<RecordingHook>(std::move(name), std::move(v), std::move(filter));
    k->register_service_hook(svc, h);
    return h;
  }
  // Declared before `svc`, whose initializer uses it: members are initialized in the order of
  // declaration, so swapping the two would call through a null handle.
  std::shared_ptr<Kernel> k = Kernel::create();
  // The name handle that registrations are made under. A hook-only service has no implementation
  // behind it, but its hooks can be listed by its name.
  std::shared_ptr<const std::string> svc = *k->enlist_hook_only_service("svc");
};

TEST_F(HookTest, NoHooksAllowAndKeepContent) {
  auto r = k->apply_mutating_write_hooks("/f", user(), "data");
  // The outer value means the write is allowed; the empty inner optional means the caller's
  // content is kept as it is.
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

TEST_F(HookTest, OrderRefusalAndReplacement) {
  // Both hooks replace the content, "first" and then "second", in the order they were added.
  auto a = add("a", HookReplace{"first"});
  auto b = add("b", HookReplace{"second"});
  auto r = k->apply_mutating_write_hooks("/f", user(), "data");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "second");  // the last replacement wins
  // Every hook sees the caller's content policy, not an earlier hook's replacement.
  EXPECT_EQ(b->seen.back().content, "");
  // The hook sees the caller as user, zone, an empty agent, the admin flag and nullopt. An agent
  // that is not set reaches the hook as an empty string.
  EXPECT_EQ(a->seen.back().identity, (HookIdentity{"u", "root", "", false, std::nullopt}));

  auto refuse = add("c", HookRefuse{"no \"way\""});
  auto d = add("d", HookPass{});
  HookContext ctx;
  ctx.kind = HookKind::ReadBefore;
  ctx.path = "/f";
  // The walk is a, b, c: replacements let it go on, the refusal by c ends it, and d is left out
  // although it was registered before the dispatch.
  auto denied = k->dispatch_native_pre(ctx);
  ASSERT_FALSE(denied.has_value());
  // to_string() escapes quotes in the reason, so the hook's own text stays readable within the
  // quoted message.
  EXPECT_EQ(denied.error().to_string(), R"(PermissionDenied("no \"way\""))");
  EXPECT_TRUE(d->seen.empty());  // the walk stopped at the refusal
  // A refusal takes nobody off the list; the names come back in the order of registration, d
  // included.
  EXPECT_EQ(k->service_hook_names("svc"), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(HookTest, FilteredPathsSeeTheirContent) {
  // The filter decides whether content is handed over, not whether the hook runs. Both writes
  // below reach the hook, the one whose path contains the filter with "hi" and the other with an
  // empty string.
  auto stamp = add("mailbox_stamping", HookPass{}, "/chat-with-me");
  ASSERT_TRUE(k->apply_mutating_write_hooks("/agents/a1/chat-with-me", user(), "hi").has_value());
  ASSERT_TRUE(k->apply_mutating_write_hooks("/agents/a1/notes", user(), "hi").has_value());
  ASSERT_EQ(stamp->seen.size(), 2u);
  EXPECT_EQ(stamp->seen[0].content, "hi");
  EXPECT_EQ(stamp->seen[1].content, "");
}

TEST_F(HookTest, PostHooksCannotFailAndHooksMayReenter) {
  auto a = add("a", HookPass{});
  a->throw_on_post = true;
  auto b = add("b", HookPass{});
  HookContext ctx;
  ctx.kind = HookKind::Delete;
  // a throws from its post hook, but the exception neither reaches this call nor keeps b from
  // being run.
  k->dispatch_native_post(ctx);
  EXPECT_EQ(a->posts, 1);
  EXPECT_EQ(b->posts, 1);
  // A hook that registers another hook while running does not deadlock; the new hook joins the
  // next dispatch.
  a->on_pre_hook = [&] { k->register_service_hook(svc, std::make_shared<RecordingHook>("late", HookPass{})); };
  ASSERT_TRUE(k->dispatch_native_pre(ctx).has_value());
  // a, b and the one "late" hook, which was registered exactly once because a ran once in the
  // dispatch above.
  EXPECT_EQ(k->hooks().snapshot()->hooks.size(), 3u);
}

// A hook that acts on writes only, as the daemon's own hooks do.
class WriteOnlyHook : public RecordingHook {
 public:
  using RecordingHook::RecordingHook;
  bool sees_reads() const override { return false; }
};

// A read asks only the hooks that look at reads, and builds no hook context when none does;
// writes still meet every hook, and a hook that looks at reads is met from the moment its
// registration returned until it is removed.
TEST_F(HookTest, ReadsAskOnlyTheHooksThatLookAtReads) {
  // Tells a refusal apart from other failures. "/f" does not exist, so reading it may fail for
  // that reason without any hook having been asked.
  const auto refused = [](const std::expected<SysReadResult, KernelError>& r) {
    return !r.has_value() && r.error().kind() == KernelError::Kind::PermissionDenied;
  };
  auto writes_only = std::make_shared<WriteOnlyHook>("writes", HookRefuse{"no writes"});
  k->register_service_hook(svc, writes_only);
  // The one hook registered so far does not look at reads, so the registry as a whole reports
  // none. The read below then gets past a hook that would refuse anything.
  EXPECT_FALSE(k->hooks().any_sees_reads());
  EXPECT_FALSE(refused(k->sys_read_one("/f", user(), true, 0, 0)));
  EXPECT_TRUE(writes_only->seen.empty());
  auto write = k->apply_mutating_write_hooks("/f", user(), "data");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error(), KernelError::permission_denied("no writes"));
  ASSERT_EQ(writes_only->seen.size(), 1u);

  auto reads = add("reads", HookRefuse{"no reads"});
  EXPECT_TRUE(k->hooks().any_sees_reads());
  // Spelled "//f" on purpose: the hook below is shown the canonical "/f".
  auto read = k->sys_read_one("//f", user(), true, 0, 0);
  ASSERT_TRUE(refused(read));
  EXPECT_EQ(read.error(), KernelError::permission_denied("no reads"));
  ASSERT_EQ(reads->seen.size(), 1u);
  EXPECT_EQ(reads->seen[0].kind, HookKind::ReadBefore);
  EXPECT_EQ(reads->seen[0].path, "/f");
  EXPECT_EQ(reads->seen[0].identity, (HookIdentity{"u", "root", "", false, std::nullopt}));
  EXPECT_EQ(writes_only->seen.size(), 1u);  // still not asked about a read

  // A registry whose read hook is removed no longer looks at reads; its other hooks stay.
  HookRegistry registry;
  // A registry of its own, apart from the kernel's, but with the same hook objects. The counts in
  // `seen` therefore carry on from above, which is why `writes_only` still stands at 1 and reaches
  // 2 with the last dispatch.
  registry.add(writes_only);
  registry.add(reads);
  EXPECT_TRUE(registry.any_sees_reads());
  HookContext ctx;
  ctx.kind = HookKind::ReadBefore;
  ctx.path = "/g";
  EXPECT_FALSE(registry.dispatch_pre(ctx).has_value());
  registry.remove_named({"reads"});
  EXPECT_FALSE(registry.any_sees_reads());
  // Passes although `writes_only` would refuse: with "reads" gone no hook in the registry is asked
  // about a read.
  EXPECT_TRUE(registry.dispatch_pre(ctx).has_value());
  EXPECT_EQ(writes_only->seen.size(), 1u);
  ctx.kind = HookKind::WriteBefore;
  EXPECT_FALSE(registry.dispatch_pre(ctx).has_value());
  EXPECT_EQ(writes_only->seen.size(), 2u);
}

class DenyWrites : public PermissionProvider {
 public:
  std::expected<void, KernelError> check(std::string_view path, Access access,
                                         const OperationContext&) override {
    // Counts every question, allowed or not, so a count of 0 proves that the check was bypassed.
    ++calls;
    if (is_write(access)) {
      return std::unexpected(KernelError::permission_denied("read-only: " + std::string(path)));
    }
    return {};
  }
  int calls = 0;
};

// Refuses every access to one path.
class RefusePath : public PermissionProvider, public NativeInterceptHook {
 public:
  explicit RefusePath(std::string path) : path_(std::move(path)) {}
  std::expected<void, KernelError> check(std::string_view path, Access,
                                         const OperationContext&) override {
    if (path == path_) return std::unexpected(KernelError::permission_denied("refused"));
    return {};
  }
  std::string name() const override { return "refuse " + path_; }
  HookVerdict on_pre(const HookContext& ctx) override {
    if (ctx.path == path_) return HookRefuse{"refused"};
    return HookPass{};
  }

 private:
  std::string path_;
};

// Calls on many threads while permission stages and hooks are added: a call that starts after an
// addition returned is always judged by it.
TEST_F(HookTest, ACheckAfterAChangeReturnedAlwaysMeetsIt) {
  // Each holds the number of the newest addition whose call has returned, with 0 for none yet. The
  // number also gives the path to ask about: 5 in `stages` means that "/s5" must be refused.
  std::atomic<int> stages{0}, hooks{0};  // additions acknowledged
  std::atomic<bool> stop{false};
  std::atomic<long> stale{0}, calls{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        // Acquire pairs with the release store after each addition. A reader that sees number s
        // has therefore been ordered after the return of the call that added stage s, and an
        // allowed answer is truly stale.
        if (const int s = stages.load(std::memory_order_acquire); s > 0) {
          if (k->check_permission("/s" + std::to_string(s), Access::Read, user()))
            stale.fetch_add(1);
        }
        if (const int h = hooks.load(std::memory_order_acquire); h > 0) {
          HookContext ctx;
          ctx.kind = HookKind::ReadBefore;
          ctx.path = "/h" + std::to_string(h);
          if (k->dispatch_native_pre(ctx)) stale.fetch_add(1);
        }
        // Used in the failure message only, so relaxed order is enough.
        calls.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  int n = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  // Limited by time and by count, because every round makes the chain of stages and hooks longer
  // and each check slower.
  while (std::chrono::steady_clock::now() < end && n < 300) {
    ++n;
    k->add_permission_stage(std::make_shared<RefusePath>("/s" + std::to_string(n)));
    // Published after the stage is in place. The other way round, a reader could ask about a stage
    // that was not there yet and count a correct answer as stale.
    stages.store(n, std::memory_order_release);
    k->register_service_hook(svc, std::make_shared<RefusePath>("/h" + std::to_string(n)));
    hooks.store(n, std::memory_order_release);
  }
  stop = true;
  // Joined before `stale` is read, so no reader can still add to it.
  for (auto& r : readers) r.join();
  EXPECT_EQ(stale.load(), 0) << "of " << calls.load() << " calls over " << n << " changes";
  EXPECT_FALSE(k->check_permission("/s" + std::to_string(n), Access::Read, user()));
}

TEST_F(HookTest, PermissionBypassesAndProvider) {
  auto provider = std::make_shared<DenyWrites>();
  EXPECT_TRUE(k->check_permission("/x", Access::Write, user()).has_value());  // no provider
  k->set_permission_provider(provider);
  struct Case {
    const char* path;
    bool system;
    bool allowed;
    // How many times the provider must have been called; 0 separates a bypass from a provider that
    // was asked and agreed.
    int asked;
  } cases[] = {
      {"/__sys__/", false, true, 0},  // nine bytes: a system path
      {"/__sys__/locks", false, true, 0},
      {"/__sys__", false, false, 1},  // eight bytes: not one
      {"/x", true, true, 0},          // system callers pass
      {"/x", false, false, 1},
  };
  for (const auto& c : cases) {
    // Reset for each case, since one provider serves the whole table.
    provider->calls = 0;
    auto r = k->check_permission(c.path, Access::Write, user("u", false, c.system));
    EXPECT_EQ(r.has_value(), c.allowed) << c.path;
    EXPECT_EQ(provider->calls, c.asked) << c.path;
  }
  auto hook = add("h", HookPass{});
  auto refused = k->apply_mutating_write_hooks("/x", user(), "d");
  EXPECT_EQ(refused.error(), KernelError::permission_denied("read-only: /x"));
  EXPECT_TRUE(hook->seen.empty());  // hooks run only after the permission check
}

// A path that routes into a zone mount binds a credential with grants to them, and a node caller
// to the daemon's membership answer; paths outside zone mounts and other callers are not asked.
TEST_F(HookTest, ZoneMountsBindGrantsAndNodeMembership) {
  k->router()->add_federation_mount("/team", "root", nullptr, "team", false);
  std::vector<std::string> asked;
  // The answer is either nullopt, which lets the caller in, or the text of the refusal. Each zone
  // asked about is recorded, so the table can also prove that no question was put.
  k->set_zone_caller_check([&asked](std::string_view zone, const OperationContext& ctx) -> std::optional<std::string> {
    asked.push_back(std::string(zone));
    if (ctx.subject_id == "node/7") return "node 7 is not a member of zone '" + std::string(zone) + "'";
    return std::nullopt;
  });
  auto key = [](std::vector<std::pair<std::string, std::string>> grants, bool admin = false) {
    // With a single grant the caller's own zone is the zone of that grant, otherwise root. This
    // reads `grants` and must come before the move on the next line.
    auto ctx = OperationContext::make("k", grants.size() == 1 ? grants[0].first : "root", admin, std::nullopt, false);
    ctx.zone_grants = std::move(grants);
    return ctx;
  };
  auto node = [](const char* id) {
    // A node caller is both admin and system here, so its refusal below shows that neither flag
    // gets around the membership answer.
    auto ctx = OperationContext::make(id, "root", true, std::nullopt, true);
    ctx.subject_type = "node";
    ctx.subject_id = id;
    return ctx;
  };
  struct Case {
    const char* what;
    OperationContext ctx;
    const char* path;
    std::string refusal;  // empty: allowed
    bool asked;
  };
  // Routing works on whole components of the canonical path: "//team/./a/b" falls under the mount
  // "/team", while "/teamwork" does not. An admin key with no grants and a user with no grants
  // both pass, so the grant check binds only non-admin callers that carry grants.
  const std::vector<Case> cases{
      {"key without the grant", key({{"root", "rw"}}), "/team/f",
       "zone team is not granted to this caller for writing", false},
      {"key without the grant, deeper and uncanonical", key({{"root", "rw"}}), "//team/./a/b",
       "zone team is not granted to this caller for writing", false},
      {"key with the grant", key({{"root", "rw"}, {"team", "rw"}}), "/team/f", "", false},
      {"key outside the mount", key({{"root", "rw"}}), "/teamwork", "", false},
      {"admin key", key({}, true), "/team/f", "", false},
      {"user without grants", user(), "/team/f", "", false},
      {"removed node", node("node/7"), "/team/f", "node 7 is not a member of zone 'team'", true},
      {"member node", node("node/8"), "/team/f", "", true},
      {"removed node outside the mount", node("node/7"), "/f", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asked.clear();
    auto r = k->check_permission(c.path, Access::Write, c.ctx);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), KernelError::permission_denied(c.refusal));
    }
    // Comparing the whole vector also proves that a check asks at most once.
    EXPECT_EQ(asked, c.asked ? std::vector<std::string>{"team"} : std::vector<std::string>{});
    // A read routes the path once for the check and the read: the same answers.
    asked.clear();
    auto read = k->sys_read_one(c.path, c.ctx, true, 0, 0);
    if (c.refusal.empty()) {
      // Nothing was stored at these paths, so an allowed read may still fail. Any failure other
      // than PermissionDenied counts as having got past the check.
      EXPECT_TRUE(read.has_value() || read.error().kind() != KernelError::Kind::PermissionDenied)
          << read.error().to_string();
    } else {
      ASSERT_FALSE(read.has_value());
      std::string read_refusal = c.refusal;
      // The grant refusal names the access, so for a read the last 7 characters, "writing", become
      // "reading". The membership refusal ends differently and stays the same for both.
      if (read_refusal.ends_with(" for writing"))
        read_refusal.replace(read_refusal.size() - 7, 7, "reading");
      EXPECT_EQ(read.error(), KernelError::permission_denied(read_refusal));
    }
    EXPECT_EQ(asked, c.asked ? std::vector<std::string>{"team"} : std::vector<std::string>{});
  }
}

// A key's permission letters: 'r' reads, 'w' changes, each in the zone the path belongs to (a
// zone mount's zone, else root for the host directory and for paths no mount serves).
TEST_F(HookTest, GrantLettersBindReadsAndWrites) {
  k->router()->add_federation_mount("/team", "root", nullptr, "team", false);
  auto key = [](std::vector<std::pair<std::string, std::string>> grants) {
    auto ctx = OperationContext::make("k", grants.size() == 1 ? grants[0].first : "root", false,
                                      std::nullopt, false);
    ctx.zone_grants = std::move(grants);
    return ctx;
  };
  using G = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    G grants;
    const char* path;
    std::string read;   // refusal of a read; empty: allowed
    std::string write;  // refusal of a write (and of an append); empty: allowed
  };
  const std::string no_root_r =
      "zone root is granted to this caller as 'w', which does not allow reading";
  // Letters are looked up one by one, so "xwr" allows the same as "rw" and an unknown letter gives
  // nothing. Grants of the same zone are joined: "r" and "w" in two entries act like "rw". A
  // refusal quotes the letters when the zone is granted and says "not granted" when it is missing.
  const std::vector<Case> cases{
      {"r reads, does not write", G{{"root", "r"}}, "/f", "",
       "zone root is granted to this caller as 'r', which does not allow writing"},
      {"w writes, does not read", G{{"root", "w"}}, "/f", no_root_r, ""},
      {"rw does both", G{{"root", "rw"}}, "/f", "", ""},
      {"letters in any order, with others", G{{"root", "xwr"}}, "/f", "", ""},
      {"no letter", G{{"root", "x"}}, "/f",
       "zone root is granted to this caller as 'x', which does not allow reading",
       "zone root is granted to this caller as 'x', which does not allow writing"},
      {"a zone not granted", G{{"other", "rw"}}, "/f",
       "zone root is not granted to this caller for reading",
       "zone root is not granted to this caller for writing"},
      {"a zone mount's own letters", G{{"root", "rw"}, {"team", "r"}}, "/team/f", "",
       "zone team is granted to this caller as 'r', which does not allow writing"},
      {"the zone's only grant", G{{"team", "w"}}, "/team/f",
       "zone team is granted to this caller as 'w', which does not allow reading", ""},
      {"two grants of one zone add up", G{{"root", "r"}, {"root", "w"}}, "/f", "", ""},
      {"no mount at all belongs to root", G{{"root", "r"}}, "/nowhere", "",
       "zone root is granted to this caller as 'r', which does not allow writing"},
      {"system paths stay open", G{{"other", "rw"}}, "/__sys__/x", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto ctx = key(c.grants);
    // Append is expected to follow the write column, so a key with "r" alone may not append
    // either.
    for (auto [access, want] : {std::pair{Access::Read, c.read}, std::pair{Access::Write, c.write},
                                std::pair{Access::Append, c.write}}) {
      auto r = k->check_permission(c.path, access, ctx);
      if (want.empty()) {
        EXPECT_TRUE(r.has_value()) << r.error().to_string();
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), KernelError::permission_denied(want));
      }
    }
  }
  // An admin key and a caller without grants (no key) are not bound by letters.
  auto admin = key({{"root", "r"}});
  admin.is_admin = true;
  EXPECT_TRUE(k->check_permission("/f", Access::Write, admin));
  EXPECT_TRUE(k->check_permission("/f", Access::Write, user()));
}

// A zone this node was removed from refuses every caller on its paths, system ones included;
// while no zone may refuse, nothing is asked.
TEST_F(HookTest, AZoneThisNodeNoLongerServesRefusesEveryCaller) {
  k->router()->add_federation_mount("/team", "root", nullptr, "team", false);
  k->router()->add_federation_mount("/other", "root", nullptr, "other", false);
  bool any = false;
  std::vector<std::string> asked;
  // A pair of callbacks: the first is a cheap gate that says whether any zone may refuse at
  // present, the second judges one zone.
  k->set_zone_served_check(Kernel::ZoneServedCheck{
      [&any] { return any; },
      [&asked](std::string_view zone) -> std::optional<std::string> {
        asked.push_back(std::string(zone));
        if (zone != "team") return std::nullopt;
        return "node 1 was removed from zone 'team' and no longer serves it";
      }});
  const std::string refusal = "node 1 was removed from zone 'team' and no longer serves it";
  // Allowed although the second callback would refuse "team", because the gate still answers false
  // and the second one is not reached.
  EXPECT_TRUE(k->check_permission("/team/f", Access::Read, user()));
  EXPECT_TRUE(asked.empty());
  any = true;
  struct Case {
    const char* what;
    OperationContext ctx;
    const char* path;
    bool refused;
    std::vector<std::string> asked;  // the zones each call asks about
  };
  const std::vector<Case> cases{
      {"user", user(), "/team/f", true, {"team"}},
      {"system caller", user("u", false, true), "//team/./a", true, {"team"}},
      {"another zone", user(), "/other/f", false, {"other"}},
      {"outside any zone mount", user(), "/f", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto access : {Access::Read, Access::Write}) {
      asked.clear();
      auto r = k->check_permission(c.path, access, c.ctx);
      EXPECT_EQ(!r.has_value(), c.refused);
      if (!r) {
        // Reported as a backend error and not as PermissionDenied, since the reason lies with this
        // node and not with the caller.
        EXPECT_EQ(r.error(), KernelError::backend(refusal));
      }
      EXPECT_EQ(asked, c.asked);
    }
    asked.clear();
    auto read = k->sys_read_one(c.path, c.ctx, true, 0, 0);
    if (c.refused) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), KernelError::backend(refusal));
    } else {
      // Nothing there to read: the read goes on to find so, and is not refused on the way.
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind(), KernelError::Kind::FileNotFound) << read.error().to_string();
    }
    EXPECT_EQ(asked, c.asked);
  }
}

TEST_F(HookTest, HookOnlyEnlisting) {
  // The fixture has enlisted "svc" already; enlisting a hook-only name again succeeds and gives
  // the same name.
  EXPECT_EQ(**k->enlist_hook_only_service("svc"), "svc");
  k->services()->put("agentd", ServiceEntry{ServiceKind::Managed, nullptr, {}});
  k->services()->put("plug", ServiceEntry{ServiceKind::Native, nullptr, {}});
  EXPECT_EQ(k->enlist_hook_only_service("agentd").error(),
            "services: agentd already registered as Managed (cannot re-enlist as hook-only)");
  EXPECT_EQ(k->enlist_hook_only_service("plug").error(),
            "services: plug already registered as Native (cannot re-enlist as hook-only)");
  // Each name appears once, in order of arrival: neither the repeated enlisting nor the two
  // refused ones left an entry behind.
  EXPECT_EQ(k->services()->names_in_order(), (std::vector<std::string>{"svc", "agentd", "plug"}));
}

// ---- observers and watches -------------------------------------------------------------------

class CountingObserver : public MutationObserver {
 public:
  void on_mutation(const FileEvent& e) override {
    // Recorded before the action runs, so an observer that throws still shows what it was given.
    kinds.push_back(e.kind);
    if (action) action(e);
  }
  std::vector<FileEventKind> kinds;
  std::function<void(const FileEvent&)> action;
};

TEST(Events, EventStampAndId) {
  auto e = FileEvent::make(FileEventKind::FileWrite, "/p");
  EXPECT_TRUE(std::regex_match(e.timestamp,
                               std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}\+00:00)")))
      << e.timestamp;
  ASSERT_EQ(e.event_id.size(), 36u);
  // In the 8-4-4-4-12 layout of a UUID, index 14 is the first digit of the third group (8 + 1 + 4
  // + 1), which holds the version.
  EXPECT_EQ(e.event_id[14], '4');
  EXPECT_NE(FileEvent::make(FileEventKind::FileWrite, "/p").event_id, e.event_id);
  auto ctx = OperationContext::make("", "z1", false, "ag", false);
  e.stamp_caller(ctx);
  EXPECT_EQ(e.zone_id, "z1");
  // An empty user id in the caller is stamped as "no user", not as an empty string.
  EXPECT_FALSE(e.user_id.has_value());
  EXPECT_EQ(e.agent_id, "ag");
  EXPECT_EQ(event_kind_name(FileEventKind::RemoteFetch), "RemoteFetch");
}

TEST(Events, MasksThrowingObserversAndReentry) {
  auto k = Kernel::create();
  auto fetches = std::make_shared<CountingObserver>();
  auto thrower = std::make_shared<CountingObserver>();
  thrower->action = [](const FileEvent&) { throw std::runtime_error("observer failed"); };
  auto all = std::make_shared<CountingObserver>();
  // An observer may call back into the kernel: register another observer, emit an event.
  all->action = [&](const FileEvent& e) {
    // The guard ends the recursion: the nested emit_rmdir brings a DirDelete back to this
    // observer, which then does nothing more.
    if (e.kind == FileEventKind::DirCreate) {
      k->register_observer(std::make_shared<CountingObserver>(), "late", ~0u);
      k->emit_rmdir(e.path, user());
    }
  };
  // The mask selects event kinds by bit. 1024 lets RemoteFetch through but neither DirCreate nor
  // DirDelete, while ~0u has every bit set.
  k->register_observer(fetches, "transport_observer", 1024);
  k->register_observer(thrower, "thrower", ~0u);
  k->register_observer(all, "all", ~0u);
  k->emit_mkdir("/d", user());
  k->dispatch_observers(FileEvent::make(FileEventKind::RemoteFetch, "/r"));
  EXPECT_EQ(fetches->kinds, std::vector<FileEventKind>{FileEventKind::RemoteFetch});
  // DirDelete comes before RemoteFetch because it is emitted from inside the handling of
  // DirCreate, before emit_mkdir returns. That all three arrive shows that the observer that
  // throws does not cut off the others.
  EXPECT_EQ(all->kinds, (std::vector<FileEventKind>{FileEventKind::DirCreate,
                                                    FileEventKind::DirDelete,
                                                    FileEventKind::RemoteFetch}));
}

class WatchTest : public ::testing::Test {
 protected:
  // Starts a watch on another thread and waits (bounded) until it is registered.
  std::future<std::expected<std::optional<FileEvent>, KernelError>> watch(std::string pattern,
                                                                         std::size_t before) {
    // The pattern is captured by value because the watch outlives this function. A future from
    // std::async waits for its task when destroyed, so a watch that nobody wakes holds the test
    // until its 30000 ms limit runs out.
    auto f = std::async(std::launch::async, [this, pattern] {
      return k->sys_watch(pattern, 30000, user());
    });
    // `before` is the number of watches already open. Without this wait the caller could emit its
    // event before the watch exists, and the event would be lost.
    EXPECT_TRUE(eventually([&] { return k->file_watches()->watch_count() > before; }));
    return f;
  }
  std::shared_ptr<Kernel> k = Kernel::create();
};

TEST_F(WatchTest, WakesOnMatchingEventAndTimesOut) {
  auto w = watch("/data/*", 0);
  k->emit_mkdir("/elsewhere", user());
  k->emit_mkdir("/data/a/b", user());  // `*` crosses "/"
  ASSERT_EQ(w.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto got = w.get();
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->path, "/data/a/b");
  // A watch serves one event and is then taken off the list.
  EXPECT_EQ(k->file_watches()->watch_count(), 0u);

  // With a limit of 0 and no event, the watch succeeds without a value; running out of time is not
  // an error.
  auto none = k->sys_watch("/data/*", 0, user());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(k->sys_watch("/q", 5, user())->has_value());
}

TEST_F(WatchTest, RenameWakesTheSourceWatchAndCopiesGoToEveryWatch) {
  // All three watches stay open side by side, so the count to exceed goes up by one each time.
  auto src = watch("/a", 0);
  auto dst = watch("/b", 1);
  auto twin = watch("/a", 2);
  k->emit_rename("/a", "/b", user());
  for (auto* f : {&src, &twin}) {
    ASSERT_EQ(f->wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto e = f->get();
    EXPECT_EQ((*e)->kind, FileEventKind::FileRename);
    EXPECT_EQ((*e)->new_path, "/b");
  }
  // A wait of zero only polls. The mkdir below then proves that this watch was still open, and
  // DirCreate as its first event proves that the rename passed it by.
  EXPECT_EQ(dst.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  k->emit_mkdir("/b", user());
  EXPECT_EQ((*dst.get())->kind, FileEventKind::DirCreate);
}

TEST_F(WatchTest, ThrowingObserverStillReachesWatches) {
  auto thrower = std::make_shared<CountingObserver>();
  // An int and not a std::exception, so a handler that catches only std::exception would let it
  // through.
  thrower->action = [](const FileEvent&) { throw 42; };
  k->register_observer(thrower, "thrower", ~0u);
  auto w = watch("/t", 0);
  FileMetadata removed;
  // The removed row's size has to turn up in the event, which shows that emit_unlink describes the
  // row that was deleted.
  removed.size = 7;
  k->emit_unlink("/t", removed, user());
  auto e = w.get();
  ASSERT_TRUE(e.has_value() && e->has_value());
  EXPECT_EQ((*e)->size, 7u);
  EXPECT_EQ(thrower->kinds.size(), 1u);
}

TEST_F(WatchTest, InvalidPatternWatchesTheLiteralPath) {
  auto w = watch("/x/[ab", 0);
  // The bracket in the pattern is not closed. If it were taken as a set of a and b, this event
  // would match first and the path below would be "/x/a".
  k->emit_mkdir("/x/a", user());
  k->emit_mkdir("/x/[ab", user());
  auto e = w.get();
  EXPECT_EQ((*e)->path, "/x/[ab");
}

TEST_F(WatchTest, WatchNeedsReadAccess) {
  class DenyAll : public PermissionProvider {
   public:
    std::expected<void, KernelError> check(std::string_view, Access,
                                           const OperationContext&) override {
      return std::unexpected(KernelError::permission_denied("nope"));
    }
  };
  k->set_permission_provider(std::make_shared<DenyAll>());
  EXPECT_EQ(k->sys_watch("/a", 0, user()).error(), KernelError::permission_denied("nope"));
  // System callers bypass the provider here as well, so the same watch goes through and ends
  // without an event.
  EXPECT_TRUE(k->sys_watch("/a", 0, user("u", false, true)).has_value());
}

// ---- views and locks -------------------------------------------------------------------------

std::vector<std::string> names(const std::vector<ViewEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(Views, LocksView) {
  auto k = Kernel::create();
  // An empty id asks for a new lock. The inner has_value() is the real check: the call can succeed
  // without granting a lock.
  for (const char* p : {"/a", "/ab", "/b/c"}) ASSERT_TRUE(k->sys_lock(p, "", 1, 60, "t")->has_value());
  EXPECT_EQ(names(*k->synthetic_readdir("/__sys__/locks")),
            (std::vector<std::string>{"/a", "/ab", "/b/c"}));
  // What follows the view's prefix filters by plain text, not by component: "/a" keeps both "/a"
  // and "/ab".
  EXPECT_EQ(names(*k->synthetic_readdir("/__sys__/locks/a")), (std::vector<std::string>{"/a", "/ab"}));
  // The view's own prefix is matched as a whole component, so "lockss" belongs to no view and
  // gives no listing at all, which differs from an empty one.
  EXPECT_FALSE(k->synthetic_readdir("/__sys__/lockss").has_value());
  auto views = k->synthetic_views().views();
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0]->prefix(), "/__sys__/locks");
  EXPECT_EQ(views[1]->prefix(), "/__sys__/zones");
  EXPECT_EQ(views[2]->prefix(), "/__sys__/auth/keys");
}

TEST(Views, ZonesView) {
  auto k = Kernel::create();
  // The view exists from the start; under the default coordinator it has no zones to list, so the
  // result is present but empty.
  EXPECT_TRUE(k->synthetic_readdir("/__sys__/zones")->empty());
  k->set_distributed_coordinator(std::make_shared<FakeCoordinator>(std::vector<std::string>{"root", "z1"}));
  auto listed = *k->synthetic_readdir("/__sys__/zones/");
  EXPECT_EQ(listed, (std::vector<ViewEntry>{{"root", true}, {"z1", true}}));
  // A zone's own entry lists nothing, even though it appears as a directory in the listing above.
  EXPECT_TRUE(k->synthetic_readdir("/__sys__/zones/z1")->empty());
  // A second view for the same prefix replaces the first and moves to the end.
  k->synthetic_views().register_view(std::make_shared<ZonesView>());
  auto views = k->synthetic_views().views();
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[2]->prefix(), "/__sys__/zones");
}

class MapKeyStore : public NoopAuthKeyStore {
 public:
  AuthResult<std::vector<std::pair<std::string, std::string>>> list() override {
    // Switched on part way through the test, to make a store that worked before start to fail.
    if (fail) return std::unexpected(AuthKeyStoreError{"raft down"});
    return std::vector<std::pair<std::string, std::string>>{
        {"key-a1", "secret"}, {"key-b1", "secret"}, {"key-a2", "secret"}};
  }
  bool fail = false;
};

TEST(Views, AuthKeysView) {
  auto k = Kernel::create();
  auto store = std::make_shared<MapKeyStore>();
  k->set_auth_key_store(store);
  EXPECT_EQ(names(*k->synthetic_readdir("/__sys__/auth/keys")),
            (std::vector<std::string>{"key-a1", "key-b1", "key-a2"}));
  // The rest of the path is a prefix of the key name, "key-a", and not a full name; the store's
  // order is kept.
  EXPECT_EQ(names(*k->synthetic_readdir("/__sys__/auth/keys/key-a")),
            (std::vector<std::string>{"key-a1", "key-a2"}));

  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto logger = std::make_shared<spdlog::logger>("views-test", sink);
  // The default logger is shared by the whole process, so it is saved here and put back before the
  // assertions on the log, where a failure would leave the test early.
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(logger);
  store->fail = true;
  EXPECT_TRUE(k->synthetic_readdir("/__sys__/auth/keys")->empty());
  EXPECT_TRUE(k->synthetic_readdir("/__sys__/auth/keys")->empty());
  spdlog::set_default_logger(previous);
  auto lines = sink->last_formatted();
  // Two failed listings give two lines: the warning is repeated for each read, while the reader
  // sees just an empty list.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("readdir /__sys__/auth/keys — auth key store unavailable; listing empty"),
            std::string::npos);
  EXPECT_NE(lines[0].find("auth key store unavailable: raft down"), std::string::npos);
}

TEST(AdvisoryLocks, LockRenewUnlock) {
  auto k = Kernel::create();
  auto id = k->sys_lock("/p", "", 1, 60, "me");
  ASSERT_TRUE(id.has_value() && id->has_value());
  EXPECT_TRUE(std::regex_match(**id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(*k->sys_lock("/p", **id, 1, 60, "me"), *id);       // renewal answers the same id
  // An id that does not hold the lock cannot renew it; the call succeeds but grants nothing.
  EXPECT_FALSE(k->sys_lock("/p", "not-held", 1, 60, "")->has_value());
  EXPECT_FALSE(k->sys_lock("/p/q", "", 1, 60, "")->has_value());  // ancestor is held

  // A release with the wrong id answers false and leaves the lock alone, as the later
  // get_lock_info confirms.
  EXPECT_FALSE(*k->sys_unlock("/p", "not-held", false, user()));
  auto forced = k->sys_unlock("/p", "", true, user());
  // Forcing needs an admin and is refused with an error, unlike the plain false above. For an
  // admin the id is not compared, so "whatever" will do.
  EXPECT_EQ(forced.error().kind(), KernelError::Kind::PermissionDenied);
  EXPECT_TRUE(k->lock_manager()->get_lock_info("/p").has_value());
  EXPECT_TRUE(*k->sys_unlock("/p", "whatever", true, user("admin", true)));
  EXPECT_FALSE(k->lock_manager()->get_lock_info("/p").has_value());

  // The forced release really freed the path: a new lock is granted, and its own id releases it
  // without force.
  auto again = k->sys_lock("/p", "", 2, 60, "");
  EXPECT_TRUE(*k->sys_unlock("/p", **again, false, user()));
}

TEST(InternalLocks, KernelWaitLimitComesFromItsOptions) {
  KernelOptions opts;
  opts.lock_wait_ms = 10;
  auto k = Kernel::create(opts);
  EXPECT_EQ(k->lock_wait_ms(), 10u);
  EXPECT_EQ(Kernel::create()->lock_wait_ms(), 5000u);
  auto& locks = *k->lock_manager();
  // Answers a handle to release later, or 0 if the lock was not obtained within the limit.
  auto writer = locks.blocking_acquire("/w/x", true, k->lock_wait_ms());
  ASSERT_NE(writer, 0u);
  // "/w" is blocked by a lock held below it, at "/w/x". Once that one is released, the same call
  // succeeds.
  EXPECT_EQ(locks.blocking_acquire("/w", true, k->lock_wait_ms()), 0u);  // gives up after 10 ms
  EXPECT_TRUE(locks.do_release(writer));
  EXPECT_NE(locks.blocking_acquire("/w", true, k->lock_wait_ms()), 0u);
}

TEST(AdvisoryLocks, InstalledTableErrorsAreWrapped) {
  class Down : public LocalLocks {
   public:
    // The base class needs a lock state to work on; a fresh one is enough, as both calls the test
    // makes are overridden.
    Down() : LocalLocks(std::make_shared<contracts::GuardedLockState>()) {}
    std::expected<bool, std::string> acquire(std::string_view, std::string_view, std::uint32_t,
                                             std::uint32_t, std::string_view) override {
      return std::unexpected("no quorum");
    }
    std::expected<bool, std::string> release(std::string_view, std::string_view) override {
      return std::unexpected("no quorum");
    }
  };
  auto k = Kernel::create();
  ASSERT_TRUE(k->lock_manager()->install_locks(std::make_shared<Down>()));
  // The table's plain text becomes an IOError that names the call and the path, for locking and
  // unlocking alike.
  EXPECT_EQ(k->sys_lock("/p", "", 1, 5, "").error(), KernelError::io("sys_lock(/p): no quorum"));
  EXPECT_EQ(k->sys_unlock("/p", "x", false, user()).error(),
            KernelError::io("sys_unlock(/p): no quorum"));
}

}  // namespace
}  // namespace torvi::kernel

namespace torvi::kernel {
namespace {

// Records what each permission check was asked, and refuses paths under its prefix.
class Recorder : public PermissionProvider {
 public:
  explicit Recorder(std::string refuse) : refuse_(std::move(refuse)) {}
  std::expected<void, KernelError> check(std::string_view path, Access access,
                                         const OperationContext&) override {
    // Recorded before the decision, so refused questions are listed as well.
    seen.emplace_back(std::string(path), access);
    // The test for an empty prefix is needed: every path starts with the empty string, so without
    // it a recorder made with "" would refuse everything instead of nothing.
    if (!refuse_.empty() && path.starts_with(refuse_)) {
      return std::unexpected(KernelError::permission_denied("refused " + std::string(path)));
    }
    return {};
  }
  std::vector<std::pair<std::string, Access>> seen;

 private:
  std::string refuse_;
};

TEST(KernelPermissions, StagesFollowTheProviderAndAppendsAreToldApart) {
  auto k = Kernel::create();
  auto provider = std::make_shared<Recorder>("/p/");
  auto stage = std::make_shared<Recorder>("/s/");
  k->set_permission_provider(provider);
  k->add_permission_stage(stage);
  // "/s2" does not start with "/s/", so the stage allows it and the append below gets through.
  ASSERT_TRUE(k->streams().create("/s2", 1024));
  struct Case {
    std::string path;
    bool allowed;
    std::size_t stage_calls;  // after this case
  };
  // The stage's count runs on through the table: 1 after "/free", still 1 after "/p/x", and 2
  // after "/s/x", which the provider lets pass and the stage refuses.
  const std::vector<Case> cases = {
      {"/free", true, 1},
      {"/p/x", false, 1},  // refused by the provider: the stage is not asked
      {"/s/x", false, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(k->check_permission(c.path, Access::Write, user()).has_value(), c.allowed) << c.path;
    EXPECT_EQ(stage->seen.size(), c.stage_calls) << c.path;
  }
  EXPECT_TRUE(k->check_permission("/s/x", Access::Write, user("u", false, true)));  // system
  // A write into an existing stream is an append; anywhere else a write.
  ASSERT_TRUE(k->apply_mutating_write_hooks("/s2", user(), "m"));
  ASSERT_TRUE(k->apply_mutating_write_hooks("/f", user(), "m"));
  // The last two questions put to the provider come from the two writes just above, in that order.
  EXPECT_EQ(provider->seen[provider->seen.size() - 2], (std::pair<std::string, Access>{"/s2", Access::Append}));
  EXPECT_EQ(provider->seen.back(), (std::pair<std::string, Access>{"/f", Access::Write}));
  EXPECT_TRUE(is_write(Access::Append));
  EXPECT_FALSE(is_write(Access::Read));
}

TEST(KernelServices, NativeCallsSeeTheirCaller) {
  class WhoAsks : public contracts::NativeService {
   public:
    std::string_view name() const override { return "who"; }
    std::expected<std::string, contracts::NativeCallError> dispatch(std::string_view,
                                                                    std::string_view) override {
      // The two entry points answer differently, so "alice" in the result proves that the kernel
      // used dispatch_as and passed the real caller on.
      return std::string("nobody");
    }
    std::expected<std::string, contracts::NativeCallError> dispatch_as(
        std::string_view, std::string_view, const OperationContext& caller) override {
      return caller.user_id;
    }
  };
  auto k = Kernel::create();
  ASSERT_TRUE(k->services()->register_service("who", std::make_shared<WhoAsks>(), {}));
  auto r = k->dispatch_native_call("who", "m", "", user("alice"));
  // Two layers: the call itself went through, and it produced an answer.
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, "alice");
}

}  // namespace
}  // namespace torvi::kernel
