/*
 * Builds the engine's error values and turns them into the text shown to people. A factory starts
 * from a default object and sets the kind plus the fields which that kind's text uses; to_string()
 * later picks the text by kind. Table, database, transaction and commit errors can carry a
 * StorageError, whose text they pass on without a prefix, so a low-level failure reads the same
 * from whichever layer reports it. Tests compare several of these texts exactly, so a change of
 * wording is a change of behavior.
 */
#include "vesk/error.h"

#include <fmt/format.h>

#include "vesk/transactions.h"

namespace torvi::vesk {

namespace {
// Goes into the UpgradeRequired text as the expected version; the version found in the file comes
// from the caller.
constexpr int kFormatVersion = 3;
}

StorageError StorageError::corrupted(std::string message) {
  StorageError e;
  e.kind_ = Kind::Corrupted;
  e.message_ = std::move(message);
  return e;
}

StorageError StorageError::value_too_large(std::uint64_t length) {
  StorageError e;
  e.kind_ = Kind::ValueTooLarge;
  e.length_ = length;
  return e;
}

// The code is kept for io_code() even when text replaces the system's message. An empty text
// selects code.message().
StorageError StorageError::io(std::error_code code, std::string text) {
  StorageError e;
  e.kind_ = Kind::Io;
  e.code_ = code;
  e.message_ = text.empty() ? code.message() : std::move(text);
  return e;
}

// Built on io(), so kind and text equal those of an ordinary I/O error. Callers can tell the two
// apart by is_growth_refused() alone.
StorageError StorageError::growth_refused(std::error_code code) {
  StorageError e = io(code);
  e.growth_refused_ = true;
  return e;
}

StorageError StorageError::previous_io() {
  StorageError e;
  e.kind_ = Kind::PreviousIo;
  return e;
}

StorageError StorageError::database_closed() {
  StorageError e;
  e.kind_ = Kind::DatabaseClosed;
  return e;
}

StorageError StorageError::lock_poisoned() {
  StorageError e;
  e.kind_ = Kind::LockPoisoned;
  e.message_ = fmt::format("{}:{}:{}", __FILE__, __LINE__, 1);
  return e;
}

// message_ holds the bare detail and the prefix is added here, so callers of message() get the
// text without "DB corrupted: " or "I/O error: ".
std::string StorageError::to_string() const {
  switch (kind_) {
    case Kind::Corrupted:
      return "DB corrupted: " + message_;
    case Kind::ValueTooLarge:
      // The limit in the text is a literal and has to be kept in step with the check that creates
      // this error.
      return fmt::format("The value (length={}) being inserted exceeds the maximum of {}GiB", length_, 3);
    case Kind::Io:
      return "I/O error: " + message_;
    case Kind::PreviousIo:
      return "Previous I/O error occurred. Please close and re-open the database.";
    case Kind::DatabaseClosed:
      return "Database has been closed";
    case Kind::LockPoisoned:
      return "Poisoned internal lock: " + message_;
  }
  // Reached just when kind_ holds no listed enumerator. With no default case in the switch, a
  // compiler can warn about a newly added kind that has no text.
  return {};
}

// Gives the kind's name with its detail, such as ValueTooLarge(3221225473), instead of the
// sentence from to_string(). The message is inserted as it is, without escaping quotes inside it.
std::string StorageError::debug_string() const {
  switch (kind_) {
    case Kind::Corrupted:
      return fmt::format("Corrupted(\"{}\")", message_);
    case Kind::ValueTooLarge:
      return fmt::format("ValueTooLarge({})", length_);
    case Kind::Io:
      return fmt::format("Io({})", message_);
    case Kind::PreviousIo:
      return "PreviousIo";
    case Kind::DatabaseClosed:
      return "DatabaseClosed";
    case Kind::LockPoisoned:
      return fmt::format("LockPoisoned({})", message_);
  }
  return {};
}

// The two types are those of the existing table, not the ones the caller asked for, since the text
// says what the table is.
TableError TableError::type_mismatch(std::string table, std::string key_type, std::string value_type) {
  TableError e;
  e.kind_ = Kind::TableTypeMismatch;
  e.table_ = std::move(table);
  e.key_ = std::move(key_type);
  e.value_ = std::move(value_type);
  return e;
}
TableError TableError::is_multimap(std::string table) {
  TableError e;
  e.kind_ = Kind::TableIsMultimap;
  e.table_ = std::move(table);
  return e;
}
TableError TableError::is_not_multimap(std::string table) {
  TableError e;
  e.kind_ = Kind::TableIsNotMultimap;
  e.table_ = std::move(table);
  return e;
}
// table_ holds the name of the type here, so table() returns a type name for this kind and not a
// table's name.
TableError TableError::type_definition_changed(std::string type_name, std::uint64_t alignment,
                                               std::optional<std::uint64_t> width) {
  TableError e;
  e.kind_ = Kind::TypeDefinitionChanged;
  e.table_ = std::move(type_name);
  e.alignment_ = alignment;
  e.width_ = width;
  return e;
}
TableError TableError::does_not_exist(std::string table) {
  TableError e;
  e.kind_ = Kind::TableDoesNotExist;
  e.table_ = std::move(table);
  return e;
}
TableError TableError::exists(std::string table) {
  TableError e;
  e.kind_ = Kind::TableExists;
  e.table_ = std::move(table);
  return e;
}
TableError TableError::already_open(std::string table, std::string location) {
  TableError e;
  e.kind_ = Kind::TableAlreadyOpen;
  e.table_ = std::move(table);
  e.location_ = std::move(location);
  return e;
}
// The whole StorageError is kept, so its kind, I/O code and growth-refused mark stay readable
// through storage_error().
TableError TableError::storage(StorageError s) {
  TableError e;
  e.kind_ = Kind::Storage;
  e.storage_ = std::move(s);
  return e;
}

TableError TableError::empty_name() {
  TableError e;
  e.kind_ = Kind::EmptyName;
  return e;
}

std::string TableError::to_string() const {
  switch (kind_) {
    case Kind::TableTypeMismatch:
      return fmt::format("{} is of type Table<{}, {}>", table_, key_, value_);
    case Kind::TableIsMultimap:
      return table_ + " is a multimap table";
    case Kind::TableIsNotMultimap:
      return table_ + " is not a multimap table";
    case Kind::TypeDefinitionChanged: {
      // An absent width means the type has no fixed one and prints as None; a width of 8 prints as
      // Some(8).
      std::string width = width_ ? fmt::format("Some({})", *width_) : "None";
      return fmt::format("Current definition of {} does not match stored definition (width={}, alignment={})",
                         table_, width, alignment_);
    }
    case Kind::TableDoesNotExist:
      return fmt::format("Table '{}' does not exist", table_);
    case Kind::TableExists:
      return fmt::format("Table '{}' already exists", table_);
    case Kind::TableAlreadyOpen:
      return fmt::format("Table '{}' already opened at: {}", table_, location_);
    case Kind::Storage:
      return storage_.to_string();
    case Kind::EmptyName:
      return "assertion failed: !name.is_empty()";
  }
  return {};
}

// A real storage failure passes through unchanged, so an I/O error is not mistaken for damage. Any
// other kind becomes Corrupted, with the context in front: context "open" and a missing table "t"
// give the message "open: Table 't' does not exist".
StorageError TableError::into_storage_error_or_corrupted(std::string_view context) const {
  if (kind_ == Kind::Storage) return storage_;
  return StorageError::corrupted(fmt::format("{}: {}", context, to_string()));
}

// The version is an unsigned byte, which fmt prints as a number and not as a character, so a file
// of version 2 reads "but file is version 2".
DatabaseError DatabaseError::upgrade_required(std::uint8_t version) {
  DatabaseError e(Kind::UpgradeRequired);
  e.version_ = version;
  return e;
}
DatabaseError DatabaseError::storage(StorageError s) {
  DatabaseError e(Kind::Storage);
  e.storage_ = std::move(s);
  return e;
}
std::string DatabaseError::to_string() const {
  switch (kind_) {
    case Kind::DatabaseAlreadyOpen:
      return "Database already open. Cannot acquire lock.";
    case Kind::RepairAborted:
      return "Database repair aborted.";
    case Kind::UpgradeRequired:
      return fmt::format("Manual upgrade required. Expected file format version {}, but file is version {}",
                         kFormatVersion, version_);
    // The same sentence as for TransactionError's WriteTransactionInProgress; a change to one
    // should be made to both.
    case Kind::TransactionInProgress:
      return "A transaction is still in progress. Operation cannot be performed.";
    case Kind::Storage:
      return storage_.to_string();
  }
  return {};
}

TransactionError TransactionError::storage(StorageError s) {
  TransactionError e;
  e.kind_ = Kind::Storage;
  e.storage_ = std::move(s);
  return e;
}
TransactionError TransactionError::write_in_progress() {
  TransactionError e;
  e.kind_ = Kind::WriteTransactionInProgress;
  return e;
}
// Takes ownership of the transaction. Copies of the error share it, and it ends when the last
// share goes, including any that a caller took from read_transaction().
TransactionError TransactionError::read_still_in_use(std::unique_ptr<ReadTransaction> transaction) {
  TransactionError e;
  e.kind_ = Kind::ReadTransactionStillInUse;
  // The shared_ptr takes over the unique_ptr's deleter, which needs the complete ReadTransaction
  // type. error.h just declares it, hence the include of transactions.h above.
  e.read_ = std::shared_ptr<ReadTransaction>(std::move(transaction));
  return e;
}
// What remains after the two checks is Storage, so a new kind needs its own check here or it would
// show the text of a default StorageError.
std::string TransactionError::to_string() const {
  if (kind_ == Kind::WriteTransactionInProgress)
    return "A transaction is still in progress. Operation cannot be performed.";
  if (kind_ == Kind::ReadTransactionStillInUse) return "Transaction still in use";
  return storage_.to_string();
}

// There is no kind to set, because a commit can fail with nothing but a storage error.
CommitError CommitError::storage(StorageError s) {
  CommitError e;
  e.storage_ = std::move(s);
  return e;
}

}  // namespace torvi::vesk
