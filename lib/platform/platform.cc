/*
 * Wraps the system calls that differ between Linux, macOS and other builds, choosing the branch by
 * preprocessor test. Calls that can fail in a way the caller must handle return std::expected with
 * the errno value taken right after the failure, while hints such as thread names and huge pages
 * drop their result. The file pieces form a chain: open_unnamed_file gives a descriptor, the
 * caller writes to it, link_unnamed_file names it, and the sync functions make data and directory
 * entries durable. A wait on a word pairs sleep_while_equal with wake_one, the value being changed
 * before the wake.
 */
#include "lib/platform/platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#endif

namespace torvi::platform {
namespace {
// Reads errno, so it has to run before any other call that may overwrite it.
std::error_code last_error() { return {errno, std::generic_category()}; }
}  // namespace

std::expected<void, std::error_code> full_sync(int fd) {
#if defined(__APPLE__)
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
  // Some file systems (network, FUSE) refuse F_FULLFSYNC; fsync is the best they offer.
  if (errno != ENOTSUP && errno != EINVAL) return std::unexpected(last_error());
  if (::fsync(fd) == 0) return {};
#else
  if (::fdatasync(fd) == 0) return {};
#endif
  return std::unexpected(last_error());
}

std::expected<void, std::error_code> full_sync_all(int fd) {
#if defined(__APPLE__)
  return full_sync(fd);
#else
  if (::fsync(fd) == 0) return {};
  return std::unexpected(last_error());
#endif
}

std::expected<void, std::error_code> sync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  // The result, error included, is held before close runs, since close may change errno.
  auto r = full_sync_all(fd);
  ::close(fd);
  return r;
}

#if defined(__linux__)
// The futex calls below cast the atomic's address to int*, which works only if the atomic is a
// bare int without a lock beside it.
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "a futex word is the atomic's own int");
#endif

// The kernel compares the word with `expected` again as it queues the sleeper, so a change and
// wake that land between the caller's own load and this call are not lost: the call returns at
// once.
void sleep_while_equal(std::atomic<int>& word, int expected) {
#if defined(__linux__)
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
#else
  word.wait(expected, std::memory_order_acquire);
#endif
}

void wake_one(std::atomic<int>& word) {
#if defined(__linux__)
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#else
  word.notify_one();
#endif
}

std::expected<int, std::error_code> open_unnamed_file(int dir, unsigned mode) {
#if defined(__linux__) && defined(O_TMPFILE)
  // O_EXCL is left out on purpose to be possible to link: with O_TMPFILE it would forbid giving
  // the file a name later.
  const int fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd >= 0) return fd;
  return std::unexpected(last_error());
#else
  (void)dir;
  (void)mode;
  return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
#endif
}

std::expected<void, std::error_code> link_unnamed_file(int fd, int dir, const char* name) {
#if defined(__linux__) && defined(O_TMPFILE)
  // Linking a descriptor directly asks for a capability most processes lack; the /proc form
  // needs none. The first refusal of the direct form sends every later call to the other.
  static std::atomic<bool> direct_refused{false};
  // Relaxed order is enough, as the flag guards no other data; threads that race here at worst
  // each make one more refused call.
  if (!direct_refused.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return {};
    // The kernel reports the missing capability as ENOENT, which can also mean a real missing
    // path. Both go on to the /proc form, whose own error is then the one returned. Others, such
    // as EEXIST, are final.
    if (errno != ENOENT && errno != EPERM) return std::unexpected(last_error());
    direct_refused.store(true, std::memory_order_relaxed);
  }
  char proc[32];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  // Without AT_SYMLINK_FOLLOW the link would be to the /proc symlink itself, not to the open file
  // behind it.
  if (::linkat(AT_FDCWD, proc, dir, name, AT_SYMLINK_FOLLOW) == 0) return {};
  return std::unexpected(last_error());
#else
  (void)fd;
  (void)dir;
  (void)name;
  return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
#endif
}

std::expected<void, std::error_code> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
#if defined(__linux__)
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // getrandom may return fewer bytes than asked, so the loop goes on from what has arrived.
    done += static_cast<std::size_t>(n);
#else
    // getentropy refuses more than 256 bytes a call: 1000 bytes go as 256, 256, 256 and 232.
    std::size_t chunk = std::min<std::size_t>(256, out.size() - done);
    if (::getentropy(out.data() + done, chunk) != 0) return std::unexpected(last_error());
    done += chunk;
#endif
  }
  return {};
}

std::filesystem::path application_support_dir() {
  const char* home = std::getenv("HOME");
#if defined(__APPLE__)
  if (home == nullptr || *home == '\0') return {};
  return std::filesystem::path(home) / "Library" / "Application Support";
#else
  // A relative XDG_DATA_HOME is ignored like an unset one, so the result never depends on the
  // working directory through it.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    return std::filesystem::path(xdg);
  }
  if (home == nullptr || *home == '\0') return {};
  return std::filesystem::path(home) / ".local" / "share";
#endif
}

bool is_dynamic_library_name(std::string_view file_name) {
  return file_name.ends_with(".so") || file_name.ends_with(".dylib");
}

std::string os_thread_name(std::string_view name) {
  constexpr std::size_t kMax = 15;
  if (name.size() <= kMax) return std::string(name);
  // name[cut] is the first byte dropped. With 14 ASCII bytes and then C3 A9, name[15] is A9, a
  // continuation byte, so cut falls to 14, where C3 starts a character, and 14 bytes stay.
  std::size_t cut = kMax;
  // Back off continuation bytes so the cut never splits a UTF-8 character.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

std::expected<void, std::error_code> die_with_parent(int signo, int parent) {
#if defined(__linux__)
  if (::prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(signo)) != 0)
    return std::unexpected(last_error());
  // The parent may have ended before the request was in place: then nothing would ever come.
  if (::getppid() != parent)
    return std::unexpected(std::error_code(ESRCH, std::generic_category()));
  return {};
#else
  (void)signo;
  (void)parent;
  return std::unexpected(std::error_code(ENOTSUP, std::generic_category()));
#endif
}

std::int64_t current_thread_id() {
#if defined(__linux__)
  return static_cast<std::int64_t>(::syscall(SYS_gettid));
#else
  return 0;
#endif
}

bool thread_known_runnable(std::int64_t id) {
#if defined(__linux__)
  if (id <= 0) return false;
  const std::string path = "/proc/self/task/" + std::to_string(id) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  // "tid (name) S ...": the name may hold anything, the state follows its last ')'.
  const std::string_view text(buf, static_cast<std::size_t>(n));
  const auto close = text.rfind(')');
  // A read cut short before the state letter counts as not known.
  if (close == std::string_view::npos || close + 2 >= text.size()) return false;
  return text[close + 2] == 'R';
#else
  (void)id;
  return false;
#endif
}

void set_current_thread_name(std::string_view name) {
  std::string os_name = os_thread_name(name);
#if defined(__APPLE__)
  ::pthread_setname_np(os_name.c_str());
#else
  ::pthread_setname_np(::pthread_self(), os_name.c_str());
#endif
}

void advise_huge_pages(void* data, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kBlock = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // Start rounds up and end rounds down to 2 MiB, so neighbouring memory is untouched. A buffer at
  // 3 MiB of size 6 MiB gives 4 to 8 MiB; one at 1 MiB of size 2 MiB gives 2 to 2, and nothing is
  // advised.
  const std::uintptr_t first = (begin + kBlock - 1) & ~(kBlock - 1);
  const std::uintptr_t last = (begin + size) & ~(kBlock - 1);
  if (size < kBlock || last <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

bool apply_allocator_policy(const AllocatorPolicy& policy) {
#if defined(__GLIBC__)
  // mallopt takes an int; a value past it would wrap into something else entirely.
  auto fits = [](std::size_t v) { return v <= static_cast<std::size_t>(std::numeric_limits<int>::max()); };
  // All four values are checked before the first mallopt, so an oversized one leaves the policy
  // unchanged.
  if (!fits(policy.trim_threshold) || !fits(policy.mmap_threshold) || !fits(policy.top_pad) ||
      !fits(policy.max_heaps)) {
    return false;
  }
  bool ok = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(policy.mmap_threshold)) == 1;
  // mallopt stands left of `&& ok` so that it still runs after an earlier setting was refused.
  ok = ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(policy.trim_threshold)) == 1 && ok;
  ok = ::mallopt(M_TOP_PAD, static_cast<int>(policy.top_pad)) == 1 && ok;
  if (policy.max_heaps != 0) ok = ::mallopt(M_ARENA_MAX, static_cast<int>(policy.max_heaps)) == 1 && ok;
  return ok;
#else
  (void)policy;
  return false;
#endif
}

}  // namespace torvi::platform
