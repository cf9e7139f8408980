// Open-path decisions on damaged or unclean files, repair progress and persistent savepoints.
#include <gtest/gtest.h>

#include <cstdlib>

#include "vesk/crash_backend_testutil.h"
#include "vesk/db.h"
#include "vesk/transactions_state.h"

namespace torvi::vesk {
namespace {

using testing::CrashBackend;
using testing::CrashState;

// Most tests here follow one path: build a database on a crash backend, copy its durable bytes,
// change chosen bytes or the length, and open the copy through `open_image`. The outcome is judged
// by the error text, by the keys that still read back and by the progress values the repair
// callback recorded. Whether the copy is taken before or after the handle closes decides if the
// open sees a crash or a clean shutdown. The remaining tests check the cache setting, the
// savepoint tracker and the number of writes in a small commit.
const TableDefinition kTable = TableDefinition::bytes("records");

struct RecoveryFixture : ::testing::Test {
  // Holds the values reported since the last `open_image`, which clears it, so anything recorded
  // while the image was being built doesn't count.
  std::vector<double> progress;
  bool abort_at_09 = false;
  DatabaseOptions options() {
    DatabaseOptions o;
    // The callback captures the fixture and reads `abort_at_09` each time it runs, so a test can
    // switch the flag between opens. The fixture must outlive any open that uses these options.
    o.repair_callback = [this](RepairProgress& p) {
      progress.push_back(p.progress);
      if (abort_at_09 && p.progress == 0.9) p.aborted = true;
    };
    return o;
  }
  std::expected<std::unique_ptr<Database>, DatabaseError> open_image(std::vector<std::uint8_t> image,
                                                                     std::shared_ptr<CrashState>* out = nullptr) {
    auto st = std::make_shared<CrashState>();
    // Set before the open is tried, so the caller gets the backend's state even when the open
    // fails.
    if (out) *out = st;
    progress.clear();
    return Database::create(CrashBackend::from_image(st, std::move(image)), options());
  }
  static void put(Database& db, const std::string& k, const std::string& v) {
    auto tx = db.begin_write();
    ASSERT_TRUE(tx);
    {
      auto t = (*tx)->open_table(kTable);
      ASSERT_TRUE(t);
      ASSERT_TRUE(t->insert(as_bytes(k), as_bytes(v)));
    }
    ASSERT_TRUE((*tx)->commit());
  }
  // A missing table, a failed read and a missing key all give nullopt, so a test that expects
  // nullopt can't tell them apart.
  static std::optional<std::string> get(Database& db, const std::string& k) {
    auto rx = db.begin_read();
    auto t = (*rx)->open_table(kTable);
    if (!t) return std::nullopt;
    auto g = t->get(as_bytes(k));
    if (!g || !*g) return std::nullopt;
    return std::string((*g)->as_string());
  }
  // The durable bytes of a database that crashed after `commits` one-phase commits.
  std::vector<std::uint8_t> crashed_after(int commits) {
    auto st = std::make_shared<CrashState>();
    auto db = Database::create(std::make_unique<CrashBackend>(st), options());
    EXPECT_TRUE(db);
    for (int i = 0; i < commits; ++i) put(**db, "k" + std::to_string(i), "v" + std::to_string(i));
    // Copied before the handle goes away, so the image shows a database that was never closed.
    auto image = st->durable;
    (*db)->page_store()->set_needs_recovery();  // the abandoned handle writes nothing more
    return image;
  }
  // Region sizes are read from the image's header, so the result follows the layout of that file.
  // The page must belong to the same image.
  static std::uint64_t page_offset(const std::vector<std::uint8_t>& image, PageNumber p) {
    auto h = FileHeader::from_bytes(image.data())->first;
    return p.address(h.page_size, std::uint64_t{h.region_max_data_pages + h.region_header_pages} * h.page_size,
                     std::uint64_t{h.region_header_pages} * h.page_size);
  }
};

TEST_F(RecoveryFixture, DamagedPrimaryTreeFallsBackToTheOtherSlot) {
  // With three commits the primary slot holds k0 to k2 and the other slot the state one commit
  // earlier, with k0 and k1.
  auto image = crashed_after(3);
  auto h = FileHeader::from_bytes(image.data())->first;
  // The fallback is only open to a one-phase primary; the next test shows that a two-phase one is
  // refused.
  ASSERT_FALSE(h.two_phase);
  image[page_offset(image, h.primary().data_root->root) + 5] ^= 0xFF;
  auto db = open_image(image);
  ASSERT_TRUE(db) << db.error().to_string();
  // All four steps are reported, because the repair goes on with the other slot. The refused open
  // in the next test stops after 0.0.
  EXPECT_EQ(progress, (std::vector<double>{0.0, 0.3, 0.6, 0.9}));
  EXPECT_EQ(get(**db, "k1"), "v1");
  EXPECT_EQ(get(**db, "k2"), std::nullopt);  // the damaged last commit is gone
}

TEST_F(RecoveryFixture, DamagedPrimaryAfterTwoPhaseCommitIsRefused) {
  // The repair's own commit is two-phase: crash right after an open that repaired.
  auto first = crashed_after(3);
  std::shared_ptr<CrashState> st;
  std::vector<std::uint8_t> image;
  {
    auto db = open_image(first, &st);
    ASSERT_TRUE(db);
    // Taken straight after the repairing open, while the repair's two-phase commit is still the
    // latest one.
    image = st->durable;
    (*db)->page_store()->set_needs_recovery();
  }
  auto h = FileHeader::from_bytes(image.data())->first;
  ASSERT_TRUE(h.two_phase);
  image[page_offset(image, h.primary().data_root->root) + 5] ^= 0xFF;
  auto db = open_image(image);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().to_string(), "DB corrupted: Primary is corrupted despite 2-phase commit");
  EXPECT_EQ(progress, std::vector<double>{0.0});
}

TEST_F(RecoveryFixture, CommitSlotDamage) {
  struct Case {
    bool clean_close;  // two-phase header, in-use mark clear
    bool damage_primary, damage_secondary;
    const char* error;  // empty: opens
  };
  // The first case is refused although the secondary slot is intact, because a two-phase primary
  // must not be replaced by an older state. After one-phase commits either slot alone is enough,
  // and only the loss of both is fatal.
  const std::vector<Case> cases = {
      {true, true, false, "DB corrupted: Primary is corrupted despite 2-phase commit"},
      {false, true, true, "DB corrupted: Both commit slots are corrupted"},
      {false, true, false, ""},
      {false, false, true, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> image;
    if (c.clean_close) {
      auto st = std::make_shared<CrashState>();
      {
        auto db = Database::create(std::make_unique<CrashBackend>(st), options());
        put(**db, "a", "1");
      }
      image = st->durable;
    } else {
      image = crashed_after(2);
    }
    auto h = FileHeader::from_bytes(image.data())->first;
    // The two slots are 128 bytes each and start at byte 64. With primary index 1 the primary is
    // at 192, and the XOR gives index 0, so the secondary is at 64.
    std::size_t primary = 64 + 128 * h.primary_index, secondary = 64 + 128 * (h.primary_index ^ 1);
    if (c.damage_primary) image[primary + 104] ^= 0x01;
    if (c.damage_secondary) image[secondary + 104] ^= 0x01;
    auto db = open_image(image);
    // An empty string starts with its terminating zero, so this is false for the cases that must
    // open.
    if (*c.error) {
      ASSERT_FALSE(db);
      EXPECT_EQ(db.error().to_string(), c.error);
    } else {
      EXPECT_TRUE(db) << db.error().to_string();
    }
  }
}

TEST_F(RecoveryFixture, NotADatabaseAndAbortedRepair) {
  // One input is too short for a header and the other is longer but holds no valid one; both must
  // give a storage error.
  for (std::vector<std::uint8_t> bad : {std::vector<std::uint8_t>(5, 1), std::vector<std::uint8_t>(100, 'x')}) {
    auto db = open_image(bad);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind(), DatabaseError::Kind::Storage);
  }
  auto image = crashed_after(2);
  // Makes the callback abort at the last reported step, after the earlier repair steps have run.
  // It has to be cleared before the second open, which uses the same callback.
  abort_at_09 = true;
  std::shared_ptr<CrashState> after_abort;
  auto aborted = open_image(image, &after_abort);
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().to_string(), "Database repair aborted.");
  abort_at_09 = false;
  auto db = open_image(after_abort->current);  // a later open repairs what the aborted one left
  ASSERT_TRUE(db);
  EXPECT_EQ(get(**db, "k1"), "v1");
}

TEST_F(RecoveryFixture, FileGrownByATornCommitStillOpens) {
  auto st = std::make_shared<CrashState>();
  auto db = Database::create(std::make_unique<CrashBackend>(st), options());
  ASSERT_TRUE(db);
  put(**db, "a", "1");
  auto image = st->durable;
  (*db)->page_store()->set_needs_recovery();
  // The extra 100 bytes make the length no multiple of the page size, so the open can't count on
  // whole pages. The header still describes the shorter file.
  image.resize(image.size() + 3 * 4096 + 100);  // growth reached the disk, its commit did not
  auto reopened = open_image(image);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ(get(**reopened, "a"), "1");
}

TEST_F(RecoveryFixture, CacheSizeSetting) {
  struct Case {
    const char* value;
    std::uint64_t bytes;
  };
  // Text with trailing letters, empty text and numbers too large to parse fall back to 64 MiB. The
  // last value is 2^44, which parses, but times 2^20 it is 2^64 and would wrap to 0 bytes, so it
  // must fall back too.
  for (Case c : std::vector<Case>{{"+16", 16ull << 20},
                                  {"16", 16ull << 20},
                                  {"1x", 64ull << 20},
                                  {"", 64ull << 20},
                                  {"99999999999999999999", 64ull << 20},
                                  {"17592186044416", 64ull << 20}}) {
    ::setenv("TORVI_VESK_CACHE_MB", c.value, 1);
    EXPECT_EQ(cache_bytes_from_env(), c.bytes) << c.value;
  }
  ::unsetenv("TORVI_VESK_CACHE_MB");
  EXPECT_EQ(cache_bytes_from_env(), 64ull << 20);
}

TEST(Savepoints, OldestIsTheSmallestTransactionId) {
  TransactionTracker t(1);
  // The ids run against the transactions: savepoint 1 pins transaction 9 and savepoint 2 pins 5.
  // Choosing the smallest savepoint id would wrongly give savepoint 1.
  t.register_persistent_savepoint(1, 9);
  t.register_persistent_savepoint(2, 5);
  EXPECT_EQ(t.oldest_savepoint(), (std::pair<SavepointId, TransactionId>{2, 5}));
  EXPECT_EQ(t.oldest_live_read_transaction(), 5u);
  t.deallocate_savepoint(2, 5);
  EXPECT_EQ(t.oldest_savepoint(), (std::pair<SavepointId, TransactionId>{1, 9}));
}

// What a small commit costs on disk when no savepoint pins old pages: the data leaf and its
// parents, the data catalog, the freed-page record and its catalog, and the header, in one sync.
// The list of allocated pages (kept only for savepoints) is neither written nor left behind.
TEST_F(RecoveryFixture, SmallCommitWithoutSavepointsWritesOnlyWhatChanged) {
  auto st = std::make_shared<CrashState>();
  auto db = Database::create(std::make_unique<CrashBackend>(st), options());
  ASSERT_TRUE(db);
  // Enough keys for a tree of three levels, so that a commit rewrites a leaf and two branches.
  for (int batch = 0; batch < 20; ++batch) {
    auto tx = (*db)->begin_write();
    ASSERT_TRUE(tx);
    {
      auto t = (*tx)->open_table(kTable);
      ASSERT_TRUE(t);
      for (int i = 0; i < 500; ++i) {
        // The two multipliers keep all 20 * 500 = 10,000 keys distinct and scatter each batch over
        // the key range.
        std::string k = "key" + std::to_string(batch * 7919 + i * 104729);
        ASSERT_TRUE(t->insert(as_bytes(k), as_bytes(std::string(100, 'v'))));
      }
    }
    ASSERT_TRUE((*tx)->commit());
  }
  for (int i = 0; i < 30; ++i) {
    {
      // The lock is released before `put`, whose writes go through the same backend state, and
      // taken again to read the log.
      std::lock_guard l(st->mutex);
      st->log.clear();
      st->record_log = true;
    }
    const auto syncs = st->syncs;
    put(**db, "k" + std::to_string(i * 31), "v");
    std::lock_guard l(st->mutex);
    st->record_log = false;
    std::size_t writes = 0;
    for (const auto& line : st->log) writes += line.starts_with("write ");
    // The bound is the sum of the parts: a leaf and two branches, the data catalog, the freed-page
    // record, its catalog and the header make 3 + 1 + 1 + 1 + 1 = 7. Fewer writes are fine.
    EXPECT_LE(writes, 7u) << "commit " << i;
    EXPECT_EQ(st->syncs - syncs, 1u) << "commit " << i;
  }
  TableTree system((*db)->page_store()->system_root(), (*db)->page_store(), PageHint::None);
  auto allocated = system.get_table_untyped(DATA_PAGES_ALLOCATED, TableKind::Normal);
  ASSERT_TRUE(allocated);
  // A table that was never created and one that is empty are equally good here.
  EXPECT_TRUE(!*allocated || (**allocated).length == 0);
}

TEST_F(RecoveryFixture, StoredSavepointsAreRegisteredAtOpen) {
  auto st = std::make_shared<CrashState>();
  TransactionId pinned;
  {
    auto db = Database::create(std::make_unique<CrashBackend>(st), options());
    ASSERT_TRUE(db);
    put(**db, "a", "1");
    pinned = (*db)->page_store()->last_committed_id();
    auto tx = (*db)->begin_write();
    auto& s = write_state(**tx);
    {
      std::lock_guard l(s.system_mutex);
      // The savepoint is written by hand into the system tables, using the system freed list and
      // tracker instead of those for user data.
      auto def = InternalTableDefinition::for_types(savepoint_id_key(), serialized_savepoint_value());
      ASSERT_TRUE(s.system_tables->insert_definition(PERSISTENT_SAVEPOINTS, def));
      BtreeMut sp(std::nullopt, s.mem, s.system_freed, s.system_tracker, def.tree_types());
      std::vector<std::uint8_t> key(8), rec(50);
      store_u64(key.data(), 3);
      rec[0] = 3;
      // The record repeats the id that is also its key, at byte 1, and the pinned transaction
      // follows at byte 1 + 8 = 9. Both must match what the tracker reports after the open.
      store_u64(rec.data() + 1, 3);
      store_u64(rec.data() + 9, pinned);
      ASSERT_TRUE(sp.insert(key, rec));
      s.system_tables->stage_update_table_root(PERSISTENT_SAVEPOINTS, sp.get_root(), 1, true);
      auto cdef = InternalTableDefinition::for_types(unit_key(), savepoint_id_value());
      ASSERT_TRUE(s.system_tables->insert_definition(NEXT_SAVEPOINT_ID, cdef));
      BtreeMut counter(std::nullopt, s.mem, s.system_freed, s.system_tracker, cdef.tree_types());
      std::vector<std::uint8_t> seven(8);
      // The counter is 7 and not 4, the number after the stored savepoint, so the check below
      // shows that the open reads the counter and doesn't derive it from the savepoints.
      store_u64(seven.data(), 7);
      // This table has a unit key, so its single entry is stored under an empty key.
      ASSERT_TRUE(counter.insert(Bytes(), seven));
      s.system_tables->stage_update_table_root(NEXT_SAVEPOINT_ID, counter.get_root(), 1, true);
    }
    ASSERT_TRUE((*tx)->commit());
  }
  auto db = Database::create(CrashBackend::from_image(std::make_shared<CrashState>(), st->durable), options());
  ASSERT_TRUE(db) << db.error().to_string();
  auto& tracker = *(*db)->tracker();
  EXPECT_EQ(tracker.next_savepoint_id(), 7u);
  EXPECT_EQ(tracker.oldest_savepoint(), (std::pair<SavepointId, TransactionId>{3, pinned}));
  // A savepoint holds back its transaction just as a live reader would, although no read
  // transaction is open.
  EXPECT_EQ(tracker.oldest_live_read_transaction(), pinned);
  // While the savepoint lives, commits record the pages they allocate.
  put(**db, "b", "2");
  TableTree system((*db)->page_store()->system_root(), (*db)->page_store(), PageHint::None);
  auto allocated = system.get_table_untyped(DATA_PAGES_ALLOCATED, TableKind::Normal);
  ASSERT_TRUE(allocated && *allocated);
  // The opposite of the small-commit test above, where no savepoint exists and this table has to
  // be absent or empty.
  EXPECT_GT((**allocated).length, 0u);
}

}  // namespace
}  // namespace torvi::vesk
