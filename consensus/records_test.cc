/*
 * Checks the byte codec of the consensus records against hand-written byte strings and against
 * protobuf classes for the same records. The golden tests pin exact encodings, rejected input and
 * unknown fields, and feed damaged bytes to the decoders. The round-trip tests draw random records
 * from Gen, let protobuf parse what encode wrote and decode what protobuf serializes, so a mistake
 * made alike in encode and decode still shows. Gen's draws share one seeded engine: a failing case
 * can be repeated, but adding or moving a draw changes the records after it.
 */
#include "consensus/records.h"

#include <gtest/gtest.h>

#include <random>

#include "proto/raft_records_test.pb.h"

namespace torvi::consensus {
namespace {

namespace ref = torvi::consensus::testref;

// The loop variable is unsigned so that bytes from 0x80 up give a table index of 8 to 15 after the
// shift instead of a negative one; 0x80 becomes "80".
std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Takes ints because values such as 0xff would be a narrowing error in a braced list of signed
// char. Appending byte by byte also keeps zero bytes, which a C string literal would end at.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// Each key byte is the field number times 8 plus the wire type. In the entry case 0x32 is field 6
// with a length and 0x28 is field 5 as a varint, so the expected order is that of declaration, not
// of field numbers.
TEST(RecordsGolden, FixedEncodings) {
  ConfState cs12;
  cs12.voters = {1, 2};
  Entry e11;
  e11.term = 1;
  e11.index = 1;
  Entry ctx_sync;
  ctx_sync.context = "c";
  ctx_sync.sync_log = true;
  Message prio;
  // A negative value is written as its 64-bit two's complement, so -1 takes ten varint bytes: nine
  // 0xff and a final 0x01. The key is 16 * 8 = 128, which itself needs two bytes, 0x80 0x01.
  prio.priority = -1;
  ConfChange cc;
  cc.change_type = ConfChangeType::RemoveNode;
  cc.node_id = 3;
  cc.id = 7;
  Message order;  // 8 then 15 then 9 then 13 then 10
  order.commit = 1;
  order.commit_term = 2;
  // has_snapshot stays false here, yet the snapshot is expected in the output (0x4a, length 3)
  // because its content is not default.
  order.snapshot.data = "d";
  order.request_snapshot = 4;
  order.reject = true;

  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"zero hard state", HardState{}.encode(), ""},
      {"conf state 1,2", cs12.encode(), bytes({0x08, 0x01, 0x08, 0x02})},
      {"normal entry term 1 index 1", e11.encode(), bytes({0x10, 0x01, 0x18, 0x01})},
      {"entry context before sync_log", ctx_sync.encode(), bytes({0x32, 0x01, 'c', 0x28, 0x01})},
      {"priority -1", prio.encode(),
       bytes({0x80, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {"conf change writes id last", cc.encode(), bytes({0x10, 0x01, 0x18, 0x03, 0x08, 0x07})},
      {"message field order", order.encode(),
       bytes({0x40, 0x01, 0x78, 0x02, 0x4a, 0x03, 0x0a, 0x01, 'd', 0x68, 0x04, 0x50, 0x01})},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.got), hex(c.want)) << c.name;
}

TEST(RecordsGolden, PackedVotersDecodeToSameRecord) {
  // 0x0a is field 1 with a length: two payload bytes hold the ids 1 and 2 without a key of their
  // own. Encoding then repeats the key 0x08 before each id.
  auto packed = ConfState::decode(bytes({0x0a, 0x02, 0x01, 0x02}));
  ASSERT_TRUE(packed.has_value());
  EXPECT_EQ(packed->voters, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(hex(packed->encode()), "08 01 08 02");
}

TEST(RecordsGolden, UnknownFieldKeptAndWrittenLast) {
  // Field 9 (varint 5) before the known term field; re-encoding writes it after the known fields.
  auto hs = HardState::decode(bytes({0x48, 0x05, 0x08, 0x02}));
  ASSERT_TRUE(hs.has_value());
  EXPECT_EQ(hs->term, 2u);
  EXPECT_EQ(hex(hs->encode()), "08 02 48 05");
  HardState copy = *hs;  // a copy keeps the unknown field too
  EXPECT_EQ(hex(copy.encode()), "08 02 48 05");
}

TEST(RecordsGolden, MalformedInputIsAnError) {
  struct Case {
    // The length case announces five bytes where one is left. The nested case has a correct outer
    // length of 2, but the entry inside ends in the middle of a varint, so the inner error has to
    // reach the caller.
    const char* name;
    std::string in;
  } cases[] = {
      {"truncated varint", bytes({0x08, 0x80})},
      {"length past end", bytes({0x22, 0x05, 0x01})},
      {"field number zero", bytes({0x00, 0x01})},
      {"eleven-byte varint", bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {"group wire type", bytes({0x0b})},
      {"bad nested entry", bytes({0x3a, 0x02, 0x08, 0x80})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Message::decode(c.in).has_value()) << c.name;
  }
  // A known field with an unexpected wire type is kept as unknown, as protobuf does.
  auto m = Message::decode(bytes({0x22, 0x01, 0x41}));
  ASSERT_TRUE(m.has_value());
  // 0x22 is field 4, the number of term, but with a length instead of a varint, so term keeps its
  // default.
  EXPECT_EQ(m->term, 0u);
  EXPECT_EQ(hex(m->encode()), "22 01 41");
}

TEST(RecordsGolden, RandomBytesNeverCrashTheDecoder) {
  const uint64_t seed = 99;
  std::mt19937_64 rng(seed);
  Message valid;
  valid.msg_type = MessageType::MsgAppend;
  valid.entries.resize(2);
  valid.entries[0].data = "payload";
  valid.has_snapshot = true;
  valid.snapshot.metadata.conf_state.voters = {1, 2, 3};
  const std::string base = valid.encode();
  for (int i = 0; i < 20000; ++i) {
    std::string in;
    if (i % 2 == 0) {
      // Even cases are pure noise of 0 to 63 bytes, so empty input is covered too.
      in.resize(rng() % 64);
      for (auto& c : in) c = static_cast<char>(rng());
    } else {
      in = base;  // a valid record with a few bytes flipped or cut
      for (int k = 0; k < 3; ++k) in[rng() % in.size()] = static_cast<char>(rng());
      // The + 1 lets the full length through, so some cases are damaged but not cut.
      in.resize(rng() % (in.size() + 1));
    }
    auto m = Message::decode(in);
    // A rejected input is a valid outcome. The re-encoded bytes are not compared with the input,
    // since they may differ for the same record, for example when a list was packed or an unknown
    // field came first.
    if (m) {
      // Whatever decodes re-encodes to something that decodes to the same record.
      auto again = Message::decode(m->encode());
      ASSERT_TRUE(again.has_value()) << "seed " << seed << " case " << i;
      EXPECT_EQ(*again, *m) << "seed " << seed << " case " << i;
    }
    (void)ConfChangeV2::decode(in);
    (void)Snapshot::decode(in);
  }
}

// ---- round trip against libprotobuf ----

class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}
  // Mixes sizes to reach different varint lengths: zero for omitted defaults, below 200 for one or
  // two bytes (the step is at 128), below 100000 for up to three, and the full range for up to
  // ten.
  uint64_t u64() {
    switch (rng_() % 4) {
      case 0: return 0;
      case 1: return rng_() % 200;
      case 2: return rng_() % 100000;
      default: return rng_();
    }
  }
  bool flip() { return rng_() % 2 == 0; }
  // Empty in at least a third of the draws, otherwise up to 39 bytes of any value, zero bytes
  // included.
  std::string blob() {
    std::string s(rng_() % 3 == 0 ? 0 : rng_() % 40, '\0');
    for (auto& c : s) c = static_cast<char>(rng_());
    return s;
  }
  // Up to three ids, where zeros may occur. Unlike a single field, a zero inside a list must be
  // written, or the list would come back shorter.
  std::vector<uint64_t> ids() {
    std::vector<uint64_t> v(rng_() % 4);
    for (auto& x : v) x = u64();
    return v;
  }
  Entry entry() {
    Entry e;
    e.entry_type = static_cast<EntryType>(rng_() % 3);
    e.term = u64();
    e.index = u64();
    e.data = blob();
    e.context = blob();
    e.sync_log = flip();
    return e;
  }
  ConfState conf_state() {
    ConfState c;
    c.voters = ids();
    c.learners = ids();
    c.voters_outgoing = ids();
    c.learners_next = ids();
    c.auto_leave = flip();
    return c;
  }
  Message message() {
    Message m;
    // 19 is the number of MessageType values, 0 to 18; a new value needs a larger modulus to be
    // drawn.
    m.msg_type = static_cast<MessageType>(rng_() % 19);
    m.to = u64();
    m.from = u64();
    m.term = u64();
    m.log_term = u64();
    m.index = u64();
    // The count is drawn once, in the initializer, and counted down; a draw in the condition would
    // change the limit on each pass.
    for (int i = static_cast<int>(rng_() % 3); i > 0; --i) m.entries.push_back(entry());
    m.commit = u64();
    m.commit_term = u64();
    if (flip()) {
      m.has_snapshot = true;
      m.snapshot.data = blob();
      m.snapshot.has_metadata = flip();
      m.snapshot.metadata.index = u64();
      m.snapshot.metadata.term = u64();
      m.snapshot.metadata.has_conf_state = flip();
      // Filled only when the flag is set, because a non-default conf_state is written anyway and
      // would come back with the flag true, unequal to the original.
      if (m.snapshot.metadata.has_conf_state) m.snapshot.metadata.conf_state = conf_state();
      // The same rule one level up: with index 5 and the flag left false, the decoded record would
      // have has_metadata true and the comparison would fail. An empty metadata may still keep a
      // true flag, which tests that presence alone survives.
      if (m.snapshot.metadata != SnapshotMetadata{}) m.snapshot.has_metadata = true;
    }
    m.request_snapshot = u64();
    m.reject = flip();
    m.reject_hint = u64();
    m.context = blob();
    m.deprecated_priority = u64();
    // Large draws wrap to negative numbers, so ten-byte priorities are covered as well.
    m.priority = static_cast<int64_t>(u64());
    return m;
  }

 private:
  std::mt19937_64 rng_;
};

void expect_same(const Entry& a, const ref::Entry& b) {
  // The two enums are unrelated types, so they are compared by number.
  EXPECT_EQ(static_cast<int>(a.entry_type), static_cast<int>(b.entry_type()));
  EXPECT_EQ(a.term, b.term());
  EXPECT_EQ(a.index, b.index());
  EXPECT_EQ(a.data, b.data());
  EXPECT_EQ(a.context, b.context());
  EXPECT_EQ(a.sync_log, b.sync_log());
}

void expect_same(const ConfState& a, const ref::ConfState& b) {
  EXPECT_EQ(a.voters, std::vector<uint64_t>(b.voters().begin(), b.voters().end()));
  EXPECT_EQ(a.learners, std::vector<uint64_t>(b.learners().begin(), b.learners().end()));
  EXPECT_EQ(a.voters_outgoing, std::vector<uint64_t>(b.voters_outgoing().begin(), b.voters_outgoing().end()));
  EXPECT_EQ(a.learners_next, std::vector<uint64_t>(b.learners_next().begin(), b.learners_next().end()));
  EXPECT_EQ(a.auto_leave, b.auto_leave());
}

void expect_same(const Message& a, const ref::Message& b) {
  EXPECT_EQ(static_cast<int>(a.msg_type), b.msg_type());
  EXPECT_EQ(a.to, b.to());
  EXPECT_EQ(a.from, b.from());
  EXPECT_EQ(a.term, b.term());
  EXPECT_EQ(a.log_term, b.log_term());
  EXPECT_EQ(a.index, b.index());
  // Guards the indexing below. A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(a.entries.size(), static_cast<size_t>(b.entries_size()));
  for (size_t i = 0; i < a.entries.size(); ++i) expect_same(a.entries[i], b.entries(static_cast<int>(i)));
  EXPECT_EQ(a.commit, b.commit());
  EXPECT_EQ(a.commit_term, b.commit_term());
  EXPECT_EQ(a.has_snapshot, b.has_snapshot());
  // Without a snapshot protobuf's accessors return default instances, so the nested comparisons
  // need no branch on presence.
  EXPECT_EQ(a.snapshot.data, b.snapshot().data());
  EXPECT_EQ(a.snapshot.has_metadata, b.snapshot().has_metadata());
  EXPECT_EQ(a.snapshot.metadata.index, b.snapshot().metadata().index());
  EXPECT_EQ(a.snapshot.metadata.term, b.snapshot().metadata().term());
  EXPECT_EQ(a.snapshot.metadata.has_conf_state, b.snapshot().metadata().has_conf_state());
  expect_same(a.snapshot.metadata.conf_state, b.snapshot().metadata().conf_state());
  EXPECT_EQ(a.request_snapshot, b.request_snapshot());
  EXPECT_EQ(a.reject, b.reject());
  EXPECT_EQ(a.reject_hint, b.reject_hint());
  EXPECT_EQ(a.context, b.context());
  EXPECT_EQ(a.deprecated_priority, b.deprecated_priority());
  EXPECT_EQ(a.priority, b.priority());
}

TEST(RecordsRoundTrip, MessagesAgreeWithProtobuf) {
  const uint64_t seed = 20261214;
  Gen g(seed);
  for (int i = 0; i < 2000; ++i) {
    // Adds seed and case to failures raised inside expect_same too, which does not know them.
    SCOPED_TRACE("seed " + std::to_string(seed) + " case " + std::to_string(i));
    Message m = g.message();
    std::string ours = m.encode();
    ref::Message parsed;
    ASSERT_TRUE(parsed.ParseFromString(ours));
    expect_same(m, parsed);
    // protobuf's own bytes (field-number order, packed-free) decode back to the same record.
    auto back = Message::decode(parsed.SerializeAsString());
    ASSERT_TRUE(back.has_value()) << back.error().message;
    // Equality includes the unknown bytes, which Gen leaves empty, so a field that decode failed
    // to recognize would show up here.
    EXPECT_EQ(*back, m);
    auto again = Message::decode(ours);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->encode(), ours);
  }
}

TEST(RecordsRoundTrip, SmallRecordsAgreeWithProtobuf) {
  const uint64_t seed = 77;
  Gen g(seed);
  for (int i = 0; i < 1000; ++i) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " case " + std::to_string(i));
    ConfState cs = g.conf_state();
    ref::ConfState rcs;
    ASSERT_TRUE(rcs.ParseFromString(cs.encode()));
    expect_same(cs, rcs);
    // Unpacked repeated fields are laid out as protobuf lays them out.
    EXPECT_EQ(rcs.SerializeAsString(), cs.encode());

    // Braced initializers are evaluated left to right, so the draws reach the same fields on each
    // run; function call arguments would not guarantee that.
    HardState hs{g.u64(), g.u64(), g.u64(), {}};
    ref::HardState rhs;
    ASSERT_TRUE(rhs.ParseFromString(hs.encode()));
    EXPECT_EQ(rhs.SerializeAsString(), hs.encode());

    ConfChangeV2 v2;
    v2.transition = static_cast<ConfChangeTransition>(g.u64() % 3);
    // Zero to two changes; zero is the form for which leaves_joint is true.
    for (int k = static_cast<int>(g.u64() % 3); k > 0; --k)
      v2.changes.push_back(ConfChangeSingle{static_cast<ConfChangeType>(g.u64() % 3), g.u64(), {}});
    v2.context = g.blob();
    ref::ConfChangeV2 rv2;
    ASSERT_TRUE(rv2.ParseFromString(v2.encode()));
    EXPECT_EQ(rv2.SerializeAsString(), v2.encode());
    auto v2back = ConfChangeV2::decode(rv2.SerializeAsString());
    ASSERT_TRUE(v2back.has_value());
    EXPECT_EQ(*v2back, v2);

    ConfChange cc{static_cast<ConfChangeType>(g.u64() % 3), g.u64(), g.blob(), g.u64(), {}};
    ref::ConfChange rcc;
    ASSERT_TRUE(rcc.ParseFromString(cc.encode()));
    // Values are compared here instead of bytes: encode writes id, field 1, last, while protobuf
    // writes it first. Decoding protobuf's bytes below therefore also shows that field order does
    // not matter on read.
    EXPECT_EQ(rcc.id(), cc.id);
    EXPECT_EQ(rcc.node_id(), cc.node_id);
    EXPECT_EQ(rcc.context(), cc.context);
    auto ccback = ConfChange::decode(rcc.SerializeAsString());
    ASSERT_TRUE(ccback.has_value());
    EXPECT_EQ(*ccback, cc);
  }
}

TEST(RecordsRoundTrip, ConfChangeIntoV2) {
  // The id is left at 0, as ConfChangeV2 has no field to carry it.
  ConfChange cc{ConfChangeType::AddLearnerNode, 9, "addr:1", 0, {}};
  ConfChangeV2 v2 = cc.into_v2();
  EXPECT_EQ(v2.transition, ConfChangeTransition::Auto);
  // Must stop the test on a wrong size, since the next lines read changes[0].
  ASSERT_EQ(v2.changes.size(), 1u);
  EXPECT_EQ(v2.changes[0].change_type, ConfChangeType::AddLearnerNode);
  EXPECT_EQ(v2.changes[0].node_id, 9u);
  EXPECT_EQ(v2.context, "addr:1");
}

}  // namespace
}  // namespace torvi::consensus
