/*
 * Moves messages through named pipes, with two backends behind one table. The memory backend
 * stores length-prefixed frames in a ring, where pushers and poppers take separate mutexes and
 * meet only through atomic counters. The stdio backend exchanges newline-ended lines over two
 * descriptors. PipeManager maps a path to a backend and to a PipeNotify, whose condition variables
 * let read_blocking sleep. The backends wake nobody themselves, so a push must be followed by
 * notify_pushed, and a close must mark the backend before waking its waiters.
 */
#include "kernel/core/pipe.h"

#include <signal.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace torvi::kernel {

static_assert(std::endian::native == std::endian::little,
              "frame lengths and ring headers are stored in host order");

namespace {

// The counters are plain integers reached through pointers, so atomicity comes from this wrapper
// alone. While a pipe is shared, access to them has to go through it.
std::atomic_ref<std::uint64_t> word(std::uint64_t* p) { return std::atomic_ref<std::uint64_t>(*p); }

// Damage is reported as the Closed kind with a marker prefix in the text, so callers that look
// only at the kind treat the pipe as finished.
PipeError corrupt(std::string_view why) {
  return PipeError::closed(std::string(kCorruptRing) + ": " + std::string(why));
}

}  // namespace

// ---- errors ---------------------------------------------------------------------------------

std::string PipeError::to_string() const {
  switch (kind) {
    case Kind::Closed:
      return "Closed(" + quote_debug(text) + ")";
    case Kind::Full:
      return "Full(" + std::to_string(a) + ", " + std::to_string(b) + ")";
    case Kind::Empty:
      return "Empty";
    case Kind::ClosedEmpty:
      return "ClosedEmpty";
    case Kind::Oversized:
      return "Oversized(" + std::to_string(a) + ", " + std::to_string(b) + ")";
  }
  return "Empty";
}

std::string PipeManagerError::to_string() const {
  switch (kind) {
    case Kind::Exists:
      return "Exists(" + quote_debug(text) + ")";
    case Kind::NotFound:
      return "NotFound(" + quote_debug(text) + ")";
    case Kind::Closed:
      return "Closed(" + quote_debug(text) + ")";
    case Kind::WouldBlock:
      return "WouldBlock(" + quote_debug(text) + ")";
    case Kind::Backend:
      return "Backend(" + backend.to_string() + ")";
  }
  return {};
}

// Flattens two levels of error into one. Full and Oversized both become PipeFull and differ only
// in text, such as "3/8 bytes used" against "msg 9 > capacity 8".
KernelError from_pipe_error(const PipeManagerError& e) {
  using K = KernelError::Kind;
  switch (e.kind) {
    case PipeManagerError::Kind::Exists:
      return {K::PipeExists, e.text};
    case PipeManagerError::Kind::NotFound:
      return {K::PipeNotFound, e.text};
    case PipeManagerError::Kind::Closed:
      return {K::PipeClosed, e.text};
    case PipeManagerError::Kind::WouldBlock:
      return {K::WouldBlock, e.text};
    case PipeManagerError::Kind::Backend:
      // The detail sits in the backend error, which the second switch translates.
      break;
  }
  const PipeError& b = e.backend;
  switch (b.kind) {
    case PipeError::Kind::Closed:
      return {K::PipeClosed, b.text};
    case PipeError::Kind::Full:
      return {K::PipeFull, std::to_string(b.a) + "/" + std::to_string(b.b) + " bytes used"};
    case PipeError::Kind::Oversized:
      return {K::PipeFull, "msg " + std::to_string(b.a) + " > capacity " + std::to_string(b.b)};
    case PipeError::Kind::Empty:
      return KernelError::io("pipe: Empty");
    case PipeError::Kind::ClosedEmpty:
      return KernelError::io("pipe: ClosedEmpty");
  }
  return KernelError::io("pipe: Empty");
}

// ---- wake-ups -------------------------------------------------------------------------------

void PipeNotify::notify_readable_one() {
  // read_blocking holds this mutex from its failed pop until it is asleep. Taking it here keeps
  // the notification from falling into that gap, where it would be lost and the reader would sleep
  // on beside a waiting frame.
  std::lock_guard lock(mutex);
  readable.notify_one();
}

void PipeNotify::notify_writable_one() {
  std::lock_guard lock(mutex);
  writable.notify_one();
}

void PipeNotify::notify_all_both() {
  std::lock_guard lock(mutex);
  readable.notify_all();
  writable.notify_all();
}

// ---- the frame ring -------------------------------------------------------------------------

std::uint64_t FrameRing::load(const std::uint64_t* p) const {
  // atomic_ref needs a non-const object, hence the cast; nothing is written. The acquire pairs
  // with the release stores of the positions, so frame bytes are visible once the position is.
  return word(const_cast<std::uint64_t*>(p)).load(std::memory_order_acquire);
}

// Callers must serialise pushes and pass a length from 1 to the 32-bit maximum, because a zero
// length is the wrap marker. Positions only grow and are reduced modulo ring_size when used. Take
// ring_size 16, both positions at 12 and a 5-byte message: 9 bytes are needed and 4 remain, so a
// marker goes to offset 12, the frame to offset 0, and write_pos becomes 25.
std::expected<std::uint64_t, PipeError> FrameRing::push_frame(std::string_view message) const {
  const std::uint64_t len = message.size();
  const std::uint64_t used = load(bytes_used);
  // Written as a subtraction so that a huge length cannot overflow the sum. This limit counts
  // payload only; the checks below count headers and skipped tails.
  if (used > capacity || len > capacity - used)
    return std::unexpected(PipeError::full(used, capacity));

  std::uint64_t w = load(write_pos);
  const std::uint64_t r = load(read_pos);
  if (r > w || w - r > ring_size) return std::unexpected(corrupt("read position out of range"));
  std::uint64_t off = w % ring_size;
  const std::uint64_t room = ring_size - off;
  const std::uint64_t span = w - r;
  const std::uint64_t need = len + 4;
  // The header can make a frame larger than a tiny ring: capacity 3 gives 6 bytes, while a 3-byte
  // message needs 7.
  if (need > ring_size) return std::unexpected(PipeError::full(used, capacity));
  if (need <= room) {
    // Many small messages can fill the ring before the payload limit is reached. With capacity 8,
    // three 1-byte frames take 15 of 16 bytes, and a fourth is refused as Full(3, 8).
    if (span + need > ring_size) return std::unexpected(PipeError::full(used, capacity));
  } else {
    // The frame goes to the start of the ring; the tail before the end is given up. A tail too
    // short for a marker is skipped by readers all the same.
    // Neither unread frames nor the marker the reader will skip may lie where the frame goes.
    if (span + need + room > ring_size) return std::unexpected(PipeError::full(used, capacity));
    if (room >= 4) std::memset(data + off, 0, 4);
    w += room;
    off = 0;
  }
  const auto len32 = static_cast<std::uint32_t>(len);
  std::memcpy(data + off, &len32, 4);
  if (len != 0) std::memcpy(data + off + 4, message.data(), len);
  // The counters move before the frame is published, so a reader that pops it can never take
  // them below zero.
  word(msg_count).fetch_add(1, std::memory_order_acq_rel);
  word(bytes_used).fetch_add(len, std::memory_order_acq_rel);
  // One store publishes marker and frame together, so a reader that sees the marker can count on
  // the frame after it. The release keeps the copied bytes ahead of the new position.
  word(write_pos).store(w + need, std::memory_order_release);
  word(pushed_total).fetch_add(1, std::memory_order_acq_rel);
  return len;
}

// Callers must serialise pops. An empty optional means no frame is ready, while an error means the
// positions or lengths contradict each other. Continuing the push example, r is 12 and w is 25:
// the zero length moves r to 16, then 5 bytes are read from offset 4 and read_pos ends at 25.
std::expected<std::optional<std::string>, PipeError> FrameRing::pop_frame() const {
  std::uint64_t r = load(read_pos);
  for (;;) {
    const std::uint64_t w = load(write_pos);
    if (r == w) return std::nullopt;
    if (r > w || w - r > ring_size) return std::unexpected(corrupt("write position out of range"));
    const std::uint64_t off = r % ring_size;
    const std::uint64_t room = ring_size - off;
    std::uint32_t len = 0;
    // With fewer than 4 bytes left, len stays 0, and the short tail is handled like a marker.
    if (room >= 4) std::memcpy(&len, data + off, 4);
    if (len == 0) {
      // A wrap marker, or a tail too short to hold one: a frame must follow at the start.
      if (w - r <= room) return std::unexpected(corrupt("wrap without a following frame"));
      r += room;
      word(read_pos).store(r, std::memory_order_release);
      continue;
    }
    // The length comes from the ring, so it is checked against the capacity, the end of the buffer
    // and the published bytes before anything is copied.
    if (len > capacity || std::uint64_t{len} + 4 > room || std::uint64_t{len} + 4 > w - r) {
      return std::unexpected(corrupt("frame length out of range"));
    }
    std::string out(reinterpret_cast<const char*>(data + off + 4), len);
    // The copy must be complete before this store, which lets a pusher overwrite the space. The
    // counters drop afterwards, so a pusher in between can only see too many bytes in use.
    word(read_pos).store(r + 4 + len, std::memory_order_release);
    word(msg_count).fetch_sub(1, std::memory_order_acq_rel);
    word(bytes_used).fetch_sub(len, std::memory_order_acq_rel);
    word(popped_total).fetch_add(1, std::memory_order_acq_rel);
    return out;
  }
}

// ---- memory pipe ----------------------------------------------------------------------------

std::expected<std::shared_ptr<MemoryPipeBackend>, std::string> MemoryPipeBackend::create(
    std::uint64_t capacity) {
  // Frame positions must stay far from wrapping; twice the capacity must be addressable.
  if (capacity > (std::numeric_limits<std::uint64_t>::max() >> 3)) {
    return std::unexpected("pipe capacity " + std::to_string(capacity) + " cannot be allocated");
  }
  // The second half leaves space for headers and for tails skipped at a wrap.
  const std::uint64_t ring = capacity * 2;
  // calloc: pages of a large ring are zeroed lazily instead of written up front.
  void* mem = ring == 0 ? nullptr : std::calloc(static_cast<std::size_t>(ring), 1);
  if (ring != 0 && mem == nullptr) {
    return std::unexpected("pipe capacity " + std::to_string(capacity) + " cannot be allocated");
  }
  // The ring points into the object's own words_, so the object must stay at one address; the
  // shared_ptr sees to that. It also owns the buffer, which the destructor frees.
  std::shared_ptr<MemoryPipeBackend> p(new MemoryPipeBackend());
  p->ring_.write_pos = &p->words_.write_pos;
  p->ring_.read_pos = &p->words_.read_pos;
  p->ring_.msg_count = &p->words_.msg_count;
  p->ring_.bytes_used = &p->words_.bytes_used;
  p->ring_.pushed_total = &p->words_.pushed_total;
  p->ring_.popped_total = &p->words_.popped_total;
  p->ring_.data = static_cast<std::uint8_t*>(mem);
  p->ring_.ring_size = ring;
  p->ring_.capacity = capacity;
  return p;
}

MemoryPipeBackend::~MemoryPipeBackend() { std::free(ring_.data); }

std::expected<std::uint64_t, PipeError> MemoryPipeBackend::push(std::string_view message) {
  if (closed_.load(std::memory_order_acquire)) {
    return std::unexpected(PipeError::closed("write to closed pipe"));
  }
  const std::uint64_t len = message.size();
  // An empty message counts as a success but stores nothing, since its header would read as a wrap
  // marker.
  if (len == 0) return 0;
  // Oversized means the message cannot fit even in an empty pipe, while Full may pass once a
  // reader makes room. The 32-bit limit comes from the frame header.
  if (len > ring_.capacity || len > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(PipeError::oversized(len, ring_.capacity));
  }
  std::lock_guard lock(push_mu_);
  return ring_.push_frame(message);
}

std::expected<std::string, PipeError> MemoryPipeBackend::pop() {
  std::lock_guard lock(pop_mu_);
  // A pipe of capacity 0 has no buffer, and the frame code would divide by zero.
  if (ring_.ring_size != 0) {
    auto r = ring_.pop_frame();
    if (!r) {
      // After damage no later position can be relied on, so further pushes are refused too.
      closed_.store(true, std::memory_order_release);
      return std::unexpected(std::move(r.error()));
    }
    if (*r) return std::move(**r);
  }
  // The flag is looked at only after the ring gave nothing, so frames queued before a close can
  // still be read.
  if (closed_.load(std::memory_order_acquire)) return std::unexpected(PipeError::closed_empty());
  return std::unexpected(PipeError::empty());
}

void MemoryPipeBackend::close() { closed_.store(true, std::memory_order_release); }
bool MemoryPipeBackend::is_closed() const { return closed_.load(std::memory_order_acquire); }
bool MemoryPipeBackend::is_empty() const { return msg_count() == 0; }
std::uint64_t MemoryPipeBackend::size() const { return ring_.load(ring_.bytes_used); }
std::uint64_t MemoryPipeBackend::msg_count() const { return ring_.load(ring_.msg_count); }
std::uint64_t MemoryPipeBackend::pushed_total() const { return ring_.load(ring_.pushed_total); }
std::uint64_t MemoryPipeBackend::popped_total() const { return ring_.load(ring_.popped_total); }

// ---- stdio pipe -----------------------------------------------------------------------------

namespace {

// write(2) with SIGPIPE held back on this thread: a child that closed its standard input must
// fail the push, not end the daemon.
ssize_t write_no_sigpipe(int fd, const void* buf, std::size_t n) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // A SIGPIPE that was already pending belongs to someone else and must not be swallowed below.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t rc;
  do {
    rc = ::write(fd, buf, n);
  } while (rc < 0 && errno == EINTR);
  const int saved = errno;
  // The failed write left a SIGPIPE pending on this thread. It has to be consumed while still
  // blocked, or restoring the mask would deliver it. The zero timeout keeps this from waiting.
  if (rc < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  // The calls above may change errno, and callers need the value from the write.
  errno = saved;
  return rc;
}

}  // namespace

// Takes ownership of both descriptors; any negative number means that side is absent.
StdioPipeBackend::StdioPipeBackend(int read_fd, int write_fd)
    : read_fd_(read_fd < 0 ? -1 : read_fd), write_fd_(write_fd < 0 ? -1 : write_fd) {
  pending_.reserve(4096);
}

StdioPipeBackend::~StdioPipeBackend() {
  // Whatever is still open goes with the object, closed or not.
  if (read_fd_ >= 0) ::close(read_fd_);
  std::lock_guard lock(write_mu_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

std::expected<std::uint64_t, PipeError> StdioPipeBackend::push(std::string_view message) {
  if (closed_.load(std::memory_order_acquire)) {
    return std::unexpected(PipeError::closed("write to closed stdio pipe"));
  }
  // Held across the write so that close() cannot hand the descriptor number to someone else
  // while it is in use.
  std::lock_guard lock(write_mu_);
  // close() may have run between the first check and the lock. Asking again tells a closed pipe
  // from one that had no writer to begin with.
  if (write_fd_ < 0) {
    if (closed_.load(std::memory_order_acquire)) {
      return std::unexpected(PipeError::closed("write to closed stdio pipe"));
    }
    return std::unexpected(PipeError::closed("no writer (read-only pipe)"));
  }
  ssize_t n = write_no_sigpipe(write_fd_, message.data(), message.size());
  if (n < 0) return std::unexpected(PipeError::closed("write failed"));
  std::uint64_t written = static_cast<std::uint64_t>(n);
  // The receiver splits on newlines, so a message without one gets it here, and the count includes
  // it: "abc" written whole returns 4, as does "abc\n".
  if (message.empty() || message.back() != '\n') {
    (void)write_no_sigpipe(write_fd_, "\n", 1);
    ++written;
  }
  pushed_.fetch_add(1);
  return written;
}

// Returns one line with its newline. Bytes read past it stay in pending_ for the next call:
// "ab\ncd" gives "ab\n" and keeps "cd". On a blocking descriptor mu_ stays held during the read,
// so is_empty() and size() wait as well.
std::expected<std::string, PipeError> StdioPipeBackend::pop() {
  if (read_fd_ < 0) return std::unexpected(PipeError::closed("no reader (write-only pipe)"));
  std::lock_guard lock(mu_);
  auto take_line = [&](std::size_t nl) {
    std::string line = pending_.substr(0, nl + 1);
    pending_.erase(0, nl + 1);
    lines_read_.fetch_add(1);
    return line;
  };
  if (auto nl = pending_.find('\n'); nl != std::string::npos) return take_line(nl);
  while (!closed_.load(std::memory_order_acquire)) {
    char buf[4096];
    ssize_t n = ::read(read_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking descriptor with nothing yet: the child is alive, the pipe stays open.
      return std::unexpected(PipeError::empty());
    }
    // End of input and real read errors both close the pipe; the text collected so far is still
    // handed out below.
    if (n <= 0) {
      closed_.store(true, std::memory_order_release);
      break;
    }
    const std::size_t before = pending_.size();
    pending_.append(buf, static_cast<std::size_t>(n));
    // The older bytes were already searched, so only the new ones are scanned.
    if (auto nl = pending_.find('\n', before); nl != std::string::npos) return take_line(nl);
  }
  // A last line without a newline is returned once as it is, and the call after that reports
  // ClosedEmpty.
  if (pending_.empty()) return std::unexpected(PipeError::closed_empty());
  std::string rest = std::move(pending_);
  // A moved-from string has no guaranteed content, so it is emptied explicitly.
  pending_.clear();
  lines_read_.fetch_add(1);
  return rest;
}

void StdioPipeBackend::close() {
  // Only the first caller goes on. The flag is set before the lock is taken, so new pushes fail
  // early while this call waits for a running write to finish.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  std::lock_guard lock(write_mu_);
  if (write_fd_ >= 0) {
    ::close(write_fd_);
    write_fd_ = -1;
  }
}

bool StdioPipeBackend::is_closed() const { return closed_.load(std::memory_order_acquire); }

bool StdioPipeBackend::is_empty() const {
  std::lock_guard lock(mu_);
  return pending_.empty();
}

// Counts only bytes read but not yet returned, not what still waits in the descriptor.
std::uint64_t StdioPipeBackend::size() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

// Lines handed out so far, unlike the memory pipe, where the same call gives the messages still
// queued.
std::uint64_t StdioPipeBackend::msg_count() const { return lines_read_.load(); }

// ---- the pipe table -------------------------------------------------------------------------

std::expected<void, PipeManagerError> PipeManager::register_pipe(
    std::string_view path, std::shared_ptr<PipeBackend> backend) {
  // A taken path is refused before its notifier is touched, so readers waiting on the existing
  // pipe keep the one they sleep on.
  if (!backends_.insert(std::string(path), std::move(backend))) {
    return std::unexpected(PipeManagerError::exists(path));
  }
  notifiers_.upsert(std::string(path), std::make_shared<PipeNotify>());
  return {};
}

// Replaces whatever is at the path. A reader already blocked there holds its own references to the
// earlier backend and notifier, and so stays with that pair.
void PipeManager::insert(std::string_view path, std::shared_ptr<PipeBackend> backend) {
  backends_.upsert(std::string(path), std::move(backend));
  notifiers_.upsert(std::string(path), std::make_shared<PipeNotify>());
}

// The returned shared_ptr keeps the backend alive even if the path is removed meanwhile; an
// unknown path gives null.
std::shared_ptr<PipeBackend> PipeManager::get(std::string_view path) const {
  return backends_.get(std::string(path)).value_or(nullptr);
}

std::shared_ptr<PipeNotify> PipeManager::notify(std::string_view path) const {
  return notifiers_.get(std::string(path)).value_or(nullptr);
}

bool PipeManager::contains(std::string_view path) const {
  return backends_.contains(std::string(path));
}

// To be called after a successful push. Without it a sleeping reader notices the frame only at its
// deadline or at another wake-up.
void PipeManager::notify_pushed(std::string_view path) const {
  if (auto n = notify(path)) n->notify_readable_one();
}

std::expected<void, PipeManagerError> PipeManager::close(std::string_view path) {
  auto backend = get(path);
  if (!backend) return std::unexpected(PipeManagerError::not_found(path));
  // Closing comes before waking, or a woken reader could find the pipe empty but open and go back
  // to sleep. The table entry stays, so queued messages remain readable through the path.
  backend->close();
  if (auto n = notify(path)) n->notify_all_both();
  return {};
}

std::expected<void, PipeManagerError> PipeManager::remove(std::string_view path) {
  // Leaves the table first, so new lookups fail, while readers already inside still hold the
  // backend and can drain it.
  auto backend = backends_.erase(std::string(path));
  if (!backend) return std::unexpected(PipeManagerError::not_found(path));
  (*backend)->close();
  if (auto n = notifiers_.erase(std::string(path)); n && *n) (*n)->notify_all_both();
  return {};
}

void PipeManager::close_all() {
  // Two passes: every backend is closed before the first waiter is woken.
  backends_.for_each([](const std::string&, const std::shared_ptr<PipeBackend>& b) { b->close(); });
  notifiers_.for_each(
      [](const std::string&, const std::shared_ptr<PipeNotify>& n) { n->notify_all_both(); });
}

// An empty optional means nothing yet, and try again; Closed means that nothing more will come.
std::expected<std::optional<std::string>, PipeManagerError> PipeManager::read_nowait(
    std::string_view path) {
  auto backend = get(path);
  if (!backend) return std::unexpected(PipeManagerError::not_found(path));
  auto r = backend->pop();
  if (r) {
    if (auto n = notify(path)) n->notify_writable_one();
    return std::optional<std::string>(std::move(*r));
  }
  switch (r.error().kind) {
    case PipeError::Kind::Empty:
      return std::optional<std::string>();
    case PipeError::Kind::ClosedEmpty:
      return std::unexpected(PipeManagerError::closed(path));
    default:
      // Ring damage arrives here as the backend's Closed kind and stays wrapped, so its text
      // survives.
      return std::unexpected(PipeManagerError::from_backend(std::move(r.error())));
  }
}

std::expected<std::string, PipeManagerError> PipeManager::read_blocking(std::string_view path,
                                                                        std::uint64_t timeout_ms) {
  auto backend = get(path);
  auto n = notify(path);
  if (!backend || !n) return std::unexpected(PipeManagerError::not_found(path));
  // A first try without the notifier's mutex, so a reader that finds data does not have to hold it
  // while popping.
  auto r = backend->pop();
  if (r) {
    n->notify_writable_one();
    return std::move(*r);
  }
  if (r.error().kind == PipeError::Kind::ClosedEmpty) {
    return std::unexpected(PipeManagerError::closed(path));
  }
  if (r.error().kind != PipeError::Kind::Empty) {
    return std::unexpected(PipeManagerError::from_backend(std::move(r.error())));
  }

  using Clock = std::chrono::steady_clock;
  // Capped at 2^40 ms, about 35 years. In nanoseconds that is roughly 1.1e18, which still fits a
  // signed 64-bit clock value, so adding it to now() does not overflow.
  const auto cap = std::chrono::milliseconds(std::min<std::uint64_t>(timeout_ms, 1ull << 40));
  const auto deadline = Clock::now() + cap;
  std::unique_lock lock(n->mutex);
  for (;;) {
    // Popping again under the mutex catches a frame pushed since the first try. The pop is also
    // the wake condition: after a spurious wake-up, or when another reader took the frame, the
    // loop just waits again.
    r = backend->pop();
    if (r) {
      // Notified directly because the mutex is already held; notify_writable_one() would lock it a
      // second time.
      n->writable.notify_one();
      return std::move(*r);
    }
    if (r.error().kind == PipeError::Kind::ClosedEmpty) {
      return std::unexpected(PipeManagerError::closed(path));
    }
    if (r.error().kind != PipeError::Kind::Empty) {
      return std::unexpected(PipeManagerError::from_backend(std::move(r.error())));
    }
    // With timeout 0 the call ends here after two pops, without sleeping.
    if (Clock::now() >= deadline) {
      return std::unexpected(PipeManagerError::would_block("pipe read timeout"));
    }
    if (n->readable.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A frame or a close may arrive just as the wait expires, so one last pop decides before a
      // timeout is reported.
      r = backend->pop();
      if (r) {
        n->writable.notify_one();
        return std::move(*r);
      }
      if (r.error().kind == PipeError::Kind::ClosedEmpty) {
        return std::unexpected(PipeManagerError::closed(path));
      }
      return std::unexpected(PipeManagerError::would_block("pipe read timeout"));
    }
  }
}

}  // namespace torvi::kernel
