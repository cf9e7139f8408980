// Second-chance cache keyed by file offset: a hit sets a flag instead of moving the entry, and
// eviction gives flagged entries one more round.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

#include "vesk/tree_store/page_store/base.h"

namespace torvi::vesk {

template <typename V>
class LRUCache {
 public:
  struct Entry {
    V value;
    mutable std::atomic<bool> second_chance{false};
    explicit Entry(V v) : value(std::move(v)) {}
  };

  // Returns the replaced value when the key existed.
  std::optional<V> insert(std::uint64_t key, V value) {
    auto it = map_.find(key);
    if (it != map_.end()) {
      V old = std::move(it->second.value);
      it->second.value = std::move(value);
      it->second.second_chance.store(false, std::memory_order_relaxed);
      return old;
    }
    map_.try_emplace(key, std::move(value));
    queue_.push_back(key);
    return std::nullopt;
  }

  // A hit marks the entry recently used; safe under a shared lock.
  const V* get(std::uint64_t key) const {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    it->second.second_chance.store(true, std::memory_order_relaxed);
    return &it->second.value;
  }
  V* get_mut(std::uint64_t key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    it->second.second_chance.store(true, std::memory_order_relaxed);
    return &it->second.value;
  }

  std::optional<V> remove(std::uint64_t key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    V old = std::move(it->second.value);
    map_.erase(it);
    if (queue_.size() > 2 * map_.size()) {
      for (int i = 0; i < 2 && !queue_.empty(); ++i) {
        std::uint64_t k = queue_.front();
        queue_.pop_front();
        auto f = map_.find(k);
        if (f != map_.end()) {
          f->second.second_chance.store(false, std::memory_order_relaxed);
          queue_.push_back(k);
        }
      }
    }
    return old;
  }

  std::optional<std::pair<std::uint64_t, V>> pop_lowest_priority() {
    if (map_.empty()) {
      queue_.clear();
      return std::nullopt;
    }
    while (!queue_.empty()) {
      std::uint64_t k = queue_.front();
      queue_.pop_front();
      auto it = map_.find(k);
      if (it == map_.end()) continue;
      if (it->second.second_chance.exchange(false, std::memory_order_relaxed)) {
        queue_.push_back(k);
        continue;
      }
      std::pair<std::uint64_t, V> out{k, std::move(it->second.value)};
      map_.erase(it);
      return out;
    }
    return std::nullopt;
  }

  bool contains(std::uint64_t key) const { return map_.contains(key); }
  std::size_t size() const { return map_.size(); }
  bool queue_empty() const { return queue_.empty(); }
  void clear() {
    map_.clear();
    queue_.clear();
  }
  template <typename F>
  void for_each(F&& f) {
    for (auto& [k, e] : map_) f(k, e.value);
  }

 private:
  std::unordered_map<std::uint64_t, Entry, FastHasher64> map_;
  std::deque<std::uint64_t> queue_;
};

}  // namespace torvi::vesk
