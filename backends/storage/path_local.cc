#include "backends/storage/path_local.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/openat2.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>
#include <utility>

#include "backends/storage/dir_sync.h"
#include "lib/hash/content_hash.h"
#include "lib/platform/platform.h"
#include "lib/wire/utf8.h"

namespace torvi::backends {

namespace {

using kernel::ObjectResult;
using kernel::ObjectStoreError;
using kernel::WriteResult;

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

ObjectStoreError os_error(int e) { return ObjectStoreError::io(errno_code(e)); }

ObjectStoreError invalid_input(std::string message) {
  return ObjectStoreError::io(std::make_error_code(std::errc::invalid_argument), std::move(message));
}

// Errors of a confined open: a walk that would leave the root says so instead of the kernel's
// "Invalid cross-device link".
ObjectStoreError resolve_error(int e) {
  if (e == EXDEV) {
    return ObjectStoreError::io(std::make_error_code(std::errc::permission_denied),
                                "path leads outside the backend root");
  }
  return os_error(e);
}

ObjectStoreError not_found_or(int e, std::string_view as_passed) {
  if (e == ENOENT) return ObjectStoreError::not_found(std::string(as_passed));
  return resolve_error(e);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A directory for *at calls: one opened for the call, or the backend's root held open for its
// life (never closed here).
class DirFd {
 public:
  DirFd() = default;
  explicit DirFd(Fd owned) : owned_(std::move(owned)), fd_(owned_.get()) {}
  static DirFd borrow(int fd) {
    DirFd d;
    d.fd_ = fd;
    return d;
  }
  int get() const { return fd_; }

 private:
  Fd owned_;
  int fd_ = -1;
};

// A backend path as components: none of them empty, "." or "..".
struct Rel {
  std::string path;    // the components joined by "/"; empty for the root
  std::string parent;  // every component but the last
  std::string name;    // the last component; empty for the root
  bool is_root() const { return path.empty(); }
};

std::expected<Rel, ObjectStoreError> resolve(std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  // Any "..", not only a whole component: names such as "a..b" are refused too, which keeps the
  // rule simple to state and impossible to slip past.
  if (rest.find("..") != std::string_view::npos) {
    return std::unexpected(invalid_input("path traversal detected: " + std::string(text)));
  }
  if (rest.find('\0') != std::string_view::npos) {
    return std::unexpected(invalid_input("path contains a NUL byte"));
  }
  Rel r;
  std::size_t i = 0;
  while (i <= rest.size()) {
    std::size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view c = rest.substr(i, j - i);
    if (!c.empty() && c != ".") {
      if (!r.path.empty()) r.path.push_back('/');
      r.path.append(c);
    }
    i = j + 1;
  }
  if (auto slash = r.path.rfind('/'); slash == std::string::npos) {
    r.name = r.path;
  } else {
    r.parent = r.path.substr(0, slash);
    r.name = r.path.substr(slash + 1);
  }
  return r;
}

std::atomic<bool> g_openat2_missing{false};

// Opens `rel` beneath the directory `root`; a descriptor, or minus the errno. Links are followed
// only while they stay beneath the root; without openat2 no link is followed at all.
int open_beneath(int root, const std::string& rel, int flags, mode_t mode = 0) {
  flags |= O_CLOEXEC;
  if (rel.empty()) {
    int fd = ::openat(root, ".", flags & ~(O_CREAT | O_EXCL | O_TRUNC));
    return fd < 0 ? -errno : fd;
  }
#ifdef __linux__
  if (!g_openat2_missing.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != ENOSYS) return -errno;
    g_openat2_missing.store(true, std::memory_order_relaxed);
  }
#endif
  Fd cur(::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (cur.get() < 0) return -errno;
  std::size_t i = 0;
  for (std::size_t j; (j = rel.find('/', i)) != std::string::npos; i = j + 1) {
    const std::string part = rel.substr(i, j - i);
    int next = ::openat(cur.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -errno;
    cur = Fd(next);
  }
  int fd = ::openat(cur.get(), rel.c_str() + i, flags | O_NOFOLLOW, mode);
  return fd < 0 ? -errno : fd;
}

// Opens (read-only, for *at calls and syncing) the directory `rel`, creating it and its missing
// ancestors with mode 0777 before umask.
// `made`, when given, gets each directory this call created, deepest first.
std::expected<DirFd, int> ensure_dirs(int root, const std::string& rel,
                                      std::vector<std::string>* made = nullptr) {
  if (rel.empty()) return DirFd::borrow(root);
  DirFd prev = DirFd::borrow(root);
  std::size_t i = 0;
  for (;;) {
    std::size_t j = rel.find('/', i);
    const bool last = j == std::string::npos;
    if (last) j = rel.size();
    const std::string prefix = rel.substr(0, j);
    const std::string part = rel.substr(i, j - i);
    // One component below a directory already opened beneath the root, never through a link:
    // each level costs one lookup, not a walk from the root. A link (or anything else) takes
    // the full beneath-the-root resolution.
    int fd = ::openat(prev.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fd = errno == ENOENT ? -ENOENT : open_beneath(root, prefix, O_RDONLY | O_DIRECTORY);
    if (fd == -ENOENT) {
      if (::mkdirat(prev.get(), part.c_str(), 0777) == 0) {
        if (made) made->insert(made->begin(), prefix);
      } else if (errno != EEXIST) {
        return std::unexpected(errno);
      }
      fd = ::openat(prev.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) fd = open_beneath(root, prefix, O_RDONLY | O_DIRECTORY);
    }
    if (fd < 0) return std::unexpected(-fd);
    prev = DirFd(Fd(fd));
    if (last) return prev;
    i = j + 1;
  }
}

std::expected<DirFd, ObjectStoreError> open_dir(int root, const std::string& rel) {
  if (rel.empty()) return DirFd::borrow(root);
  int fd = open_beneath(root, rel, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return std::unexpected(resolve_error(-fd));
  return DirFd(Fd(fd));
}

ObjectResult<void> write_all(int fd, std::string_view data, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done,
                         static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

ObjectResult<std::string> read_all(int fd) {
  std::string out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The whole of the open regular file `fd`, whose size was `size` when it was looked at: read
// straight into the answer, one byte more asked than expected so that a file that has not changed
// ends in one call. A file that grew or shrank meanwhile is read on to its end. The descriptor may
// still carry O_NONBLOCK from its open; a regular file ignores it, and a read that says it would
// block anyway is retried once the flag is cleared.
ObjectResult<std::string> read_sized(int fd, std::uint64_t size) {
  if (size >= std::numeric_limits<std::size_t>::max() / 2) return std::unexpected(os_error(EFBIG));
  std::string out;
  std::size_t done = 0;
  std::size_t want = static_cast<std::size_t>(size) + 1;
  bool cleared = false;
  for (;;) {
    if (const std::size_t room = done + want; out.size() < room) {
      // The new length is the one asked for: libstdc++ 12 hands the grown capacity to the
      // callback in its place.
      out.resize_and_overwrite(room, [room](char*, std::size_t) { return room; });
    }
    ssize_t n = ::read(fd, out.data() + done, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && !cleared) {
        cleared = true;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        continue;
      }
      return std::unexpected(os_error(errno));
    }
    done += static_cast<std::size_t>(n);
    // Nothing more, or the file as big as it was said to be and one short of what was asked:
    // that is its end.
    if (n == 0 || (done == size && static_cast<std::size_t>(n) < want)) break;
    want = done < size ? static_cast<std::size_t>(size) - done + 1 : std::size_t{1} << 16;
  }
  out.resize(done);
  return out;
}

// As open_regular below, for reading only, with the size the check found.
std::expected<std::pair<Fd, std::uint64_t>, int> open_regular_read(int root,
                                                                   const std::string& rel) {
  int fd = open_beneath(root, rel, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(-fd);
  Fd f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  return std::pair{std::move(f), static_cast<std::uint64_t>(st.st_size)};
}

// Opens a file whose bytes are read whole: regular files only, so that a FIFO or a device under
// the root cannot stall or flood the caller.
std::expected<Fd, int> open_regular(int root, const std::string& rel, int flags) {
  int fd = open_beneath(root, rel, flags | O_NONBLOCK);
  if (fd < 0) return std::unexpected(-fd);
  Fd f(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  // Back to blocking I/O for the reads and writes themselves.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return f;
}

std::string temp_name() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint8_t rnd[8] = {};
  if (!platform::fill_random(rnd)) {
    std::uint64_t v = (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1);
    for (int i = 0; i < 8; ++i) rnd[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  std::string name(PathLocalBackend::kTempPrefix);
  char hex[3];
  for (std::uint8_t b : rnd) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    name += hex;
  }
  return name;
}

// Writes `data` as a new temporary file in `dir` and answers its name. With `sync` the data is
// made durable, and a failed sync is an error: the caller must not believe data is safe that may
// not be.
ObjectResult<std::string> write_temp(int dir, std::string_view data, bool sync,
                                     std::optional<mode_t> mode) {
  std::string tmp;
  Fd fd;
  for (int attempt = 0; attempt < 8 && fd.get() < 0; ++attempt) {
    tmp = temp_name();
    int f = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (f >= 0) {
      fd = Fd(f);
    } else if (errno != EEXIST) {
      return std::unexpected(os_error(errno));
    }
  }
  if (fd.get() < 0) return std::unexpected(os_error(EEXIST));
  auto fail = [&](ObjectStoreError e) -> ObjectResult<std::string> {
    fd.reset();
    ::unlinkat(dir, tmp.c_str(), 0);
    return std::unexpected(std::move(e));
  };
  if (mode && ::fchmod(fd.get(), *mode) != 0) return fail(os_error(errno));
  if (auto w = write_all(fd.get(), data, 0); !w) return fail(w.error());
  if (sync) {
    if (auto s = platform::full_sync(fd.get()); !s) return fail(ObjectStoreError::io(s.error()));
  }
  if (::close(fd.release()) != 0) return fail(os_error(errno));
  return tmp;
}

// Makes the entries of `dir` durable: through `shared` where callers share the sync.
ObjectResult<void> sync_entries(int dir, SharedDirSync* shared) {
  const int e = shared ? shared->sync(dir) : (::fsync(dir) == 0 ? 0 : errno);
  if (e != 0) return std::unexpected(os_error(e));
  return {};
}

// Renames the temporary `tmp` in `dir` to `name`, replacing what was there; with `sync` the
// directory entry is made durable. The temporary goes when the rename fails.
ObjectResult<void> publish_temp(int dir, const std::string& tmp, const std::string& name,
                                bool sync, SharedDirSync* shared) {
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    const int e = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return std::unexpected(os_error(e));
  }
  if (sync) return sync_entries(dir, shared);
  return {};
}

// Writes `data` as a new file in `dir` and renames it to `name`, replacing what was there.
ObjectResult<void> replace_file(int dir, const std::string& name, std::string_view data, bool sync,
                                std::optional<mode_t> mode, SharedDirSync* shared) {
  auto tmp = write_temp(dir, data, sync, mode);
  if (!tmp) return std::unexpected(tmp.error());
  return publish_temp(dir, *tmp, name, sync, shared);
}

void (*g_before_link)() = nullptr;

// Writes `data` as the file `name` in `dir`. A name not yet taken gets a file written (and, with
// `sync`, synced) without a name and then linked in: one directory operation instead of a create
// and a rename, and a crash before the link leaves nothing behind. A taken name is replaced through
// a named temporary and a rename (the same file, no second write), so a reader sees the old or the
// new content; so is every write where the platform or the file system has no unnamed files.
// Answers the file, still open for reading and writing, when it got its name by the link (the
// descriptor names exactly the file linked); otherwise no descriptor.
ObjectResult<Fd> store_file(int dir, const std::string& name, std::string_view data, bool sync,
                            std::optional<mode_t> mode, SharedDirSync* shared) {
  auto none = [](ObjectResult<void> r) -> ObjectResult<Fd> {
    if (!r) return std::unexpected(r.error());
    return Fd();
  };
  auto unnamed = platform::open_unnamed_file(dir, 0666);
  if (!unnamed) return none(replace_file(dir, name, data, sync, mode, shared));
  Fd fd(*unnamed);
  if (mode && ::fchmod(fd.get(), *mode) != 0) return std::unexpected(os_error(errno));
  if (auto w = write_all(fd.get(), data, 0); !w) return std::unexpected(w.error());
  if (sync) {
    if (auto s = platform::full_sync(fd.get()); !s) return std::unexpected(ObjectStoreError::io(s.error()));
  }
  if (g_before_link != nullptr) g_before_link();
  auto linked = platform::link_unnamed_file(fd.get(), dir, name.c_str());
  if (linked) {
    if (sync) {
      if (auto s = sync_entries(dir, shared); !s) return std::unexpected(s.error());
    }
    return fd;
  }
  if (linked.error() != std::errc::file_exists) {
    return none(replace_file(dir, name, data, sync, mode, shared));
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string tmp = temp_name();
    auto aside = platform::link_unnamed_file(fd.get(), dir, tmp.c_str());
    if (aside) {
      fd.reset();
      return none(publish_temp(dir, tmp, name, sync, shared));
    }
    if (aside.error() != std::errc::file_exists) return std::unexpected(ObjectStoreError::io(aside.error()));
  }
  return std::unexpected(os_error(EEXIST));
}

// What a write of `content_id` needs: its resolved path, the root, and its parent directory
// (made when missing).
struct WriteTarget {
  Rel rel;
  int root;
  DirFd dir;
};

std::expected<WriteTarget, ObjectStoreError> write_target(
    int root, std::string_view content_id, std::vector<std::string>* made = nullptr) {
  if (content_id.empty()) {
    return std::unexpected(invalid_input("PathLocalBackend requires content_id (blob path)"));
  }
  auto rel = resolve(content_id);
  if (!rel) return std::unexpected(rel.error());
  if (rel->is_root()) return std::unexpected(os_error(EISDIR));
  auto dir = ensure_dirs(root, rel->parent, made);
  if (!dir) return std::unexpected(resolve_error(dir.error()));
  return WriteTarget{std::move(*rel), root, std::move(*dir)};
}

// Removes the directory `name` in `parent` and everything below it, never following a link.
ObjectResult<void> remove_tree(int parent, const std::string& name) {
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return std::unexpected(os_error(e));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(d, ::closedir);
  std::vector<std::pair<std::string, bool>> entries;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(os_error(errno));
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(os_error(errno));
      is_dir = S_ISDIR(st.st_mode);
    }
    entries.emplace_back(std::string(n), is_dir);
  }
  for (const auto& [child, is_dir] : entries) {
    if (is_dir) {
      if (auto r = remove_tree(fd, child); !r) return r;
    } else if (::unlinkat(fd, child.c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(os_error(errno));
    }
  }
  dir.reset();
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace

void PathLocalBackend::before_link_for_test(void (*hook)()) { g_before_link = hook; }

void PathLocalBackend::use_component_walk_for_test(bool on) {
  g_openat2_missing.store(on, std::memory_order_relaxed);
}

ObjectResult<std::shared_ptr<PathLocalBackend>> PathLocalBackend::create(std::filesystem::path root,
                                                                         bool fsync) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return std::unexpected(ObjectStoreError::io(ec));
  if (!std::filesystem::is_directory(root, ec)) {
    return std::unexpected(ObjectStoreError::io(ec ? ec : std::make_error_code(std::errc::not_a_directory)));
  }
  // Held for the backend's life: every path resolves beneath this descriptor, and syncing a new
  // entry in the root directory goes through it too.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  return std::shared_ptr<PathLocalBackend>(new PathLocalBackend(std::move(root), fd, fsync));
}

PathLocalBackend::~PathLocalBackend() = default;

ObjectResult<WriteResult> PathLocalBackend::write_content(std::string_view content,
                                                          std::string_view content_id,
                                                          const contracts::OperationContext&,
                                                          std::uint64_t offset) {
  // A write that fails takes away the directories it made; one that succeeds names them.
  std::vector<std::string> made;
  auto remove_dirs = [this](const std::vector<std::string>& dirs) {
    for (const auto& d : dirs) (void)rmdir(d, false);
  };
  auto target = write_target(root_fd_, content_id, &made);
  if (!target) {
    remove_dirs(made);
    return std::unexpected(target.error());
  }
  const Rel& rel = target->rel;

  if (offset == 0) {
    auto stored = store_file(target->dir.get(), rel.name, content, fsync_, std::nullopt, &dir_sync_);
    if (!stored) {
      remove_dirs(made);
      return std::unexpected(stored.error());
    }
    WriteResult result{std::string(content_id), hash::hash_content(content), content.size()};
    if (stored->get() >= 0) {
      result.file = std::make_shared<kernel::WrittenFile>(
          stored->release(), (root_ / rel.path).string(), root_dir_, rel.path);
    }
    result.made_dirs = std::move(made);
    return result;
  }

  // A write into the middle of a file stays in place: making it atomic would mean copying the
  // whole file for every chunk.
  constexpr auto kMaxOff = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (offset > kMaxOff || content.size() > kMaxOff - offset) return std::unexpected(os_error(EFBIG));
  auto file = open_regular(target->root, rel.path, O_RDWR | O_CREAT);
  if (!file) return std::unexpected(resolve_error(file.error()));
  struct stat st{};
  if (::fstat(file->get(), &st) != 0) return std::unexpected(os_error(errno));
  const std::uint64_t end = offset + content.size();
  if (end > static_cast<std::uint64_t>(st.st_size) &&
      ::ftruncate(file->get(), static_cast<off_t>(end)) != 0) {
    return std::unexpected(os_error(errno));
  }
  if (auto w = write_all(file->get(), content, offset); !w) return std::unexpected(w.error());
  if (fsync_) {
    if (auto s = platform::full_sync(file->get()); !s) return std::unexpected(ObjectStoreError::io(s.error()));
  }
  auto whole = read_all(file->get());
  if (!whole) return std::unexpected(whole.error());
  return WriteResult{std::string(content_id), hash::hash_content(*whole), whole->size()};
}

ObjectResult<kernel::StagedContent> PathLocalBackend::stage_content(
    std::string_view content, std::string_view content_id, const contracts::OperationContext&) {
  auto target = write_target(root_fd_, content_id);
  if (!target) return std::unexpected(target.error());
  auto tmp = write_temp(target->dir.get(), content, fsync_, std::nullopt);
  if (!tmp) return std::unexpected(tmp.error());
  return kernel::StagedContent{
      std::string(content_id), std::move(*tmp),
      WriteResult{std::string(content_id), hash::hash_content(content), content.size()}};
}

ObjectResult<void> PathLocalBackend::publish_staged(const kernel::StagedContent& staged) {
  auto rel = resolve(staged.key);
  if (!rel) return std::unexpected(rel.error());
  if (rel->is_root() || !staged.handle.starts_with(kTempPrefix) ||
      staged.handle.find('/') != std::string::npos) {
    return std::unexpected(invalid_input("not a staged write: " + staged.handle));
  }
  auto dir = open_dir(root_fd_, rel->parent);
  if (!dir) return std::unexpected(dir.error());
  return publish_temp(dir->get(), staged.handle, rel->name, fsync_, &dir_sync_);
}

void PathLocalBackend::discard_staged(const kernel::StagedContent& staged) {
  auto rel = resolve(staged.key);
  if (!rel || !staged.handle.starts_with(kTempPrefix) ||
      staged.handle.find('/') != std::string::npos) {
    return;
  }
  if (auto dir = open_dir(root_fd_, rel->parent)) ::unlinkat(dir->get(), staged.handle.c_str(), 0);
}

ObjectResult<std::string> PathLocalBackend::read_content(std::string_view content_id,
                                                         const contracts::OperationContext&) {
  if (content_id.empty()) return std::unexpected(invalid_input("PathLocalBackend requires content_id"));
  auto rel = resolve(content_id);
  if (!rel) return std::unexpected(rel.error());
  auto file = open_regular_read(root_fd_, rel->path);
  if (!file) return std::unexpected(not_found_or(file.error(), content_id));
  return read_sized(file->first.get(), file->second);
}

ObjectResult<std::uint64_t> PathLocalBackend::get_content_size(std::string_view content_id) {
  auto rel = resolve(content_id);
  if (!rel) return std::unexpected(rel.error());
  int fd = open_beneath(root_fd_, rel->path, O_PATH);
  if (fd < 0) return std::unexpected(not_found_or(-fd, content_id));
  Fd f(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

ObjectResult<kernel::ObjectStat> PathLocalBackend::stat(std::string_view path) {
  auto rel = resolve(path);
  if (!rel) return std::unexpected(rel.error());
  // A name right under the root that is no link cannot lead out of it: one look, not an open, a
  // look and a close (a new file's write looks at its directory this way every time). A link
  // takes the road below, which follows it only where it stays beneath the root.
  if (!rel->is_root() && rel->parent.empty()) {
    struct stat st{};
    if (::fstatat(root_fd_, rel->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) return kernel::ObjectStat{0, true};
      if (!S_ISLNK(st.st_mode)) return kernel::ObjectStat{static_cast<std::uint64_t>(st.st_size), false};
    } else if (errno == ENOENT) {
      return std::unexpected(not_found_or(ENOENT, path));
    }
  }
  int fd = open_beneath(root_fd_, rel->path, O_PATH);
  if (fd < 0) return std::unexpected(not_found_or(-fd, path));
  Fd f(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
  if (S_ISDIR(st.st_mode)) return kernel::ObjectStat{0, true};
  return kernel::ObjectStat{static_cast<std::uint64_t>(st.st_size), false};
}

ObjectResult<void> PathLocalBackend::mkdir(std::string_view path, bool parents) {
  auto rel = resolve(path);
  if (!rel) return std::unexpected(rel.error());
  if (parents) {
    auto dir = ensure_dirs(root_fd_, rel->path);
    if (!dir) return std::unexpected(resolve_error(dir.error()));
    return {};
  }
  if (rel->is_root()) return std::unexpected(os_error(EEXIST));
  auto parent = open_dir(root_fd_, rel->parent);
  if (!parent) return std::unexpected(parent.error());
  if (::mkdirat(parent->get(), rel->name.c_str(), 0777) != 0) return std::unexpected(os_error(errno));
  return {};
}

ObjectResult<void> PathLocalBackend::rmdir(std::string_view path, bool recursive) {
  auto rel = resolve(path);
  if (!rel) return std::unexpected(rel.error());
  if (rel->is_root()) {
    return std::unexpected(ObjectStoreError::io(std::make_error_code(std::errc::permission_denied),
                                                "refusing to remove the backend root"));
  }
  auto parent = open_dir(root_fd_, rel->parent);
  if (!parent) return std::unexpected(parent.error());
  if (!recursive) {
    if (::unlinkat(parent->get(), rel->name.c_str(), AT_REMOVEDIR) != 0) {
      return std::unexpected(os_error(errno));
    }
    return {};
  }
  struct stat st{};
  if (::fstatat(parent->get(), rel->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(os_error(errno));
  }
  if (S_ISLNK(st.st_mode)) {
    // Only the link goes, never what it points at.
    if (::unlinkat(parent->get(), rel->name.c_str(), 0) != 0) return std::unexpected(os_error(errno));
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(ENOTDIR));
  return remove_tree(parent->get(), rel->name);
}

ObjectResult<void> PathLocalBackend::delete_file(std::string_view path) {
  auto rel = resolve(path);
  if (!rel) return std::unexpected(rel.error());
  if (rel->is_root()) return std::unexpected(os_error(EISDIR));
  int pfd = open_beneath(root_fd_, rel->parent, O_RDONLY | O_DIRECTORY);
  if (pfd < 0) return std::unexpected(not_found_or(-pfd, path));
  Fd parent(pfd);
  if (::unlinkat(pfd, rel->name.c_str(), 0) != 0) return std::unexpected(not_found_or(errno, path));
  return {};
}

ObjectResult<void> PathLocalBackend::rename(std::string_view old_path, std::string_view new_path) {
  auto from = resolve(old_path);
  if (!from) return std::unexpected(from.error());
  auto to = resolve(new_path);
  if (!to) return std::unexpected(to.error());
  if (from->is_root() || to->is_root()) {
    return std::unexpected(ObjectStoreError::io(std::make_error_code(std::errc::permission_denied),
                                                "refusing to rename the backend root"));
  }
  auto to_dir = ensure_dirs(root_fd_, to->parent);
  if (!to_dir) return std::unexpected(resolve_error(to_dir.error()));
  auto from_dir = open_dir(root_fd_, from->parent);
  if (!from_dir) return std::unexpected(from_dir.error());
  if (::renameat(from_dir->get(), from->name.c_str(), to_dir->get(), to->name.c_str()) != 0) {
    return std::unexpected(os_error(errno));
  }
  if (fsync_) {
    if (::fsync(to_dir->get()) != 0) return std::unexpected(os_error(errno));
    if (from->parent != to->parent && ::fsync(from_dir->get()) != 0) return std::unexpected(os_error(errno));
  }
  return {};
}

ObjectResult<WriteResult> PathLocalBackend::copy_file(std::string_view src, std::string_view dst) {
  auto from = resolve(src);
  if (!from) return std::unexpected(from.error());
  auto to = resolve(dst);
  if (!to) return std::unexpected(to.error());
  if (to->is_root()) return std::unexpected(os_error(EISDIR));
  auto to_dir = ensure_dirs(root_fd_, to->parent);
  if (!to_dir) return std::unexpected(resolve_error(to_dir.error()));
  auto file = open_regular(root_fd_, from->path, O_RDONLY);
  if (!file) return std::unexpected(resolve_error(file.error()));
  struct stat st{};
  if (::fstat(file->get(), &st) != 0) return std::unexpected(os_error(errno));
  auto data = read_all(file->get());
  if (!data) return std::unexpected(data.error());
  file->reset();
  if (auto w = store_file(to_dir->get(), to->name, *data, fsync_,
                            static_cast<mode_t>(st.st_mode & 07777), &dir_sync_);
      !w) {
    return std::unexpected(w.error());
  }
  return WriteResult{std::string(dst), hash::hash_content(*data), data->size()};
}

ObjectResult<std::vector<std::string>> PathLocalBackend::list_dir(std::string_view path) {
  auto rel = resolve(path);
  if (!rel) return std::unexpected(rel.error());
  int fd = open_beneath(root_fd_, rel->path, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return std::unexpected(not_found_or(-fd, path));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return std::unexpected(os_error(e));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(d, ::closedir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(os_error(errno));
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == ".." || n.starts_with(kTempPrefix)) continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(os_error(errno));
      is_dir = S_ISDIR(st.st_mode);
    }
    std::string name = wire::to_lossy_utf8(n);
    if (is_dir) name.push_back('/');
    names.push_back(std::move(name));
  }
  // std::string compares its chars as unsigned bytes.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> PathLocalBackend::resolve_physical_path(std::string_view path) {
  auto rel = resolve(path);
  if (!rel) return std::nullopt;
  // Callers open the returned path directly; one that a link leads out of the root must not be
  // handed out.
  int fd = open_beneath(root_fd_, rel->path, O_PATH);
  if (fd >= 0) {
    ::close(fd);
  } else if (fd == -EXDEV || fd == -ELOOP) {
    return std::nullopt;
  }
  if (rel->is_root()) return root_.string();
  return (root_ / rel->path).string();
}

}  // namespace torvi::backends
