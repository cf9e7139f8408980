/*
 * Wraps a metadata store so that a database refusing all work is closed, opened again and given
 * the same call once more. Store calls go through run(), which holds the lock shared around the
 * inner store; a latched refusal sets latched_, and the next pass has reopen() replace the store
 * under the exclusive lock. When opening fails, latched_ stays set and the inner store stays
 * empty, so later calls start with another attempt. coherence_key() takes the lock itself instead.
 */
#include "kernel/core/recovering_meta_store.h"

#include <spdlog/spdlog.h>

#include <mutex>

#include "kernel/core/local_meta_store.h"

namespace torvi::kernel {

// The opener is called here and then kept for later reopenings, so it must be able to run more
// than once. Nothing is built when the first opening fails.
MetaResult<std::shared_ptr<RecoveringMetaStore>> RecoveringMetaStore::open(Opener opener) {
  auto first = opener();
  if (!first) return std::unexpected(std::move(first.error()));
  return std::shared_ptr<RecoveringMetaStore>(
      new RecoveringMetaStore(std::move(opener), std::move(*first)));
}

// The refusal is recognised by a phrase in the error's message, wherever it stands in the text. An
// error without that phrase goes back to the caller as it is and causes no reopening.
bool RecoveringMetaStore::is_latched(const MetaStoreError& error) {
  return error.message().find("Please close and re-open the database") != std::string::npos;
}

bool RecoveringMetaStore::reopen() {
  // Several calls can meet the refusal together. The first to get the lock reopens; the others
  // find latched_ cleared and must stop there, or each would close the database just opened.
  std::unique_lock lock(mu_);
  if (!latched_.load(std::memory_order_acquire)) return true;  // another call reopened it
  inner_.reset();  // closes the database and gives up its file lock
  // The opener runs with the exclusive lock held, so it must not call into this store.
  auto fresh = opener_();
  if (!fresh) {
    spdlog::error("metastore: opening the database again after a failed commit failed: {}",
                  fresh.error().to_string());
    return false;
  }
  inner_ = std::move(*fresh);
  latched_.store(false, std::memory_order_release);
  const auto n = reopens_.fetch_add(1, std::memory_order_relaxed) + 1;
  spdlog::error("metastore: the database refused all work after a failed commit; closed and "
                "opened again (recovery {})",
                n);
  return true;
}

// Calls op with the inner store and returns its result. For example, a put refused on attempt 0
// sets latched_; attempt 1 reopens the database, runs the put again and returns whatever comes of
// it. So op may run twice and must leave its arguments usable, and its result type must accept a
// MetaStoreError.
template <typename F>
auto RecoveringMetaStore::run(F&& op) -> decltype(op(std::declval<MetaStore&>())) {
  // At most one reopen and one retry per call: a database that cannot be opened again fails the
  // call, and the next call tries again.
  for (int attempt = 0;; ++attempt) {
    // Done before the shared lock is taken: reopen() locks the same mutex exclusively and would
    // wait forever on a shared hold of its own thread.
    if (latched_.load(std::memory_order_acquire) && !reopen()) {
      return std::unexpected(
          MetaStoreError::io("metastore unavailable: the database could not be opened again "
                             "after a failed commit"));
    }
    std::shared_lock lock(mu_);
    auto r = op(*inner_);
    // Success, other errors and a second refusal end the loop. A second refusal still sets
    // latched_, so the next call begins by reopening.
    if (r || !is_latched(r.error()) || attempt > 0) {
      if (!r && is_latched(r.error())) latched_.store(true, std::memory_order_release);
      return r;
    }
    // Set while the shared lock is still held, so no reopening can come between the refusal and
    // the flag; set later, it could mark a freshly opened database as latched. The lock is
    // released at the end of this pass, before reopen() needs it.
    latched_.store(true, std::memory_order_release);
  }
}

MetaResult<std::optional<FileMetadata>> RecoveringMetaStore::get(std::string_view path) {
  return run([&](MetaStore& s) { return s.get(path); });
}
// row is copied for each attempt, not moved, since a move could leave the second attempt with an
// emptied row.
MetaResult<void> RecoveringMetaStore::put(std::string_view path, FileMetadata row) {
  return run([&](MetaStore& s) { return s.put(path, row); });
}
MetaResult<bool> RecoveringMetaStore::remove(std::string_view path) {
  return run([&](MetaStore& s) { return s.remove(path); });
}
MetaResult<std::vector<FileMetadata>> RecoveringMetaStore::list(std::string_view prefix) {
  return run([&](MetaStore& s) { return s.list(prefix); });
}
MetaResult<bool> RecoveringMetaStore::exists(std::string_view path) {
  return run([&](MetaStore& s) { return s.exists(path); });
}
MetaResult<void> RecoveringMetaStore::put_batch(
    std::span<const std::pair<std::string, FileMetadata>> rows) {
  return run([&](MetaStore& s) { return s.put_batch(rows); });
}
MetaResult<std::vector<std::optional<FileMetadata>>> RecoveringMetaStore::get_batch(
    std::span<const std::string> paths) {
  return run([&](MetaStore& s) { return s.get_batch(paths); });
}
MetaResult<std::uint64_t> RecoveringMetaStore::delete_batch(std::span<const std::string> paths) {
  return run([&](MetaStore& s) { return s.delete_batch(paths); });
}
MetaResult<std::pair<std::uint32_t, bool>> RecoveringMetaStore::put_if_version(
    FileMetadata row, std::uint32_t expected) {
  return run([&](MetaStore& s) { return s.put_if_version(row, expected); });
}
MetaResult<void> RecoveringMetaStore::rename_path(std::string_view old_path,
                                                  std::string_view new_path,
                                                  bool update_content_id) {
  return run([&](MetaStore& s) { return s.rename_path(old_path, new_path, update_content_id); });
}
MetaResult<void> RecoveringMetaStore::catch_up() {
  return run([](MetaStore& s) { return s.catch_up(); });
}
MetaResult<void> RecoveringMetaStore::set_file_metadata(std::string_view path,
                                                        std::string_view key, std::string value) {
  return run([&](MetaStore& s) { return s.set_file_metadata(path, key, value); });
}
MetaResult<std::optional<std::string>> RecoveringMetaStore::get_file_metadata(
    std::string_view path, std::string_view key) {
  return run([&](MetaStore& s) { return s.get_file_metadata(path, key); });
}
MetaResult<std::vector<std::pair<std::string, std::optional<std::string>>>>
RecoveringMetaStore::get_file_metadata_bulk(std::span<const std::string> paths,
                                            std::string_view key) {
  return run([&](MetaStore& s) { return s.get_file_metadata_bulk(paths, key); });
}
MetaResult<bool> RecoveringMetaStore::is_implicit_directory(std::string_view path) {
  return run([&](MetaStore& s) { return s.is_implicit_directory(path); });
}
MetaResult<PaginatedList> RecoveringMetaStore::list_paginated(
    std::string_view prefix, bool recursive, std::uint64_t limit,
    std::optional<std::string_view> cursor) {
  return run([&](MetaStore& s) { return s.list_paginated(prefix, recursive, limit, cursor); });
}
MetaResult<std::vector<std::pair<std::string, std::optional<std::string>>>>
RecoveringMetaStore::get_string_attr_bulk(std::span<const std::string> paths) {
  return run([&](MetaStore& s) { return s.get_string_attr_bulk(paths); });
}
// Returns an optional, which cannot carry the error run() may return, so it locks for itself and
// never reopens. After a failed reopening there is no inner store, and the answer is none.
std::optional<std::string> RecoveringMetaStore::coherence_key() {
  std::shared_lock lock(mu_);
  return inner_ ? inner_->coherence_key() : std::nullopt;
}
MetaResult<std::uint64_t> RecoveringMetaStore::append_stream_entry(
    std::string_view stream, std::span<const std::uint8_t> payload) {
  return run([&](MetaStore& s) { return s.append_stream_entry(stream, payload); });
}
MetaResult<std::optional<std::vector<std::uint8_t>>> RecoveringMetaStore::get_stream_entry(
    std::string_view entry_key) {
  return run([&](MetaStore& s) { return s.get_stream_entry(entry_key); });
}
MetaResult<std::uint64_t> RecoveringMetaStore::stream_tail(std::string_view stream) {
  return run([&](MetaStore& s) { return s.stream_tail(stream); });
}
MetaResult<void> RecoveringMetaStore::seal_stream_segment(std::string_view stream,
                                                          std::uint64_t base, std::uint64_t end,
                                                          std::string_view blob_key,
                                                          std::string_view origin,
                                                          std::uint64_t bytes) {
  return run([&](MetaStore& s) {
    return s.seal_stream_segment(stream, base, end, blob_key, origin, bytes);
  });
}
MetaResult<std::uint64_t> RecoveringMetaStore::stream_floor(std::string_view stream) {
  return run([&](MetaStore& s) { return s.stream_floor(stream); });
}
MetaResult<std::optional<StreamSegment>> RecoveringMetaStore::find_stream_segment(
    std::string_view stream, std::uint64_t offset) {
  return run([&](MetaStore& s) { return s.find_stream_segment(stream, offset); });
}
MetaResult<std::uint64_t> RecoveringMetaStore::stream_earliest(std::string_view stream) {
  return run([&](MetaStore& s) { return s.stream_earliest(stream); });
}
MetaResult<std::vector<StreamSegment>> RecoveringMetaStore::list_stream_segments(
    std::string_view stream) {
  return run([&](MetaStore& s) { return s.list_stream_segments(stream); });
}
// The keys are copied for each attempt, as in put(), so a retry passes the full list.
MetaResult<void> RecoveringMetaStore::trim_stream_segments(
    std::string_view stream, std::uint64_t up_to,
    std::vector<std::pair<std::string, std::string>> origin_blob_keys) {
  return run([&](MetaStore& s) { return s.trim_stream_segments(stream, up_to, origin_blob_keys); });
}

std::expected<std::shared_ptr<MetaStore>, std::string> open_recovering_local_meta_store(
    const std::filesystem::path& file) {
  // The path is captured by value because the opener outlives this call: it runs again at each
  // reopening, when the caller's reference may be gone.
  auto store = RecoveringMetaStore::open([file]() -> MetaResult<std::shared_ptr<MetaStore>> {
    auto local = LocalMetaStore::open(file);
    if (!local) return std::unexpected(std::move(local.error()));
    return std::shared_ptr<MetaStore>(std::move(*local));
  });
  if (!store) return std::unexpected(store.error().to_string());
  return std::shared_ptr<MetaStore>(std::move(*store));
}

}  // namespace torvi::kernel
