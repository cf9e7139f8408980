// Second-chance cache keyed by file offset: a hit sets a flag instead of moving the entry, and
// eviction gives flagged entries one more round.
//
// Entries live in one open-addressed table (linear probing, deletion by shifting back), so a
// lookup costs one probe into a flat array instead of a bucket and a node: page lookups run for
// every level of every B-tree read. Pointers returned by get/get_mut stay valid until the next
// insert or remove.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "vesk/tree_store/page_store/base.h"

namespace torvi::vesk {

template <typename V>
class LRUCache {
 public:
  // Returns the replaced value when the key existed.
  std::optional<V> insert(std::uint64_t key, V value) {
    if (Slot* s = find(key)) {
      V old = std::move(s->value);
      s->value = std::move(value);
      chance(*s).store(0, std::memory_order_relaxed);
      return old;
    }
    if ((size_ + 1) * 2 > slots_.size()) grow();
    std::size_t i = home(key);
    while (slots_[i].full) i = (i + 1) & mask();
    Slot& s = slots_[i];
    s.key = key;
    s.value = std::move(value);
    s.full = true;
    s.second_chance = 0;
    ++size_;
    queue_.push_back(key);
    return std::nullopt;
  }

  // A hit marks the entry recently used; safe under a shared lock.
  const V* get(std::uint64_t key) const {
    const Slot* s = find(key);
    if (s == nullptr) return nullptr;
    chance(*s).store(1, std::memory_order_relaxed);
    return &s->value;
  }
  V* get_mut(std::uint64_t key) {
    Slot* s = find(key);
    if (s == nullptr) return nullptr;
    chance(*s).store(1, std::memory_order_relaxed);
    return &s->value;
  }

  std::optional<V> remove(std::uint64_t key) {
    Slot* s = find(key);
    if (s == nullptr) return std::nullopt;
    V old = std::move(s->value);
    erase_at(static_cast<std::size_t>(s - slots_.data()));
    if (queue_.size() > 2 * size_) {
      for (int i = 0; i < 2 && !queue_.empty(); ++i) {
        std::uint64_t k = queue_.front();
        queue_.pop_front();
        if (Slot* f = find(k)) {
          chance(*f).store(0, std::memory_order_relaxed);
          queue_.push_back(k);
        }
      }
    }
    return old;
  }

  std::optional<std::pair<std::uint64_t, V>> pop_lowest_priority() {
    if (size_ == 0) {
      queue_.clear();
      return std::nullopt;
    }
    while (!queue_.empty()) {
      std::uint64_t k = queue_.front();
      queue_.pop_front();
      Slot* s = find(k);
      if (s == nullptr) continue;
      if (chance(*s).exchange(0, std::memory_order_relaxed) != 0) {
        queue_.push_back(k);
        continue;
      }
      std::pair<std::uint64_t, V> out{k, std::move(s->value)};
      erase_at(static_cast<std::size_t>(s - slots_.data()));
      return out;
    }
    return std::nullopt;
  }

  bool contains(std::uint64_t key) const { return find(key) != nullptr; }
  std::size_t size() const { return size_; }
  bool queue_empty() const { return queue_.empty(); }
  // Empties the cache. A table that grew for a large batch (the write buffer of a bulk load's
  // commit) and now held few entries is given back, since every later for_each and clear walks all
  // of it: small commits after a load paid for scanning thousands of empty slots each time.
  void clear() {
    const std::size_t held = size_;
    if (size_ != 0) {
      for (Slot& s : slots_) {
        if (!s.full) continue;
        s.value = V();
        s.full = false;
      }
    }
    size_ = 0;
    queue_.clear();
    const std::size_t fits = std::bit_ceil(std::max<std::size_t>(16, 4 * held));
    if (slots_.size() > 8 * fits) slots_ = std::vector<Slot>(fits);
  }
  // The slots the table holds (for tests of its memory).
  std::size_t capacity() const { return slots_.size(); }
  template <typename F>
  void for_each(F&& f) {
    for (Slot& s : slots_)
      if (s.full) f(s.key, s.value);
  }

 private:
  struct Slot {
    std::uint64_t key = 0;
    V value{};
    bool full = false;
    // Written by readers under a shared lock, hence atomic access.
    mutable std::uint8_t second_chance = 0;
  };
  static std::atomic_ref<std::uint8_t> chance(const Slot& s) { return std::atomic_ref<std::uint8_t>(s.second_chance); }
  std::size_t mask() const { return slots_.size() - 1; }
  std::size_t home(std::uint64_t key) const { return FastHasher64{}(key) & mask(); }

  const Slot* find(std::uint64_t key) const {
    if (size_ == 0) return nullptr;
    for (std::size_t i = home(key);; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (!s.full) return nullptr;
      if (s.key == key) return &s;
    }
  }
  Slot* find(std::uint64_t key) { return const_cast<Slot*>(std::as_const(*this).find(key)); }

  // Empties slot i and moves later entries of the same probe run back, so that every entry
  // stays reachable from its home slot without tombstones.
  void erase_at(std::size_t i) {
    std::size_t j = i;
    while (true) {
      j = (j + 1) & mask();
      Slot& s = slots_[j];
      if (!s.full) break;
      const std::size_t k = home(s.key);
      // s may move to i unless its home lies cyclically in (i, j].
      const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
      if (stays) continue;
      slots_[i].key = s.key;
      slots_[i].value = std::move(s.value);
      slots_[i].second_chance = s.second_chance;
      i = j;
    }
    slots_[i].value = V();
    slots_[i].full = false;
    slots_[i].second_chance = 0;
    --size_;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_ = std::vector<Slot>(old.empty() ? 16 : old.size() * 2);
    for (Slot& s : old) {
      if (!s.full) continue;
      std::size_t i = home(s.key);
      while (slots_[i].full) i = (i + 1) & mask();
      slots_[i].key = s.key;
      slots_[i].value = std::move(s.value);
      slots_[i].full = true;
      slots_[i].second_chance = s.second_chance;
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  std::deque<std::uint64_t> queue_;
};

}  // namespace torvi::vesk
