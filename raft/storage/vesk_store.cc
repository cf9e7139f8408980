/*
 * Keeps named trees of byte keys and values in a vesk database, one table per tree name, and turns
 * vesk failures into a StorageError. A store opens or creates the database and hands out tree
 * handles on it. Reads each open a fresh read transaction, while set and remove each commit a
 * write transaction of their own. A batch queues its operations and applies them in a single
 * transaction. Rows are copied out as byte strings, so results do not depend on a transaction
 * staying open. A write that fails on the way returns without reaching its commit.
 */
#include "raft/storage/vesk_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

#include "vesk/db.h"
#include "vesk/transactions.h"

namespace torvi::raft {

namespace fs = std::filesystem;

// ---- StorageError ---------------------------------------------------------------------------

StorageError StorageError::database(vesk::DatabaseError e) {
  // The text is taken first because the next line moves e away. The other factories that take a
  // vesk error by value keep the same order.
  std::string d = e.to_string();
  return StorageError(Kind::Database, std::move(e), std::move(d));
}
StorageError StorageError::table(vesk::TableError e) {
  std::string d = e.to_string();
  return StorageError(Kind::Table, std::move(e), std::move(d));
}
StorageError StorageError::transaction(vesk::TransactionError e) {
  std::string d = e.to_string();
  return StorageError(Kind::Transaction, std::move(e), std::move(d));
}
StorageError StorageError::commit(vesk::CommitError e) {
  std::string d = e.to_string();
  return StorageError(Kind::Commit, std::move(e), std::move(d));
}
StorageError StorageError::storage(vesk::StorageError e) {
  std::string d = e.to_string();
  return StorageError(Kind::Storage, std::move(e), std::move(d));
}
StorageError StorageError::serialization(const PositionalError& e) {
  // Only the text is kept here; with std::monostate as the cause there is no vesk error to get
  // back from it.
  return StorageError(Kind::Serialization, std::monostate{}, e.to_string());
}
StorageError StorageError::key_not_found(std::span<const std::uint8_t> key) {
  // The key is written as decimal bytes, since it need not be printable: bytes 0x01 0xFF give "[1,
  // 255]", and an empty key gives "[]".
  std::string d = "[";
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i) d += ", ";
    d += std::to_string(key[i]);
  }
  d += ']';
  return StorageError(Kind::KeyNotFound, std::monostate{}, std::move(d));
}
StorageError StorageError::tree_not_found(std::string name) {
  return StorageError(Kind::TreeNotFound, std::monostate{}, std::move(name));
}

std::string StorageError::to_string() const {
  switch (kind_) {
    case Kind::Database: return "vesk database error: " + detail_;
    case Kind::Table: return "vesk table error: " + detail_;
    case Kind::Transaction: return "vesk transaction error: " + detail_;
    case Kind::Commit: return "vesk commit error: " + detail_;
    case Kind::Storage: return "vesk storage error: " + detail_;
    case Kind::Serialization: return "serialization error: " + detail_;
    case Kind::KeyNotFound: return "key not found: " + detail_;
    case Kind::TreeNotFound: return "tree not found: " + detail_;
  }
  return detail_;
}

// All or nothing: the first error item is returned and the rows gathered before it are dropped.
StorageResult<std::vector<KeyValue>> collect_rows(std::vector<ScanItem> items) {
  std::vector<KeyValue> rows;
  rows.reserve(items.size());
  for (auto& item : items) {
    if (!item) return std::unexpected(std::move(item.error()));
    rows.push_back(std::move(*item));
  }
  return rows;
}

// ---- VeskStore ------------------------------------------------------------------------------

namespace {

// Table definitions are made once per name and shared by every tree of that name, so each
// operation reuses the same definition instead of building one.
std::shared_ptr<const vesk::TableDefinition> definition_of(std::string_view name) {
  // Held over both the lookup and the insertion, so two threads asking for the same new name
  // cannot each build a definition. Entries are never removed, so the registry grows by one for
  // each distinct name.
  static std::mutex mu;
  // std::less<> lets find compare against the string_view directly, without building a std::string
  // for each lookup.
  static std::map<std::string, std::shared_ptr<const vesk::TableDefinition>, std::less<>> registry;
  std::lock_guard lock(mu);
  auto it = registry.find(name);
  if (it != registry.end()) return it->second;
  auto def = std::make_shared<const vesk::TableDefinition>(vesk::TableDefinition::bytes(std::string(name)));
  registry.emplace(std::string(name), def);
  return def;
}

vesk::DatabaseOptions store_options() {
  vesk::DatabaseOptions o;
  o.create_if_empty = true;
  o.page_size = 4096;
  o.region_size = std::nullopt;
  o.max_cache_bytes = VeskStore::cache_bytes();
  // Does nothing and leaves the progress object's aborted flag alone, so a repair is not stopped
  // from here.
  o.repair_callback = [](vesk::RepairProgress&) {};
  return o;
}

// Creates every missing directory of `dir` with mode 0700 (zone directories hold private state);
// directories that already exist keep their mode.
std::error_code make_private_dirs(const fs::path& dir) {
  std::vector<fs::path> missing;
  std::error_code ec;
  // Climbs from dir to the nearest existing ancestor, noting missing directories deepest first.
  // With only /a present, /a/b/c gives {/a/b/c, /a/b}, and the reverse loop below then makes /a/b
  // before /a/b/c.
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    if (fs::exists(p, ec)) break;
    if (ec) return ec;
    missing.push_back(p);
    // A root path is its own parent, so without this check the climb would never end.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another thread or process may create the directory between the check above and this call, so
    // EEXIST counts as success.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  }
  return {};
}

}  // namespace

std::uint64_t VeskStore::cache_bytes() { return vesk::cache_bytes_from_env(); }

StorageResult<VeskStore> VeskStore::open(const fs::path& path) {
  // Checked first: a name cut at the NUL would make directories nobody asked for.
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(StorageError::database(vesk::DatabaseError::storage(vesk::StorageError::io(
        std::make_error_code(std::errc::invalid_argument), "file name contained an unexpected NUL byte"))));
  }
  const fs::path parent = path.parent_path();
  // A bare file name has an empty parent and needs no directories.
  if (!parent.empty()) {
    if (auto ec = make_private_dirs(parent)) return std::unexpected(StorageError::storage(vesk::StorageError::io(ec)));
  }
  auto db = vesk::Database::open(path, store_options());
  if (!db) return std::unexpected(StorageError::database(std::move(db.error())));
  // Held by shared pointer from here on, because tree() passes the same database to the handles it
  // makes.
  return VeskStore(std::shared_ptr<vesk::Database>(std::move(*db)));
}

// Takes over the caller's backend instead of a path, so there is no name to check and no directory
// to make; the options are the same as for open.
StorageResult<VeskStore> VeskStore::create(std::unique_ptr<vesk::StorageBackend> backend) {
  auto db = vesk::Database::create(std::move(backend), store_options());
  if (!db) return std::unexpected(StorageError::database(std::move(db.error())));
  return VeskStore(std::shared_ptr<vesk::Database>(std::move(*db)));
}

// Opens the table in a write transaction and commits it, so the table exists by the time the
// handle is returned. This costs a write transaction even when the tree is already there.
StorageResult<VeskTree> VeskStore::tree(std::string_view name) const {
  auto def = definition_of(name);
  auto tx = db_->begin_write();
  if (!tx) return std::unexpected(StorageError::transaction(std::move(tx.error())));
  {
    // The inner block ends the table's life before the commit. set, remove and apply are laid out
    // the same way.
    auto t = (*tx)->open_table(*def);
    if (!t) return std::unexpected(StorageError::table(std::move(t.error())));
  }
  if (auto c = (*tx)->commit(); !c) return std::unexpected(StorageError::commit(std::move(c.error())));
  return VeskTree(db_, std::move(def));
}

// ---- VeskTree -------------------------------------------------------------------------------

namespace {

// A read-only table of a fresh read transaction, or none when the table was never created.
struct ReadView {
  // Declared before the table so that it is destroyed after it: members go in reverse order, and
  // the table belongs to this transaction.
  std::unique_ptr<vesk::ReadTransaction> tx;
  std::optional<vesk::ReadOnlyTable> table;
};

StorageResult<ReadView> open_read(vesk::Database& db, const vesk::TableDefinition& def) {
  auto tx = db.begin_read();
  if (!tx) return std::unexpected(StorageError::transaction(std::move(tx.error())));
  ReadView v;
  auto t = (*tx)->open_table(def);
  if (!t) {
    // A missing table is not an error. The view then carries no table, which callers treat as an
    // empty tree; other failures are passed on.
    if (t.error().kind() != vesk::TableError::Kind::TableDoesNotExist) {
      return std::unexpected(StorageError::table(std::move(t.error())));
    }
  } else {
    v.table.emplace(std::move(*t));
  }
  // Moving the unique_ptr leaves the transaction object where it is, so the table opened from it
  // is not disturbed.
  v.tx = std::move(*tx);
  return v;
}

// Reads the whole range into memory under one read transaction. Errors travel as items: a failed
// open gives a single error item, and a failure midway comes last, after the rows already read.
std::vector<ScanItem> scan(vesk::Database& db, const vesk::TableDefinition& def, const vesk::KeyRange& range) {
  std::vector<ScanItem> out;
  auto view = open_read(db, def);
  if (!view) {
    out.emplace_back(std::unexpected(std::move(view.error())));
    return out;
  }
  if (!view->table || view->table->len() == 0) return out;
  auto r = view->table->range(range);
  if (!r) {
    out.emplace_back(std::unexpected(StorageError::storage(std::move(r.error()))));
    return out;
  }
  out.reserve(4);
  for (;;) {
    auto e = r->next();
    if (!e) {
      // A failed step may not move the walk on; stopping here keeps a damaged page from
      // producing the same failure forever.
      out.emplace_back(std::unexpected(StorageError::storage(std::move(e.error()))));
      break;
    }
    // A step that succeeds without an entry marks the end of the range.
    if (!*e) break;
    out.emplace_back(KeyValue{(*e)->key.to_vector(), (*e)->value.to_vector()});
  }
  return out;
}

}  // namespace

const std::string& VeskTree::name() const { return def_->name; }

// A missing table and a missing key both give an empty optional, while a stored empty value gives
// a present, zero-length one.
StorageResult<std::optional<ByteString>> VeskTree::get(std::span<const std::uint8_t> key) const {
  auto view = open_read(*db_, *def_);
  if (!view) return std::unexpected(std::move(view.error()));
  if (!view->table) return std::optional<ByteString>{};
  auto v = view->table->get(key);
  if (!v) return std::unexpected(StorageError::storage(std::move(v.error())));
  if (!*v) return std::optional<ByteString>{};
  return std::optional<ByteString>((*v)->to_vector());
}

StorageResult<void> VeskTree::set(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) const {
  auto tx = db_->begin_write();
  if (!tx) return std::unexpected(StorageError::transaction(std::move(tx.error())));
  {
    auto t = (*tx)->open_table(*def_);
    if (!t) return std::unexpected(StorageError::table(std::move(t.error())));
    if (auto r = t->insert(key, value); !r) return std::unexpected(StorageError::storage(std::move(r.error())));
  }
  if (auto c = (*tx)->commit(); !c) return std::unexpected(StorageError::commit(std::move(c.error())));
  return {};
}

StorageResult<std::optional<ByteString>> VeskTree::remove(std::span<const std::uint8_t> key) const {
  auto tx = db_->begin_write();
  if (!tx) return std::unexpected(StorageError::transaction(std::move(tx.error())));
  std::optional<ByteString> previous;
  {
    auto t = (*tx)->open_table(*def_);
    if (!t) return std::unexpected(StorageError::table(std::move(t.error())));
    auto r = t->remove(key);
    if (!r) return std::unexpected(StorageError::storage(std::move(r.error())));
    // Copied while the table is still open, but handed to the caller only once the commit
    // succeeds. A key that was not there still commits and gives an empty optional.
    if (*r) previous = (*r)->to_vector();
  }
  if (auto c = (*tx)->commit(); !c) return std::unexpected(StorageError::commit(std::move(c.error())));
  return previous;
}

// Has no way to report an error: a failed read gives 0, just as an empty or missing table does.
std::uint64_t VeskTree::len() const {
  auto view = open_read(*db_, *def_);
  if (!view || !view->table) return 0;
  return view->table->len();
}

StorageResult<std::optional<KeyValue>> VeskTree::last() const {
  auto view = open_read(*db_, *def_);
  if (!view) return std::unexpected(std::move(view.error()));
  if (!view->table || view->table->len() == 0) return std::optional<KeyValue>{};
  auto e = view->table->last();
  if (!e) return std::unexpected(StorageError::storage(std::move(e.error())));
  if (!*e) return std::optional<KeyValue>{};
  return std::optional<KeyValue>(KeyValue{(*e)->key.to_vector(), (*e)->value.to_vector()});
}

std::vector<ScanItem> VeskTree::iter() const { return scan(*db_, *def_, vesk::KeyRange::all()); }

std::vector<ScanItem> VeskTree::scan_prefix(std::span<const std::uint8_t> prefix) const {
  if (prefix.empty()) return iter();
  // Builds the smallest key that sorts after every key with this prefix: drop trailing 0xFF bytes,
  // which cannot be raised, then add one to the last byte left. Prefix 61 FF becomes 61, then 62,
  // so the scan runs from 61 FF up to 62.
  ByteString upper(prefix.begin(), prefix.end());
  while (!upper.empty() && upper.back() == 0xFF) upper.pop_back();
  // A prefix of only 0xFF bytes has no such upper key. Whatever sorts at or after it also starts
  // with it, so an open-ended range is exact.
  if (upper.empty()) return scan(*db_, *def_, vesk::KeyRange::at_least(prefix));
  ++upper.back();
  return scan(*db_, *def_, vesk::KeyRange::between(prefix, upper));
}

VeskTreeBatch VeskTree::batch() const { return VeskTreeBatch(db_, def_); }

// ---- VeskTreeBatch --------------------------------------------------------------------------

void VeskTreeBatch::insert(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
  // Key and value are copied because the operation runs later, in apply, when the caller's buffers
  // may be gone.
  ops_.emplace_back(Insert{ByteString(key.begin(), key.end()), ByteString(value.begin(), value.end())});
}

void VeskTreeBatch::remove(std::span<const std::uint8_t> key) {
  ops_.emplace_back(Delete{ByteString(key.begin(), key.end())});
}

// Runs the operations in the order they were queued, so the last one on a key decides: an insert
// followed by a remove leaves the key absent. The first failure returns before the commit. An
// empty batch still opens and commits a transaction.
StorageResult<void> VeskTreeBatch::apply() && {
  auto tx = db_->begin_write();
  if (!tx) return std::unexpected(StorageError::transaction(std::move(tx.error())));
  {
    auto t = (*tx)->open_table(*def_);
    if (!t) return std::unexpected(StorageError::table(std::move(t.error())));
    for (const auto& op : ops_) {
      if (const auto* ins = std::get_if<Insert>(&op)) {
        if (auto r = t->insert(ins->key, ins->value); !r) return std::unexpected(StorageError::storage(std::move(r.error())));
      } else {
        const auto& del = std::get<Delete>(op);
        if (auto r = t->remove(del.key); !r) return std::unexpected(StorageError::storage(std::move(r.error())));
      }
    }
  }
  if (auto c = (*tx)->commit(); !c) return std::unexpected(StorageError::commit(std::move(c.error())));
  // Reached only after a successful commit, so a failed apply keeps its queue.
  ops_.clear();
  return {};
}

}  // namespace torvi::raft
