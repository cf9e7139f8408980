#include "raft/zone_meta_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "lib/rt/block_on.h"
#include "lib/rt/wait_here.h"
#include "lib/util/time.h"
#include "lib/wire/codec.h"
#include "raft/running_zone_testutil.h"

namespace torvi::raft {
namespace {

using namespace std::chrono_literals;
using kernel::FileMetadata;
using testing::RunningZone;

FileMetadata row(std::string path, std::uint32_t version = 1) {
  FileMetadata m;
  m.path = std::move(path);
  m.size = 42;
  m.version = version;
  m.content_id = "c1";
  return m;
}

TEST(ZoneKeyMapping, BothDirections) {
  struct Case {
    std::string prefix, path, key, back;
  };
  const Case cases[] = {
      {"/z", "/z", "/", "/z"},         {"/z", "/z/a", "/a", "/z/a"},     {"/z", "/z/a/b", "/a/b", "/z/a/b"},
      {"/z", "/other", "/other", "/z/other"}, {"/z", "/zz", "/zz", "/z/zz"}, {"/z", "/z/", "/", "/z"},
      {"/", "/a", "/a", "/a"},         {"", "/a", "/a", "/a"},           {"/", "/", "/", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zone_key(c.prefix, c.path), c.key) << c.prefix << " " << c.path;
    EXPECT_EQ(store_path(c.prefix, c.key), c.back) << c.prefix << " " << c.key;
  }
}

TEST(ZoneRowCodec, KeepsTimesAndOwnerAndReadsEmptyTextsAsAbsent) {
  FileMetadata full = row("/ignored");
  full.created_at_ms = 1'700'000'000'123;
  full.modified_at_ms = 1'700'000'001'456;
  full.owner_id = "alice";
  full.mime_type = "text/plain";
  full.zone_id = "alpha";
  full.target_zone_id = "beta";
  full.last_writer_address = "n1:1";
  full.link_target = "/t";
  full.entry_type = kernel::DT_LINK;
  full.gen = 9;
  full.version = 0xfffffff0u;
  const std::string bytes = encode_zone_row(full, "/k");
  auto back = decode_zone_row(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(back.has_value());
  FileMetadata want = full;
  want.path = "/k";
  EXPECT_EQ(*back, want);

  FileMetadata bare;
  bare.path = "/p";
  const std::string b2 = encode_zone_row(bare, "/p");
  auto back2 = decode_zone_row(std::span(reinterpret_cast<const std::uint8_t*>(b2.data()), b2.size()));
  ASSERT_TRUE(back2.has_value());
  EXPECT_EQ(*back2, bare);

  // A time that does not parse reads as absent; a garbage row is the decode error.
  auto m = to_zone_message(bare, "/p");
  m.set_created_at("yesterday");
  std::string b3 = m.SerializeAsString();
  auto back3 = decode_zone_row(std::span(reinterpret_cast<const std::uint8_t*>(b3.data()), b3.size()));
  ASSERT_TRUE(back3.has_value());
  EXPECT_FALSE(back3->created_at_ms.has_value());
  const std::uint8_t junk[] = {0xff, 0xff, 0xff};
  auto bad = decode_zone_row(junk);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("FileMetadata proto decode: ")) << bad.error().message();
}

// The row as the message's own parser reads the bytes: what every stored form must decode to.
std::expected<FileMetadata, std::string> row_by_message_parser(std::string_view bytes) {
  torvi::raft::FileMetadata m;
  if (auto r = wire::decode(bytes, m); !r)
    return std::unexpected("FileMetadata proto decode: " + r.error().to_string());
  auto text = [](const std::string& s) {
    return s.empty() ? std::nullopt : std::optional<std::string>(s);
  };
  auto ms = [](const std::string& s) -> std::optional<std::int64_t> {
    auto t = util::parse_rfc3339(s);
    if (!t) return std::nullopt;
    return t->seconds * 1000 + t->nanos / 1'000'000;
  };
  FileMetadata row;
  row.path = m.path();
  row.size = m.size();
  row.content_id = text(m.content_id());
  row.mime_type = text(m.mime_type());
  row.zone_id = text(m.zone_id());
  row.target_zone_id = text(m.target_zone_id());
  row.last_writer_address = text(m.last_writer_address());
  row.link_target = text(m.link_target());
  row.owner_id = text(m.owner_id());
  row.version = static_cast<std::uint32_t>(m.version());
  row.gen = m.gen();
  row.entry_type = static_cast<std::uint8_t>(m.entry_type());
  row.created_at_ms = ms(m.created_at());
  row.modified_at_ms = ms(m.modified_at());
  return row;
}

std::expected<FileMetadata, std::string> row_by_store(std::string_view bytes) {
  auto r =
      decode_zone_row(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!r) return std::unexpected(r.error().message());
  return *r;
}

// Records written by hand, in forms no encoder of ours writes but stored bytes may hold.
std::string varint(std::uint64_t v) {
  std::string out;
  for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
  out += static_cast<char>(v);
  return out;
}
std::string key(std::uint32_t field, int wire) {
  return varint((std::uint64_t{field} << 3) | wire);
}
std::string text(std::uint32_t field, std::string_view v) {
  return key(field, 2) + varint(v.size()) + std::string(v);
}
std::string number(std::uint32_t field, std::uint64_t v) { return key(field, 0) + varint(v); }

// A cluster file's row as the writer stores it.
std::string stored_file_row() {
  FileMetadata r = row("/ignored", 7);
  r.size = 4096;
  r.content_id = "fk:3f2a9c0d1e4b5a6978812345678901234567890abcdefabcdefabcdef0123";
  r.created_at_ms = 1'781'000'000'123;
  r.modified_at_ms = 1'781'000'005'456;
  r.zone_id = "shared";
  r.owner_id = "user:alice";
  r.last_writer_address = "127.0.0.1:41234";
  r.gen = 3;
  return encode_zone_row(r, "/bench/c7/f-000123");
}

TEST(ZoneRowCodec, EveryStoredFormReadsAsTheMessageParserReadsIt) {
  const std::string file = stored_file_row();
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"a file as written", file},
      {"empty row", ""},
      {"time in Z", text(7, "2026-12-17T11:48:25.123456Z")},
      {"time in lower case t and z", text(7, "2026-12-17t11:48:25.5z")},
      {"time east of UTC", text(8, "2026-12-17T11:48:25.999+05:30")},
      {"time west of UTC", text(8, "2026-12-17T11:48:25-08:00")},
      {"time without fraction", text(7, "2026-12-17T11:48:25+00:00")},
      {"twelve fraction digits", text(7, "2026-12-17T11:48:25.123456789999Z")},
      {"leap second", text(7, "2016-12-31T23:59:60.5Z")},
      {"before 1970", text(8, "1969-12-31T23:59:59.999Z")},
      {"day not in month", text(7, "2026-02-30T00:00:00Z")},
      {"hour out of range", text(7, "2026-12-17T24:00:00Z")},
      {"no offset", text(7, "2026-12-17T11:48:25")},
      {"trailing space", text(8, "2026-12-17T11:48:25Z ")},
      {"not a time", text(7, "yesterday")},
      {"dot without digits", text(7, "2026-12-17T11:48:25.Z")},
      {"a later empty text clears an earlier", file + text(5, "") + text(16, "")},
      {"a later time replaces an earlier", file + text(8, "2030-01-01T00:00:00Z")},
      {"a later unparsable time clears an earlier", file + text(7, "soon")},
      {"a later number replaces an earlier", file + number(4, 1) + number(18, 0)},
      {"negative version", number(9, static_cast<std::uint64_t>(std::int64_t{-16}))},
      {"version past 32 bits", number(9, 0x1'0000'0005ULL)},
      {"entry type past a byte", number(13, 0x1ff)},
      {"ttl stepped over", file + key(15, 1) + std::string("\x00\x00\x00\x00\x00\x20\xac\x40", 8)},
      {"undefined varint field", number(2, 5) + file},
      {"undefined text field", file + text(11, "kept nowhere")},
      {"undefined group", key(3, 3) + number(1, 1) + key(3, 4) + file},
      {"padded key", std::string("\x8a\x80\x00", 3) + varint(2) + "/p"},
      {"padded length", key(1, 2) + std::string("\x82\x80\x00", 3) + "/p"},
      {"ten-byte varint", number(4, ~0ULL)},
      {"eleven-byte varint", key(4, 0) + std::string(10, '\xff') + "\x01"},
      {"tenth byte above 1", key(4, 0) + std::string(9, '\xff') + "\x02"},
      {"text with a varint's wire type", number(5, 3)},
      {"number with a text's wire type", text(4, "12")},
      {"ttl with a varint's wire type", number(15, 1) + text(6, "abcde") + file},
      {"ttl with a text's wire type", text(15, "12345678") + file},
      {"field zero", number(0, 1)},
      {"key past 32 bits", varint(0x1'0000'0008ULL) + varint(1)},
      {"wire type 6", key(4, 6)},
      {"text not UTF-8", text(1, "/a\xff")},
      {"surrogate in a text", text(16, "\xed\xa0\x80")},
      {"length past the end", key(1, 2) + varint(5) + "/p"},
      {"truncated ttl", key(15, 1) + "\x00\x00"},
      {"truncated varint", key(18, 0) + "\x80"},
  };
  for (const auto& c : cases) {
    const auto want = row_by_message_parser(c.bytes);
    const auto got = row_by_store(c.bytes);
    EXPECT_EQ(got.has_value(), want.has_value()) << c.name;
    if (got && want) {
      EXPECT_EQ(*got, *want) << c.name;
    } else if (!got && !want) {
      EXPECT_EQ(got.error(), want.error()) << c.name;
    }
  }
  // Some answers spelled out, so the table cannot agree with a parser that reads times wrongly.
  auto at = [](const std::string& bytes) { return row_by_store(bytes).value().created_at_ms; };
  EXPECT_EQ(at(text(7, "1970-01-01T00:00:01.5Z")), 1'500);
  EXPECT_EQ(at(text(7, "1970-01-01T01:00:00+01:00")), 0);
  EXPECT_EQ(at(text(7, "1969-12-31T23:59:59Z")), -1'000);
  EXPECT_EQ(at(text(7, "1970-01-01T00:00:00")), std::nullopt);
  EXPECT_EQ(row_by_store(file + text(5, "")).value().content_id, std::nullopt);
}

TEST(ZoneRowCodec, DamagedRowsReadAsTheMessageParserReadsThem) {
  // Every cut of a stored row and every byte of it replaced by a few values: the same row, or
  // the same fault, as the message's parser.
  const std::string file = stored_file_row();
  const char values[] = {'\x00', '\x01', '\x02', '\x05', '\x7f', '\x80', '\xc3', '\xff'};
  std::size_t checked = 0;
  auto check = [&](const std::string& bytes, const std::string& what) {
    const auto want = row_by_message_parser(bytes);
    const auto got = row_by_store(bytes);
    ++checked;
    ASSERT_EQ(got.has_value(), want.has_value()) << what;
    if (got) {
      ASSERT_EQ(*got, *want) << what;
    } else {
      ASSERT_EQ(got.error(), want.error()) << what;
    }
  };
  for (std::size_t n = 0; n <= file.size(); ++n)
    check(file.substr(0, n), "cut at " + std::to_string(n));
  for (std::size_t i = 0; i < file.size(); ++i) {
    for (char v : values) {
      std::string bytes = file;
      bytes[i] = v;
      check(bytes,
            "byte " + std::to_string(i) + " = " + std::to_string(static_cast<std::uint8_t>(v)));
    }
  }
  EXPECT_GT(checked, file.size() * 8);
}

TEST(ZoneRowCodec, TimeTextsOrderBytewiseAsTime) {
  const std::int64_t times[] = {0, 999, 1'000, 59'999, 1'700'000'000'000, 1'700'000'000'001, 4'102'444'800'000};
  std::string prev;
  for (auto t : times) {
    FileMetadata m;
    m.modified_at_ms = t;
    std::string text = to_zone_message(m, "/").modified_at();
    EXPECT_LT(prev, text) << t;
    EXPECT_EQ(text.size(), std::string("1970-01-01T00:00:00.000000+00:00").size());
    prev = text;
  }
}

class ZoneStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zone = RunningZone::start();
    ASSERT_TRUE(zone);
  }
  std::shared_ptr<ZoneMetaStore> store(std::uint64_t id, std::string prefix = "/z", ZoneMetaStoreOptions o = {}) {
    return ZoneMetaStore::create(zone->node(id), zone->runtime(), std::move(prefix), std::move(o));
  }
  std::uint64_t follower() const { return zone->followers().front(); }
  std::unique_ptr<RunningZone> zone;
};

TEST_F(ZoneStoreTest, WritesOnTheLeaderReadOnAFollowerWithTimesAndOwner) {
  auto w = store(zone->leader_id());
  auto r = store(follower());
  FileMetadata m = row("/elsewhere");
  m.created_at_ms = 1'700'000'000'000;
  m.modified_at_ms = 1'700'000'000'500;
  m.owner_id = "bob";
  ASSERT_TRUE(w->put("/z/a", m).has_value());
  ASSERT_TRUE(w->put("/z/ab", row("/z/ab")).has_value());
  ASSERT_TRUE(w->put("/z/a/b", row("/z/a/b")).has_value());
  ASSERT_TRUE(zone->settle());
  auto got = r->get("/z/a");
  ASSERT_TRUE(got.has_value() && got->has_value());
  FileMetadata want = m;
  want.path = "/z/a";
  EXPECT_EQ(**got, want);
  // Plain-text prefix: /z/a lists /z/a, /z/a/b and /z/ab, never the bookkeeping rows.
  auto listed = r->list("/z/a");
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> paths;
  for (auto& x : *listed) paths.push_back(x.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/z/a", "/z/a/b", "/z/ab"}));
  auto all = r->list("/");
  ASSERT_TRUE(all.has_value());
  for (auto& x : *all) EXPECT_FALSE(x.path.find("__") != std::string::npos) << x.path;
  EXPECT_EQ(*r->exists("/z/none"), false);
}

TEST_F(ZoneStoreTest, ForeignWritesAndDeletesReachEveryCacheAndEverySpelling) {
  auto w = store(zone->leader_id());
  auto r = store(follower());
  // The version a read answers, none for an absent row or a failed read (never a dereference of
  // an empty answer: that read whatever an earlier answer left in the same place). The row lent
  // by with_row, asked first (so that it also meets rows not cached yet), must be the row a copy
  // gives.
  auto version = [](ZoneMetaStore& s, std::string_view path) -> std::optional<std::uint64_t> {
    std::optional<FileMetadata> lent;
    int calls = 0;
    const bool read = s.with_row(path, [&](const FileMetadata* m) {
      ++calls;
      if (m != nullptr) lent = *m;
    });
    auto got = s.get(path);
    EXPECT_EQ(read, got.has_value()) << path;
    EXPECT_EQ(calls, read ? 1 : 0) << path;
    if (!got || !got->has_value()) {
      EXPECT_EQ(lent, std::nullopt) << path;
      return std::nullopt;
    }
    EXPECT_EQ(lent, **got) << path;
    return (*got)->version;
  };
  // "/z" and "/z/" are two spellings of the zone's root key "/"; "/z/x/" keeps its slash and is a
  // key of its own.
  ASSERT_TRUE(w->put("/z", row("/z", 1)).has_value());
  ASSERT_TRUE(w->put("/z/x", row("/z/x", 1)).has_value());
  ASSERT_TRUE(zone->settle());
  EXPECT_EQ(version(*r, "/z"), 1u);
  EXPECT_EQ(version(*r, "/z/"), 1u);
  EXPECT_EQ(version(*r, "/z/x"), 1u);
  EXPECT_EQ(version(*r, "/z/x/"), std::nullopt);
  EXPECT_EQ(r->cached_rows(), 2u);  // one entry per key, whatever the spelling
  ASSERT_TRUE(w->put("/z/", row("/z", 2)).has_value());
  ASSERT_TRUE(w->put("/z/x", row("/z/x", 2)).has_value());
  ASSERT_TRUE(zone->settle());
  EXPECT_EQ(version(*r, "/z"), 2u);
  EXPECT_EQ(version(*r, "/z/"), 2u);
  EXPECT_EQ(version(*r, "/z/x"), 2u);
  for (std::string_view path : {"/z", "/z/x"}) {
    auto d = w->remove(path);
    ASSERT_TRUE(d.has_value()) << path;
    EXPECT_TRUE(*d) << path;
  }
  ASSERT_TRUE(zone->settle());
  for (std::string_view path : {"/z", "/z/", "/z/x"}) {
    EXPECT_EQ(version(*r, path), std::nullopt) << path;
    EXPECT_EQ(version(*w, path), std::nullopt) << path;
  }
  // A delete of a row that never was is applied all the same.
  EXPECT_EQ(w->remove("/z/never"), true);
}

// A store that has not read a row yet answers what its replica holds after each kind of change
// applied there, the change made through another store.
TEST_F(ZoneStoreTest, RowsJustAppliedReadAsTheReplicaHoldsThem) {
  auto w = store(zone->leader_id());
  const auto put = [&](const std::string& p, std::uint32_t v) {
    ASSERT_TRUE(w->put(p, row(p, v)).has_value());
  };
  struct Case {
    const char* name;
    std::string path;
    std::function<void(const std::string&)> change;
    std::optional<std::uint32_t> want;
  };
  const std::vector<Case> cases = {
      {"a new row", "/z/a", [&](const std::string& p) { put(p, 1); }, 1},
      {"a row put twice", "/z/b",
       [&](const std::string& p) {
         put(p, 1);
         put(p, 2);
       },
       2},
      {"a conditional put accepted", "/z/c",
       [&](const std::string& p) {
         put(p, 1);
         ASSERT_EQ(w->put_if_version(row(p, 2), 1), (std::pair<std::uint32_t, bool>{2, true}));
       },
       2},
      {"a conditional put refused", "/z/d",
       [&](const std::string& p) {
         put(p, 1);
         ASSERT_EQ(w->put_if_version(row(p, 7), 5), (std::pair<std::uint32_t, bool>{1, false}));
       },
       1},
      {"a removed row", "/z/e",
       [&](const std::string& p) {
         put(p, 1);
         ASSERT_EQ(w->remove(p), true);
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = store(follower());
    c.change(c.path);
    ASSERT_TRUE(zone->settle());
    auto got = r->get(c.path);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_EQ(got->has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ((*got)->version, *c.want);
    }
  }
}

TEST_F(ZoneStoreTest, ARefillHeldAcrossAnInvalidationNeverLeavesTheOldRow) {
  auto w = store(zone->leader_id());
  ASSERT_TRUE(w->put("/z/r", row("/z/r", 1)).has_value());
  ASSERT_TRUE(zone->settle());

  std::mutex mu;
  std::condition_variable cv;
  bool in_fill = false, release = false;
  ZoneMetaStoreOptions o;
  o.before_fill = [&] {
    std::unique_lock lock(mu);
    in_fill = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  auto r = store(follower(), "/z", std::move(o));
  auto reader = std::async(std::launch::async, [&] { return r->get("/z/r"); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return in_fill; }));
  }
  // The held reader has version 1 in hand; version 2 is applied everywhere meanwhile.
  ASSERT_TRUE(w->put("/z/r", row("/z/r", 2)).has_value());
  ASSERT_TRUE(zone->settle());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_EQ((*reader.get())->version, 1u);  // what it read, returned as read
  EXPECT_EQ(r->cached_rows(), 0u);
  {
    std::lock_guard lock(mu);
    in_fill = false;
  }
  ZoneMetaStoreOptions plain;
  auto r2 = store(follower(), "/z", std::move(plain));
  EXPECT_EQ((*r2->get("/z/r"))->version, 2u);
}

TEST_F(ZoneStoreTest, AnInstalledSnapshotClearsTheCache) {
  auto w = store(zone->leader_id());
  const std::uint64_t f = follower();
  auto r = store(f);
  ASSERT_TRUE(w->put("/z/s", row("/z/s", 1)).has_value());
  ASSERT_TRUE(zone->settle());
  auto& sm = zone->cluster().replica(f).driver->state_machine();
  auto image = rt::block_on_via(zone->runtime(), [&sm]() -> asio::awaitable<std::expected<ByteString, RaftError>> {
    auto g = co_await sm->lock.lock_shared();
    co_return sm->sm.snapshot();
  });
  ASSERT_TRUE(image.has_value());
  ASSERT_TRUE(w->put("/z/s", row("/z/s", 2)).has_value());
  ASSERT_TRUE(zone->settle());
  ASSERT_EQ((*r->get("/z/s"))->version, 2u);
  ASSERT_EQ(r->cached_rows(), 1u);
  // The replica goes back to the older image (as a snapshot from a leader would replace it).
  auto restored = rt::block_on_via(zone->runtime(), [&sm, &image]() -> asio::awaitable<std::expected<void, RaftError>> {
    auto g = co_await sm->lock.lock();
    co_return sm->sm.restore_snapshot(*image);
  });
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(r->cached_rows(), 0u);
  EXPECT_EQ((*r->get("/z/s"))->version, 1u);
}

TEST_F(ZoneStoreTest, ObserversLeaveTheZoneWithTheirStore) {
  auto list = zone->node(follower())->observers();
  auto count = [&] {
    std::shared_lock lock(list->mutex);
    return std::pair{list->items.size(), list->on_restore.size()};
  };
  const auto before = count();
  {
    auto a = store(follower());
    auto b = store(follower(), "/y");
    EXPECT_EQ(count().first, before.first + 2);
    EXPECT_EQ(count().second, before.second + 2);
  }
  EXPECT_EQ(count(), before);
}

TEST_F(ZoneStoreTest, PutIfVersionLosesNoUpdateUnderContention) {
  // Two stores with their own caches race on one row through the leader.
  auto a = store(zone->leader_id());
  auto b = store(zone->leader_id(), "/");
  ASSERT_EQ(a->put_if_version(row("/z/n", 1), 0), (std::pair<std::uint32_t, bool>{1, true}));
  auto absent = a->put_if_version(row("/z/m", 5), 1);
  EXPECT_EQ(absent, (std::pair<std::uint32_t, bool>{0, false}));
  std::atomic<int> written{1};
  auto worker = [&](std::shared_ptr<ZoneMetaStore> s, std::string path) {
    for (int i = 0; i < 15; ++i) {
      auto cur = s->get(path);
      ASSERT_TRUE(cur.has_value() && cur->has_value());
      FileMetadata next = **cur;
      next.path = path;
      next.version = (*cur)->version + 1;
      auto r = s->put_if_version(next, (*cur)->version);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      if (r->second) {
        EXPECT_EQ(r->first, next.version);
        ++written;
      }
    }
  };
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back(worker, a, "/z/n");
  for (int i = 0; i < 4; ++i) ts.emplace_back(worker, b, "/n");
  for (auto& t : ts) t.join();
  ASSERT_TRUE(zone->settle());
  auto fresh = store(follower());
  EXPECT_EQ((*fresh->get("/z/n"))->version, static_cast<std::uint32_t>(written.load()));
}

TEST_F(ZoneStoreTest, DeferredStoreResolvesOnceTheZoneArrives) {
  std::shared_ptr<ZoneConsensus> here;
  auto resolver = [&here](std::string_view id) { return id == "alpha" ? here : nullptr; };
  auto d = ZoneMetaStore::deferred(resolver, "alpha", zone->runtime(), "/a");
  auto e = ZoneMetaStore::deferred(resolver, "alpha", zone->runtime(), "/b");
  auto r = d->get("/a/x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "ZoneMetaStore: zone 'alpha' is not available on this node");
  EXPECT_EQ(d->put("/a/x", row("/a/x")).error().message(), "ZoneMetaStore: zone 'alpha' is not available on this node");
  EXPECT_FALSE(d->coherence_key().has_value());
  here = zone->leader();
  ASSERT_TRUE(d->put("/a/x", row("/a/x")).has_value());
  EXPECT_EQ((*e->get("/b/x"))->path, "/b/x");
  ASSERT_TRUE(d->coherence_key().has_value());
  EXPECT_EQ(d->coherence_key(), e->coherence_key());
  EXPECT_NE(d->coherence_key(), store(follower())->coherence_key());
}

// A thread that polls the network must not wait. A read that meets an apply holding the replica's
// lock, or a zone that has to be looked up again (which takes the resolvers' lock and may open
// the zone from its files), is refused there at once, the refusal noted so that the call is
// served again where it may wait; there it waits, and reads.
TEST_F(ZoneStoreTest, AReadThatWouldWaitIsRefusedWhereNoWaitIsAllowed) {
  auto w = store(zone->leader_id());
  ASSERT_TRUE(w->put("/z/a", row("/z/a")).has_value());
  ASSERT_TRUE(zone->settle());
  const std::uint64_t f = follower();
  std::atomic<int> resolved{0};
  auto deferred = ZoneMetaStore::deferred(
      [&](std::string_view) {
        ++resolved;
        return zone->node(f);
      },
      "alpha", zone->runtime(), "/z");
  struct Case {
    const char* name;
    std::shared_ptr<ZoneMetaStore> store;
    bool hold_apply;  // an apply holds the replica's lock meanwhile
  };
  const std::vector<Case> cases = {
      {"an apply holds the lock", store(f), true},
      {"the zone is looked up again", deferred, false},
  };
  auto& sm = zone->cluster().replica(f).driver->state_machine();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<rt::AsyncSharedMutex::Guard> apply;
    if (c.hold_apply) apply = sm->lock.lock_blocking();
    const int resolved_before = resolved.load();
    auto polled = std::async(std::launch::async, [&c] {
      rt::NoWaitScope no_wait;
      auto got = c.store->list("/z");
      return std::pair{got.has_value(), rt::wait_refused()};
    });
    const bool answered = polled.wait_for(20s) == std::future_status::ready;
    apply.reset();
    ASSERT_TRUE(answered) << "the read waited on a thread that must not wait";
    EXPECT_EQ(polled.get(), (std::pair{false, true}));
    EXPECT_EQ(resolved.load(), resolved_before) << "the zone was looked up where no wait is allowed";
    auto listed = c.store->list("/z");
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().path, "/z/a");
  }
  EXPECT_EQ(resolved.load(), 1);
}

TEST_F(ZoneStoreTest, ProposalFailuresAndRejectionsNameTheOperation) {
  auto f = zone->node(follower());
  f->waits().leader_wait = 50ms;
  auto s = store(follower());
  // A follower without a way to the leader cannot propose: the texts carry the path as given.
  struct Case {
    std::function<std::string()> run;
    std::string starts;
  };
  const Case cases[] = {
      {[&] { return s->put("/z/p", row("/z/p")).error().message(); }, "ZoneMetaStore.put(/z/p): "},
      {[&] { return s->remove("/z/p").error().message(); }, "ZoneMetaStore.delete(/z/p): "},
      {[&] { return s->append_stream_entry("/__wal_stream__/s/", {}).error().message(); },
       "ZoneMetaStore.append_stream_entry(/__wal_stream__/s/): "},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.run().starts_with(c.starts)) << c.starts;
  // Nothing entered a log: refused, not unknown.
  EXPECT_FALSE(s->put("/z/p", row("/z/p")).error().outcome_unknown());

  auto l = store(zone->leader_id());
  auto bad = l->append_stream_entry("not-a-stream", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("ZoneMetaStore.append_stream_entry(not-a-stream) rejected: "))
      << bad.error().message();
}

// A leader cut off from the others takes a write into its log and then steps down: the write is
// answered as unknown (it may still commit, should this log win again), never as refused.
TEST_F(ZoneStoreTest, AWriteDroppedAsItsLeaderStepsDownIsAnsweredAsUnknown) {
  auto l = store(zone->leader_id());
  zone->cluster().partition({zone->leader_id()});
  auto put = l->put("/z/cut", row("/z/cut"));
  zone->cluster().heal();
  ASSERT_FALSE(put.has_value());
  EXPECT_TRUE(put.error().outcome_unknown()) << put.error().message();
  EXPECT_THAT(put.error().message(), ::testing::HasSubstr("may still land")) << put.error().message();
}

// A follower that caught up shows every write the leader acknowledged before, at once: the rows
// a rename, copy or attribute change through it starts from. Rows are rewritten each round, so
// the cache holds the older row the follower read before.
TEST_F(ZoneStoreTest, AFollowerThatCaughtUpShowsEveryWriteAcknowledgedBefore) {
  auto w = store(zone->leader_id());
  auto r = store(follower());
  ASSERT_TRUE(r->catch_up().has_value());
  for (int round = 0; round < 50; ++round) {
    const std::string path = "/z/c" + std::to_string(round % 5);
    FileMetadata m = row(path);
    m.size = static_cast<std::uint64_t>(round);
    (void)r->get(path);  // the older row, cached on the follower
    ASSERT_TRUE(w->put(path, m).has_value());
    ASSERT_TRUE(r->catch_up().has_value());
    auto got = r->get(path);
    ASSERT_TRUE(got.has_value() && got->has_value()) << round;
    EXPECT_EQ((*got)->size, m.size) << round;
  }
}

// Writes called on the zone runtime's own workers, more of them than it has workers: each
// waiting writer lends its worker, so the replicas' loops and applies still run and every write
// is answered. A writer that slept on its worker would leave none to commit anything.
TEST_F(ZoneStoreTest, WritesFromEveryRuntimeWorkerAtOnceStillCommit) {
  zone->leader()->waits().propose_timeout = 5s;
  auto s = store(zone->leader_id());
  constexpr int kWriters = 6;
  std::vector<std::future<bool>> writes;
  for (int i = 0; i < kWriters; ++i) {
    writes.push_back(zone->runtime().spawn([&, i]() -> asio::awaitable<bool> {
      const std::string path = "/z/w" + std::to_string(i);
      co_return s->put(path, row(path)).has_value();
    }));
  }
  for (int i = 0; i < kWriters; ++i) {
    ASSERT_EQ(writes[i].wait_for(60s), std::future_status::ready) << i;
    EXPECT_TRUE(writes[i].get()) << i;
  }
  for (int i = 0; i < kWriters; ++i) {
    auto got = s->get("/z/w" + std::to_string(i));
    ASSERT_TRUE(got.has_value() && got->has_value()) << i;
  }
}

// A proposer woken by the apply finds the state it wrote free to read in place: the answer
// comes only after the apply released its lock, so the write's own read never queues behind it.
TEST_F(ZoneStoreTest, AProposerWokenByItsApplyReadsItsWriteInPlace) {
  auto leader = zone->leader();
  int in_place = 0;
  constexpr int kProposals = 40;
  for (int i = 0; i < kProposals; ++i) {
    const std::string key = "/inplace/" + std::to_string(i);
    auto got = leader->propose_here_blocking(Command::SetMetadata{key, ByteString{'1'}});
    ASSERT_TRUE(got.has_value() && got->has_value()) << i;
    auto read = [&key](const FullStateMachine& sm) { return sm.list_metadata(std::string_view(key)); };
    auto here = leader->try_with_state_machine(read);
    if (here && here->has_value() && (*here)->size() == 1) ++in_place;
  }
  EXPECT_EQ(in_place, kProposals);
}

TEST_F(ZoneStoreTest, StreamAppendsSealsTrimsAndReads) {
  auto s = store(zone->leader_id());
  const std::string k = "/__wal_stream__/z/log/";
  // A stream never written.
  EXPECT_EQ(*s->stream_tail(k), 0u);
  EXPECT_EQ(*s->stream_floor(k), 0u);
  EXPECT_EQ(*s->stream_earliest(k), 0u);
  EXPECT_FALSE(s->find_stream_segment(k, 0)->has_value());
  EXPECT_TRUE(s->list_stream_segments(k)->empty());

  constexpr int kWriters = 4, kEach = 10;
  std::mutex mu;
  std::multiset<std::uint64_t> offsets;
  std::vector<std::thread> ts;
  for (int t = 0; t < kWriters; ++t) {
    ts.emplace_back([&, t] {
      auto mine = store(zone->leader_id());
      for (int i = 0; i < kEach; ++i) {
        std::string p = std::to_string(t) + ":" + std::to_string(i);
        auto o = mine->append_stream_entry(k, std::span(reinterpret_cast<const std::uint8_t*>(p.data()), p.size()));
        ASSERT_TRUE(o.has_value()) << o.error().message();
        std::lock_guard lock(mu);
        offsets.insert(*o);
      }
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_EQ(offsets.size(), static_cast<std::size_t>(kWriters * kEach));
  std::uint64_t expect = 0;
  for (auto o : offsets) EXPECT_EQ(o, expect++);
  EXPECT_EQ(*s->stream_tail(k), static_cast<std::uint64_t>(kWriters * kEach));
  ASSERT_TRUE(zone->settle());
  auto f = store(follower());
  for (std::uint64_t i = 0; i < kWriters * kEach; ++i) EXPECT_TRUE((*f->get_stream_entry(k + std::to_string(i))).has_value());
  EXPECT_FALSE(f->get_stream_entry(k.substr(0, k.size() - 1) + "0")->has_value());  // another spelling, another stream

  // Two seals of one range, one after the other: only the first takes.
  EXPECT_TRUE(s->seal_stream_segment(k, 0, 20, "blob-0", "n1", 100).has_value());
  auto again = s->seal_stream_segment(k, 0, 20, "blob-0", "n1", 100);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().message().starts_with("ZoneMetaStore.seal_stream_segment(" + k + ") rejected: "));
  EXPECT_TRUE(s->seal_stream_segment(k, 20, 35, "blob-20", "", 7).has_value());
  struct Look {
    std::uint64_t at;
    std::optional<std::uint64_t> base;
  };
  for (auto [at, base] : {Look{0, 0}, Look{19, 0}, Look{20, 20}, Look{34, 20}, Look{35, std::nullopt}}) {
    auto seg = s->find_stream_segment(k, at);
    ASSERT_TRUE(seg.has_value());
    EXPECT_EQ(seg->has_value() ? std::optional((*seg)->base) : std::nullopt, base) << at;
  }
  auto segs = s->list_stream_segments(k);
  ASSERT_EQ(segs->size(), 2u);
  EXPECT_EQ((*segs)[1], (kernel::StreamSegment{"blob-20", "", 20, 35, 7}));
  EXPECT_EQ(*s->stream_floor(k), 35u);
  EXPECT_TRUE(s->trim_stream_segments(k, 20, {{"n1", "blob-0"}}).has_value());
  auto twice = s->trim_stream_segments(k, 20, {{"n1", "blob-0"}});
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(twice.error().message().starts_with("ZoneMetaStore.trim_stream_segments(" + k + ") rejected: "));
  EXPECT_EQ(*s->stream_earliest(k), 20u);
}

}  // namespace
}  // namespace torvi::raft
