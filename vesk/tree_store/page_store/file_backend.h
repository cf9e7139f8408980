// The engine's only path to persistent bytes: a flat, growable byte array. FileBackend is the
// file implementation; tests substitute recording and crash-simulating backends.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "vesk/error.h"
#include "vesk/tree_store/page_store/base.h"

namespace torvi::vesk {

// Every call may come from any thread; reads may run concurrently with each other and a write.
// Failures are StorageError::Io values.
class StorageBackend {
 public:
  virtual ~StorageBackend() = default;
  virtual std::string debug_string() const = 0;
  virtual std::expected<std::uint64_t, StorageError> len() = 0;
  // Fills the whole buffer from `offset`; a short file is "failed to fill whole buffer".
  virtual std::expected<void, StorageError> read(std::uint64_t offset, MutBytes out) = 0;
  virtual std::expected<void, StorageError> set_len(std::uint64_t len) = 0;
  // Makes everything written so far durable.
  virtual std::expected<void, StorageError> sync_data() = 0;
  virtual std::expected<void, StorageError> write(std::uint64_t offset, Bytes data) = 0;
  // Writes `parts` back to back from `offset`, as one write of their concatenation would. A
  // backend that can gather them into one call overrides this; the default writes them in turn.
  virtual std::expected<void, StorageError> write_parts(std::uint64_t offset, std::span<const Bytes> parts);
  // Releases the inter-process lock; does not close the descriptor.
  virtual std::expected<void, StorageError> close() = 0;
};

class FileBackend final : public StorageBackend {
 public:
  // Takes ownership of `fd` and its advisory lock: shared when `read_only`, else exclusive.
  // A conflicting holder gives DatabaseError::DatabaseAlreadyOpen. A file system that cannot lock
  // is refused for read-write use, so two writers can never share a file unknowingly.
  static std::expected<std::unique_ptr<FileBackend>, DatabaseError> new_internal(int fd, bool read_only);
  // Opens (creating with mode 0600 when missing, then syncing the parent directory) and locks
  // the database file at `path` for reading and writing.
  static std::expected<std::unique_ptr<FileBackend>, DatabaseError> open(const std::filesystem::path& path);

  ~FileBackend() override;
  std::string debug_string() const override;
  std::expected<std::uint64_t, StorageError> len() override;
  std::expected<void, StorageError> read(std::uint64_t offset, MutBytes out) override;
  std::expected<void, StorageError> set_len(std::uint64_t len) override;
  std::expected<void, StorageError> sync_data() override;
  std::expected<void, StorageError> write_parts(std::uint64_t offset, std::span<const Bytes> parts) override;
  std::expected<void, StorageError> write(std::uint64_t offset, Bytes data) override;
  std::expected<void, StorageError> close() override;

 private:
  FileBackend(bool lock_supported, int fd) : lock_supported_(lock_supported), fd_(fd) {}
  bool lock_supported_;
  int fd_;
  // Set by a length change (and at open): the next sync also makes the length durable.
  std::atomic<bool> length_changed_{true};
};

}  // namespace torvi::vesk
