/*
 * Keeps a bounded queue of messages under one mutex, each addressed by the position where its
 * record begins. An append goes in at tail_ and a read finds the entry with exactly that start,
 * returning with it the offset to read next. Space comes back inside push or through
 * release_before, depending on the mode. Positions go on counting after entries are dropped, so
 * used_, not tail_, is what is held against capacity_.
 */
#include "managed_agent/tunnel_stream.h"

#include <algorithm>

#include "lib/util/time.h"

namespace torvi::managed_agent {

using kernel::StreamError;

std::expected<std::uint64_t, StreamError> TunnelStreamBackend::push(std::string_view message) {
  std::lock_guard lock(mu_);
  if (closed_) return std::unexpected(StreamError::closed("write to closed stream"));
  const std::uint64_t len = message.size();
  if (len == 0) return tail_;
  // Tested before the loop, so a message that can never fit evicts nothing. With a capacity of 100
  // the longest message accepted is 96 bytes.
  if (len + 4 > capacity_) return std::unexpected(StreamError::oversized(len, capacity_));
  // With capacity 20 and two 6-byte entries, used_ is 20; another 6-byte push drops the front one,
  // used_ falls to 10, and the new entry starts at offset 20.
  while (used_ + len + 4 > capacity_) {
    if (mode_ == Mode::FreeConsumed || entries_.empty()) {
      return std::unexpected(StreamError::full(used_, capacity_));
    }
    used_ -= entries_.front().bytes.size() + 4;
    entries_.pop_front();
  }
  const std::uint64_t at = tail_;
  entries_.push_back(Entry{at, std::string(message)});
  tail_ += len + 4;
  used_ += len + 4;
  ++appended_;
  last_append_ms_ = util::unix_millis_now();
  return at;
}

std::expected<kernel::StreamRead, StreamError> TunnelStreamBackend::read_at(std::uint64_t offset) {
  std::lock_guard lock(mu_);
  const std::uint64_t earliest = entries_.empty() ? tail_ : entries_.front().offset;
  if (offset < earliest) return std::unexpected(StreamError::truncated(earliest, offset));
  // Closing leaves the held entries readable; the closed answer comes only once a reader reaches
  // the tail.
  if (offset == tail_) {
    return std::unexpected(closed_ ? StreamError::closed_empty() : StreamError::empty());
  }
  if (offset > tail_) return std::unexpected(StreamError::invalid_offset(offset, tail_));
  // Entries are appended with growing offsets and removed only at the front, so the deque stays
  // sorted. An offset inside an entry lands on the following one and is refused below.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), offset,
                             [](const Entry& e, std::uint64_t o) { return e.offset < o; });
  if (it == entries_.end() || it->offset != offset) {
    return std::unexpected(StreamError::invalid_offset(offset, tail_));
  }
  return kernel::StreamRead{it->bytes, offset + 4 + it->bytes.size()};
}

std::expected<kernel::StreamBatch, StreamError> TunnelStreamBackend::read_batch(
    std::uint64_t offset, std::uint64_t most) {
  // mu_ is not held here, because the methods of this object lock it themselves and a std::mutex
  // cannot be locked twice by one thread.
  return kernel::read_batch_by_entries(*this, offset, most);
}

void TunnelStreamBackend::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

bool TunnelStreamBackend::is_closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::uint64_t TunnelStreamBackend::tail_offset() const {
  std::lock_guard lock(mu_);
  return tail_;
}

std::uint64_t TunnelStreamBackend::msg_count() const {
  std::lock_guard lock(mu_);
  return appended_;
}

std::uint64_t TunnelStreamBackend::earliest_offset() const {
  std::lock_guard lock(mu_);
  return entries_.empty() ? tail_ : entries_.front().offset;
}

std::optional<std::uint64_t> TunnelStreamBackend::last_append_ms() const {
  std::lock_guard lock(mu_);
  return last_append_ms_;
}

void TunnelStreamBackend::release_before(std::uint64_t offset) {
  std::lock_guard lock(mu_);
  while (!entries_.empty() && entries_.front().offset < offset) {
    used_ -= entries_.front().bytes.size() + 4;
    entries_.pop_front();
  }
}

std::uint64_t TunnelStreamBackend::used_bytes() const {
  std::lock_guard lock(mu_);
  return used_;
}

}  // namespace torvi::managed_agent
