// vesk beside SQLite (WAL, synchronous=FULL), LMDB and RocksDB (sync writes), in one run on a
// disk-backed temporary directory, for each database size: durable single-key commits from 1, 4
// and 16 writer threads (vesk through its group commit, SQLite with a connection per thread,
// RocksDB with its own write grouping, LMDB serialised by its writer lock), 1,000-key random-insert
// transactions, warm random point lookups, 1,000-key forward and backward scans, and the bytes the
// files occupy on disk (allocated blocks, not the apparent length of a sparse file) after loading
// and after deleting half the keys. Every engine gets the same keys and values, and each phase takes
// the engines in turns so that a change in the machine's load hits them alike.
//
// Options: --keys=N[,N...] (database sizes, default 10000,100000,1000000), --writers=N[,N...]
// (default 1,4,16), --dir=PATH (where the temporary directory goes; default $TMPDIR, then
// /var/tmp, then the working directory, skipping memory file systems). Other arguments
// (scripts/bench passes the same ones to every benchmark) are ignored.
#include <lmdb.h>
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vesk/db.h"
#include "vesk/group_commit.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Status = std::expected<void, std::string>;

namespace {

constexpr std::size_t kBatch = 1000;       // keys per insert transaction and per scan
// The durable phase gives each engine two turns of half this time, 0.75 s each. The lookup and
// scan budgets go to interleave instead, which pools them: 1.0 s each for four engines is 4 s
// shared, and a slow engine uses up more of it than a fast one.
constexpr double kDurableSeconds = 1.5;    // time budget of each timed phase, per engine
constexpr double kLookupSeconds = 1.0;
constexpr double kScanSeconds = 0.75;
// kMaxDurable limits one writer thread in one round, so 16 writers over two rounds can commit at
// most 16 * 50,000 * 2 = 1,600,000 keys. The other two caps count the operations of one engine in
// one phase.
constexpr std::size_t kMaxDurable = 50000;  // op caps keep a fast engine from stretching the run
constexpr std::size_t kMaxLookups = 2000000;
constexpr std::size_t kMaxScans = 5000;

std::unexpected<std::string> err(std::string what) { return std::unexpected(std::move(what)); }

// The base class of the four engines: the operations every phase needs, on byte-string keys.
class Engine {
 public:
  // The engines are owned through pointers to this base, so the destructor must be virtual for
  // their handles to be released.
  virtual ~Engine() = default;
  virtual const char* name() const = 0;
  // One durable transaction inserting every pair.
  virtual Status insert(std::span<const std::string> keys, std::span<const std::string> values) = 0;
  // One durable transaction removing every key.
  virtual Status remove(std::span<const std::string> keys) = 0;
  // Lookups and scans happen between these, in one read transaction where the engine has them.
  virtual Status begin_reads() = 0;
  // Has to come before the next insert or remove on the same engine: SQLite refuses a BEGIN inside
  // an open transaction, and LMDB by default allows a thread one transaction at a time.
  virtual Status end_reads() = 0;
  // A missing key is the value false, not an error; the error side is kept for failures of the
  // engine itself.
  virtual std::expected<bool, std::string> get(const std::string& key) = 0;
  // Reads up to n entries from `from` (inclusive) upwards, or downwards when backward.
  virtual std::expected<std::size_t, std::string> scan(const std::string& from, std::size_t n, bool backward) = 0;
  // Gets ready for `n` threads calling insert_one with writer numbers 0..n-1 at the same time.
  virtual Status prepare_writers(std::size_t n) = 0;
  // One durable single-key commit, safe beside other writers' calls.
  virtual Status insert_one(std::size_t writer, const std::string& key, const std::string& value) = 0;
  // run() measures disk_bytes() after this call, so an implementation must keep its directory path
  // when it lets go of its handles.
  virtual Status close() = 0;
  // Bytes of the engine's files on disk: allocated blocks.
  virtual std::uint64_t disk_bytes() const = 0;

  // Read data is summed here so that no read can be optimised away.
  std::uint64_t sink = 0;
};

// Adds up the regular files directly inside `dir` whose names `counted` accepts, without
// descending into subdirectories. A directory that cannot be opened yields an empty iteration and
// so 0.
std::uint64_t bytes_in(const fs::path& dir, const std::function<bool(const std::string&)>& counted) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    // st_blocks counts units of 512 bytes whatever the file system's block size is, so a file with
    // 8 blocks adds 4,096 bytes even if its apparent length is far larger. A file that vanishes
    // between the listing and the stat call, as an engine's background work may cause, is left out
    // and does not end the sum.
    struct stat st{};
    if (e.is_regular_file(ec) && counted(e.path().filename().string()) && ::stat(e.path().c_str(), &st) == 0)
      total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

// ---------------------------------------------------------------------------------------------
class VeskEngine : public Engine {
 public:
  static std::expected<std::unique_ptr<Engine>, std::string> open(const fs::path& dir) {
    fs::create_directories(dir);
    torvi::vesk::DatabaseOptions options;
    // Default settings unless the operator's variable sets the budget.
    if (torvi::vesk::cache_bytes_set_in_env()) options.max_cache_bytes = torvi::vesk::cache_bytes_from_env();
    auto db = torvi::vesk::Database::open(dir / "data.vesk", options);
    if (!db) return err("vesk open: " + db.error().to_string());
    auto e = std::make_unique<VeskEngine>();
    e->dir_ = dir;
    e->db_ = std::move(*db);
    return e;
  }
  const char* name() const override { return "vesk"; }

  Status insert(std::span<const std::string> keys, std::span<const std::string> values) override {
    // Both spans are walked by one index, so `values` must be at least as long as `keys`. The
    // first failed insert leaves the lambda with an error, and write() then returns without
    // calling commit.
    return write([&](torvi::vesk::Table& t) -> Status {
      for (std::size_t i = 0; i < keys.size(); ++i)
        if (auto r = t.insert(torvi::vesk::as_bytes(keys[i]), torvi::vesk::as_bytes(values[i])); !r)
          return err("vesk insert: " + r.error().to_string());
      return {};
    });
  }
  Status remove(std::span<const std::string> keys) override {
    return write([&](torvi::vesk::Table& t) -> Status {
      for (const auto& k : keys)
        if (auto r = t.remove(torvi::vesk::as_bytes(k)); !r) return err("vesk remove: " + r.error().to_string());
      return {};
    });
  }
  Status begin_reads() override {
    // The members are set only once both steps have succeeded, so a failure leaves rx_ and table_
    // as they were. Moving the unique_ptr does not move the transaction object itself, which stays
    // at the address it had when the table was opened.
    auto rx = db_->begin_read();
    if (!rx) return err("vesk begin_read: " + rx.error().to_string());
    auto t = (*rx)->open_table(def_);
    if (!t) return err("vesk open_table: " + t.error().to_string());
    rx_ = std::move(*rx);
    table_.emplace(std::move(*t));
    return {};
  }
  Status end_reads() override {
    // The table goes before the transaction it was opened from. Both resets do nothing when no
    // read is open, which lets close() call this unconditionally.
    table_.reset();
    rx_.reset();
    return {};
  }
  std::expected<bool, std::string> get(const std::string& key) override {
    auto g = table_->get(torvi::vesk::as_bytes(key));
    if (!g) return err("vesk get: " + g.error().to_string());
    // There are two levels here: the outer result tells whether the lookup worked, the inner one
    // whether the key exists.
    if (!*g) return false;
    sink += (*g)->value().size();
    return true;
  }
  std::expected<std::size_t, std::string> scan(const std::string& from, std::size_t n, bool backward) override {
    torvi::vesk::KeyRange r;
    std::vector<std::uint8_t> bound(from.begin(), from.end());
    // A backward scan makes `from` the upper bound and reads from that end with next_back(). The
    // bound must be inclusive, or the scan would begin one entry below `from`. For keys 10, 20, 30
    // and from = 20 it yields 20, then 10.
    if (backward) {
      r.end = std::move(bound);
      r.end_inclusive = true;
    } else {
      r.start = std::move(bound);
    }
    auto range = table_->range(r);
    if (!range) return err("vesk range: " + range.error().to_string());
    std::size_t got = 0;
    while (got < n) {
      auto e = backward ? range->next_back() : range->next();
      if (!e) return err("vesk scan: " + e.error().to_string());
      // An empty inner value means the range has run out, so the count returned may be below n;
      // the caller decides whether that is an error.
      if (!*e) break;
      sink += (*e)->key.value().size() + (*e)->value.value().size();
      ++got;
    }
    return got;
  }
  Status prepare_writers(std::size_t) override {
    // All writers share this one object, since grouping needs their commits to meet in the same
    // place. Later calls with other writer counts find it already there and keep it.
    if (!group_) group_ = std::make_unique<torvi::vesk::GroupCommit>(*db_);
    return {};
  }
  Status insert_one(std::size_t, const std::string& key, const std::string& value) override {
    // The lambda can only answer true or false to the group commit, so the reason for a refusal
    // travels through this local. It is read only after run() has returned.
    std::string why;
    auto r = group_->run([&](torvi::vesk::WriteTransaction& tx) {
      auto t = tx.open_table(def_);
      if (!t) {
        why = t.error().to_string();
        return false;
      }
      auto i = t->insert(torvi::vesk::as_bytes(key), torvi::vesk::as_bytes(value));
      if (!i) why = i.error().to_string();
      return i.has_value();
    });
    // An error in r is the group commit's own failure, while a false value inside it means that
    // the lambda could not open the table or insert the key.
    if (!r) return err("vesk group commit: " + r.error().to_string());
    if (!*r) return err("vesk insert: " + why);
    return {};
  }
  Status close() override {
    // The read table, the read transaction and the group commit all came from the database, so
    // they are released before it is closed. The database is closed explicitly because a
    // destructor could not hand an error back to the caller.
    end_reads();
    group_.reset();
    if (auto r = db_->close(); !r) return err("vesk close: " + r.error().to_string());
    db_.reset();
    return {};
  }
  std::uint64_t disk_bytes() const override {
    return bytes_in(dir_, [](const std::string&) { return true; });
  }

 private:
  Status write(const std::function<Status(torvi::vesk::Table&)>& body) {
    // The inner block ends the table's lifetime before commit() is called. Each early return
    // leaves the function without a commit, so a batch that fails halfway is never reported as
    // written.
    auto tx = db_->begin_write();
    if (!tx) return err("vesk begin_write: " + tx.error().to_string());
    {
      auto t = (*tx)->open_table(def_);
      if (!t) return err("vesk open_table: " + t.error().to_string());
      if (auto r = body(*t); !r) return r;
    }
    if (auto r = (*tx)->commit(); !r) return err("vesk commit: " + r.error().to_string());
    return {};
  }

  fs::path dir_;
  torvi::vesk::TableDefinition def_ = torvi::vesk::TableDefinition::bytes("bench");
  // Declaration order matters: members are destroyed in reverse, so the table, the read
  // transaction and the group commit go before the database they came from. An engine dropped
  // after an error, without close(), depends on this.
  std::unique_ptr<torvi::vesk::Database> db_;
  std::unique_ptr<torvi::vesk::GroupCommit> group_;
  std::unique_ptr<torvi::vesk::ReadTransaction> rx_;
  std::optional<torvi::vesk::ReadOnlyTable> table_;
};

// ---------------------------------------------------------------------------------------------
// A key-value table without rowid, so that SQLite stores it as one B-tree keyed like the others.
class SqliteEngine : public Engine {
 public:
  static std::expected<std::unique_ptr<Engine>, std::string> open(const fs::path& dir) {
    fs::create_directories(dir);
    auto e = std::make_unique<SqliteEngine>();
    e->dir_ = dir;
    // NOMUTEX turns off SQLite's own locking of the connection, so a connection may be used by
    // only one thread at a time. This one serves the main thread, and the writer threads get their
    // own from prepare_writers. Even a failed open can leave a handle behind, which the destructor
    // closes.
    if (sqlite3_open_v2((dir / "data.sqlite").c_str(), &e->db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
      return err("sqlite open: " + e->message());
    // journal_mode answers the mode it ended in; anything but "wal" would measure another setup.
    sqlite3_stmt* mode = nullptr;
    if (sqlite3_prepare_v2(e->db_, "PRAGMA journal_mode=WAL", -1, &mode, nullptr) != SQLITE_OK)
      return err("sqlite journal_mode: " + e->message());
    std::string got;
    // The text belongs to the statement and dies with it, so it is copied into `got` before the
    // finalize below.
    if (sqlite3_step(mode) == SQLITE_ROW) got = reinterpret_cast<const char*>(sqlite3_column_text(mode, 0));
    sqlite3_finalize(mode);
    if (got != "wal") return err("sqlite: journal_mode is \"" + got + "\", not wal");
    // A negative cache_size is in KiB, so -65536 gives 65,536 * 1,024 bytes = 64 MiB. The table
    // has to exist before the statements below are prepared, because SQLite resolves table names
    // while preparing.
    if (auto r = e->exec("PRAGMA synchronous=FULL; PRAGMA cache_size=-65536;"
                         "CREATE TABLE IF NOT EXISTS kv(k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID;");
        !r)
      return std::unexpected(r.error());
    const std::pair<sqlite3_stmt**, const char*> statements[] = {
        {&e->put_, "INSERT OR REPLACE INTO kv(k, v) VALUES(?1, ?2)"},
        {&e->del_, "DELETE FROM kv WHERE k = ?1"},
        {&e->get_, "SELECT v FROM kv WHERE k = ?1"},
        {&e->fwd_, "SELECT k, v FROM kv WHERE k >= ?1 ORDER BY k LIMIT ?2"},
        {&e->bwd_, "SELECT k, v FROM kv WHERE k <= ?1 ORDER BY k DESC LIMIT ?2"},
    };
    for (const auto& [stmt, sql] : statements)
      if (sqlite3_prepare_v2(e->db_, sql, -1, stmt, nullptr) != SQLITE_OK)
        return err(std::string("sqlite prepare \"") + sql + "\": " + e->message());
    return e;
  }
  // Reached after an explicit close() too; that call has cleared db_, so the second one returns at
  // once. After a failed open() this is what releases the handle and the statements prepared so
  // far.
  ~SqliteEngine() override { (void)close(); }
  const char* name() const override { return "sqlite"; }

  Status insert(std::span<const std::string> keys, std::span<const std::string> values) override {
    // The explicit transaction makes 1,000 inserts share one sync. Without it each statement would
    // commit, and sync, by itself.
    const bool txn = keys.size() > 1;  // a single statement is its own durable transaction
    if (txn)
      if (auto r = exec("BEGIN"); !r) return r;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      bind(put_, 1, keys[i]);
      bind(put_, 2, values[i]);
      if (auto r = run(put_); !r) return r;
    }
    return txn ? exec("COMMIT") : Status{};
  }
  Status remove(std::span<const std::string> keys) override {
    if (auto r = exec("BEGIN"); !r) return r;
    for (const auto& k : keys) {
      bind(del_, 1, k);
      if (auto r = run(del_); !r) return r;
    }
    return exec("COMMIT");
  }
  // A plain BEGIN is deferred: SQLite takes its read snapshot at the first SELECT, not here. The
  // later reads then share that snapshot and do not each start a transaction of their own.
  Status begin_reads() override { return exec("BEGIN"); }
  Status end_reads() override { return exec("COMMIT"); }
  std::expected<bool, std::string> get(const std::string& key) override {
    bind(get_, 1, key);
    int rc = sqlite3_step(get_);
    bool found = rc == SQLITE_ROW;
    if (found) sink += static_cast<std::uint64_t>(sqlite3_column_bytes(get_, 0));
    else if (rc != SQLITE_DONE) return err("sqlite get: " + message());
    // The statement is reset after each lookup because SQLite rejects a new bind on a statement
    // that has been stepped and not reset.
    sqlite3_reset(get_);
    return found;
  }
  std::expected<std::size_t, std::string> scan(const std::string& from, std::size_t n, bool backward) override {
    sqlite3_stmt* s = backward ? bwd_ : fwd_;
    bind(s, 1, from);
    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(n));
    std::size_t got = 0;
    int rc;
    // LIMIT ends the loop with SQLITE_DONE after at most n rows, so every other final code is a
    // failure. The code is kept in rc because the statement is reset before it is examined.
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      sink += static_cast<std::uint64_t>(sqlite3_column_bytes(s, 0) + sqlite3_column_bytes(s, 1));
      ++got;
    }
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) return err("sqlite scan: " + message());
    return got;
  }
  // One connection per writer thread, as separate processes or threads would use it.
  Status prepare_writers(std::size_t n) override {
    // Grows the list to n and never shrinks it: with the default counts 1, 4 and 16 the calls add
    // 1, 3 and 12 connections, and the second round of each count adds none. It must finish before
    // the threads start, since they index writers_ without a lock.
    while (writers_.size() < n) {
      Writer w;
      if (sqlite3_open_v2((dir_ / "data.sqlite").c_str(), &w.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
          SQLITE_OK) {
        sqlite3_close(w.db);
        return err("sqlite open writer");
      }
      // SQLite admits one writer at a time. With this timeout a connection that finds the lock
      // taken keeps retrying for up to 60,000 ms; without it the step would fail at once with
      // SQLITE_BUSY.
      sqlite3_busy_timeout(w.db, 60000);
      char* msg = nullptr;
      if (sqlite3_exec(w.db, "PRAGMA synchronous=FULL", nullptr, nullptr, &msg) != SQLITE_OK ||
          sqlite3_prepare_v2(w.db, "INSERT OR REPLACE INTO kv(k, v) VALUES(?1, ?2)", -1, &w.put, nullptr) != SQLITE_OK) {
        sqlite3_free(msg);
        sqlite3_close(w.db);
        return err("sqlite writer set-up");
      }
      writers_.push_back(w);
    }
    return {};
  }
  Status insert_one(std::size_t writer, const std::string& key, const std::string& value) override {
    // Each thread must pass its own writer number: the connection and its statement are not
    // locked, and two threads on one entry would overwrite each other's bindings.
    Writer& w = writers_[writer];
    bind(w.put, 1, key);
    bind(w.put, 2, value);
    // No transaction is open on this connection, so the statement commits by itself, and
    // SQLITE_DONE means that the commit has taken place.
    int rc = sqlite3_step(w.put);
    sqlite3_reset(w.put);
    if (rc != SQLITE_DONE) return err(std::string("sqlite writer step: ") + sqlite3_errmsg(w.db));
    return {};
  }
  Status close() override {
    if (!db_) return {};
    // sqlite3_close answers SQLITE_BUSY while a connection still has unfinalized statements, so
    // statements go first. The writers are closed before db_, which leaves it as the last
    // connection; SQLite then folds the write-ahead log into the database and removes it, and that
    // decides the size measured after closing.
    for (auto& w : writers_) {
      sqlite3_finalize(w.put);
      sqlite3_close(w.db);
    }
    writers_.clear();
    // Finalizing a null statement does nothing, so this also serves an engine whose open() stopped
    // before all five were prepared.
    for (auto* s : {put_, del_, get_, fwd_, bwd_}) sqlite3_finalize(s);
    put_ = del_ = get_ = fwd_ = bwd_ = nullptr;
    int rc = sqlite3_close(db_);
    db_ = nullptr;
    if (rc != SQLITE_OK) return err("sqlite close failed: " + std::to_string(rc));
    return {};
  }
  std::uint64_t disk_bytes() const override {
    return bytes_in(dir_, [](const std::string&) { return true; });
  }

 private:
  std::string message() const { return db_ ? sqlite3_errmsg(db_) : "out of memory"; }
  Status exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      // The text SQLite allocated is copied before it is freed; when there is none, the
      // connection's last message takes its place.
      std::string m = msg ? msg : message();
      sqlite3_free(msg);
      return err(std::string("sqlite \"") + sql + "\": " + m);
    }
    return {};
  }
  static void bind(sqlite3_stmt* s, int i, const std::string& b) {
    // SQLITE_STATIC makes SQLite keep the pointer without copying the bytes, so the string must
    // stay alive and unchanged until the statement has been stepped. The callers bind again before
    // every step, so an old pointer left after a reset is not read.
    sqlite3_bind_blob(s, i, b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
  }
  Status run(sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) return err(std::string("sqlite step: ") + message());
    return {};
  }

  struct Writer {
    sqlite3* db = nullptr;
    sqlite3_stmt* put = nullptr;
  };
  std::vector<Writer> writers_;
  fs::path dir_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt *put_ = nullptr, *del_ = nullptr, *get_ = nullptr, *fwd_ = nullptr, *bwd_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Default environment flags: every commit is synced.
class LmdbEngine : public Engine {
 public:
  static std::expected<std::unique_ptr<Engine>, std::string> open(const fs::path& dir) {
    fs::create_directories(dir);
    auto e = std::make_unique<LmdbEngine>();
    e->dir_ = dir;
    if (int rc = mdb_env_create(&e->env_); rc) return err(std::string("lmdb env: ") + mdb_strerror(rc));
    // The map size is the most the database may grow to, here 16 * 2^30 bytes = 16 GiB; a write
    // that needs more fails with MDB_MAP_FULL. It has to be set before data is written, and the
    // data file does not take up that much disk because of it.
    if (int rc = mdb_env_set_mapsize(e->env_, std::size_t{16} << 30); rc)
      return err(std::string("lmdb mapsize: ") + mdb_strerror(rc));
    if (int rc = mdb_env_open(e->env_, dir.c_str(), 0, 0600); rc)
      return err(std::string("lmdb open: ") + mdb_strerror(rc));
    // A database handle opened inside a transaction becomes usable by later ones only when that
    // transaction commits, hence the commit of an otherwise empty transaction. The null name
    // selects the unnamed main database, which needs no mdb_env_set_maxdbs.
    MDB_txn* txn = nullptr;
    if (int rc = mdb_txn_begin(e->env_, nullptr, 0, &txn); rc) return err(std::string("lmdb txn: ") + mdb_strerror(rc));
    if (int rc = mdb_dbi_open(txn, nullptr, 0, &e->dbi_); rc) {
      mdb_txn_abort(txn);
      return err(std::string("lmdb dbi: ") + mdb_strerror(rc));
    }
    if (int rc = mdb_txn_commit(txn); rc) return err(std::string("lmdb commit: ") + mdb_strerror(rc));
    return e;
  }
  ~LmdbEngine() override { (void)close(); }
  const char* name() const override { return "lmdb"; }

  Status insert(std::span<const std::string> keys, std::span<const std::string> values) override {
    return write([&](MDB_txn* txn) -> int {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        MDB_val k = val(keys[i]), v = val(values[i]);
        if (int rc = mdb_put(txn, dbi_, &k, &v, 0); rc) return rc;
      }
      return 0;
    });
  }
  Status remove(std::span<const std::string> keys) override {
    return write([&](MDB_txn* txn) -> int {
      for (const auto& key : keys) {
        MDB_val k = val(key);
        // A key that is already absent counts as removed; every other code makes write() abort the
        // whole batch.
        if (int rc = mdb_del(txn, dbi_, &k, nullptr); rc && rc != MDB_NOTFOUND) return rc;
      }
      return 0;
    });
  }
  Status begin_reads() override {
    if (int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &rtxn_); rc) return err(std::string("lmdb read: ") + mdb_strerror(rc));
    if (int rc = mdb_cursor_open(rtxn_, dbi_, &cursor_); rc) return err(std::string("lmdb cursor: ") + mdb_strerror(rc));
    return {};
  }
  Status end_reads() override {
    // LMDB does not close the cursors of a read-only transaction when the transaction ends, so the
    // cursor is closed by hand. The null checks and the clearing let close() and the destructor
    // come through here again without closing anything twice.
    if (cursor_) mdb_cursor_close(cursor_);
    if (rtxn_) mdb_txn_abort(rtxn_);
    cursor_ = nullptr;
    rtxn_ = nullptr;
    return {};
  }
  std::expected<bool, std::string> get(const std::string& key) override {
    MDB_val k = val(key), v;
    int rc = mdb_get(rtxn_, dbi_, &k, &v);
    if (rc == MDB_NOTFOUND) return false;
    if (rc) return err(std::string("lmdb get: ") + mdb_strerror(rc));
    sink += v.mv_size;
    return true;
  }
  std::expected<std::size_t, std::string> scan(const std::string& from, std::size_t n, bool backward) override {
    MDB_val k = val(from), v;
    int rc = mdb_cursor_get(cursor_, &k, &v, MDB_SET_RANGE);  // first key >= from
    // SET_RANGE lands on the first key at or above `from`, while a backward scan needs the last
    // one at or below it. With keys 10, 20, 30: from = 20 stays on 20, from = 25 lands on 30 and
    // steps back to 20, and from = 35 finds nothing and starts at the last key, 30.
    if (backward) {
      if (rc == MDB_NOTFOUND) rc = mdb_cursor_get(cursor_, &k, &v, MDB_LAST);
      else if (rc == 0 && std::string_view(static_cast<const char*>(k.mv_data), k.mv_size) != from)
        rc = mdb_cursor_get(cursor_, &k, &v, MDB_PREV);
    }
    std::size_t got = 0;
    // The cursor moves once more after the n-th entry, but that entry is not counted. Running off
    // either end gives MDB_NOTFOUND, which stops the loop and is not treated as an error.
    while (rc == 0 && got < n) {
      sink += k.mv_size + v.mv_size;
      ++got;
      rc = mdb_cursor_get(cursor_, &k, &v, backward ? MDB_PREV : MDB_NEXT);
    }
    if (rc && rc != MDB_NOTFOUND) return err(std::string("lmdb scan: ") + mdb_strerror(rc));
    return got;
  }
  Status prepare_writers(std::size_t) override { return {}; }
  Status insert_one(std::size_t, const std::string& key, const std::string& value) override {
    // Each thread begins and commits its own transaction, as LMDB ties a write transaction to the
    // thread that began it. mdb_txn_begin waits while another writer is active, so concurrent
    // calls queue up here.
    return write([&](MDB_txn* txn) -> int {
      MDB_val k = val(key), v = val(value);
      return mdb_put(txn, dbi_, &k, &v, 0);
    });
  }
  Status close() override {
    end_reads();
    if (env_) mdb_env_close(env_);
    env_ = nullptr;
    return {};
  }
  std::uint64_t disk_bytes() const override {
    return bytes_in(dir_, [](const std::string&) { return true; });
  }

 private:
  // The result only points into the string, so the string must outlive the LMDB call. The
  // const_cast is there because MDB_val has a non-const pointer; LMDB does not write through it
  // for keys and values passed in.
  static MDB_val val(const std::string& s) { return {s.size(), const_cast<char*>(s.data())}; }
  Status write(const std::function<int(MDB_txn*)>& body) {
    MDB_txn* txn = nullptr;
    if (int rc = mdb_txn_begin(env_, nullptr, 0, &txn); rc) return err(std::string("lmdb txn: ") + mdb_strerror(rc));
    // The abort releases the writer lock; without it the next writer would wait forever in
    // mdb_txn_begin.
    if (int rc = body(txn); rc) {
      mdb_txn_abort(txn);
      return err(std::string("lmdb write: ") + mdb_strerror(rc));
    }
    // mdb_txn_commit frees the transaction even when it fails, so there must be no abort after it.
    if (int rc = mdb_txn_commit(txn); rc) return err(std::string("lmdb commit: ") + mdb_strerror(rc));
    return {};
  }

  fs::path dir_;
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
  MDB_txn* rtxn_ = nullptr;
  MDB_cursor* cursor_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Default options but a 64 MiB block cache (the budget vesk and SQLite get) and synced writes.
class RocksEngine : public Engine {
 public:
  static std::expected<std::unique_ptr<Engine>, std::string> open(const fs::path& dir) {
    // Unlike the other engines, this one does not call create_directories: create_if_missing lets
    // RocksDB make its own directory. The parent is there already, because the vesk engine is
    // opened first and creates it.
    auto e = std::make_unique<RocksEngine>();
    e->dir_ = dir;
    rocksdb::Options options;
    options.create_if_missing = true;
    rocksdb::BlockBasedTableOptions table;
    table.block_cache = rocksdb::NewLRUCache(64 << 20);
    options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
    rocksdb::DB* db = nullptr;
    auto s = rocksdb::DB::Open(options, dir.string(), &db);
    if (!s.ok()) return err("rocksdb open: " + s.ToString());
    e->db_.reset(db);
    // insert, remove and insert_one all write with these options, so this flag alone makes each of
    // them wait for the log to be synced.
    e->sync_.sync = true;
    return e;
  }
  ~RocksEngine() override { (void)close(); }
  const char* name() const override { return "rocksdb"; }

  Status insert(std::span<const std::string> keys, std::span<const std::string> values) override {
    // RocksDB applies a batch atomically, so one synced Write makes all its keys durable together,
    // the counterpart of a transaction in the other engines.
    rocksdb::WriteBatch batch;
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (auto s = batch.Put(keys[i], values[i]); !s.ok()) return err("rocksdb put: " + s.ToString());
    return commit(batch);
  }
  Status remove(std::span<const std::string> keys) override {
    rocksdb::WriteBatch batch;
    for (const auto& k : keys)
      if (auto s = batch.Delete(k); !s.ok()) return err("rocksdb delete: " + s.ToString());
    return commit(batch);
  }
  Status begin_reads() override { return {}; }
  Status end_reads() override { return {}; }
  std::expected<bool, std::string> get(const std::string& key) override {
    rocksdb::PinnableSlice v;
    auto s = db_->Get(rocksdb::ReadOptions(), db_->DefaultColumnFamily(), key, &v);
    if (s.IsNotFound()) return false;
    if (!s.ok()) return err("rocksdb get: " + s.ToString());
    sink += v.size();
    return true;
  }
  std::expected<std::size_t, std::string> scan(const std::string& from, std::size_t n, bool backward) override {
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
    // SeekForPrev stops at the last key at or below `from`, and Seek at the first at or above it,
    // so both directions include `from` when it exists.
    if (backward) it->SeekForPrev(from);
    else it->Seek(from);
    std::size_t got = 0;
    for (; it->Valid() && got < n; ++got) {
      sink += it->key().size() + it->value().size();
      if (backward) it->Prev();
      else it->Next();
    }
    // Valid() turns false at the end of the data and also on a read error; only status() tells the
    // two apart.
    if (!it->status().ok()) return err("rocksdb scan: " + it->status().ToString());
    return got;
  }
  Status prepare_writers(std::size_t) override { return {}; }
  Status insert_one(std::size_t, const std::string& key, const std::string& value) override {
    if (auto s = db_->Put(sync_, key, value); !s.ok()) return err("rocksdb put: " + s.ToString());
    return {};
  }
  Status close() override {
    // The destructor calls this again after an explicit close, so an engine that is already
    // closed, or never opened, must return here.
    if (!db_) return {};
    auto s = db_->Close();
    db_.reset();
    if (!s.ok()) return err("rocksdb close: " + s.ToString());
    return {};
  }
  // The text diagnostic logs (LOG, LOG.old.*) are not part of the database.
  std::uint64_t disk_bytes() const override {
    return bytes_in(dir_, [](const std::string& n) { return n != "LOG" && !n.starts_with("LOG.old"); });
  }

 private:
  Status commit(rocksdb::WriteBatch& batch) {
    if (auto s = db_->Write(sync_, &batch); !s.ok()) return err("rocksdb write: " + s.ToString());
    return {};
  }

  fs::path dir_;
  std::unique_ptr<rocksdb::DB> db_;
  rocksdb::WriteOptions sync_;
};

// ---------------------------------------------------------------------------------------------
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// `seconds` adds up only the slices in which this engine ran, not the time it waited for the
// others, so rate() can be compared between engines.
struct Timed {
  std::size_t ops = 0;
  double seconds = 0;
  double rate() const { return seconds > 0 ? static_cast<double>(ops) / seconds : 0; }
};

// Runs op(engine, i) for every engine in turns of `slice` ops, so that a burst of load from the
// rest of the machine falls on all engines alike instead of on whichever ran then. Stops once the
// engines together spent budget_each times their number of seconds, or each ran max_ops.
std::expected<std::vector<Timed>, std::string> interleave(std::size_t engines, double budget_each, std::size_t max_ops,
                                                          std::size_t slice,
                                                          const std::function<Status(std::size_t, std::size_t)>& op) {
  // The engines take equal slices in fixed order and the budget is tested only between full
  // rounds. All engines therefore end with the same number of operations, and the phase may
  // overrun the budget by up to one round. With a budget of 4 s and rounds of 1.5 s it stops after
  // the third, at 4.5 s.
  std::vector<Timed> t(engines);
  const double budget = budget_each * static_cast<double>(engines);
  double spent = 0;
  bool more = true;
  while (more && spent < budget) {
    more = false;
    for (std::size_t e = 0; e < engines; ++e) {
      // The last slice is cut to the cap: with max_ops = 50, slice = 20 and 40 done, end is 50 and
      // the turn runs 10 operations.
      const std::size_t end = std::min(max_ops, t[e].ops + slice);
      if (t[e].ops >= end) continue;
      auto start = Clock::now();
      for (; t[e].ops < end; ++t[e].ops)
        if (auto r = op(e, t[e].ops); !r) return std::unexpected(r.error());
      const double took = seconds_since(start);
      t[e].seconds += took;
      spent += took;
      more = more || t[e].ops < max_ops;
    }
  }
  return t;
}

bool on_memory_fs(const fs::path& p) {
  struct statfs s{};
  // A file system that cannot be examined is treated as a memory one, so make_work_dir passes over
  // it and does not risk measuring syncs that reach no disk.
  if (::statfs(p.c_str(), &s) != 0) return true;
  constexpr long kTmpfs = 0x01021994, kRamfs = static_cast<long>(0x858458f6);
  return static_cast<long>(s.f_type) == kTmpfs || static_cast<long>(s.f_type) == kRamfs;
}

// A fresh directory on a disk-backed file system, or an error when none of the candidates is.
std::expected<fs::path, std::string> make_work_dir(const std::string& wanted) {
  std::vector<fs::path> candidates;
  // A directory named by the user is the only candidate; if it is unsuitable the result is an
  // error, not a silent move to another disk.
  if (!wanted.empty()) candidates.emplace_back(wanted);
  else {
    if (const char* t = std::getenv("TMPDIR"); t && *t) candidates.emplace_back(t);
    candidates.emplace_back("/var/tmp");
    candidates.emplace_back(fs::current_path());
  }
  for (const auto& base : candidates) {
    std::error_code ec;
    if (!fs::is_directory(base, ec) || on_memory_fs(base)) continue;
    // mkdtemp replaces the X characters in place with a unique suffix and creates the directory,
    // so `tmpl` holds the real path afterwards. A base that is not writable fails here and the
    // next candidate is tried.
    std::string tmpl = (base / "vesk-compare-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) return fs::path(tmpl);
  }
  return err("no writable disk-backed directory (tmpfs and ramfs are refused); give one with --dir=PATH");
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  if (!(f >> a >> b >> c)) return "unknown";
  return a + " " + b + " " + c;
}

std::string key_of(std::uint64_t k) {
  char buf[24];
  // Zero padding to 16 digits makes byte order equal numeric order: 255 becomes "00000000000000ff"
  // and sorts after 16, "0000000000000010". The buffer needs 17 bytes with the terminator.
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(k));
  return buf;
}

struct Row {
  std::string metric;
  std::vector<double> values;  // one per engine, vesk first
  bool lower_is_better = false;
};

void print_table(const std::vector<Row>& rows, const std::vector<std::unique_ptr<Engine>>& engines) {
  std::printf("\n%-36s", "");
  for (const auto& e : engines) std::printf(" %13s", e->name());
  for (std::size_t i = 1; i < engines.size(); ++i) std::printf("  %12s", ("vesk/" + std::string(engines[i]->name())).c_str());
  std::printf("\n");
  for (const auto& r : rows) {
    std::printf("%-36s", r.metric.c_str());
    for (double v : r.values) std::printf(" %13.0f", v);
    // Column i shows vesk's figure over that engine's: 3,000 against 2,000 prints 1.500. A peer
    // without a figure prints 0.000 in place of a division by zero.
    for (std::size_t i = 1; i < r.values.size(); ++i) std::printf("  %12.3f", r.values[i] > 0 ? r.values[0] / r.values[i] : 0.0);
    std::printf("%s\n", r.lower_is_better ? "  (lower is better)" : "");
  }
}

// The row of that metric, added when missing.
Row& row_of(std::vector<Row>& rows, const std::string& metric, std::size_t engines, bool lower_is_better = false) {
  for (auto& r : rows)
    if (r.metric == metric) return r;
  // Adding a row may move the vector's storage, so a reference returned earlier must not be used
  // after a call that adds a new metric.
  rows.push_back({metric, std::vector<double>(engines, 0.0), lower_is_better});
  return rows.back();
}

// Returning nullopt lets run() print a message and leave with `return fail(...)` in one statement;
// main ignores the value and picks its own exit code.
std::nullopt_t fail(const std::string& what) {
  std::fprintf(stderr, "vesk_compare: %s\n", what.c_str());
  return std::nullopt;
}

// "a,b,c" as numbers within [lo, hi]; empty on anything else.
std::vector<std::size_t> parse_list(std::string_view text, std::size_t lo, std::size_t hi) {
  std::vector<std::size_t> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string part(text.substr(0, comma));
    char* end = nullptr;
    unsigned long long v = std::strtoull(part.c_str(), &end, 10);
    // One bad item empties the whole list, so "1,,4", "1,4x" and "1,999" with hi = 256 all give an
    // empty result. A number too large for strtoull comes back as the largest value and fails the
    // range test as well.
    if (part.empty() || !end || *end || v < lo || v > hi) return {};
    out.push_back(static_cast<std::size_t>(v));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

struct Ratios {
  double commit_1 = 0, commit_many = 0, lookup = 0, forward = 0, backward_vs_forward = 0;
};

std::optional<Ratios> run(const fs::path& dir, std::size_t n_keys, const std::vector<std::size_t>& writers) {
  // The same random keys and incompressible values for every engine.
  std::mt19937_64 rng(20261214);
  std::vector<std::string> keys, values;
  keys.reserve(n_keys);
  values.reserve(n_keys);
  for (std::size_t i = 0; i < n_keys; ++i) {
    keys.push_back(key_of(rng()));
    std::string v(100, '\0');
    for (auto& c : v) c = static_cast<char>(rng());
    values.push_back(std::move(v));
  }
  // The loading order stays random in `keys`, while the scans need to know how many keys lie on
  // either side of a start, which only the sorted copy tells.
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());

  using Opener = std::expected<std::unique_ptr<Engine>, std::string> (*)(const fs::path&);
  // The order is part of the contract: print_table takes index 0 as vesk, and the goals at the end
  // use 1 for SQLite, 2 for LMDB and 3 for RocksDB.
  const std::pair<const char*, Opener> openers[] = {
      {"vesk", &VeskEngine::open}, {"sqlite", &SqliteEngine::open}, {"lmdb", &LmdbEngine::open}, {"rocksdb", &RocksEngine::open}};
  std::vector<std::unique_ptr<Engine>> engines;
  for (const auto& [name, open] : openers) {
    auto e = open(dir / name);
    if (!e) return fail(e.error());
    engines.push_back(std::move(*e));
  }
  std::vector<Row> rows;

  // 1,000-key random-insert transactions, each synced.
  const std::size_t n = engines.size();
  // Rounded up so that a rest gets its own batch: 2,500 keys make (2,500 + 999) / 1,000 = 3
  // batches, the last with 500 keys. The huge time budget below means the batch count ends the
  // phase, so every engine holds all keys before the next one.
  const std::size_t batches = (n_keys + kBatch - 1) / kBatch;
  auto load = interleave(n, 1e9, batches, 1, [&](std::size_t e, std::size_t b) {
    std::size_t from = b * kBatch, count = std::min(kBatch, n_keys - from);
    return engines[e]->insert(std::span(keys).subspan(from, count), std::span(values).subspan(from, count));
  });
  if (!load) return fail(load.error());
  for (std::size_t e = 0; e < n; ++e) row_of(rows, "1,000-key insert transactions/s", n).values[e] = (*load)[e].rate();

  // Durable single-key commits beside the loaded keys, from `w` writer threads at once: each
  // engine in turn, twice in opposite orders.
  std::vector<std::vector<std::string>> durable_written(n);
  std::vector<double> one_writer(n), many_writers(n);
  for (std::size_t w : writers) {
    std::vector<double> ops(n, 0), secs(n, 0);
    for (int round = 0; round < 2; ++round) {
      for (std::size_t k = 0; k < n; ++k) {
        // Round 0 visits the engines as 0, 1, 2, 3 and round 1 as 3, 2, 1, 0, so a steady drift in
        // the machine's load does not favour a fixed place in the order.
        const std::size_t e = round == 0 ? k : n - 1 - k;
        if (auto r = engines[e]->prepare_writers(w); !r) return fail(r.error());
        std::atomic<bool> stop{false};
        std::mutex mu;
        std::string error;
        // One list per thread lets the writers record their keys without a lock; only `error` is
        // shared text and needs the mutex.
        std::vector<std::vector<std::string>> written(w);
        std::atomic<std::size_t> finished{0};
        const auto start = Clock::now();
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < w; ++t) {
          threads.emplace_back([&, t] {
            for (std::size_t i = 0; !stop.load(std::memory_order_relaxed) && i < kMaxDurable; ++i) {
              // The key carries the writer count, round, thread and index, so threads and rounds
              // do not overwrite each other's entries and each commit adds a new one.
              std::string key = "durable-" + std::to_string(w) + "-" + std::to_string(round) + "-" +
                                std::to_string(t) + "-" + std::to_string(i);
              if (auto r = engines[e]->insert_one(t, key, values[i % n_keys]); !r) {
                std::lock_guard l(mu);
                error = r.error();
                stop = true;
                return;
              }
              // Recorded only after the commit succeeded, so the delete phase later removes
              // exactly the keys this engine holds.
              written[t].push_back(std::move(key));
            }
            ++finished;
          });
        }
        // Wakes every 5 ms until the half budget is over, a writer has failed, or all writers have
        // reached their operation cap.
        while (seconds_since(start) < kDurableSeconds / 2 && !stop.load() && finished.load() < w)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop = true;
        // The joins come before `error` and `written` are read, which makes those reads free of
        // races. The clock is read after them as well, so commits still under way when `stop` was
        // set count together with the time they took.
        for (auto& th : threads) th.join();
        if (!error.empty()) return fail(error);
        secs[e] += seconds_since(start);
        for (auto& list : written) {
          ops[e] += static_cast<double>(list.size());
          for (auto& k : list) durable_written[e].push_back(std::move(k));
        }
      }
    }
    auto& r = row_of(rows, "durable 1-key commits/s, " + std::to_string(w) + " writer" + (w == 1 ? "" : "s"), n);
    for (std::size_t e = 0; e < n; ++e) r.values[e] = secs[e] > 0 ? ops[e] / secs[e] : 0;
    if (w == 1) one_writer = r.values;
    if (w == writers.back()) many_writers = r.values;
  }

  // Reads, each engine warmed by one lookup of every key first.
  for (auto& g : engines) {
    if (auto r = g->begin_reads(); !r) return fail(r.error());
    // Besides filling the caches this checks the load: every key must be found in every engine, so
    // the timed lookups below need not check for misses.
    for (const auto& k : keys) {
      auto f = g->get(k);
      if (!f) return fail(f.error());
      if (!*f) return fail(std::string(g->name()) + ": a loaded key is missing");
    }
  }
  // Every engine has its own generator with the same seed, so the i-th lookup asks each engine for
  // the same key.
  std::vector<std::mt19937_64> pick(n, std::mt19937_64(7));
  auto lookups = interleave(n, kLookupSeconds, kMaxLookups, 20000, [&](std::size_t e, std::size_t) -> Status {
    auto f = engines[e]->get(keys[pick[e]() % n_keys]);
    if (!f) return std::unexpected(f.error());
    return {};
  });
  if (!lookups) return fail(lookups.error());
  for (std::size_t e = 0; e < n; ++e) row_of(rows, "warm random point lookups/s", n).values[e] = (*lookups)[e].rate();
  // The number of starts that leave a full scan: 10,000 keys give 9,001. Forward starts are 0 to
  // 9,000, and backward ones are shifted by 999 to 999 to 9,999. The subtraction needs n_keys of
  // at least kBatch, which main's lower limit of 2,000 ensures. The durable keys can only add
  // entries beyond a start.
  const std::size_t scan_room = n_keys - kBatch + 1;
  for (bool backward : {false, true}) {
    std::vector<std::mt19937_64> start(n, std::mt19937_64(11));
    auto scans = interleave(n, kScanSeconds, kMaxScans, 20, [&](std::size_t e, std::size_t) -> Status {
      // Start where a full 1,000 entries follow in the scan's direction.
      std::size_t at = start[e]() % scan_room + (backward ? kBatch - 1 : 0);
      auto got = engines[e]->scan(sorted[at], kBatch, backward);
      if (!got) return std::unexpected(got.error());
      if (*got != kBatch)
        return std::unexpected(std::string(engines[e]->name()) + ": a scan returned " + std::to_string(*got) + " entries");
      return {};
    });
    if (!scans) return fail(scans.error());
    auto& r = row_of(rows, backward ? "1,000-key backward scans/s" : "1,000-key forward scans/s", n);
    for (std::size_t e = 0; e < n; ++e) r.values[e] = (*scans)[e].rate();
  }
  // Ended for all engines before the deletes: the same connections and threads write next, and an
  // open read snapshot would keep old pages from being reused.
  for (auto& g : engines)
    if (auto r = g->end_reads(); !r) return fail(r.error());

  // Live files (write-ahead logs included) before the deletes, for comparison with the figure after.
  auto& loaded = row_of(rows, "bytes on disk after loading (open)", n, true);
  for (std::size_t e = 0; e < n; ++e) loaded.values[e] = static_cast<double>(engines[e]->disk_bytes());

  // Delete every second loaded key (and the durable-commit keys, so that every engine ends with
  // the same entries) in 1,000-key transactions, close, and measure what stays on disk.
  std::vector<double> size(n);  // closed
  std::vector<std::string> doomed;
  // `keys` is in random order, so taking every second one spreads the deletions over the whole key
  // range and does not empty one end of it.
  for (std::size_t i = 0; i < n_keys; i += 2) doomed.push_back(keys[i]);
  for (std::size_t e = 0; e < engines.size(); ++e) {
    for (std::size_t from = 0; from < doomed.size(); from += kBatch)
      if (auto r = engines[e]->remove(std::span(doomed).subspan(from, std::min(kBatch, doomed.size() - from))); !r)
        return fail(r.error());
    for (std::size_t from = 0; from < durable_written[e].size(); from += kBatch)
      if (auto r = engines[e]->remove(std::span(durable_written[e]).subspan(
              from, std::min(kBatch, durable_written[e].size() - from)));
          !r)
        return fail(r.error());
    // Measured only after closing, because an engine may still shrink or remove its logs while it
    // closes.
    if (auto r = engines[e]->close(); !r) return fail(r.error());
    size[e] = static_cast<double>(engines[e]->disk_bytes());
  }

  row_of(rows, "bytes on disk after deleting half", n, true).values = size;
  std::uint64_t sink = 0;
  for (const auto& e : engines) sink += e->sink;
  print_table(rows, engines);
  std::printf("(ratios are vesk divided by the peer; read checksum %llu)\n", static_cast<unsigned long long>(sink % 1000));

  // A missing or zero figure for the peer gives 0.0, which every goal below reports as not met.
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  Ratios out;
  out.commit_1 = ratio(one_writer[0], one_writer[1]);
  out.commit_many = ratio(many_writers[0], many_writers[3]);
  out.lookup = ratio((*lookups)[0].rate(), (*lookups)[2].rate());
  // Both rows exist by now, so neither call adds one and the two references stay valid together.
  const auto& fwd = row_of(rows, "1,000-key forward scans/s", n).values;
  const auto& bwd = row_of(rows, "1,000-key backward scans/s", n).values;
  out.forward = ratio(fwd[0], fwd[2]);
  out.backward_vs_forward = ratio(bwd[0], fwd[0]);
  std::printf("goal: durable commits, %zu writer, at least SQLite's:    vesk/sqlite  = %.3f  %s\n", writers.front(),
              out.commit_1, out.commit_1 >= 1.0 ? "met" : "NOT met");
  std::printf("goal: durable commits, %zu writers, at least RocksDB's:  vesk/rocksdb = %.3f  %s\n", writers.back(),
              out.commit_many, out.commit_many >= 1.0 ? "met" : "NOT met");
  std::printf("goal: warm lookups at least 0.6 of LMDB's:            vesk/lmdb    = %.3f  %s\n", out.lookup,
              out.lookup >= 0.6 ? "met" : "NOT met");
  std::printf("goal: forward scans at least 0.5 of LMDB's:           vesk/lmdb    = %.3f  %s\n", out.forward,
              out.forward >= 0.5 ? "met" : "NOT met");
  std::printf("goal: backward scans at least 0.9 of vesk's forward:  backward/fwd = %.3f  %s\n",
              out.backward_vs_forward, out.backward_vs_forward >= 0.9 ? "met" : "NOT met");
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes = {10000, 100000, 1000000};
  std::vector<std::size_t> writers = {1, 4, 16};
  std::string dir_arg;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--keys=")) {
      // The lower limit of two batches guarantees that there is a full 1,000-entry scan to start
      // and that more than one insert transaction is timed.
      sizes = parse_list(a.substr(7), 2 * kBatch, 10000000);
      if (sizes.empty()) {
        fail("--keys wants numbers from 2000 to 10000000, comma-separated");
        return 2;
      }
    } else if (a.starts_with("--writers=")) {
      writers = parse_list(a.substr(10), 1, 256);
      if (writers.empty()) {
        fail("--writers wants numbers from 1 to 256, comma-separated");
        return 2;
      }
    } else if (a.starts_with("--dir=")) {
      dir_arg = std::string(a.substr(6));
    }
  }
  auto dir = make_work_dir(dir_arg);
  if (!dir) {
    fail(dir.error());
    return 1;
  }
  std::printf("vesk_compare: random 16-byte keys, 100-byte values, in %s; load average %s\n", dir->c_str(),
              load_average().c_str());
  // atof stops at the first space and so compares only the first of the three averages. The text
  // "unknown" converts to 0 and prints no note.
  if (std::atof(load_average().c_str()) > static_cast<double>(std::thread::hardware_concurrency()))
    std::printf("note: the load average exceeds the %u cores; expect the figures to vary between runs\n",
                std::thread::hardware_concurrency());
  std::printf("sqlite: WAL, synchronous=FULL, 64 MiB cache; lmdb: synced commits; rocksdb: sync writes, 64 MiB block cache\n");
  std::fflush(stdout);
  int rc = 0;
  for (std::size_t keys : sizes) {
    std::printf("\n== %zu keys ==", keys);
    std::fflush(stdout);
    // Only an engine or set-up failure gives exit code 1 and skips the remaining sizes; a goal
    // that is not met is printed but leaves the code at 0. Each size has its own subdirectory, so
    // it starts from empty databases.
    if (!run(*dir / ("keys-" + std::to_string(keys)), keys, writers)) {
      rc = 1;
      break;
    }
    std::fflush(stdout);
  }
  std::error_code ec;
  // Runs after a failed size too, as the loop is left with break. The error code overload keeps a
  // failed clean-up from throwing or changing the exit code.
  fs::remove_all(*dir, ec);
  return rc;
}
