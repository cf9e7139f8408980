#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/core/lock.h"
#include "kernel/core/pipe.h"
#include "kernel/core/stream.h"
#include "kernel/hal/distributed_coordinator.h"
#include "kernel/kernel/kernel_parts.h"
#include "kernel/kernel/syscall_testutil.h"
#include "lib/rt/wait_here.h"
#include "lib/transport_primitives/peer_blob_client.h"

namespace torvi::kernel {
namespace {

using testing::MountedKernel;

class Recorder : public MutationObserver {
 public:
  void on_mutation(const FileEvent& e) override {
    std::lock_guard lock(mu);
    events.push_back(e);
  }
  std::vector<FileEvent> of(FileEventKind kind) {
    std::lock_guard lock(mu);
    std::vector<FileEvent> out;
    for (auto& e : events) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  std::mutex mu;
  std::vector<FileEvent> events;
};

std::shared_ptr<Recorder> record(Kernel& k, std::uint32_t mask = 0xffffffff) {
  auto r = std::make_shared<Recorder>();
  k.register_observer(r, "recorder", mask);
  return r;
}

void write_host_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

TEST(SysWrite, WriteReadStatAndSecondVersion) {
  MountedKernel m;
  auto& k = *m.kernel;
  k.set_self_address("node-a:2126");
  auto events = record(k);

  auto w1 = k.sys_write_one("/docs/a.txt", m.ctx, "hello", 0, true);
  ASSERT_TRUE(w1.has_value()) << w1.error().to_string();
  EXPECT_TRUE(w1->written);
  EXPECT_TRUE(w1->created);
  EXPECT_EQ(w1->version, 1u);
  EXPECT_EQ(w1->gen, 1u);
  EXPECT_EQ(w1->size, 5u);
  EXPECT_EQ(w1->content_id, "docs/a.txt");
  EXPECT_FALSE(w1->old_size || w1->old_version || w1->old_content_id || w1->old_modified_at_ms);
  auto first_row = *m.store->get("/docs/a.txt");
  ASSERT_TRUE(first_row.has_value());
  EXPECT_EQ(first_row->last_writer_address, "node-a:2126");

  auto r = k.sys_read_one("/docs/a.txt", m.ctx, true, 0, 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->content, "hello");
  EXPECT_EQ(r->content_id, "docs/a.txt");
  EXPECT_EQ(r->gen, 1u);
  EXPECT_EQ(r->entry_type, DT_REG);
  EXPECT_FALSE(r->post_hook_needed);

  auto st = k.sys_stat("/docs/a.txt", "root");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->size, 5u);
  EXPECT_EQ(st->version, 1u);
  EXPECT_EQ(st->mode, 0644u);
  EXPECT_EQ(st->mime_type, "application/octet-stream");

  auto w2 = k.sys_write_one("/docs/a.txt", m.ctx, "hello, world", 0, true);
  ASSERT_TRUE(w2.has_value());
  EXPECT_FALSE(w2->created);
  EXPECT_EQ(w2->version, 2u);
  EXPECT_EQ(w2->gen, 2u);
  EXPECT_EQ(w2->old_version, 1u);
  EXPECT_EQ(w2->old_size, 5u);
  EXPECT_EQ(w2->old_content_id, "docs/a.txt");
  EXPECT_EQ(w2->old_modified_at_ms, first_row->modified_at_ms);
  auto second_row = *m.store->get("/docs/a.txt");
  EXPECT_EQ(second_row->created_at_ms, first_row->created_at_ms);
  EXPECT_EQ(k.sys_read_one("/docs/a.txt", m.ctx, true, 0, 0)->content, "hello, world");

  auto writes = events->of(FileEventKind::FileWrite);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_TRUE(writes[0].created);
  EXPECT_FALSE(writes[1].created);
  EXPECT_EQ(writes[1].old_content_id, "docs/a.txt");
  EXPECT_EQ(writes[1].version, 2u);
  EXPECT_EQ(writes[1].user_id, "alice");
}

// A write's event reaches whoever waits for it: an observer of writes, a watch, a counted
// watcher's caller and a watcher that counts nobody; with none of them, none is made.
TEST(SysWrite, TheEventReachesEveryKindOfListenerAndIsMadeForNobodyElse) {
  MountedKernel m;
  auto& k = *m.kernel;
  auto fetches = record(k, static_cast<std::uint32_t>(FileEventKind::RemoteFetch));
  EXPECT_FALSE(k.event_wanted(FileEventKind::FileWrite));
  EXPECT_TRUE(k.event_wanted(FileEventKind::RemoteFetch));

  // A watch, while it waits.
  auto watch = std::async(std::launch::async, [&] { return k.sys_watch("/w/*", 30000, m.ctx); });
  for (int i = 0; i < 3000 && k.file_watches()->watch_count() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(k.event_wanted(FileEventKind::FileWrite));
  ASSERT_TRUE(k.sys_write_one("/w/a", m.ctx, "abc", 0, true)->written);
  ASSERT_EQ(watch.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto seen = watch.get();
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ((*seen)->kind, FileEventKind::FileWrite);
  EXPECT_EQ((*seen)->path, "/w/a");
  EXPECT_EQ((*seen)->size, 3u);
  EXPECT_EQ((*seen)->version, 1u);
  EXPECT_TRUE((*seen)->created);
  EXPECT_EQ((*seen)->user_id, "alice");
  EXPECT_FALSE(k.event_wanted(FileEventKind::FileWrite));

  // A watcher that counts its callers gets the event only while one is counted.
  auto counted = std::make_shared<Recorder>();
  k.file_watches()->add_counted_tap(counted);
  ASSERT_TRUE(k.sys_write_one("/w/b", m.ctx, "b", 0, true)->written);
  EXPECT_TRUE(counted->of(FileEventKind::FileWrite).empty());
  k.file_watches()->listeners()->add();
  ASSERT_TRUE(k.sys_write_one("/w/c", m.ctx, "c", 0, true)->written);
  k.file_watches()->listeners()->remove();
  auto got = counted->of(FileEventKind::FileWrite);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/w/c");

  // An observer of writes, and a watcher that counts nobody, get every write.
  struct Case {
    const char* name;
    std::function<std::shared_ptr<Recorder>()> add;
  } cases[] = {
      {"observer of writes",
       [&] { return record(k, static_cast<std::uint32_t>(FileEventKind::FileWrite)); }},
      {"uncounted watcher",
       [&] {
         auto r = std::make_shared<Recorder>();
         k.file_watches()->add_tap(r);
         return r;
       }},
  };
  int n = 0;
  std::vector<std::shared_ptr<Recorder>> keep;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = keep.emplace_back(c.add());
    const std::string path = "/w/d" + std::to_string(n++);
    ASSERT_TRUE(k.sys_write_one(path, m.ctx, "dd", 0, true)->written);
    auto writes = r->of(FileEventKind::FileWrite);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].path, path);
    EXPECT_EQ(writes[0].size, 2u);
  }
  EXPECT_TRUE(fetches->of(FileEventKind::FileWrite).empty());
}

TEST(SysWrite, VersionWrapsAndGenerationSaturates) {
  MountedKernel m;
  ASSERT_TRUE(m.kernel->sys_write_one("/f", m.ctx, "x", 0, true).has_value());
  auto row = **m.store->get("/f");
  row.version = std::numeric_limits<std::uint32_t>::max();
  row.gen = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(m.store->put("/f", row).has_value());
  auto w = m.kernel->sys_write_one("/f", m.ctx, "y", 0, true);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->version, 0u);
  EXPECT_EQ(w->gen, std::numeric_limits<std::uint64_t>::max());
}

TEST(SysWrite, NoRouteAndOffsetWithoutRow) {
  auto k = Kernel::create();
  auto ctx = testing::user_ctx();
  // Nothing serves the path: nothing is written, and the caller is told so.
  auto w = k->sys_write_one("/nowhere", ctx, "x", 0, true);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), KernelError::not_found("/nowhere"));

  MountedKernel m;
  auto off = m.kernel->sys_write_one("/new", m.ctx, "x", 3, true);
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error(), KernelError::not_found("/new"));
}

// A mount with nowhere to keep content (no backend, no federation cache) refuses a write
// rather than answer success for bytes it dropped; no row claims content that is not there.
TEST(SysWrite, AMountWithoutContentStoreRefusesTheWrite) {
  MountedKernel m;
  auto& k = *m.kernel;
  k.router()->add("/bare", "root", MountEntry{});
  k.router()->add_federation_mount("/fed", "root", nullptr, "fz", false);
  for (const std::string path : {"/bare/f", "/fed/f"}) {
    auto w = k.sys_write_one(path, m.ctx, "lost?", 0, true);
    ASSERT_FALSE(w.has_value()) << path;
    EXPECT_EQ(w.error().kind(), KernelError::Kind::IOError) << path;
    EXPECT_EQ(w.error().message(), "write " + path + ": its mount has no backend to hold file content");
    auto convenience = k.write(path, m.ctx, "lost?", 0);
    ASSERT_FALSE(convenience.has_value()) << path;
    EXPECT_FALSE(m.store->get(path)->has_value()) << path;
  }
}

TEST(SysWrite, OffsetWriteGoesIntoTheStoredContent) {
  MountedKernel m;
  ASSERT_TRUE(m.kernel->sys_write_one("/f", m.ctx, "abcdef", 0, true).has_value());
  auto w = m.kernel->sys_write_one("/f", m.ctx, "XY", 2, true);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->version, 2u);
  EXPECT_EQ(m.kernel->sys_read_one("/f", m.ctx, true, 0, 0)->content, "abXYef");
}

// A row that cannot be recorded must not leave the backend holding content the row does not
// describe.
TEST(SysWrite, FailedRowPutRestoresPreviousContent) {
  MountedKernel m;
  auto& k = *m.kernel;
  auto events = record(k);
  ASSERT_TRUE(k.sys_write_one("/f", m.ctx, "old", 0, true).has_value());
  m.store->fail_put = true;
  auto w = k.sys_write_one("/f", m.ctx, "new", 0, true);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().to_string(),
            R"x(IOError("metastore_put(/f): IOError(\"injected put failure\")"))x");
  EXPECT_EQ(*m.backend->read_content("f", m.ctx), "old");
  EXPECT_EQ(k.file_handles().get("/f"), nullptr);
  m.store->fail_put = false;
  EXPECT_EQ(k.sys_read_one("/f", m.ctx, true, 0, 0)->content, "old");

  // A new path: the content it stored goes again.
  m.store->fail_put = true;
  ASSERT_FALSE(k.sys_write_one("/g", m.ctx, "new", 0, true).has_value());
  EXPECT_FALSE(std::filesystem::exists(m.dir.path() / "g"));
  EXPECT_EQ(events->of(FileEventKind::FileWrite).size(), 1u);
}

TEST(SysWrite, BackendFailureIsBackendError) {
  MountedKernel m;
  m.backend->fail_writes = true;
  auto w = m.kernel->sys_write_one("/f", m.ctx, "x", 0, true);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind(), KernelError::Kind::BackendError);
  EXPECT_FALSE(m.store->get("/f")->has_value());
}

struct LinkCase {
  const char* name;
  std::optional<std::string> target;  // absent: a DT_LINK row without target
  std::string message;
};

TEST(SysReadWrite, LinksFollowOneHop) {
  MountedKernel m;
  auto& k = *m.kernel;
  ASSERT_TRUE(k.sys_write_one("/real", m.ctx, "payload", 0, true).has_value());
  auto link = [&](std::string path, std::optional<std::string> target) {
    auto row = k.new_file_metadata(path, "root", DT_LINK, 0, std::nullopt, 0, 1, std::nullopt,
                                   std::nullopt, std::nullopt);
    row.link_target = std::move(target);
    ASSERT_TRUE(m.store->put(path, row).has_value());
  };
  link("/l1", "/real");
  link("/l2", "/l1");
  link("/self", "/self");
  link("/dangling", std::nullopt);

  EXPECT_EQ(k.sys_read_one("/l1", m.ctx, true, 0, 0)->content, "payload");
  auto w = k.sys_write_one("/l1", m.ctx, "via link", 0, true);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->content_id, "real");
  EXPECT_EQ(k.sys_read_one("/real", m.ctx, true, 0, 0)->content, "via link");

  const std::vector<LinkCase> refused = {
      {"chain", "/l2", "DT_LINK chain rejected (ELOOP) at /l1"},
      {"self", "/self", "DT_LINK self-loop at /self"},
      {"no target", "/dangling", "DT_LINK at /dangling has no link_target"},
  };
  for (const auto& c : refused) {
    auto r = k.sys_read_one(*c.target, m.ctx, true, 0, 0);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), KernelError::permission_denied(c.message)) << c.name;
    auto wr = k.sys_write_one(*c.target, m.ctx, "x", 0, true);
    ASSERT_FALSE(wr.has_value()) << c.name;
    EXPECT_EQ(wr.error(), KernelError::permission_denied(c.message)) << c.name;
  }
}

TEST(SysReadWrite, PipesAndStreamsThroughTheFileCalls) {
  MountedKernel m;
  auto& k = *m.kernel;
  auto events = record(k);
  ASSERT_TRUE(k.create_pipe("/p", 64).has_value());
  auto empty = k.sys_read_one("/p", m.ctx, true, 0, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->content.has_value());
  EXPECT_EQ(empty->entry_type, DT_PIPE);
  auto waited = k.sys_read_one("/p", m.ctx, true, 5, 0);
  ASSERT_TRUE(waited.has_value());
  EXPECT_FALSE(waited->content.has_value());

  auto pushed = k.sys_write_one("/p", m.ctx, "msg", 0, true);
  ASSERT_TRUE(pushed.has_value());
  EXPECT_TRUE(pushed->written);
  EXPECT_EQ(pushed->size, 3u);
  EXPECT_EQ(pushed->version, 0u);
  auto got = k.sys_read_one("/p", m.ctx, true, 0, 0);
  EXPECT_EQ(got->content, "msg");
  EXPECT_EQ(got->entry_type, DT_PIPE);

  // A pipe row whose pipe is not live: nothing stored, no error.
  ASSERT_TRUE(m.store->put("/dead", k.new_file_metadata("/dead", "root", DT_PIPE, 8, std::nullopt,
                                                         0, 1, std::nullopt, std::nullopt,
                                                         std::nullopt)).has_value());
  SysWriteResult not_open;
  not_open.not_applied = WriteNotApplied::PipeNotOpen;
  EXPECT_EQ(*k.sys_write_one("/dead", m.ctx, "x", 0, true), not_open);

  SetattrRequest s;
  s.path = "/s";
  s.entry_type = DT_STREAM;
  s.capacity = 4096;
  ASSERT_TRUE(k.sys_setattr(s).has_value());
  auto none = k.sys_read_one("/s", m.ctx, true, 0, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->content.has_value());
  EXPECT_FALSE(none->stream_next_offset.has_value());
  EXPECT_EQ(none->entry_type, DT_STREAM);
  auto a = k.sys_write_one("/s", m.ctx, "one", 0, true);
  auto b = k.sys_write_one("/s", m.ctx, "two", 0, true);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size, 0u);
  EXPECT_GT(b->size, 0u);
  EXPECT_FALSE(b->created);
  auto e0 = k.sys_read_one("/s", m.ctx, true, 0, 0);
  EXPECT_EQ(e0->content, "one");
  EXPECT_EQ(e0->stream_next_offset, b->size);
  auto e1 = k.sys_read_one("/s", m.ctx, true, 0, *e0->stream_next_offset);
  EXPECT_EQ(e1->content, "two");
  auto at = k.sys_stream_read_at("/s", b->size, 0, m.ctx);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->first, "two");
  EXPECT_TRUE(events->of(FileEventKind::FileWrite).empty());
  EXPECT_EQ((*m.store->get("/s"))->version, 1u);  // the stream's row is untouched
}

TEST(SysRead, ReadLockTimeout) {
  KernelOptions opts;
  opts.lock_wait_ms = 5;
  MountedKernel m(opts);
  auto& k = *m.kernel;
  ASSERT_TRUE(k.sys_write_one("/f", m.ctx, "x", 0, true).has_value());
  (void)k.file_handles().take("/f");
  auto held = k.lock_manager()->blocking_acquire("/", true, 0);
  ASSERT_NE(held, 0u);
  auto r = k.sys_read_one("/f", m.ctx, true, 0, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), KernelError::io("vfs read lock timeout: /f"));
  // A write waiting for the same lock stores nothing and says so without an error.
  SysWriteResult timed_out;
  timed_out.not_applied = WriteNotApplied::LockTimeout;
  EXPECT_EQ(*k.sys_write_one("/f", m.ctx, "y", 0, true), timed_out);
  k.lock_manager()->do_release(held);
  EXPECT_EQ(k.sys_read_one("/f", m.ctx, true, 0, 0)->content, "x");
}

// A thread that must not wait does not wait for a held path: the read is refused at once, for the
// server to serve it again where it may wait, and the lock holder is undisturbed.
TEST(SysRead, AHeldPathIsNotWaitedForWhereNoWaitIsAllowed) {
  KernelOptions opts;
  opts.lock_wait_ms = 200;
  MountedKernel m(opts);
  auto& k = *m.kernel;
  ASSERT_TRUE(k.sys_write_one("/d/f", m.ctx, "x", 0, true).has_value());
  (void)k.file_handles().take("/d/f");
  for (const char* held_path : {"/d/f", "/d"}) {  // the write's own lock, a directory change's
    SCOPED_TRACE(held_path);
    auto held = k.lock_manager()->blocking_acquire(held_path, true, 0);
    ASSERT_NE(held, 0u);
    {
      rt::NoWaitScope no_wait;
      auto r = k.sys_read_one("/d/f", m.ctx, true, 0, 0);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), KernelError::io("read of /d/f waits for its lock"));
      EXPECT_TRUE(rt::wait_refused());
    }
    k.lock_manager()->do_release(held);
    {
      // Free, the lock is taken without a wait: read there, nothing refused.
      rt::NoWaitScope no_wait;
      auto r = k.sys_read_one("/d/f", m.ctx, true, 0, 0);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(r->content, "x");
      EXPECT_FALSE(rt::wait_refused());
    }
  }
}

class FakePeer : public transport_primitives::PeerBlobClient {
 public:
  std::expected<std::string, std::string> fetch(std::string_view peer,
                                                std::string_view key) override {
    ++calls;
    last_peer = std::string(peer);
    last_key = std::string(key);
    if (on_fetch) on_fetch();
    if (fail) return std::unexpected(std::string("peer unreachable"));
    return std::string("remote");
  }
  void install_tls(std::string, std::optional<std::string>, std::optional<std::string>) override {}
  int calls = 0;
  bool fail = false;
  std::function<void()> on_fetch;
  std::string last_peer, last_key;
};

TEST(SysRead, RemoteFetchFromTheLastWriter) {
  MountedKernel m;
  auto& k = *m.kernel;
  k.set_self_address("self:1");
  auto peer = std::make_shared<FakePeer>();
  k.set_peer_client(peer);
  auto fetches = record(k, static_cast<std::uint32_t>(FileEventKind::RemoteFetch));
  auto row = k.new_file_metadata("/r", "root", DT_REG, 6, std::string("blob-7"), 3, 1,
                                 std::nullopt, std::nullopt, std::nullopt);
  row.last_writer_address = "other:2";
  ASSERT_TRUE(m.store->put("/r", row).has_value());

  auto r = k.sys_read_one("/r", m.ctx, true, 0, 0);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->content, "remote");
  EXPECT_EQ(r->gen, 3u);
  EXPECT_EQ(peer->last_peer, "other:2");
  EXPECT_EQ(peer->last_key, "blob-7");
  auto seen = fetches->events;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, FileEventKind::RemoteFetch);
  EXPECT_EQ(seen[0].origin, "other:2");
  EXPECT_EQ(seen[0].size, 6u);
  EXPECT_EQ(seen[0].content_id, "blob-7");
  EXPECT_FALSE(seen[0].zone_id.has_value());
  EXPECT_FALSE(std::filesystem::exists(m.dir.path() / "blob-7"));  // not kept locally

  ASSERT_TRUE(k.sys_read_one("/r", m.ctx, true, 0, 0).has_value());
  EXPECT_EQ(peer->calls, 2);

  peer->fail = true;
  auto failed = k.sys_read_one("/r", m.ctx, true, 0, 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), KernelError::io("peer unreachable"));

  row.last_writer_address = "self:1";
  ASSERT_TRUE(m.store->put("/r", row).has_value());
  auto mine = k.sys_read_one("/r", m.ctx, true, 0, 0);
  ASSERT_FALSE(mine.has_value());
  EXPECT_EQ(mine.error(), KernelError::not_found("/r"));
  EXPECT_EQ(peer->calls, 3);
}

// A kernel with the zone "shared" mounted at /z, whose rows name this node "self:1" or another
// writer; bytes of other writers come from a fake peer.
struct ZoneMountReader {
  explicit ZoneMountReader(KernelOptions opts = {}, std::shared_ptr<MemoryMetaStore> rows = nullptr)
      : m(std::move(opts)) {
    if (rows) zone = std::move(rows);
    k.set_self_address("self:1");
    k.set_peer_client(peer);
    MountEntry entry;
    entry.zone_id = "shared";
    entry.metastore = zone;
    k.router()->add("/z", "root", entry);
  }
  void put(const std::string& path, const std::string& content_id, const std::string& writer) {
    auto row = k.new_file_metadata(path, "shared", DT_REG, 6, content_id, 1, 1, std::nullopt,
                                   std::nullopt, std::nullopt);
    row.last_writer_address = writer;
    ASSERT_TRUE(zone->put(path, row).has_value());
  }
  MountedKernel m;
  Kernel& k = *m.kernel;
  std::shared_ptr<FakePeer> peer = std::make_shared<FakePeer>();
  std::shared_ptr<MemoryMetaStore> zone = std::make_shared<MemoryMetaStore>();
};

// A zone mount's content key is new for every write and names the same bytes whoever holds them,
// so bytes fetched under it are kept and answer later reads of any row naming that key, whichever
// writer the row records; anything else is fetched again.
TEST(SysRead, ZoneMountReadsKeepFetchedBytesByContentKey) {
  ZoneMountReader z;
  auto& [m, k, peer, zone] = z;
  const auto put = [&](const std::string& path, const std::string& content_id,
                       const std::string& writer) { z.put(path, content_id, writer); };
  const std::string key = "/z/.torvi-content/0b5d7a3e-6f1c-4d2a-9e8b-1c2d3e4f5a6b";
  struct Case {
    const char* name;
    std::string content_id;
    std::string writer;
    int fetches_for_two_reads;
  };
  const std::vector<Case> cases = {
      {"a content key is fetched once", key, "other:2", 1},
      {"the same key from another writer is the same bytes", key, "third:3", 0},
      {"a writer's name too long to look up on the stack is kept all the same",
       "/z/.torvi-content/1a2b3c4d-6f1c-4d2a-9e8b-1c2d3e4f5a6b", std::string(300, 'w') + ":4", 1},
      {"a key not made by a write is fetched every time", "/z/f", "other:2", 2},
      {"a content key with a bad id is fetched every time", "/z/.torvi-content/not-an-id", "other:2", 2},
      {"a stream's key is fetched every time", "/__wal_stream__/z/.torvi-content/0b5d7a3e-6f1c-4d2a-9e8b-1c2d3e4f5a6b",
       "other:2", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("/z/f", c.content_id, c.writer);
    const int before = peer->calls;
    for (int i = 0; i < 2; ++i) {
      auto r = k.sys_read_one("/z/f", m.ctx, true, 0, 0);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(r->content, "remote");
    }
    EXPECT_EQ(peer->calls - before, c.fetches_for_two_reads);
  }
  // A kept copy is served only through a row that names it: a row of the same path naming a
  // new key is fetched, and a failing writer fails the read.
  peer->fail = true;
  put("/z/f", key, "other:2");
  EXPECT_EQ(k.sys_read_one("/z/f", m.ctx, true, 0, 0)->content, "remote");
  put("/z/f", "/z/.torvi-content/aaaaaaaa-6f1c-4d2a-9e8b-1c2d3e4f5a6b", "other:2");
  EXPECT_FALSE(k.sys_read_one("/z/f", m.ctx, true, 0, 0).has_value());
}

// A read that may not wait notes the fetch it left undone; a read that is handed that fetch's
// answer takes it as the writer's, once, without asking: bytes are kept and told as any fetch's,
// and a failure is the read's. An answer for other bytes is no answer for this read.
TEST(SysRead, ARefusedFirstReadNotesItsFetchAndTakesTheAnswerItIsHanded) {
  ZoneMountReader z;
  auto& [m, k, peer, zone] = z;
  auto fetches = record(k, static_cast<std::uint32_t>(FileEventKind::RemoteFetch));
  const std::string key = "/z/.torvi-content/0b5d7a3e-6f1c-4d2a-9e8b-1c2d3e4f5a6b";
  const std::string other_key = "/z/.torvi-content/aaaaaaaa-6f1c-4d2a-9e8b-1c2d3e4f5a6b";
  z.put("/z/f", key, "other:2");
  (void)Kernel::take_refused_fetch();

  // Refused where nothing may wait: the fetch is noted, once, and nothing is asked.
  {
    rt::NoWaitScope no_wait;
    EXPECT_FALSE(k.sys_read_one("/z/f", m.ctx, true, 0, 0).has_value());
    EXPECT_TRUE(rt::wait_refused());
  }
  auto noted = Kernel::take_refused_fetch();
  ASSERT_TRUE(noted.has_value());
  EXPECT_EQ(noted->origin, "other:2");
  EXPECT_EQ(noted->key, key);
  EXPECT_FALSE(Kernel::take_refused_fetch().has_value());
  // A row this node wrote is not a writer's to fetch from.
  z.put("/z/mine", key, "self:1");
  {
    rt::NoWaitScope no_wait;
    EXPECT_FALSE(k.sys_read_one("/z/mine", m.ctx, true, 0, 0).has_value());
  }
  EXPECT_FALSE(Kernel::take_refused_fetch().has_value());

  struct Case {
    const char* name;
    Kernel::PeerFetch handed;
    std::expected<std::string, std::string> got;
    bool may_wait;
    std::expected<std::string, KernelError> want;
    std::size_t told;  // fetches told to observers
  };
  const std::vector<Case> cases = {
      {"an answer for other bytes is refused as before", {"other:2", other_key},
       std::string("wrong"), false, std::unexpected(KernelError::io("read of /z/f needs a peer")), 0},
      {"an answer from another writer is refused as before", {"third:3", key},
       std::string("wrong"), false, std::unexpected(KernelError::io("read of /z/f needs a peer")), 0},
      {"a failure is the read's, on a thread that may wait", {"other:2", key},
       std::unexpected(std::string("ReadBlob other:2: does not answer")), true,
       std::unexpected(KernelError::io("ReadBlob other:2: does not answer")), 0},
      {"the writer's bytes answer where nothing may wait", {"other:2", key},
       std::string("handed"), false, std::string("handed"), 1},
      {"and are kept: read again without an answer handed or a fetch", {"nobody:0", "none"},
       std::string("unused"), false, std::string("handed"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<rt::NoWaitScope> no_wait;
    if (!c.may_wait) no_wait.emplace();
    Kernel::HandedFetch handed(c.handed, c.got);
    auto r = k.sys_read_one("/z/f", m.ctx, true, 0, 0);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(r->content, *c.want);
      EXPECT_FALSE(rt::wait_refused());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.want.error());
    }
    EXPECT_EQ(fetches->events.size(), c.told);
    EXPECT_EQ(peer->calls, 0);
  }
  ASSERT_EQ(fetches->events.size(), 1u);
  EXPECT_EQ(fetches->events[0].origin, "other:2");
  EXPECT_EQ(fetches->events[0].content_id, key);
  // The answer is taken once: bytes under a key not made by a write are not kept, and a second
  // read under the same answer asks the writer.
  Kernel::HandedFetch handed({"other:2", "/z/g"}, std::string("once"));
  z.put("/z/g", "/z/g", "other:2");
  EXPECT_EQ(k.sys_read_one("/z/g", m.ctx, true, 0, 0)->content, "once");
  EXPECT_EQ(k.sys_read_one("/z/g", m.ctx, true, 0, 0)->content, "remote");
  EXPECT_EQ(peer->calls, 1);
}

// A peer whose fetches may run on many threads at once; each answers the bytes named after the
// key, or fails, once every fetch of a round has arrived.
class GatheringPeer : public transport_primitives::PeerBlobClient {
 public:
  explicit GatheringPeer(int together) : together_(together) {}
  std::expected<std::string, std::string> fetch(std::string_view, std::string_view key) override {
    std::unique_lock lk(mu_);
    ++calls_;
    ++arrived_;
    cv_.notify_all();
    // Bounded: a fetch that is not joined in time answers anyway, and the test sees the count.
    cv_.wait_for(lk, std::chrono::seconds(5), [&] { return arrived_ >= together_; });
    if (fail_) return std::unexpected(std::string("connection reset midway"));
    return "bytes of " + std::string(key);
  }
  void install_tls(std::string, std::optional<std::string>, std::optional<std::string>) override {}
  int calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  void next_round(int together, bool fail) {
    std::lock_guard lk(mu_);
    together_ = together;
    arrived_ = 0;
    fail_ = fail;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int together_;
  int arrived_ = 0;
  int calls_ = 0;
  bool fail_ = false;
};

// First reads of one file on several threads at once each get the writer's bytes, and the copy
// they keep serves the reads after them; a fetch that fails midway keeps nothing, so the next read
// asks the writer again and then keeps what that fetch brought.
TEST(SysRead, ConcurrentFirstReadsEachGetTheBytesAndAFailedFetchKeepsNothing) {
  ZoneMountReader z;
  auto& [m, k, unused, zone] = z;
  auto peer = std::make_shared<GatheringPeer>(4);
  k.set_peer_client(peer);
  const std::string key = "/z/.torvi-content/0b5d7a3e-6f1c-4d2a-9e8b-1c2d3e4f5a6b";
  z.put("/z/f", key, "other:2");
  std::vector<std::thread> readers;
  std::vector<std::string> got(4);
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] {
      auto r = k.sys_read_one("/z/f", m.ctx, true, 0, 0);
      got[static_cast<std::size_t>(i)] = r ? r->content.value_or("<none>") : r.error().to_string();
    });
  }
  for (auto& t : readers) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "bytes of " + key);
  // One fetch for all, or one each: never more.
  const int first = peer->calls();
  EXPECT_GE(first, 1);
  EXPECT_LE(first, 4);
  peer->next_round(1, false);
  EXPECT_EQ(k.sys_read_one("/z/f", m.ctx, true, 0, 0)->content, "bytes of " + key);
  EXPECT_EQ(peer->calls(), first);  // the kept copy answered

  const std::string other = "/z/.torvi-content/aaaaaaaa-6f1c-4d2a-9e8b-1c2d3e4f5a6b";
  z.put("/z/g", other, "other:2");
  peer->next_round(1, true);
  auto failed = k.sys_read_one("/z/g", m.ctx, true, 0, 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), KernelError::io("connection reset midway"));
  peer->next_round(1, false);
  EXPECT_EQ(k.sys_read_one("/z/g", m.ctx, true, 0, 0)->content, "bytes of " + other);
  EXPECT_EQ(peer->calls(), first + 2);
  EXPECT_EQ(k.sys_read_one("/z/g", m.ctx, true, 0, 0)->content, "bytes of " + other);
  EXPECT_EQ(peer->calls(), first + 2);
}

// Every answer from a kept copy carries the row's content key and generation, and a copy dropped
// under the reader is fetched again rather than missed.
TEST(SysRead, AKeptCopyAnswersWithItsRowAndIsFetchedAgainOnceDropped) {
  ZoneMountReader z;
  auto& [m, k, peer, zone] = z;
  const std::string key = "/z/.torvi-content/0b5d7a3e-6f1c-4d2a-9e8b-1c2d3e4f5a6b";
  z.put("/z/f", key, "other:2");
  const std::uint64_t gen = (*zone->get("/z/f"))->gen;
  for (int fetches : {1, 1, 2, 2}) {
    if (peer->calls == 1 && fetches == 2) k.forget_fetched_content("other:2", key);
    auto r = k.sys_read_one("/z/f", m.ctx, true, 0, 0);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->content, "remote");
    EXPECT_EQ(r->content_id, key);
    EXPECT_EQ(r->gen, gen);
    EXPECT_EQ(peer->calls, fetches);
  }
}

// A read whose row goes while the writer is asked finds the bytes given back with it: the file
// is not found, as a read a moment later says; a row still in place reports the failed fetch.
TEST(SysRead, ARowRemovedDuringTheFetchReadsAsNotFound) {
  ZoneMountReader z;
  auto& [m, k, peer, zone] = z;
  z.put("/z/f", "/z/.torvi-content/0b5d7a3e-6f1c-4d2a-9e8b-1c2d3e4f5a6b", "other:2");
  peer->fail = true;
  auto kept = k.sys_read_one("/z/f", m.ctx, true, 0, 0);
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error(), KernelError::io("peer unreachable"));
  peer->on_fetch = [&zone] { (void)zone->remove("/z/f"); };
  auto gone = k.sys_read_one("/z/f", m.ctx, true, 0, 0);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), KernelError::not_found("/z/f"));
}

// Members of a zone as the coordinator knows them now, and what each holds.
class ZoneMembers : public NoopDistributedCoordinator {
 public:
  std::vector<std::string> zone_peers(std::string_view zone) override {
    return zone == "shared" ? members : std::vector<std::string>{};
  }
  std::vector<std::string> members;
};

// Bytes under keys in memory, keys as a federation cache takes them ("/mount/.torvi-content/id").
class KeyedBytes final : public ObjectStore {
 public:
  std::string_view name() const override { return "keyed"; }
  ObjectResult<WriteResult> write_content(std::string_view content, std::string_view key,
                                          const contracts::OperationContext&,
                                          std::uint64_t) override {
    std::lock_guard lk(mu);
    bytes[std::string(key)] = std::string(content);
    return WriteResult{std::string(key), {}, content.size()};
  }
  ObjectResult<std::string> read_content(std::string_view key,
                                         const contracts::OperationContext&) override {
    std::lock_guard lk(mu);
    auto it = bytes.find(std::string(key));
    if (it == bytes.end()) return std::unexpected(ObjectStoreError::not_found(std::string(key)));
    return it->second;
  }
  ObjectResult<void> rmdir(std::string_view, bool) override { return {}; }
  ObjectResult<void> delete_file(std::string_view key) override {
    std::lock_guard lk(mu);
    if (deletes) bytes.erase(std::string(key));
    return {};
  }
  ObjectResult<std::vector<std::string>> list_dir(std::string_view) override {
    return std::vector<std::string>{};
  }
  ObjectResult<ObjectStat> stat(std::string_view key) override {
    return std::unexpected(ObjectStoreError::not_found(std::string(key)));
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return bytes.size();
  }
  std::mutex mu;
  std::map<std::string, std::string> bytes;
  // Whether a delete removes the bytes (else it is a no-op that answers success).
  bool deletes = false;
};

class HolderPeers : public transport_primitives::PeerBlobClient {
 public:
  std::expected<std::string, std::string> fetch(std::string_view peer,
                                                std::string_view key) override {
    std::lock_guard lk(mu);
    asked.emplace_back(peer);
    auto at = held.find(std::string(peer));
    if (at == held.end())
      return std::unexpected("ReadBlob " + std::string(peer) + ": does not answer");
    auto it = at->second.find(std::string(key));
    if (it == at->second.end())
      return std::unexpected("ReadBlob " + std::string(peer) + " error: not found");
    return it->second;
  }
  void install_tls(std::string, std::optional<std::string>, std::optional<std::string>) override {}
  std::mutex mu;
  std::map<std::string, std::map<std::string, std::string>> held;  // address -> key -> bytes
  std::vector<std::string> asked;
};

// Bytes under a content key another node wrote are read without the path lock: a copy kept from
// an earlier fetch, one on this node's own disk and a first fetch alike, since the bytes under
// such a key never change and the row that names it is looked up on every read. Everything else
// still waits for the lock.
TEST(SysRead, BytesUnderAnotherNodesKeyAreReadWithoutThePathLockThroughTheRowOfTheMoment) {
  KernelOptions opts;
  opts.lock_wait_ms = 5;
  ZoneMountReader z(opts);
  auto& [m, k, peer, zone] = z;
  auto cache = std::make_shared<KeyedBytes>();
  k.set_federation_cache(cache);
  const auto put = [&](const std::string& path, const std::string& content_id,
                       const std::string& writer) { z.put(path, content_id, writer); };
  const std::string kept = "/z/.torvi-content/0b5d7a3e-6f1c-4d2a-9e8b-1c2d3e4f5a6b";
  const std::string fresh = "/z/.torvi-content/aaaaaaaa-6f1c-4d2a-9e8b-1c2d3e4f5a6b";
  const std::string on_disk = "/z/.torvi-content/bbbbbbbb-6f1c-4d2a-9e8b-1c2d3e4f5a6b";
  ASSERT_TRUE(cache->write_content("on my disk", on_disk, m.ctx, 0).has_value());
  put("/z/f", kept, "other:2");
  ASSERT_EQ(k.sys_read_one("/z/f", m.ctx, true, 0, 0)->content, "remote");  // fetched and kept
  ASSERT_EQ(peer->calls, 1);
  auto held = k.lock_manager()->blocking_acquire("/", true, 0);
  ASSERT_NE(held, 0u);
  const auto lock_timeout = [](const std::string& path) {
    return KernelError::io("vfs read lock timeout: " + path);
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string path;
    std::expected<std::string, KernelError> want;
    std::string content_id;
    int fetches;
  };
  const std::vector<Case> cases = {
      {"the kept copy answers at once", [] {}, "/z/f", std::string("remote"), kept, 0},
      {"a row moved to another path names the same copy", [&] { put("/z/g", kept, "other:2"); },
       "/z/g", std::string("remote"), kept, 0},
      {"a row naming a new key is fetched at once", [&] { put("/z/f", fresh, "other:2"); }, "/z/f",
       std::string("remote"), fresh, 1},
      {"a new key on this node's own disk answers from there at once",
       [&] { put("/z/f", on_disk, "other:5"); }, "/z/f", std::string("on my disk"), on_disk, 0},
      {"the same key from this node is its own file, read under the lock",
       [&] { put("/z/f", kept, "self:1"); }, "/z/f", std::unexpected(lock_timeout("/z/f")), "", 0},
      {"a key not made by a write waits for the lock", [&] { put("/z/f", "/z/f", "other:2"); },
       "/z/f", std::unexpected(lock_timeout("/z/f")), "", 0},
      {"a removed row reads nothing", [&] { ASSERT_TRUE(zone->remove("/z/g").has_value()); },
       "/z/g", std::unexpected(KernelError::not_found("/z/g")), "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const int before = peer->calls;
    auto r = k.sys_read_one(c.path, m.ctx, true, 0, 0);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(r->content, *c.want);
      EXPECT_EQ(r->content_id, c.content_id);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.want.error());
    }
    EXPECT_EQ(peer->calls - before, c.fetches);
  }
  k.lock_manager()->do_release(held);
}

// A row's writer address is where the bytes were written, not where they are: a node holding the
// content key on its own disk answers from it, and another node whose fetch from the recorded
// address fails asks the zone's members at the addresses the zone knows them by now.
TEST(SysRead, ZoneFileBytesComeFromOwnDiskOrAnyMemberWhenTheWriterMoved) {
  ZoneMountReader z;
  auto& [m, k, fake, zone] = z;
  auto cache = std::make_shared<KeyedBytes>();
  k.set_federation_cache(cache);
  auto members = std::make_shared<ZoneMembers>();
  k.set_distributed_coordinator(members);
  auto peers = std::make_shared<HolderPeers>();
  k.set_peer_client(peers);
  const std::string here_key = "/z/.torvi-content/0b5d7a3e-6f1c-4d2a-9e8b-1c2d3e4f5a6b";
  const std::string away_key = "/z/.torvi-content/1c6e8b4f-6f1c-4d2a-9e8b-1c2d3e4f5a6b";
  const std::string moved_key = "/z/.torvi-content/2d7f9c5a-6f1c-4d2a-9e8b-1c2d3e4f5a6b";
  ASSERT_TRUE(cache->write_content("on my disk", here_key, m.ctx, 0).has_value());
  members->members = {"https://self:1", "https://b:2", "http://c:3"};
  peers->held["b:2"] = {};
  peers->held["c:3"] = {{away_key, "at c now"}, {moved_key, "at c now"}, {"/z/old", "abcdef"}, {"/z/longer", "1234567"}};

  struct Case {
    const char* name;
    std::string key;
    std::string writer;
    std::expected<std::string, std::string> want;
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases = {
      {"a content key on this node's disk, written under an address it had before",
       here_key,
       "self-before-move:7",
       std::string("on my disk"),
       {}},
      {"a content key elsewhere: the recorded writer, then each member but this node",
       away_key,
       "gone:9",
       std::string("at c now"),
       {"gone:9", "b:2", "c:3"}},
      {"a member at the recorded address is not asked twice",
       moved_key,
       "b:2",
       std::string("at c now"),
       {"b:2", "c:3"}},
      // Under another key (an older row's path) a member holds whatever it last wrote there,
      // even at the row's size: only the recorded writer is asked.
      {"a path key of the row's size",
       "/z/old",
       "gone:9",
       std::unexpected(std::string("ReadBlob gone:9: does not answer")),
       {"gone:9"}},
      {"a path key of another size",
       "/z/longer",
       "gone:9",
       std::unexpected(std::string("ReadBlob gone:9: does not answer")),
       {"gone:9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    z.put("/z/f", c.key, c.writer);
    peers->asked.clear();
    auto r = k.sys_read_one("/z/f", m.ctx, true, 0, 0);
    if (c.want) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
      if (r) {
        EXPECT_EQ(r->content, *c.want);
      }
    } else {
      EXPECT_FALSE(r.has_value());
      if (!r) {
        EXPECT_EQ(r.error(), KernelError::io(c.want.error()));
      }
    }
    EXPECT_EQ(peers->asked, c.asked);
  }
  EXPECT_EQ(fake->calls, 0);
}

// The federation cache keeps every zone's bytes side by side: a row of zone "shared" (mounted at
// /z) whose content id names a key of another zone's mount, or a key in another form, is never
// answered from this node's disk, and Setattr refuses to give a row such a key.
TEST(SysRead, AZoneRowReadsOnlyKeysUnderItsOwnMount) {
  ZoneMountReader z;
  auto& [m, k, peer, zone] = z;
  auto cache = std::make_shared<KeyedBytes>();
  k.set_federation_cache(cache);
  peer->fail = true;  // what is not on this node's disk is not found
  MountEntry other;
  other.zone_id = "secret";
  other.metastore = std::make_shared<MemoryMetaStore>();
  k.router()->add("/b", "root", other);
  k.router()->add("/z/inner", "root", other);  // another zone mounted inside this one
  MountEntry again;
  again.zone_id = "shared";
  again.metastore = zone;
  k.router()->add("/z2", "root", again);  // the same zone at a second path
  const std::string id = "0b5d7a3e-6f1c-4d2a-9e8b-1c2d3e4f5a6b";
  const std::map<std::string, std::string> on_disk = {
      {"/z/.torvi-content/" + id, "own zone"},
      {"/z2/.torvi-content/" + id, "own zone, second mount"},
      {"/b/.torvi-content/" + id, "zone b's bytes"},
      {"b/.torvi-content/" + id, "zone b's bytes"},
      {"/z/../b/.torvi-content/" + id, "zone b's bytes"},
      {"/z//b/.torvi-content/" + id, "zone b's bytes"},
      {"/z/inner/.torvi-content/" + id, "zone b's bytes"},
      {"/docs/.torvi-content/" + id, "own zone, before it was mounted here"},
  };
  for (const auto& [key, bytes] : on_disk) {
    ASSERT_TRUE(cache->write_content(bytes, key, m.ctx, 0).has_value());
  }
  struct Case {
    std::string key;
    std::optional<std::string> want;  // none: not found
    bool settable;                    // a caller may give a row this key
  };
  const std::vector<Case> cases = {
      {"/z/.torvi-content/" + id, "own zone", true},
      {"/z2/.torvi-content/" + id, "own zone, second mount", true},
      // A key under no zone mount here: written before the zone was mounted where it is now
      // (a share without --mount-at), readable, but no caller's to hand out.
      {"/docs/.torvi-content/" + id, "own zone, before it was mounted here", false},
      {"/b/.torvi-content/" + id, std::nullopt, false},
      {"b/.torvi-content/" + id, std::nullopt, false},
      {"/z/../b/.torvi-content/" + id, std::nullopt, false},
      {"/z//b/.torvi-content/" + id, std::nullopt, false},
      {"/z/inner/.torvi-content/" + id, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Written by this node, and by another one (whose bytes a copy on this disk stands for).
    for (const char* writer : {"self:1", "other:2"}) {
      SCOPED_TRACE(c.key + " written by " + writer);
      z.put("/z/f", c.key, writer);
      auto r = k.sys_read_one("/z/f", m.ctx, true, 0, 0);
      if (c.want) {
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(r->content, *c.want);
      } else {
        EXPECT_FALSE(r.has_value() && r->content.has_value()) << *r->content;
      }
    }
    SCOPED_TRACE("setattr " + c.key);
    SetattrRequest set;
    set.path = "/z/g";
    set.entry_type = DT_REG;
    set.zone_id = "root";
    set.content_id = c.key;
    auto made = k.sys_setattr(set);
    EXPECT_EQ(made.has_value(), c.settable);
    if (!made) {
      EXPECT_EQ(made.error().kind(), KernelError::Kind::InvalidPath);
      EXPECT_FALSE(zone->get("/z/g")->has_value());
    }
    (void)zone->remove("/z/g");
  }
}

TEST(SysRead, BackendContentWithoutRowIsRecordedWhenAsked) {
  MountedKernel m;
  auto& k = *m.kernel;
  write_host_file(m.dir.path() / "loose.bin", "loose");
  auto events = record(k);
  auto plain = k.sys_read_one("/loose.bin", m.ctx, true, 0, 0);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->content, "loose");
  EXPECT_FALSE(plain->content_id.has_value());
  EXPECT_FALSE(m.store->get("/loose.bin")->has_value());

  auto observing = m.ctx;
  observing.observes_backend_content = true;
  ASSERT_TRUE(k.sys_read_one("/loose.bin", observing, true, 0, 0).has_value());
  auto row = *m.store->get("/loose.bin");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->size, 5u);
  EXPECT_EQ(row->content_id, "loose.bin");
  EXPECT_EQ(events->of(FileEventKind::FileWrite).size(), 1u);

  auto missing = k.sys_read_one("/absent", m.ctx, true, 0, 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), KernelError::not_found("/absent"));
}

TEST(SysRead, PathChecksAndTrieClaims) {
  MountedKernel m;
  auto& k = *m.kernel;
  EXPECT_EQ(k.sys_read_one("rel", m.ctx, true, 0, 0).error(),
            KernelError::invalid_path("Path must start with /"));
  k.path_trie().insert("/claimed/*");
  ASSERT_TRUE(k.sys_write_one("/claimed/x", m.ctx, "x", 0, true).has_value());
  EXPECT_FALSE(m.store->get("/claimed/x")->has_value());
  EXPECT_EQ(k.sys_read_one("/claimed/x", m.ctx, true, 0, 0).error(),
            KernelError::not_found("/claimed/x"));
  EXPECT_FALSE(k.sys_stat("/claimed/x", "root").has_value());
}

// The open-file shortcut must not serve bytes of a host file that was replaced behind the kernel.
TEST(FileHandles, ReplacedHostFileIsNotServedStale) {
  MountedKernel m;
  auto& k = *m.kernel;
  ASSERT_TRUE(k.sys_write_one("/f", m.ctx, "first", 0, true).has_value());
  ASSERT_NE(k.file_handles().get("/f"), nullptr);
  write_host_file(m.dir.path() / "f.new", "second");
  std::filesystem::rename(m.dir.path() / "f.new", m.dir.path() / "f");
  EXPECT_EQ(k.sys_read_one("/f", m.ctx, true, 0, 0)->content, "second");
  EXPECT_EQ(k.file_handles().get("/f"), nullptr);
}

// A cache emptied by take or erase finds what is put into it afterwards, and a file rewritten or
// cut short through the kernel is read as it is now.
TEST(FileHandles, EmptiedCacheAndRewrittenFilesReadFresh) {
  testing::TempDir dir;
  write_host_file(dir.path() / "a", "a");
  auto h = FileHandle::open((dir.path() / "a").string());
  ASSERT_NE(h, nullptr);
  FileHandleCache cache(2);
  EXPECT_EQ(cache.get("/a"), nullptr);
  for (int round = 0; round < 2; ++round) {
    cache.put("/a", h);
    EXPECT_EQ(cache.get("/a"), h);
    if (round == 0) {
      EXPECT_EQ(cache.take("/a"), h);
    } else {
      cache.erase_if_same("/a", nullptr);
      EXPECT_EQ(cache.get("/a"), h);
      cache.erase_if_same("/a", h);
    }
    EXPECT_EQ(cache.get("/a"), nullptr);
    EXPECT_EQ(cache.size(), 0u);
  }

  MountedKernel m;
  auto& k = *m.kernel;
  for (const std::string content : {"first", "a longer second", "", "x"}) {
    SCOPED_TRACE(content);
    ASSERT_TRUE(k.sys_write_one("/f", m.ctx, content, 0, true).has_value());
    for (int i = 0; i < 2; ++i) {
      auto r = k.sys_read_one("/f", m.ctx, true, 0, 0);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(r->content, content);
      EXPECT_EQ(r->content_id, (*m.store->get("/f"))->content_id);
    }
  }
}

TEST(FileHandles, CacheIsBoundedLeastRecentlyUsedFirst) {
  testing::TempDir dir;
  FileHandleCache cache(2);
  auto open = [&](const char* name) {
    write_host_file(dir.path() / name, name);
    auto h = FileHandle::open((dir.path() / name).string());
    EXPECT_NE(h, nullptr);
    return h;
  };
  cache.put("/a", open("a"));
  cache.put("/b", open("b"));
  std::weak_ptr<FileHandle> b = cache.get("/b");
  EXPECT_NE(cache.get("/a"), nullptr);  // /a is now the most recent
  cache.put("/c", open("c"));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.get("/b"), nullptr);
  EXPECT_TRUE(b.expired());  // its descriptor closed
  EXPECT_NE(cache.get("/a"), nullptr);
  EXPECT_NE(cache.get("/c"), nullptr);
  EXPECT_EQ(FileHandle::open((dir.path() / "missing").string()), nullptr);
  EXPECT_EQ(FileHandle::open(std::string("a\0b", 3)), nullptr);
}

// A replica that shows its rows as they were at `lag()` until it is asked to catch up, as a
// node's replica may for writes acknowledged meanwhile through other nodes.
class LaggingRows final : public MemoryMetaStore {
 public:
  void lag() {
    auto rows = MemoryMetaStore::list("/");
    std::lock_guard lk(mu_);
    seen_.clear();
    for (auto& r : *rows) seen_[r.path] = r;
    lagging_ = true;
  }
  MetaResult<std::optional<FileMetadata>> get(std::string_view path) override {
    {
      std::lock_guard lk(mu_);
      if (lagging_) {
        auto it = seen_.find(std::string(path));
        if (it == seen_.end()) return std::optional<FileMetadata>();
        return std::optional<FileMetadata>(it->second);
      }
    }
    return MemoryMetaStore::get(path);
  }
  MetaResult<void> catch_up() override {
    std::lock_guard lk(mu_);
    lagging_ = false;
    return {};
  }

 private:
  std::mutex mu_;
  bool lagging_ = false;
  std::map<std::string, FileMetadata> seen_;
};

// A change made of the row it reads (a rename, a copy, new attributes, an extending write) goes
// on from the last acknowledged write even when this node's replica has not shown it yet: built
// from the older row it would put the older bytes back.
TEST(SysWrite, ChangesBuiltFromARowStartFromTheLastAcknowledgedWrite) {
  struct Case {
    const char* name;
    std::function<bool(Kernel&, const contracts::OperationContext&)> change;
    std::string read_at;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"rename",
       [](Kernel& k, const auto& ctx) { return k.sys_rename("/z/f", "/z/g", ctx).has_value(); },
       "/z/g", "second"},
      {"copy",
       [](Kernel& k, const auto& ctx) {
         auto r = k.sys_copy("/z/f", "/z/h", ctx, true);
         return r.has_value() && r->success;
       },
       "/z/h", "second"},
      {"new attributes",
       [](Kernel& k, const auto&) {
         SetattrRequest q;
         q.path = "/z/f";
         q.entry_type = DT_REG;
         q.mime_type = "text/plain";
         return k.sys_setattr(q).has_value();
       },
       "/z/f", "second"},
      {"a write past the end",
       [](Kernel& k, const auto& ctx) {
         return k.sys_write_one("/z/f", ctx, "+more", 6, true).has_value();
       },
       "/z/f", "second+more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = std::make_shared<LaggingRows>();
    ZoneMountReader z({}, rows);
    auto& [m, k, peer, zone] = z;
    k.set_federation_cache(std::make_shared<KeyedBytes>());
    ASSERT_TRUE(k.sys_write_one("/z/f", m.ctx, "first", 0, true).has_value());
    rows->lag();
    ASSERT_TRUE(k.sys_write_one("/z/f", m.ctx, "second", 0, true).has_value());
    ASSERT_TRUE(c.change(k, m.ctx));
    ASSERT_TRUE(rows->catch_up().has_value());
    auto got = k.sys_read_one(c.read_at, m.ctx, true, 0, 0);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->content, c.want);
  }
}

// A zone mount keeps only rows, and its rows refuse what a host directory refuses: a file onto a
// directory (a row, rows below it, the mount itself) or below a file, with the host's words, and
// nothing of the refused write is kept. Files that may be written still are.
TEST(SysWrite, AZoneMountRefusesFilesOverDirectoriesAsAHostDirectoryDoes) {
  ZoneMountReader z;
  auto& [m, k, peer, zone] = z;
  k.set_federation_cache(std::make_shared<KeyedBytes>());
  ASSERT_TRUE(k.sys_mkdir("/z/m1", m.ctx, false, false).has_value());
  ASSERT_TRUE(k.sys_write_one("/z/g.txt", m.ctx, "g", 0, true).has_value());
  ASSERT_TRUE(k.sys_write_one("/z/imp/deep/f", m.ctx, "f", 0, true).has_value());
  const std::string is_dir = R"x(BackendError("IOError(Os { code: 21, message: \"Is a directory\" })"))x";
  const std::string not_dir = R"x(BackendError("IOError(Os { code: 20, message: \"Not a directory\" })"))x";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/z/m1", is_dir},       {"/z", is_dir},           {"/z/imp", is_dir},
      {"/z/imp/deep", is_dir}, {"/z/g.txt/h", not_dir},  {"/z/g.txt/h/i", not_dir},
      {"/z/g.txt", ""},        {"/z/m1/inside", ""},     {"/z/imp/deep/g", ""},
  };
  for (const auto& [path, refusal] : cases) {
    SCOPED_TRACE(path);
    const auto before = zone->get(path);
    ASSERT_TRUE(before.has_value());
    auto r = k.sys_write_one(path, m.ctx, "new", 0, true);
    if (refusal.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_TRUE(r->written);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), refusal);
    EXPECT_EQ(zone->get(path).value(), before.value());
  }
  EXPECT_EQ(k.sys_read_one("/z/g.txt", m.ctx, true, 0, 0)->content, "new");
}

// Nothing is put below a file of a zone mount by any call that makes an entry (a rename, a copy,
// a pipe or a stream): each is refused with what a host directory answers the same call, and the
// file keeps nothing below it.
TEST(SysWrite, AZoneMountPutsNothingBelowAFile) {
  ZoneMountReader z;
  auto& [m, k, peer, zone] = z;
  k.set_federation_cache(std::make_shared<KeyedBytes>());
  ASSERT_TRUE(k.sys_write_one("/z/f", m.ctx, "f", 0, true).has_value());
  ASSERT_TRUE(k.sys_write_one("/z/g", m.ctx, "g", 0, true).has_value());
  const std::string not_dir = R"x(IOError(Os { code: 20, message: \"Not a directory\" }))x";
  const std::vector<std::pair<std::string, std::function<std::expected<void, KernelError>()>>> cases = {
      {"sys_rename: backend rename failed: " + not_dir,
       [&]() -> std::expected<void, KernelError> {
         auto r = k.sys_rename("/z/g", "/z/f/q", m.ctx);
         if (!r) return std::unexpected(r.error());
         return {};
       }},
      {"sys_copy: " + not_dir,
       [&]() -> std::expected<void, KernelError> {
         auto r = k.sys_copy("/z/g", "/z/f/q2", m.ctx, true);
         if (!r) return std::unexpected(r.error());
         return {};
       }},
      {"Not a directory: /z/f",
       [&]() -> std::expected<void, KernelError> {
         SetattrRequest req;
         req.path = "/z/f/p";
         req.entry_type = DT_PIPE;
         req.capacity = 64;
         req.io_profile = "memory";
         req.zone_id = "root";
         auto r = k.sys_setattr(req);
         if (!r) return std::unexpected(r.error());
         return {};
       }},
      {"Not a directory: /z/f",
       [&]() -> std::expected<void, KernelError> {
         SetattrRequest req;
         req.path = "/z/f/sub/s";
         req.entry_type = DT_STREAM;
         req.capacity = 64;
         req.io_profile = "memory";
         req.zone_id = "root";
         auto r = k.sys_setattr(req);
         if (!r) return std::unexpected(r.error());
         return {};
       }},
  };
  for (const auto& [refusal, call] : cases) {
    SCOPED_TRACE(refusal);
    auto r = call();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find(refusal), std::string::npos) << r.error().to_string();
  }
  auto below = zone->list("/z/f/");
  ASSERT_TRUE(below.has_value());
  EXPECT_TRUE(below->empty());
  EXPECT_EQ(k.sys_read_one("/z/g", m.ctx, true, 0, 0)->content, "g");
}

}  // namespace
}  // namespace torvi::kernel

namespace torvi::kernel {
namespace {

// A zone's rows whose next changes fail as a replicated store's may: refused (nothing entered a
// log), or unknown (the entry was dropped at a change of leader) and then lost or committed later.
class CutOffRows final : public MemoryMetaStore {
 public:
  enum class Fail { None, Refused, UnknownLost, UnknownLanded };
  MetaResult<void> put(std::string_view path, FileMetadata row) override {
    switch (fail) {
      case Fail::None:
        return MemoryMetaStore::put(path, std::move(row));
      case Fail::Refused:
        return std::unexpected(MetaStoreError::io("not leader: the write was not made"));
      case Fail::UnknownLost:
        return std::unexpected(MetaStoreError::unknown("proposal dropped: may still land"));
      case Fail::UnknownLanded:
        (void)MemoryMetaStore::put(path, std::move(row));
        return std::unexpected(MetaStoreError::unknown("proposal dropped: may still land"));
    }
    return {};
  }
  MetaResult<bool> remove(std::string_view path) override {
    switch (fail) {
      case Fail::None:
        return MemoryMetaStore::remove(path);
      case Fail::Refused:
        return std::unexpected(MetaStoreError::io("not leader: the write was not made"));
      case Fail::UnknownLost:
        return std::unexpected(MetaStoreError::unknown("proposal dropped: may still land"));
      case Fail::UnknownLanded:
        (void)MemoryMetaStore::remove(path);
        return std::unexpected(MetaStoreError::unknown("proposal dropped: may still land"));
    }
    return true;
  }
  Fail fail = Fail::None;
};

// A call through a zone mount whose row change fails undoes what it stored only when the change
// was refused: an unknown outcome keeps the bytes, and a row that lands later finds them. No call
// ever leaves a path whose row names bytes that are gone.
TEST(SysWrite, OnlyARefusedRowUndoesTheBytesStoredForIt) {
  using Fail = CutOffRows::Fail;
  struct Case {
    const char* name;
    Fail fail;
    std::function<std::expected<void, KernelError>(Kernel&, const contracts::OperationContext&)> call;
    // path -> content it reads afterwards; "" for not found.
    std::map<std::string, std::string> reads;
    // Content keys the federation cache holds afterwards.
    std::size_t keys;
  };
  const auto write = [](std::string path, std::string content) {
    return [path, content](Kernel& k, const contracts::OperationContext& ctx) -> std::expected<void, KernelError> {
      auto r = k.sys_write_one(path, ctx, content, 0, true);
      if (!r) return std::unexpected(r.error());
      return {};
    };
  };
  const auto copy = [](Kernel& k, const contracts::OperationContext& ctx) -> std::expected<void, KernelError> {
    auto r = k.sys_copy("/z/f", "/z/c", ctx, true);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const auto rename = [](Kernel& k, const contracts::OperationContext& ctx) -> std::expected<void, KernelError> {
    auto r = k.sys_rename("/z/f", "/z/g", ctx);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const auto remove = [](Kernel& k, const contracts::OperationContext& ctx) -> std::expected<void, KernelError> {
    auto r = k.sys_unlink("/z/f", ctx, false);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // Before each call: /z/f holds "v1" (one key).
  const std::vector<Case> cases = {
      {"overwrite refused", Fail::Refused, write("/z/f", "v2"), {{"/z/f", "v1"}}, 1},
      {"overwrite unknown, never lands", Fail::UnknownLost, write("/z/f", "v2"), {{"/z/f", "v1"}}, 2},
      {"overwrite unknown, lands", Fail::UnknownLanded, write("/z/f", "v2"), {{"/z/f", "v2"}}, 2},
      {"new file refused", Fail::Refused, write("/z/n", "new"), {{"/z/n", ""}}, 1},
      {"new file unknown, never lands", Fail::UnknownLost, write("/z/n", "new"), {{"/z/n", ""}}, 2},
      {"new file unknown, lands", Fail::UnknownLanded, write("/z/n", "new"), {{"/z/n", "new"}}, 2},
      {"copy refused", Fail::Refused, copy, {{"/z/c", ""}, {"/z/f", "v1"}}, 1},
      {"copy unknown, lands", Fail::UnknownLanded, copy, {{"/z/c", "v1"}, {"/z/f", "v1"}}, 2},
      // The new row landed, the old one's removal was never proposed: both names read the file.
      {"rename unknown, lands", Fail::UnknownLanded, rename, {{"/z/g", "v1"}, {"/z/f", "v1"}}, 1},
      {"rename unknown, never lands", Fail::UnknownLost, rename, {{"/z/g", ""}, {"/z/f", "v1"}}, 1},
      {"delete unknown, never lands", Fail::UnknownLost, remove, {{"/z/f", "v1"}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = std::make_shared<CutOffRows>();
    ZoneMountReader z({}, rows);
    auto& [m, k, peer, zone] = z;
    auto cache = std::make_shared<KeyedBytes>();
    cache->deletes = true;
    k.set_federation_cache(cache);
    std::vector<std::string> unsettled;
    k.set_unsettled_content_sink([&](const std::string& zone_id) { unsettled.push_back(zone_id); });
    ASSERT_TRUE(k.sys_write_one("/z/f", m.ctx, "v1", 0, true).has_value());
    rows->fail = c.fail;
    auto r = c.call(k, m.ctx);
    ASSERT_FALSE(r.has_value());
    const bool unknown = c.fail != Fail::Refused;
    EXPECT_EQ(r.error().outcome_unknown(), unknown) << r.error().to_string();
    rows->fail = Fail::None;
    EXPECT_EQ(cache->count(), c.keys);
    for (const auto& [path, want] : c.reads) {
      auto got = k.sys_read_one(path, m.ctx, true, 0, 0);
      if (want.empty()) {
        EXPECT_FALSE(got.has_value()) << path;
        if (!got) {
          EXPECT_EQ(got.error(), KernelError::not_found(path));
        }
      } else {
        ASSERT_TRUE(got.has_value()) << path << ": " << got.error().to_string();
        EXPECT_EQ(got->content, want) << path;
      }
    }
    // Bytes kept for a row that may never commit are named to the content reclaim.
    const bool kept_bytes = unknown && c.keys == 2;
    EXPECT_EQ(unsettled, kept_bytes ? std::vector<std::string>{"shared"} : std::vector<std::string>{});
  }
}

// Asks each node for a key as the blob service answers: the bytes, or "not found" for a key the
// node does not hold.
class BlobHolders : public transport_primitives::PeerBlobClient {
 public:
  std::expected<std::string, std::string> fetch(std::string_view peer, std::string_view key) override {
    asked.emplace_back(peer);
    if (!up.contains(std::string(peer))) return std::unexpected("ReadBlob " + std::string(peer) + ": does not answer");
    return std::unexpected("ReadBlob " + std::string(peer) + " error: read_content(" + std::string(key) +
                           "): not found");
  }
  void install_tls(std::string, std::optional<std::string>, std::optional<std::string>) override {}
  std::set<std::string> up;
  std::vector<std::string> asked;
};

// A row whose bytes no node holds any more says so, naming the path and the content key, through
// the node that wrote them and through any other; a writer that does not answer is not taken for
// one that lacks the bytes.
TEST(SysRead, ARowWhoseBytesAreGoneSaysSoOnEveryNode) {
  const std::string key = "/z/.torvi-content/0b5d7a3e-6f1c-4d2a-9e8b-1c2d3e4f5a6b";
  struct Case {
    const char* name;
    std::string writer;
    std::set<std::string> up;
    std::string told;
  };
  const std::vector<Case> cases = {
      {"through the writer", "self:1", {"b:2"},
       "/z/f: the bytes its row names (content key " + key +
           ") are missing: this node wrote them and does not hold them and no other member of "
           "zone 'shared' gave them (asked w:4, b:2)"},
      {"through another node", "w:4", {"w:4", "b:2"},
       "/z/f: the bytes its row names (content key " + key +
           ") are missing: its writer w:4 does not hold them and no other member of zone "
           "'shared' gave them (asked b:2)"},
      {"a writer that does not answer", "w:4", {"b:2"},
       "ReadBlob w:4: does not answer; no other member of zone 'shared' gave it either (asked "
       "b:2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZoneMountReader z;
    auto& [m, k, peer, zone] = z;
    k.set_federation_cache(std::make_shared<KeyedBytes>());
    auto members = std::make_shared<ZoneMembers>();
    members->members = {"https://self:1", "https://w:4", "https://b:2"};
    k.set_distributed_coordinator(members);
    auto holders = std::make_shared<BlobHolders>();
    holders->up = c.up;
    k.set_peer_client(holders);
    z.put("/z/f", key, c.writer);
    auto got = k.sys_read_one("/z/f", m.ctx, true, 0, 0);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), KernelError::io(c.told));
  }
}

}  // namespace
}  // namespace torvi::kernel
