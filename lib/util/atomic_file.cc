/*
 * Replaces files by way of a synced temporary, creates directories, reads whole files and locks a
 * directory between processes. Both writers follow one order: write, sync the file, close, rename
 * over the target, sync the directory. The rename swaps old for new in one step, and the syncs
 * make the data durable before the name that points to it. They differ in the temporary: one picks
 * a random name and removes it on failure, the other reuses a name agreed with its callers, who
 * must hold off other writers.
 */
#include "lib/util/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>

#include "lib/crypto/hex.h"
#include "lib/platform/platform.h"

namespace torvi::util {
namespace {

std::error_code last_errno() { return {errno, std::generic_category()}; }

// write may accept only part of the data, so the loop drops what was taken and goes on with the
// rest; a signal that interrupts it just causes a retry.
std::expected<void, std::error_code> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_errno());
    }
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));  // no progress
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                       std::string_view contents, mode_t mode) {
  // The random suffix keeps concurrent writers of one target on separate temporaries. It is a
  // sibling of the target because rename cannot cross file systems.
  std::array<std::uint8_t, 8> nonce{};
  if (auto r = platform::fill_random(nonce); !r) return std::unexpected(r.error());
  std::filesystem::path tmp = path;
  tmp += ".tmp-" + crypto::to_hex(nonce);
  // O_EXCL refuses a name that already exists, so the file is new and gets `mode` from the start.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(last_errno());
  // Only for failures while `fd` is open; after the close below, the descriptor must not be closed
  // again.
  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  };
  if (auto r = write_all(fd, contents); !r) return fail(r.error());
  // Must precede the rename, or a crash could leave the target's name on data that never reached
  // the disk.
  if (auto r = platform::full_sync(fd); !r) return fail(r.error());
  if (::close(fd) != 0) {
    // Saved first, since unlink may overwrite errno.
    const auto ec = last_errno();
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const auto ec = last_errno();
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  }
  std::filesystem::path dir = path.parent_path();
  // A bare file name has no parent path; its directory is the current one.
  if (dir.empty()) dir = ".";
  if (auto r = platform::sync_dir(dir); !r) return std::unexpected(r.error());
  return {};
}

// Failures leave `tmp` behind, and the next writer truncates it.
std::expected<void, AtomicWriteError> write_file_via(const std::filesystem::path& path,
                                                     const std::filesystem::path& tmp,
                                                     std::string_view contents, mode_t mode) {
  auto fail = [](AtomicWriteStep step, std::error_code ec) {
    return std::unexpected(AtomicWriteError{step, ec});
  };
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(AtomicWriteStep::CreateTemp, last_errno());
  // A leftover may carry a wider mode than this writer asks for.
  if (::fchmod(fd, mode) != 0) {
    const auto ec = last_errno();
    ::close(fd);
    return fail(AtomicWriteStep::CreateTemp, ec);
  }
  if (auto r = write_all(fd, contents); !r) {
    ::close(fd);
    return fail(AtomicWriteStep::Write, r.error());
  }
  if (auto r = platform::full_sync(fd); !r) {
    ::close(fd);
    return fail(AtomicWriteStep::Sync, r.error());
  }
  // Close can report a delayed write error, so it counts as part of the sync step.
  if (::close(fd) != 0) return fail(AtomicWriteStep::Sync, last_errno());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(AtomicWriteStep::Rename, last_errno());
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // By now the rename is done: on a SyncDir error `path` already shows the new contents.
  if (auto r = platform::sync_dir(dir); !r) return fail(AtomicWriteStep::SyncDir, r.error());
  return {};
}

std::expected<void, std::error_code> create_dirs(const std::filesystem::path& dir, mode_t mode) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  const std::filesystem::path parent = dir.parent_path();
  // Parents come first, by recursion: "a/b/c" makes a, then a/b, then a/b/c. The root is its own
  // parent, which the second test stops at.
  if (!parent.empty() && parent != dir) {
    if (auto r = create_dirs(parent, mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Someone else may have created the directory since the check above; that counts as success.
    if (errno == EEXIST && std::filesystem::is_directory(dir, ec)) return {};
    return std::unexpected(last_errno());
  }
  if (!parent.empty()) (void)platform::sync_dir(parent);
  return {};
}

// Reads until end of file instead of asking for the size; an error part-way discards what was
// read.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_errno());
  std::string out;
  std::array<char, 16384> buf;
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto ec = last_errno();
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<DirLock, std::error_code> DirLock::acquire(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_errno());
  // Blocks until the present holder lets go; an interrupting signal only restarts the wait.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const auto ec = last_errno();
    ::close(fd);
    return std::unexpected(ec);
  }
  return DirLock(fd);
}

// Gives up the lock held so far before taking over the other's. Setting the source to -1 keeps its
// destructor from closing the descriptor now owned here.
DirLock& DirLock::operator=(DirLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

DirLock::~DirLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

}  // namespace torvi::util
