/*
 * Runs LocalMetaStore against a real file in a temporary directory, from single reads and writes
 * through batches, renames and refusals to races between threads. The fixture opens one store per
 * test; a test that needs an empty cache or another cache size drops store_ first and then opens
 * the file again, because a second open of a held file is refused. Cache behaviour is judged from
 * outside, through counters such as read_transactions, cached_rows and cached_bytes. The last
 * tests go through Kernel, which moves its store from a boot directory to a chosen path, and check
 * how an environment variable becomes a size in bytes.
 */
#include "kernel/core/local_meta_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "kernel/core/recovering_meta_store.h"
#include "kernel/kernel/kernel.h"
#include "vesk/db.h"
#include "vesk/transactions.h"

namespace torvi::kernel {
namespace {

namespace fs = std::filesystem;

// Size, modification time and gen are fixed, so two rows built from the same arguments compare
// equal and a test can check a whole row at once.
FileMetadata row(std::string path, std::uint32_t version = 1,
                 std::optional<std::string> content_id = std::nullopt) {
  FileMetadata m;
  m.path = std::move(path);
  m.version = version;
  m.size = 7;
  m.content_id = std::move(content_id);
  m.modified_at_ms = 1700000000000;
  m.gen = 3;
  return m;
}

std::vector<std::string> paths_of(const std::vector<FileMetadata>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.path);
  return out;
}

// Owns one directory and one open store per test. The helpers go through store_ at the moment of
// the call, so a test may replace it midway and keep using them.
class LocalMetaStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/torvi-lms-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Neither intermediate directory exists yet, so open has to create the parents of the file as
    // well.
    file_ = dir_ / "nested" / "deeper" / "meta.vesk";
    store_ = open_store();
    ASSERT_TRUE(store_);
  }
  void TearDown() override {
    // The fixture lets go of the store before its directory is deleted. The error_code overload
    // below does not throw for a failed removal, so a leftover directory does not fail the test.
    store_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::shared_ptr<LocalMetaStore> open_store() {
    auto s = LocalMetaStore::open(file_);
    EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
    return s ? *s : nullptr;
  }
  void put(const std::string& path, FileMetadata r) {
    auto p = store_->put(path, std::move(r));
    // ASSERT leaves only this helper, not the calling test, which goes on marked as failed. The
    // streamed message is evaluated on failure alone, when error() may be read.
    ASSERT_TRUE(p) << p.error().to_string();
  }
  void put(const std::string& path) { put(path, row(path)); }
  // A missing row and a failed read both come back as nullopt, but the failed read also records a
  // test failure. Tests that write get(...)-> rely on the row being there.
  std::optional<FileMetadata> get(const std::string& path) {
    auto g = store_->get(path);
    EXPECT_TRUE(g) << g.error().to_string();
    return g ? *g : std::nullopt;
  }
  std::optional<std::string> attr(const std::string& path, const std::string& key) {
    auto a = store_->get_file_metadata(path, key);
    EXPECT_TRUE(a) << a.error().to_string();
    return a ? *a : std::nullopt;
  }
  std::vector<std::string> all_paths() {
    auto l = store_->list("");
    EXPECT_TRUE(l);
    return l ? paths_of(*l) : std::vector<std::string>{};
  }

  fs::path dir_;
  fs::path file_;
  std::shared_ptr<LocalMetaStore> store_;
};

TEST_F(LocalMetaStoreTest, CrudWithAttributes) {
  EXPECT_TRUE(fs::exists(file_));
  EXPECT_EQ(get("/a"), std::nullopt);
  put("/a", row("/a", 4, "a"));
  EXPECT_EQ(get("/a"), row("/a", 4, "a"));
  EXPECT_EQ(store_->exists("/a").value(), true);
  EXPECT_EQ(store_->exists("/b").value(), false);

  ASSERT_TRUE(store_->set_file_metadata("/a", "user.tag", "red"));
  ASSERT_TRUE(store_->set_file_metadata("/a", "user.owner", "kim"));
  // No row was put at /ab, so attributes are accepted for a path without one. It also shares its
  // first bytes with /a, which matters for the delete below.
  ASSERT_TRUE(store_->set_file_metadata("/ab", "user.tag", "other path"));
  EXPECT_EQ(attr("/a", "user.tag"), "red");
  EXPECT_EQ(attr("/a", "user.none"), std::nullopt);

  EXPECT_EQ(store_->remove("/a").value(), true);
  // Removing what is already gone is a success that answers false, not an error.
  EXPECT_EQ(store_->remove("/a").value(), false);
  EXPECT_EQ(get("/a"), std::nullopt);
  EXPECT_EQ(attr("/a", "user.tag"), std::nullopt);
  EXPECT_EQ(attr("/a", "user.owner"), std::nullopt);
  // A path that merely extends the deleted one keeps its attribute.
  EXPECT_EQ(attr("/ab", "user.tag"), "other path");
}

TEST_F(LocalMetaStoreTest, PutThenGetIsServedFromTheCache) {
  put("/cached");
  // Taken after the put, so only the calls below can move the count. The get must leave it as it
  // is, which means that put itself filled the cache.
  const auto before = store_->read_transactions();
  EXPECT_EQ(get("/cached"), row("/cached"));
  EXPECT_EQ(store_->read_transactions(), before);
  // exists never uses the cache.
  EXPECT_TRUE(store_->exists("/cached").value());
  EXPECT_EQ(store_->read_transactions(), before + 1);
}

TEST_F(LocalMetaStoreTest, ListIsAByteOrderedPrefixScan) {
  // Written out of order, so the order of the results has to come from the store.
  for (const char* p : {"/ab", "/a/b/c", "/a/b", "/b", "/a"}) put(p);
  auto under = store_->list("/a/");
  ASSERT_TRUE(under);
  // The trailing slash in the prefix leaves out both /a itself and /ab.
  EXPECT_EQ(paths_of(*under), (std::vector<std::string>{"/a/b", "/a/b/c"}));
  // In byte order '/' (0x2F) comes before 'b' (0x62), so the whole subtree of /a precedes /ab.
  EXPECT_EQ(all_paths(), (std::vector<std::string>{"/a", "/a/b", "/a/b/c", "/ab", "/b"}));
  EXPECT_TRUE(store_->list("/zzz").value().empty());
  // /a has a row of its own and still counts, because other rows lie below it; nothing lies below
  // /b.
  EXPECT_TRUE(store_->is_implicit_directory("/a").value());
  EXPECT_FALSE(store_->is_implicit_directory("/b").value());
}

TEST_F(LocalMetaStoreTest, Batches) {
  std::vector<std::pair<std::string, FileMetadata>> rows = {
      {"/x", row("/x")}, {"/y", row("/y")}, {"/z", row("/z")}};
  ASSERT_TRUE(store_->put_batch(rows));
  // Answers line up with the request by position: the order asked for is kept, and a missing path
  // leaves an empty slot instead of shortening the result.
  std::vector<std::string> want = {"/y", "/missing", "/x"};
  auto got = store_->get_batch(want);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], row("/y"));
  EXPECT_EQ((*got)[1], std::nullopt);
  EXPECT_EQ((*got)[2], row("/x"));

  ASSERT_TRUE(store_->set_file_metadata("/x", "k", "v"));
  ASSERT_TRUE(store_->set_file_metadata("/y", "k", "v"));
  std::vector<std::string> gone = {"/x", "/nope", "/y"};
  // The answer counts rows that existed, so three paths with one unknown give 2.
  EXPECT_EQ(store_->delete_batch(gone).value(), 2u);
  EXPECT_EQ(all_paths(), (std::vector<std::string>{"/z"}));
  // Attributes leave with their rows, as with a single delete.
  EXPECT_EQ(attr("/x", "k"), std::nullopt);
  EXPECT_EQ(attr("/y", "k"), std::nullopt);
  EXPECT_EQ(get("/x"), std::nullopt);
  EXPECT_EQ(store_->delete_batch({}).value(), 0u);
}

TEST_F(LocalMetaStoreTest, PutIfVersion) {
  // One step of a sequence on a single row; what a step stores is the starting point of the next.
  // The result pairs the version stored after the call with whether the row was written.
  struct Step {
    std::uint32_t row_version;
    std::uint32_t expected;
    std::pair<std::uint32_t, bool> result;
    std::uint32_t stored_after;
  };
  const std::vector<Step> steps = {
      {1, 0, {1, true}, 1},   // new path, expected 0: written
      {1, 0, {1, false}, 1},  // now stored version is 1: refused
      {1, 1, {1, true}, 1},   // matches: written again
      {5, 2, {1, false}, 1},
      {5, 1, {5, true}, 5},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    // In the fourth step version 1 is stored and 2 expected, so the new version 5 is dropped and
    // the answer is {1, false}. The fifth expects 1, matches, and answers {5, true}.
    auto r = store_->put_if_version(row("/v", s.row_version), s.expected);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(*r, s.result) << i;
    EXPECT_EQ(get("/v")->version, s.stored_after) << i;
  }
}

TEST_F(LocalMetaStoreTest, RenameMovesSubtreeWithAttributes) {
  put("/d", row("/d", 1, "d"));
  put("/d/x", row("/d/x", 1, "d/x"));
  put("/d/y/z", row("/d/y/z", 1, "d/y/z"));
  put("/dx", row("/dx", 1, "dx"));
  ASSERT_TRUE(store_->set_file_metadata("/d/x", "user.tag", "keep"));
  ASSERT_TRUE(get("/d/x"));  // cached before the move

  // With the flag set, content ids that follow the path move along: d/x becomes e/x. /dx shares
  // the bytes of /d but is not below it, so its key and id stay.
  ASSERT_TRUE(store_->rename_path("/d", "/e", true));
  EXPECT_EQ(all_paths(), (std::vector<std::string>{"/dx", "/e", "/e/x", "/e/y/z"}));
  EXPECT_EQ(get("/d/x"), std::nullopt);
  EXPECT_EQ(get("/e/x")->path, "/e/x");
  EXPECT_EQ(get("/e/x")->content_id, "e/x");
  EXPECT_EQ(get("/e/y/z")->content_id, "e/y/z");
  EXPECT_EQ(get("/dx")->content_id, "dx");
  EXPECT_EQ(attr("/e/x", "user.tag"), "keep");
  EXPECT_EQ(attr("/d/x", "user.tag"), std::nullopt);

  // Without the flag content ids stay.
  ASSERT_TRUE(store_->rename_path("/e", "/f", false));
  EXPECT_EQ(get("/f/x")->content_id, "e/x");
  // Nothing there: succeeds without change.
  ASSERT_TRUE(store_->rename_path("/nothing", "/else", false));
  EXPECT_EQ(all_paths(), (std::vector<std::string>{"/dx", "/f", "/f/x", "/f/y/z"}));
}

TEST_F(LocalMetaStoreTest, RenameIntoOwnSubtreeIsRefused) {
  put("/d");
  put("/d/x");
  // The targets cover a new name, a place below an existing row, and a spelling with doubled and
  // trailing slashes.
  for (const char* target : {"/d/sub", "/d/x/y", "/d//deeper/"}) {
    auto r = store_->rename_path("/d", target, false);
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().kind(), MetaStoreError::Kind::IOError);
    EXPECT_NE(r.error().message().find("own subtree"), std::string::npos);
  }
  EXPECT_EQ(all_paths(), (std::vector<std::string>{"/d", "/d/x"}));
}

TEST_F(LocalMetaStoreTest, RenameToParentLosesNoRow) {
  // /a/b/b/x sorts before /a/b/x and moves onto that key; /a/b/x itself moves on to /a/x.
  put("/a/b/b/x", row("/a/b/b/x", 1, "one"));
  put("/a/b/x", row("/a/b/x", 1, "two"));
  ASSERT_TRUE(store_->rename_path("/a/b", "/a", false));
  // Two rows go in and two must come out. Moving them one at a time in key order would write "one"
  // over /a/b/x before "two" had been read from there.
  EXPECT_EQ(all_paths(), (std::vector<std::string>{"/a/b/x", "/a/x"}));
  EXPECT_EQ(get("/a/b/x")->content_id, "one");
  EXPECT_EQ(get("/a/x")->content_id, "two");
}

TEST_F(LocalMetaStoreTest, RenameOverACachedTargetDropsTheStaleEntry) {
  put("/e", row("/e", 1, "old-e"));
  put("/d", row("/d", 1, "d"));
  // Reads the target so that its old row is surely cached. A rename that dropped only the source
  // from the cache would still answer old-e below.
  ASSERT_EQ(get("/e")->content_id, "old-e");
  ASSERT_TRUE(store_->rename_path("/d", "/e", false));
  EXPECT_EQ(get("/e")->content_id, "d");
}

TEST_F(LocalMetaStoreTest, ReopenFindsRowsAndASecondOpenIsRefused) {
  put("/kept", row("/kept", 9));
  ASSERT_TRUE(store_->set_file_metadata("/kept", "k", "v"));

  auto second = LocalMetaStore::open(file_);
  ASSERT_FALSE(second);
  // Only the prefix is compared; what follows it is the reason given for the failure, shown if the
  // check fails.
  EXPECT_TRUE(second.error().message().starts_with("vesk open " + file_.string() + ": "))
      << second.error().message();

  // The reset has to come first. In a bare store_ = open_store() the right side would run while
  // the old store still held the file, and be refused.
  store_.reset();
  store_ = open_store();
  ASSERT_TRUE(store_);
  EXPECT_EQ(get("/kept"), row("/kept", 9));
  EXPECT_EQ(attr("/kept", "k"), "v");
}

TEST_F(LocalMetaStoreTest, OpenFailsWhenTheParentIsAFile) {
  const fs::path blocker = dir_ / "plain";
  { std::FILE* f = std::fopen(blocker.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  // The parent here is a regular file, so open fails while creating directories, and the message
  // names that parent and not the database file.
  auto s = LocalMetaStore::open(blocker / "meta.vesk");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("mkdir " + blocker.string() + ": "))
      << s.error().message();
}

TEST_F(LocalMetaStoreTest, UndecodableRowsFailTheCallsThatReadThem) {
  // The file has to be released before vesk can open it directly. Writing below the store is how a
  // row gets in that put would not produce.
  store_.reset();
  {
    // Failures name their cause: this step once failed on a loaded machine without one.
    auto db = vesk::Database::open(file_);
    ASSERT_TRUE(db) << db.error().to_string();
    auto tx = (*db)->begin_write();
    ASSERT_TRUE(tx) << tx.error().to_string();
    {
      auto t = (*tx)->open_table(vesk::TableDefinition::str_keyed("metadata"));
      ASSERT_TRUE(t) << t.error().to_string();
      // The first byte is the one reported as tag 5 in the expected message.
      const std::uint8_t bad[] = {5, 0, 0, 0, 0};
      auto put = t->insert(vesk::as_bytes("/bad"), bad);
      ASSERT_TRUE(put) << put.error().to_string();
    }
    auto committed = (*tx)->commit();
    ASSERT_TRUE(committed) << committed.error().to_string();
  }
  store_ = open_store();
  ASSERT_TRUE(store_);
  const std::string want = "unsupported FileMetadata serialization tag 5; expected 3 or 4";
  std::vector<std::string> paths = {"/bad"};
  // Reduces results with different value types to one optional error, so they fit in a single
  // table. A call that succeeds gives nullopt, which then fails the comparison.
  auto err = [](const auto& r) -> std::optional<MetaStoreError> {
    if (r) return std::nullopt;
    return r.error();
  };
  const std::vector<std::pair<std::string, std::optional<MetaStoreError>>> calls = {
      {"get", err(store_->get("/bad"))},
      {"list", err(store_->list("/"))},
      {"get_batch", err(store_->get_batch(paths))},
      {"put_if_version", err(store_->put_if_version(row("/bad"), 0))},
      {"rename_path", err(store_->rename_path("/bad", "/good", false))},
  };
  for (const auto& [name, e] : calls) EXPECT_EQ(e, MetaStoreError::io(want)) << name;
  // exists does not decode.
  EXPECT_TRUE(store_->exists("/bad").value());
  // The failed rename changed nothing.
  EXPECT_FALSE(store_->exists("/good").value());
}

TEST_F(LocalMetaStoreTest, AttributeThatIsNotUtf8) {
  // Setting accepts the bytes as they are; only reading checks them. 'a' at index 0 is valid and
  // 0xFF can't occur in UTF-8, hence index 1 in the message.
  ASSERT_TRUE(store_->set_file_metadata("/p", "k", std::string("a\xff", 2)));
  auto r = store_->get_file_metadata("/p", "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "vesk fm utf8 decode /p/k: invalid utf-8 sequence from index 1");
}

// A get that read the row before a delete committed must not put it back into the cache.
TEST_F(LocalMetaStoreTest, GetRacingDeleteLeavesNoDeletedRowCached) {
  put("/race");
  // A fresh store starts with an empty cache, so the next get reads the file.
  store_.reset();
  store_ = open_store();
  ASSERT_TRUE(store_);

  bool fired = false;
  // Deletes once: a second run would find the row gone and fail the inner check. The join makes
  // the delete finish before get goes on, so the hook must run without any lock that remove needs,
  // or neither would return.
  store_->set_fill_hook_for_test([&] {
    if (fired) return;
    fired = true;
    // The reader has seen the row; a delete commits before it fills the cache.
    std::thread deleter([&] { EXPECT_TRUE(store_->remove("/race").value()); });
    deleter.join();
  });
  auto seen = store_->get("/race");
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->has_value());  // the reader answers what its snapshot held
  ASSERT_TRUE(fired);
  // The hook refers to locals of this test, so it is cleared before they go out of scope.
  store_->set_fill_hook_for_test({});
  // Checked before the next get, which could otherwise hide a stale row behind its own answer.
  EXPECT_EQ(store_->cached_rows(), 0u);
  EXPECT_EQ(get("/race"), std::nullopt);
}

// Writers on many threads: every compare-and-set is decided inside the shared transaction, so
// increments of one row never get lost, and the writers shared commits.
TEST_F(LocalMetaStoreTest, ConcurrentWritersShareCommitsAndCompareAndSetHolds) {
  constexpr int kThreads = 8, kIncrements = 40;
  put("/counter", row("/counter", 0));
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIncrements; ++i) {
        const std::string own = "/w" + std::to_string(t) + "/" + std::to_string(i);
        if (!store_->put(own, row(own))) ++errors;
        // The limit ends the test if the compare never succeeds. Running out of attempts is not
        // counted as an error, but leaves the counter short of its final value.
        for (int attempt = 0; attempt < 10000; ++attempt) {
          auto cur = store_->get("/counter");
          if (!cur || !*cur) {
            ++errors;
            break;
          }
          // If another thread wrote between the get and this call, the expected version no longer
          // matches, the answer is false and the loop reads again.
          auto r = store_->put_if_version(row("/counter", (*cur)->version + 1), (*cur)->version);
          if (!r) {
            ++errors;
            break;
          }
          if (r->second) break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(get("/counter")->version, static_cast<std::uint32_t>(kThreads * kIncrements));
  // 8 threads with 40 paths each give 320 rows, plus the counter itself: 321.
  EXPECT_EQ(all_paths().size(), static_cast<std::size_t>(kThreads * kIncrements + 1));
  const auto [groups, operations] = store_->commit_groups();
  // Each increment takes one put and at least one compare-and-set, so 2 * 8 * 40 = 640 is the
  // least; retries may add to it.
  EXPECT_GE(operations, static_cast<std::uint64_t>(2 * kThreads * kIncrements));
  EXPECT_LE(groups, operations);
  // What the cache answers is what a fresh store reads from the file.
  store_.reset();
  store_ = open_store();
  ASSERT_TRUE(store_);
  EXPECT_EQ(get("/counter")->version, static_cast<std::uint32_t>(kThreads * kIncrements));
}

// The row cache stays inside its byte budget however many rows are written, and rows it dropped
// are read from the file.
TEST_F(LocalMetaStoreTest, RowCacheStaysWithinItsBudget) {
  store_.reset();
  auto small = LocalMetaStore::open(file_, LocalMetaStore::Options{.row_cache_bytes = 64 << 10});
  ASSERT_TRUE(small);
  store_ = *small;
  std::vector<std::pair<std::string, FileMetadata>> rows;
  for (int i = 0; i < 3000; ++i) {
    std::string p = "/many/" + std::to_string(i);
    // Each content id has 45 bytes, so 3000 of them come to 135000, more than twice the budget of
    // 65536. The cache cannot hold all the rows.
    rows.emplace_back(p, row(p, 1, "blob-" + std::string(40, 'x')));
  }
  ASSERT_TRUE(store_->put_batch(rows));
  for (const auto& [p, r] : rows) ASSERT_EQ(get(p), r);
  EXPECT_LE(store_->cached_bytes(), 64u << 10);
  // Together the two bounds show that the cache is in use and that it did drop rows.
  EXPECT_GT(store_->cached_rows(), 0u);
  EXPECT_LT(store_->cached_rows(), rows.size());
}

// Readers and a writer on one path; once the writer's last delete returned, no reader may leave
// the row behind in the cache.
TEST_F(LocalMetaStoreTest, ConcurrentGetsAndDeletesConverge) {
  constexpr int kRounds = 50;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Whether the row is found is left open, since both answers are right while the writer is
        // at work; only an error fails.
        auto g = store_->get("/hot");
        ASSERT_TRUE(g);
      }
    });
  }
  for (int i = 0; i < kRounds; ++i) {
    put("/hot", row("/hot", static_cast<std::uint32_t>(i)));
    ASSERT_TRUE(store_->remove("/hot"));
  }
  // Has to precede the joins, as the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(get("/hot"), std::nullopt);
}

TEST_F(LocalMetaStoreTest, KernelBootStoreMovesToTheDataDirectory) {
  auto k = Kernel::create();
  // Copied, because the path is checked again after the move has deleted the directory.
  const fs::path boot = *k->boot_tempdir();
  EXPECT_TRUE(fs::exists(boot / "meta.vesk"));
  EXPECT_NE(std::dynamic_pointer_cast<RecoveringMetaStore>(k->metastore()), nullptr);

  // A failed move keeps the boot store and its directory.
  const fs::path blocker = dir_ / "plain";
  { std::FILE* f = std::fopen(blocker.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  auto failed = k->set_metastore_path(blocker / "metastore.vesk");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("LocalMetaStore: IOError(\"mkdir "))
      << failed.error().message();
  EXPECT_TRUE(fs::exists(boot / "meta.vesk"));

  const fs::path durable = dir_ / "data" / "metastore.vesk";
  ASSERT_TRUE(k->set_metastore_path(durable));
  // Only a successful move removes the boot directory; the failed one above left its file in
  // place.
  EXPECT_FALSE(fs::exists(boot));
  auto store = std::dynamic_pointer_cast<RecoveringMetaStore>(k->metastore());
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->put("/durable", row("/durable", 2)));
  EXPECT_FALSE(LocalMetaStore::open(durable));  // the kernel's store holds the file lock

  // Both this pointer and the kernel keep the store open, so both must go before the file can be
  // opened again.
  store.reset();
  k.reset();
  auto again = LocalMetaStore::open(durable);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->get("/durable").value(), row("/durable", 2));
}

// Saves the variable around each test and restores it afterwards, keeping unset apart from empty,
// so that other tests in the process see what was there before.
class CacheSizeEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("TORVI_VESK_CACHE_MB")) saved_ = v;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TORVI_VESK_CACHE_MB", saved_->c_str(), 1);
    } else {
      ::unsetenv("TORVI_VESK_CACHE_MB");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(CacheSizeEnvTest, ParsesMebibytes) {
  constexpr std::uint64_t kMiB = 1048576;
  // A value counts only if the whole string is a decimal number with an optional plus; anything
  // else falls back to 64 MiB. Zero is a real value, not a fallback. 17592186044416 is 2^44, and
  // times 2^20 that is 2^64, one more than a u64 holds.
  const struct {
    std::optional<std::string> value;
    std::uint64_t bytes;
  } cases[] = {
      {"16", 16 * kMiB},
      {"+16", 16 * kMiB},
      {"0", 0},
      {"-1", 64 * kMiB},
      {"abc", 64 * kMiB},
      {"16MB", 64 * kMiB},
      {"", 64 * kMiB},
      {"+", 64 * kMiB},
      {"-", 64 * kMiB},
      {" 16", 64 * kMiB},
      {"99999999999999999999", 64 * kMiB},  // past u64
      {"17592186044416", 64 * kMiB},        // fits u64, but not once in bytes
      {std::nullopt, 64 * kMiB},
  };
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("TORVI_VESK_CACHE_MB", c.value->c_str(), 1);
    } else {
      ::unsetenv("TORVI_VESK_CACHE_MB");
    }
    // The variable changes between rounds, so this passes only if it is read again on each call.
    EXPECT_EQ(vesk::cache_bytes_from_env(), c.bytes) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace torvi::kernel
