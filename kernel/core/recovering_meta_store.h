// A metadata store that survives its database latching failed. After a failed commit (a full
// disk, an I/O error) the engine refuses every later transaction until it is closed and opened
// again; kept as it is, such a store would refuse even the deletes that would free the space.
// This store sees that refusal, closes the database, opens it again (the engine's recovery) and
// runs the call once more; opening is retried on later calls, each failure logged.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>

#include "kernel/abc/meta_store.h"

namespace torvi::kernel {

class RecoveringMetaStore : public MetaStore {
 public:
  using Opener = std::function<MetaResult<std::shared_ptr<MetaStore>>()>;

  // Opens the first store; its failure is the answer.
  static MetaResult<std::shared_ptr<RecoveringMetaStore>> open(Opener opener);

  // Whether an error means the database refuses all work until it is opened again.
  static bool is_latched(const MetaStoreError& error);
  // How often the database was opened again.
  std::uint64_t reopens() const { return reopens_.load(std::memory_order_relaxed); }

  MetaResult<std::optional<FileMetadata>> get(std::string_view path) override;
  MetaResult<void> put(std::string_view path, FileMetadata row) override;
  MetaResult<bool> remove(std::string_view path) override;
  MetaResult<std::vector<FileMetadata>> list(std::string_view prefix) override;
  MetaResult<bool> exists(std::string_view path) override;
  MetaResult<void> put_batch(std::span<const std::pair<std::string, FileMetadata>> rows) override;
  MetaResult<std::vector<std::optional<FileMetadata>>> get_batch(
      std::span<const std::string> paths) override;
  MetaResult<std::uint64_t> delete_batch(std::span<const std::string> paths) override;
  MetaResult<std::pair<std::uint32_t, bool>> put_if_version(FileMetadata row,
                                                            std::uint32_t expected) override;
  MetaResult<void> rename_path(std::string_view old_path, std::string_view new_path,
                               bool update_content_id) override;
  MetaResult<void> catch_up() override;
  bool holds_file_metadata() const override { return true; }
  MetaResult<void> set_file_metadata(std::string_view path, std::string_view key,
                                     std::string value) override;
  MetaResult<std::optional<std::string>> get_file_metadata(std::string_view path,
                                                           std::string_view key) override;
  MetaResult<std::vector<std::pair<std::string, std::optional<std::string>>>>
  get_file_metadata_bulk(std::span<const std::string> paths, std::string_view key) override;
  MetaResult<bool> is_implicit_directory(std::string_view path) override;
  MetaResult<PaginatedList> list_paginated(std::string_view prefix, bool recursive,
                                           std::uint64_t limit,
                                           std::optional<std::string_view> cursor) override;
  MetaResult<std::vector<std::pair<std::string, std::optional<std::string>>>>
  get_string_attr_bulk(std::span<const std::string> paths) override;
  std::optional<std::string> coherence_key() override;
  MetaResult<std::uint64_t> append_stream_entry(std::string_view stream,
                                                std::span<const std::uint8_t> payload) override;
  MetaResult<std::optional<std::vector<std::uint8_t>>> get_stream_entry(
      std::string_view entry_key) override;
  MetaResult<std::uint64_t> stream_tail(std::string_view stream) override;
  MetaResult<void> seal_stream_segment(std::string_view stream, std::uint64_t base,
                                       std::uint64_t end, std::string_view blob_key,
                                       std::string_view origin, std::uint64_t bytes) override;
  MetaResult<std::uint64_t> stream_floor(std::string_view stream) override;
  MetaResult<std::optional<StreamSegment>> find_stream_segment(std::string_view stream,
                                                               std::uint64_t offset) override;
  MetaResult<std::uint64_t> stream_earliest(std::string_view stream) override;
  MetaResult<std::vector<StreamSegment>> list_stream_segments(std::string_view stream) override;
  MetaResult<void> trim_stream_segments(
      std::string_view stream, std::uint64_t up_to,
      std::vector<std::pair<std::string, std::string>> origin_blob_keys) override;

 private:
  RecoveringMetaStore(Opener opener, std::shared_ptr<MetaStore> inner)
      : opener_(std::move(opener)), inner_(std::move(inner)) {}

  template <typename F>
  auto run(F&& op) -> decltype(op(std::declval<MetaStore&>()));
  // Closes the latched database and opens it again; false when opening failed (the next call
  // tries again).
  bool reopen();

  Opener opener_;
  // Calls hold it shared; a reopen holds it alone, so the old database is closed (and its file
  // lock given up) before the new one opens.
  std::shared_mutex mu_;
  std::shared_ptr<MetaStore> inner_;
  std::atomic<bool> latched_{false};
  std::atomic<std::uint64_t> reopens_{0};
};

// The kernel's default opener: a LocalMetaStore on `file` that recovers from a latched failure.
std::expected<std::shared_ptr<MetaStore>, std::string> open_recovering_local_meta_store(
    const std::filesystem::path& file);

}  // namespace torvi::kernel
