// Error values of the vesk storage engine. Every fallible operation returns one of these through
// std::expected; to_string() gives the exact text callers show to people.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace torvi::vesk {

// The base error every layer of the engine produces.
class StorageError {
 public:
  enum class Kind { Corrupted, ValueTooLarge, Io, PreviousIo, DatabaseClosed, LockPoisoned };

  static StorageError corrupted(std::string message);
  static StorageError value_too_large(std::uint64_t length);
  // An operating-system failure: `code` is the errno-style error, `text` overrides the system
  // text for the engine's fixed short-transfer messages ("failed to fill whole buffer").
  static StorageError io(std::error_code code, std::string text = {});
  // An I/O error of a file that could not grow for lack of space and kept its length: nothing of
  // the database changed, so it refuses the one allocation and not all later work.
  static StorageError growth_refused(std::error_code code);
  static StorageError previous_io();
  static StorageError database_closed();
  static StorageError lock_poisoned();

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::uint64_t length() const { return length_; }
  std::error_code io_code() const { return code_; }
  bool is_growth_refused() const { return growth_refused_; }

  std::string to_string() const;
  std::string debug_string() const;

 private:
  Kind kind_ = Kind::Corrupted;
  std::string message_;
  std::uint64_t length_ = 0;
  std::error_code code_;
  bool growth_refused_ = false;
};

struct TypeName;

// Failures of opening, creating and deleting tables.
class TableError {
 public:
  enum class Kind {
    TableTypeMismatch,
    TableIsMultimap,
    TableIsNotMultimap,
    TypeDefinitionChanged,
    TableDoesNotExist,
    TableExists,
    TableAlreadyOpen,
    Storage,
    // An empty table name; shown with the assertion text callers know it by.
    EmptyName,
  };

  static TableError type_mismatch(std::string table, std::string key_type, std::string value_type);
  static TableError is_multimap(std::string table);
  static TableError is_not_multimap(std::string table);
  static TableError type_definition_changed(std::string type_name, std::uint64_t alignment,
                                            std::optional<std::uint64_t> width);
  static TableError does_not_exist(std::string table);
  static TableError exists(std::string table);
  // `location` is "file:line:column" of the call that opened the table.
  static TableError already_open(std::string table, std::string location);
  static TableError storage(StorageError e);
  static TableError empty_name();

  Kind kind() const { return kind_; }
  const std::string& table() const { return table_; }
  const StorageError& storage_error() const { return storage_; }
  std::string to_string() const;
  // A table error met where the engine expects its own tables to be sound.
  StorageError into_storage_error_or_corrupted(std::string_view context) const;

 private:
  Kind kind_ = Kind::Storage;
  std::string table_;
  std::string key_;
  std::string value_;
  std::uint64_t alignment_ = 0;
  std::optional<std::uint64_t> width_;
  std::string location_;
  StorageError storage_;
};

// Failures of opening (and repairing) a database.
class DatabaseError {
 public:
  enum class Kind { DatabaseAlreadyOpen, RepairAborted, UpgradeRequired, TransactionInProgress, Storage };
  static DatabaseError already_open() { return DatabaseError(Kind::DatabaseAlreadyOpen); }
  static DatabaseError repair_aborted() { return DatabaseError(Kind::RepairAborted); }
  static DatabaseError upgrade_required(std::uint8_t version);
  static DatabaseError transaction_in_progress() { return DatabaseError(Kind::TransactionInProgress); }
  static DatabaseError storage(StorageError e);

  Kind kind() const { return kind_; }
  std::uint8_t version() const { return version_; }
  const StorageError& storage_error() const { return storage_; }
  std::string to_string() const;

 private:
  explicit DatabaseError(Kind k) : kind_(k) {}
  Kind kind_;
  std::uint8_t version_ = 0;
  StorageError storage_;
};

// Failures of beginning a transaction.
class ReadTransaction;

class TransactionError {
 public:
  enum class Kind {
    Storage,
    // The calling thread already holds the write transaction; waiting would never end.
    WriteTransactionInProgress,
    // An operation that needed the read transaction to be over found it still in use; the
    // error carries the transaction back to the caller and ends it when the last copy goes.
    ReadTransactionStillInUse,
  };
  static TransactionError storage(StorageError e);
  static TransactionError write_in_progress();
  static TransactionError read_still_in_use(std::unique_ptr<ReadTransaction> transaction);
  Kind kind() const { return kind_; }
  const StorageError& storage_error() const { return storage_; }
  // The carried transaction (ReadTransactionStillInUse only), else null.
  const std::shared_ptr<ReadTransaction>& read_transaction() const { return read_; }
  std::string to_string() const;

 private:
  Kind kind_ = Kind::Storage;
  StorageError storage_;
  std::shared_ptr<ReadTransaction> read_;
};

// Failures of committing a write transaction.
class CommitError {
 public:
  static CommitError storage(StorageError e);
  const StorageError& storage_error() const { return storage_; }
  std::string to_string() const { return storage_.to_string(); }

 private:
  StorageError storage_;
};

}  // namespace torvi::vesk
