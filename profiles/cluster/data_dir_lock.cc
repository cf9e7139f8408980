/*
 * Gives one daemon at a time a data directory and an identity directory by means of non-blocking
 * flock locks, and lets commands ask who holds them. Both acquire functions go through lock_file,
 * which writes a newline-separated record once the lock is taken; the open descriptor then lives
 * in a DataDirLock, and closing it ends the hold. The lock alone tells whether a holder is alive.
 * The text only tells who wrote last, so it stays in place after release, and the last_daemon
 * functions read it without looking at the lock.
 */
#include "profiles/cluster/data_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace torvi::profile::cluster {

namespace fs = std::filesystem;

namespace {

// Whether another open file description holds a lock on `path` (a probe that takes nothing).
bool locked_by_other(const fs::path& path) {
  // A path that cannot be opened, such as a missing file or a symbolic link (O_NOFOLLOW), counts
  // as not held.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool held = false;
  // A shared request conflicts with an exclusive lock but not with another shared one, so two
  // probes running at once do not report each other.
  while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Only EWOULDBLOCK means a conflicting lock; other failures of flock leave the answer at
    // false.
    held = errno == EWOULDBLOCK;
    break;
  }
  ::close(fd);  // drops the probe's own shared lock, if it got one
  return held;
}

// Reads without taking a lock: flock is advisory, so a record can be read while its daemon holds
// the file. An unreadable file gives the same empty string as an empty one.
std::string read_small(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  std::string out;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The limit is tested after the append, so the result can pass 4096 bytes by up to one buffer:
    // with full reads, eight give 4096 and go on, and the ninth stops at 4608.
    if (out.size() > 4096) break;
  }
  ::close(fd);
  return out;
}

// The store files a process keeps locked while it works on the directory.
std::vector<fs::path> store_files(const fs::path& data_dir) {
  // Listed without an existence test, since locked_by_other answers false for a file that is not
  // there.
  std::vector<fs::path> out{data_dir / "metastore.vesk"};
  std::error_code ec;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path raft = it->path() / "raft" / "raft.vesk";
    if (fs::exists(raft, ec)) out.push_back(raft);
  }
  return out;
}

}  // namespace

namespace {

// Carries the failure of any step of lock_file, not just of the lock: errors of open, flock and
// the write all land in error. The recorded text is filled in for EWOULDBLOCK alone.
struct LockRefused {
  int error = 0;          // EWOULDBLOCK: another process holds it
  std::string recorded;   // what that process wrote into the file
};

// Opens (creating) and locks `path` for this process, then writes `content` into it.
std::expected<int, LockRefused> lock_file(const fs::path& path, const std::string& content) {
  // O_TRUNC must not be added here: the open happens before the lock is won, and it would wipe the
  // record of a daemon that is still running.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(LockRefused{errno, {}});
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(LockRefused{err, err == EWOULDBLOCK ? read_small(path) : std::string()});
  }
  // Emptied first because pwrite replaces only as many bytes as it writes; the tail of a longer
  // old record would otherwise remain as extra lines.
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(LockRefused{err, {}});
  }
  // The caller now owns the descriptor and must keep it open for as long as the lock is to last.
  return fd;
}

std::string first_line(const std::string& text) {
  const auto nl = text.find('\n');
  return nl == std::string::npos ? text : text.substr(0, nl);
}

}  // namespace

std::expected<DataDirLock, CliError> DataDirLock::acquire(
    const fs::path& data_dir, const std::string& bind_addr,
    const std::optional<std::string>& advertised) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected(CliError{"create data dir " + data_dir.string(), {ec.message()}});
  const fs::path path = data_dir / kDaemonLockFile;
  // One address a line; a line break inside one would shift the lines after it.
  std::string told = advertised.value_or(std::string());
  // An empty third line reads back as no advertised address, so an unusable value is dropped
  // without failing the start.
  if (told.find('\n') != std::string::npos) told.clear();
  auto fd = lock_file(path, bind_addr + "\n" + std::to_string(::getpid()) + "\n" + told + "\n");
  if (fd) return DataDirLock(*fd);
  if (fd.error().error == EWOULDBLOCK) {
    const std::string where = first_line(fd.error().recorded);
    return std::unexpected(CliError{"data directory " + data_dir.string() + " is in use by another daemon" +
                                        (where.empty() ? std::string() : " (serving on " + where + ")") +
                                        "; each daemon needs a data directory of its own",
                                    {}});
  }
  return std::unexpected(CliError{"lock " + path.string(), {std::strerror(fd.error().error)}});
}

std::expected<DataDirLock, CliError> DataDirLock::acquire_identity(const fs::path& identity_dir,
                                                                   const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(identity_dir, ec);
  if (ec) return std::unexpected(CliError{"create identity dir " + identity_dir.string(), {ec.message()}});
  const fs::path path = identity_dir / kIdentityLockFile;
  // Made absolute so that the record still names the right directory to a process with another
  // working directory. If that fails, the path is recorded as given.
  const fs::path absolute = fs::absolute(data_dir, ec);
  auto fd = lock_file(path, (ec ? data_dir : absolute).string() + "\n" + std::to_string(::getpid()) + "\n");
  if (fd) return DataDirLock(*fd);
  if (fd.error().error == EWOULDBLOCK) {
    const std::string other = first_line(fd.error().recorded);
    return std::unexpected(CliError{
        "the identity file " + (identity_dir / "identity.json").string() + " is in use by another daemon" +
            (other.empty() ? std::string() : " (data directory " + other + ")") +
            ": two nodes must not share one identity file; give each node its own --identity-dir",
        {}});
  }
  return std::unexpected(CliError{"lock " + path.string(), {std::strerror(fd.error().error)}});
}

DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept {
  // Without this test a self-move would close the descriptor and lose the lock.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

DataDirLock::~DataDirLock() {
  // A moved-from object holds -1 and closes nothing.
  if (fd_ >= 0) ::close(fd_);
}

std::optional<DataDirHolder> data_dir_holder(const fs::path& data_dir) {
  std::error_code ec;
  if (!fs::is_directory(data_dir, ec)) return std::nullopt;
  const fs::path lock = data_dir / kDaemonLockFile;
  // The daemon's lock is tried before the store files, because its record can also name an
  // address; a locked store file only yields its own path.
  if (locked_by_other(lock)) {
    DataDirHolder h;
    h.daemon = true;
    const std::string recorded = read_small(lock);
    // A record with no complete first line, or an empty one, leaves bind_addr unset; the directory
    // is still reported as held.
    if (const auto nl = recorded.find('\n'); nl != std::string::npos && nl > 0) h.bind_addr = recorded.substr(0, nl);
    return h;
  }
  for (const auto& f : store_files(data_dir)) {
    if (locked_by_other(f)) {
      DataDirHolder h;
      h.locked_file = f.string();
      return h;
    }
  }
  return std::nullopt;
}

CliError data_dir_in_use_error(const std::string& command, const fs::path& data_dir, const DataDirHolder& holder) {
  if (holder.daemon) {
    return CliError{command + ": a running daemon holds the data directory " + data_dir.string() +
                        (holder.bind_addr ? " (serving on " + *holder.bind_addr + ")" : std::string()) +
                        "; stop the daemon first",
                    {}};
  }
  return CliError{command + ": the data directory " + data_dir.string() + " is in use (" +
                      holder.locked_file.value_or("a store file") +
                      " is locked by another process, a daemon or another command); stop the daemon first",
                  {}};
}

std::expected<void, CliError> require_data_dir_free(const std::string& command, const fs::path& data_dir) {
  if (auto holder = data_dir_holder(data_dir)) return std::unexpected(data_dir_in_use_error(command, data_dir, *holder));
  return {};
}

std::optional<std::string> identity_holder(const fs::path& identity_dir) {
  const fs::path lock = identity_dir / kIdentityLockFile;
  if (!locked_by_other(lock)) return std::nullopt;
  const std::string recorded = first_line(read_small(lock));
  // The lock has already shown that a holder exists, so an empty record gives "unknown" rather
  // than none, which would mean that the identity is free.
  return recorded.empty() ? std::string("unknown") : recorded;
}

std::optional<std::string> last_daemon_bind_addr(const fs::path& data_dir) {
  const std::string recorded = read_small(data_dir / kDaemonLockFile);
  const auto nl = recorded.find('\n');
  if (nl == std::string::npos || nl == 0) return std::nullopt;
  return recorded.substr(0, nl);
}

std::optional<std::string> last_daemon_advertise_addr(const fs::path& data_dir) {
  // "<bind>\n<pid>\n<advertised>\n"; a file written before the third line existed has none.
  const std::string recorded = read_small(data_dir / kDaemonLockFile);
  std::size_t at = 0;
  // Steps over the bind address and the pid, leaving `at` on the first character of the third
  // line.
  for (int line = 0; line < 2; ++line) {
    const auto nl = recorded.find('\n', at);
    if (nl == std::string::npos) return std::nullopt;
    at = nl + 1;
  }
  const auto nl = recorded.find('\n', at);
  // For "a:1\n41\n\n" the third line starts at 7 and its newline is also at 7, so the address is
  // empty and counts as none.
  if (nl == std::string::npos || nl == at) return std::nullopt;
  return recorded.substr(at, nl - at);
}

}  // namespace torvi::profile::cluster
