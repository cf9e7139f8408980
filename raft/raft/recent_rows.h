// The metadata rows a zone replica applied lately, as stored, in a fixed number of slots: the
// first read of a row this node has just copied from its leader finds it here instead of in the
// replica's storage. The state machine keeps the table in step with every applied change of a
// metadata key, after the change is durable and before the applied index moves or the apply
// observers hear of it: a reader that took the row cache's generation before looking here never
// caches bytes an apply replaced, and one that waited for the applied index finds the row it
// waited for.
// Each key has two slots it may sit in; a new key takes the one written longer ago, so the table's
// size is bounded whatever is written, and a put allocates nothing once a slot's buffers are as
// large as the rows it holds.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torvi::raft {

class RecentRows {
 public:
  explicit RecentRows(std::size_t buckets = 4096) : buckets_(buckets == 0 ? 1 : buckets) {}
  ~RecentRows() { delete[] slots_.load(std::memory_order_relaxed); }
  RecentRows(const RecentRows&) = delete;
  RecentRows& operator=(const RecentRows&) = delete;

  // A row whose key and bytes together pass this is not kept (any older bytes of its key go):
  // slots keep their buffers, so a few large rows would otherwise hold their size for good.
  static constexpr std::size_t kMaxKept = 1024;

  void put(std::string_view key, std::span<const std::uint8_t> bytes);
  void erase(std::string_view key);
  void clear();
  // Copies the bytes kept for `key` into `out`; false when none are.
  bool get(std::string_view key, std::vector<std::uint8_t>& out) const;

 private:
  struct Slot {
    std::string key;
    std::vector<std::uint8_t> bytes;
    std::uint64_t stamp = 0;  // 0: empty
  };
  std::size_t bucket_of(std::string_view key) const {
    return std::hash<std::string_view>{}(key) % buckets_;
  }
  std::mutex& lock_of(std::size_t bucket) const { return locks_[bucket % locks_.size()]; }

  const std::size_t buckets_;
  // Two per bucket; made by the first put, as a replica that is never written keeps none.
  std::atomic<Slot*> slots_{nullptr};
  std::mutex make_mutex_;
  mutable std::array<std::mutex, 64> locks_;
  std::atomic<std::uint64_t> stamps_{0};
};

}  // namespace torvi::raft
