// Files that hold state or secrets, written so that a reader or a crash never sees half of one:
// a temporary sibling created exclusively with the file's final mode, written, synced, renamed
// over the target, and the directory synced. A directory lock serialises read-modify-write of a
// shared file between processes (the daemon and the operator's commands are separate ones).
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace torvi::util {

inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPublicFileMode = 0644;
inline constexpr mode_t kPrivateDirMode = 0700;

// Replaces `path` whole with `contents`. The file never exists with a wider mode than `mode`
// (the umask may narrow it further). On failure the old file, if any, is untouched and no
// temporary file is left behind.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                       std::string_view contents, mode_t mode);

// The step of a named-temporary write that failed.
enum class AtomicWriteStep { CreateTemp, Write, Sync, Rename, SyncDir };

struct AtomicWriteError {
  AtomicWriteStep step;
  std::error_code error;
};

// Like write_file_atomic, but through the fixed sibling `tmp` that other writers of the same file
// use too: a leftover from a crash is truncated and reused (a symbolic link there is refused), and
// the failing step is reported so that callers can name it. The caller serialises writers.
std::expected<void, AtomicWriteError> write_file_via(const std::filesystem::path& path,
                                                     const std::filesystem::path& tmp,
                                                     std::string_view contents, mode_t mode);

// Creates `dir` and its missing parents; the directories it creates get `mode`. An existing
// directory is left as it is.
std::expected<void, std::error_code> create_dirs(const std::filesystem::path& dir, mode_t mode);

// The whole file as text, or the error of opening or reading it.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// An exclusive advisory lock on a directory, held until the object goes away. Every writer of a
// file that is read, changed and written back takes it on the file's directory first.
class DirLock {
 public:
  static std::expected<DirLock, std::error_code> acquire(const std::filesystem::path& dir);
  DirLock(DirLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DirLock& operator=(DirLock&& other) noexcept;
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  ~DirLock();

 private:
  explicit DirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace torvi::util
