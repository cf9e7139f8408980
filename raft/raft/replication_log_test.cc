/*
 * Checks ReplicationLog by planting rows and counters straight into its tables, in byte layouts
 * built by hand, and then opening, draining and compacting. This pins the stored table names, keys
 * and formats without relying on the code under test to write them. Counters have to be planted
 * before the log is opened, since that is when they are loaded. The backend's sync count shows
 * whether a call wrote anything.
 */
#include "raft/raft/replication_log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <optional>
#include <string>
#include <vector>

#include "raft/raft/command.h"
#include "vesk/crash_backend_testutil.h"

namespace torvi::raft {
namespace {

using vesk::testing::CrashBackend;
using vesk::testing::CrashState;

ByteString B(std::string_view s) { return ByteString(s.begin(), s.end()); }
// Fills from the last byte backwards: be(6) is seven zero bytes and then 6. It is separate from
// the encoder under test, so a mistake there is not mirrored here.
ByteString be(std::uint64_t v) {
  ByteString b(8);
  for (int i = 7; i >= 0; --i, v >>= 8) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return b;
}
void le(ByteString& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i, v >>= 8) out.push_back(static_cast<std::uint8_t>(v));
}
// Builds the layout decode_replication_record reads; the one-byte command x gives 8 + 1 + 8 + 8 =
// 25 bytes.
ByteString record(const ByteString& command, std::uint64_t ts, std::uint64_t node) {
  ByteString out;
  le(out, command.size());
  out.insert(out.end(), command.begin(), command.end());
  le(out, ts);
  le(out, node);
  return out;
}

// The backend is moved into the store, so the tests keep their own share of its state to read the
// sync count. state must be declared before store, whose initializer uses it.
struct Sm {
  std::shared_ptr<CrashState> state = std::make_shared<CrashState>();
  VeskStore store = *VeskStore::create(std::make_unique<CrashBackend>(state));
  void put(std::string_view table, const ByteString& key, const ByteString& value) {
    ASSERT_TRUE(store.tree(table)->set(key, value).has_value());
  }
  std::optional<ByteString> get(std::string_view table, const ByteString& key) { return *store.tree(table)->get(key); }
  ReplicationLog open() {
    auto log = ReplicationLog::open(store, 7);
    // ASSERT_TRUE returns from the enclosing function without a value, so it works in put but not
    // here, where a log must be returned.
    EXPECT_TRUE(log.has_value());
    return std::move(*log);
  }
};

TEST(ReplicationLog, NewDatabase) {
  Sm sm;
  auto log = sm.open();
  EXPECT_EQ(log.next_seq(), 1u);
  EXPECT_EQ(log.replicated_watermark(), 0u);
  EXPECT_EQ(log.earliest_seq(), 1u);
  // Taken after open, so that anything opening the store wrote is left out. Draining with both
  // numbers at 1 and compacting to 0, below the earliest, both return early.
  const auto syncs = sm.state->syncs;
  EXPECT_TRUE(log.drain_unreplicated()->empty());
  EXPECT_EQ(*log.compact(0), 0u);
  EXPECT_EQ(sm.state->syncs, syncs);  // nothing written
  EXPECT_EQ(sm.get("ec_replication_meta", B("__earliest_seq__")), std::nullopt);

  // No row is there to remove, yet the earliest number moves past 5 and is stored.
  EXPECT_EQ(*log.compact(5), 0u);
  EXPECT_EQ(log.earliest_seq(), 6u);
  EXPECT_EQ(sm.get("ec_replication_meta", B("__earliest_seq__")), be(6));
  sm.put("ec_replication_log", be(6), record(B("x"), 1, 1));
  EXPECT_TRUE(log.drain_unreplicated()->empty());  // next_seq 1 is not above 6
}

TEST(ReplicationLog, StoredCounters) {
  struct Case {
    std::optional<ByteString> next, watermark, earliest;
    std::uint64_t want_next, want_watermark, want_earliest;
  };
  // The first case uses three different numbers, so counters loaded into the wrong field would
  // show. The others plant values of 4, 9 and 0 bytes, which must give the defaults although the
  // keys are present.
  const std::vector<Case> cases = {
      {be(9), be(4), be(3), 9, 4, 3},
      {ByteString{0, 0, 0, 4}, std::nullopt, std::nullopt, 1, 0, 1},
      {std::nullopt, ByteString(9, 1), ByteString{}, 1, 0, 1},
  };
  for (const auto& c : cases) {
    Sm sm;
    if (c.next) sm.put("ec_replication_meta", B("__next_seq__"), *c.next);
    if (c.watermark) sm.put("ec_replication_meta", B("__replicated_watermark__"), *c.watermark);
    if (c.earliest) sm.put("ec_replication_meta", B("__earliest_seq__"), *c.earliest);
    auto log = sm.open();
    EXPECT_EQ(log.next_seq(), c.want_next);
    EXPECT_EQ(log.replicated_watermark(), c.want_watermark);
    EXPECT_EQ(log.earliest_seq(), c.want_earliest);
  }
}

// Catches log lines in a ring buffer at debug level. Raising to 3 must sync and log once; the
// calls with 2 and 3 after it must do neither.
TEST(ReplicationLog, WatermarkOnlyRises) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto saved = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>("rl", sink);
  logger->set_level(spdlog::level::debug);
  spdlog::set_default_logger(logger);
  Sm sm;
  auto log = sm.open();
  const auto syncs = sm.state->syncs;
  ASSERT_TRUE(log.advance_watermark(3).has_value());
  const auto after_one = sm.state->syncs;
  ASSERT_TRUE(log.advance_watermark(2).has_value());
  ASSERT_TRUE(log.advance_watermark(3).has_value());
  spdlog::set_default_logger(saved);
  EXPECT_GT(after_one, syncs);
  EXPECT_EQ(sm.state->syncs, after_one);
  EXPECT_EQ(log.replicated_watermark(), 3u);
  EXPECT_EQ(sm.get("ec_replication_meta", B("__replicated_watermark__")), be(3));
  int events = 0;
  for (const auto& line : sink->last_formatted()) events += line.find("Replicated watermark advanced") != std::string::npos;
  EXPECT_EQ(events, 1);
  EXPECT_EQ(sm.open().replicated_watermark(), 3u);
}

TEST(ReplicationLog, DrainAndCompact) {
  Sm sm;
  const ByteString noop = encode_command(Command::Noop{});
  const ByteString set = encode_command(Command::SetMetadata{"/k", B("v")});
  sm.put("ec_replication_log", be(1), record(noop, 10, 1));
  sm.put("ec_replication_log", be(2), record(set, 20, 2));
  ByteString third = record(noop, 30, 3);
  third.insert(third.end(), {9, 9});  // trailing bytes are ignored
  sm.put("ec_replication_log", be(3), third);
  sm.put("ec_replication_log", be(4), record(noop, 40, 4));  // at next_seq: not held
  // With earliest 2 and next 4, row 1 lies before the range and row 4 just past it, so rows 2 and
  // 3 are drained.
  sm.put("ec_replication_meta", B("__next_seq__"), be(4));
  sm.put("ec_replication_meta", B("__earliest_seq__"), be(2));
  {
    auto log = sm.open();
    auto drained = log.drain_unreplicated();
    ASSERT_TRUE(drained.has_value()) << drained.error().to_string();
    EXPECT_EQ(*drained, (std::vector<ReplicationEntry>{{2, set, 20, 2}, {3, noop, 30, 3}}));
  }
  // A record cut inside the timestamp or node id fails the whole drain.
  for (std::size_t cut : {std::size_t{1}, std::size_t{8}, std::size_t{15}}) {
    Sm bad;
    bad.put("ec_replication_log", be(1), record(noop, 10, 1));
    ByteString r = record(noop, 20, 2);
    // A record ends in 16 bytes of timestamp and node id: cutting 1 leaves 7 bytes of node id,
    // cutting 8 removes it whole, and cutting 15 leaves one byte of timestamp.
    r.resize(r.size() - cut);
    bad.put("ec_replication_log", be(2), r);
    bad.put("ec_replication_meta", B("__next_seq__"), be(3));
    auto drained = bad.open().drain_unreplicated();
    ASSERT_FALSE(drained.has_value());
    EXPECT_EQ(drained.error().to_string(), "serialization error: io error: unexpected end of file");
  }

  // Moved back to 1 so that compact(2) covers rows 1 and 2; the log is opened again because the
  // counter is read only then.
  sm.put("ec_replication_meta", B("__earliest_seq__"), be(1));
  auto log = sm.open();
  EXPECT_EQ(*log.compact(2), 2u);
  EXPECT_EQ(log.earliest_seq(), 3u);
  EXPECT_EQ(sm.get("ec_replication_log", be(1)), std::nullopt);
  EXPECT_EQ(sm.get("ec_replication_log", be(2)), std::nullopt);
  EXPECT_EQ(sm.get("ec_replication_log", be(3)), third);
  EXPECT_EQ(sm.get("ec_replication_meta", B("__earliest_seq__")), be(3));
  EXPECT_EQ(*log.compact(1), 0u);  // below the earliest
  // A compaction to the end of the number space ends, and removes what is there.
  EXPECT_EQ(*log.compact(UINT64_MAX), 2u);
  EXPECT_EQ(log.earliest_seq(), UINT64_MAX);
}

}  // namespace
}  // namespace torvi::raft
