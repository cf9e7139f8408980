/*
 * Checks the replicated state machine through its public calls: reads over hand-written rows,
 * committed entries applied singly or in batches, snapshot images, and last-writer-wins writes
 * that carry no log index. A test builds a Zone, a store on a crash-simulating backend with a
 * state machine on top, then compares results, raw table rows, in-memory locks and what observers
 * were told. Tables are durable while locks live in memory, so the stored applied index can lag
 * behind the one in memory, and many expected values follow from that gap. Lists named steps run
 * top to bottom, each step building on the rows left before it.
 */
#include "raft/raft/state_machine.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "raft/proto/messages.h"
#include "vesk/crash_backend_testutil.h"
#include "vesk/db.h"
#include "vesk/transactions.h"

namespace torvi::raft {
namespace {

using vesk::testing::CrashBackend;
using vesk::testing::CrashState;
using Rows = std::map<ByteString, ByteString>;

// The length comes from the string_view, so a plain literal with a zero byte inside would end
// there. Keys that hold one are built as std::string with an explicit length instead.
ByteString B(std::string_view s) { return ByteString(s.begin(), s.end()); }
// Takes ints so that bytes above 0x7F need no cast at the call; each value is cut to its low eight
// bits.
ByteString X(std::initializer_list<int> v) {
  ByteString b;
  for (int i : v) b.push_back(static_cast<std::uint8_t>(i));
  return b;
}
// Counters and the applied index are stored as eight bytes, highest first: be(256) is six zero
// bytes, then 1, then 0.
ByteString be(std::uint64_t v) {
  const auto b = be_u64(v);
  return ByteString(b.begin(), b.end());
}

// A FileMetadata row as the zone stores it.
ByteString fm(std::string modified_at, std::int32_t entry_type = 0, std::uint32_t version = 0,
              std::string target_zone = "", std::string path = "/f") {
  FileMetadata m;
  m.set_path(path);
  m.set_modified_at(modified_at);
  m.set_entry_type(entry_type);
  m.set_version(proto::version_to_wire(version));
  m.set_target_zone_id(target_zone);
  return B(proto::encode_file_metadata(m));
}
// The entry type that is_mount_row and the displaced-mount report react to. Rows built with the
// default type 0 are not mounts.
constexpr std::int32_t kMount = 2;

// The state machine is created from *store, so it has to go before the store does. The member
// order gives that on destruction, because members are destroyed last to first, and open() and
// reopen_durable() keep the same order by resetting sm before store.
struct Zone {
  std::shared_ptr<CrashState> state = std::make_shared<CrashState>();
  std::optional<VeskStore> store;
  std::optional<FullStateMachine> sm;

  Zone() { open(std::make_unique<CrashBackend>(state)); }
  void open(std::unique_ptr<CrashBackend> backend) {
    sm.reset();
    store.reset();
    auto s = VeskStore::create(std::move(backend));
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    store.emplace(std::move(*s));
    auto m = FullStateMachine::create(*store);
    EXPECT_TRUE(m.has_value()) << m.error().to_string();
    sm.emplace(std::move(*m));
  }
  // Reopens the file as a crash right now would leave it durable.
  void reopen_durable() {
    sm.reset();
    store.reset();
    // The image goes into a fresh CrashState, so faults injected into the old one, and its call
    // and sync counts, do not follow the data into the reopened store.
    auto image = state->durable;
    state = std::make_shared<CrashState>();
    open(CrashBackend::from_image(state, std::move(image)));
  }
  // Reads the table directly and not through the state machine, so reserved rows such as
  // __last_applied__ show up too. The map makes two tables comparable with ==.
  Rows rows(std::string_view table) const {
    auto tree = store->tree(table);
    EXPECT_TRUE(tree.has_value());
    auto r = collect_rows(tree->iter());
    EXPECT_TRUE(r.has_value());
    return Rows(r->begin(), r->end());
  }
  std::optional<ByteString> row(std::string_view table, std::string_view key) const {
    auto r = rows(table);
    auto it = r.find(B(key));
    return it == r.end() ? std::nullopt : std::optional(it->second);
  }
  // Writes behind the state machine's back: the applied index stays where it is and no observer
  // runs. ASSERT_TRUE leaves just this helper on failure; the calling test carries on.
  void put(std::string_view table, std::string_view key, const ByteString& value) const {
    ASSERT_TRUE(store->tree(table)->set(key_bytes(key), value).has_value());
  }
  // On failure this returns a default CommandResult, which equals the plain success value ok. The
  // EXPECT_TRUE is therefore what reports the failure, not the comparison at the call.
  CommandResult apply(std::uint64_t index, const Command& c) {
    auto r = sm->apply(index, c);
    EXPECT_TRUE(r.has_value());
    return r ? *r : CommandResult{};
  }
  // Locks are not in a table, so they are read from memory under the mutex that guards them and
  // handed back as a separate vector.
  std::vector<contracts::LockInfo> locks() const {
    std::lock_guard l(sm->advisory_handle()->mutex);
    return sm->advisory_handle()->state.entries();
  }
};

// Copies what a test needs out of an AppliedEntry, which the observer receives by reference for
// the length of the call.
struct Seen {
  std::uint64_t index;
  std::string command;
  std::optional<std::string> displaced;
  bool operator==(const Seen&) const = default;
};

// The vector is shared between the observer and the test, so either may outlive the other. Pushing
// takes no lock of its own: tests read the vector after the apply call has returned, and observers
// run inside that call.
std::shared_ptr<std::vector<Seen>> watch(FullStateMachine& sm, std::string_view name = "watch") {
  auto seen = std::make_shared<std::vector<Seen>>();
  std::unique_lock l(sm.observers()->mutex);
  sm.observers()->items.push_back(
      {name, std::make_shared<const ApplyObserver>([seen](const AppliedEntry& e) {
         seen->push_back(Seen{e.index, std::string(e.command.name()), e.displaced_mount_key});
       })});
  return seen;
}

// ---- reads -----------------------------------------------------------------------------------

TEST(StateMachineReads, NewStoreAndStoredAppliedIndex) {
  Zone z;
  EXPECT_EQ(z.sm->last_applied(), 0u);
  EXPECT_TRUE(z.locks().empty());
  EXPECT_TRUE(z.sm->observers()->items.empty());
  // No row has been written and no table opened by a helper yet, so the three tables must come
  // from creating the store and the state machine.
  auto tables = (*z.store->database()->begin_read())->list_tables();
  ASSERT_TRUE(tables.has_value());
  for (auto name : {"sm_metadata", "sm_stream_entries", "sm_control_state"}) {
    EXPECT_NE(std::find(tables->begin(), tables->end(), name), tables->end()) << name;
  }

  struct Case {
    ByteString stored;
    std::optional<std::uint64_t> applied;  // none: construction fails
  };
  // Exactly eight bytes are accepted. In the first case the 1 sits in the second lowest byte,
  // giving 1 * 256 = 256. Four, nine or zero bytes fail the construction and are not read as 0; a
  // row that is present but empty thus differs from an absent row, which means index 0.
  const std::vector<Case> cases = {
      {X({0, 0, 0, 0, 0, 0, 1, 0}), 256},
      {be(0), 0},
      {X({0, 0, 1, 0}), std::nullopt},
      {ByteString(9, 0), std::nullopt},
      {ByteString{}, std::nullopt},
  };
  for (const auto& c : cases) {
    Zone zc;
    zc.put("sm_metadata", "__last_applied__", c.stored);
    // The index is read at creation, and the Zone's own state machine was created before the put.
    // A second one over the same store is what sees the new row.
    auto m = FullStateMachine::create(*zc.store);
    if (c.applied) {
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->last_applied(), *c.applied);
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().to_string(), "storage error: invalid last_applied");
    }
  }
}

TEST(StateMachineReads, StreamCountersAndSegments) {
  Zone z;
  // A segment covers the numbers from the base in its key up to, but not including, end.
  auto seg = [](std::uint64_t end) { return encode_segment_record({.origin = "n1", .blob = "b", .end = end, .bytes = 7}); };
  EXPECT_EQ(*z.sm->stream_tail("/s/"), 0u);
  // A tail row of the wrong length reads as 0, where a malformed __last_applied__ is an error.
  z.put("sm_stream_entries", "__stream_tail__/s/", ByteString(7, 1));
  EXPECT_EQ(*z.sm->stream_tail("/s/"), 0u);
  z.put("sm_stream_entries", "__stream_tail__/s/", be(42));
  z.put("sm_stream_entries", "__stream_floor__/s/", be(10));
  EXPECT_EQ(*z.sm->stream_tail("/s/"), 42u);
  EXPECT_EQ(*z.sm->stream_floor("/s/"), 10u);
  // The earliest number has a row of its own. Without it the answer is 0, whatever the floor says.
  EXPECT_EQ(*z.sm->stream_earliest("/s/"), 0u);

  EXPECT_EQ(*z.sm->find_segment("/s/", 3), std::nullopt);
  EXPECT_TRUE(z.sm->list_segments("/s/")->empty());
  // The base is padded to 20 digits, enough for the largest 64-bit number, so that byte order of
  // the keys equals numeric order and the closest base can be found by a key search.
  z.put("sm_stream_entries", "__stream_seg__/s/00000000000000000000", seg(10));
  z.put("sm_stream_entries", "__stream_seg__/s/00000000000000000010", seg(25));
  struct Case {
    std::uint64_t seq;
    std::optional<std::uint64_t> base;
  };
  // The lookup takes the row with the greatest base at or below seq and then checks seq < end. For
  // 24 that is base 10 with end 25, a hit; for 25 it is the same row, but 25 < 25 fails, so
  // nothing is found.
  for (const auto& c : std::vector<Case>{{0, 0}, {9, 0}, {10, 10}, {24, 10}, {25, std::nullopt}, {1000, std::nullopt}}) {
    auto f = z.sm->find_segment("/s/", c.seq);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->has_value() ? std::optional((*f)->first) : std::nullopt, c.base) << c.seq;
    if (f->has_value()) {
      EXPECT_EQ((*f)->second, (SegmentRecord{"n1", "b", c.base == 0u ? 10u : 25u, 7}));
    }
  }
  auto list = z.sm->list_segments("/s/");
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].first, 0u);
  EXPECT_EQ((*list)[1].first, 10u);

  // Only the closest row is looked at: a 19-byte row at base 10 hides the segment at 0.
  Zone y;
  y.put("sm_stream_entries", "__stream_seg__/s/00000000000000000000", seg(20));
  y.put("sm_stream_entries", "__stream_seg__/s/00000000000000000010", ByteString(19, 0));
  // The segment at 0 does reach up to 20 and would hold 12, but the search does not step back past
  // an unreadable row. For 5 the closest row is the good one at 0.
  EXPECT_EQ(*y.sm->find_segment("/s/", 12), std::nullopt);
  EXPECT_EQ(*y.sm->find_segment("/s/", 5), (std::optional(std::pair<std::uint64_t, SegmentRecord>{0, {"n1", "b", 20, 7}})));
  // Listing skips the unreadable row and still succeeds.
  ASSERT_EQ(y.sm->list_segments("/s/")->size(), 1u);

  // Before the table exists.
  {
    // The transaction and its handle end with this block, before the reads below. A missing table
    // reads as an empty one and is not an error.
    auto tx = *y.store->database()->begin_write();
    ASSERT_TRUE(tx->delete_table("sm_stream_entries").has_value());
    ASSERT_TRUE(tx->commit().has_value());
  }
  EXPECT_EQ(*y.sm->find_segment("/s/", 5), std::nullopt);
  EXPECT_TRUE(y.sm->list_segments("/s/")->empty());
}

TEST(StateMachineReads, MetadataControlStateAndMounts) {
  Zone z;
  z.put("sm_metadata", "__last_applied__", be(3));
  z.put("sm_metadata", "__i_links_count__", be(2));
  // The pair to the two rows above: those begin with two underscores and are hidden from
  // list_metadata, while a single underscore is an ordinary key and is listed.
  z.put("sm_metadata", "_", B("one underscore"));
  z.put("sm_metadata", "/m1", fm("t", kMount, 0, "zone-b"));
  z.put("sm_metadata", "/m2", fm("t", kMount, 0, ""));
  z.put("sm_metadata", "/f", fm("t", 0, 0, "zone-c"));
  z.put("sm_metadata", "/junk", B("\xff\x01not a message"));
  z.put("sm_metadata", "x", fm("t", kMount, 0, "zone-x"));
  auto keys = [&z](std::string_view prefix) {
    std::vector<std::string> out;
    auto rows = z.sm->list_metadata(prefix);
    EXPECT_TRUE(rows.has_value());
    for (const auto& [k, v] : *rows) out.push_back(k);
    return out;
  };
  // Keys come back in byte order, so "/" sorts before "_" and "_" before "x". Values are not
  // parsed for the listing, which is why /junk appears.
  EXPECT_EQ(keys(""), (std::vector<std::string>{"/f", "/junk", "/m1", "/m2", "_", "x"}));
  EXPECT_EQ(keys("/m"), (std::vector<std::string>{"/m1", "/m2"}));
  // One row out of five qualifies. /m2 has an empty target zone, /f is not a mount, /junk does not
  // decode, and x is a mount with a target but its key does not start with "/".
  EXPECT_EQ(*z.sm->iter_dt_mount_entries(), (std::vector<std::pair<std::string, std::string>>{{"/m1", "zone-b"}}));
  // Here the entry type alone decides: /m2 counts although it has no target. Rows that do not
  // decode and absent rows answer false, not an error.
  EXPECT_TRUE(z.sm->is_mount_row("/m2"));
  EXPECT_FALSE(z.sm->is_mount_row("/f"));
  EXPECT_FALSE(z.sm->is_mount_row("/junk"));
  EXPECT_FALSE(z.sm->is_mount_row("/absent"));

  // A control state key is the namespace, a zero byte, then the key. The explicit lengths matter:
  // from the bare literal, std::string would stop at the zero byte and store just "ns".
  z.put("sm_control_state", std::string("ns\0a", 4), B("A"));
  z.put("sm_control_state", std::string("ns\0b", 4), B("B"));
  z.put("sm_control_state", std::string("ns\0", 3), B("empty key"));
  z.put("sm_control_state", std::string("ns2\0c", 5), B("C"));
  z.put("sm_control_state", std::string("ns\0\xff", 4), B("not utf-8"));
  auto listed = z.sm->list_control_state("ns");
  ASSERT_TRUE(listed.has_value());
  // The zero byte after the namespace keeps ns2 out of the listing of ns. The row with an empty
  // key and the one whose key is not UTF-8 are left out without an error.
  EXPECT_EQ(*listed, (std::vector<std::pair<std::string, ByteString>>{{"a", B("A")}, {"b", B("B")}}));
  EXPECT_EQ(*z.sm->get_control_state("ns2", "c"), std::optional(B("C")));
  EXPECT_EQ(*z.sm->get_control_state("ns", "zz"), std::nullopt);
}

// stored_version returns a bare number, so whatever it cannot read becomes 0 and looks the same as
// a row without a version.
TEST(StateMachineReads, StoredVersion) {
  struct Case {
    ByteString value;
    std::uint32_t want;
  };
  // The byte cases put 0x48 directly before the version: 0x48 0x05 gives 5, other bytes ahead of
  // it do not hide it, and nothing after it gives 0. JSON text is read too. The number must be
  // unquoted and fit 32 bits, so 42 is taken, while "42" in quotes and 4294967296, one more than
  // the largest value, give 0.
  const std::vector<Case> cases = {
      {X({0x48, 0x05}), 5},
      {X({0x0A, 0x01, 0x61, 0x48, 0x07}), 7},
      {X({0x50, 0x01, 0x48, 0x03}), 3},
      {X({0x82, 0x01, 0x01, 0x61, 0x48, 0x09}), 9},
      {X({0x48, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), 4294967295u},  // -1
      {X({0x48}), 0},                                                                        // key last
      {fm("t", 0, 12), 12},
      {B(R"({"version": 42})"), 42},
      {B("{\"version\":\u3000\u00a0 17}"), 17},
      {B(R"({"version": "42"})"), 0},
      {B(R"({"version": 4294967296})"), 0},
      {B(R"({"version" 42})"), 0},
      {B(R"({"other": 42})"), 0},
      {B("\xff{\"version\": 42}"), 0},
      {ByteString{}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FullStateMachine::stored_version(c.value), c.want)
        << std::string(c.value.begin(), c.value.end());
  }
}

TEST(StateMachineReads, ThrowingObserverIsLoggedAndTheNextRuns) {
  // Keeps the last 16 formatted lines in memory so the test can read back what was logged. The
  // default logger belongs to the whole process, so the old one is saved here and put back below.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto saved = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("sm", sink));
  Zone z;
  {
    // The block gives the lock up before watch() asks for the same mutex.
    std::unique_lock l(z.sm->observers()->mutex);
    z.sm->observers()->items.push_back(
        {"bad", std::make_shared<const ApplyObserver>([](const AppliedEntry&) { throw std::runtime_error("boom"); })});
  }
  // Registered after the throwing observer, so an entry in seen proves that the loop went on past
  // the exception.
  auto seen = watch(*z.sm);
  z.apply(5, Command::Noop{});
  // Restored before the first ASSERT, which could leave the test early and let later tests log
  // into this sink.
  spdlog::set_default_logger(saved);
  EXPECT_EQ(*seen, (std::vector<Seen>{{5, "Noop", std::nullopt}}));
  auto lines = sink->last_formatted();
  // Exactly one line also means that creating the Zone and applying the entry logged nothing else.
  // The text of the exception must not appear in it, as the last check states.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("apply-observer panicked; continuing apply"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("index=5"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("payload="), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("boom"), std::string::npos) << lines[0];
}

// ---- apply -----------------------------------------------------------------------------------

CommandResult value(std::uint64_t v) { return CommandResult::Value{be(v)}; }
CommandResult error(std::string text) { return CommandResult::Error{std::move(text)}; }
// What a command with nothing to report returns. A replayed non-lock entry returns it too, so a
// repeated IncrementCounter gives ok and not its old value.
const CommandResult ok{};

TEST(StateMachineApply, CommandsInOrder) {
  Zone z;
  auto seen = watch(*z.sm);
  struct Step {
    std::uint64_t index;
    Command command;
    CommandResult want;
  };
  // One holder at most, a lifetime of 30 and a current time of 100, which gives the expiry 100 +
  // 30 = 130 expected below.
  const Command::AcquireLock lock_p{"/p", "L1", 1, 30, "h1", 100};
  // After four appends the tail is 4 and the floor 0. A seal must start at the floor, cover at
  // least one entry and end at or before the tail, which refuses [1,3), [0,0) and [0,5). Then
  // [0,3) moves the floor to 3 and [3,4) moves it to 4. A trim must lie above earliest and not
  // above the floor: 0 and 5 fail, 3 works and sets earliest to 3, so a second trim to 3 fails.
  const std::vector<Step> steps = {
      {7, Command::SetMetadata{"/k", B("v")}, ok},
      {8, lock_p, CommandResult::LockResult{{true, 1, 1, {{"L1", "h1", 100, 130}}}}},
      {8, lock_p, CommandResult::LockResult{{true, 1, 1, {{"L1", "h1", 100, 130}}}}},  // locks apply again
      {9, Command::ReleaseLock{"/none", "L1"}, error("Lock not found")},
      {10, Command::ReleaseLock{"/p", "other"}, error("Lock holder not found")},
      {11, Command::ExtendLock{"/p", "other", 10, 110}, error("Lock holder not found")},
      {12, Command::ExtendLock{"/none", "L1", 10, 110}, error("Lock not found")},
      {13, Command::ForceReleaseLock{"/none"}, error("Lock not found")},
      {14, Command::ExtendLock{"/p", "L1", 60, 110}, ok},
      // Replayed non-lock entries change nothing.
      {20, Command::IncrementCounter{"c", 5}, value(5)},
      {20, Command::IncrementCounter{"c", 5}, ok},
      {21, Command::IncrementCounter{"c", -8}, value(0)},  // clamped
      {22, Command::AppendStreamEntry{"/s/", B("e0")}, value(0)},
      {22, Command::AppendStreamEntry{"/s/", B("again")}, ok},
      {23, Command::AppendStreamEntry{"/s/", B("e1")}, value(1)},
      {24, Command::AppendStreamEntry{"/s/", B("e2")}, value(2)},
      {25, Command::AppendStreamEntry{"/s/", B("e3")}, value(3)},
      {26, Command::SetMetadata{"seven", ByteString(7, 9)}, ok},
      {27, Command::IncrementCounter{"seven", 2}, value(2)},  // 7 bytes read as 0
      {28, Command::PutMetadataIfVersion{"/cas", fm("t", 0, 1), 0}, CommandResult::CasResult{true, 1}},
      {29, Command::PutMetadataIfVersion{"/cas", fm("t", 0, 9), 0}, CommandResult::CasResult{false, 1}},
      {30, Command::PutMetadataIfVersion{"/cas", fm("t", 0, 5), 1}, CommandResult::CasResult{true, 2}},
      {31, Command::PutControlState{"ns", "k", B("v1"), true}, ok},
      {32, Command::PutControlState{"ns", "k", B("v2"), true}, error("control state ns/k already exists")},
      {33, Command::PutControlState{"ns", "j", B("j1"), false}, ok},
      {34, Command::DeleteControlState{"ns", "j"}, ok},
      {35, Command::SealStreamSegment{"/s/", 1, 3, "blob", "n1", 9},
       error("stale/invalid seal /s/ [1,3) (floor=0, tail=4)")},
      {36, Command::SealStreamSegment{"/s/", 0, 0, "blob", "n1", 9},
       error("stale/invalid seal /s/ [0,0) (floor=0, tail=4)")},
      {37, Command::SealStreamSegment{"/s/", 0, 5, "blob", "n1", 9},
       error("stale/invalid seal /s/ [0,5) (floor=0, tail=4)")},
      {38, Command::SealStreamSegment{"/s/", 0, 3, "blob", "n1", 9}, ok},
      {39, Command::SealStreamSegment{"/s/", 3, 4, "blob2", "", 1}, ok},
      {40, Command::TrimStreamSegments{"/s/", 0, {}}, error("stale/invalid trim /s/ up_to=0 (earliest=0, floor=4)")},
      {41, Command::TrimStreamSegments{"/s/", 5, {}}, error("stale/invalid trim /s/ up_to=5 (earliest=0, floor=4)")},
      {42, Command::TrimStreamSegments{"/s/", 3, {{"blob", "n1"}}}, ok},
      {43, Command::TrimStreamSegments{"/s/", 3, {}}, error("stale/invalid trim /s/ up_to=3 (earliest=3, floor=4)")},
      {44, Command::Noop{}, ok},
      {45, Command::DeleteMetadata{"/absent"}, ok},
      {46, Command::AcquireLock{"/q", "L2", 1, 5, "h2", 200}, CommandResult::LockResult{{true, 1, 1, {{"L2", "h2", 200, 205}}}}},
      {47, Command::ForceReleaseLock{"/q"}, ok},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.command.name()) + " at " + std::to_string(s.index));
    const CommandResult got = z.apply(s.index, s.command);
    EXPECT_EQ(got, s.want) << got.debug_string();
  }
  EXPECT_EQ(z.sm->last_applied(), 47u);
  EXPECT_EQ(z.row("sm_metadata", "__last_applied__"), be(45));  // the last non-lock entry
  EXPECT_EQ(z.row("sm_metadata", "/k"), B("v"));
  // 5 - 8 would be -3. The clamped 0 is written as a row, so the counter exists with value 0.
  EXPECT_EQ(z.row("sm_metadata", "c"), be(0));
  EXPECT_EQ(z.row("sm_metadata", "seven"), be(2));
  // The row is stored as sent, with version 5, although the command reported version 2. The
  // reported number is the expected version plus one and does not come from the new row.
  EXPECT_EQ(z.row("sm_metadata", "/cas"), fm("t", 0, 5));
  EXPECT_EQ(z.row("sm_control_state", std::string("ns\0k", 4)), B("v1"));
  EXPECT_EQ(z.row("sm_control_state", std::string("ns\0j", 4)), std::nullopt);
  // The seals took every hot entry; the trim dropped the segment ending at 3.
  EXPECT_EQ(z.rows("sm_stream_entries"),
            (Rows{{B("__stream_earliest__/s/"), be(3)},
                  {B("__stream_floor__/s/"), be(4)},
                  {B("__stream_seg__/s/00000000000000000003"), encode_segment_record({"", "blob2", 4, 1})},
                  {B("__stream_tail__/s/"), be(4)}}));
  // Extending counts from the time in the command: 110 + 60 = 170, not 130 + 60. The lock on /q
  // was released, so /p is the one left.
  EXPECT_EQ(z.locks(), (std::vector<contracts::LockInfo>{{"/p", {{"L1", "h1", 100, 170}}, 1}}));
  // Observers: every committed non-lock entry once, refusals included, replays and locks not.
  std::vector<std::uint64_t> indexes;
  for (const auto& s : *seen) indexes.push_back(s.index);
  EXPECT_EQ(indexes, (std::vector<std::uint64_t>{7,  20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33,
                                                 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45}));
}

// Lock commands change memory, not tables, so the transactional path turns them away with an
// ordinary error and not with a fatal stop.
TEST(StateMachineApply, ExecuteRefusesLockCommands) {
  Zone z;
  auto tx = *z.store->database()->begin_write();
  auto r = z.sm->execute_metadata_in_txn(*tx, Command::ReleaseLock{"/p", "x"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invalid state: execute_metadata_in_txn called with a lock command");
}

TEST(StateMachineApply, StreamKeysStayApart) {
  Zone z;
  std::uint64_t index = 0;
  // The names are nested on purpose. Keys of the second and third stream begin with the first
  // stream's prefix, and the third looks like "/a/" followed by the 20 digits of a segment at base
  // 0. A bare prefix scan would mix the streams up.
  const std::vector<std::string> streams = {"/a/", "/a/1/", "/a/00000000000000000000/"};
  for (int round = 0; round < 12; ++round) {
    for (std::size_t s = 0; s < streams.size(); ++s) {
      // The streams get different lengths, so a counter or segment read from the wrong stream
      // gives a wrong number and does not match by chance.
      if (round >= static_cast<int>(4 * (s + 1))) continue;  // streams of 4, 8 and 12 entries
      EXPECT_EQ(z.apply(++index, Command::AppendStreamEntry{streams[s], B(streams[s] + std::to_string(round))}),
                value(static_cast<std::uint64_t>(round)));
    }
  }
  // Each stream seals its first half at base 0 and a second segment after it.
  for (std::size_t s = 0; s < streams.size(); ++s) {
    const std::uint64_t n = 4 * (s + 1);
    // For the first stream n is 4: the two seals cover [0,2) and [2,3), the floor ends at 3, and
    // entry 3 stays a row of its own.
    EXPECT_EQ(z.apply(++index, Command::SealStreamSegment{streams[s], 0, n / 2, "b" + std::to_string(s), "o", n}), ok);
    EXPECT_EQ(z.apply(++index, Command::SealStreamSegment{streams[s], n / 2, n - 1, "c" + std::to_string(s), "o", n}), ok);
  }
  for (std::size_t s = 0; s < streams.size(); ++s) {
    SCOPED_TRACE(streams[s]);
    const std::uint64_t n = 4 * (s + 1);
    EXPECT_EQ(*z.sm->stream_tail(streams[s]), n);
    EXPECT_EQ(*z.sm->stream_floor(streams[s]), n - 1);
    auto list = *z.sm->list_segments(streams[s]);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].second.blob, "b" + std::to_string(s));
    EXPECT_EQ(list[1].first, n / 2);
    // The last number's 20 digits sort after "1/": the closest row for "/a/" is one of "/a/1/".
    for (std::uint64_t seq : std::vector<std::uint64_t>{0, n / 2 - 1, n / 2, n - 2, n - 1, 10'000'000'000'000'000'001ull}) {
      auto f = *z.sm->find_segment(streams[s], seq);
      // The second segment ends at n - 1, exclusive, so n - 2 is the last number found. The huge
      // number has the full 20 digits, which is what brings the neighbouring stream's rows into
      // the search.
      const bool inside = seq < n - 1;
      ASSERT_EQ(f.has_value(), inside) << seq;
      if (f) {
        EXPECT_EQ(f->second.blob, (seq < n / 2 ? "b" : "c") + std::to_string(s)) << seq;
      }
    }
    // An entry that is not sealed is stored under the stream key followed by its number in plain
    // decimal, without padding.
    EXPECT_EQ(z.row("sm_stream_entries", streams[s] + std::to_string(n - 1)), B(streams[s] + std::to_string(n - 1)));
  }
  // A trim of "/a/" leaves the segments of the longer keys under its prefix alone.
  EXPECT_EQ(z.apply(++index, Command::TrimStreamSegments{"/a/", 2, {}}), ok);
  EXPECT_EQ(z.sm->list_segments("/a/")->size(), 1u);
  EXPECT_EQ(z.sm->list_segments("/a/1/")->size(), 2u);
  EXPECT_EQ(z.sm->list_segments("/a/00000000000000000000/")->size(), 2u);

  const Rows before_streams = z.rows("sm_stream_entries");
  // A refusal is a result like any other: the entry is committed and the stored applied index
  // moves on, so it is not tried again after a restart. "s" lacks both slashes, "/a" just the
  // closing one.
  for (const Command& c : std::vector<Command>{Command::AppendStreamEntry{"s", B("p")},
                                               Command::SealStreamSegment{"s", 0, 1, "b", "o", 1},
                                               Command::TrimStreamSegments{"/a", 1, {}}}) {
    const std::string stream = c.get_if<Command::TrimStreamSegments>() ? "/a" : "s";
    EXPECT_EQ(z.apply(++index, c), error("invalid stream key " + stream + ": must begin and end with /"));
    EXPECT_EQ(z.row("sm_metadata", "__last_applied__"), be(index));
  }
  EXPECT_EQ(z.rows("sm_stream_entries"), before_streams);
}

// A file row naming content written by `writer`.
ByteString content_row(std::string content_id, std::string writer, std::string modified_at = "t") {
  FileMetadata m;
  m.set_path("/f");
  m.set_modified_at(std::move(modified_at));
  m.set_content_id(std::move(content_id));
  m.set_last_writer_address(std::move(writer));
  return B(proto::encode_file_metadata(m));
}

// Observers learn which content a row named when an entry replaced it with a row naming other
// content, or removed it: the holder of those bytes may give them back.
TEST(StateMachineApply, DisplacedContent) {
  Zone z;
  // The observer holds a reference to this local, so entries may be applied through z as long as
  // it is in scope.
  std::vector<std::optional<DisplacedContent>> seen;
  {
    std::unique_lock l(z.sm->observers()->mutex);
    z.sm->observers()->items.push_back(
        {"content", std::make_shared<const ApplyObserver>(
                        [&seen](const AppliedEntry& e) { seen.push_back(e.displaced_content); })});
  }
  struct Step {
    const char* name;
    Command command;
    std::optional<DisplacedContent> displaced;
  };
  // /f names k1, then k2, and its removal reports k2. The compare-and-set expecting version 7
  // fails because the row has version 0, so nothing is replaced and nothing reported; the one
  // expecting 0 goes through and displaces k2. Observers are called in both cases, which is why
  // seen has one element per step.
  const std::vector<Step> steps = {
      {"a new row displaces nothing", Command::SetMetadata{"/f", content_row("k1", "a:1")}, std::nullopt},
      {"a row naming the same content (an attribute change)", Command::SetMetadata{"/f", content_row("k1", "a:1", "u")},
       std::nullopt},
      {"an overwrite", Command::SetMetadata{"/f", content_row("k2", "b:2")}, DisplacedContent{"k1", "a:1"}},
      {"a rename's new row", Command::SetMetadata{"/g", content_row("k2", "b:2")}, std::nullopt},
      {"a rename's removal of the old row", Command::DeleteMetadata{"/f"}, DisplacedContent{"k2", "b:2"}},
      {"a compare-and-set that fails", Command::PutMetadataIfVersion{"/g", content_row("k3", "c:3"), 7}, std::nullopt},
      {"a compare-and-set that holds", Command::PutMetadataIfVersion{"/g", content_row("k3", "c:3"), 0},
       DisplacedContent{"k2", "b:2"}},
      {"a row without content", Command::SetMetadata{"/g", fm("t")}, DisplacedContent{"k3", "c:3"}},
      {"its removal", Command::DeleteMetadata{"/g"}, std::nullopt},
  };
  std::uint64_t index = 0;
  for (const auto& s : steps) z.apply(++index, s.command);
  ASSERT_EQ(seen.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(seen[i], steps[i].displaced) << steps[i].name;

  // A report of displaced content does not mean that no row names it any more: the rename reports
  // k2 while /g still holds it. named_content settles that by looking at the stored rows. Here /h
  // is the last row with content, so k2 comes back and k1 and k3 do not.
  const std::unordered_set<std::string> wanted{"k1", "k2", "k3"};
  z.apply(++index, Command::SetMetadata{"/h", content_row("k2", "b:2")});
  EXPECT_EQ(*z.sm->named_content(wanted), std::vector<std::string>{"k2"});
}

TEST(StateMachineApply, DisplacedMountKeys) {
  Zone z;
  auto seen = watch(*z.sm);
  struct Step {
    Command command;
    std::optional<std::string> displaced;
  };
  // A key is reported when a mount row stops being one, whether by deletion or by a row of another
  // kind. Bytes that do not decode count as no mount. The second delete of /n finds no row and
  // reports nothing.
  const std::vector<Step> steps = {
      {Command::SetMetadata{"/m", fm("t", kMount, 0, "z1")}, std::nullopt},
      {Command::SetMetadata{"/m", fm("t", kMount, 0, "z2")}, std::nullopt},  // mount by mount
      {Command::SetMetadata{"/m", fm("t", 0)}, "/m"},                        // mount by file
      {Command::SetMetadata{"/m", fm("t", kMount, 0, "z3")}, std::nullopt},
      {Command::SetMetadata{"/m", B("not metadata")}, "/m"},
      {Command::SetMetadata{"/n", fm("t", kMount, 0, "z4")}, std::nullopt},
      {Command::DeleteMetadata{"/n"}, "/n"},
      {Command::DeleteMetadata{"/n"}, std::nullopt},
  };
  std::uint64_t index = 0;
  for (const auto& s : steps) z.apply(++index, s.command);
  ASSERT_EQ(seen->size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ((*seen)[i].displaced, steps[i].displaced) << i;

  // In one batch the second entry sees the first one's row.
  std::vector<IndexedCommand> batch = {{++index, Command::SetMetadata{"/b", fm("t", kMount, 0, "z")}},
                                       {++index, Command::DeleteMetadata{"/b"}}};
  // Drops the eight records of the single applies so that the batch is compared alone.
  seen->clear();
  z.sm->apply_batch(batch);
  // The delete can name /b just because it looks at the open transaction: the mount row it removes
  // was not committed before the batch. Braced lists evaluate left to right, so the two entries
  // have index - 1 and index.
  EXPECT_EQ(*seen, (std::vector<Seen>{{index - 1, "SetMetadata", std::nullopt}, {index, "DeleteMetadata", "/b"}}));
}

// What the fatal stop leaves: nothing of the entry in the database or in memory, no observer.
TEST(StateMachineApply, FatalStops) {
  struct Case {
    std::string name;
    Command command;
    std::function<void(CrashState&)> inject;
    std::string want_prefix;
  };
  // The two cases stop at different points. The small value reaches the commit and fails there.
  // The 32 MiB value forces the file to grow, so refusing to extend it fails during the insert,
  // and the message names that step.
  const std::vector<Case> cases = {
      {"commit", Command::SetMetadata{"/k", B("new")},
       [](CrashState& s) {
         // Aims the failure at the call count reached so far, so the setup entries are through and
         // the entry under test meets it.
         s.fail_at = s.calls;
         s.fail_sticky = true;
       },
       "Fatal: failed to commit apply transaction at index 9: "},
      {"insert", Command::SetMetadata{"/k", ByteString(32u << 20, 7)},
       [](CrashState& s) { s.fail_set_len = true; },
       "Fatal: storage error applying committed entry at index 9: storage error: insert metadata: I/O error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Zone z;
    z.apply(8, Command::SetMetadata{"/k", B("old")});
    // Uses index 8 again. A lock command at an index already applied still takes effect, so the
    // lock exists while the applied index stays at 8.
    z.apply(8, Command::AcquireLock{"/p", "L", 1, 10, "h", 1});
    auto seen = watch(*z.sm);
    const auto locks = z.locks();
    {
      // The backend shares this state, so the fault is set under its mutex.
      std::lock_guard l(z.state->mutex);
      c.inject(*z.state);
    }
    // The second entry would release the lock in memory. The batch stops at entry 9, so the
    // unchanged lock list below shows that no lock change gets ahead of the commit.
    std::vector<IndexedCommand> batch = {{9, c.command}, {10, Command::ForceReleaseLock{"/p"}}};
    try {
      z.sm->apply_batch(batch);
      ADD_FAILURE() << "no fatal stop";
    } catch (const ApplyFatal& e) {
      const std::string what = e.what();
      EXPECT_TRUE(what.starts_with(c.want_prefix)) << what;
      EXPECT_TRUE(what.ends_with(std::string(". ") + kApplyFatalAdvice)) << what;
      EXPECT_EQ(e.index(), 9u);
    }
    EXPECT_EQ(z.sm->last_applied(), 8u);
    EXPECT_TRUE(seen->empty());
    EXPECT_EQ(z.locks(), locks);
    // The database refuses further writes after a failed one: the next entry stops at the begin.
    try {
      z.sm->apply(9, Command::Noop{});
      ADD_FAILURE() << "no fatal stop";
    } catch (const ApplyFatal& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Fatal: cannot begin write transaction for apply at index 9: Previous I/O error "
                            "occurred. Please close and re-open the database.. ") +
                    kApplyFatalAdvice);
    }
    // The new CrashState carries no fault, so the store opens again. It must show the state after
    // entry 8, with nothing of entry 9.
    z.reopen_durable();
    EXPECT_EQ(z.row("sm_metadata", "/k"), B("old"));
    EXPECT_EQ(z.row("sm_metadata", "__last_applied__"), be(8));
    EXPECT_EQ(z.sm->last_applied(), 8u);
  }
}

// The table of recent rows is read without the state machine's lock: a reader that saw the
// applied index reach an entry must find that entry's row there, not the one it replaced.
TEST(StateMachineApply, RecentRowsAreInStepBeforeTheAppliedIndexMoves) {
  Zone z;
  const auto& recent = z.sm->recent_rows();
  const auto& applied = z.sm->applied_index_cell();
  constexpr std::uint64_t kEntries = 4000;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> behind{0};
  // The reader loads the index first and the row second. The value of /k is the index of the entry
  // that wrote it, so held < index means the table was behind. The other way round is harmless: a
  // row may be newer than the index loaded before it. Loading in the opposite order would count
  // false lags whenever an entry landed between the two reads.
  std::thread reader([&] {
    std::vector<std::uint8_t> buf;
    while (!done.load()) {
      const std::uint64_t index = applied->load();
      if (index == 0 || !recent->get("/k", buf) || buf.size() != 8) continue;
      std::uint64_t held = 0;
      for (auto b : buf) held = (held << 8) | b;
      if (held < index) behind.fetch_add(1);
    }
  });
  for (std::uint64_t i = 1; i <= kEntries; ++i) {
    ByteString v(8, 0);
    // Writes i with the highest byte first, as the reader puts it together: 258 gives v[6] = 1 and
    // v[7] = 2.
    for (int b = 0; b < 8; ++b) v[7 - b] = static_cast<std::uint8_t>(i >> (8 * b));
    z.apply(i, Command::SetMetadata{"/k", v});
  }
  done.store(true);
  // The join has to come before the test ends: the thread uses objects of z, and destroying a
  // std::thread that can still be joined ends the process.
  reader.join();
  EXPECT_EQ(behind.load(), 0u);
}

// One transaction per Ready writes the same rows as one per entry, with the same results.
TEST(StateMachineApply, BatchesMatchSingleApplies) {
  const std::uint64_t seed = 2312;
  std::mt19937_64 rng(seed);
  // The C++ standard fixes the output of mt19937_64, and a plain remainder keeps it so, where the
  // library's distributions may differ between implementations. The printed seed thus brings back
  // the same run.
  auto pick = [&](std::uint64_t n) { return rng() % n; };
  std::vector<IndexedCommand> entries;
  std::uint64_t index = 0;
  for (int i = 0; i < 400; ++i) {
    // Six keys and two streams for 400 entries make commands meet on the same rows, so that
    // results within a batch depend on earlier entries of that batch. Many seals and trims drawn
    // here are out of range, which covers refusals as well.
    const std::string key = "/k" + std::to_string(pick(6));
    const std::string stream = pick(2) ? "/s/" : "/t/";
    Command c;
    switch (pick(10)) {
      case 0: c = Command::SetMetadata{key, fm("t", pick(3) == 0 ? kMount : 0, 0, "z")}; break;
      case 1: c = Command::DeleteMetadata{key}; break;
      case 2: c = Command::IncrementCounter{"c" + std::to_string(pick(2)), static_cast<std::int64_t>(pick(7)) - 3}; break;
      case 3: c = Command::AppendStreamEntry{stream, B(std::to_string(i))}; break;
      case 4: c = Command::SealStreamSegment{stream, pick(4), pick(6), "b", "o", 1}; break;
      case 5: c = Command::AcquireLock{key, "L" + std::to_string(pick(2)), 2, 5, "h", static_cast<std::uint64_t>(i)}; break;
      case 6: c = Command::ReleaseLock{key, "L" + std::to_string(pick(2))}; break;
      case 7: c = Command::PutMetadataIfVersion{key, fm("t", 0, static_cast<std::uint32_t>(pick(3))), static_cast<std::uint32_t>(pick(3))}; break;
      case 8: c = Command::PutControlState{"ns", key, B("v"), pick(2) == 0}; break;
      default: c = Command::TrimStreamSegments{stream, pick(6), {}}; break;
    }
    // Now and then an entry is delivered again.
    if (pick(15) != 0) ++index;
    // Index 0 would count as already applied on a new store, so the first entry is raised to 1 if
    // its draw did not advance the index. A repeated index may carry a different command; non-lock
    // ones are skipped, lock commands apply.
    entries.push_back({std::max<std::uint64_t>(index, 1), std::move(c)});
  }
  Zone one, many;
  auto seen_one = watch(*one.sm);
  auto seen_many = watch(*many.sm);
  std::vector<CommandResult> want, got;
  for (const auto& e : entries) want.push_back(one.apply(e.index, e.command));
  for (std::size_t at = 0; at < entries.size();) {
    // Batches hold 1 to 64 entries, the last one cut to what is left. The boundaries are random,
    // so a repeated index can fall inside a batch or at its start.
    const std::size_t n = std::min<std::size_t>(1 + pick(64), entries.size() - at);
    auto r = many.sm->apply_batch(std::span(entries).subspan(at, n));
    got.insert(got.end(), r.begin(), r.end());
    at += n;
  }
  // Results are gathered across batches in entry order, so one missing or extra result shows up as
  // a difference here.
  ASSERT_EQ(got, want) << "seed " << seed;
  for (auto table : {"sm_metadata", "sm_stream_entries", "sm_control_state"}) {
    EXPECT_EQ(many.rows(table), one.rows(table)) << table << " seed " << seed;
  }
  EXPECT_EQ(many.locks(), one.locks());
  EXPECT_EQ(many.sm->last_applied(), one.sm->last_applied());
  EXPECT_EQ(*seen_many, *seen_one);
  // Fewer commits: one per batch instead of one per entry.
  EXPECT_LT(many.state->syncs * 4, one.state->syncs) << many.state->syncs << " vs " << one.state->syncs;
}

// ---- snapshots -------------------------------------------------------------------------------

TEST(StateMachineSnapshot, ImageBytes) {
  Zone empty;
  // Five 64-bit zeros: one row count for each of the three tables, the lock count and the applied
  // index. That makes 40 bytes the smallest complete image.
  EXPECT_EQ(*empty.sm->snapshot(), ByteString(40, 0));

  Zone cs;
  // Written directly and not by a command, because an applied PutControlState would also store
  // __last_applied__ and the metadata table would no longer be empty.
  cs.put("sm_control_state", std::string("ns\0k", 4), B("v"));
  cs.apply(3, Command::AcquireLock{"/x", "L", 1, 1, "h", 1});  // only raises the applied index...
  cs.apply(3, Command::ForceReleaseLock{"/x"});                // ...and leaves no lock
  // Numbers in the image have the lowest byte first, unlike the counters in the tables. Two empty
  // tables take 16 bytes, the control state table 8 + 8 + 4 + 8 + 1 = 29, the lock count 8 and the
  // applied index 8, together 61.
  ByteString want(16, 0);
  for (auto b : X({1, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 'n', 's', 0, 'k', 1, 0, 0, 0, 0, 0, 0, 0, 'v'})) want.push_back(b);
  for (int i = 0; i < 8; ++i) want.push_back(0);
  for (auto b : X({3, 0, 0, 0, 0, 0, 0, 0})) want.push_back(b);
  ASSERT_EQ(want.size(), 61u);
  EXPECT_EQ(*cs.sm->snapshot(), want);

  Zone lk;
  lk.apply(1, Command::AcquireLock{"/p", "id", 2, 5, "hi", 10});
  // Three empty tables come first. The lock then carries its path, the limit of 2 holders in four
  // bytes, a count of 1 holder, the two texts with their lengths, the time 10, the expiry 10 + 5 =
  // 15, and last the applied index 1.
  ByteString lock_want(24, 0);
  for (auto b : X({1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, '/', 'p', 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                   2, 0, 0, 0, 0, 0, 0, 0, 'i', 'd', 2, 0, 0, 0, 0, 0, 0, 0, 'h', 'i',
                   10, 0, 0, 0, 0, 0, 0, 0, 15, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0})) {
    lock_want.push_back(b);
  }
  EXPECT_EQ(*lk.sm->snapshot(), lock_want);
}

TEST(StateMachineSnapshot, RestoreRefusesShortImagesAndIgnoresTrailingBytes) {
  Zone src;
  src.apply(4, Command::SetMetadata{"/a", B("A")});
  src.apply(5, Command::AcquireLock{"/p", "L", 1, 10, "h", 1});
  const ByteString image = *src.sm->snapshot();

  Zone dst;
  dst.apply(9, Command::SetMetadata{"/old", B("O")});
  dst.apply(10, Command::AcquireLock{"/q", "M", 1, 10, "h", 1});
  const Rows before = dst.rows("sm_metadata");
  const auto locks_before = dst.locks();
  for (std::size_t n : {std::size_t{0}, std::size_t{39}}) {
    auto r = dst.sm->restore_snapshot(ByteString(n, 0));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), RaftError::Kind::Serialization);
  }
  // One byte short cuts into the applied index at the very end, after the tables and locks have
  // been parsed. That nothing changed in dst shows the image is read to its end before the first
  // write.
  auto cut = dst.sm->restore_snapshot(std::span(image).first(image.size() - 1));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind(), RaftError::Kind::Serialization);
  EXPECT_EQ(dst.rows("sm_metadata"), before);
  EXPECT_EQ(dst.locks(), locks_before);
  EXPECT_EQ(dst.sm->last_applied(), 10u);

  ByteString longer = image;
  longer.insert(longer.end(), {1, 2, 3});
  ASSERT_TRUE(dst.sm->restore_snapshot(longer).has_value());
  // The image was taken at index 5, but its metadata table held __last_applied__ as 4, since entry
  // 5 was a lock. The restore stores the image's own index, 5. It also moves dst back from 10 and
  // removes /old: the tables are replaced, not merged.
  EXPECT_EQ(dst.rows("sm_metadata"), (Rows{{B("/a"), B("A")}, {B("__last_applied__"), be(5)}}));
  EXPECT_EQ(dst.locks(), src.locks());
  EXPECT_EQ(dst.sm->last_applied(), 5u);
}

TEST(StateMachineSnapshot, RoundTripToAnotherStore) {
  Zone src;
  std::uint64_t i = 0;
  src.apply(++i, Command::SetMetadata{"/a", fm("2024-01-01T00:00:00Z")});
  src.apply(++i, Command::IncrementCounter{"__i_links_count__", 3});
  src.apply(++i, Command::AppendStreamEntry{"/s/", B("x")});
  src.apply(++i, Command::AppendStreamEntry{"/s/", B("y")});
  src.apply(++i, Command::SealStreamSegment{"/s/", 0, 1, "b", "o", 1});
  src.apply(++i, Command::AcquireLock{"/p", "L1", 2, 10, "h1", 1});
  src.apply(++i, Command::AcquireLock{"/p", "L2", 2, 10, "h2", 1});
  src.apply(++i, Command::PutControlState{"ns", "k", B("v"), false});
  // This write has no log index, so replaying the log could not bring it back. It has to travel in
  // the image.
  ASSERT_TRUE(src.sm->apply_ec_with_lww(Command::SetMetadata{"/lww", fm("2024-01-01T00:00:00Z")}, 0).has_value());
  const ByteString image = *src.sm->snapshot();

  Zone dst;
  dst.apply(50, Command::SetMetadata{"/gone", B("g")});
  dst.apply(51, Command::AppendStreamEntry{"/gone/", B("g")});
  ASSERT_TRUE(dst.sm->restore_snapshot(image).has_value());
  for (auto table : {"sm_metadata", "sm_stream_entries", "sm_control_state"}) {
    EXPECT_EQ(dst.rows(table), src.rows(table)) << table;
  }
  EXPECT_EQ(dst.row("sm_metadata", "__i_links_count__"), be(3));
  EXPECT_EQ(dst.locks(), src.locks());
  EXPECT_EQ(dst.sm->last_applied(), i);
  EXPECT_EQ(dst.row("sm_metadata", "__last_applied__"), be(i));
  // Entries the image already holds are skipped.
  EXPECT_EQ(dst.apply(i, Command::IncrementCounter{"__i_links_count__", 1}), ok);
  // The restore is durable as a whole.
  dst.reopen_durable();
  EXPECT_EQ(dst.rows("sm_metadata"), src.rows("sm_metadata"));
  EXPECT_EQ(dst.sm->last_applied(), i);
}

TEST(StateMachineSnapshot, RehydrateDoesNotRewind) {
  Zone z;
  z.apply(5, Command::IncrementCounter{"__i_links_count__", 1});
  z.apply(6, Command::AcquireLock{"/p", "L1", 1, 100, "h", 1});
  const ByteString image = *z.sm->snapshot();  // applied index 6, __last_applied__ 5
  z.apply(7, Command::IncrementCounter{"__i_links_count__", 1});
  z.apply(8, Command::ForceReleaseLock{"/p"});
  z.apply(9, Command::AcquireLock{"/other", "L2", 1, 100, "h", 1});
  ASSERT_TRUE(z.sm->apply_ec_with_lww(Command::SetMetadata{"/lww", fm("2024-01-01T00:00:00Z")}, 0).has_value());
  const Rows rows = z.rows("sm_metadata");

  // The zone reopens: locks come from the image, tables stay as they are.
  z.reopen_durable();
  // The image stands at 6 and the tables at 7, because entries 8 and 9 were locks and never
  // reached the stored index. The tables are not older than the image, so just the locks are taken
  // from it.
  ASSERT_TRUE(z.sm->rehydrate_from_snapshot(image).has_value());
  EXPECT_EQ(z.rows("sm_metadata"), rows);
  EXPECT_EQ(z.row("sm_metadata", "__i_links_count__"), be(2));
  // The state as of the image: /p is held again until 1 + 100 = 101 and /other is gone. The
  // applied index is 7, so entries 8 and 9 still count as new and can be applied again to bring
  // the locks up to date.
  EXPECT_EQ(z.locks(), (std::vector<contracts::LockInfo>{{"/p", {{"L1", "h", 1, 101}}, 1}}));
  EXPECT_EQ(z.sm->last_applied(), 7u);

  // An image ahead of the tables restores whole.
  Zone ahead;
  ahead.apply(20, Command::SetMetadata{"/new", B("n")});
  const ByteString newer = *ahead.sm->snapshot();
  // 20 is past the stored 7, so the tables are replaced as well, which drops the last-writer-wins
  // row and the old locks.
  ASSERT_TRUE(z.sm->rehydrate_from_snapshot(newer).has_value());
  EXPECT_EQ(z.rows("sm_metadata"), ahead.rows("sm_metadata"));
  EXPECT_TRUE(z.locks().empty());
  EXPECT_EQ(z.sm->last_applied(), 20u);

  auto bad = z.sm->rehydrate_from_snapshot(ByteString(39, 0));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), RaftError::Kind::Serialization);
}

// Entries of lock commands alone advance only the in-memory applied index. A snapshot taken there
// would be ahead of the stored index, and reopening from it would restore the whole image over
// rows written since by last-writer-wins: the index is stored first.
TEST(StateMachineSnapshot, StoringTheAppliedIndexKeepsAnOwnImageFromRewindingTheTables) {
  Zone z;
  z.apply(5, Command::SetMetadata{"/a", B("a")});
  z.apply(6, Command::AcquireLock{"/p", "L1", 1, 100, "h", 1});
  EXPECT_EQ(z.row("sm_metadata", "__last_applied__"), be(5));
  ASSERT_TRUE(z.sm->store_applied_index().has_value());
  EXPECT_EQ(z.row("sm_metadata", "__last_applied__"), be(6));
  ASSERT_TRUE(z.sm->store_applied_index().has_value());  // not ahead: nothing to write
  const ByteString image = *z.sm->snapshot();
  ASSERT_TRUE(z.sm->apply_ec_with_lww(Command::SetMetadata{"/lww", fm("2024-01-01T00:00:00Z")}, 0).has_value());
  const Rows rows = z.rows("sm_metadata");

  z.reopen_durable();
  // Image and tables both stand at 6, so the image is not ahead and /lww stays. With 5 in the
  // tables the whole image would have been restored, and /lww is not in it.
  auto at = z.sm->rehydrate_from_snapshot(image);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(*at, 6u);
  EXPECT_EQ(z.rows("sm_metadata"), rows);
  EXPECT_EQ(z.locks(), (std::vector<contracts::LockInfo>{{"/p", {{"L1", "h", 1, 101}}, 1}}));
  EXPECT_EQ(z.sm->last_applied(), 6u);
}

TEST(StateMachineSnapshot, EcStateSnapshot) {
  Zone z;
  z.apply(1, Command::SetMetadata{"/b", B("B")});
  z.apply(2, Command::SetMetadata{"/a", B("A")});
  z.apply(3, Command::IncrementCounter{"__i_links_count__", 1});
  auto commands = z.sm->ec_state_snapshot();
  ASSERT_TRUE(commands.has_value());
  // One SetMetadata for each ordinary row, in key order and not in the order applied. The counter
  // and the applied index begin with two underscores and are left out.
  EXPECT_EQ(*commands, (std::vector<Command>{Command::SetMetadata{"/a", B("A")}, Command::SetMetadata{"/b", B("B")}}));
  // A failed read is an error, not an empty catch-up.
  ASSERT_TRUE(z.store->database()->close().has_value());
  auto failed = z.sm->ec_state_snapshot();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), RaftError::Kind::Storage);
}

// ---- last-writer-wins ------------------------------------------------------------------------

TEST(StateMachineLww, Cases) {
  struct Case {
    std::string name;
    std::optional<ByteString> stored;
    Command command;
    // Used by deletes, in seconds since the epoch, because a delete carries no row with a date. A
    // write is judged by the modified_at inside its row, so those cases pass 0.
    std::uint64_t timestamp;
    std::optional<ByteString> want;  // the row afterwards
    bool applied;                    // observers told
  };
  const ByteString jan1 = fm("2024-01-01T00:00:00Z");
  const ByteString jan2 = fm("2024-01-02T00:00:00Z");
  // Same instant as jan1 but different bytes. Which encoding is the greater is left to min and max
  // below, so the cases hold either way.
  const ByteString jan1_other = fm("2024-01-01T00:00:00Z", 0, 7);
  const ByteString plus1 = fm("2024-01-01T01:00:00+01:00");  // 00:00Z, written later in bytes
  // As text 01:00:00+01:00 is greater than 00:30:00Z, yet it means 00:00Z and is half an hour
  // earlier. Comparing text would let the older write win.
  const ByteString half = fm("2024-01-01T00:30:00Z");
  // As text ".5Z" sorts before "Z", so it takes the parsed fraction to see that this row is half a
  // second later than jan1.
  const ByteString frac = fm("2024-01-01T00:00:00.5Z");
  const std::uint64_t jan1_secs = 1704067200;
  // A delete wins when its timestamp is at or after the row's instant, and also over a row without
  // a readable date. The 1969 row lies 3600 seconds before the epoch, so a delete at 0 must still
  // win: the comparison has to cope with negative times. Writing identical bytes again counts as
  // applied, so observers hear of it a second time.
  const std::vector<Case> cases = {
      {"newer written", jan1, Command::SetMetadata{"/k", jan2}, 0, jan2, true},
      {"older skipped", jan2, Command::SetMetadata{"/k", jan1}, 0, jan2, false},
      {"same bytes applied again", jan1, Command::SetMetadata{"/k", jan1}, 0, jan1, true},
      {"equal instant, greater bytes win", (std::min)(jan1, jan1_other), Command::SetMetadata{"/k", (std::max)(jan1, jan1_other)}, 0, (std::max)(jan1, jan1_other), true},
      {"equal instant, smaller bytes lose", (std::max)(jan1, jan1_other), Command::SetMetadata{"/k", (std::min)(jan1, jan1_other)}, 0, (std::max)(jan1, jan1_other), false},
      {"mixed offsets keep the later instant", half, Command::SetMetadata{"/k", plus1}, 0, half, false},
      {"fractions count", frac, Command::SetMetadata{"/k", jan1}, 0, frac, false},
      {"absent row written", std::nullopt, Command::SetMetadata{"/k", jan1}, 0, jan1, true},
      {"non-metadata loses to a dated row", jan1, Command::SetMetadata{"/k", B("raw")}, 0, jan1, false},
      {"non-metadata over non-metadata", B("old raw"), Command::SetMetadata{"/k", B("raw")}, 0, B("raw"), true},
      {"texts that are no instants compare as bytes", fm("a"), Command::SetMetadata{"/k", fm("b")}, 0, fm("b"), true},
      {"texts that are no instants, smaller skipped", fm("b"), Command::SetMetadata{"/k", fm("a")}, 0, fm("b"), false},
      {"one side no instant: bytes", fm("2024-01-01T00:00:00Z"), Command::SetMetadata{"/k", fm("zzz")}, 0, fm("zzz"), true},
      {"delete one second early skipped", jan1, Command::DeleteMetadata{"/k"}, jan1_secs - 1, jan1, false},
      {"delete at the instant", jan1, Command::DeleteMetadata{"/k"}, jan1_secs, std::nullopt, true},
      {"delete later", jan1, Command::DeleteMetadata{"/k"}, jan1_secs + 1, std::nullopt, true},
      {"delete of an undated row", fm("not a date"), Command::DeleteMetadata{"/k"}, 0, std::nullopt, true},
      {"delete of raw bytes", B("raw"), Command::DeleteMetadata{"/k"}, 0, std::nullopt, true},
      {"delete of a row before the epoch", fm("1969-12-31T23:00:00Z"), Command::DeleteMetadata{"/k"}, 0, std::nullopt, true},
      {"delete of an absent key", std::nullopt, Command::DeleteMetadata{"/k"}, 0, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Zone z;
    if (c.stored) z.put("sm_metadata", "/k", *c.stored);
    auto seen = watch(*z.sm);
    auto r = z.sm->apply_ec_with_lww(c.command, c.timestamp);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, ok);
    EXPECT_EQ(z.row("sm_metadata", "/k"), c.want);
    EXPECT_EQ(seen->size(), c.applied ? 1u : 0u);
    if (c.applied) {
      // These writes are not log entries: observers get index 0, and the stored applied index is
      // not created or moved.
      EXPECT_EQ(seen->front().index, 0u);
    }
    EXPECT_EQ(z.row("sm_metadata", "__last_applied__"), std::nullopt);
  }

  Zone z;
  auto r = z.sm->apply_ec_with_lww(Command::AcquireLock{"/p", "L", 1, 1, "h", 1}, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invalid state: Only metadata operations support EC writes");
}

// Replicas that receive the same writes in different orders end with the same row.
TEST(StateMachineLww, ArrivalOrderDoesNotMatter) {
  // The first four are the same instant, since 01:00 at +01:00 and 23:00 at -01:00 are both
  // 00:00Z, so their bytes break the tie. The fifth is one second earlier and must lose although
  // its version is the highest.
  const std::vector<ByteString> writes = {
      fm("2024-01-01T00:00:00Z", 0, 1), fm("2024-01-01T00:00:00Z", 0, 2), fm("2024-01-01T01:00:00+01:00", 0, 3),
      fm("2023-12-31T23:00:00-01:00", 0, 4), fm("2023-12-31T23:59:59Z", 0, 5),
  };
  // Starts sorted because next_permutation ends at the last ordering; from here it goes through
  // all 120. The row left by the first order is the measure for the rest.
  std::vector<std::size_t> order = {0, 1, 2, 3, 4};
  std::optional<ByteString> first;
  do {
    Zone z;
    for (auto i : order) ASSERT_TRUE(z.sm->apply_ec_with_lww(Command::SetMetadata{"/k", writes[i]}, 0).has_value());
    auto row = z.row("sm_metadata", "/k");
    if (!first) first = row;
    ASSERT_EQ(row, first);
  } while (std::next_permutation(order.begin(), order.end()));
}

}  // namespace
}  // namespace torvi::raft
