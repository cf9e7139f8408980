/*
 * Holds recently written rows in a table of two slots per bucket. A key hashes to one bucket, and
 * put, erase and get search that pair under the bucket's striped mutex, while clear empties bucket
 * by bucket. The first put creates the slot array and publishes it through an atomic pointer, so
 * the other calls take null as an empty table.
 */
#include "raft/raft/recent_rows.h"

namespace torvi::raft {

void RecentRows::put(std::string_view key, std::span<const std::uint8_t> bytes) {
  if (key.size() + bytes.size() > kMaxKept) {
    erase(key);
    return;
  }
  Slot* slots = slots_.load(std::memory_order_acquire);
  if (slots == nullptr) {
    // Two first puts may both see null; looking again under the mutex lets one allocate and the
    // other use its array.
    std::lock_guard lock(make_mutex_);
    slots = slots_.load(std::memory_order_acquire);
    if (slots == nullptr) {
      slots = new Slot[2 * buckets_];
      slots_.store(slots, std::memory_order_release);
    }
  }
  const std::size_t b = bucket_of(key);
  // The added 1 keeps 0 free to mean an empty slot.
  const std::uint64_t stamp = stamps_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::lock_guard lock(lock_of(b));
  Slot* pair = &slots[2 * b];
  Slot* slot = nullptr;
  for (int i = 0; i < 2; ++i) {
    if (pair[i].stamp != 0 && pair[i].key == key) slot = &pair[i];
  }
  // An empty slot, stamp 0, goes before a filled one; with stamps 5 and 3 the second slot is
  // overwritten.
  if (slot == nullptr) slot = pair[0].stamp <= pair[1].stamp ? &pair[0] : &pair[1];
  slot->key.assign(key);
  slot->bytes.assign(bytes.begin(), bytes.end());
  slot->stamp = stamp;
}

void RecentRows::erase(std::string_view key) {
  Slot* slots = slots_.load(std::memory_order_acquire);
  if (slots == nullptr) return;
  const std::size_t b = bucket_of(key);
  std::lock_guard lock(lock_of(b));
  for (Slot* s = &slots[2 * b]; s != &slots[2 * b + 2]; ++s) {
    // Key and bytes stay behind in their buffers, so lookups must test the stamp before the key.
    if (s->stamp != 0 && s->key == key) s->stamp = 0;
  }
}

void RecentRows::clear() {
  Slot* slots = slots_.load(std::memory_order_acquire);
  if (slots == nullptr) return;
  for (std::size_t b = 0; b < buckets_; ++b) {
    std::lock_guard lock(lock_of(b));
    slots[2 * b].stamp = 0;
    slots[2 * b + 1].stamp = 0;
  }
}

bool RecentRows::get(std::string_view key, std::vector<std::uint8_t>& out) const {
  const Slot* slots = slots_.load(std::memory_order_acquire);
  if (slots == nullptr) return false;
  const std::size_t b = bucket_of(key);
  std::lock_guard lock(lock_of(b));
  for (const Slot* s = &slots[2 * b]; s != &slots[2 * b + 2]; ++s) {
    if (s->stamp != 0 && s->key == key) {
      out.assign(s->bytes.begin(), s->bytes.end());
      return true;
    }
  }
  return false;
}

}  // namespace torvi::raft
