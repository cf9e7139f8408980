// Shared-memory rings: pipes and streams whose messages live in a memory-mapped file that a
// process on the same host maps too, so the two exchange messages without a system call per
// message. Only a one-byte wake-up on a non-blocking notification pipe tells the other side to
// look at the header again.
//
// File layouts (little-endian; client processes share them, so they never change):
//   pipe ring, 512-byte header, then 2 x capacity data bytes:
//     0 magic "TVPI" (0x54565049)   4 version 1   8 ring size (u32)   12 capacity (u32)
//     128 write position   136 pushed total   144 message count   152 bytes used
//     256 read position    264 popped total
//     384 closed (1 byte)
//   stream ring, 384-byte header, then capacity data bytes:
//     0 magic "TVST" (0x54565354)   4 version 1   8 capacity (u64)
//     128 tail   136 appended total   144 message count
//     256 closed (1 byte)
//
// The peer process may write any header word. Every position and length the kernel reads from
// the file is checked against the capacity before it addresses memory; a violation closes the
// ring and reports "shared ring corrupt: ...".
//
// Ring files are created private to this user (mode 0600) in the temporary directory and are
// removed when the kernel object that created them is released; a peer that mapped the file
// keeps its mapping.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "kernel/core/pipe.h"
#include "kernel/core/stream.h"

namespace torvi::kernel {

inline constexpr std::uint32_t kPipeRingMagic = 0x54565049;    // "TVPI"
inline constexpr std::uint32_t kStreamRingMagic = 0x54565354;  // "TVST"
inline constexpr std::uint32_t kRingVersion = 1;
inline constexpr std::uint64_t kPipeRingHeader = 512;
inline constexpr std::uint64_t kStreamRingHeader = 384;

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A shared read-write mapping of a whole file, unmapped on release.
class RingMapping {
 public:
  RingMapping() = default;
  RingMapping(void* addr, std::size_t len) : addr_(static_cast<std::uint8_t*>(addr)), len_(len) {}
  ~RingMapping();
  RingMapping(RingMapping&& o) noexcept
      : addr_(std::exchange(o.addr_, nullptr)), len_(std::exchange(o.len_, 0)) {}
  RingMapping& operator=(RingMapping&& o) noexcept;
  RingMapping(const RingMapping&) = delete;
  RingMapping& operator=(const RingMapping&) = delete;

  std::uint8_t* data() const { return addr_; }
  std::size_t size() const { return len_; }
  std::uint64_t* word(std::size_t offset) const {
    return reinterpret_cast<std::uint64_t*>(addr_ + offset);
  }

 private:
  std::uint8_t* addr_ = nullptr;
  std::size_t len_ = 0;
};

class SharedMemoryPipeBackend;
class SharedMemoryStreamBackend;

// What the creator of a ring hands to the other process: the file and the read ends.
struct PipeRingCreated {
  std::shared_ptr<SharedMemoryPipeBackend> backend;
  std::string shm_path;
  UniqueFd data_ready;
  UniqueFd space_ready;
};

struct StreamRingCreated {
  std::shared_ptr<SharedMemoryStreamBackend> backend;
  std::string shm_path;
  UniqueFd data_ready;
};

// The kernel side of a pipe ring.
class SharedMemoryPipeBackend final : public PipeBackend {
 public:
  // A new ring file of 512 + 2 x capacity bytes in `dir` (the system temporary directory when
  // empty). Refuses a capacity of 0 and one whose ring size does not fit the header's 32 bits.
  static std::expected<PipeRingCreated, std::error_code> create(
      std::uint64_t capacity, const std::filesystem::path& dir = {});
  ~SharedMemoryPipeBackend() override;

  std::expected<std::uint64_t, PipeError> push(std::string_view message) override;
  std::expected<std::string, PipeError> pop() override;
  void close() override;
  bool is_closed() const override;
  bool is_empty() const override;
  std::uint64_t size() const override;
  std::uint64_t msg_count() const override;

  const std::string& path() const { return path_; }
  std::uint64_t capacity() const { return ring_.capacity; }

 private:
  SharedMemoryPipeBackend() = default;
  void mark_closed();

  std::string path_;
  RingMapping map_;
  FrameRing ring_;
  UniqueFd data_ready_;
  UniqueFd space_ready_;
  std::mutex push_mu_;
  std::mutex pop_mu_;
};

// The kernel side of a stream ring.
class SharedMemoryStreamBackend final : public StreamBackend {
 public:
  // A new ring file of 384 + capacity bytes in `dir` (the system temporary directory when
  // empty). Refuses a capacity of 0.
  static std::expected<StreamRingCreated, std::error_code> create(
      std::uint64_t capacity, const std::filesystem::path& dir = {});
  ~SharedMemoryStreamBackend() override;

  std::expected<std::uint64_t, StreamError> push(std::string_view message) override;
  std::expected<StreamRead, StreamError> read_at(std::uint64_t offset) override;
  std::expected<StreamBatch, StreamError> read_batch(std::uint64_t offset,
                                                     std::uint64_t most) override;
  void close() override;
  bool is_closed() const override;
  std::uint64_t tail_offset() const override;
  std::uint64_t msg_count() const override;
  std::optional<std::uint64_t> last_append_ms() const override;

  const std::string& path() const { return path_; }

 private:
  SharedMemoryStreamBackend() = default;
  void mark_closed();

  std::string path_;
  RingMapping map_;
  std::uint64_t capacity_ = 0;
  std::atomic<std::uint64_t> last_append_ms_{0};
  UniqueFd data_ready_;
  std::mutex push_mu_;
};

// The other process's side of a pipe ring: it maps the file by path, checks the header and then
// pushes or pops without system calls. It is the ring's only reader or only writer; it is not
// safe to share between threads.
class PipeRingPeer {
 public:
  static std::expected<PipeRingPeer, std::string> open(const std::string& path);

  std::expected<std::uint64_t, PipeError> push(std::string_view message);
  std::expected<std::string, PipeError> pop();
  bool is_closed() const;
  std::uint64_t msg_count() const;
  std::uint64_t capacity() const { return ring_.capacity; }

 private:
  RingMapping map_;
  FrameRing ring_;
};

// The other process's side of a stream ring, for reading.
class StreamRingPeer {
 public:
  static std::expected<StreamRingPeer, std::string> open(const std::string& path);

  std::expected<StreamRead, StreamError> read_at(std::uint64_t offset) const;
  std::uint64_t tail_offset() const;

 private:
  RingMapping map_;
  std::uint64_t capacity_ = 0;
};

}  // namespace torvi::kernel
