/*
 * Simulates a file whose unsynced changes can be lost. Writes and resizes change the current bytes
 * at once and are queued as pending; a successful sync copies current to durable and empties the
 * queue. crash_images replays parts of that queue over the durable bytes, and from_image starts a
 * backend on one of the results. Backends and tests share one CrashState, whose mutex guards the
 * backend calls.
 */
#include "vesk/crash_backend_testutil.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

namespace torvi::vesk::testing {

namespace {
// Growth is zero-filled, both for a longer set_len and for the gap before a write that starts past
// the end.
void apply_op(std::vector<std::uint8_t>& img, const CrashState::Op& op) {
  if (!op.is_write) {
    img.resize(op.offset);
    return;
  }
  if (img.size() < op.offset + op.data.size()) img.resize(op.offset + op.data.size());
  std::memcpy(img.data() + op.offset, op.data.data(), op.data.size());
}
}  // namespace

// Three pending writes of 4096 bytes with arguments 3 and 4 give 4 prefixes, 3 subsets and 3 torn
// images, 10 in all. With nothing pending the durable bytes are the only image.
std::vector<std::vector<std::uint8_t>> CrashState::crash_images(std::mt19937_64& rng, int random_subsets,
                                                               int torn_writes) {
  std::lock_guard l(mutex);
  std::vector<std::vector<std::uint8_t>> out;
  // Prefixes: the ops reached the disk in order up to some point.
  for (std::size_t n = 0; n <= pending.size(); ++n) {
    auto img = durable;
    for (std::size_t i = 0; i < n; ++i) apply_op(img, pending[i]);
    out.push_back(std::move(img));
  }
  // Random subsets: the device reordered writes.
  for (int s = 0; s < random_subsets && !pending.empty(); ++s) {
    auto img = durable;
    // The chosen operations still apply in issue order, so where two overlap the later one wins.
    for (const auto& op : pending)
      if (rng() % 2) apply_op(img, op);
    out.push_back(std::move(img));
  }
  // Torn writes: one write lands sector by sector, only some sectors made it.
  std::vector<std::size_t> candidates;
  // A write of up to 512 bytes is a single sector, which lands or does not, and the prefixes
  // already cover both.
  for (std::size_t i = 0; i < pending.size(); ++i)
    if (pending[i].is_write && pending[i].data.size() > 512) candidates.push_back(i);
  std::shuffle(candidates.begin(), candidates.end(), rng);
  if (candidates.size() > static_cast<std::size_t>(torn_writes)) candidates.resize(static_cast<std::size_t>(torn_writes));
  for (std::size_t i : candidates) {
    auto img = durable;
    for (std::size_t j = 0; j < i; ++j) apply_op(img, pending[j]);
    const auto& op = pending[i];
    if (img.size() < op.offset + op.data.size()) img.resize(op.offset + op.data.size());
    // Sectors are counted from the start of the write: 1300 bytes split into 512, 512 and 276. A
    // skipped one keeps the older bytes, or zeros where the image had to grow.
    for (std::size_t sec = 0; sec < op.data.size(); sec += 512) {
      if (rng() % 2) continue;
      std::size_t n = std::min<std::size_t>(512, op.data.size() - sec);
      std::memcpy(img.data() + op.offset + sec, op.data.data() + sec, n);
    }
    out.push_back(std::move(img));
  }
  return out;
}

// The image counts as already synced. Fault settings, counters and the log in the state are left
// as they were.
std::unique_ptr<CrashBackend> CrashBackend::from_image(std::shared_ptr<CrashState> s, std::vector<std::uint8_t> image) {
  s->durable = image;
  s->current = std::move(image);
  s->pending.clear();
  return std::make_unique<CrashBackend>(std::move(s));
}

// Expects the caller to hold the state's mutex. Calls are numbered from 0, so fail_at equal to the
// present count fails the very next one. Reads and len() do not come through here and are neither
// counted nor failed.
std::optional<StorageError> CrashBackend::fault(std::unique_lock<std::mutex>&) {
  std::uint64_t n = s_->calls++;
  if ((s_->fail_at && n == *s_->fail_at) || (s_->failed && s_->fail_sticky)) {
    s_->failed = true;
    return StorageError::io(std::error_code(s_->fail_code, std::generic_category()));
  }
  return std::nullopt;
}

std::expected<std::uint64_t, StorageError> CrashBackend::len() {
  std::lock_guard l(s_->mutex);
  return s_->current.size();
}

std::expected<void, StorageError> CrashBackend::read(std::uint64_t offset, MutBytes out) {
  std::lock_guard l(s_->mutex);
  if (offset + out.size() > s_->current.size())
    return std::unexpected(StorageError::io(std::make_error_code(std::errc::io_error), "failed to fill whole buffer"));
  if (!out.empty()) std::memcpy(out.data(), s_->current.data() + offset, out.size());
  return {};
}

std::expected<void, StorageError> CrashBackend::set_len(std::uint64_t len) {
  std::unique_lock l(s_->mutex);
  // The fault check precedes any change, so a failed call leaves the bytes and the pending queue
  // untouched.
  if (auto e = fault(l)) return std::unexpected(*e);
  if (s_->fail_set_len) return std::unexpected(StorageError::io(std::error_code(ENOSPC, std::generic_category())));
  // Only growth is refused: with a limit of 8192 and a length of 4096, 8192 passes and 8193 does
  // not.
  if (s_->space_limit && len > s_->current.size() && len > *s_->space_limit)
    return std::unexpected(StorageError::growth_refused(std::error_code(ENOSPC, std::generic_category())));
  s_->current.resize(len);
  CrashState::Op op;
  op.is_write = false;
  op.offset = len;
  s_->pending.push_back(std::move(op));
  if (s_->record_log) s_->log.push_back(fmt::format("set_len {}", len));
  return {};
}

std::expected<void, StorageError> CrashBackend::sync_data() {
  // Runs before the lock is taken, because a hook that calls crash_images locks the same mutex.
  // The pending queue is still full at this point, which is what the crash images are built from.
  if (s_->on_sync) s_->on_sync(*s_);
  std::unique_lock l(s_->mutex);
  if (auto e = fault(l)) return std::unexpected(*e);
  s_->durable = s_->current;
  s_->pending.clear();
  ++s_->syncs;
  if (s_->record_log) s_->log.push_back("sync");
  return {};
}

std::expected<void, StorageError> CrashBackend::write(std::uint64_t offset, Bytes data) {
  std::unique_lock l(s_->mutex);
  if (auto e = fault(l)) return std::unexpected(*e);
  CrashState::Op op;
  op.is_write = true;
  op.offset = offset;
  op.data.assign(data.begin(), data.end());
  apply_op(s_->current, op);
  s_->pending.push_back(std::move(op));
  if (s_->record_log) s_->log.push_back(fmt::format("write {} {}", offset, data.size()));
  return {};
}

}  // namespace torvi::vesk::testing
