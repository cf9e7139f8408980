// Batched reads and writes and the convenience calls.
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "kernel/core/lock.h"
#include "kernel/core/pipe.h"
#include "kernel/kernel/kernel_parts.h"
#include "kernel/kernel/syscall_testutil.h"

namespace torvi::kernel {
namespace {

using testing::MountedKernel;

class Counter : public MutationObserver {
 public:
  void on_mutation(const FileEvent&) override { ++events; }
  std::atomic<int> events{0};
};

// A backend that counts reads and how many run at once.
class CountingBackend : public testing::TempDirBackend {
 public:
  using TempDirBackend::TempDirBackend;
  ObjectResult<std::string> read_content(std::string_view key,
                                         const contracts::OperationContext& ctx) override {
    int now = ++inflight;
    int seen = max_inflight.load();
    while (now > seen && !max_inflight.compare_exchange_weak(seen, now)) {
    }
    auto r = TempDirBackend::read_content(key, ctx);
    --inflight;
    ++reads;
    // The client goes away while the walk is under way.
    if (cancel_on_read) ctx.cancel.raise();
    return r;
  }
  std::atomic<int> inflight{0}, max_inflight{0}, reads{0};
  std::atomic<bool> cancel_on_read{false};
};

// A store through which the client goes away: at the Nth look-up, or while listing.
class CancellingStore : public testing::FlakyMetaStore {
 public:
  MetaResult<std::optional<FileMetadata>> get(std::string_view path) override {
    ++gets;
    if (gets_left > 0 && --gets_left == 0) flag.raise();
    return FlakyMetaStore::get(path);
  }
  MetaResult<std::vector<FileMetadata>> list(std::string_view prefix) override {
    if (raise_on_list) flag.raise();
    return FlakyMetaStore::list(prefix);
  }
  contracts::CancelFlag flag;
  std::atomic<int> gets{0}, gets_left{0};
  std::atomic<bool> raise_on_list{false};
};

struct BatchKernel {
  explicit BatchKernel(KernelOptions opts = {}) {
    opts.open_metastore = [s = store](const std::filesystem::path&)
        -> std::expected<std::shared_ptr<MetaStore>, std::string> { return s; };
    kernel = Kernel::create(opts);
    SetattrRequest r;
    r.path = "/";
    r.entry_type = DT_MOUNT;
    r.zone_id = "root";
    r.backend = backend;
    if (!kernel->sys_setattr(r)) std::abort();
  }
  void put_file(const std::string& path, std::string_view bytes) {
    ASSERT_TRUE(kernel->sys_write_one(path, ctx, bytes, 0, true).has_value());
    (void)kernel->file_handles().take(path);  // reads go to the backend
  }
  testing::TempDir dir;
  std::shared_ptr<CancellingStore> store = std::make_shared<CancellingStore>();
  std::shared_ptr<CountingBackend> backend = std::make_shared<CountingBackend>(dir.path());
  std::shared_ptr<Kernel> kernel;
  contracts::OperationContext ctx = testing::user_ctx();
};

BatchReadItem item(std::string path, std::uint64_t offset = 0,
                   std::optional<std::uint64_t> length = std::nullopt) {
  return BatchReadItem{std::move(path), offset, length, 5000};
}

TEST(SysBatchRead, RangesGroupsAndSpecialRows) {
  BatchKernel b;
  auto& k = *b.kernel;
  b.put_file("/f", "0123456789");
  ASSERT_TRUE(k.sys_mkdir("/d", b.ctx, false, false).has_value());
  ASSERT_TRUE(k.create_pipe("/p", 16).has_value());
  EXPECT_TRUE(k.sys_read({}, b.ctx).empty());

  auto one = k.sys_read({item("/f", 3, 2)}, b.ctx);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]->content, "0123456789");  // a single item is a plain read

  b.backend->reads = 0;
  auto out = k.sys_read({item("/f", 2, 5), item("/f", 2, 5), item("/f", 20), item("/f", 7),
                         item("/d", 0, 0), item("/p")},
                        b.ctx);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0]->content, "23456");
  EXPECT_EQ(out[1]->content, "23456");
  EXPECT_EQ(out[2]->content, "");
  EXPECT_EQ(out[3]->content, "789");
  EXPECT_EQ(b.backend->reads.load(), 1);  // one read for the shared content
  EXPECT_EQ(out[4]->content, "");
  EXPECT_EQ(out[4]->entry_type, DT_DIR);
  EXPECT_EQ(out[5].error(), KernelError::io("batch read does not support pipes/streams: /p"));
  auto missing = k.sys_read({item("/missing"), item("/../x")}, b.ctx);
  EXPECT_EQ(missing[0].error(), KernelError::not_found("/missing"));
  EXPECT_EQ(missing[1].error().kind(), KernelError::Kind::InvalidPath);
}

TEST(SysBatchRead, ByteBudget) {
  KernelOptions opts;
  opts.read_byte_cap = 35;
  BatchKernel b(opts);
  auto& k = *b.kernel;
  b.put_file("/ten", std::string(10, 'a'));
  b.put_file("/twenty", std::string(20, 'b'));
  b.put_file("/thirty", std::string(30, 'c'));
  // A second row naming /ten's content with a larger declared size: charged as the larger only.
  auto shared = **b.store->get("/ten");
  shared.size = 30;
  ASSERT_TRUE(b.store->put("/alias", shared).has_value());
  SetattrRequest link;
  link.path = "/link";
  link.entry_type = DT_LINK;
  link.link_target = "/ten";
  ASSERT_TRUE(k.sys_setattr(link).has_value());
  std::ofstream(b.dir.path() / "loose") << "x";

  auto shared_ok = k.sys_read({item("/ten"), item("/alias")}, b.ctx);
  EXPECT_TRUE(shared_ok[0].has_value());
  EXPECT_TRUE(shared_ok[1].has_value()) << shared_ok[1].error().to_string();

  auto out = k.sys_read({item("/ten"), item("/link"), item("/loose"), item("/twenty"),
                         item("/thirty"), item("/ten")},
                        b.ctx);
  EXPECT_EQ(out[0]->content->size(), 10u);
  EXPECT_EQ(out[1].error(),
            KernelError::io("sys_read cannot pre-bound DT_LINK target size (cap=35 bytes)"));
  EXPECT_EQ(out[2].error(),
            KernelError::io("sys_read cannot bound metadata-less path under cap (cap=35 bytes)"));
  EXPECT_EQ(out[3]->content->size(), 20u);
  EXPECT_EQ(out[4].error(), KernelError::io("sys_read declared aggregate 60 bytes exceeds 35 bytes cap"));
  EXPECT_EQ(out[5].error(), KernelError::io("sys_read declared aggregate 60 bytes exceeds 35 bytes cap"));
}

TEST(SysBatchRead, ParallelChunksBoundedByFanout) {
  KernelOptions opts;
  opts.read_fanout = 4;
  BatchKernel b(opts);
  std::vector<BatchReadItem> items;
  for (int i = 0; i < 64; ++i) {
    auto p = "/f" + std::to_string(i);
    b.put_file(p, "content-" + std::to_string(i));
    items.push_back(item(p));
  }
  auto out = b.kernel->sys_read(items, b.ctx);
  ASSERT_EQ(out.size(), 64u);
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(out[i].has_value()) << i;
    EXPECT_EQ(out[i]->content, "content-" + std::to_string(i));
  }
  EXPECT_LE(b.backend->max_inflight.load(), 4);
}

// A cancelled call stops its walk: items not yet begun answer the cancellation, and the listing
// of a cancelled readdir ends where the flag was seen.
TEST(CancelledWalks, StopAtTheNextItem) {
  const struct {
    const char* name;
    bool raised_before;  // else the first read raises it
    int reads;           // backend reads that ran
    int answered;        // items with content
  } cases[] = {
      {"cancelled before the call", true, 0, 0},
      {"cancelled during the first read", false, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KernelOptions opts;
    opts.read_fanout = 1;  // one chunk: items run in order
    BatchKernel b(opts);
    std::vector<BatchReadItem> items;
    for (int i = 0; i < 8; ++i) {
      auto p = "/c" + std::to_string(i);
      b.put_file(p, "content-" + std::to_string(i));
      items.push_back(item(p));
    }
    b.backend->reads = 0;
    auto ctx = b.ctx;
    ctx.cancel = contracts::CancelFlag::make();
    if (c.raised_before) ctx.cancel.raise();
    b.backend->cancel_on_read = !c.raised_before;
    auto out = b.kernel->sys_read(items, ctx);
    ASSERT_EQ(out.size(), items.size());
    int answered = 0;
    for (const auto& o : out) {
      if (o) {
        ++answered;
        continue;
      }
      EXPECT_EQ(o.error().kind(), KernelError::Kind::IOError);
      EXPECT_EQ(o.error().message(), "call cancelled by the client");
    }
    EXPECT_EQ(answered, c.answered);
    EXPECT_EQ(b.backend->reads.load(), c.reads);
    // Uncancelled, the same batch reads everything: the flag, not the batch, stopped it.
    b.backend->cancel_on_read = false;
    auto fresh = b.kernel->sys_read(items, b.ctx);
    for (const auto& o : fresh) EXPECT_TRUE(o.has_value());
  }
}

TEST(CancelledWalks, RecursiveReaddirStopsListing) {
  BatchKernel b;
  // Host files without rows: only the backend listing can name them.
  for (int i = 0; i < 5; ++i) std::ofstream(b.dir.path() / ("h" + std::to_string(i))) << "x";
  ReaddirOptions live;
  live.recursive = true;
  live.cancel = contracts::CancelFlag::make();
  EXPECT_EQ(b.kernel->sys_readdir("/", "root", true, live).size(), 5u);
  ReaddirOptions gone = live;
  gone.cancel = contracts::CancelFlag::make();
  gone.cancel.raise();
  EXPECT_TRUE(b.kernel->sys_readdir("/", "root", true, gone).empty());
}

// Mkdir with parents and a recursive Delete stop when their caller has gone, before they change
// anything; the same calls uncancelled do their work.
TEST(CancelledWalks, MkdirAndRecursiveDeleteStopBeforeAnyChange) {
  const struct {
    const char* name;
    bool mkdir;         // else a recursive delete of "/a"
    bool raised_before;
    int raise_at_get;   // the look-up during which the client goes away (0: none)
    bool raise_on_list;
  } cases[] = {
      {"mkdir, cancelled before the call", true, true, 0, false},
      {"mkdir, cancelled on the walk up the missing parents", true, false, 8, false},
      {"delete, cancelled before the call", false, true, 0, false},
      {"delete, cancelled while the tree is listed", false, false, 0, true},
  };
  std::string deep = "/a";
  for (int i = 0; i < 40; ++i) deep += "/d" + std::to_string(i);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatchKernel b;
    if (!c.mkdir) {
      ASSERT_TRUE(b.kernel->sys_mkdir(deep, b.ctx, true, false).has_value());
      for (int i = 0; i < 5; ++i) b.put_file("/a/f" + std::to_string(i), "x");
    }
    const int batches = b.store->batches.load();
    auto ctx = b.ctx;
    ctx.cancel = contracts::CancelFlag::make();
    b.store->flag = ctx.cancel;
    if (c.raised_before) ctx.cancel.raise();
    b.store->gets = 0;
    b.store->gets_left = c.raise_at_get;
    b.store->raise_on_list = c.raise_on_list;
    if (c.mkdir) {
      auto r = b.kernel->sys_mkdir(deep, ctx, true, false);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), KernelError::cancelled());
      EXPECT_FALSE(b.store->get("/a")->has_value());
      EXPECT_FALSE(std::filesystem::exists(b.dir.path() / "a"));
      EXPECT_EQ(b.store->batches.load(), batches);
      // The walk up stopped at the flag instead of looking at every level.
      if (c.raise_at_get) {
        EXPECT_LE(b.store->gets.load(), c.raise_at_get + 1);
      }
    } else {
      auto r = b.kernel->sys_unlink("/a", ctx, true);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), KernelError::cancelled());
      EXPECT_TRUE(b.store->get("/a/f3")->has_value());
      EXPECT_TRUE(b.store->get(deep)->has_value());
      EXPECT_TRUE(std::filesystem::exists(b.dir.path() / "a" / "f3"));
    }
    b.store->gets_left = 0;
    b.store->raise_on_list = false;
    if (c.mkdir) {
      EXPECT_TRUE(b.kernel->sys_mkdir(deep, b.ctx, true, false).has_value());
      EXPECT_TRUE(b.store->get(deep)->has_value());
    } else {
      auto r = b.kernel->sys_unlink("/a", b.ctx, true);
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(r->success);
      EXPECT_FALSE(b.store->get("/a/f3")->has_value());
      EXPECT_FALSE(std::filesystem::exists(b.dir.path() / "a"));
    }
  }
}

TEST(SysBatchWrite, WritesUnderLocksAndBatchPut) {
  BatchKernel b;
  auto& k = *b.kernel;
  auto counter = std::make_shared<Counter>();
  k.register_observer(counter, "c", 1);
  EXPECT_TRUE(k.sys_write({}, b.ctx).empty());

  auto out = k.sys_write({{"/a", "alpha", 0}, {"/b", "beta", 0}}, b.ctx);
  ASSERT_EQ(out.size(), 2u);
  for (auto& o : out) {
    ASSERT_TRUE(o.has_value());
    EXPECT_TRUE(o->written);
    EXPECT_EQ(o->version, 1u);
    EXPECT_EQ(o->gen, 1u);
  }
  auto row = **b.store->get("/a");
  EXPECT_FALSE(row.created_at_ms.has_value());
  EXPECT_FALSE(row.modified_at_ms.has_value());
  EXPECT_EQ(counter->events.load(), 2);
  EXPECT_EQ(k.sys_read_one("/b", b.ctx, true, 0, 0)->content, "beta");

  // A non-zero offset writes into the stored content.
  auto off = k.sys_write({{"/a", "LP", 1}, {"/new", "x", 4}}, b.ctx);
  EXPECT_EQ(off[0]->version, 2u);
  EXPECT_EQ(k.sys_read_one("/a", b.ctx, true, 0, 0)->content, "aLPha");
  EXPECT_EQ(off[1].error(), KernelError::not_found("/new"));

  auto bad = k.sys_write({{"/x", "1", 0}, {"/y", "2", 0}, {"y", "3", 0}}, b.ctx);
  ASSERT_EQ(bad.size(), 3u);
  EXPECT_EQ(bad[0].error(), KernelError::invalid_path("/x"));
  EXPECT_EQ(bad[2].error(), KernelError::invalid_path("y"));
  EXPECT_FALSE(b.store->get("/x")->has_value());
}

TEST(SysBatchWrite, PerItemFailures) {
  KernelOptions opts;
  opts.lock_wait_ms = 5;
  BatchKernel b(opts);
  auto& k = *b.kernel;
  std::filesystem::create_directories(b.dir.path() / "blocked");  // a directory at the key
  auto out = k.sys_write({{"/ok1", "1", 0}, {"/blocked", "2", 0}, {"/ok2", "3", 0}}, b.ctx);
  EXPECT_TRUE(out[0]->written);
  EXPECT_EQ(*out[1], SysWriteResult{});
  EXPECT_TRUE(out[2]->written);

  // Equal paths: the later one waits for the earlier one's lock and stores nothing.
  auto same = k.sys_write({{"/s", "first", 0}, {"/s", "second", 0}}, b.ctx);
  EXPECT_TRUE(same[0]->written);
  EXPECT_FALSE(same[1]->written);
  EXPECT_EQ(k.sys_read_one("/s", b.ctx, true, 0, 0)->content, "first");

  // A store that refuses the batch put: written false, nothing announced.
  auto counter = std::make_shared<Counter>();
  k.register_observer(counter, "c", 1);
  b.store->fail_put = true;
  auto refused = k.sys_write({{"/r1", "1", 0}, {"/r2", "2", 0}}, b.ctx);
  EXPECT_FALSE(refused[0]->written);
  EXPECT_FALSE(refused[1]->written);
  EXPECT_EQ(counter->events.load(), 0);
}

// Links, pipes and streams keep their rows: a batch refuses to turn them into files.
TEST(SysBatchWrite, SpecialRowsAreRefusedPerItem) {
  BatchKernel b;
  auto& k = *b.kernel;
  ASSERT_TRUE(k.create_pipe("/p", 16).has_value());
  SetattrRequest link;
  link.path = "/l";
  link.entry_type = DT_LINK;
  link.link_target = "/t";
  ASSERT_TRUE(k.sys_setattr(link).has_value());
  auto out = k.sys_write({{"/p", "x", 0}, {"/l", "y", 0}, {"/plain", "z", 0}}, b.ctx);
  EXPECT_EQ(out[0].error().kind(), KernelError::Kind::IOError);
  EXPECT_EQ(out[1].error().kind(), KernelError::Kind::IOError);
  EXPECT_TRUE(out[2]->written);
  EXPECT_EQ((*b.store->get("/p"))->entry_type, DT_PIPE);
  EXPECT_EQ((*b.store->get("/l"))->entry_type, DT_LINK);
  EXPECT_FALSE(std::filesystem::exists(b.dir.path() / "p"));
}

TEST(Convenience, StatBatchAndXattrs) {
  MountedKernel m;
  auto& k = *m.kernel;
  EXPECT_TRUE(k.stat_batch({}, "root").empty());
  ASSERT_TRUE(k.sys_write_one("/f", m.ctx, "abc", 0, true).has_value());
  std::ofstream(m.dir.path() / "hostonly") << "12";
  SetattrRequest s;
  s.path = "/s";
  s.entry_type = DT_STREAM;
  s.capacity = 512;
  ASSERT_TRUE(k.sys_setattr(s).has_value());
  ASSERT_TRUE(k.sys_write_one("/s", m.ctx, "entry", 0, true).has_value());

  auto st = k.stat_batch({"/f", "/hostonly", "/none", "/s"}, "root");
  ASSERT_EQ(st.size(), 4u);
  EXPECT_EQ(st[0]->size, 3u);
  EXPECT_EQ(st[1]->size, 2u);
  EXPECT_FALSE(st[2].has_value());
  EXPECT_EQ(st[3]->size, 512u);  // the row's size, not the tail
  EXPECT_NE(k.sys_stat("/s", "root")->size, 512u);

  m.store->fail_get = true;
  auto fallback = k.stat_batch({"/f", "/hostonly"}, "root");
  EXPECT_EQ(fallback[0], k.sys_stat("/f", "root"));
  EXPECT_EQ(fallback[1], k.sys_stat("/hostonly", "root"));
  m.store->fail_get = false;

  // The checked form keeps a failure to answer apart from a path that is not there.
  struct Case {
    bool fail_get;
    bool fail_stat;
    std::string path;
    std::optional<KernelError::Kind> error;  // none: an answer
    bool found;
  };
  const std::vector<Case> cases = {
      {false, false, "/f", std::nullopt, true},
      {false, false, "/none", std::nullopt, false},
      {false, false, "relative", KernelError::Kind::InvalidPath, false},
      {true, false, "/f", KernelError::Kind::IOError, false},
      {false, true, "/hostonly", KernelError::Kind::IOError, false},
      {false, true, "/f", std::nullopt, true},  // the row answers before the backend is asked
  };
  for (const auto& c : cases) {
    m.store->fail_get = c.fail_get;
    m.backend->fail_stat = c.fail_stat;
    auto got = k.stat_batch_checked({c.path, "/none"}, "root");
    ASSERT_EQ(got.size(), 2u);
    if (c.error) {
      ASSERT_FALSE(got[0].has_value()) << c.path;
      EXPECT_EQ(got[0].error().kind(), *c.error) << c.path << ": " << got[0].error().to_string();
    } else {
      ASSERT_TRUE(got[0].has_value()) << c.path << ": " << got[0].error().to_string();
      EXPECT_EQ(got[0]->has_value(), c.found) << c.path;
    }
    // The lenient form answers every one of these as absent or found, never failing.
    EXPECT_EQ(k.stat_batch({c.path}, "root").size(), 1u);
  }
  m.store->fail_get = false;
  m.backend->fail_stat = false;

  ASSERT_TRUE(k.set_xattr("/f", "color", "blue").has_value());
  EXPECT_EQ(*k.get_xattr("/f", "color"), "blue");
  EXPECT_EQ(*k.get_xattr("/f", "size"), std::nullopt);
  auto bulk = k.get_xattr_bulk({"/f", "/g"}, "color");
  ASSERT_TRUE(bulk.has_value());
  EXPECT_EQ((*bulk)[0].second, "blue");
  EXPECT_EQ((*bulk)[1].second, std::nullopt);
}

TEST(Convenience, WriteCreatesARowOnlyWhereNoneIs) {
  MountedKernel m;
  auto& k = *m.kernel;
  auto w = k.write("/f", m.ctx, "data", 0);
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(w->written);

  // A mount without a backend can store nothing: the write fails, and no placeholder claims
  // a file that holds nothing.
  k.router()->add("/nb", "root", MountEntry{});
  auto nb = k.write("/nb/x", m.ctx, "data", 0);
  ASSERT_FALSE(nb.has_value());
  EXPECT_EQ(nb.error().kind(), KernelError::Kind::IOError);
  EXPECT_FALSE(m.store->get("/nb/x")->has_value());

  // A pipe that is not live stores nothing too, and its row stays a pipe.
  ASSERT_TRUE(m.store->put("/p", k.new_file_metadata("/p", "root", DT_PIPE, 8, std::nullopt, 0, 1,
                                                     std::nullopt, std::nullopt, std::nullopt))
                  .has_value());
  auto p = k.write("/p", m.ctx, "x", 0);
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->written);
  EXPECT_EQ((*m.store->get("/p"))->entry_type, DT_PIPE);

  // Nor does a write that timed out on its lock replace the file's row.
  KernelOptions opts;
  opts.lock_wait_ms = 5;
  MountedKernel slow(opts);
  ASSERT_TRUE(slow.kernel->sys_write_one("/f", slow.ctx, "v1", 0, true).has_value());
  auto before = **slow.store->get("/f");
  auto held = slow.kernel->lock_manager()->blocking_acquire("/f", false, 0);
  auto timed_out = slow.kernel->write("/f", slow.ctx, "v2", 0);
  EXPECT_FALSE(timed_out->written);
  EXPECT_EQ(**slow.store->get("/f"), before);
  slow.kernel->lock_manager()->do_release(held);
}

// Attributes belong to something: a missing path has none to set. A mount whose store keeps no
// per-file attributes (a replicated zone) says so by kind, not as a broken store.
TEST(Xattr, MissingPathAndAStoreWithoutAttributes) {
  MountedKernel m;
  auto& k = *m.kernel;
  auto missing = k.set_xattr("/missing", "color", "blue");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), KernelError::not_found("/missing"));
  EXPECT_EQ(*k.get_xattr("/missing", "color"), std::nullopt);

  class RowsOnly : public MemoryMetaStore {
   public:
    bool holds_file_metadata() const override { return false; }
  };
  k.router()->add_federation_mount("/z", "root", nullptr, "zone", false);
  auto rows = std::make_shared<RowsOnly>();
  k.router()->install_metastore(canonicalize_mount_path("/z", "root"), rows);
  ASSERT_TRUE(rows->put("/z/f", k.new_file_metadata("/z/f", "zone", DT_REG, 1, std::nullopt, 1, 1,
                                                    std::nullopt, std::nullopt, std::nullopt))
                  .has_value());
  const KernelError refused = KernelError::not_supported(
      "extended attributes are not supported on a replicated mount: /z/f");
  EXPECT_EQ(k.set_xattr("/z/f", "color", "blue").error(), refused);
  EXPECT_EQ(k.get_xattr("/z/f", "color").error(), refused);
  EXPECT_EQ(refused.to_string(),
            R"(NotSupported("extended attributes are not supported on a replicated mount: /z/f"))");
}

}  // namespace
}  // namespace torvi::kernel
