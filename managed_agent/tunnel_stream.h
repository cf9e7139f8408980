// The in-memory streams of a child's tunnel. Unlike a plain memory stream they reuse their
// space, so a long-running child is never cut off at the first mebibyte:
//   - output (fd/1, fd/2) drops its oldest entries to make room; a reader that fell behind gets
//     Truncated and goes on at earliest_offset();
//   - input (fd/0) frees only what the child has consumed (release_before), so a writer that
//     runs ahead of the child gets Full and nothing it wrote is lost.
// Offsets are byte positions as in a memory stream (a 4-byte length and the bytes per entry) and
// only grow.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "kernel/core/stream.h"

namespace torvi::managed_agent {

class TunnelStreamBackend final : public kernel::StreamBackend {
 public:
  enum class Mode { EvictOldest, FreeConsumed };
  TunnelStreamBackend(std::uint64_t capacity, Mode mode) : capacity_(capacity), mode_(mode) {}

  std::expected<std::uint64_t, kernel::StreamError> push(std::string_view message) override;
  std::expected<kernel::StreamRead, kernel::StreamError> read_at(std::uint64_t offset) override;
  std::expected<kernel::StreamBatch, kernel::StreamError> read_batch(std::uint64_t offset,
                                                                     std::uint64_t most) override;
  void close() override;
  bool is_closed() const override;
  std::uint64_t tail_offset() const override;
  std::uint64_t msg_count() const override;
  std::uint64_t earliest_offset() const override;
  std::optional<std::uint64_t> last_append_ms() const override;

  // Frees every entry that starts below `offset` (the consumer has them).
  void release_before(std::uint64_t offset);
  std::uint64_t used_bytes() const;

 private:
  struct Entry {
    std::uint64_t offset;
    std::string bytes;
  };
  const std::uint64_t capacity_;
  const Mode mode_;
  mutable std::mutex mu_;
  std::deque<Entry> entries_;
  std::uint64_t tail_ = 0;
  std::uint64_t used_ = 0;
  std::uint64_t appended_ = 0;
  std::optional<std::uint64_t> last_append_ms_;
  bool closed_ = false;
};

}  // namespace torvi::managed_agent
