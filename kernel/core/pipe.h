// Pipes: first-in first-out message channels living at DT_PIPE paths. Each message goes to one
// reader and is gone once read. The backends share one interface; the kernel keeps every live
// pipe of the node in its PipeManager, keyed by path, next to the wake-up record that blocked
// readers wait on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/kernel/errors.h"
#include "lib/util/sharded_map.h"

namespace torvi::kernel {

struct PipeError {
  enum class Kind : std::uint8_t { Closed, Full, Empty, ClosedEmpty, Oversized };

  static PipeError closed(std::string text) { return {Kind::Closed, std::move(text), 0, 0}; }
  static PipeError full(std::uint64_t used, std::uint64_t capacity) {
    return {Kind::Full, {}, used, capacity};
  }
  static PipeError empty() { return {Kind::Empty, {}, 0, 0}; }
  static PipeError closed_empty() { return {Kind::ClosedEmpty, {}, 0, 0}; }
  static PipeError oversized(std::uint64_t length, std::uint64_t capacity) {
    return {Kind::Oversized, {}, length, capacity};
  }

  Kind kind = Kind::Empty;
  std::string text;     // Closed
  std::uint64_t a = 0;  // Full: bytes used; Oversized: message length
  std::uint64_t b = 0;  // Full, Oversized: capacity

  // Closed("write to closed pipe"), Full(10, 10), Empty, ClosedEmpty, Oversized(11, 10).
  std::string to_string() const;
  bool operator==(const PipeError&) const = default;
};

// Every operation may be called from many threads at once.
class PipeBackend {
 public:
  virtual ~PipeBackend() = default;
  // The count of bytes accepted.
  virtual std::expected<std::uint64_t, PipeError> push(std::string_view message) = 0;
  virtual std::expected<std::string, PipeError> pop() = 0;
  // Messages already in the pipe stay readable.
  virtual void close() = 0;
  virtual bool is_closed() const = 0;
  virtual bool is_empty() const = 0;
  virtual std::uint64_t size() const = 0;
  virtual std::uint64_t msg_count() const = 0;
};

// The wake-up record of one pipe. Signals are raised and waited on only with the mutex held.
struct PipeNotify {
  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;

  void notify_readable_one();
  void notify_writable_one();
  void notify_all_both();
};

// A ring of length-prefixed frames over memory owned by someone else: the memory pipe's own
// buffer, or the data area of a shared ring file. The positions and counters are 8-byte aligned
// words accessed atomically, since a ring file's words are shared with another process.
//
// Frames are a 4-byte little-endian length and its payload, packed without alignment. A length of
// 0 is a wrap marker: the next frame starts at the beginning of the ring. A tail of fewer than 4
// bytes before the ring's end cannot hold a marker and is skipped by both sides as if it held one.
//
// Every position and length read here is checked against the ring's size and capacity before it
// addresses memory: a peer process may have written anything.
struct FrameRing {
  std::uint64_t* write_pos = nullptr;
  std::uint64_t* read_pos = nullptr;
  std::uint64_t* msg_count = nullptr;
  std::uint64_t* bytes_used = nullptr;
  std::uint64_t* pushed_total = nullptr;
  std::uint64_t* popped_total = nullptr;
  std::uint8_t* data = nullptr;
  std::uint64_t ring_size = 0;
  std::uint64_t capacity = 0;

  // With the pusher's lock held, for 0 < length <= capacity. A damaged header answers Closed
  // with a text naming the fault; the caller closes the pipe.
  std::expected<std::uint64_t, PipeError> push_frame(std::string_view message) const;
  // With the popper's lock held. Nothing waiting answers none.
  std::expected<std::optional<std::string>, PipeError> pop_frame() const;

  std::uint64_t load(const std::uint64_t* word) const;
};

// The text of a fault found in a shared ring's header or frames.
inline constexpr std::string_view kCorruptRing = "shared ring corrupt";

class MemoryPipeBackend final : public PipeBackend {
 public:
  // Refuses a capacity whose ring (twice the capacity) overflows or cannot be allocated.
  static std::expected<std::shared_ptr<MemoryPipeBackend>, std::string> create(
      std::uint64_t capacity);
  ~MemoryPipeBackend() override;

  std::expected<std::uint64_t, PipeError> push(std::string_view message) override;
  std::expected<std::string, PipeError> pop() override;
  void close() override;
  bool is_closed() const override;
  bool is_empty() const override;
  std::uint64_t size() const override;
  std::uint64_t msg_count() const override;

  std::uint64_t capacity() const { return ring_.capacity; }
  std::uint64_t ring_size() const { return ring_.ring_size; }
  std::uint64_t pushed_total() const;
  std::uint64_t popped_total() const;

 private:
  MemoryPipeBackend() = default;

  struct alignas(64) Words {
    std::uint64_t write_pos = 0, msg_count = 0, bytes_used = 0, pushed_total = 0;
    alignas(64) std::uint64_t read_pos = 0, popped_total = 0;
  };
  Words words_;
  FrameRing ring_;
  std::atomic<bool> closed_{false};
  std::mutex push_mu_;
  std::mutex pop_mu_;
};

// A child's standard streams as a pipe: each pushed message becomes a line on the child's
// standard input, each pop one line of its standard output.
class StdioPipeBackend final : public PipeBackend {
 public:
  // Takes ownership of both descriptors; -1 means none.
  StdioPipeBackend(int read_fd, int write_fd);
  ~StdioPipeBackend() override;

  std::expected<std::uint64_t, PipeError> push(std::string_view message) override;
  std::expected<std::string, PipeError> pop() override;
  void close() override;
  bool is_closed() const override;
  bool is_empty() const override;
  std::uint64_t size() const override;
  std::uint64_t msg_count() const override;
  std::uint64_t pushed_lines() const { return pushed_.load(); }

 private:
  std::atomic<std::uint64_t> pushed_{0};
  std::atomic<std::uint64_t> lines_read_{0};
  mutable std::mutex mu_;
  std::string pending_;
  int read_fd_ = -1;
  std::mutex write_mu_;  // held while the write descriptor is used or closed
  int write_fd_ = -1;
  std::atomic<bool> closed_{false};
};

struct PipeManagerError {
  enum class Kind : std::uint8_t { Exists, NotFound, Closed, WouldBlock, Backend };
  Kind kind = Kind::NotFound;
  std::string text;  // the path, or WouldBlock's text
  PipeError backend;

  static PipeManagerError exists(std::string_view p) { return {Kind::Exists, std::string(p), {}}; }
  static PipeManagerError not_found(std::string_view p) {
    return {Kind::NotFound, std::string(p), {}};
  }
  static PipeManagerError closed(std::string_view p) { return {Kind::Closed, std::string(p), {}}; }
  static PipeManagerError would_block(std::string t) {
    return {Kind::WouldBlock, std::move(t), {}};
  }
  static PipeManagerError from_backend(PipeError e) { return {Kind::Backend, {}, std::move(e)}; }

  // NotFound("/p"), Backend(Full(3, 4)).
  std::string to_string() const;
  bool operator==(const PipeManagerError&) const = default;
};

// The kernel's conversion of pipe failures: PipeExists, PipeNotFound, PipeClosed, PipeFull,
// WouldBlock, or IOError "pipe: Empty" for the variants no caller should see.
KernelError from_pipe_error(const PipeManagerError& error);

// The kernel's pipe table: path to backend and path to wake-up record. Entries are held only
// while read or changed, never while pushing or popping.
class PipeManager {
 public:
  // Adds a backend and a fresh wake-up record; Exists when the path has a backend.
  std::expected<void, PipeManagerError> register_pipe(std::string_view path,
                                                      std::shared_ptr<PipeBackend> backend);
  // Installs a backend and a fresh wake-up record, replacing entries that appeared meanwhile.
  void insert(std::string_view path, std::shared_ptr<PipeBackend> backend);
  std::shared_ptr<PipeBackend> get(std::string_view path) const;
  std::shared_ptr<PipeNotify> notify(std::string_view path) const;
  bool contains(std::string_view path) const;

  // Wakes one blocked reader of `path` after a successful push.
  void notify_pushed(std::string_view path) const;

  // Closes the pipe and wakes every waiter.
  std::expected<void, PipeManagerError> close(std::string_view path);
  // Takes the pipe out of the table, closes it and wakes every waiter.
  std::expected<void, PipeManagerError> remove(std::string_view path);
  void close_all();

  std::expected<std::optional<std::string>, PipeManagerError> read_nowait(std::string_view path);
  std::expected<std::string, PipeManagerError> read_blocking(std::string_view path,
                                                             std::uint64_t timeout_ms);

 private:
  util::ShardedMap<std::string, std::shared_ptr<PipeBackend>> backends_;
  util::ShardedMap<std::string, std::shared_ptr<PipeNotify>> notifiers_;
};

}  // namespace torvi::kernel
