/*
 * Exercises the vesk table layer end to end: file creation, rights and locking, error texts, reads
 * and writes on trees, prefix scans, batches and the cache budget. Tests that need a real path
 * work in a TempDir; most others run over a CrashBackend through memory_store, and the CrashState
 * passed in lets a test cause failures and look at the file image afterwards. Some tests go
 * through store.database() to drop or list tables directly, which shows what the tree operations
 * did to the table set. A tree keeps the database alive, so the reopening test closes its scope
 * first.
 */
#include "raft/storage/vesk_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "raft/raft/positional.h"
#include "vesk/crash_backend_testutil.h"
#include "vesk/db.h"

namespace torvi::raft {
namespace {

namespace fs = std::filesystem;
using vesk::testing::CrashBackend;
using vesk::testing::CrashState;

ByteString B(std::string_view s) { return ByteString(s.begin(), s.end()); }
// Takes ints so that tests can write bytes such as 0xFF as plain literals; each value is cut to
// its low eight bits.
ByteString X(std::initializer_list<int> v) {
  ByteString b;
  for (int i : v) b.push_back(static_cast<std::uint8_t>(i));
  return b;
}

// A directory with a random name under the system's temporary path, removed with its contents on
// destruction. Declare it before any store that lives in it, so that the store closes first.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("torvi-vesk-store-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The keys of a scan in the order returned. A failed item marks the test as failed and is left
// out, so the caller's comparison still runs on the remaining rows.
std::vector<ByteString> keys_of(const std::vector<ScanItem>& items) {
  std::vector<ByteString> out;
  for (const auto& i : items) {
    EXPECT_TRUE(i.has_value());
    if (i) out.push_back(i->first);
  }
  return out;
}

// A store over a CrashBackend. Pass a state of your own to keep a handle on its switches and
// image; the default argument makes a fresh state for each call, so such stores share no rows. The
// check is EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
VeskStore memory_store(std::shared_ptr<CrashState> state = std::make_shared<CrashState>()) {
  auto s = VeskStore::create(std::make_unique<CrashBackend>(std::move(state)));
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

TEST(VeskStore, OpensInMissingNestedDirectoriesPrivately) {
  TempDir dir;
  const fs::path file = dir.path() / "zones" / "z1" / "raft" / "raft.vesk";
  {
    // The inner scope ends the life of the store, the tree and their shared database handle, which
    // has to happen before the same path can be opened again.
    auto store = VeskStore::open(file);
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    struct stat st {};
    for (const fs::path& d : {dir.path() / "zones", dir.path() / "zones" / "z1" / "raft"}) {
      ASSERT_EQ(::stat(d.c_str(), &st), 0);
      // The mask keeps only the nine permission bits, as st_mode also carries the file type.
      EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
    }
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto tree = store->tree("raft_entries");
    ASSERT_TRUE(tree.has_value());
    ASSERT_TRUE(tree->set(B("k"), B("v")).has_value());

    // A second open while the first holds the file fails as a database error.
    auto again = VeskStore::open(file);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), StorageError::Kind::Database);
    ASSERT_NE(again.error().database_error(), nullptr);
    EXPECT_EQ(again.error().database_error()->kind(), vesk::DatabaseError::Kind::DatabaseAlreadyOpen);
    EXPECT_EQ(again.error().to_string(), "vesk database error: Database already open. Cannot acquire lock.");
  }
  // Once every handle is gone the file opens again with its rows.
  auto reopened = VeskStore::open(file);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  EXPECT_EQ(*reopened->tree("raft_entries")->get(B("k")), std::optional<ByteString>(B("v")));
}

TEST(VeskStore, PathWithNulByteIsRefused) {
  TempDir dir;
  // The explicit length of 3 keeps the NUL inside the string; without it the literal would end at
  // "a". A C call given this path would also stop there, so the next check looks for a stray
  // directory named "a".
  auto store = VeskStore::open(dir.path() / std::string("a\0b", 3) / "raft.vesk");
  ASSERT_FALSE(store.has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "a")) << "a directory was made from the cut name";
  EXPECT_EQ(store.error().kind(), StorageError::Kind::Database);
  EXPECT_NE(store.error().to_string().find("file name contained an unexpected NUL byte"), std::string::npos);
}

TEST(StorageError, DisplayTexts) {
  struct Case {
    StorageError error;
    std::string text;
  };
  // Each text is a fixed prefix followed directly by the carried error's own text. Keys are shown
  // as decimal bytes in brackets, so 97 and 98 give "[97, 98]" and an empty key gives "[]". The
  // transaction row takes its tail from the engine's to_string, so it fixes only the prefix, while
  // the others fix the whole line.
  const Case cases[] = {
      {StorageError::database(vesk::DatabaseError::already_open()),
       "vesk database error: Database already open. Cannot acquire lock."},
      {StorageError::table(vesk::TableError::does_not_exist("t")), "vesk table error: Table 't' does not exist"},
      {StorageError::transaction(vesk::TransactionError::storage(vesk::StorageError::database_closed())),
       "vesk transaction error: " + vesk::TransactionError::storage(vesk::StorageError::database_closed()).to_string()},
      {StorageError::commit(vesk::CommitError::storage(vesk::StorageError::corrupted("bad"))),
       "vesk commit error: DB corrupted: bad"},
      {StorageError::storage(vesk::StorageError::previous_io()),
       "vesk storage error: Previous I/O error occurred. Please close and re-open the database."},
      {StorageError::serialization(PositionalError::end_of_input()), "serialization error: io error: unexpected end of file"},
      {StorageError::key_not_found(X({97, 98})), "key not found: [97, 98]"},
      {StorageError::key_not_found(ByteString{}), "key not found: []"},
      {StorageError::tree_not_found("sm_metadata"), "tree not found: sm_metadata"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(VeskTree, MissingTablesReadEmptyAndAreNotCreated) {
  auto store = memory_store();
  auto tree = store.tree("present");
  ASSERT_TRUE(tree.has_value());
  // A tree whose table is gone (dropped behind its back) reads like a table never created.
  {
    auto tx = store.database()->begin_write();
    ASSERT_TRUE(tx.has_value());
    // Goes to the engine directly, so the tree still holds a definition of a table that no longer
    // exists.
    ASSERT_TRUE((*tx)->delete_table("present").has_value());
    ASSERT_TRUE((*tx)->commit().has_value());
  }
  EXPECT_EQ(*tree->get(B("k")), std::nullopt);
  EXPECT_EQ(*tree->last(), std::nullopt);
  EXPECT_EQ(tree->len(), 0u);
  EXPECT_TRUE(tree->iter().empty());
  EXPECT_TRUE(tree->scan_prefix(B("k")).empty());
  {
    auto rx = store.database()->begin_read();
    auto names = (*rx)->list_tables();
    ASSERT_TRUE(names.has_value());
    EXPECT_TRUE(names->empty()) << "a read created the table";
  }
  // A delete on the missing table creates it and commits; the key was absent.
  auto removed = tree->remove(B("k"));
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, std::nullopt);
  auto rx = store.database()->begin_read();
  // The one table is "present", made again by the remove above.
  EXPECT_EQ((*rx)->list_tables()->size(), 1u);
}

TEST(VeskTree, RowsRoundTripAndDeleteReturnsThePreviousValue) {
  auto store = memory_store();
  auto tree = *store.tree("sm_metadata");
  ASSERT_TRUE(tree.set(X({1}), B("one")).has_value());
  ASSERT_TRUE(tree.set(X({1, 0}), B("one-zero")).has_value());
  ASSERT_TRUE(tree.set(X({2}), B("two")).has_value());
  ASSERT_TRUE(tree.set(X({2}), B("two again")).has_value());
  // Four sets leave three rows, because the second set of key 2 replaces its value.
  EXPECT_EQ(tree.len(), 3u);
  auto last = tree.last();
  ASSERT_TRUE(last.has_value() && last->has_value());
  EXPECT_EQ((*last)->first, X({2}));
  EXPECT_EQ((*last)->second, B("two again"));
  // A key counts as having itself as prefix, and the shorter key sorts first: 1 comes before 1 0.
  EXPECT_EQ(keys_of(tree.scan_prefix(X({1}))), (std::vector<ByteString>{X({1}), X({1, 0})}));
  EXPECT_EQ(*tree.remove(X({1})), std::optional<ByteString>(B("one")));
  EXPECT_EQ(*tree.get(X({1})), std::nullopt);
  EXPECT_EQ(tree.len(), 2u);
  auto rows = collect_rows(tree.iter());
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 2u);
}

TEST(VeskTree, ScanPrefixBounds) {
  auto store = memory_store();
  auto tree = *store.tree("t");
  // Kept in ascending byte order, since the empty-prefix case uses this very list as its expected
  // result. The keys sit on both sides of each prefix's range: 60 FF lies just below 61, and 62
  // just above the last key that begins with 61.
  const std::vector<ByteString> stored = {X({0x60}),       X({0x60, 0xFF}), X({0x61}),       X({0x61, 0x00}),
                                          X({0x61, 0xFE}), X({0x61, 0xFF}), X({0x61, 0xFF, 0x00}),
                                          X({0x61, 0xFF, 0xFF}), X({0x62}),  X({0x62, 0x00}), X({0xFE, 0xFF}),
                                          X({0xFF}),       X({0xFF, 0xFE}), X({0xFF, 0xFF}), X({0xFF, 0xFF, 0x00}),
                                          X({0xFF, 0xFF, 0xFF})};
  auto batch = tree.batch();
  for (const auto& k : stored) batch.insert(k, B("v"));
  ASSERT_TRUE(std::move(batch).apply().has_value());

  struct Case {
    const char* name;
    ByteString prefix;
    std::vector<ByteString> keys;
  };
  // The upper end of the range is the hard part. For 61 the first key beyond is 62. For 61 FF the
  // last byte cannot be raised, so the first key beyond is again 62. For FF FF no key lies beyond,
  // so the scan must run to the end of the table, yet still leave out FF and FF FE.
  const Case cases[] = {
      {"empty_is_everything", {}, stored},
      {"61", X({0x61}),
       {X({0x61}), X({0x61, 0x00}), X({0x61, 0xFE}), X({0x61, 0xFF}), X({0x61, 0xFF, 0x00}), X({0x61, 0xFF, 0xFF})}},
      {"61_ff", X({0x61, 0xFF}), {X({0x61, 0xFF}), X({0x61, 0xFF, 0x00}), X({0x61, 0xFF, 0xFF})}},
      {"ff_ff_to_end", X({0xFF, 0xFF}), {X({0xFF, 0xFF}), X({0xFF, 0xFF, 0x00}), X({0xFF, 0xFF, 0xFF})}},
      {"absent_prefix", X({0x63}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keys_of(tree.scan_prefix(c.prefix)), c.keys);
  }
}

// Operations take effect in the order they were added, so the second insert of "a" wins, and
// removing a key that was never there is not an error.
TEST(VeskTreeBatch, AppliesInOrderAndAnEmptyBatchCreatesTheTable) {
  auto store = memory_store();
  auto tree = *store.tree("t");
  ASSERT_TRUE(tree.set(B("gone"), B("x")).has_value());
  auto batch = tree.batch();
  batch.insert(B("a"), B("1"));
  batch.insert(B("a"), B("2"));
  batch.remove(B("gone"));
  batch.remove(B("never-there"));
  ASSERT_TRUE(std::move(batch).apply().has_value());
  EXPECT_EQ(*tree.get(B("a")), std::optional<ByteString>(B("2")));
  EXPECT_EQ(*tree.get(B("gone")), std::nullopt);

  auto other = *store.tree("other");
  {
    auto tx = store.database()->begin_write();
    ASSERT_TRUE((*tx)->delete_table("other").has_value());
    ASSERT_TRUE((*tx)->commit().has_value());
  }
  // apply can be called only on an rvalue, hence the move. Even with no operations it opens the
  // table, which brings the dropped "other" back.
  ASSERT_TRUE(std::move(other.batch()).apply().has_value());
  auto rx = store.database()->begin_read();
  // The two tables are "t" and the recreated "other".
  EXPECT_EQ((*rx)->list_tables()->size(), 2u);
}

TEST(VeskTreeBatch, AFailedThirdInsertLeavesNoRow) {
  auto state = std::make_shared<CrashState>();
  auto store = memory_store(state);
  auto tree = *store.tree("raft_entries");
  // Committed before the fault is switched on, so this row must outlive the failed batch.
  ASSERT_TRUE(tree.set(B("before"), B("kept")).has_value());
  // The file cannot grow any more: the third insert needs room the first two did not.
  state->fail_set_len = true;
  auto batch = tree.batch();
  batch.insert(B("first"), B("1"));
  batch.insert(B("second"), B("2"));
  // 32u << 20 is 33,554,432 bytes, a value large enough to force the file to grow while the two
  // small rows fit in the space it has.
  batch.insert(B("third"), ByteString(32u << 20, 0x33));
  auto r = std::move(batch).apply();
  ASSERT_FALSE(r.has_value());
  // The kind is Storage and not Commit: the error arises from an insert, before the transaction
  // reaches its commit.
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Storage);
  EXPECT_TRUE(r.error().to_string().starts_with("vesk storage error: I/O error: ")) << r.error().to_string();

  // What the file holds after the failure: the earlier row, none of the batch.
  auto reopened = VeskStore::create(CrashBackend::from_image(std::make_shared<CrashState>(), state->current));
  // The image is opened over a new CrashState, on which the test sets no fault, so this open and
  // the scan after it see only what the failed store left behind.
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  auto rows = collect_rows(reopened->tree("raft_entries")->iter());
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().first, B("before"));
}

TEST(VeskStore, CacheBudgetFromTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    std::uint64_t bytes;
  };
  // The number counts MiB, so "+7" gives 7 * 1,048,576 = 7,340,032. Zero is a valid budget and
  // does not fall back, whereas unset, empty, negative or non-numeric text gives the default of
  // 67,108,864.
  const Case cases[] = {
      {"128", 134'217'728}, {"+8", 8'388'608}, {"+7", 7'340'032}, {"0", 0},         {" 64", 67'108'864},
      {"-1", 67'108'864},   {"", 67'108'864},  {"abc", 67'108'864}, {"+", 67'108'864}, {nullptr, 67'108'864},
  };
  const char* saved = std::getenv("TORVI_VESK_CACHE_MB");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv or
  // unsetenv changes the variable.
  std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("TORVI_VESK_CACHE_MB", c.value, 1);
    } else {
      ::unsetenv("TORVI_VESK_CACHE_MB");
    }
    // Each turn expects the value just set, so cache_bytes has to read the environment on every
    // call and not remember its first answer.
    EXPECT_EQ(VeskStore::cache_bytes(), c.bytes);
  }
  // A zero budget still serves reads and writes.
  ::setenv("TORVI_VESK_CACHE_MB", "0", 1);
  {
    // Made after the variable is set, since a store takes its budget when it opens.
    auto store = memory_store();
    auto tree = *store.tree("t");
    ASSERT_TRUE(tree.set(B("k"), B("v")).has_value());
    EXPECT_EQ(*tree.get(B("k")), std::optional<ByteString>(B("v")));
  }
  // Puts back what the process started with, including the unset state, so that later tests are
  // not affected.
  if (keep) {
    ::setenv("TORVI_VESK_CACHE_MB", keep->c_str(), 1);
  } else {
    ::unsetenv("TORVI_VESK_CACHE_MB");
  }
}

}  // namespace
}  // namespace torvi::raft
