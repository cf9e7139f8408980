/*
 * Keeps append-only streams in fixed memory buffers and serves streams of any backend by path,
 * with blocking and non-blocking reads. A write looks the stream up, or has the materializer make
 * it, pushes the message and then raises the path's wake-up record. A blocked reader reads again
 * under that record's mutex before it waits, so the push has to come before the wake-up. In a
 * memory stream a mutex puts pushes in order, while readers take no lock and rely on the tail
 * being published last. Backend errors are wrapped by the table and can then be turned into kernel
 * errors.
 */
#include "kernel/core/stream.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "lib/util/time.h"

namespace torvi::kernel {

// ---- errors ---------------------------------------------------------------------------------

std::string StreamError::to_string() const {
  // Prints the two numbers in stored order, whose meaning depends on the kind: Full(10, 10) is
  // tail and capacity, InvalidOffset(2, 12) is offset and tail.
  auto pair = [&](std::string_view name) {
    return std::string(name) + "(" + std::to_string(a) + ", " + std::to_string(b) + ")";
  };
  switch (kind) {
    case Kind::Closed:
      return "Closed(" + quote_debug(text) + ")";
    case Kind::Full:
      return pair("Full");
    case Kind::Empty:
      return "Empty";
    case Kind::ClosedEmpty:
      return "ClosedEmpty";
    case Kind::Oversized:
      return pair("Oversized");
    case Kind::InvalidOffset:
      return pair("InvalidOffset");
    case Kind::Truncated:
      return pair("Truncated");
  }
  // Reached only if kind holds a value outside the enumeration; the switch has no default, so a
  // compiler can warn about a kind added later.
  return "Empty";
}

std::string StreamManagerError::to_string() const {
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

// Works in two stages: the table's own errors are answered by the first switch, and a Backend
// error falls out of it to be judged by the error it wraps.
KernelError from_stream_error(const StreamManagerError& e) {
  using K = KernelError::Kind;
  switch (e.kind) {
    case StreamManagerError::Kind::Exists:
      return {K::StreamExists, e.text};
    case StreamManagerError::Kind::NotFound:
      return {K::StreamNotFound, e.text};
    case StreamManagerError::Kind::Closed:
      return {K::StreamClosed, e.text};
    case StreamManagerError::Kind::WouldBlock:
      return {K::WouldBlock, e.text};
    case StreamManagerError::Kind::Backend:
      break;
  }
  const StreamError& b = e.backend;
  switch (b.kind) {
    case StreamError::Kind::Closed:
      return {K::StreamClosed, b.text};
    case StreamError::Kind::Full:
      // Full(10, 16) becomes "10/16 bytes used".
      return {K::StreamFull, std::to_string(b.a) + "/" + std::to_string(b.b) + " bytes used"};
    case StreamError::Kind::Oversized:
      // Shares the kernel kind of a full stream, so only the text tells a caller that this message
      // can never fit, however empty the stream is.
      return {K::StreamFull, "msg " + std::to_string(b.a) + " > capacity " + std::to_string(b.b)};
    case StreamError::Kind::Truncated:
      return KernelError::stream_truncated(b.a, b.b);
    case StreamError::Kind::Empty:
    case StreamError::Kind::ClosedEmpty:
    case StreamError::Kind::InvalidOffset:
      return KernelError::io("stream: " + b.to_string());
  }
  return KernelError::io("stream: " + b.to_string());
}

// Taking the mutex closes the gap between a reader's last look and its wait: a reader that saw
// nothing holds the mutex until the wait releases it, so this call cannot slip in between and be
// lost.
void StreamNotify::notify_all() {
  std::lock_guard lock(mutex);
  cv.notify_all();
}

// ---- memory stream --------------------------------------------------------------------------

std::expected<StreamRead, StreamError> read_stream_frame(const std::uint8_t* data,
                                                         std::uint64_t offset, std::uint64_t tail,
                                                         bool closed) {
  // Covers the exact end and offsets beyond it. The data pointer is not touched here, so a stream
  // without a buffer can be read as well.
  if (offset >= tail) {
    return std::unexpected(closed ? StreamError::closed_empty() : StreamError::empty());
  }
  // The offset is below the tail here, so the subtraction cannot wrap. Fewer than 4 bytes cannot
  // hold a length, which means the offset is not the start of a frame.
  if (tail - offset < 4) return std::unexpected(StreamError::invalid_offset(offset, tail));
  std::uint32_t len = 0;
  std::memcpy(&len, data + offset, 4);
  // Compares against what remains after the length field instead of adding to the offset, so a
  // huge length cannot overflow the check. An offset inside a frame is caught only when the bytes
  // there give a length that does not fit; callers should pass offsets they got from a push or a
  // read.
  if (len > tail - offset - 4) return std::unexpected(StreamError::invalid_offset(offset, tail));
  return StreamRead{std::string(reinterpret_cast<const char*>(data + offset + 4), len),
                    offset + 4 + len};
}

std::expected<std::shared_ptr<MemoryStreamBackend>, std::string> MemoryStreamBackend::create(
    std::uint64_t capacity) {
  void* mem = nullptr;
  // A capacity of 0 gives a valid stream without a buffer: empty messages are accepted, all others
  // are refused as oversized.
  if (capacity != 0) {
    if (capacity > (std::numeric_limits<std::uint64_t>::max() >> 2) ||
        (mem = std::calloc(static_cast<std::size_t>(capacity), 1)) == nullptr) {
      return std::unexpected("stream capacity " + std::to_string(capacity) +
                             " cannot be allocated");
    }
  }
  // The constructor is private, so std::make_shared cannot be used.
  std::shared_ptr<MemoryStreamBackend> s(new MemoryStreamBackend());
  s->buffer_ = static_cast<std::uint8_t*>(mem);
  s->capacity_ = capacity;
  return s;
}

MemoryStreamBackend::~MemoryStreamBackend() { std::free(buffer_); }

std::expected<std::uint64_t, StreamError> MemoryStreamBackend::push(std::string_view message) {
  if (closed_.load(std::memory_order_acquire)) {
    return std::unexpected(StreamError::closed("write to closed stream"));
  }
  const std::uint64_t len = message.size();
  // An empty message writes no frame and wakes no count: the caller gets the current tail, which
  // is also the offset the next real message will have.
  if (len == 0) return tail_.load(std::memory_order_acquire);
  // The length is stored in 32 bits, hence the second limit. Only the payload is compared here;
  // the 4 bytes in front of it count in the space check below.
  if (len > capacity_ || len > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(StreamError::oversized(len, capacity_));
  }
  std::lock_guard lock(push_mu_);
  // A relaxed load is enough because the tail changes only under this mutex.
  const std::uint64_t t = tail_.load(std::memory_order_relaxed);
  // Testing the tail first keeps the subtraction from wrapping. With capacity 16 and tail 7, a
  // message of 5 bytes needs 9 and just fits; one of 6 is refused with Full(7, 16).
  if (t > capacity_ || len + 4 > capacity_ - t) {
    return std::unexpected(StreamError::full(t, capacity_));
  }
  const auto len32 = static_cast<std::uint32_t>(len);
  std::memcpy(buffer_ + t, &len32, 4);
  std::memcpy(buffer_ + t + 4, message.data(), len);
  // The release store pairs with the acquire load in read_at: a reader that sees the new tail also
  // sees the whole frame. Moving it above the copies would expose unwritten bytes.
  tail_.store(t + 4 + len, std::memory_order_release);
  appended_total_.fetch_add(1);
  // Counted after the tail is published, so a reader may see a message shortly before msg_count()
  // includes it.
  msg_count_.fetch_add(1);
  const std::uint64_t now = util::unix_millis_now();
  // The time never moves backwards, even if the clock does. Load and store need no exchange loop
  // because pushes hold the mutex.
  if (now > last_append_ms_.load(std::memory_order_relaxed)) last_append_ms_.store(now);
  return t;
}

std::expected<StreamBatch, StreamError> read_batch_by_entries(StreamBackend& backend,
                                                               std::uint64_t offset,
                                                               std::uint64_t most) {
  StreamBatch batch;
  // Starts at the caller's offset, so an empty batch hands the same offset back and the caller can
  // simply try again from there.
  batch.next_offset = offset;
  for (std::uint64_t i = 0; i < most; ++i) {
    auto r = backend.read_at(batch.next_offset);
    if (!r) {
      // The end of an open stream and of a closed one both end the batch normally; the result does
      // not tell which it was. With "abc" and "d" stored, a batch from 0 returns both and
      // next_offset 12.
      if (r.error().kind == StreamError::Kind::Empty ||
          r.error().kind == StreamError::Kind::ClosedEmpty) {
        break;
      }
      // Any other error replaces the whole batch, including messages already gathered.
      return std::unexpected(std::move(r.error()));
    }
    batch.messages.push_back(std::move(r->payload));
    batch.next_offset = r->next_offset;
  }
  return batch;
}

std::expected<StreamRead, StreamError> MemoryStreamBackend::read_at(std::uint64_t offset) {
  // The closed flag is read before the tail: a stream closed after its last append never
  // reports ClosedEmpty for an offset below what was appended.
  const bool closed = closed_.load(std::memory_order_acquire);
  return read_stream_frame(buffer_, offset, tail_.load(std::memory_order_acquire), closed);
}

std::expected<StreamBatch, StreamError> MemoryStreamBackend::read_batch(std::uint64_t offset,
                                                                        std::uint64_t most) {
  return read_batch_by_entries(*this, offset, most);
}

void MemoryStreamBackend::close() { closed_.store(true, std::memory_order_release); }
bool MemoryStreamBackend::is_closed() const { return closed_.load(std::memory_order_acquire); }
std::uint64_t MemoryStreamBackend::tail_offset() const {
  return tail_.load(std::memory_order_acquire);
}
std::uint64_t MemoryStreamBackend::msg_count() const { return msg_count_.load(); }
std::optional<std::uint64_t> MemoryStreamBackend::last_append_ms() const {
  const std::uint64_t t = last_append_ms_.load();
  // Zero stands for "nothing appended yet".
  if (t == 0) return std::nullopt;
  return t;
}

// ---- the stream table -----------------------------------------------------------------------

std::expected<void, StreamManagerError> StreamManager::create(std::string_view path,
                                                              std::uint64_t capacity) {
  if (streams_.contains(std::string(path))) {
    return std::unexpected(StreamManagerError::exists(path));
  }
  auto backend = MemoryStreamBackend::create(capacity);
  if (!backend) {
    // An allocation failure travels as a Closed backend error, the kind that carries text.
    return std::unexpected(StreamManagerError::from_backend(StreamError::closed(backend.error())));
  }
  streams_.upsert(std::string(path), std::move(*backend));
  waiters_.upsert(std::string(path), std::make_shared<StreamNotify>());
  return {};
}

std::expected<void, StreamManagerError> StreamManager::register_stream(
    std::string_view path, std::shared_ptr<StreamBackend> backend) {
  // The insert itself decides who wins, so two threads registering the same path cannot both
  // succeed.
  if (!streams_.insert(std::string(path), std::move(backend))) {
    return std::unexpected(StreamManagerError::exists(path));
  }
  waiters_.upsert(std::string(path), std::make_shared<StreamNotify>());
  return {};
}

void StreamManager::set_materializer(std::shared_ptr<const StreamMaterializer> materializer) {
  // The exchange expects a null pointer, so it succeeds only while nothing is installed, even when
  // two threads try at once.
  std::shared_ptr<const StreamMaterializer> expected;
  materializer_.compare_exchange_strong(expected, std::move(materializer));
}

// The caller shares ownership, so a backend stays usable for calls in progress after destroy() has
// removed it from the table.
std::shared_ptr<StreamBackend> StreamManager::get(std::string_view path) const {
  return streams_.get(std::string(path)).value_or(nullptr);
}

std::shared_ptr<StreamNotify> StreamManager::notify(std::string_view path) const {
  return waiters_.get(std::string(path)).value_or(nullptr);
}

std::shared_ptr<StreamBackend> StreamManager::find_or_materialize(std::string_view path) {
  if (auto s = get(path)) return s;
  auto materializer = materializer_.load();
  // Both the pointer and the function inside it may be empty, and calling an empty std::function
  // throws.
  if (!materializer || !*materializer) return nullptr;
  auto made = (*materializer)(path);
  if (!made) return nullptr;
  (void)register_stream(path, std::move(made));  // a concurrent registration wins
  // Looks the path up again instead of returning its own object, so that all racing callers end up
  // with the one backend that was registered.
  return get(path);
}

std::expected<std::uint64_t, StreamManagerError> StreamManager::write_nowait(
    std::string_view path, std::string_view message) {
  auto s = find_or_materialize(path);
  if (!s) return std::unexpected(StreamManagerError::not_found(path));
  auto r = s->push(message);
  if (!r) return std::unexpected(StreamManagerError::from_backend(std::move(r.error())));
  // Wakes every reader of the path, whatever offset it waits for; each one reads again and goes
  // back to waiting if its message is not there.
  if (auto n = notify(path)) n->notify_all();
  return *r;
}

std::expected<std::optional<StreamRead>, StreamManagerError> StreamManager::read_at(
    std::string_view path, std::uint64_t offset) {
  auto s = find_or_materialize(path);
  if (!s) return std::unexpected(StreamManagerError::not_found(path));
  auto r = s->read_at(offset);
  if (r) return std::optional<StreamRead>(std::move(*r));
  switch (r.error().kind) {
    case StreamError::Kind::Empty:
      // Nothing there yet is a normal result, an empty optional, while the end of a closed stream
      // is an error, so a polling caller knows when to stop.
      return std::optional<StreamRead>();
    case StreamError::Kind::ClosedEmpty:
      return std::unexpected(StreamManagerError::closed(path));
    default:
      return std::unexpected(StreamManagerError::from_backend(std::move(r.error())));
  }
}

std::expected<StreamRead, StreamManagerError> StreamManager::read_at_blocking(
    std::string_view path, std::uint64_t offset, std::uint64_t timeout_ms) {
  auto s = find_or_materialize(path);
  if (!s) return std::unexpected(StreamManagerError::not_found(path));
  auto n = notify(path);
  if (!n) return std::unexpected(StreamManagerError::not_found(path));

  // A read that is neither a message nor Empty ends the call.
  auto settle = [&](std::expected<StreamRead, StreamError>& r)
      -> std::optional<std::expected<StreamRead, StreamManagerError>> {
    if (r) return std::move(*r);
    if (r.error().kind == StreamError::Kind::ClosedEmpty) {
      return std::unexpected(StreamManagerError::closed(path));
    }
    if (r.error().kind != StreamError::Kind::Empty) {
      return std::unexpected(StreamManagerError::from_backend(std::move(r.error())));
    }
    return std::nullopt;
  };

  // A first try without the mutex, so a reader that is behind the tail does not contend with
  // writers' wake-ups.
  auto r = s->read_at(offset);
  if (auto done = settle(r)) return std::move(*done);

  using Clock = std::chrono::steady_clock;
  // The cap of 2^40 ms, about 34 years, keeps the sum within the clock's range: as nanoseconds it
  // is about 1.1e18, below the 9.2e18 a signed 64-bit count can hold.
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(std::min<std::uint64_t>(timeout_ms, 1ull << 40));
  std::unique_lock lock(n->mutex);
  for (;;) {
    // Read again with the mutex held, since a push may have come after the first try. This also
    // handles wake-ups meant for other offsets and spurious ones.
    r = s->read_at(offset);
    if (auto done = settle(r)) return std::move(*done);
    // With a timeout of 0 the call ends here after two reads, without waiting.
    if (Clock::now() >= deadline) {
      return std::unexpected(StreamManagerError::would_block("stream read timeout"));
    }
    if (n->cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A message may have arrived just as the wait ran out, so the stream gets one last look.
      r = s->read_at(offset);
      if (r) return std::move(*r);
      if (r.error().kind == StreamError::Kind::ClosedEmpty) {
        return std::unexpected(StreamManagerError::closed(path));
      }
      return std::unexpected(StreamManagerError::would_block("stream read timeout"));
    }
  }
}

std::optional<std::uint64_t> StreamManager::tail(std::string_view path) {
  auto s = find_or_materialize(path);
  if (!s) return std::nullopt;
  return s->tail_offset();
}

// An empty result means either an unknown path or a stream without appends.
std::optional<std::uint64_t> StreamManager::last_append_ms(std::string_view path) {
  auto s = find_or_materialize(path);
  if (!s) return std::nullopt;
  return s->last_append_ms();
}

std::expected<std::string, StreamManagerError> StreamManager::collect_all_payloads(
    std::string_view path) {
  auto s = find_or_materialize(path);
  if (!s) return std::unexpected(StreamManagerError::not_found(path));
  std::string out;
  // The tail is a hint only (replicated streams count messages, not bytes).
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(s->tail_offset(), 1u << 26)));
  // Starts at the earliest offset still kept, because a backend with retention refuses reads below
  // it. Messages appended during the loop are collected too.
  std::uint64_t offset = s->earliest_offset();
  for (;;) {
    auto r = s->read_at(offset);
    if (!r) {
      if (r.error().kind == StreamError::Kind::Empty ||
          r.error().kind == StreamError::Kind::ClosedEmpty) {
        return out;
      }
      return std::unexpected(StreamManagerError::from_backend(std::move(r.error())));
    }
    out += r->payload;
    offset = r->next_offset;
  }
}

std::expected<void, StreamManagerError> StreamManager::close(std::string_view path) {
  // Uses get(), so closing an unknown path does not make the materializer create a stream.
  auto s = get(path);
  if (!s) return std::unexpected(StreamManagerError::not_found(path));
  // Closed before the wake-up, so that woken readers at the end find ClosedEmpty and return
  // instead of waiting again.
  s->close();
  if (auto n = notify(path)) n->notify_all();
  return {};
}

std::expected<void, StreamManagerError> StreamManager::destroy(std::string_view path) {
  // Removed from the table before it is closed, so new lookups no longer find it, while holders of
  // the pointer see a closed stream.
  auto s = streams_.erase(std::string(path));
  if (!s) return std::unexpected(StreamManagerError::not_found(path));
  (*s)->close();
  // Readers already blocked keep their own reference to the record, so erasing it here does not
  // pull the mutex from under them.
  if (auto n = waiters_.erase(std::string(path)); n && *n) (*n)->notify_all();
  return {};
}

// Needed after a push made directly on a memory backend, which does not touch the wake-up record.
bool StreamManager::wake_waiters(std::string_view path) {
  auto n = notify(path);
  if (!n) return false;
  n->notify_all();
  return true;
}

}  // namespace torvi::kernel
