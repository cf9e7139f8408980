// The few calls whose form differs between the operating systems we run on. Everything else in
// the tree is plain POSIX; keep platform branches here and nowhere else.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace torvi::platform {

// Makes a file's written data durable. Linux: fdatasync; macOS: F_FULLFSYNC (fsync there does not
// reach the medium). A failure is final: callers must not retry and assume the data is safe.
std::expected<void, std::error_code> full_sync(int fd);

// Like full_sync but also the file's metadata (size, times): fsync / F_FULLFSYNC.
std::expected<void, std::error_code> full_sync_all(int fd);

// Makes a directory's entries durable after a create, rename or unlink inside it.
std::expected<void, std::error_code> sync_dir(const std::filesystem::path& dir);

// A new regular file with no name yet, in the directory `dir` (mode before the umask), opened for
// reading and writing: nothing of it is visible, and nothing is left, until link_unnamed_file names it. Linux:
// O_TMPFILE. Elsewhere, or on a file system without it, an error: callers then write a named
// temporary as before.
std::expected<int, std::error_code> open_unnamed_file(int dir, unsigned mode);

// Names a file from open_unnamed_file `name` in the directory `dir`, at once and whole. A name
// already taken is never replaced: EEXIST (the file stays open and unnamed, so the caller can
// still name it otherwise).
std::expected<void, std::error_code> link_unnamed_file(int fd, int dir, const char* name);

// For a child between fork and exec: asks the OS to send `signo` to this process when the thread
// that forked it ends; when that thread lives as long as its process, the child so ends with the
// parent however the parent ends (a signal, an abort, an exit that never stopped the child).
// `parent` is the parent's pid taken before the fork: a parent already gone by the time of the
// call gives ESRCH, and the child should end at once. Linux: prctl(PR_SET_PDEATHSIG); elsewhere
// ENOTSUP. Only system calls: safe between fork and exec.
std::expected<void, std::error_code> die_with_parent(int signo, int parent);

// Fills `out` from the operating system's entropy source.
std::expected<void, std::error_code> fill_random(std::span<std::uint8_t> out);

// The per-user application data folder: ~/Library/Application Support on macOS;
// $XDG_DATA_HOME, else ~/.local/share on Linux. Empty when no home is known.
std::filesystem::path application_support_dir();

// Whether a file name carries a dynamic-library extension this platform can load (.so or .dylib).
bool is_dynamic_library_name(std::string_view file_name);

// Sleeps while `word` holds `expected`; may return early (a wake, a signal, a changed value), so
// callers re-check their condition in a loop. Linux: a private futex, straight to sleep with no
// spin or yields first; elsewhere the standard atomic wait.
void sleep_while_equal(std::atomic<int>& word, int expected);

// Wakes one sleeper of sleep_while_equal on `word`: a system call on Linux, so callers make it only
// for a sleeper they know of.
void wake_one(std::atomic<int>& word);

// The OS's id of the calling thread (Linux: its tid); 0 where the OS has none to give.
std::int64_t current_thread_id();
// Whether thread `id` of this process is known to be running or ready to run, rather than
// asleep on something (a lock, a socket, a timer). False where that cannot be told.
bool thread_known_runnable(std::int64_t id);

// Names the calling thread. The OS keeps at most 15 bytes on Linux: the name is cut there (at a
// UTF-8 boundary); callers keep the full name for their logs.
void set_current_thread_name(std::string_view name);

// The name as the OS would store it: cut to 15 bytes at a UTF-8 character boundary.
std::string os_thread_name(std::string_view name);

// Asks for huge pages behind the whole 2 MiB blocks inside [data, data + size), before a large
// fresh buffer is first written: each first touch then maps 2 MiB instead of 4 KiB, which on
// virtual machines is most of what filling tens of MiB costs. Linux: madvise(MADV_HUGEPAGE)
// (effective where transparent huge pages are "madvise" or "always"); elsewhere, or for a range
// without a whole block, nothing. Only a hint: the memory stays the caller's as it was.
void advise_huge_pages(void* data, std::size_t size);

// How the allocator keeps memory a process has freed.
struct AllocatorPolicy {
  std::size_t trim_threshold = 0;  // free memory at the heap's end kept before any goes back
  std::size_t mmap_threshold = 0;  // blocks at least this big get a mapping of their own
  std::size_t top_pad = 0;         // extra asked of the OS each time a heap grows
  std::size_t max_heaps = 0;       // heaps shared by all threads; 0 leaves the allocator's default
  bool operator==(const AllocatorPolicy&) const = default;
};

// For a daemon that moves messages of tens of MiB: gRPC receives each large reply into fresh
// buffers, and glibc's default policy hands them back to the OS after every call (the mapping
// threshold adapts upward only to what was freed), so the next call faults every page in again.
// This one keeps up to 512 MiB of free memory, serves blocks up to 32 MiB (glibc's largest
// threshold) from the heap and grows it 64 MiB at a time. The cost is resident memory: a peak stays
// mapped until the heap's free end passes the trim threshold or release_free_memory runs. All
// threads share one heap: glibc would give each request thread a heap of its own, each would keep
// the peak it once saw (a thread heap never shrinks under these thresholds, and malloc_trim does
// not reach its free end), and a daemon that had moved a few large bodies on different threads
// would sit on hundreds of MiB it cannot give back.
inline constexpr AllocatorPolicy kLargeTransferAllocatorPolicy{
    .trim_threshold = std::size_t{512} << 20,
    .mmap_threshold = std::size_t{32} << 20,
    .top_pad = std::size_t{64} << 20,
    .max_heaps = 1,
};

// For a short-lived command: the same, one heap too. glibc otherwise gives each new thread that
// allocates a heap of its own (a 64 MiB reservation, aligned by mapping twice that and unmapping
// the rest), and a command starts a dozen threads that allocate little, each of them paying for
// that at start and again at exit.
inline constexpr AllocatorPolicy kCommandAllocatorPolicy{
    .trim_threshold = kLargeTransferAllocatorPolicy.trim_threshold,
    .mmap_threshold = kLargeTransferAllocatorPolicy.mmap_threshold,
    .top_pad = kLargeTransferAllocatorPolicy.top_pad,
    .max_heaps = 1,
};

// Hands the memory the allocator keeps free back to the operating system, as far as it can: glibc's
// malloc_trim (free pages in every heap, and the end of the main heap). Elsewhere nothing. Costs a
// walk of the heaps, and the next large buffers fault their pages in again: for when a process
// has gone quiet after a peak.
void release_free_memory();

// Sets the allocator's policy; call once at process start, before threads allocate. Linux with
// glibc: mallopt (setting the mapping threshold also ends its adaptation). Elsewhere, or where the
// allocator refuses a setting (a sanitizer), false and what it took stays. An allocator put in
// with LD_PRELOAD leaves glibc's mallopt in place: the call then succeeds on glibc's own heap,
// which nothing allocates from, and changes nothing.
bool apply_allocator_policy(const AllocatorPolicy& policy = kLargeTransferAllocatorPolicy);

}  // namespace torvi::platform
