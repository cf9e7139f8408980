// The metadata-store interface and its row type. Every mount keeps one FileMetadata row per path
// in a MetaStore; the kernel, the local store, the hub store and the zone store share these
// definitions. Operations with a provided behaviour are virtual with that behaviour as default;
// none of the defaults is atomic against other writers.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace torvi::kernel {

// Entry types of a row; 5 is never created.
inline constexpr std::uint8_t DT_REG = 0;
inline constexpr std::uint8_t DT_DIR = 1;
inline constexpr std::uint8_t DT_MOUNT = 2;
inline constexpr std::uint8_t DT_PIPE = 3;
inline constexpr std::uint8_t DT_STREAM = 4;
inline constexpr std::uint8_t DT_LINK = 6;

struct FileMetadata {
  std::string path;
  std::uint64_t size = 0;
  std::optional<std::string> content_id;
  std::uint32_t version = 0;
  std::uint8_t entry_type = DT_REG;
  std::optional<std::string> zone_id;  // absent means "root"
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> created_at_ms;
  std::optional<std::int64_t> modified_at_ms;
  std::optional<std::string> last_writer_address;
  std::optional<std::string> target_zone_id;
  std::optional<std::string> link_target;
  std::uint64_t gen = 0;
  std::optional<std::string> owner_id;

  bool operator==(const FileMetadata&) const = default;
};

class MetaStoreError {
 public:
  enum class Kind : std::uint8_t { NotFound, IOError };

  static MetaStoreError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static MetaStoreError io(std::string m) { return {Kind::IOError, std::move(m)}; }
  // A write handed on and not answered: it may have entered a replicated log (dropped at a change
  // of leader, timed out waiting), where it can still commit. Its caller keeps what the write
  // needs and undoes nothing.
  static MetaStoreError unknown(std::string m) {
    MetaStoreError e{Kind::IOError, std::move(m)};
    e.outcome_unknown_ = true;
    return e;
  }

  Kind kind() const { return kind_; }
  // False: the write was refused before anything entered a log, and did not happen.
  bool outcome_unknown() const { return outcome_unknown_; }
  const std::string& message() const { return message_; }
  // IOError("vesk commit: ...") — the form the kernel embeds in its own texts.
  std::string to_string() const;

  bool operator==(const MetaStoreError&) const = default;

 private:
  MetaStoreError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
  bool outcome_unknown_ = false;
};

template <typename T>
using MetaResult = std::expected<T, MetaStoreError>;

struct PaginatedList {
  std::vector<FileMetadata> items;
  std::optional<std::string> next_cursor;
  std::uint64_t total_count = 0;
  bool has_more = false;
};

// One sealed stream segment: the blob holding entries [base, end).
struct StreamSegment {
  std::string blob_key;
  std::string origin;
  std::uint64_t base = 0;
  std::uint64_t end = 0;
  std::uint64_t bytes = 0;
  bool operator==(const StreamSegment&) const = default;
};

class MetaStore {
 public:
  virtual ~MetaStore() = default;

  virtual MetaResult<std::optional<FileMetadata>> get(std::string_view path) = 0;
  // Calls `use(row)` once with the row at `path`, or with null when there is none; false, without
  // a call, when the store could not be read. A store that keeps rows in memory lends its own
  // for the time of the call rather than copying its texts: `use` must neither keep the pointer
  // nor call into the store.
  template <typename F>
  bool with_row(std::string_view path, F&& use) {
    return visit_row(
        path,
        [](void* f, const FileMetadata* row) {
          (*static_cast<std::remove_reference_t<F>*>(f))(row);
        },
        static_cast<void*>(&use));
  }
  // with_row's step for each store; by default a call with the copy `get` answers.
  virtual bool visit_row(std::string_view path, void (*use)(void*, const FileMetadata*), void* arg);
  virtual MetaResult<void> put(std::string_view path, FileMetadata row) = 0;
  virtual MetaResult<bool> remove(std::string_view path) = 0;  // the interface's `delete`
  virtual MetaResult<std::vector<FileMetadata>> list(std::string_view prefix) = 0;
  virtual MetaResult<bool> exists(std::string_view path) = 0;

  virtual MetaResult<void> put_batch(std::span<const std::pair<std::string, FileMetadata>> rows);
  virtual MetaResult<std::vector<std::optional<FileMetadata>>> get_batch(
      std::span<const std::string> paths);
  virtual MetaResult<std::uint64_t> delete_batch(std::span<const std::string> paths);
  // Answers (version now stored, applied).
  virtual MetaResult<std::pair<std::uint32_t, bool>> put_if_version(FileMetadata row,
                                                                    std::uint32_t expected);
  virtual MetaResult<void> rename_path(std::string_view old_path, std::string_view new_path,
                                       bool update_content_id);
  // Waits until this store's reads show every change acknowledged before the call, wherever it
  // was made. A store with one copy always does. A replica may still lack writes its peers
  // acknowledged, and a change built from its older row (a rename, a copy, new attributes, an
  // extending write) would put the older bytes back: such changes call this before they read.
  virtual MetaResult<void> catch_up() { return {}; }
  // Says, just before the rows are written, that the change about to be made is a copy onto `to`
  // or a rename of `from` to `to`. A store whose changes every node raises as events from the
  // rows it applies (a replicated zone) passes it on, so that those nodes name the change as the
  // node that made it does; others need not know. Best effort: the change goes on whatever
  // happens here.
  // A directory's rename is also said once its rows have moved (RenameDone): until then the
  // rows written below the new name and removed below the old one are that one rename.
  enum class ChangeKind : std::uint8_t { Copy, Rename, RenameDone };
  virtual void announce_change(ChangeKind /*kind*/, std::string_view /*from*/, std::string_view /*to*/) {}
  // Whether the store keeps per-file attributes (set_file_metadata and friends) at all: a store
  // that does not answers every set with an error and every get with nothing.
  virtual bool holds_file_metadata() const { return false; }
  virtual MetaResult<void> set_file_metadata(std::string_view path, std::string_view key,
                                             std::string value);
  virtual MetaResult<std::optional<std::string>> get_file_metadata(std::string_view path,
                                                                   std::string_view key);
  virtual MetaResult<std::vector<std::pair<std::string, std::optional<std::string>>>>
  get_file_metadata_bulk(std::span<const std::string> paths, std::string_view key);
  virtual MetaResult<bool> is_implicit_directory(std::string_view path);
  virtual MetaResult<PaginatedList> list_paginated(std::string_view prefix, bool recursive,
                                                   std::uint64_t limit,
                                                   std::optional<std::string_view> cursor);
  virtual MetaResult<std::vector<std::pair<std::string, std::optional<std::string>>>>
  get_string_attr_bulk(std::span<const std::string> paths);
  // An identity of the state behind the store, equal for stores over the same state.
  virtual std::optional<std::string> coherence_key() { return std::nullopt; }
  // Why the store cannot answer at all right now (a replica that stopped on this node, or that
  // this node was removed from), or none. Its reads would otherwise be taken for an empty tree:
  // every call on its paths is refused with this, reads included.
  virtual std::optional<MetaStoreError> unavailable() { return std::nullopt; }

  // Streams of replicated zones; stores without that support keep these defaults.
  virtual MetaResult<std::uint64_t> append_stream_entry(std::string_view stream,
                                                        std::span<const std::uint8_t> payload);
  virtual MetaResult<std::optional<std::vector<std::uint8_t>>> get_stream_entry(
      std::string_view entry_key);
  virtual MetaResult<std::uint64_t> stream_tail(std::string_view stream);
  virtual MetaResult<void> seal_stream_segment(std::string_view stream, std::uint64_t base,
                                               std::uint64_t end, std::string_view blob_key,
                                               std::string_view origin, std::uint64_t bytes);
  virtual MetaResult<std::uint64_t> stream_floor(std::string_view stream);
  virtual MetaResult<std::optional<StreamSegment>> find_stream_segment(std::string_view stream,
                                                                       std::uint64_t offset);
  virtual MetaResult<std::uint64_t> stream_earliest(std::string_view stream);
  virtual MetaResult<std::vector<StreamSegment>> list_stream_segments(std::string_view stream);
  virtual MetaResult<void> trim_stream_segments(
      std::string_view stream, std::uint64_t up_to,
      std::vector<std::pair<std::string, std::string>> origin_blob_keys);
};

// Rewrites a path-derived content id when a row moves from `old_path` to `new_path`: for a
// mount at /data holding a/b.txt for /data/a/b.txt, a move to /data/c.txt gives c.txt.
void pas_update_content_id(FileMetadata& row, std::string_view old_path,
                           std::string_view new_path);

// The tagged binary form kept by the local store (tag 4 written; 3 and 4 read).
std::vector<std::uint8_t> encode_file_metadata(const FileMetadata& row);
MetaResult<FileMetadata> decode_file_metadata(std::span<const std::uint8_t> bytes);

// The JSON form exchanged with the hub: fourteen keys in ascending order, absent as null.
std::string file_metadata_to_json(const FileMetadata& row);
// Fails with "expected JSON object" for any other value, and with the parser's text for input
// that is not JSON at all.
MetaResult<FileMetadata> file_metadata_from_json(std::string_view text);

}  // namespace torvi::kernel
