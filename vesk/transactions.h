// Transactions and tables of a vesk database.
//
// One WriteTransaction exists at a time; any number of ReadTransactions see consistent committed
// snapshots beside it. Tables are opened by a TableDefinition (name, key type, value type); keys
// and values are byte strings ("&str" keys are the UTF-8 bytes of the text).
//
//   auto tx = db->begin_write();                       // waits while another writer lives
//   { auto t = tx.value()->open_table(TableDefinition::bytes("raft_entries"));
//     t->insert(key, value); }                         // the table closes when it goes
//   tx.value()->commit();                              // durable when it returns success
//
// Values come back as AccessGuards that keep their page bytes alive: a guard stays valid after the
// table, the transaction or the database is gone.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/error.h"
#include "vesk/transaction_tracker.h"
#include "vesk/tree_store/btree.h"
#include "vesk/tree_store/table_tree.h"
#include "vesk/types.h"

namespace torvi::vesk {

inline Bytes as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Entry size limits, inclusive.
inline constexpr std::uint64_t MAX_KEY_OR_VALUE = 0xC0000000ull;
inline constexpr std::uint64_t MAX_PAIR = 0xF0000000ull;

// A table's name with its key and value types; the first open creates the table, later opens
// check the stored types against these.
struct TableDefinition {
  std::string name;
  KeyType key;
  ValueType value;
  // Byte-string keys and values ("&[u8]" → "&[u8]").
  static TableDefinition bytes(std::string name) { return {std::move(name), bytes_key(), bytes_value()}; }
  // Text keys, byte-string values ("&str" → "&[u8]").
  static TableDefinition str_keyed(std::string name) { return {std::move(name), str_key(), bytes_value()}; }
};

// A key range of one table, walked from either end; every entry is returned once.
class Range {
 public:
  std::expected<std::optional<RangeEntry>, StorageError> next() { return it_.next(); }
  std::expected<std::optional<RangeEntry>, StorageError> next_back() { return it_.next_back(); }

 private:
  friend class Table;
  friend class ReadOnlyTable;
  Range(BtreeRangeIter it, std::shared_ptr<TransactionGuard> guard) : it_(std::move(it)), guard_(std::move(guard)) {}
  BtreeRangeIter it_;
  std::shared_ptr<TransactionGuard> guard_;
};

struct WriteState;
struct TableCell;

// A table opened for writing. Closing it (destruction or close()) hands its new root to the
// transaction; commit also takes the roots of tables still open and ends them. Using a table
// after its transaction ended is a programming error that stops the process. One table is used
// by one thread at a time; different tables of the transaction may be used from different threads.
// A failed insert or remove poisons the transaction: every later change and the commit return
// that error, and the transaction can only be aborted (its earlier changes are lost).
class Table {
 public:
  Table(Table&&) noexcept = default;
  Table& operator=(Table&&) noexcept;
  ~Table();

  // Stores the value under the key; returns the previous value.
  std::expected<std::optional<AccessGuard>, StorageError> insert(Bytes key, Bytes value);
  std::expected<std::optional<AccessGuard>, StorageError> get(Bytes key) const;
  // Removes the key; returns its value when it was present.
  std::expected<std::optional<AccessGuard>, StorageError> remove(Bytes key);
  std::expected<Range, StorageError> range(const KeyRange& r) const;
  std::expected<std::optional<RangeEntry>, StorageError> last() const;
  std::uint64_t len() const;
  const std::string& name() const { return name_; }
  void close();

 private:
  friend class WriteTransaction;
  Table(std::shared_ptr<WriteState> s, std::shared_ptr<TableCell> cell, std::string name)
      : s_(std::move(s)), cell_(std::move(cell)), name_(std::move(name)) {}
  TableCell& live() const;
  std::shared_ptr<WriteState> s_;
  std::shared_ptr<TableCell> cell_;
  std::string name_;
};

// A table of a read transaction's snapshot.
class ReadOnlyTable {
 public:
  std::expected<std::optional<AccessGuard>, StorageError> get(Bytes key) const { return tree_.get(key); }
  std::expected<Range, StorageError> range(const KeyRange& r) const;
  std::expected<Range, StorageError> iter() const { return range(KeyRange::all()); }
  std::expected<std::optional<RangeEntry>, StorageError> last() const { return tree_.last(); }
  std::uint64_t len() const { return tree_.root() ? tree_.root()->length : 0; }
  const std::string& name() const { return name_; }

 private:
  friend class ReadTransaction;
  ReadOnlyTable(Btree tree, std::string name, std::shared_ptr<TransactionGuard> guard)
      : tree_(std::move(tree)), name_(std::move(name)), guard_(std::move(guard)) {}
  Btree tree_;
  std::string name_;
  std::shared_ptr<TransactionGuard> guard_;
};

class WriteTransaction {
 public:
  ~WriteTransaction();  // aborts when neither committed nor aborted
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

  // Opens (creating when absent) a table. Fails with TableAlreadyOpen while the same name is
  // open in this transaction, and with the type errors when the stored types differ.
  std::expected<Table, TableError> open_table(const TableDefinition& def,
                                              std::source_location where = std::source_location::current());
  // Deletes a table; false when it did not exist.
  std::expected<bool, TableError> delete_table(const std::string& name);
  std::expected<std::vector<std::string>, StorageError> list_tables() const;
  // Makes every change durable and visible atomically. After a failed table change only abort()
  // (or destruction) is allowed: commit then fails with that change's error.
  std::expected<void, CommitError> commit();
  // Throws the changes away.
  void abort();
  TransactionId id() const;

 private:
  friend class Database;
  friend WriteState& write_state(WriteTransaction& tx);
  explicit WriteTransaction(std::shared_ptr<WriteState> s) : s_(std::move(s)) {}
  std::shared_ptr<WriteState> s_;
};

class ReadTransaction {
 public:
  std::expected<ReadOnlyTable, TableError> open_table(const TableDefinition& def) const;
  std::expected<std::vector<std::string>, StorageError> list_tables() const;
  // The id of the commit this transaction reads.
  TransactionId snapshot_id() const { return *guard_->id(); }

 private:
  friend class Database;
  ReadTransaction(std::shared_ptr<TransactionalMemory> mem, std::shared_ptr<TransactionGuard> guard,
                  std::optional<BtreeHeader> data_root)
      : mem_(std::move(mem)), guard_(std::move(guard)), catalog_(data_root, mem_, PageHint::Clean) {}
  std::shared_ptr<TransactionalMemory> mem_;
  std::shared_ptr<TransactionGuard> guard_;
  TableTree catalog_;
};

}  // namespace torvi::vesk
