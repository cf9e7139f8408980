#include "vesk/tree_store/page_store/file_backend.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fmt/format.h>

#include "lib/platform/platform.h"

namespace torvi::vesk {

namespace {
constexpr std::uint64_t kMaxChunk = 2147483647;

StorageError errno_error(int err) { return StorageError::io(std::error_code(err, std::generic_category())); }
}  // namespace

std::expected<std::unique_ptr<FileBackend>, DatabaseError> FileBackend::new_internal(int fd, bool read_only) {
  int op = (read_only ? LOCK_SH : LOCK_EX) | LOCK_NB;
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return std::unique_ptr<FileBackend>(new FileBackend(true, fd));
  int err = errno;
  if (err == EWOULDBLOCK || err == EAGAIN) {
    ::close(fd);
    return std::unexpected(DatabaseError::already_open());
  }
  if ((err == ENOSYS || err == EOPNOTSUPP || err == ENOLCK) && read_only) {
    return std::unique_ptr<FileBackend>(new FileBackend(false, fd));
  }
  ::close(fd);
  return std::unexpected(DatabaseError::storage(errno_error(err)));
}

std::expected<std::unique_ptr<FileBackend>, DatabaseError> FileBackend::open(const std::filesystem::path& path) {
  bool existed = ::access(path.c_str(), F_OK) == 0;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(DatabaseError::storage(errno_error(errno)));
  if (!existed) {
    auto parent = path.parent_path();
    if (parent.empty()) parent = ".";
    if (auto s = platform::sync_dir(parent); !s) {
      ::close(fd);
      return std::unexpected(DatabaseError::storage(StorageError::io(s.error())));
    }
  }
  return new_internal(fd, false);
}

FileBackend::~FileBackend() { ::close(fd_); }

std::string FileBackend::debug_string() const {
  return fmt::format("FileBackend {{ lock_supported: {}, file: File {{ fd: {} }} }}", lock_supported_, fd_);
}

std::expected<std::uint64_t, StorageError> FileBackend::len() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::unexpected(errno_error(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, StorageError> FileBackend::read(std::uint64_t offset, MutBytes out) {
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - done, kMaxChunk));
    ssize_t r = ::pread(fd_, out.data() + done, n, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno));
    }
    if (r == 0)
      return std::unexpected(StorageError::io(std::make_error_code(std::errc::io_error), "failed to fill whole buffer"));
    done += static_cast<std::size_t>(r);
  }
  return {};
}

std::expected<void, StorageError> FileBackend::write(std::uint64_t offset, Bytes data) {
  std::size_t done = 0;
  while (done < data.size()) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size() - done, kMaxChunk));
    ssize_t r = ::pwrite(fd_, data.data() + done, n, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno));
    }
    if (r == 0)
      return std::unexpected(StorageError::io(std::make_error_code(std::errc::io_error), "failed to write whole buffer"));
    done += static_cast<std::size_t>(r);
  }
  return {};
}

std::expected<void, StorageError> StorageBackend::write_parts(std::uint64_t offset, std::span<const Bytes> parts) {
  for (Bytes part : parts) {
    if (auto r = write(offset, part); !r) return r;
    offset += part.size();
  }
  return {};
}

std::expected<void, StorageError> FileBackend::write_parts(std::uint64_t offset, std::span<const Bytes> parts) {
  constexpr std::size_t kMaxParts = 512;  // below IOV_MAX everywhere
  std::array<iovec, kMaxParts> iov;
  std::size_t next = 0;  // the first part not yet written in full
  std::size_t skip = 0;  // bytes of parts[next] already written
  auto pass_written = [&] {
    while (next < parts.size() && parts[next].size() == skip) {
      ++next;
      skip = 0;
    }
  };
  pass_written();
  while (next < parts.size()) {
    std::size_t n = 0;
    for (std::size_t i = next; i < parts.size() && n < kMaxParts; ++i) {
      const Bytes part = i == next ? parts[i].subspan(skip) : parts[i];
      iov[n++] = iovec{const_cast<std::uint8_t*>(part.data()), part.size()};
    }
    ssize_t r = ::pwritev(fd_, iov.data(), static_cast<int>(n), static_cast<off_t>(offset));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno));
    }
    if (r == 0)
      return std::unexpected(StorageError::io(std::make_error_code(std::errc::io_error), "failed to write whole buffer"));
    offset += static_cast<std::uint64_t>(r);
    // A short write ends anywhere, also inside a part.
    for (std::size_t done = static_cast<std::size_t>(r); done > 0;) {
      const std::size_t left = parts[next].size() - skip;
      if (done < left) {
        skip += done;
        break;
      }
      done -= left;
      ++next;
      skip = 0;
    }
    pass_written();
  }
  return {};
}

std::expected<void, StorageError> FileBackend::set_len(std::uint64_t len) {
  if (len > static_cast<std::uint64_t>(INT64_MAX))
    return std::unexpected(StorageError::io(std::make_error_code(std::errc::invalid_argument), "invalid input"));
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::unexpected(errno_error(errno));
  const auto old_len = static_cast<std::uint64_t>(st.st_size);
  if (len > old_len) {
    // Growth takes its blocks now: a sparse tail would meet a full disk only at a later write or
    // sync, in the middle of a commit, where the failure leaves the database refusing all work.
    // Refused here, the file keeps its length and only the growing transaction fails.
    int rc;
    do {
      rc = ::fallocate(fd_, 0, static_cast<off_t>(old_len), static_cast<off_t>(len - old_len));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      length_changed_.store(true);
      return {};
    }
    const int err = errno;
    if (err == ENOSPC || err == EDQUOT) {
      // A failed allocation may leave blocks behind past the length; the length itself is kept.
      (void)::ftruncate(fd_, static_cast<off_t>(old_len));
      return std::unexpected(StorageError::growth_refused(std::error_code(err, std::generic_category())));
    }
    if (err != EOPNOTSUPP && err != ENOSYS) return std::unexpected(errno_error(err));
    // A file system without block allocation: plain (sparse) growth.
  }
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(len));
  } while (rc != 0 && errno == EINTR);
  length_changed_.store(true);
  if (rc != 0) return std::unexpected(errno_error(errno));
  return {};
}

std::expected<void, StorageError> FileBackend::sync_data() {
  // The file length is part of what a commit relies on (growth before the header): after a length
  // change the full metadata sync runs; otherwise the data sync is enough and skips the inode's
  // times.
  const bool full = length_changed_.exchange(false);
  auto r = full ? platform::full_sync_all(fd_) : platform::full_sync(fd_);
  if (!r) {
    if (full) length_changed_.store(true);
    return std::unexpected(StorageError::io(r.error()));
  }
  return {};
}

std::expected<void, StorageError> FileBackend::close() {
  if (!lock_supported_) return {};
  if (::flock(fd_, LOCK_UN) != 0) return std::unexpected(errno_error(errno));
  return {};
}

}  // namespace torvi::vesk
