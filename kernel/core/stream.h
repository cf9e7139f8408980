// Streams: append-only message logs at DT_STREAM paths. Each appended message gets an offset;
// readers read at offsets they choose and learn the next one, so any number of readers follow
// a stream independently and nothing is consumed. Offsets mean whatever the backend makes of
// them: byte offsets of frames for memory and shared-memory streams, sequence numbers for
// replicated ones.
//
// Backends that the manager does not hold can be produced on demand by its materializer, which
// the replicated-stream layer installs; that is also where retention (Truncated reads below the
// earliest offset) comes from.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/kernel/errors.h"
#include "lib/util/sharded_map.h"

namespace torvi::kernel {

struct StreamError {
  enum class Kind : std::uint8_t {
    Closed,
    Full,
    Empty,
    ClosedEmpty,
    Oversized,
    InvalidOffset,
    Truncated,
  };

  static StreamError closed(std::string text) { return {Kind::Closed, std::move(text), 0, 0}; }
  static StreamError full(std::uint64_t tail, std::uint64_t capacity) {
    return {Kind::Full, {}, tail, capacity};
  }
  static StreamError empty() { return {Kind::Empty, {}, 0, 0}; }
  static StreamError closed_empty() { return {Kind::ClosedEmpty, {}, 0, 0}; }
  static StreamError oversized(std::uint64_t length, std::uint64_t capacity) {
    return {Kind::Oversized, {}, length, capacity};
  }
  static StreamError invalid_offset(std::uint64_t offset, std::uint64_t tail) {
    return {Kind::InvalidOffset, {}, offset, tail};
  }
  static StreamError truncated(std::uint64_t earliest, std::uint64_t requested) {
    return {Kind::Truncated, {}, earliest, requested};
  }

  Kind kind = Kind::Empty;
  std::string text;  // Closed
  std::uint64_t a = 0;
  std::uint64_t b = 0;

  // Closed("write to closed stream"), Full(15, 16), Empty, InvalidOffset(13, 15).
  std::string to_string() const;
  bool operator==(const StreamError&) const = default;
};

// One message read and the offset of the next.
struct StreamRead {
  std::string payload;
  std::uint64_t next_offset = 0;
  bool operator==(const StreamRead&) const = default;
};

struct StreamBatch {
  std::vector<std::string> messages;
  std::uint64_t next_offset = 0;
};

// Every operation may be called from many threads at once.
class StreamBackend {
 public:
  virtual ~StreamBackend() = default;
  // The message's offset.
  virtual std::expected<std::uint64_t, StreamError> push(std::string_view message) = 0;
  virtual std::expected<StreamRead, StreamError> read_at(std::uint64_t offset) = 0;
  virtual std::expected<StreamBatch, StreamError> read_batch(std::uint64_t offset,
                                                             std::uint64_t most) = 0;
  virtual void close() = 0;
  virtual bool is_closed() const = 0;
  virtual std::uint64_t tail_offset() const = 0;
  virtual std::uint64_t msg_count() const = 0;
  virtual std::uint64_t earliest_offset() const { return 0; }
  virtual std::optional<std::uint64_t> last_append_ms() const = 0;
};

// Up to `most` messages from `offset`, read one by one; stops at the end of what is there.
std::expected<StreamBatch, StreamError> read_batch_by_entries(StreamBackend& backend,
                                                               std::uint64_t offset,
                                                               std::uint64_t most);

// Wake-up record of one stream; waited on and raised only with the mutex held.
struct StreamNotify {
  std::mutex mutex;
  std::condition_variable cv;
  void notify_all();
};

// Frames packed from offset 0 in a buffer allocated once; never wraps, never frees space.
class MemoryStreamBackend final : public StreamBackend {
 public:
  // Refuses a capacity that cannot be allocated.
  static std::expected<std::shared_ptr<MemoryStreamBackend>, std::string> create(
      std::uint64_t capacity);
  ~MemoryStreamBackend() override;

  std::expected<std::uint64_t, StreamError> push(std::string_view message) override;
  std::expected<StreamRead, StreamError> read_at(std::uint64_t offset) override;
  std::expected<StreamBatch, StreamError> read_batch(std::uint64_t offset,
                                                     std::uint64_t most) override;
  void close() override;
  bool is_closed() const override;
  std::uint64_t tail_offset() const override;
  std::uint64_t msg_count() const override;
  std::optional<std::uint64_t> last_append_ms() const override;
  std::uint64_t capacity() const { return capacity_; }

 private:
  MemoryStreamBackend() = default;
  std::uint8_t* buffer_ = nullptr;
  std::uint64_t capacity_ = 0;
  std::atomic<std::uint64_t> tail_{0};  // published after the frame below it is written
  std::atomic<std::uint64_t> appended_total_{0};
  std::atomic<std::uint64_t> msg_count_{0};
  std::atomic<std::uint64_t> last_append_ms_{0};
  std::atomic<bool> closed_{false};
  std::mutex push_mu_;
};

// Reads the frame at `offset` of `data`, whose frames are published up to `tail`.
std::expected<StreamRead, StreamError> read_stream_frame(const std::uint8_t* data,
                                                         std::uint64_t offset, std::uint64_t tail,
                                                         bool closed);

struct StreamManagerError {
  enum class Kind : std::uint8_t { Exists, NotFound, Closed, WouldBlock, Backend };
  Kind kind = Kind::NotFound;
  std::string text;
  StreamError backend;

  static StreamManagerError exists(std::string_view p) {
    return {Kind::Exists, std::string(p), {}};
  }
  static StreamManagerError not_found(std::string_view p) {
    return {Kind::NotFound, std::string(p), {}};
  }
  static StreamManagerError closed(std::string_view p) {
    return {Kind::Closed, std::string(p), {}};
  }
  static StreamManagerError would_block(std::string t) {
    return {Kind::WouldBlock, std::move(t), {}};
  }
  static StreamManagerError from_backend(StreamError e) {
    return {Kind::Backend, {}, std::move(e)};
  }

  // The form embedded in messages: NotFound("/s"), Backend(Full(15, 16)),
  // Backend(Closed("write to closed stream")).
  std::string to_string() const;
  bool operator==(const StreamManagerError&) const = default;
};

// StreamExists, StreamNotFound, StreamClosed, StreamFull, StreamTruncated, WouldBlock, or IOError
// "stream: ..." for the variants no caller should see.
KernelError from_stream_error(const StreamManagerError& error);

using StreamMaterializer = std::function<std::shared_ptr<StreamBackend>(std::string_view path)>;

// The kernel's stream table. Map entries are held only while read or changed, never during a
// push or read.
class StreamManager {
 public:
  StreamManager() = default;

  std::expected<void, StreamManagerError> create(std::string_view path, std::uint64_t capacity);
  std::expected<void, StreamManagerError> register_stream(std::string_view path,
                                                          std::shared_ptr<StreamBackend> backend);
  // The first materializer set stays; later ones are released.
  void set_materializer(std::shared_ptr<const StreamMaterializer> materializer);

  // The registered backend, else what the materializer makes (and registers) for the path.
  std::shared_ptr<StreamBackend> find_or_materialize(std::string_view path);
  // Only what is registered.
  std::shared_ptr<StreamBackend> get(std::string_view path) const;

  std::expected<std::uint64_t, StreamManagerError> write_nowait(std::string_view path,
                                                                std::string_view message);
  std::expected<std::optional<StreamRead>, StreamManagerError> read_at(std::string_view path,
                                                                       std::uint64_t offset);
  std::expected<StreamRead, StreamManagerError> read_at_blocking(std::string_view path,
                                                                 std::uint64_t offset,
                                                                 std::uint64_t timeout_ms);
  std::optional<std::uint64_t> tail(std::string_view path);
  std::optional<std::uint64_t> last_append_ms(std::string_view path);
  std::expected<std::string, StreamManagerError> collect_all_payloads(std::string_view path);
  std::expected<void, StreamManagerError> close(std::string_view path);
  std::expected<void, StreamManagerError> destroy(std::string_view path);
  // Wakes readers blocked on `path`; whether the path has a wake-up record.
  bool wake_waiters(std::string_view path);

 private:
  std::shared_ptr<StreamNotify> notify(std::string_view path) const;

  util::ShardedMap<std::string, std::shared_ptr<StreamBackend>> streams_;
  util::ShardedMap<std::string, std::shared_ptr<StreamNotify>> waiters_;
  std::atomic<std::shared_ptr<const StreamMaterializer>> materializer_;
};

}  // namespace torvi::kernel
