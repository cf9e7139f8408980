/*
 * Exercises RaftStorage through its public calls, on in-memory stores over a CrashBackend except
 * for one test that opens a real directory. Case tables pair a setup with a check for the log's
 * edges, damaged rows and overwrites that cut the tail. A shared CrashState lets a test count
 * syncs, take images at a sync or fail a chosen backend call; the resulting image is reopened and
 * reduced by `describe` to one text, which must equal the state before or after the operation.
 * Other tests replay random steps against MemStorage and run a RawNode over the storage. The
 * builders depend on their arguments alone, so expected entries and snapshots can be rebuilt and
 * compared by value.
 */
#include "raft/raft/storage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "consensus/raw_node.h"
#include "vesk/crash_backend_testutil.h"
#include "vesk/db.h"
#include "vesk/transactions.h"

namespace torvi::raft {
namespace {

namespace fs = std::filesystem;
namespace c = consensus;
using Kind = c::StorageError::Kind;
using vesk::testing::CrashBackend;
using vesk::testing::CrashState;

c::Entry E(std::uint64_t index, std::uint64_t term, std::string data = {}) {
  c::Entry e;
  e.index = index;
  e.term = term;
  e.data = std::move(data);
  return e;
}

// Entries from..to (inclusive) of one term, each carrying `size` bytes of data.
std::vector<c::Entry> run(std::uint64_t from, std::uint64_t to, std::uint64_t term, std::size_t size = 8) {
  // The data depends only on index, term and size, so `run(4, 5, 1)` equals the last two entries
  // of `run(1, 5, 1)`; the checks after a compaction rely on that. With `from` above `to` the
  // result is empty.
  std::vector<c::Entry> out;
  for (std::uint64_t i = from; i <= to; ++i) {
    std::string d = "e" + std::to_string(i) + "t" + std::to_string(term);
    // `size` is a minimum: the text is padded with dots but never cut, so index, term and data
    // stay tied together. "e12t3" with size 1 keeps its 5 bytes, with size 8 it becomes
    // "e12t3...".
    d.resize(std::max(size, d.size()), '.');
    out.push_back(E(i, term, std::move(d)));
  }
  return out;
}

// The data names the index, so two snapshots at different indexes differ in content as well as in
// metadata. Both presence flags are set because the membership travels inside the metadata.
c::Snapshot snap_at(std::uint64_t index, std::uint64_t term, std::vector<std::uint64_t> voters = {1, 2, 3}) {
  c::Snapshot s;
  s.data = "image@" + std::to_string(index);
  s.has_metadata = true;
  s.metadata.index = index;
  s.metadata.term = term;
  s.metadata.has_conf_state = true;
  s.metadata.conf_state.voters = std::move(voters);
  return s;
}

// The default argument is evaluated anew at each call, so storages made without a state share
// nothing. A test that passes its own state keeps a handle on the backend under the storage, to
// count syncs, inject failures or copy the bytes.
std::unique_ptr<RaftStorage> memory_storage(std::shared_ptr<CrashState> state = std::make_shared<CrashState>()) {
  auto store = VeskStore::create(std::make_unique<CrashBackend>(std::move(state)));
  EXPECT_TRUE(store.has_value());
  auto s = RaftStorage::create(std::move(*store));
  EXPECT_TRUE(s.has_value()) << s.error().to_string();
  return std::move(*s);
}

// Checks that a storage-interface call failed with the given kind. The ASSERT leaves only this
// helper, so the calling test goes on with its next check.
template <typename T>
void expect_kind(const std::expected<T, c::StorageError>& r, Kind kind, const std::string& what) {
  // Must come first: `error()` may not be read while the result holds a value.
  ASSERT_FALSE(r.has_value()) << what;
  EXPECT_EQ(r.error().kind, kind) << what << ": " << r.error().to_string();
}

std::vector<std::uint64_t> indexes(const std::vector<c::Entry>& ents) {
  std::vector<std::uint64_t> out;
  for (const auto& e : ents) out.push_back(e.index);
  return out;
}

// True only when the read worked and found nothing. A failed read gives false, so a broken table
// cannot pass for a deleted entry.
bool absent(const RaftStorage& s, std::uint64_t i) {
  auto r = s.get_entry(i);
  return r.has_value() && !r->has_value();
}

// A failure is recorded and ends this helper only; the caller continues. It is a function and not
// a bare ASSERT so that it can also be used in one-line case lambdas.
void ok(const std::expected<void, RaftError>& r) { ASSERT_TRUE(r.has_value()) << r.error().to_string(); }

// A directory of its own for one test, removed with its contents at scope exit. Declare it before
// any storage opened inside it, so that the storage is destroyed, and its file closed, first.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("torvi-raft-storage-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code reports a failed removal through `ec`; the throwing one
    // could end the process from within a destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Each case runs on a fresh in-memory storage: `setup` brings the log into a state, `check` reads
// it back. Calls through the storage interface report a `StorageError` kind, while the `_impl`
// reads and the writes report the zone's own RaftError.
TEST(RaftStorage, EdgeCases) {
  struct Case {
    const char* name;
    std::function<void(RaftStorage&)> setup;
    std::function<void(RaftStorage&)> check;
  } cases[] = {
      {"new storage", [](RaftStorage&) {},
       [](RaftStorage& s) {
         EXPECT_EQ(s.first_index(), 1u);
         // An empty log reports last = first - 1, here 1 - 1 = 0, so the next entry still goes to
         // last + 1.
         EXPECT_EQ(s.last_index(), 0u);
         auto st = s.initial_state();
         ASSERT_TRUE(st.has_value());
         EXPECT_EQ(st->hard_state, c::HardState{});
         EXPECT_EQ(st->conf_state, c::ConfState{});
         EXPECT_EQ(s.snapshot(0), c::Snapshot{});
         // Index 0 accepts whatever snapshot is held, even the empty one. A request above the held
         // snapshot's index is answered as temporarily unavailable.
         expect_kind(s.snapshot(1), Kind::SnapshotTemporarilyUnavailable, "snapshot(1)");
         // Index 0 lies just before the first entry and has term 0 without any stored row.
         EXPECT_EQ(s.term(0), 0u);
         expect_kind(s.term(1), Kind::Unavailable, "term(1)");
         // `high` is exclusive and may be at most last + 1, which is 1 here. So 1..1 is a valid
         // empty range, while 1..2 asks for an entry that does not exist.
         EXPECT_EQ(s.entries(1, 1, std::nullopt), std::vector<c::Entry>{});
         expect_kind(s.entries(1, 2, std::nullopt), Kind::Unavailable, "entries(1,2)");
       }},
      {"append 1..5 then compact(4)",
       [](RaftStorage& s) {
         ok(s.append(run(1, 5, 1)));
         ok(s.compact(4));
       },
       [](RaftStorage& s) {
         EXPECT_EQ(s.first_index(), 4u);
         EXPECT_EQ(s.last_index(), 5u);
         for (std::uint64_t i = 1; i <= 3; ++i) EXPECT_TRUE(absent(s, i)) << i;
         expect_kind(s.entries(3, 6, std::nullopt), Kind::Compacted, "entries from 3");
         EXPECT_EQ(s.entries(4, 6, std::nullopt), run(4, 5, 1));
         // Index 3 is first - 1. Its entry is gone and no snapshot remembers its term, so the
         // answer is Compacted; the next case stores a snapshot at 3 first and gets the term.
         expect_kind(s.term(3), Kind::Compacted, "term(3) without snapshot");
         EXPECT_EQ(s.term(4), 1u);
       }},
      {"compact(4) after a snapshot at 3",
       [](RaftStorage& s) {
         ok(s.append(run(1, 5, 2)));
         ok(s.store_snapshot(snap_at(3, 2)));
         ok(s.compact(4));
       },
       [](RaftStorage& s) {
         // The entry at 3 was deleted, so this term can come only from the metadata of the
         // snapshot at 3. Index 2 has neither source.
         EXPECT_EQ(s.term(3), 2u);
         expect_kind(s.term(2), Kind::Compacted, "term(2)");
         EXPECT_EQ(s.snapshot(3), snap_at(3, 2));
       }},
      {"compact not above the first index changes nothing",
       [](RaftStorage& s) {
         ok(s.append(run(1, 5, 1)));
         ok(s.compact(4));
         // 4 equals the first index and the others lie below it; none may move it back or delete a
         // row. 0 is included as the lowest possible argument.
         for (std::uint64_t i : {4, 3, 1, 0}) ok(s.compact(i));
       },
       [](RaftStorage& s) {
         EXPECT_EQ(s.first_index(), 4u);
         EXPECT_EQ(s.entries(4, 6, std::nullopt), run(4, 5, 1));
       }},
      {"a first index already read follows a compaction and an installed snapshot",
       [](RaftStorage& s) {
         ok(s.append(run(1, 5, 1)));
         // This read, taken before the compaction, gives the storage a chance to keep the value 1.
         // If a kept value were not dropped after the commit, the reads below would still say 1
         // instead of 3 and 11.
         EXPECT_EQ(s.first_index(), 1u);
         ok(s.compact(3));
         EXPECT_EQ(s.first_index(), 3u);
         EXPECT_EQ(s.last_index(), 5u);
         ok(s.apply_snapshot(snap_at(10, 2)));
         EXPECT_EQ(s.first_index(), 11u);
       },
       [](RaftStorage& s) {
         EXPECT_EQ(s.first_index(), 11u);
         EXPECT_EQ(s.last_index(), 10u);
       }},
      {"compact of the whole log",
       [](RaftStorage& s) {
         ok(s.append(run(1, 5, 1)));
         // Compacting to last + 1 empties the log without losing its position: first is 6, last is
         // 6 - 1 = 5, and 6..6 is a valid empty range.
         ok(s.compact(6));
       },
       [](RaftStorage& s) {
         EXPECT_EQ(s.first_index(), 6u);
         EXPECT_EQ(s.last_index(), 5u);
         EXPECT_EQ(s.entries(6, 6, std::nullopt), std::vector<c::Entry>{});
       }},
      {"apply_snapshot at 100 term 7",
       [](RaftStorage& s) {
         ok(s.append(run(1, 5, 3)));
         ok(s.set_hard_state(c::HardState{3, 2, 2, {}}));
         ok(s.apply_snapshot(snap_at(100, 7, {4, 5})));
       },
       [](RaftStorage& s) {
         EXPECT_EQ(s.first_index(), 101u);
         EXPECT_EQ(s.last_index(), 100u);
         for (std::uint64_t i = 1; i <= 5; ++i) EXPECT_TRUE(absent(s, i)) << i;
         EXPECT_EQ(s.conf_state(), snap_at(100, 7, {4, 5}).metadata.conf_state);
         auto st = s.initial_state();
         ASSERT_TRUE(st.has_value());
         // The install raises the term from 3 to 7 and the commit from 2 to 100 to match the
         // snapshot, but keeps the vote for node 2.
         EXPECT_EQ(st->hard_state, (c::HardState{7, 2, 100, {}}));
         EXPECT_EQ(s.term(100), 7u);
         EXPECT_EQ(s.snapshot(100), snap_at(100, 7, {4, 5}));
         expect_kind(s.snapshot(101), Kind::SnapshotTemporarilyUnavailable, "snapshot(101)");
         // The snapshot gives the term of index 100 but not its entry, so a range starting there
         // is Compacted although `term(100)` succeeds.
         expect_kind(s.entries(100, 101, std::nullopt), Kind::Compacted, "entries from 100");
         EXPECT_EQ(s.entries(101, 101, std::nullopt), std::vector<c::Entry>{});
       }},
      {"store_snapshot at 50 under commit 60",
       [](RaftStorage& s) {
         ok(s.append(run(1, 60, 9)));
         ok(s.set_hard_state(c::HardState{9, 1, 60, {}}));
         ok(s.store_snapshot(snap_at(50, 5)));
       },
       [](RaftStorage& s) {
         // Raising works one way: commit 60 is above 50 and term 9 is above 5, so both stay.
         // Lowering them would make the node forget progress it had already recorded.
         EXPECT_EQ(s.initial_state()->hard_state, (c::HardState{9, 1, 60, {}}));
         // A local snapshot touches neither the log nor the membership.
         EXPECT_EQ(s.first_index(), 1u);
         EXPECT_EQ(s.last_index(), 60u);
         EXPECT_EQ(s.conf_state(), c::ConfState{});
       }},
      {"store_snapshot at 50 over commit 40",
       [](RaftStorage& s) {
         ok(s.set_hard_state(c::HardState{4, 1, 40, {}}));
         ok(s.store_snapshot(snap_at(50, 5)));
       },
       [](RaftStorage& s) { EXPECT_EQ(s.initial_state()->hard_state, (c::HardState{5, 1, 50, {}})); }},
      {"size limits", [](RaftStorage& s) { ok(s.append(run(1, 3, 1, 100))); },
       [](RaftStorage& s) {
         const auto all = run(1, 3, 1, 100);
         // The limit counts encoded bytes, not just data. The three entries have equally long data
         // and one-digit indexes, so one measured size stands for each.
         const std::uint64_t one = all[0].encoded_size();
         // A limit of 0 still yields the first entry. Without that, an entry larger than the limit
         // could never be read and a reader would make no progress.
         EXPECT_EQ(indexes(*s.entries(1, 4, 0)), (std::vector<std::uint64_t>{1})) << "first entry alone over the limit";
         EXPECT_EQ(indexes(*s.entries(1, 4, one)), (std::vector<std::uint64_t>{1}));
         // The limit is inclusive: a total of exactly two entry sizes lets two entries through,
         // and the third would exceed it.
         EXPECT_EQ(indexes(*s.entries(1, 4, 2 * one)), (std::vector<std::uint64_t>{1, 2}));
         EXPECT_EQ(*s.entries(1, 4, std::nullopt), all);
       }},
      {"ranges outside the log", [](RaftStorage& s) { ok(s.append(run(1, 3, 1))); },
       [](RaftStorage& s) {
         expect_kind(s.entries(1, 5, std::nullopt), Kind::Unavailable, "past last + 1");
         expect_kind(s.entries(0, 2, std::nullopt), Kind::Compacted, "below first");
         expect_kind(s.entries(3, 2, std::nullopt), Kind::Unavailable, "reversed");
         expect_kind(s.term(4), Kind::Unavailable, "term past last");
         EXPECT_EQ(s.entries(2, 4, std::nullopt), run(2, 3, 1));
       }},
      {"a 4-byte first_index",
       [](RaftStorage& s) {
         ok(s.append(run(1, 3, 1)));
         // Written straight into the table, below the storage, because its own writes store 8
         // bytes. Four bytes must be refused rather than read as a small number.
         ASSERT_TRUE(s.store().tree("raft_state")->set(key_bytes("first_index"), ByteString{0, 0, 0, 1}).has_value());
       },
       [](RaftStorage& s) {
         EXPECT_EQ(s.first_index_impl().error().to_string(), "storage error: invalid first_index");
         EXPECT_EQ(s.last_index_impl().error().to_string(), "storage error: invalid first_index");
         const std::string other = "unknown error: storage error: invalid first_index";
         // The storage interface has no kind of its own for this error, so the same text arrives
         // wrapped behind "unknown error: ". Term, last index and ranges depend on the first index
         // and fail with it.
         EXPECT_EQ(s.first_index().error().to_string(), other);
         EXPECT_EQ(s.last_index().error().to_string(), other);
         EXPECT_EQ(s.term(2).error().to_string(), other);
         EXPECT_EQ(s.entries(1, 2, std::nullopt).error().to_string(), other);
         // A compaction compares its argument with the stored first index, so an unreadable one
         // stops it with an error.
         EXPECT_EQ(s.compact(3).error().to_string(), "storage error: invalid first_index");
       }},
      {"an entry key of the wrong length",
       [](RaftStorage& s) {
         ok(s.append(run(1, 3, 1)));
         // Nine bytes of 0xFF sort after the 8-byte big-endian keys of entries 1 to 3, which makes
         // this the last row, the one that decides the last index.
         ASSERT_TRUE(s.store().tree("raft_entries")->set(ByteString(9, 0xFF), ByteString{1}).has_value());
       },
       [](RaftStorage& s) {
         // The last row cannot be read as an index: an error, never a shorter (or longer) log.
         EXPECT_EQ(s.last_index_impl().error().to_string(), "storage error: invalid entry key");
         // Entry 1 itself is intact, but the range is checked against the last index, which cannot
         // be read.
         expect_kind(s.entries(1, 2, std::nullopt), Kind::Other, "entries");
       }},
      {"undecodable records",
       [](RaftStorage& s) {
         ok(s.append(run(1, 3, 1)));
         auto entries = s.store().tree("raft_entries");
         auto state = s.store().tree("raft_state");
         // The key of entry 2: its index as 8 bytes, big-endian. Entries 1 and 3 stay readable
         // around it.
         ByteString key2{0, 0, 0, 0, 0, 0, 0, 2};
         ASSERT_TRUE(entries->set(key2, ByteString{0xFF}).has_value());
         ASSERT_TRUE(state->set(key_bytes("hard_state"), ByteString{0xFF}).has_value());
         ASSERT_TRUE(state->set(key_bytes("snapshot"), ByteString{0xFF}).has_value());
       },
       [](RaftStorage& s) {
         EXPECT_EQ(s.get_entry(2).error().kind(), RaftError::Kind::Serialization);
         expect_kind(s.entries(1, 4, std::nullopt), Kind::Other, "entries over a bad record");
         expect_kind(s.term(2), Kind::Other, "term of a bad record");
         expect_kind(s.initial_state(), Kind::Other, "initial state");
         EXPECT_TRUE(s.initial_state_impl().error().to_string().starts_with("storage error: initial_state: unknown error: "));
         expect_kind(s.snapshot(0), Kind::Other, "snapshot");
         // The log's shape is still readable.
         EXPECT_EQ(s.last_index(), 3u);
         // Storing a snapshot may raise the hard state, which needs the old one decoded; a damaged
         // one is reported instead of being replaced by guesswork.
         EXPECT_EQ(s.store_snapshot(snap_at(3, 1)).error().kind(), RaftError::Kind::Serialization);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = memory_storage();
    tc.setup(*s);
    tc.check(*s);
  }
}

// Both ways of writing entries must cut the tail alike, so each overwrite runs through `append`
// and through `persist_ready`. The log starts as 1..5 in term 1: writing only entry 3 in term 2
// must also remove 4 and 5, leaving terms 1, 1, 2.
TEST(RaftStorage, ConflictingWriteDropsTheStaleTail) {
  struct Form {
    const char* name;
    std::function<std::expected<void, RaftError>(RaftStorage&, const std::vector<c::Entry>&)> write;
  } forms[] = {
      {"append", [](RaftStorage& s, const std::vector<c::Entry>& e) { return s.append(e); }},
      {"persist_ready",
       [](RaftStorage& s, const std::vector<c::Entry>& e) { return s.persist_ready(e, c::HardState{2, 1, 2, {}}); }},
  };
  struct Case {
    const char* name;
    std::vector<c::Entry> overwrite;
    std::uint64_t last;
    std::vector<std::uint64_t> terms;  // of 1..last
  } cases[] = {
      {"shorter overwrite", {E(3, 2)}, 3, {1, 1, 2}},
      {"overwrite of the last", {E(5, 2)}, 5, {1, 1, 1, 1, 2}},
      {"longer overwrite", run(3, 7, 2), 7, {1, 1, 2, 2, 2, 2, 2}},
      {"plain extension", {E(6, 1)}, 6, {1, 1, 1, 1, 1, 1}},
  };
  for (const auto& f : forms) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(f.name) + ": " + tc.name);
      auto s = memory_storage();
      ok(f.write(*s, run(1, 5, 1)));
      ok(f.write(*s, tc.overwrite));
      EXPECT_EQ(s->last_index(), tc.last);
      // 7 is the highest index any case writes, so this covers each row that could have been left
      // behind.
      for (std::uint64_t i = tc.last + 1; i <= 7; ++i) EXPECT_TRUE(absent(*s, i)) << i;
      auto got = s->entries(1, tc.last + 1, std::nullopt);
      ASSERT_TRUE(got.has_value());
      std::vector<std::uint64_t> terms;
      for (const auto& e : *got) terms.push_back(e.term);
      EXPECT_EQ(terms, tc.terms);
      // Counts the rows in the table itself. The reads above stop at the last index and ask for
      // chosen indexes, so a stray row elsewhere would show only here.
      EXPECT_EQ(s->store().tree("raft_entries")->len(), tc.last);
    }
  }
}

// The cases share one storage and build on each other: entries 65..128 extend the 1..64 written
// before. With one commit per entry, the batch of 64 would cost 64 times the measured unit instead
// of once.
TEST(RaftStorage, PersistReadyWritesEntriesAndHardStateInOneCommit) {
  auto state = std::make_shared<CrashState>();
  auto s = memory_storage(state);
  struct Case {
    const char* name;
    std::vector<c::Entry> entries;
    std::optional<c::HardState> hs;
    std::uint64_t syncs;  // commits are counted by their syncs
  } cases[] = {
      {"nothing to persist", {}, std::nullopt, 0},
      {"entries only", run(1, 64, 1, 200), std::nullopt, 1},
      {"hard state only", {}, c::HardState{1, 1, 10, {}}, 1},
      {"both", run(65, 128, 2, 200), c::HardState{2, 1, 64, {}}, 1},
  };
  // What one commit costs in syncs on this engine.
  const std::uint64_t before_probe = state->syncs;
  // A write known to be one commit sets the unit, so the test does not depend on how many syncs
  // the engine spends on a commit.
  ok(s->set_conf_state(c::ConfState{}));
  const std::uint64_t per_commit = state->syncs - before_probe;
  ASSERT_GT(per_commit, 0u);
  std::uint64_t last = 0;
  c::HardState hs;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::uint64_t before = state->syncs;
    ok(s->persist_ready(tc.entries, tc.hs));
    EXPECT_EQ(state->syncs - before, tc.syncs * per_commit);
    // `last` and `hs` carry the expected state across cases. A Ready without entries must leave
    // the last index alone, and one without a hard state must leave the earlier one in force.
    if (!tc.entries.empty()) last = tc.entries.back().index;
    if (tc.hs) hs = *tc.hs;
    EXPECT_EQ(s->last_index(), last);
    EXPECT_EQ(s->initial_state()->hard_state, hs);
  }
}

// Everything a reader of the log can see, as one comparable text.
std::string describe(const RaftStorage& s) {
  std::string out;
  auto first = s.first_index_impl();
  auto last = s.last_index_impl();
  auto st = s.initial_state_impl();
  // An error becomes plain text, so an image that opens but cannot be read differs from any
  // readable state in the comparisons.
  if (!first || !last || !st) return "unreadable";
  out += "first=" + std::to_string(*first) + " last=" + std::to_string(*last);
  out += " hs=" + std::to_string(st->hard_state.term) + "/" + std::to_string(st->hard_state.vote) + "/" +
         std::to_string(st->hard_state.commit);
  out += " voters=" + std::to_string(st->conf_state.voters.size());
  auto snap = s.snapshot(0);
  out += " snap=" + (snap ? std::to_string(snap->metadata.index) : std::string("?"));
  out += " rows=";
  // Every stored row, read without writing (opening a tree would commit).
  auto rx = s.store().database()->begin_read();
  if (!rx) return out + "unreadable";
  auto t = (*rx)->open_table(vesk::TableDefinition::bytes("raft_entries"));
  if (!t) return out + "no table";
  auto it = t->iter();
  if (!it) return out + "unreadable";
  for (;;) {
    auto row = it->next();
    if (!row) return out + "unreadable";
    if (!*row) break;
    // The rows are listed as index:term as well as the two bounds, so a half-deleted tail shows
    // even if the bounds look right. A row that does not decode adds "?," and the scan goes on.
    auto e = c::Entry::decode((*row)->value.as_string());
    out += e ? std::to_string(e->index) + ":" + std::to_string(e->term) + "," : "?,";
  }
  return out;
}

// Takes images at each sync inside one operation and reopens them. Each must describe exactly as
// the log before or after: for the first case, either 1..40 in term 1, or 1..12 with 10..12 in
// term 2, but not new entries followed by old ones.
TEST(RaftStorage, CrashImagesShowTheStateBeforeOrAfter) {
  // Random choice of images differs from run to run; the seed goes into the trace so that a
  // failing run can be repeated.
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  struct Case {
    const char* name;
    std::function<void(RaftStorage&)> setup;
    std::function<std::expected<void, RaftError>(RaftStorage&)> op;
  } cases[] = {
      {"overwriting append",
       [](RaftStorage& s) { ok(s.append(run(1, 40, 1, 600))); },
       [](RaftStorage& s) { return s.append(run(10, 12, 2, 600)); }},
      {"persist_ready overwrite with hard state",
       [](RaftStorage& s) { ok(s.persist_ready(run(1, 40, 1, 600), c::HardState{1, 1, 5, {}})); },
       [](RaftStorage& s) { return s.persist_ready(run(20, 21, 2, 600), c::HardState{2, 2, 9, {}}); }},
      {"compact",
       [](RaftStorage& s) {
         ok(s.append(run(1, 60, 1, 600)));
         ok(s.store_snapshot(snap_at(44, 1)));
       },
       [](RaftStorage& s) { return s.compact(45); }},
      {"apply_snapshot",
       [](RaftStorage& s) { ok(s.append(run(1, 40, 1, 600))); },
       [](RaftStorage& s) { return s.apply_snapshot(snap_at(90, 3)); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto state = std::make_shared<CrashState>();
    auto s = memory_storage(state);
    tc.setup(*s);
    const std::string before = describe(*s);
    std::vector<std::string> seen;
    std::string failure;
    // Installed after the setup and after `before` is taken, so only syncs made by the tested
    // operation are imaged. The hook runs inside the operation, so it works on images and leaves
    // the live storage alone.
    state->on_sync = [&](CrashState& st) {
      for (auto& img : st.crash_images(rng, 3, 4)) {
        // Each image gets a CrashState of its own, so reopening it neither triggers this hook nor
        // alters the storage under test.
        auto store = VeskStore::create(CrashBackend::from_image(std::make_shared<CrashState>(), std::move(img)));
        if (!store) {
          failure = "reopen: " + store.error().to_string();
          return;
        }
        auto reopened = RaftStorage::create(std::move(*store));
        if (!reopened) {
          failure = "storage: " + reopened.error().to_string();
          return;
        }
        seen.push_back(describe(**reopened));
      }
    };
    ok(tc.op(*s));
    // Removed before anything else touches the store; later syncs must not add images that do not
    // belong to the operation.
    state->on_sync = nullptr;
    const std::string after = describe(*s);
    ASSERT_TRUE(failure.empty()) << failure;
    // If the two texts were equal, the before-or-after check below would accept everything.
    ASSERT_NE(before, after);
    ASSERT_FALSE(seen.empty());
    std::size_t saw_after = 0;
    for (const auto& d : seen) {
      EXPECT_TRUE(d == before || d == after) << "image: " << d << "\nbefore: " << before << "\nafter:  " << after;
      saw_after += d == after;
    }
    // Matching `before` each time would also satisfy the loop, so at least one image has to
    // contain the completed operation; otherwise its result never became durable.
    EXPECT_GT(saw_after, 0u) << "no image holds the finished operation";
  }
}

// An I/O failure at any point of a write is reported, and the file then holds the log from before
// the call or, when only the acknowledgement was lost, from after it: never a mix.
TEST(RaftStorage, FailedWritesLeaveTheLogWhole) {
  struct Case {
    const char* name;
    std::function<std::expected<void, RaftError>(RaftStorage&)> op;
    bool engine_text;  // the error carries the engine's own text, without the table layer's prefix
  } cases[] = {
      {"append", [](RaftStorage& s) { return s.append(run(10, 12, 2, 600)); }, false},
      {"persist_ready", [](RaftStorage& s) { return s.persist_ready(run(30, 31, 2, 600), c::HardState{2, 1, 9, {}}); }, false},
      {"compact", [](RaftStorage& s) { return s.compact(25); }, false},
      {"store_snapshot", [](RaftStorage& s) { return s.store_snapshot(snap_at(24, 1)); }, true},
      {"apply_snapshot", [](RaftStorage& s) { return s.apply_snapshot(snap_at(90, 3)); }, true},
  };
  auto setup = [](RaftStorage& s) {
    ok(s.persist_ready(run(1, 40, 1, 600), c::HardState{1, 1, 5, {}}));
    ok(s.store_snapshot(snap_at(3, 1)));
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The expected result comes from a run without failures on a separate storage, which the
    // faulty runs are then held against.
    std::string after;
    {
      auto s = memory_storage();
      setup(*s);
      ok(tc.op(*s));
      after = describe(*s);
    }
    int failures = 0;
    // Moves the failure one backend call further each round, with a fresh storage, until the
    // operation finishes without meeting it.
    for (std::uint64_t k = 0; k < 200; ++k) {
      auto state = std::make_shared<CrashState>();
      auto s = memory_storage(state);
      setup(*s);
      const std::string before = describe(*s);
      // Counted from the calls already made by the setup and `describe`, so k = 0 hits the first
      // call of the operation itself.
      state->fail_at = state->calls + k;
      state->fail_sticky = true;
      auto r = tc.op(*s);
      const bool hit = state->failed;
      // Switched off before anything else uses the store, so that `describe` does not run into the
      // injected failure.
      state->fail_at.reset();
      // Success without a failure means k lies beyond the operation's last call: each earlier
      // point has been tried, and the loop is done.
      if (r.has_value() && !hit) {
        EXPECT_EQ(describe(*s), after);
        break;
      }
      // Reads back what the backend holds now through a new store, so the verdict rests on the
      // stored bytes and not on what the failed storage object remembers.
      auto store = VeskStore::create(CrashBackend::from_image(std::make_shared<CrashState>(), state->current));
      ASSERT_TRUE(store.has_value()) << store.error().to_string();
      auto reopened = RaftStorage::create(std::move(*store));
      ASSERT_TRUE(reopened.has_value());
      const std::string d = describe(**reopened);
      if (r.has_value()) {
        // The failure came after the commit was durable.
        EXPECT_EQ(d, after) << "failing call " << k;
        continue;
      }
      ++failures;
      EXPECT_EQ(r.error().kind(), RaftError::Kind::Storage) << r.error().to_string();
      // The table layer puts "vesk " into its error text and the engine's own text lacks it, so
      // the search must come up empty exactly where `engine_text` is set.
      EXPECT_EQ(r.error().to_string().find("vesk ") == std::string::npos, tc.engine_text) << r.error().to_string();
      // A reported failure allows both outcomes, because the commit may have become durable before
      // the failing call; the caller cannot conclude that nothing was written.
      EXPECT_TRUE(d == before || d == after) << "after failing call " << k << ": " << d;
    }
    // Guards against an injection that never strikes, with which the loop would end at once and
    // prove nothing.
    EXPECT_GT(failures, 0);
  }
}

// Random overlapping appends, hard states, compactions and snapshot installs run against both
// storages; every answer of the storage interface must match the in-memory reference.
TEST(RaftStorage, MatchesMemStorage) {
  const std::uint64_t base = std::random_device{}();
  for (std::uint64_t round = 0; round < 4; ++round) {
    const std::uint64_t seed = base + round;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    // Both bounds are inclusive and `lo` must not exceed `hi`; the ranges below are built to
    // respect that even for an empty log.
    auto pick = [&](std::uint64_t lo, std::uint64_t hi) { return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng); };
    c::MemStorage mem;
    auto disk = memory_storage();
    std::uint64_t term = 1, commit = 0;
    c::HardState hs;

    // Compares values and errors alike, since the results are compared whole. The ASSERTs leave
    // only this lambda, so the step loop checks for failures itself.
    auto compare = [&](const std::string& step) {
      SCOPED_TRACE(step);
      const auto first = mem.first_index(), last = mem.last_index();
      ASSERT_EQ(disk->first_index(), first);
      ASSERT_EQ(disk->last_index(), last);
      auto a = mem.initial_state(), b = disk->initial_state();
      ASSERT_TRUE(a && b);
      EXPECT_EQ(a->hard_state, b->hard_state);
      EXPECT_EQ(a->conf_state, b->conf_state);
      // Starts at 0 and runs two past the end, so compacted, stored and unavailable indexes are
      // each asked for.
      for (std::uint64_t i = 0; i <= *last + 2; ++i) EXPECT_EQ(disk->term(i), mem.term(i)) << "term " << i;
      for (int q = 0; q < 6; ++q) {
        // Ranges deliberately spill over the edges: with first 4 and last 5, `low` is 3..6 and
        // `high` runs from `low` - 1 to 7. That reaches compacted, reversed, empty and too long
        // requests.
        const std::uint64_t low = pick(*first > 0 ? *first - 1 : 0, *last + 1);
        const std::uint64_t high = pick(low > 0 ? low - 1 : 0, *last + 2);
        std::optional<std::uint64_t> limit;
        if (rng() % 2) limit = pick(0, 300);
        EXPECT_EQ(disk->entries(low, high, limit), mem.entries(low, high, limit))
            << "entries " << low << ".." << high << " limit " << (limit ? std::to_string(*limit) : "none");
      }
      const std::uint64_t snap_index = mem.snapshot(0)->metadata.index;
      // Any snapshot, exactly the held one, and one index beyond it, which must be refused.
      for (std::uint64_t r : {std::uint64_t{0}, snap_index, snap_index + 1})
        EXPECT_EQ(disk->snapshot(r), mem.snapshot(r)) << "snapshot " << r;
    };

    for (int stepno = 0; stepno < 120; ++stepno) {
      const std::uint64_t first = *mem.first_index(), last = *mem.last_index();
      // Out of ten values, 0 to 4 append, 5 and 6 set the hard state, 7 and 8 snapshot and
      // compact, and 9 installs a snapshot from the leader.
      const int op = static_cast<int>(pick(0, 9));
      std::string step = "step " + std::to_string(stepno) + ": ";
      if (op <= 4) {
        // An append starting anywhere above the commit index, possibly under a new term.
        if (pick(0, 2) == 0) ++term;
        // Starts above the commit index, so committed entries are not overwritten, and at most at
        // last + 1, so no gap arises. With first 4, commit 6 and last 9 the start is 7..10.
        const std::uint64_t from = pick(std::max(first, commit + 1), last + 1);
        const std::uint64_t to = from + pick(0, 5);
        auto ents = run(from, to, term, pick(1, 60));
        step += "append " + std::to_string(from) + ".." + std::to_string(to);
        ASSERT_TRUE(mem.append(ents).has_value());
        // One in five appends carries a hard state too and goes through `persist_ready`; the
        // reference gets the same two changes in separate calls.
        if (op == 4) {
          hs = c::HardState{term, pick(0, 3), commit, {}};
          mem.set_hard_state(hs);
          ok(disk->persist_ready(ents, hs));
        } else {
          ok(disk->append(ents));
        }
      } else if (op <= 6) {
        // The commit index only moves forward and stays within the log, which keeps the start
        // range of later appends valid.
        commit = pick(commit, last);
        hs = c::HardState{term, pick(0, 3), commit, {}};
        step += "hard state commit " + std::to_string(commit);
        mem.set_hard_state(hs);
        ok(disk->set_hard_state(hs));
      } else if (op <= 8) {
        // An empty log has no entry to take a snapshot at. Nothing has changed, so the comparison
        // is skipped as well.
        if (last < first) continue;
        // A local snapshot at i - 1, then the log compacted to i, as the zone loop does it.
        const std::uint64_t i = pick(first + 1, last + 1);
        // Commit and term are brought up to the snapshot before it is stored, so the raise done by
        // `store_snapshot` finds nothing to change and the two hard states stay equal.
        commit = std::max(commit, i - 1);
        hs.commit = commit;
        hs.term = term;
        mem.set_hard_state(hs);
        ok(disk->set_hard_state(hs));
        c::ConfState cs;
        cs.voters = {1, pick(2, 9)};
        auto snap = mem.create_snapshot(i - 1, cs, "state@" + std::to_string(i - 1));
        ASSERT_TRUE(snap.has_value());
        // The snapshot comes before the compaction because the term of i - 1 can afterwards be
        // read only from it.
        ok(disk->store_snapshot(*snap));
        ASSERT_TRUE(mem.compact(i).has_value());
        ok(disk->compact(i));
        step += "snapshot and compact " + std::to_string(i);
      } else {
        // A snapshot from the leader, at or past the local log's end.
        const std::uint64_t index = pick(std::max(commit + 1, first), last + 6);
        c::ConfState cs;
        cs.voters = {pick(1, 5), 7};
        cs.learners = {pick(8, 9)};
        c::Snapshot snap;
        snap.data = "leader@" + std::to_string(index);
        snap.has_metadata = true;
        snap.metadata.index = index;
        snap.metadata.term = term;
        snap.metadata.conf_state = cs;
        snap.metadata.has_conf_state = true;
        ASSERT_TRUE(mem.apply_snapshot(snap).has_value());
        ok(disk->apply_snapshot(snap));
        commit = std::max(commit, index);
        // The install raises the hard state, so the local copy is taken from the reference to keep
        // later steps from writing back an older one.
        hs = mem.hard_state();
        step += "install snapshot " + std::to_string(index);
      }
      compare(step);
      // Stops at the first difference, whose step is named in the trace. Going on would only pile
      // up failures that follow from it.
      if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) return;
    }
  }
}

// Drives a node through its Readys until it has nothing left, persisting each one here; returns the
// data of every committed entry that carried data.
std::vector<std::string> drive(c::RawNode& node, RaftStorage& s) {
  std::vector<std::string> applied;
  // The bound keeps a node that is never finished from hanging the test; the check after the loop
  // then reports it.
  for (int round = 0; round < 100 && node.has_ready(); ++round) {
    c::Ready rd = node.ready();
    // The snapshot goes first because installing it empties the log; in the other order it would
    // delete the entries just written for the same Ready.
    if (!rd.snapshot.is_empty()) {
      EXPECT_TRUE(s.apply_snapshot(rd.snapshot).has_value());
    }
    // Stored before `advance`, since that call tells the node its Ready has been persisted. A node
    // told so too early could commit entries that a crash would lose.
    auto p = s.persist_ready(rd.entries, rd.hs);
    EXPECT_TRUE(p.has_value()) << p.error().to_string();
    for (const auto& e : rd.committed_entries)
      if (!e.data.empty()) applied.push_back(e.data);
    // Advancing can release further committed entries: with a single voter, its own persisted
    // entries are already a majority. They follow those of the Ready, which keeps the order.
    c::LightReady light = node.advance(rd);
    for (const auto& e : light.committed_entries)
      if (!e.data.empty()) applied.push_back(e.data);
    node.advance_apply();
  }
  EXPECT_FALSE(node.has_ready());
  return applied;
}

// Two blocks use the same directory one after the other. Leaving the first destroys the node and
// then the storage, which releases the file so the second can open it.
TEST(RaftStorage, SingleVoterNodeCommitsAndFindsEntriesAfterReopen) {
  TempDir dir;
  const fs::path raft_dir = dir.path() / "zone" / "raft";
  std::vector<std::string> proposed;
  for (int i = 0; i < 20; ++i) proposed.push_back("cmd-" + std::to_string(i));
  std::uint64_t last = 0;
  {
    auto s = RaftStorage::open(raft_dir);
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    // The file stays locked while the zone holds it.
    auto second = RaftStorage::open(raft_dir);
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().to_string().starts_with("storage error: vesk database error: ")) << second.error().to_string();
    c::ConfState cs;
    cs.voters = {1};
    // Must precede creating the node, which takes its voters from the storage. As the only voter,
    // it wins the election by itself.
    ok((*s)->set_conf_state(cs));
    c::Config cfg;
    cfg.id = 1;
    auto node = c::RawNode::create(cfg, **s, 11);
    ASSERT_TRUE(node.has_value()) << node.error().to_string();
    ASSERT_TRUE(node->campaign().has_value());
    // The result is dropped: nothing has been proposed yet, so there is no data to collect.
    drive(*node, **s);
    ASSERT_EQ(node->role(), c::StateRole::Leader);
    std::vector<std::string> applied;
    for (std::size_t i = 0; i < proposed.size(); ++i) {
      ASSERT_TRUE(node->propose("", proposed[i]).has_value());
      // Drives after each third proposal, so that several entries share a Ready. The last drive
      // here is at i = 17; 18 and 19 are left for the one after the loop.
      if (i % 3 == 2) {
        auto got = drive(*node, **s);
        applied.insert(applied.end(), got.begin(), got.end());
      }
    }
    auto got = drive(*node, **s);
    applied.insert(applied.end(), got.begin(), got.end());
    // Equal lists mean each command was applied once and in the order proposed.
    EXPECT_EQ(applied, proposed);
    last = node->last_index();
    EXPECT_EQ(node->commit(), last);
  }
  {
    auto s = RaftStorage::open(raft_dir);
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    EXPECT_EQ((*s)->last_index(), last);
    auto st = (*s)->initial_state();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->hard_state.commit, last);
    EXPECT_EQ(st->conf_state.voters, std::vector<std::uint64_t>{1});
    auto ents = (*s)->entries(1, last + 1, std::nullopt);
    ASSERT_TRUE(ents.has_value());
    std::vector<std::string> stored;
    for (const auto& e : *ents)
      if (!e.data.empty()) stored.push_back(e.data);
    EXPECT_EQ(stored, proposed);

    // The node restarts over the reopened log and goes on committing after it.
    c::Config cfg;
    cfg.id = 1;
    // Marks the stored entries as applied, so the node does not hand them out again. The last
    // drive therefore returns only the new command and not the twenty old ones.
    cfg.applied = st->hard_state.commit;
    auto node = c::RawNode::create(cfg, **s, 12);
    ASSERT_TRUE(node.has_value()) << node.error().to_string();
    ASSERT_TRUE(node->campaign().has_value());
    drive(*node, **s);
    ASSERT_EQ(node->role(), c::StateRole::Leader);
    ASSERT_TRUE(node->propose("", "after-reopen").has_value());
    EXPECT_EQ(drive(*node, **s), std::vector<std::string>{"after-reopen"});
    EXPECT_EQ((*s)->get_entry(node->last_index())->value().data, "after-reopen");
  }
}

// Opening writes a first index of 1 only where none is stored. Had it overwritten the 6, the log
// would claim entries 1..5 that the compaction removed.
TEST(RaftStorage, OpenKeepsAStoredFirstIndex) {
  auto state = std::make_shared<CrashState>();
  {
    auto s = memory_storage(state);
    ok(s->append(run(1, 9, 1)));
    ok(s->compact(6));
  }
  auto store = VeskStore::create(CrashBackend::from_image(std::make_shared<CrashState>(), state->current));
  ASSERT_TRUE(store.has_value());
  auto s = RaftStorage::create(std::move(*store));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->first_index(), 6u);
  EXPECT_EQ((*s)->last_index(), 9u);
}

// The members' addresses outlive compaction, a snapshot install and a reopen; a damaged record
// gives what still reads and never fails the zone.
TEST(RaftStorage, MemberAddressesOutliveCompactionSnapshotsAndReopen) {
  // The bytes live in this shared state, so they outlast the storage made in the block below and
  // can be reopened from `current`.
  auto state = std::make_shared<CrashState>();
  const std::map<std::uint64_t, std::string> table{{2, "127.0.0.1:4136"},
                                                   {3, "node-c.example:4146"}};
  {
    auto s = memory_storage(state);
    auto none = s->member_addresses();
    // With nothing recorded yet the read succeeds with an empty map; a missing record is not an
    // error.
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    // Recorded before the compaction and the snapshot install, so the later check shows that
    // neither touches this row.
    ok(s->set_member_addresses(table));
    ok(s->append(run(1, 9, 1)));
    ok(s->compact(6));
    ok(s->apply_snapshot(snap_at(20, 2)));
    EXPECT_EQ(s->member_addresses(), table);
  }
  auto store =
      VeskStore::create(CrashBackend::from_image(std::make_shared<CrashState>(), state->current));
  ASSERT_TRUE(store.has_value());
  auto s = RaftStorage::create(std::move(*store));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->member_addresses(), table);

  // A later record replaces the whole table (a removed member goes).
  ok((*s)->set_member_addresses({{3, "127.0.0.1:5000"}}));
  EXPECT_EQ((*s)->member_addresses(),
            (std::map<std::uint64_t, std::string>{{3, "127.0.0.1:5000"}}));

  struct Raw {
    std::string stored;
    std::map<std::uint64_t, std::string> read;
  };
  // In the long record only ids 4 and 6 survive. The other lines lack an "@", an id or an address,
  // use id 0, have a letter in the id, or hold a number above the 64-bit maximum of
  // 18446744073709551615. The last record passes its length because a C string would end at the
  // NUL: 9 covers the eight written characters and the terminator.
  const std::vector<Raw> raws{
      {"", {}},
      {"4@h:1", {{4, "h:1"}}},
      {"4@h:1\nnonsense\n@h:2\n0@h:3\n5@\nx5@h:4\n99999999999999999999@h:5\n6@h:6\n",
       {{4, "h:1"}, {6, "h:6"}}},
      {std::string("7@h:7\n\0\n", 9), {{7, "h:7"}}},
  };
  for (const auto& raw : raws) {
    // Writes the raw text below the storage, replacing the record of the round before.
    // `member_addresses` has to return what still reads and succeed each time.
    ASSERT_TRUE((*s)->store()
                    .tree("raft_state")
                    ->set(key_bytes("member_addresses"), key_bytes(raw.stored))
                    .has_value());
    auto read = (*s)->member_addresses();
    ASSERT_TRUE(read.has_value()) << raw.stored;
    EXPECT_EQ(*read, raw.read) << raw.stored;
  }
}

}  // namespace
}  // namespace torvi::raft
