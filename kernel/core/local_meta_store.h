// The metadata store of a single node: rows in a vesk database file, repeated reads answered from
// an in-memory row cache bounded by bytes. Each operation is atomic; concurrent writers share one
// write transaction and one sync (group commit), and each returns only once its change is durable.
// The cache is updated only after a commit succeeded, in commit order.
//
// Tables: "metadata" (path -> binary FileMetadata) and "file_metadata" (path, NUL, attribute name
// -> attribute value). Keys order byte-wise, so a path's attributes and a directory's rows are
// contiguous key ranges.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kernel/abc/meta_store.h"
#include "kernel/core/row_cache.h"

namespace torvi::vesk {
class Database;
class GroupCommit;
class WriteTransaction;
}

namespace torvi::kernel {

// Pages each metastore keeps for deletes (see vesk::DatabaseOptions::reserve_pages).
inline constexpr std::uint32_t kDeleteReservePages = 64;

class LocalMetaStore : public MetaStore {
 public:
  // Creates the parent directories, opens or creates the database (taking its exclusive file lock,
  // so a second open of the same file fails) and both tables.
  static MetaResult<std::shared_ptr<LocalMetaStore>> open(const std::filesystem::path& file);
  struct Options {
    // Upper bound of the row cache in bytes; 0 turns it off.
    std::uint64_t row_cache_bytes = 32ull << 20;
  };
  static MetaResult<std::shared_ptr<LocalMetaStore>> open(const std::filesystem::path& file, Options options);

  ~LocalMetaStore() override;

  MetaResult<std::optional<FileMetadata>> get(std::string_view path) override;
  MetaResult<void> put(std::string_view path, FileMetadata row) override;
  MetaResult<bool> remove(std::string_view path) override;
  MetaResult<std::vector<FileMetadata>> list(std::string_view prefix) override;
  MetaResult<bool> exists(std::string_view path) override;
  MetaResult<std::vector<std::optional<FileMetadata>>> get_batch(
      std::span<const std::string> paths) override;
  MetaResult<void> put_batch(std::span<const std::pair<std::string, FileMetadata>> rows) override;
  MetaResult<std::uint64_t> delete_batch(std::span<const std::string> paths) override;
  MetaResult<std::pair<std::uint32_t, bool>> put_if_version(FileMetadata row,
                                                            std::uint32_t expected) override;
  MetaResult<void> rename_path(std::string_view old_path, std::string_view new_path,
                               bool update_content_id) override;
  bool holds_file_metadata() const override { return true; }
  MetaResult<void> set_file_metadata(std::string_view path, std::string_view key,
                                     std::string value) override;
  MetaResult<std::optional<std::string>> get_file_metadata(std::string_view path,
                                                           std::string_view key) override;

  // For tests and benchmarks: how many read transactions this store has begun, and the number of
  // cached rows.
  std::uint64_t read_transactions() const { return read_txns_.load(std::memory_order_relaxed); }
  std::size_t cached_rows() const { return cache_.size(); }
  std::uint64_t cached_bytes() const { return cache_.bytes(); }
  // For tests and benchmarks: write transactions committed, and write operations they carried.
  std::pair<std::uint64_t, std::uint64_t> commit_groups() const;
  // For tests: runs after a read found a row and before that row would enter the cache.
  void set_fill_hook_for_test(std::function<void()> hook) { fill_hook_ = std::move(hook); }

 private:
  LocalMetaStore(std::unique_ptr<vesk::Database> db, Options options);

  // Runs `apply` inside a write transaction shared with concurrent writers and returns once the
  // commit that carries it is durable; `after` then updates the cache, in commit order. An error
  // from `apply` leaves nothing of this operation behind and does not affect the others.
  using Apply = std::function<MetaResult<void>(vesk::WriteTransaction&)>;
  // `frees_space`: the change only deletes, and may use the database's reserve on a full disk.
  MetaResult<void> write(const Apply& apply, const std::function<void()>& after, bool frees_space = false);

  // Ends a write: marks that a commit happened (so that reads begun before it do not fill the
  // cache with what they saw) and then runs the cache update.
  void bump_generation() { generation_.fetch_add(1, std::memory_order_seq_cst); }
  // Caches `row` unless a commit finished after `seen_generation` was read.
  void fill_cache(const std::string& path, const FileMetadata& row, std::uint64_t seen_generation);

  std::unique_ptr<vesk::Database> db_;
  // Shares write transactions among concurrent writers of db_; replaced together with db_.
  std::unique_ptr<vesk::GroupCommit> group_;
  RowCache cache_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> read_txns_{0};
  std::function<void()> fill_hook_;
};

// Opens a LocalMetaStore in the shape of the kernel's metastore opener: the store, or the text of
// its error.
std::expected<std::shared_ptr<MetaStore>, std::string> open_local_meta_store(
    const std::filesystem::path& file);

}  // namespace torvi::kernel
