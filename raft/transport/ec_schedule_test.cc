/*
 * Drives the scheduler by hand against a real ReplicationLog over an in-memory store, with time
 * passed in as a value, so that no test sleeps or touches the network. Most scenarios follow one
 * pattern: a first plan creates the peer records, handle_completion sets what a peer has
 * acknowledged, and a later plan at a slightly advanced time is inspected. Results are read from
 * the returned pass, from the peer records and from the log's own watermark and start.
 */
#include "raft/transport/ec_schedule.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "raft/transport/log_sink_testutil.h"
#include "vesk/crash_backend_testutil.h"

namespace torvi::raft {
namespace {

using namespace std::chrono_literals;
using transport_primitives::PeerAddress;
using vesk::testing::CrashBackend;
using vesk::testing::CrashState;

// Eight bytes, most significant first: 258 ends in 01 02. In this form byte order equals numeric
// order, so row keys sort by sequence.
ByteString be(std::uint64_t v) {
  ByteString b(8);
  for (int i = 7; i >= 0; --i, v >>= 8) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return b;
}

// An EC log in memory holding the entries [earliest, next).
struct EcLog {
  // Declared before `store`, whose initializer uses it; members are initialized in declaration
  // order.
  std::shared_ptr<CrashState> state = std::make_shared<CrashState>();
  VeskStore store = *VeskStore::create(std::make_unique<CrashBackend>(state));

  // Writes the tables directly instead of appending entries, so a log can start at any sequence,
  // as if its beginning had been compacted. The arguments 100 and 200 give the entries 100 to 199.
  ReplicationLog make(std::uint64_t earliest, std::uint64_t next) {
    auto meta = *store.tree(ReplicationLog::kMetaTable);
    auto rows = *store.tree(ReplicationLog::kLogTable);
    EXPECT_TRUE(meta.set(key_bytes("__next_seq__"), be(next)).has_value());
    EXPECT_TRUE(meta.set(key_bytes("__earliest_seq__"), be(earliest)).has_value());
    for (std::uint64_t s = earliest; s < next; ++s) {
      ByteString rec;
      // The fields have to be written in the order in which the log decodes a row. The command is
      // the low byte of the sequence, so 300 is stored as 44; the tests compare sequences and not
      // commands.
      PositionalWriter w(rec);
      w.bytes(ByteString{static_cast<std::uint8_t>(s)});
      w.u64(1000 + s);
      w.u64(1);
      EXPECT_TRUE(rows.set(be(s), rec).has_value());
    }
    // Opened after the rows are in place, so that the log starts from the prepared state.
    auto log = ReplicationLog::open(store, 1);
    EXPECT_TRUE(log.has_value());
    return std::move(*log);
  }
};

PeerAddress addr(std::uint64_t id) {
  return PeerAddress{"node" + std::to_string(id), 2126, id, "http://node" + std::to_string(id) + ":2126"};
}

std::vector<std::uint64_t> seqs(const EcSendTask& t) {
  std::vector<std::uint64_t> out;
  for (const auto& e : t.entries) out.push_back(e.seq);
  return out;
}

TEST(ComputeEcWatermark, MajorityOfVotersWithThisNodeCountedOnlyAsAVoter) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> acked;  // peer, acked
    std::vector<std::uint64_t> voters;
    std::optional<std::uint64_t> want;
  };
  const std::uint64_t self = 1;
  // With this node a voter, n / 2 peers are needed. Four voters need two, so 50 and 20 give 20;
  // five voters also need two, and a single record is not enough. In the learner row only peer 2
  // is a voter with a record, so the 90s of peers 3 and 4 change nothing.
  const std::vector<Case> cases = {
      {"3 voters, 40 and 25", {{2, 40}, {3, 25}}, {1, 2, 3}, 40},
      {"5 voters, 40 30 10 5", {{2, 40}, {3, 30}, {4, 10}, {5, 5}}, {1, 2, 3, 4, 5}, 30},
      {"4 voters, one without a record", {{2, 50}, {3, 20}}, {1, 2, 3, 4}, 20},
      {"5 voters, one record", {{2, 50}}, {1, 2, 3, 4, 5}, std::nullopt},
      {"selected value 0", {{2, 0}, {3, 0}}, {1, 2, 3}, std::nullopt},
      {"1 voter, this node", {{2, 40}}, {1}, std::nullopt},
      {"this node a learner, 3 voters at 40 25 10", {{2, 40}, {3, 25}, {4, 10}}, {2, 3, 4}, 25},
      {"one voter that is another node", {{2, 30}, {3, 90}}, {2}, 30},
      {"learners never count", {{2, 40}, {3, 90}, {4, 90}}, {1, 2, 5, 6, 7}, std::nullopt},
      {"no records", {}, {1, 2, 3}, std::nullopt},
      {"no voters", {{2, 40}}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplicationStates states;
    for (auto [peer, acked] : c.acked) states[peer].acked = acked;
    EXPECT_EQ(compute_ec_watermark(states, c.voters, self), c.want);
  }
}

TEST(EcScheduler, BackOffDoublesFromTheFirstFailureAndResetsOnSuccess) {
  EcLog db;
  auto log = db.make(1, 3);
  EcScheduler s(TransportSettings{}, 10000);
  const auto t0 = EcClock::now();
  s.plan(log, {{2, addr(2)}}, std::vector<std::uint64_t>{1, 2}, 1, t0);  // creates the record
  ASSERT_TRUE(s.states().contains(2));
  // The record starts at the initial 100 ms and is doubled before use, hence 200 ms first.
  // Doubling 6400 ms would give 12800 ms, which the cap cuts to 10 s, and it stays there.
  const std::vector<std::chrono::milliseconds> want = {200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms, 10000ms, 10000ms};
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Time moves on by a second per failure, which shows that the next attempt is counted from the
    // completion and not from the previous deadline.
    const auto now = t0 + std::chrono::seconds(i);
    s.handle_completion({2, std::unexpected(std::string("down"))}, now);
    EXPECT_EQ(s.states().at(2).backoff, want[i]) << "failure " << i + 1;
    EXPECT_EQ(s.states().at(2).next_attempt, now + want[i]);
  }
  s.handle_completion({2, 7u}, t0 + 20s);
  EXPECT_EQ(s.states().at(2).backoff, 100ms);
  EXPECT_EQ(s.states().at(2).acked, 7u);
  EXPECT_EQ(s.states().at(2).next_attempt, t0 + 20s);
  s.handle_completion({2, 5u}, t0 + 21s);  // acknowledgements never go back
  EXPECT_EQ(s.states().at(2).acked, 7u);
  s.handle_completion({9, 5u}, t0 + 21s);  // no record: ignored
  EXPECT_FALSE(s.states().contains(9));
}

TEST(EcScheduler, PeerBehindTheCompactedLogGetsASnapshotThenEntries) {
  testing::LogSink sink;
  EcLog db;
  // Holds 100 to 199, so a peer that wants anything lower cannot be served from the log.
  auto log = db.make(100, 200);
  EcScheduler s(TransportSettings{}, 10000);
  const std::vector<std::uint64_t> voters = {1, 2};
  const std::vector<std::pair<std::uint64_t, PeerAddress>> peers = {{2, addr(2)}};
  auto t = EcClock::now();

  auto p = s.plan(log, peers, voters, 1, t);  // record created, first served next pass
  EXPECT_TRUE(p.sends.empty() && p.snapshots.empty());
  // Stands in for a finished task: the peer now wants 41, which the log no longer has. Success
  // also sets next_attempt to t, so the pass one millisecond later may serve it.
  s.handle_completion({2, 40u}, t);

  t += 1ms;
  // This pass only raises the flag. It also compacts up to 40, which changes nothing in a log that
  // starts at 100.
  p = s.plan(log, peers, voters, 1, t);
  EXPECT_TRUE(p.sends.empty() && p.snapshots.empty());
  EXPECT_TRUE(s.states().at(2).needs_snapshot);
  EXPECT_EQ(sink.count("warning Peer fell behind compacted WAL — needs snapshot peer_node_id=2 acked=40 earliest=100"), 1);

  t += 1ms;
  p = s.plan(log, peers, voters, 1, t);
  ASSERT_EQ(p.snapshots.size(), 1u);
  EXPECT_EQ(p.snapshots[0].peer_id, 2u);
  // The last sequence written, 200 - 1, which travels with the snapshot.
  EXPECT_EQ(p.covering_seq, 199u);
  EXPECT_TRUE(s.states().at(2).in_flight);
  EXPECT_EQ(sink.count("info Peer needs snapshot — dispatching anti-entropy transfer peer_node_id=2 acked=40 earliest=100"),
            1);

  t += 1ms;
  p = s.plan(log, peers, voters, 1, t);  // in flight: nothing more
  EXPECT_TRUE(p.sends.empty() && p.snapshots.empty());

  // The snapshot's completion: 150 lies inside the log, so the next pass clears the flag and sends
  // entries in the same go.
  s.handle_completion({2, 150u}, t);
  t += 1ms;
  p = s.plan(log, peers, voters, 1, t);
  EXPECT_EQ(sink.count("info Peer caught up — clearing needs_snapshot peer_node_id=2 acked=150 earliest=100"), 1);
  ASSERT_EQ(p.sends.size(), 1u);
  std::vector<std::uint64_t> want;
  // What remains after 150, up to the end of the log.
  for (std::uint64_t i = 151; i < 200; ++i) want.push_back(i);
  EXPECT_EQ(seqs(p.sends[0]), want);
  EXPECT_FALSE(s.states().at(2).needs_snapshot);
  EXPECT_EQ(log.replicated_watermark(), 150u);  // two voters: this node and the peer at 150
  EXPECT_EQ(log.earliest_seq(), 151u);           // trimmed up to what every peer acknowledged
}

TEST(EcScheduler, RetentionTrimsPastASlowPeerWhichThenNeedsASnapshot) {
  EcLog db;
  auto log = db.make(1, 26);
  EcScheduler s(TransportSettings{}, 10);
  const std::vector<std::uint64_t> voters = {1, 2};
  const std::vector<std::pair<std::uint64_t, PeerAddress>> peers = {{2, addr(2)}};
  auto t = EcClock::now();
  // Placed directly in the scheduler to skip the pass that would only create the record. With
  // next_attempt equal to t the peer is due at once, since only a time before it is refused.
  s.states()[2] = PeerReplicationState{.acked = 12, .backoff = 100ms, .next_attempt = t};
  auto p = s.plan(log, peers, voters, 1, t);
  ASSERT_EQ(p.sends.size(), 1u);  // 13..25 go out before the trim
  EXPECT_EQ(p.sends[0].entries.front().seq, 13u);
  EXPECT_EQ(log.earliest_seq(), 17u);  // compacted up to 26 - 10 = 16
  // Reports no progress but takes the peer out of flight. It still wants 13 while the log now
  // starts at 17, so the next pass flags it.
  s.handle_completion({2, 12u}, t);
  t += 1ms;
  s.plan(log, peers, voters, 1, t);
  EXPECT_TRUE(s.states().at(2).needs_snapshot);
}

TEST(EcScheduler, SmallZones) {
  struct Case {
    std::string name;
    std::uint64_t earliest, next;
    std::vector<std::uint64_t> voters;
    std::vector<std::pair<std::uint64_t, PeerAddress>> peers;
    std::uint64_t acked;  // of every peer, after the first pass
    std::size_t want_sends;
    std::uint64_t want_watermark;
    std::uint64_t want_earliest;
  };
  // In the third row the other node is the only voter, so its 30 is the watermark, the log is
  // trimmed to start at 31, and 31 to 40 are sent. In the last row the pass ends before any record
  // is created, so the completion is ignored and nothing moves.
  const std::vector<Case> cases = {
      {"one voter, no peers: only the watermark moves", 1, 6, {1}, {}, 0, 0, 5, 1},
      {"one voter and a learner: entries go out, watermark from the head", 1, 6, {1}, {{7, addr(7)}}, 0, 1, 5, 1},
      {"one voter that is another node: its acknowledgement, not the head", 1, 41, {2}, {{2, addr(2)}}, 30, 1, 30,
       31},
      {"a new zone below the retention: nothing compacted", 1, 9, {1, 2}, {{2, addr(2)}}, 0, 1, 0, 1},
      {"nothing held and nobody behind: nothing at all", 1, 1, {1, 2}, {{2, addr(2)}}, 0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EcLog db;
    auto log = db.make(c.earliest, c.next);
    EcScheduler s(TransportSettings{}, 10000);
    auto t = EcClock::now();
    // The first pass creates the records; the completions then set the acknowledgement, and the
    // second pass is the one measured.
    s.plan(log, c.peers, c.voters, 1, t);
    for (const auto& [id, a] : c.peers) s.handle_completion({id, c.acked}, t);
    t += 1ms;
    auto p = s.plan(log, c.peers, c.voters, 1, t);
    EXPECT_EQ(p.sends.size(), c.want_sends);
    EXPECT_EQ(log.replicated_watermark(), c.want_watermark);
    EXPECT_EQ(log.earliest_seq(), c.want_earliest);
  }
}

TEST(EcScheduler, BatchesHoldAtMostTheLimit) {
  EcLog db;
  // Holds 1 to 1200, more than two full batches for a peer that has nothing.
  auto log = db.make(1, 1201);
  EcScheduler s(TransportSettings{}, 10000);
  const std::vector<std::uint64_t> voters = {1, 2, 3};
  const std::vector<std::pair<std::uint64_t, PeerAddress>> peers = {{2, addr(2)}, {3, addr(3)}};
  auto t = EcClock::now();
  s.plan(log, peers, voters, 1, t);
  // Peer 3 has 200 entries left, fewer than the limit, and gets them all. Peer 2 has acknowledged
  // nothing and gets only the first 500.
  s.handle_completion({3, 1000u}, t);
  t += 1ms;
  auto p = s.plan(log, peers, voters, 1, t);
  ASSERT_EQ(p.sends.size(), 2u);
  for (const auto& task : p.sends) {
    if (task.peer_id == 2) {
      EXPECT_EQ(task.entries.size(), 500u);
      EXPECT_EQ(task.entries.front().seq, 1u);
    } else {
      EXPECT_EQ(seqs(task).size(), 200u);
      EXPECT_EQ(task.entries.front().seq, 1001u);
    }
    EXPECT_TRUE(s.states().at(task.peer_id).in_flight);
  }
}

}  // namespace
}  // namespace torvi::raft
