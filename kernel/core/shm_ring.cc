/*
 * Passes messages between processes through a memory-mapped file: a fixed header of counters and a
 * closed flag, then the data area. In a pipe ring frames are taken out by pop; in a stream ring
 * they are only appended and are read by offset. A backend creates the file, removes it when
 * destroyed, and holds the write ends of the notify pipes, while a peer maps the same file by its
 * path. A backend's push publishes the frame in shared memory first and then writes a wake byte,
 * so whoever wakes finds the data already there.
 */
#include "kernel/core/shm_ring.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

#include "lib/platform/platform.h"
#include "lib/util/time.h"

namespace torvi::kernel {

namespace {

// Pipe ring header offsets.
constexpr std::size_t kPWritePos = 128, kPPushed = 136, kPMsgCount = 144, kPBytesUsed = 152;
// Both processes must agree on these offsets, and open compares only magic, version and sizes.
// Moving a field therefore calls for a new kRingVersion.
constexpr std::size_t kPReadPos = 256, kPPopped = 264, kPClosed = 384;
// Stream ring header offsets.
constexpr std::size_t kSTail = 128, kSAppended = 136, kSMsgCount = 144, kSClosed = 256;

// Call this straight after the failing call, before anything else can change errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Both processes reach the same plain memory atomically this way. atomic_ref needs the word
// aligned: the mapping starts on a page and the word offsets are multiples of 8.
std::atomic_ref<std::uint64_t> word_at(const RingMapping& m, std::size_t off) {
  return std::atomic_ref<std::uint64_t>(*m.word(off));
}

std::atomic_ref<std::uint8_t> flag_at(const RingMapping& m, std::size_t off) {
  return std::atomic_ref<std::uint8_t>(m.data()[off]);
}

// memcpy because a stream frame's length can start at any byte offset. The value keeps the
// machine's own byte order.
void put_u32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
void put_u64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }
std::uint32_t get_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// One byte asking the other side to look at the header again; a full pipe drops it.
void wake(const UniqueFd& fd) {
  if (!fd) return;
  const std::uint8_t one = 1;
  ssize_t rc;
  do {
    // Only an interrupted write is repeated. Dropping the byte on a full pipe loses nothing, since
    // the unread bytes already there keep the read end readable.
    rc = ::write(fd.get(), &one, 1);
  } while (rc < 0 && errno == EINTR);
}

struct NotifyPipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<NotifyPipe, std::error_code> make_notify_pipe() {
  int fds[2];
  // The flags apply to both ends: a wake never blocks the pushing thread, and reading an empty
  // pipe returns EAGAIN instead of waiting. O_CLOEXEC keeps the ends out of programs started by
  // exec.
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return std::unexpected(last_error());
  return NotifyPipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

struct RingFile {
  std::string path;
  RingMapping map;
};

// ".tmp" and six random letters or digits, created exclusively and private, sized and mapped.
// On failure after the file exists, the file is removed again: nobody else knows its name.
std::expected<RingFile, std::error_code> create_ring_file(std::uint64_t length,
                                                          const std::filesystem::path& dir_in) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::error_code ec;
  // An empty dir means the system's temporary directory; ec can only be set on that path.
  std::filesystem::path dir = dir_in.empty() ? std::filesystem::temp_directory_path(ec) : dir_in;
  if (ec) return std::unexpected(ec);
  // Beyond this limit the casts to off_t below would not keep the value.
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  UniqueFd fd;
  std::filesystem::path file;
  // Only a name that is already taken leads to another attempt; any other open error ends the
  // search at once.
  for (int attempt = 0; attempt < 64 && !fd; ++attempt) {
    std::string name = ".tmp";
    while (name.size() < 10) {
      std::uint8_t bytes[16];
      if (auto r = platform::fill_random(bytes); !r) return std::unexpected(r.error());
      for (std::uint8_t b : bytes) {
        // 248 is 4 * 62, so each of the 62 characters is equally likely. Byte 247 gives index 61,
        // '9'; 248 would start again at 'A' and favour the first letters, so it is skipped.
        if (b < 248 && name.size() < 10) name.push_back(kAlphabet[b % kAlphabet.size()]);
      }
    }
    file = dir / name;
    int raw = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (raw >= 0) {
      fd.reset(raw);
    } else if (errno != EEXIST) {
      return std::unexpected(last_error());
    }
  }
  if (!fd) return std::unexpected(std::make_error_code(std::errc::file_exists));
  // The error is passed in by value before unlink runs, so unlink cannot overwrite the errno being
  // reported.
  auto fail = [&](std::error_code e) -> std::unexpected<std::error_code> {
    ::unlink(file.c_str());
    return std::unexpected(e);
  };
  // Blocks are reserved up front: a sparse file that later runs out of space would fault the
  // process on a store into the mapping.
  if (int rc = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(length)); rc != 0) {
    // posix_fallocate returns its error and does not set errno. These two codes are taken to mean
    // that the filesystem cannot reserve blocks; ftruncate then only sets the size.
    if (rc != EOPNOTSUPP && rc != EINVAL) return fail(std::error_code(rc, std::generic_category()));
    if (::ftruncate(fd.get(), static_cast<off_t>(length)) != 0) return fail(last_error());
  }
  void* addr = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ | PROT_WRITE, MAP_SHARED,
                      fd.get(), 0);
  if (addr == MAP_FAILED) return fail(last_error());
  // fd closes on return; the mapping stays valid without it.
  return RingFile{file.string(), RingMapping(addr, static_cast<std::size_t>(length))};
}

// Maps an existing ring file of at least `min_len` bytes.
std::expected<RingMapping, std::string> map_existing(const std::string& path, std::size_t min_len) {
  // Opened for writing too, because the mapping is shared and writable. O_NOFOLLOW refuses a path
  // whose last part is a symbolic link.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::unexpected("open " + path + ": " + last_error().message());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected("stat " + path + ": " + last_error().message());
  // The length is checked before anything is read: touching a mapped page wholly past the end of
  // the file raises SIGBUS.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) < min_len) {
    return std::unexpected("not a ring file: " + path);
  }
  void* addr = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ | PROT_WRITE,
                      MAP_SHARED, fd.get(), 0);
  if (addr == MAP_FAILED) return std::unexpected("mmap " + path + ": " + last_error().message());
  return RingMapping(addr, static_cast<std::size_t>(st.st_size));
}

// The result points into the mapped memory, not into the RingMapping object. It survives a move of
// the mapping but must not be used after the unmap.
FrameRing pipe_frame_ring(const RingMapping& m, std::uint64_t ring_size, std::uint64_t capacity) {
  FrameRing r;
  r.write_pos = m.word(kPWritePos);
  r.read_pos = m.word(kPReadPos);
  r.msg_count = m.word(kPMsgCount);
  r.bytes_used = m.word(kPBytesUsed);
  r.pushed_total = m.word(kPPushed);
  r.popped_total = m.word(kPPopped);
  r.data = m.data() + kPipeRingHeader;
  r.ring_size = ring_size;
  r.capacity = capacity;
  return r;
}

std::uint64_t now_ms() { return util::unix_millis_now(); }

// Corruption is reported as a closed error whose text begins with kCorruptRing.
StreamError corrupt_stream(std::string_view why) {
  return StreamError::closed(std::string(kCorruptRing) + ": " + std::string(why));
}

}  // namespace

// ---- handles --------------------------------------------------------------------------------

void UniqueFd::reset(int fd) {
  // The descriptor held so far is closed first, so fd must not be that same one.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

RingMapping::~RingMapping() {
  if (addr_) ::munmap(addr_, len_);
}

RingMapping& RingMapping::operator=(RingMapping&& o) noexcept {
  if (this != &o) {
    if (addr_) ::munmap(addr_, len_);
    // The source is left with a null address, so its destructor unmaps nothing and the memory
    // keeps one owner.
    addr_ = std::exchange(o.addr_, nullptr);
    len_ = std::exchange(o.len_, 0);
  }
  return *this;
}

// ---- pipe ring ------------------------------------------------------------------------------

std::expected<PipeRingCreated, std::error_code> SharedMemoryPipeBackend::create(
    std::uint64_t capacity, const std::filesystem::path& dir) {
  // The header keeps ring size and capacity in 32 bits; a peer must read the true values.
  if (capacity == 0 || capacity > std::numeric_limits<std::uint32_t>::max() / 2) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  // The largest capacity let through, 2147483647, gives 4294967294, which still fits the header's
  // 32-bit field.
  const std::uint64_t ring_size = capacity * 2;
  auto file = create_ring_file(kPipeRingHeader + ring_size, dir);
  if (!file) return std::unexpected(file.error());
  std::shared_ptr<SharedMemoryPipeBackend> b(new SharedMemoryPipeBackend());
  // The path is stored before the pipes are made, so that every early return below destroys a
  // backend that knows which file to unlink.
  b->path_ = std::move(file->path);
  b->map_ = std::move(file->map);
  std::uint8_t* h = b->map_.data();
  // Zero is the starting state of the positions, the counters and the closed flag.
  std::memset(h, 0, kPipeRingHeader);
  put_u32(h + 0, kPipeRingMagic);
  put_u32(h + 4, kRingVersion);
  put_u32(h + 8, static_cast<std::uint32_t>(ring_size));
  put_u32(h + 12, static_cast<std::uint32_t>(capacity));
  // Built only once map_ has its final owner, since the ring keeps pointers into it.
  b->ring_ = pipe_frame_ring(b->map_, ring_size, capacity);

  auto data_ready = make_notify_pipe();
  if (!data_ready) return std::unexpected(data_ready.error());  // the backend removes the file
  auto space_ready = make_notify_pipe();
  if (!space_ready) return std::unexpected(space_ready.error());
  // The backend keeps just the write ends, to signal with; the read ends go to the caller, who
  // waits on them.
  b->data_ready_ = std::move(data_ready->write);
  b->space_ready_ = std::move(space_ready->write);
  PipeRingCreated out;
  // Copied before b is moved from on the next line.
  out.shm_path = b->path_;
  out.backend = std::move(b);
  out.data_ready = std::move(data_ready->read);
  out.space_ready = std::move(space_ready->read);
  return out;
}

SharedMemoryPipeBackend::~SharedMemoryPipeBackend() {
  // Only the name goes away. A process that has already mapped the file keeps its memory; a later
  // open by this path fails.
  if (!path_.empty()) ::unlink(path_.c_str());
}

void SharedMemoryPipeBackend::mark_closed() {
  // The flag is set before the wakes, so a side woken by them sees it. Both pipes are signalled
  // because a reader may be waiting for data and a writer for space. Calling this again is
  // harmless.
  flag_at(map_, kPClosed).store(1, std::memory_order_release);
  wake(data_ready_);
  wake(space_ready_);
}

std::expected<std::uint64_t, PipeError> SharedMemoryPipeBackend::push(std::string_view message) {
  if (is_closed()) return std::unexpected(PipeError::closed("write to closed pipe"));
  const std::uint64_t len = message.size();
  // An empty message stores no frame and returns 0, but still wakes the reader.
  if (len == 0) {
    wake(data_ready_);
    return 0;
  }
  if (len > ring_.capacity) return std::unexpected(PipeError::oversized(len, ring_.capacity));
  std::expected<std::uint64_t, PipeError> r;
  {
    // Pushing threads take turns here. pop uses a mutex of its own, so a push and a pop can run at
    // the same time.
    std::lock_guard lock(push_mu_);
    r = ring_.push_frame(message);
  }
  if (!r) {
    // Other errors, such as a lack of room, leave the pipe open. A Closed error from the ring
    // itself is written to the shared flag, so that the other process learns of it too.
    if (r.error().kind == PipeError::Kind::Closed) mark_closed();
    return r;
  }
  wake(data_ready_);
  return r;
}

std::expected<std::string, PipeError> SharedMemoryPipeBackend::pop() {
  std::lock_guard lock(pop_mu_);
  // Three outcomes: an error, which closes the pipe; a frame, which frees space and wakes the
  // writer; or no frame at all.
  auto r = ring_.pop_frame();
  if (!r) {
    mark_closed();
    return std::unexpected(std::move(r.error()));
  }
  if (*r) {
    wake(space_ready_);
    return std::move(**r);
  }
  // Looked at only after the ring gave no frame: a pipe closed with two frames inside hands out
  // both before it reports closed_empty.
  if (is_closed()) return std::unexpected(PipeError::closed_empty());
  return std::unexpected(PipeError::empty());
}

void SharedMemoryPipeBackend::close() { mark_closed(); }

bool SharedMemoryPipeBackend::is_closed() const {
  return flag_at(map_, kPClosed).load(std::memory_order_acquire) != 0;
}
bool SharedMemoryPipeBackend::is_empty() const { return msg_count() == 0; }
std::uint64_t SharedMemoryPipeBackend::size() const { return ring_.load(ring_.bytes_used); }
std::uint64_t SharedMemoryPipeBackend::msg_count() const { return ring_.load(ring_.msg_count); }

// ---- stream ring ----------------------------------------------------------------------------

std::expected<StreamRingCreated, std::error_code> SharedMemoryStreamBackend::create(
    std::uint64_t capacity, const std::filesystem::path& dir) {
  // The bound keeps header plus capacity from wrapping around 64 bits; create_ring_file then
  // checks the sum against off_t.
  if (capacity == 0 || capacity > (std::numeric_limits<std::uint64_t>::max() >> 2)) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  auto file = create_ring_file(kStreamRingHeader + capacity, dir);
  if (!file) return std::unexpected(file.error());
  std::shared_ptr<SharedMemoryStreamBackend> b(new SharedMemoryStreamBackend());
  b->path_ = std::move(file->path);
  b->map_ = std::move(file->map);
  b->capacity_ = capacity;
  std::uint8_t* h = b->map_.data();
  std::memset(h, 0, kStreamRingHeader);
  put_u32(h + 0, kStreamRingMagic);
  put_u32(h + 4, kRingVersion);
  put_u64(h + 8, capacity);
  // One pipe is enough: reading a stream frees no space, so no writer waits for any.
  auto data_ready = make_notify_pipe();
  if (!data_ready) return std::unexpected(data_ready.error());
  b->data_ready_ = std::move(data_ready->write);
  StreamRingCreated out;
  out.shm_path = b->path_;
  out.backend = std::move(b);
  out.data_ready = std::move(data_ready->read);
  return out;
}

SharedMemoryStreamBackend::~SharedMemoryStreamBackend() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

void SharedMemoryStreamBackend::mark_closed() {
  flag_at(map_, kSClosed).store(1, std::memory_order_release);
  wake(data_ready_);
}

std::expected<std::uint64_t, StreamError> SharedMemoryStreamBackend::push(
    std::string_view message) {
  if (is_closed()) return std::unexpected(StreamError::closed("write to closed stream"));
  const std::uint64_t len = message.size();
  // No frame is written for an empty message; the reader is woken and the current tail is
  // returned.
  if (len == 0) {
    wake(data_ready_);
    return tail_offset();
  }
  // The length prefix has 32 bits. This check also keeps len + 4 below from overflowing.
  if (len > capacity_ || len > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(StreamError::oversized(len, capacity_));
  }
  std::uint64_t t = 0;
  {
    std::lock_guard lock(push_mu_);
    t = word_at(map_, kSTail).load(std::memory_order_acquire);
    // The tail lies in memory the other process can write, so it is checked before use; a larger
    // value would make capacity_ - t wrap.
    if (t > capacity_) {
      mark_closed();
      return std::unexpected(corrupt_stream("tail beyond capacity"));
    }
    // The data area does not wrap around, and space is not reused. With capacity 16 and tail 9, 7
    // bytes remain: a 3-byte message plus its 4-byte prefix just fits, a 4-byte one is refused as
    // full.
    if (len + 4 > capacity_ - t) return std::unexpected(StreamError::full(t, capacity_));
    std::uint8_t* data = map_.data() + kStreamRingHeader;
    put_u32(data + t, static_cast<std::uint32_t>(len));
    std::memcpy(data + t + 4, message.data(), len);
    // Stored after the frame's bytes, with release: a reader that loads this tail sees the whole
    // frame. A 5-byte message at tail 0 puts its length in bytes 0 to 3 and its text in 4 to 8,
    // moves the tail to 9 and returns 0.
    word_at(map_, kSTail).store(t + 4 + len, std::memory_order_release);
    word_at(map_, kSMsgCount).fetch_add(1, std::memory_order_acq_rel);
    word_at(map_, kSAppended).fetch_add(1, std::memory_order_acq_rel);
    const std::uint64_t now = now_ms();
    // Keeps the time from going backwards when the clock is set back. Load and store can be
    // separate steps because push_mu_ is held.
    if (now > last_append_ms_.load()) last_append_ms_.store(now);
  }
  wake(data_ready_);
  return t;
}

std::expected<StreamRead, StreamError> SharedMemoryStreamBackend::read_at(std::uint64_t offset) {
  // The flag is read before the tail. Once it is seen set, the tail loaded next covers each push
  // that finished before the close; in the other order a last frame could be missed and the end
  // reported too early.
  const bool closed = is_closed();
  const std::uint64_t t = word_at(map_, kSTail).load(std::memory_order_acquire);
  if (t > capacity_) {
    mark_closed();
    return std::unexpected(corrupt_stream("tail beyond capacity"));
  }
  return read_stream_frame(map_.data() + kStreamRingHeader, offset, t, closed);
}

std::expected<StreamBatch, StreamError> SharedMemoryStreamBackend::read_batch(std::uint64_t offset,
                                                                              std::uint64_t most) {
  return read_batch_by_entries(*this, offset, most);
}

void SharedMemoryStreamBackend::close() { mark_closed(); }
bool SharedMemoryStreamBackend::is_closed() const {
  return flag_at(map_, kSClosed).load(std::memory_order_acquire) != 0;
}
std::uint64_t SharedMemoryStreamBackend::tail_offset() const {
  return word_at(map_, kSTail).load(std::memory_order_acquire);
}
std::uint64_t SharedMemoryStreamBackend::msg_count() const {
  return word_at(map_, kSMsgCount).load(std::memory_order_acquire);
}
std::optional<std::uint64_t> SharedMemoryStreamBackend::last_append_ms() const {
  const std::uint64_t t = last_append_ms_.load();
  // 0 stands for no append through this backend yet; the time is kept in the object, not in the
  // shared header.
  if (t == 0) return std::nullopt;
  return t;
}

// ---- peers ----------------------------------------------------------------------------------

std::expected<PipeRingPeer, std::string> PipeRingPeer::open(const std::string& path) {
  auto m = map_existing(path, kPipeRingHeader);
  if (!m) return std::unexpected(m.error());
  const std::uint8_t* h = m->data();
  const std::uint32_t ring_size = get_u32(h + 8);
  const std::uint32_t capacity = get_u32(h + 12);
  // The sizes come from the file, so they must agree with each other and with its real length
  // before any access relies on them. The doubling is done in 64 bits: in 32 bits a capacity of
  // 2147483648 would double to 0 and match a ring size of 0.
  if (get_u32(h) != kPipeRingMagic || get_u32(h + 4) != kRingVersion || capacity == 0 ||
      std::uint64_t{ring_size} != std::uint64_t{capacity} * 2 ||
      m->size() != kPipeRingHeader + ring_size) {
    return std::unexpected("not a pipe ring: " + path);
  }
  PipeRingPeer p;
  p.map_ = std::move(*m);
  p.ring_ = pipe_frame_ring(p.map_, ring_size, capacity);
  return p;
}

// Unlike the backend's push, this takes no lock and writes no wake byte. The caller must keep
// pushing threads apart and do any signalling itself.
std::expected<std::uint64_t, PipeError> PipeRingPeer::push(std::string_view message) {
  if (is_closed()) return std::unexpected(PipeError::closed("write to closed pipe"));
  if (message.empty()) return 0;
  if (message.size() > ring_.capacity) {
    return std::unexpected(PipeError::oversized(message.size(), ring_.capacity));
  }
  return ring_.push_frame(message);
}

std::expected<std::string, PipeError> PipeRingPeer::pop() {
  auto r = ring_.pop_frame();
  // The error goes to the caller only; the shared closed flag is not set here, as the backend's
  // pop would do.
  if (!r) return std::unexpected(std::move(r.error()));
  if (*r) return std::move(**r);
  if (is_closed()) return std::unexpected(PipeError::closed_empty());
  return std::unexpected(PipeError::empty());
}

bool PipeRingPeer::is_closed() const {
  return flag_at(map_, kPClosed).load(std::memory_order_acquire) != 0;
}

std::uint64_t PipeRingPeer::msg_count() const { return ring_.load(ring_.msg_count); }

std::expected<StreamRingPeer, std::string> StreamRingPeer::open(const std::string& path) {
  auto m = map_existing(path, kStreamRingHeader);
  if (!m) return std::unexpected(m.error());
  const std::uint8_t* h = m->data();
  const std::uint64_t capacity = get_u64(h + 8);
  // map_existing has ensured that the file is at least as long as the header, so the subtraction
  // cannot wrap. Adding the header to a capacity read from the file could.
  if (get_u32(h) != kStreamRingMagic || get_u32(h + 4) != kRingVersion || capacity == 0 ||
      m->size() - kStreamRingHeader != capacity) {
    return std::unexpected("not a stream ring: " + path);
  }
  StreamRingPeer p;
  p.map_ = std::move(*m);
  p.capacity_ = capacity;
  return p;
}

std::expected<StreamRead, StreamError> StreamRingPeer::read_at(std::uint64_t offset) const {
  const bool closed = flag_at(map_, kSClosed).load(std::memory_order_acquire) != 0;
  const std::uint64_t t = tail_offset();
  // A bad tail is only reported; this side leaves the closed flag alone.
  if (t > capacity_) return std::unexpected(corrupt_stream("tail beyond capacity"));
  return read_stream_frame(map_.data() + kStreamRingHeader, offset, t, closed);
}

std::uint64_t StreamRingPeer::tail_offset() const {
  return word_at(map_, kSTail).load(std::memory_order_acquire);
}

}  // namespace torvi::kernel
