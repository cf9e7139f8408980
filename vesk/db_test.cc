/*
 * Runs the database end to end, mostly over a CrashBackend whose byte images the tests can read,
 * copy and damage, and once over a real file to check the lock. The fixture's open() builds a new
 * backend over the shared state, so a test reopens the same database by dropping one handle and
 * calling open() again. Repair shows up through the progress values that the callback collects,
 * and an empty list means that the open needed no repair. put() and get() each run one whole
 * transaction, so the state between calls is committed state.
 */
#include "vesk/db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <source_location>
#include <string>
#include <thread>

#include "vesk/crash_backend_testutil.h"
#include "vesk/transactions_state.h"

namespace torvi::vesk {
namespace {

using testing::CrashBackend;
using testing::CrashState;

const TableDefinition kTable = TableDefinition::bytes("records");

// Zero padding to eight digits makes byte order agree with numeric order for non-negative numbers
// of up to eight digits: 42 gives "k00000042", which sorts before "k00000100".
std::string key_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%08d", i);
  return buf;
}

// The state belongs to the fixture and not to a handle, so the bytes survive closing a database
// and the next open() finds them.
struct DbFixture : ::testing::Test {
  std::shared_ptr<CrashState> state = std::make_shared<CrashState>();
  std::vector<double> progress;
  // The callback captures this and appends to progress without clearing it, so a test that opens
  // twice clears the vector in between to see the second open alone.
  DatabaseOptions options() {
    DatabaseOptions o;
    o.max_cache_bytes = 4 << 20;
    o.repair_callback = [this](RepairProgress& p) { progress.push_back(p.progress); };
    return o;
  }
  // Returns null after recording a failure, because the ASSERT macros cannot be used in a function
  // that returns a value.
  std::unique_ptr<Database> open() {
    auto db = Database::create(std::make_unique<CrashBackend>(state), options());
    EXPECT_TRUE(db) << (db ? "" : db.error().to_string());
    return db ? std::move(*db) : nullptr;
  }
  // Writes the half-open range [from, to) in one transaction. The inner block ends the table
  // handle before the commit runs. A failed ASSERT here leaves put() but not the test that called
  // it.
  void put(Database& db, int from, int to, const std::string& value) {
    auto tx = db.begin_write();
    ASSERT_TRUE(tx);
    {
      auto t = (*tx)->open_table(kTable);
      ASSERT_TRUE(t);
      for (int i = from; i < to; ++i) ASSERT_TRUE(t->insert(as_bytes(key_of(i)), as_bytes(value)));
    }
    ASSERT_TRUE((*tx)->commit());
  }
  // A missing table and a missing key both give nullopt. The value is copied into a string, so the
  // result stays valid after the read transaction ends.
  std::optional<std::string> get(Database& db, int i) {
    auto rx = db.begin_read();
    EXPECT_TRUE(rx);
    auto t = (*rx)->open_table(kTable);
    if (!t) return std::nullopt;
    auto v = t->get(as_bytes(key_of(i)));
    EXPECT_TRUE(v);
    if (!*v) return std::nullopt;
    return std::string((*v)->as_string());
  }
  // Reads the synced image, so it shows what a reopen after a crash would find. Byte 9 directly
  // follows the nine magic bytes at offset 0.
  std::uint8_t disk_flags() { return state->durable[9]; }
};

// A new file goes through the same repair steps as one left open. 0.3 is absent from the progress
// because the other commit slot was not tried. The second open must report no progress, which
// proves that closing saved the allocator state.
TEST_F(DbFixture, CreateRepairCloseRestore) {
  {
    auto db = open();
    ASSERT_TRUE(db);
    EXPECT_EQ(progress, (std::vector<double>{0.0, 0.6, 0.9}));
    EXPECT_EQ(std::memcmp(state->durable.data(), FILE_MAGIC.data(), 9), 0);
    EXPECT_EQ(disk_flags(), 0x07);
    // Creating the file is itself a commit, so an id is used before the first put().
    EXPECT_EQ(db->page_store()->last_committed_id(), 1u);
    put(*db, 0, 500, "value");
    EXPECT_EQ(get(*db, 42), "value");
  }
  EXPECT_EQ(disk_flags() & 0x02, 0);  // closed cleanly
  progress.clear();
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_TRUE(progress.empty());  // the saved allocator state was restored
  EXPECT_EQ(get(*db, 499), "value");
  put(*db, 500, 600, "more");
  EXPECT_EQ(get(*db, 599), "more");
}

TEST_F(DbFixture, UncleanShutdownRepairsAndKeepsCommits) {
  {
    auto db = open();
    put(*db, 0, 300, "a");
    put(*db, 0, 100, "b");
    // Simulate a crash: drop everything that was not synced and never run the close.
    auto img = state->durable;
    // Both images start from the synced bytes, so writes that were never synced are gone for the
    // reopened database, as after a real crash.
    state = std::make_shared<CrashState>();
    state->durable = img;
    state->current = img;
    db->page_store()->set_needs_recovery();  // the abandoned handle must not touch the new state
  }
  progress.clear();
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(progress, (std::vector<double>{0.0, 0.6, 0.9}));
  // Key 50 was overwritten by the second commit and key 250 written just by the first, so the two
  // reads check that both commits survived the repair.
  EXPECT_EQ(get(*db, 50), "b");
  EXPECT_EQ(get(*db, 250), "a");
}

TEST_F(DbFixture, TablesAndTypeChecks) {
  auto db = open();
  auto tx = db->begin_write();
  ASSERT_TRUE(tx);
  // The open being located must stay on the very next line, since the expected text is built from
  // this line number plus one.
  const auto first_open = std::source_location::current().line() + 1;
  auto t = (*tx)->open_table(kTable);
  ASSERT_TRUE(t);
  // Both refusals name the place of the open that holds the table.
  const std::string where = "db_test.cc:" + std::to_string(first_open) + ":";
  auto again = (*tx)->open_table(kTable);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), TableError::Kind::TableAlreadyOpen);
  EXPECT_NE(again.error().to_string().find("Table 'records' already opened at: "), std::string::npos);
  EXPECT_NE(again.error().to_string().find(where), std::string::npos) << again.error().to_string();
  auto held = (*tx)->delete_table("records");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind(), TableError::Kind::TableAlreadyOpen);
  EXPECT_NE(held.error().to_string().find(where), std::string::npos) << held.error().to_string();
  ASSERT_TRUE(t->insert(as_bytes("x"), as_bytes("1")));
  t->close();
  // The same name with other types is refused, and the message gives the types the table was
  // created with, not the requested ones.
  auto wrong = (*tx)->open_table(TableDefinition::str_keyed("records"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "records is of type Table<&[u8], &[u8]>");
  EXPECT_EQ((*tx)->open_table(TableDefinition::bytes("")).error().to_string(), "assertion failed: !name.is_empty()");
  auto reopened = (*tx)->open_table(kTable);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->len(), 1u);  // starts from the staged root
  reopened->close();
  {
    // A reader sees committed state, so the table created by the still open write transaction does
    // not exist for it.
    auto rx = db->begin_read();
    EXPECT_EQ((*rx)->open_table(kTable).error().to_string(), "Table 'records' does not exist");
  }
  ASSERT_TRUE((*tx)->commit());
  auto tx2 = db->begin_write();
  // The first delete finds the table and returns true. The second, in the same transaction,
  // already sees it gone and returns false.
  EXPECT_TRUE(*(*tx2)->delete_table("records"));
  EXPECT_FALSE(*(*tx2)->delete_table("records"));
  (*tx2)->abort();
  // Key 0 was never inserted, so nullopt is right even with the table present. The table list
  // below is what shows that the abort undid the delete.
  EXPECT_EQ(get(*db, 0), std::nullopt);
  auto rx = db->begin_read();
  EXPECT_EQ((*(*rx)->list_tables()), std::vector<std::string>{"records"});
}

TEST_F(DbFixture, ValueSizeLimits) {
  auto db = open();
  auto tx = db->begin_write();
  auto t = (*tx)->open_table(kTable);
  // Lengths are checked before any byte is read, so spans of the right length suffice.
  std::vector<std::uint8_t> small(1);
  // 3 GiB is 3221225472 bytes, so this length is one byte over.
  Bytes huge(small.data(), std::size_t{3221225473});
  auto r = t->insert(as_bytes("k"), huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "The value (length=3221225473) being inserted exceeds the maximum of 3GiB");
  // The refused value did not poison the table: the next insert works, and an empty key with an
  // empty value is accepted.
  EXPECT_TRUE(t->insert(Bytes(), Bytes()));
}

// While the reader lives, its snapshot must keep returning "v0" through 1000 overwriting commits.
// Once it is gone, the pages it held back can be reused, and further overwrites must not lengthen
// the file.
TEST_F(DbFixture, PinnedReaderKeepsSnapshotAndFileStopsGrowing) {
  auto db = open();
  put(*db, 0, 50, "v0");
  auto reader = db->begin_read();
  ASSERT_TRUE(reader);
  auto pinned = (*reader)->open_table(kTable);
  ASSERT_TRUE(pinned);
  for (int round = 1; round <= 1000; ++round) put(*db, 0, 50, "v" + std::to_string(round));
  for (int i = 0; i < 50; ++i) EXPECT_EQ((*pinned->get(as_bytes(key_of(i))))->as_string(), "v0");
  EXPECT_EQ(get(*db, 7), "v1000");
  // Assigning an error destroys the table handle first. The reset below then ends the read
  // transaction and its hold on the old pages.
  pinned = std::unexpected(TableError::does_not_exist("released"));
  reader->reset();
  // These rounds let the file reach its steady size before it is measured. The 200 that follow
  // must then leave the length exactly equal.
  for (int round = 0; round < 20; ++round) put(*db, 0, 50, "w" + std::to_string(round));
  std::uint64_t settled = state->current.size();
  for (int round = 0; round < 200; ++round) put(*db, 0, 50, "x" + std::to_string(round));
  EXPECT_EQ(state->current.size(), settled);
}

TEST_F(DbFixture, ReadTransactionStillInUseCarriesTheTransactionUntilDropped) {
  auto db = open();
  auto rx = db->begin_read();
  ASSERT_TRUE(rx);
  const TransactionId id = (*rx)->snapshot_id();
  {
    auto e = TransactionError::read_still_in_use(std::move(*rx));
    EXPECT_EQ(e.kind(), TransactionError::Kind::ReadTransactionStillInUse);
    EXPECT_EQ(e.to_string(), "Transaction still in use");
    ASSERT_TRUE(e.read_transaction());
    EXPECT_EQ(e.read_transaction()->snapshot_id(), id);
    auto copy = e;  // copies share the one transaction
    // Overwriting e drops one share of the transaction. The copy still holds the other, so the
    // tracker must go on listing the reader.
    e = TransactionError::write_in_progress();
    EXPECT_EQ(db->tracker()->oldest_live_read_transaction(), id);
    EXPECT_EQ(copy.read_transaction()->snapshot_id(), id);
  }
  // The last copy ended the transaction: its reader registration is gone.
  EXPECT_FALSE(db->tracker()->oldest_live_read_transaction().has_value());
}

TEST_F(DbFixture, SecondWriterOnSameThreadAndCloseAreRefused) {
  auto db = open();
  auto tx = db->begin_write();
  ASSERT_TRUE(tx);
  auto second = db->begin_write();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), TransactionError::Kind::WriteTransactionInProgress);
  // The refused close leaves the handle usable, as the other thread's begin_write() below depends
  // on it.
  EXPECT_EQ(db->close().error().kind(), DatabaseError::Kind::TransactionInProgress);
  const TransactionId first_id = (*tx)->id();
  // The check holds whether this thread reaches begin_write() before or after the abort: the
  // aborted transaction used up its id, so the next writer gets first_id + 1.
  std::thread other([&] {
    auto w = db->begin_write();  // waits for the first writer
    EXPECT_TRUE(w);
    if (w) {
      EXPECT_EQ((*w)->id(), first_id + 1);
    }
  });
  (*tx)->abort();
  // Must come after the abort, since the other thread may be waiting for the transaction held here
  // and a join would then never return.
  other.join();
}

TEST_F(DbFixture, FailedChangePoisonsOnlyItsTransaction) {
  auto db = open();
  put(*db, 0, 300, "value");
  // Looks the table up in the committed data tree to learn the page number of its root, which is
  // then turned into a file offset.
  auto def = TableTree(db->page_store()->data_root(), db->page_store(), PageHint::None)
                 .get_table_untyped("records", TableKind::Normal);
  ASSERT_TRUE(def && *def);
  FileHeader h = db->page_store()->header_copy();
  std::uint64_t off = (**def).root->root.address(h.page_size, std::uint64_t{h.region_max_data_pages} * h.page_size, 0);
  state->current[off + 2] = 0xFF;  // the table's root page now claims 65535+ entries
  state->current[off + 3] = 0xFF;
  // Without this the insert could be served from the cached page and never see the damaged bytes.
  db->page_store()->storage().invalidate_cache_all();
  auto tx = db->begin_write();
  ASSERT_TRUE(tx);
  {
    auto t = (*tx)->open_table(kTable);
    ASSERT_TRUE(t);
    auto r = t->insert(as_bytes(key_of(5)), as_bytes("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted);
    EXPECT_EQ(t->get(as_bytes(key_of(1))).error().kind(), StorageError::Kind::Corrupted);  // poisoned
  }
  auto c = (*tx)->commit();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().storage_error().kind(), StorageError::Kind::Corrupted);
  EXPECT_FALSE(db->page_store()->needs_recovery());
  // The failed transaction has to be gone first, or begin_write() on this thread would be refused
  // with WriteTransactionInProgress.
  tx->reset();
  EXPECT_TRUE(db->begin_write());  // the database itself stays usable
}

TEST(DatabaseFile, SecondOpenIsRefusedUntilClosed) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("vesk-db-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "twice.vesk";
  std::filesystem::remove(path);
  {
    auto first = Database::open(path);
    ASSERT_TRUE(first) << first.error().to_string();
    auto second = Database::open(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(), "Database already open. Cannot acquire lock.");
  }
  // The temporary handle dies at the end of this statement, so the file is closed before the
  // directory is removed.
  EXPECT_TRUE(Database::open(path));
  std::filesystem::remove_all(dir);
}

TEST_F(DbFixture, PageListsSplitAt400And200) {
  auto db = open();
  struct Case {
    std::size_t pages, per_entry, value_bytes;
    std::vector<std::size_t> counts;
  };
  // Counts are listed in key order with the remainder last: 1000 pages at 400 per entry give 400,
  // 400 and 200.
  const std::vector<Case> cases = {
      {400, 400, 3202, {400}}, {401, 400, 3202, {400, 1}}, {1000, 400, 3202, {400, 400, 200}},
      {200, 200, 1602, {200}}, {201, 200, 1602, {200, 1}},
  };
  for (const auto& c : cases) {
    auto tx = db->begin_write();
    auto& s = *tx.value();
    auto freed = std::make_shared<FreedPages>();
    auto tracker = std::make_shared<PageTracker>();
    BtreeMut tree(std::nullopt, db->page_store(), freed, tracker, InternalTableDefinition::for_types(txid_pagination_key(), page_list_value()).tree_types());
    std::vector<PageNumber> pages;
    // The numbers are plain data to the list, so none of these pages has to be allocated. The
    // index identifies each one after parsing.
    for (std::size_t i = 0; i < c.pages; ++i) pages.push_back(PageNumber{0, static_cast<std::uint32_t>(i), 0});
    std::uint64_t pagination = 0;
    ASSERT_TRUE(record_page_list(tree, 9, pages, c.per_entry, c.value_bytes, pagination));
    std::vector<std::size_t> counts;
    // For 401 pages this is 401 - 400 = 1, so the first entry starts at page 1 and page 0 is left
    // for the second. For 200 pages it is 0.
    std::size_t expect_first = c.pages - std::min(c.pages, c.per_entry);
    auto it = tree.range(KeyRange::all());
    bool first = true;
    while (auto e = *it->next()) {
      // The size is the same for a short entry: the one holding a single page still takes the full
      // value_bytes.
      EXPECT_EQ(e->value.value().size(), c.value_bytes);
      auto list = parse_page_list(e->value.value());
      counts.push_back(list->size());
      if (first) {
        EXPECT_EQ(list->front().index, expect_first);  // the last pages come first
      }
      first = false;
    }
    EXPECT_EQ(counts, c.counts);
    s.abort();
  }
}

}  // namespace
}  // namespace torvi::vesk
