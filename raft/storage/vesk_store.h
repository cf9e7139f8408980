// The table layer of a zone's vesk database files: VeskStore (one open file, shared), VeskTree
// (one byte-keyed table with one-shot operations, each its own transaction) and VeskTreeBatch
// (inserts and deletes applied in one write transaction). Every failure is a StorageError whose
// display text carries the engine's text after a fixed prefix.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "raft/raft/positional.h"
#include "vesk/error.h"

namespace torvi::vesk {
class Database;
class StorageBackend;
struct TableDefinition;
}  // namespace torvi::vesk

namespace torvi::raft {

class StorageError {
 public:
  enum class Kind : std::uint8_t { Database, Table, Transaction, Commit, Storage, Serialization, KeyNotFound, TreeNotFound };

  static StorageError database(vesk::DatabaseError e);
  static StorageError table(vesk::TableError e);
  static StorageError transaction(vesk::TransactionError e);
  static StorageError commit(vesk::CommitError e);
  static StorageError storage(vesk::StorageError e);
  static StorageError serialization(const PositionalError& e);
  static StorageError key_not_found(std::span<const std::uint8_t> key);
  static StorageError tree_not_found(std::string name);

  Kind kind() const { return kind_; }
  // The engine error carried, when the kind carries one.
  const vesk::DatabaseError* database_error() const { return std::get_if<vesk::DatabaseError>(&inner_); }
  const vesk::TableError* table_error() const { return std::get_if<vesk::TableError>(&inner_); }
  const vesk::TransactionError* transaction_error() const { return std::get_if<vesk::TransactionError>(&inner_); }
  const vesk::CommitError* commit_error() const { return std::get_if<vesk::CommitError>(&inner_); }
  const vesk::StorageError* storage_error() const { return std::get_if<vesk::StorageError>(&inner_); }

  // "vesk database error: ...", "key not found: [97, 98]", ...
  std::string to_string() const;

 private:
  using Inner = std::variant<std::monostate, vesk::DatabaseError, vesk::TableError, vesk::TransactionError,
                             vesk::CommitError, vesk::StorageError>;
  StorageError(Kind k, Inner inner, std::string detail) : kind_(k), inner_(std::move(inner)), detail_(std::move(detail)) {}
  Kind kind_;
  Inner inner_;
  std::string detail_;  // the carried error's display text, or the rendered key or name
};

template <typename T>
using StorageResult = std::expected<T, StorageError>;

using KeyValue = std::pair<ByteString, ByteString>;
// One item of a scan: a row, or the failure met while reading.
using ScanItem = std::expected<KeyValue, StorageError>;

// The rows of a scan, or its first failure.
StorageResult<std::vector<KeyValue>> collect_rows(std::vector<ScanItem> items);

inline std::span<const std::uint8_t> key_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class VeskTreeBatch;

class VeskTree {
 public:
  const std::string& name() const;

  StorageResult<std::optional<ByteString>> get(std::span<const std::uint8_t> key) const;
  StorageResult<void> set(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) const;
  // Removes the key; the value it had, when the commit succeeded.
  StorageResult<std::optional<ByteString>> remove(std::span<const std::uint8_t> key) const;
  // Row count; 0 when the table is missing or the count cannot be read. Never use it where a
  // failure must not read as "empty".
  std::uint64_t len() const;
  StorageResult<std::optional<KeyValue>> last() const;
  // Every row in ascending key order, read in one read transaction.
  std::vector<ScanItem> iter() const;
  // Every row whose key begins with `prefix`, ascending.
  std::vector<ScanItem> scan_prefix(std::span<const std::uint8_t> prefix) const;
  VeskTreeBatch batch() const;

 private:
  friend class VeskStore;
  VeskTree(std::shared_ptr<vesk::Database> db, std::shared_ptr<const vesk::TableDefinition> def)
      : db_(std::move(db)), def_(std::move(def)) {}
  std::shared_ptr<vesk::Database> db_;
  std::shared_ptr<const vesk::TableDefinition> def_;
};

class VeskTreeBatch {
 public:
  struct Insert {
    ByteString key;
    ByteString value;
  };
  struct Delete {
    ByteString key;
  };
  using Op = std::variant<Insert, Delete>;

  void insert(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value);
  void remove(std::span<const std::uint8_t> key);
  const std::vector<Op>& ops() const { return ops_; }
  // Applies every operation in one write transaction; on any failure none takes effect.
  StorageResult<void> apply() &&;

 private:
  friend class VeskTree;
  VeskTreeBatch(std::shared_ptr<vesk::Database> db, std::shared_ptr<const vesk::TableDefinition> def)
      : db_(std::move(db)), def_(std::move(def)) {}
  std::vector<Op> ops_;
  std::shared_ptr<vesk::Database> db_;
  std::shared_ptr<const vesk::TableDefinition> def_;
};

class VeskStore {
 public:
  // Opens (creating the file with mode 0600 and missing parent directories with mode 0700) and
  // locks the database file at `path`. A file another handle holds open fails as Database.
  static StorageResult<VeskStore> open(const std::filesystem::path& path);
  // A database over any byte store, with the same settings as open (for tests that inject
  // failures and crashes).
  static StorageResult<VeskStore> create(std::unique_ptr<vesk::StorageBackend> backend);
  // The page-cache budget every store opens with: TORVI_VESK_CACHE_MB MiB, 64 MiB by default.
  static std::uint64_t cache_bytes();

  // Makes sure the table exists (one write transaction) and returns a tree on it.
  StorageResult<VeskTree> tree(std::string_view name) const;
  // The engine handle, for the callers that use the engine directly.
  const std::shared_ptr<vesk::Database>& database() const { return db_; }

 private:
  explicit VeskStore(std::shared_ptr<vesk::Database> db) : db_(std::move(db)) {}
  std::shared_ptr<vesk::Database> db_;
};

}  // namespace torvi::raft
