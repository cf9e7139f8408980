// A mount's storage backend. Keys are texts relative to the mount: a route's `path` or a
// content id. A missing object is reported as NotFound.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/kernel/errors.h"

namespace torvi::contracts {
struct OperationContext;
}

namespace torvi::kernel {

template <typename T>
using ObjectResult = std::expected<T, ObjectStoreError>;

// A directory a backend keeps its files beneath, open for *at calls; the descriptor closes with
// its last holder, so that files handed out from beneath it may outlive the backend.
class HeldDir {
 public:
  explicit HeldDir(int fd) : fd_(fd) {}
  ~HeldDir() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldDir(const HeldDir&) = delete;
  HeldDir& operator=(const HeldDir&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A host file a backend has just written, still open for reading and writing, with the host path
// it was given: handed to the kernel so that it need not look the file up and open it again. The
// descriptor closes with its last holder unless taken. Where the backend resolves its paths
// beneath a directory it holds, that directory and the file's path relative to it come along:
// asking there whether the name still leads to the file walks only the part below the root.
class WrittenFile {
 public:
  WrittenFile(int fd, std::string host_path) : fd_(fd), host_path_(std::move(host_path)) {}
  WrittenFile(int fd, std::string host_path, std::shared_ptr<const HeldDir> root, std::string rel)
      : fd_(fd), host_path_(std::move(host_path)), root_(std::move(root)), rel_(std::move(rel)) {}
  ~WrittenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  WrittenFile(const WrittenFile&) = delete;
  WrittenFile& operator=(const WrittenFile&) = delete;
  int fd() const { return fd_; }
  // The descriptor, now the caller's to close; -1 once taken.
  int take() { return std::exchange(fd_, -1); }
  const std::string& host_path() const { return host_path_; }
  // The backend's root and the file's path beneath it; none when the backend gave only a host path.
  const std::shared_ptr<const HeldDir>& root() const { return root_; }
  const std::string& rel() const { return rel_; }

 private:
  int fd_;
  std::string host_path_;
  std::shared_ptr<const HeldDir> root_;
  std::string rel_;
};

struct WriteResult {
  WriteResult() = default;
  WriteResult(std::string id, std::string hash, std::uint64_t n)
      : content_id(std::move(id)), content_hash(std::move(hash)), size(n) {}

  std::string content_id;    // the key written
  std::string content_hash;  // lower-case hex BLAKE3 of the whole object after the write
  std::uint64_t size = 0;
  // The file written, open, where the backend keeps content in host files and wrote a new one.
  std::shared_ptr<WrittenFile> file;
  // The directories a whole write (offset 0) made for its key, deepest first, from a backend
  // whose `reports_made_dirs` is true.
  std::vector<std::string> made_dirs;
  // What was written, not how it may be reached.
  bool operator==(const WriteResult& o) const {
    return content_id == o.content_id && content_hash == o.content_hash && size == o.size;
  }
};

// Whole content written aside by `stage_content`, not yet the content of its key.
struct StagedContent {
  std::string key;     // the key it replaces once published
  std::string handle;  // the backend's own name for the staged copy
  WriteResult result;  // what the one-step write would have answered
};

struct ObjectStat {
  std::uint64_t size = 0;
  bool is_dir = false;
  bool operator==(const ObjectStat&) const = default;
};

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  // "path_local", "remote", or a storage driver's name.
  virtual std::string_view name() const = 0;
  // Read once, when a mount is added.
  virtual bool is_content_addressed() const { return false; }
  // Never asked by the kernel; kept so implementations can publish an extension later.
  virtual std::optional<std::string> optional_extension() const { return std::nullopt; }
  // True when a whole write names in `WriteResult::made_dirs` the directories it made for its
  // key, and takes them away again when it fails: its caller need not look for missing ones
  // before the write.
  virtual bool reports_made_dirs() const { return false; }
  // Offset 0 replaces the whole object; a non-zero offset writes into an existing one.
  virtual ObjectResult<WriteResult> write_content(std::string_view content, std::string_view key,
                                                  const contracts::OperationContext& ctx,
                                                  std::uint64_t offset) = 0;
  virtual ObjectResult<std::string> read_content(std::string_view key,
                                                 const contracts::OperationContext& ctx) = 0;
  // A whole replacement in two steps, for backends that make new content current by a rename:
  // `stage_content` writes the content aside (synced as a one-step write would be) and leaves
  // `key` untouched; `publish_staged` makes it the content of `key` at once; `discard_staged`
  // drops it. NotSupported: the caller writes in one step.
  virtual ObjectResult<StagedContent> stage_content(std::string_view /*content*/,
                                                    std::string_view /*key*/,
                                                    const contracts::OperationContext&) {
    return std::unexpected(ObjectStoreError::not_supported("stage_content"));
  }
  virtual ObjectResult<void> publish_staged(const StagedContent&) {
    return std::unexpected(ObjectStoreError::not_supported("publish_staged"));
  }
  virtual void discard_staged(const StagedContent&) {}
  virtual ObjectResult<void> delete_content(std::string_view) {
    return std::unexpected(ObjectStoreError::not_supported("delete_content"));
  }
  virtual ObjectResult<std::uint64_t> get_content_size(std::string_view) {
    return std::unexpected(ObjectStoreError::not_supported("get_content_size"));
  }
  virtual ObjectResult<void> mkdir(std::string_view, bool /*parents*/) {
    return std::unexpected(ObjectStoreError::not_supported("mkdir"));
  }
  virtual ObjectResult<void> rmdir(std::string_view path, bool recursive) = 0;
  virtual ObjectResult<void> delete_file(std::string_view path) = 0;
  virtual ObjectResult<void> rename(std::string_view, std::string_view) {
    return std::unexpected(ObjectStoreError::not_supported("rename"));
  }
  virtual ObjectResult<WriteResult> copy_file(std::string_view, std::string_view) {
    return std::unexpected(ObjectStoreError::not_supported("copy_file"));
  }
  virtual ObjectResult<std::vector<std::string>> list_dir(std::string_view path) = 0;
  virtual ObjectResult<ObjectStat> stat(std::string_view path) = 0;
  // The host file behind a key, for backends that have one.
  virtual std::optional<std::string> resolve_physical_path(std::string_view) { return std::nullopt; }
};

}  // namespace torvi::kernel
