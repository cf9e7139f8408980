/*
 * Tests the replicated streams and pipes at three levels: the segment blob format, the stream and
 * pipe cores over an in-memory zone store, and whole kernels. An append goes into the store's hot
 * map under the next sequence; a seal pass moves the oldest entries into a cold blob and indexes
 * it as a segment; retention then drops the oldest segments. Reads are answered from whichever
 * tier holds the offset. The two-node tests give two kernels one shared store, so what they agree
 * on can only come through that store. Sealing may run on a background thread, so tests either
 * poll for its result or run a pass themselves before checking.
 */
#include "kernel/kernel/wal_stream.h"

#include <stdlib.h>

#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "kernel/hal/distributed_coordinator.h"
#include "kernel/kernel/syscall_testutil.h"
#include "lib/transport_primitives/peer_blob_client.h"

namespace torvi::kernel {
namespace {

using namespace std::chrono_literals;

// The stream operations of a zone store, kept in memory.
class FakeZoneStore : public MemoryMetaStore {
 public:
  // Sequences are dense and start at 0: the old tail becomes the entry's number, and the tail
  // moves on under the same lock, so two writers never get the same one.
  MetaResult<std::uint64_t> append_stream_entry(std::string_view stream,
                                                std::span<const std::uint8_t> payload) override {
    std::lock_guard lock(mu);
    auto& s = streams[std::string(stream)];
    auto seq = s.tail++;
    s.hot[seq] = std::vector<std::uint8_t>(payload.begin(), payload.end());
    return seq;
  }
  MetaResult<std::optional<std::vector<std::uint8_t>>> get_stream_entry(
      std::string_view entry_key) override {
    std::lock_guard lock(mu);
    // Only entry reads fail; tail, floor and segment lookups still answer. A caller must therefore
    // tell this error apart from the empty optional that means no such hot entry.
    if (fail_reads) return std::unexpected(MetaStoreError::io("zone unreachable"));
    auto slash = entry_key.rfind('/');
    // The slash stays with the stream part because stream keys end in one: "/__wal_stream__//s/5"
    // splits into "/__wal_stream__//s/" and 5. Without it the lookup would create and search a
    // different, empty stream.
    auto stream = std::string(entry_key.substr(0, slash + 1));
    auto seq = std::stoull(std::string(entry_key.substr(slash + 1)));
    auto& s = streams[stream];
    auto it = s.hot.find(seq);
    if (it == s.hot.end()) return std::optional<std::vector<std::uint8_t>>{};
    return std::optional(it->second);
  }
  MetaResult<std::uint64_t> stream_tail(std::string_view stream) override {
    std::lock_guard lock(mu);
    return streams[std::string(stream)].tail;
  }
  // Acts as a compare-and-set on the floor: a sealer whose base is no longer the floor gets "seal
  // race" and changes nothing, which keeps segments contiguous and free of overlap.
  MetaResult<void> seal_stream_segment(std::string_view stream, std::uint64_t base,
                                       std::uint64_t end, std::string_view blob_key,
                                       std::string_view origin, std::uint64_t bytes) override {
    std::lock_guard lock(mu);
    auto& s = streams[std::string(stream)];
    if (base != s.floor) return std::unexpected(MetaStoreError::io("seal race"));
    s.segments.push_back(StreamSegment{std::string(blob_key), std::string(origin), base, end, bytes});
    s.floor = end;
    // Dropping the hot copies under the lock that added the segment means a reader finds an entry
    // in the hot map or in the index, with no moment when it is in neither.
    for (auto q = base; q < end; ++q) s.hot.erase(q);
    return {};
  }
  MetaResult<std::uint64_t> stream_floor(std::string_view stream) override {
    std::lock_guard lock(mu);
    return streams[std::string(stream)].floor;
  }
  // Ranges are half-open: segment [0, 2) answers for offsets 0 and 1, while offset 2 yields an
  // empty optional, which is not an error.
  MetaResult<std::optional<StreamSegment>> find_stream_segment(std::string_view stream,
                                                               std::uint64_t offset) override {
    std::lock_guard lock(mu);
    for (auto& seg : streams[std::string(stream)].segments) {
      if (seg.base <= offset && offset < seg.end) return std::optional(seg);
    }
    return std::optional<StreamSegment>{};
  }
  MetaResult<std::uint64_t> stream_earliest(std::string_view stream) override {
    std::lock_guard lock(mu);
    return streams[std::string(stream)].earliest;
  }
  // Returns a copy, so callers can walk the segments without the lock while a seal pass adds more.
  MetaResult<std::vector<StreamSegment>> list_stream_segments(std::string_view stream) override {
    std::lock_guard lock(mu);
    return streams[std::string(stream)].segments;
  }
  // `up_to` is exclusive and becomes the new earliest offset: with 6, segments [0, 2), [2, 4) and
  // [4, 6) go and [6, 8) stays. The `dropped` pairs are only recorded for the test to count; no
  // blob is deleted here.
  MetaResult<void> trim_stream_segments(
      std::string_view stream, std::uint64_t up_to,
      std::vector<std::pair<std::string, std::string>> dropped) override {
    std::lock_guard lock(mu);
    auto& s = streams[std::string(stream)];
    std::erase_if(s.segments, [&](const StreamSegment& g) { return g.end <= up_to; });
    s.earliest = up_to;
    trimmed.insert(trimmed.end(), dropped.begin(), dropped.end());
    return {};
  }

  // Offsets split at two marks: from `floor` up to `tail` entries are in `hot`, and from
  // `earliest` up to `floor` they are covered by `segments`. This holds as long as trims end on a
  // segment's edge.
  struct Stream {
    std::uint64_t tail = 0, floor = 0, earliest = 0;
    std::map<std::uint64_t, std::vector<std::uint8_t>> hot;
    std::vector<StreamSegment> segments;
  };
  std::mutex mu;
  std::map<std::string, Stream> streams;
  std::vector<std::pair<std::string, std::string>> trimmed;
  std::atomic<bool> fail_reads{false};
};

// A cold tier in a map. `reads` counts every lookup, misses included, which lets a test see
// whether a read was answered from the core's cached segment instead.
class MemoryCold : public ColdSegmentStore {
 public:
  std::optional<std::string> self_origin() override { return "node-a"; }
  std::expected<std::string, std::string> write_segment(std::string_view path, std::uint64_t base,
                                                        std::string_view blob) override {
    std::lock_guard lock(mu);
    // The key depends only on path and base, so sealing the same base again overwrites the blob
    // rather than adding a second one.
    auto key = std::string(path) + "/__seg__/" + std::to_string(base);
    blobs[key] = std::string(blob);
    return key;
  }
  std::expected<std::string, std::string> read_segment(std::string_view, std::string_view key,
                                                       std::string_view) override {
    std::lock_guard lock(mu);
    ++reads;
    auto it = blobs.find(std::string(key));
    if (it == blobs.end()) return std::unexpected(std::string("gone"));
    return it->second;
  }
  std::mutex mu;
  std::map<std::string, std::string> blobs;
  int reads = 0;
};

// Polls every millisecond for up to 10 seconds, for results that a background thread produces.
template <typename F>
bool within_bound(F cond) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

TEST(SegmentBlob, EncodingAndDecodingFaults) {
  auto blob = encode_segment(7, {"a", "bc"});
  ASSERT_EQ(blob.size(), 27u);  // 16 + 4 x 2 + 3
  EXPECT_EQ(blob.substr(0, 4), "TVS1");
  EXPECT_EQ(decode_segment_entry(blob, 7, 7), "a");
  EXPECT_EQ(decode_segment_entry(blob, 7, 8), "bc");
  // Base 7 with two entries covers sequences 7 and 8, so 9 is the first one outside.
  EXPECT_EQ(decode_segment_entry(blob, 7, 9).error(), "seq 9 out of segment range [7, 9)");
  // The base stored in the blob is checked against the one the index expects, so a blob filed
  // under the wrong key is reported instead of yielding another entry's text.
  EXPECT_EQ(decode_segment_entry(blob, 5, 8).error(),
            "segment blob base 7 != index base 5 (wrong blob)");
  EXPECT_EQ(decode_segment_entry(blob.substr(0, 10), 7, 7).error(),
            "segment blob: bad magic / too short");
  // 20 bytes hold the 16-byte header but only one of the two 4-byte lengths.
  EXPECT_EQ(decode_segment_entry(blob.substr(0, 20), 7, 7).error(),
            "segment blob: truncated length table");
  // The payloads start at byte 24, so "bc" takes bytes 25 and 26; a cut to 26 bytes loses its last
  // one.
  EXPECT_EQ(decode_segment_entry(blob.substr(0, 26), 7, 8).error(),
            "segment blob: truncated payload");
  // A count far beyond the blob must not be trusted.
  auto huge = blob;
  // Bytes 12 to 15 are the count, now 4294967295, which puts sequence 100 in range and leaves the
  // table's size as the check that must fail. The sum 16 + 4 x count needs 64 bits: in 32 it would
  // wrap to 12 and seem to fit in the 27-byte blob.
  huge[12] = huge[13] = huge[14] = huge[15] = '\xff';
  EXPECT_EQ(decode_segment_entry(huge, 7, 100).error(), "segment blob: truncated length table");
}

TEST(SegmentBlob, EnvironmentNumbers) {
  const std::vector<std::pair<const char*, std::uint64_t>> cases = {
      {" +300 ", 300}, {"0", 0}, {"letters", 512}, {"   ", 512}, {"-1", 512}, {"+", 512},
      {"99999999999999999999999", 512}, {"18446744073709551615", 18446744073709551615ull},
  };
  for (auto [text, want] : cases) {
    ::setenv("TORVI_TEST_USIZE", text, 1);
    // The fallback 512 differs from every number that parses, so a parsed "0" can't be mistaken
    // for a rejected text. The largest 64-bit value is still accepted, while the longer row of
    // nines overflows and falls back.
    EXPECT_EQ(env_usize("TORVI_TEST_USIZE", 512), want) << text;
  }
  ::unsetenv("TORVI_TEST_USIZE");
  EXPECT_EQ(env_usize("TORVI_TEST_USIZE", 512), 512u);
}

TEST(WalStream, HotWindowSealsIntoColdSegmentsAndReadsBothTiers) {
  auto store = std::make_shared<FakeZoneStore>();
  auto cold = std::make_shared<MemoryCold>();
  // Hot window 4, batches of 2, no retention limit: six entries are just one batch more than the
  // window, so one segment [0, 2) is sealed and 2 to 5 stay hot.
  WalStreamCore core(store, "/s", cold, 4, 2, 0);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(core.push("m" + std::to_string(i)), std::uint64_t(i));
  const auto key = wal_stream_key("/s");
  EXPECT_EQ(key, "/__wal_stream__//s/");
  // The pushes start sealing in the background, so the floor may not have moved yet when the last
  // push returns.
  ASSERT_TRUE(within_bound([&] { return *store->stream_floor(key) == 2; }));
  ASSERT_TRUE(within_bound([&] { return store->list_stream_segments(key)->size() == 1u; }));
  auto seg = store->list_stream_segments(key)->front();
  EXPECT_EQ(seg.base, 0u);
  EXPECT_EQ(seg.end, 2u);
  EXPECT_EQ(seg.origin, "node-a");
  EXPECT_EQ(cold->blobs.count("/s/__seg__/0"), 1u);

  EXPECT_EQ(core.read_at(0)->payload, "m0");
  EXPECT_EQ(cold->reads, 1);
  EXPECT_EQ(core.read_at(1)->payload, "m1");
  EXPECT_EQ(cold->reads, 1);  // served from the cached segment
  EXPECT_EQ(core.read_at(5)->payload, "m5");
  EXPECT_EQ(core.read_at(5)->next_offset, 6u);
  // Offset 6 is the tail: nothing is there yet, which is reported as Empty and not as a truncated
  // read.
  EXPECT_EQ(core.read_at(6).error().kind, StreamError::Kind::Empty);
  // The batch crosses the tiers, taking 0 and 1 from the sealed segment and 2 to 5 from the hot
  // entries, and stops at the tail although ten were asked for.
  auto batch = core.read_batch(0, 10);
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->messages.size(), 6u);
  EXPECT_EQ(batch->next_offset, 6u);

  // An empty append writes nothing and answers the tail.
  EXPECT_EQ(core.push(""), 6u);
  EXPECT_EQ(*store->stream_tail(key), 6u);
}

TEST(WalStream, RetentionTrimsOldestSegmentsAndTruncatesReads) {
  auto store = std::make_shared<FakeZoneStore>();
  auto cold = std::make_shared<MemoryCold>();
  const auto key = wal_stream_key("/r");
  // Each segment of two 2-byte entries is 16 + 8 + 4 = 28 bytes; keep at most 60.
  WalStreamCore core(store, "/r", cold, 2, 2, 60);
  for (int i = 0; i < 12; ++i) {
    // Appending straight to the store bypasses the core, so no background pass is started and the
    // one below does all the sealing.
    ASSERT_TRUE(store->append_stream_entry(key, std::vector<std::uint8_t>{'e', std::uint8_t('a' + i)})
                    .has_value());
  }
  core.seal_pass_now();
  // With a window of 2 and a tail of 12, one pass seals five batches, up to 10, rather than a
  // single batch.
  EXPECT_EQ(*store->stream_floor(key), 10u);
  auto segs = *store->list_stream_segments(key);
  std::uint64_t kept = 0;
  for (auto& s : segs) kept += s.bytes;
  EXPECT_LE(kept, 60u);
  // Five segments make 140 bytes. Three would still be 84, over the limit of 60, while two are 56,
  // so the three oldest go and the earliest offset becomes 6.
  EXPECT_EQ(segs.size(), 2u);
  EXPECT_EQ(*store->stream_earliest(key), 6u);
  EXPECT_EQ(store->trimmed.size(), 3u);
  auto below = core.read_at(1);
  ASSERT_FALSE(below.has_value());
  // The error carries the earliest readable offset as well as the requested one, so a reader knows
  // where it can resume.
  EXPECT_EQ(below.error(), StreamError::truncated(6, 1));
  EXPECT_EQ(core.read_at(7)->payload, "eh");

  // With retention 0 nothing is ever dropped.
  auto keep_all = std::make_shared<FakeZoneStore>();
  // Both cores use the path "/r" and the same cold store, so these segments overwrite the earlier
  // blobs. That does no harm here because only the new store's index is checked from now on.
  WalStreamCore forever(keep_all, "/r", cold, 2, 2, 0);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(forever.write_sync("xx").has_value());
  forever.seal_pass_now();
  EXPECT_EQ(keep_all->list_stream_segments(key)->size(), 5u);
  EXPECT_EQ(*keep_all->stream_earliest(key), 0u);
}

// Hands out one store whatever the zone or calling kernel, so kernels given the same store behave
// as nodes of one zone.
class ZoneCoordinator : public NoopDistributedCoordinator {
 public:
  explicit ZoneCoordinator(std::shared_ptr<MetaStore> s) : store(std::move(s)) {}
  CoordResult<std::shared_ptr<MetaStore>> metastore_for_zone(const KernelRef&,
                                                             std::string_view) override {
    return store;
  }
  std::shared_ptr<MetaStore> store;
};

TEST(WalStream, ThroughTheKernel) {
  testing::MountedKernel m;
  auto& k = *m.kernel;
  EXPECT_EQ(k.make_wal_stream("/s", 0), nullptr);  // no federation here yet

  auto zone = std::make_shared<FakeZoneStore>();
  k.set_distributed_coordinator(std::make_shared<ZoneCoordinator>(zone));
  k.arm_stream_materializer();
  auto first = k.cold_segment_store();
  k.arm_stream_materializer();
  // Arming a second time keeps the cold store already installed, so holders of the first pointer
  // stay in step with the kernel.
  EXPECT_EQ(k.cold_segment_store(), first);

  SetattrRequest r;
  r.path = "/w";
  r.entry_type = DT_STREAM;
  r.io_profile = "wal";
  auto made = k.sys_setattr(r);
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  auto w = k.sys_write_one("/w", m.ctx, "hello", 0, true);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->size, 0u);  // the entry's sequence
  auto got = k.sys_read_one("/w", m.ctx, true, 0, 0);
  EXPECT_EQ(got->content, "hello");
  EXPECT_EQ(got->stream_next_offset, 1u);

  // A stream made elsewhere (a row, no local object) is materialised on first use.
  ASSERT_TRUE(k.streams().destroy("/w").has_value());
  // The entry outlives the local object because it is kept in the zone store; the path's row is
  // enough to build the stream again.
  EXPECT_EQ(k.sys_read_one("/w", m.ctx, true, 0, 0)->content, "hello");

  // The store failing to read is an I/O failure, not the end of the stream.
  zone->fail_reads = true;
  auto failed = k.sys_read_one("/w", m.ctx, true, 0, 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), KernelError::Kind::IOError);
  zone->fail_reads = false;

  // A replicated pipe.
  SetattrRequest p;
  p.path = "/wp";
  p.entry_type = DT_PIPE;
  p.io_profile = "wal";
  ASSERT_TRUE(k.sys_setattr(p).has_value());
  ASSERT_TRUE(k.sys_write_one("/wp", m.ctx, "msg", 0, true)->written);
  EXPECT_EQ(k.sys_read_one("/wp", m.ctx, true, 0, 0)->content, "msg");
}

// Two nodes of one zone: each kernel its own objects, one shared row store that also keeps the
// replicated streams' entries.
struct TwoNodes {
  class Coordinator : public ZoneCoordinator {
   public:
    Coordinator(std::shared_ptr<MetaStore> s, std::uint64_t id) : ZoneCoordinator(std::move(s)), id(id) {}
    // The node id is what sets the two kernels apart over the shared store; it appears as "node:1"
    // in the owner of a row that node 1 makes.
    CoordResult<ClusterInfo> cluster_info(std::string_view zone) override {
      ClusterInfo info;
      info.zone_id = std::string(zone);
      info.node_id = id;
      return info;
    }
    std::uint64_t id;
  };

  TwoNodes() {
    for (std::uint64_t id : {1, 2}) {
      auto k = testing::kernel_over(store,
                                    std::make_shared<testing::TempDirBackend>(dirs.emplace_back().path()));
      k->set_self_address("127.0.0.1:100" + std::to_string(id));
      k->set_distributed_coordinator(std::make_shared<Coordinator>(store, id));
      k->arm_stream_materializer();
      nodes.push_back(std::move(k));
    }
  }
  std::shared_ptr<FakeZoneStore> store = std::make_shared<FakeZoneStore>();
  std::list<testing::TempDir> dirs;
  // Declared after the store and the directories, so this struct lets go of its kernels before
  // either of them is destroyed.
  std::vector<std::shared_ptr<Kernel>> nodes;
  contracts::OperationContext ctx = testing::user_ctx();
};

// Success becomes "ok", so a call that should have failed shows up as a readable mismatch instead
// of reading an error that isn't there.
std::string error_of(const auto& r) { return r ? std::string("ok") : r.error().to_string(); }

SetattrRequest ipc_entry(std::string path, std::uint8_t type, std::string profile) {
  SetattrRequest make;
  make.path = std::move(path);
  make.entry_type = type;
  make.io_profile = std::move(profile);
  make.capacity = 4096;
  return make;
}

// A pipe or memory stream lives on the node that made it: every call on it through another node
// names that node and changes nothing there or here.
TEST(OneNodeObjects, CallsThroughAnotherNodeNameTheOwnerAndChangeNothing) {
  for (std::uint8_t type : {DT_STREAM, DT_PIPE}) {
    SCOPED_TRACE(type == DT_STREAM ? "memory stream" : "memory pipe");
    TwoNodes t;
    Kernel& a = *t.nodes[0];
    Kernel& b = *t.nodes[1];
    const SetattrRequest make = ipc_entry("/o", type, "memory");
    ASSERT_TRUE(a.sys_setattr(make).has_value());
    ASSERT_TRUE(a.sys_write_one("/o", t.ctx, "first", 0, true).has_value());
    // The whole text is compared, so each refusal must name the path, the owner's id and its
    // address, which is all a caller needs to go there.
    const std::string elsewhere =
        "ServedElsewhere(\"/o is served by node 1 (127.0.0.1:1001); call it there\")";
    EXPECT_EQ(error_of(b.sys_write_one("/o", t.ctx, "x", 0, true)), elsewhere);
    EXPECT_EQ(error_of(b.stream_write_nowait("/o", "x", t.ctx)), elsewhere);
    EXPECT_EQ(error_of(b.sys_read_one("/o", t.ctx, true, 0, 0)), elsewhere);
    EXPECT_EQ(error_of(b.sys_setattr(make)), elsewhere);
    EXPECT_EQ(error_of(b.sys_unlink("/o", t.ctx, false)), elsewhere);
    if (type == DT_STREAM) {
      EXPECT_EQ(error_of(b.sys_stream_read_at("/o", 0, 0, t.ctx)), elsewhere);
      EXPECT_EQ(error_of(b.close_stream("/o")), elsewhere);
    }
    // Nothing was made on b, and a holds what it held.
    EXPECT_EQ(b.streams().get("/o"), nullptr);
    EXPECT_FALSE(b.pipes().contains("/o"));
    auto row = t.store->get("/o");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->owner_id, "node:1");
    auto held = a.sys_read_one("/o", t.ctx, true, 0, 0);
    ASSERT_TRUE(held.has_value()) << held.error().to_string();
    EXPECT_EQ(held->content, "first");
    if (type == DT_STREAM) {
      auto next = a.sys_read_one("/o", t.ctx, true, 0, held->stream_next_offset.value_or(0));
      ASSERT_TRUE(next.has_value()) << next.error().to_string();
      // Reading on from the first message finds no content, which proves that the writes refused
      // on b did not reach a's stream.
      EXPECT_FALSE(next->content);
    }
    // The owner ends it, row and all.
    ASSERT_TRUE(a.sys_unlink("/o", t.ctx, false).has_value());
    // The outer dereference opens the result and leaves the optional row: the lookup must succeed
    // and find nothing.
    EXPECT_FALSE(*t.store->get("/o"));
  }
}

// A replicated stream closed through one node refuses appends through every node, each with the
// closed stream's answer; what was appended before stays readable everywhere.
TEST(WalStream, CloseThroughOneNodeClosesItOnEvery) {
  TwoNodes t;
  Kernel& a = *t.nodes[0];
  Kernel& b = *t.nodes[1];
  ASSERT_TRUE(a.sys_setattr(ipc_entry("/w", DT_STREAM, "wal")).has_value());
  ASSERT_TRUE(b.sys_write_one("/w", t.ctx, "e0", 0, true).has_value());  // b's copy is open
  ASSERT_TRUE(a.close_stream("/w").has_value());
  // A replicated stream's row names no owner, unlike the memory objects above, so any node may
  // serve it and the close has to reach the others through shared state.
  EXPECT_EQ((*t.store->get("/w"))->owner_id, std::nullopt);
  const std::string closed = "StreamClosed(\"write to closed stream\")";
  for (Kernel* k : {&a, &b}) {
    EXPECT_EQ(error_of(k->sys_write_one("/w", t.ctx, "late", 0, true)), closed);
    EXPECT_EQ(error_of(k->stream_write_nowait("/w", "late", t.ctx)), closed);
    EXPECT_EQ(k->sys_read_one("/w", t.ctx, true, 0, 0)->content, "e0");
  }
  // Four late writes were refused, two on each node; a tail still at 1 shows that none was stored
  // before its refusal.
  EXPECT_EQ(*t.store->stream_tail(wal_stream_key("/w")), 1u);
  // A node that had not opened the stream yet finds it closed too.
  (void)b.streams().destroy("/w");
  EXPECT_EQ(error_of(b.stream_write_nowait("/w", "late", t.ctx)), closed);
}

TEST(WalStream, TrimmedReadIsStreamTruncatedThroughTheKernel) {
  testing::MountedKernel m;
  auto& k = *m.kernel;
  auto zone = std::make_shared<FakeZoneStore>();
  auto cold = std::make_shared<MemoryCold>();
  // Eight entries with a window of 2 seal into three segments of 16 + 8 + 4 = 28 bytes. A
  // retention of 30 keeps just one, so the earliest offset becomes 4 and a read at 0 falls below
  // it.
  auto core = std::make_shared<WalStreamCore>(zone, "/t", cold, 2, 2, 30);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(core->write_sync("yy").has_value());
  core->seal_pass_now();
  ASSERT_TRUE(k.streams().register_stream("/t", core).has_value());
  // The row is written by hand because the core was registered directly, not made through the
  // kernel's own setattr call.
  ASSERT_TRUE(m.store->put("/t", k.new_file_metadata("/t", "root", DT_STREAM, 30, std::nullopt, 0,
                                                     1, std::nullopt, std::nullopt, std::nullopt))
                  .has_value());
  auto r = k.sys_read_one("/t", m.ctx, true, 0, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), KernelError::Kind::StreamTruncated);
  EXPECT_EQ(r.error().requested(), 0u);
}

TEST(WalPipe, EachEntryToOneReaderAndARebuiltPipeStartsAfterWhatWasTaken) {
  auto zone = std::make_shared<FakeZoneStore>();
  // Leftovers of an earlier pipe at the path are not the new pipe's messages.
  ASSERT_TRUE(WalPipeCore(zone, "/p", WalPipeStart{"z", 0, 0}).push("old").has_value());
  auto start = WalPipeCore::fresh_start(*zone, "/p", "z");
  ASSERT_TRUE(start.has_value()) << start.error();
  // "old" took sequence 0, so the new pipe's base is 1; nothing was ever popped at this path, so
  // the taken count is 0.
  EXPECT_EQ(*start, (WalPipeStart{"z", 1, 0}));
  EXPECT_EQ(parse_wal_pipe_mime(wal_pipe_mime(*start)), std::optional<WalPipeStart>(*start));
  WalPipeCore pipe(zone, "/p", *start);
  // An empty push stores nothing and answers 0, although the stream's tail is already 1. The exact
  // size check below would show a stray entry.
  EXPECT_EQ(*pipe.push(""), 0u);
  constexpr int kEntries = 200;
  for (int i = 0; i < kEntries; ++i) ASSERT_TRUE(pipe.push("e" + std::to_string(i)).has_value());
  EXPECT_EQ(pipe.size(), std::uint64_t(kEntries));
  std::mutex mu;
  std::multiset<std::string> seen;
  // Pops until its quota is met. A failed pop costs only a spin, so a lost race is retried, and
  // the spin limit keeps a broken pipe from hanging the test.
  auto reader = [&](int most) {
    for (int spins = 0; spins < 100000 && most > 0 && !pipe.is_empty(); ++spins) {
      if (auto m = pipe.pop()) {
        std::lock_guard lock(mu);
        seen.insert(*m);
        --most;
      }
    }
  };
  // The quotas are 95 and 5, so together the readers take exactly 100 of 200 entries and neither
  // can run the pipe empty.
  std::thread a(reader, kEntries / 2 - 5), b(reader, 5);
  a.join();
  b.join();
  ASSERT_EQ(seen.size(), std::size_t(kEntries / 2));
  // Every payload is unique, so if one entry had gone to both readers the set would be smaller
  // than the multiset.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), std::size_t(kEntries / 2));
  EXPECT_EQ(seen.count("old"), 0u);
  // Built again from the row's start (a restart of its node): what was taken stays taken.
  WalPipeCore rebuilt(zone, "/p", *start);
  // The start is unchanged, but the 100 pops are in the taken log, so reading begins at 1 + 100 =
  // 101. With the tail at 201, 100 entries are left.
  EXPECT_EQ(rebuilt.size(), std::uint64_t(kEntries / 2));
  // Sequence 101 holds "e100", since "old" shifted every entry by one. Getting it shows that the
  // readers took the first hundred without skipping any.
  EXPECT_EQ(*rebuilt.pop(), "e" + std::to_string(kEntries / 2));
}

TEST(WalPipe, OnlyAWholeStartMarkParses) {
  // Each field is required: a missing `taken`, a base that is not a number and an empty zone all
  // give no start, rather than one with default values that would replay old entries.
  for (std::string_view bad : {"", "inode/x-wal-pipe", "inode/x-wal-pipe; zone=z; base=1",
                               "inode/x-wal-pipe; zone=z; base=x; taken=0", "text/plain",
                               "inode/x-wal-pipe; zone=; base=1; taken=0"}) {
    EXPECT_FALSE(parse_wal_pipe_mime(bad).has_value()) << bad;
  }
}

// Stands in for fetching from other nodes: the origin "down:1" refuses, any other answers "TV",
// and `calls` shows whether the network path was tried at all.
class FakePeer : public transport_primitives::PeerBlobClient {
 public:
  std::expected<std::string, std::string> fetch(std::string_view origin,
                                                std::string_view) override {
    ++calls;
    if (origin == "down:1") return std::unexpected(std::string("refused"));
    return std::string("TV");
  }
  void install_tls(std::string, std::optional<std::string>, std::optional<std::string>) override {}
  int calls = 0;
};

TEST(ColdSegmentStore, KernelStoreWritesReadsFetchesAndCollects) {
  testing::MountedKernel m;
  auto& k = *m.kernel;
  k.set_self_address("me:1");
  auto peer = std::make_shared<FakePeer>();
  k.set_peer_client(peer);
  k.arm_stream_materializer();
  auto cold = k.cold_segment_store();
  EXPECT_EQ(cold->self_origin(), "me:1");

  auto key = cold->write_segment("/s", 7, "blob-bytes");
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(*key, "s/__seg__/7");  // relative to the mount
  EXPECT_EQ(*cold->read_segment("/s", *key, "me:1"), "blob-bytes");

  auto miss = cold->read_segment("/s", "s/__seg__/9", "me:1");
  ASSERT_FALSE(miss.has_value());
  EXPECT_EQ(miss.error(), R"(cold segment s/__seg__/9 unavailable (local miss; origin "me:1"))");
  // The origin is this node itself, so a local miss is final and no peer is asked.
  EXPECT_EQ(peer->calls, 0);
  // The same missing key with a foreign origin goes to the peer. This must run before the blob at
  // base 9 is written below, or the local copy would answer.
  EXPECT_EQ(*cold->read_segment("/s", "s/__seg__/9", "other:2"), "TV");
  EXPECT_EQ(cold->read_segment("/s", "s/__seg__/9", "down:1").error(),
            "peer fetch cold segment s/__seg__/9 from down:1: refused");

  // Only blobs this node wrote are deleted.
  ASSERT_TRUE(cold->write_segment("/s", 9, "theirs").has_value());
  // The pairs are origin first, then blob key. The blob exists locally but is listed under another
  // node's origin, so it has to survive.
  k.gc_trimmed_cold_segments("/s", {{"other:2", "s/__seg__/9"}});
  EXPECT_TRUE(std::filesystem::exists(m.dir.path() / "s/__seg__/9"));
  k.gc_trimmed_cold_segments("/s", {{"me:1", *key}});
  EXPECT_FALSE(std::filesystem::exists(m.dir.path() / "s/__seg__/7"));

  std::weak_ptr<Kernel> weak = m.kernel;
  // `cold` is still alive here, so a count of 1 proves that it does not own the kernel; otherwise
  // the reset below would not destroy it.
  ASSERT_EQ(m.kernel.use_count(), 1) << "kernel held elsewhere";
  m.kernel.reset();
  EXPECT_TRUE(weak.expired());
  // A cold store that outlives its kernel answers with an error or an empty origin, which a seal
  // pass still running at shutdown can handle.
  EXPECT_EQ(cold->write_segment("/s", 1, "x").error(), "kernel dropped");
  EXPECT_FALSE(cold->self_origin().has_value());
}

}  // namespace
}  // namespace torvi::kernel
