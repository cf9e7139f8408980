// The bookkeeping the kernel's caches share: entries by string key in shards (a lock each), least
// recently used entries leave first, and every shard stays under its equal share of a byte budget.
// What an entry costs is the caller's to say: each cache counts `Entry` and the heap blocks of what
// it holds in its own way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace torvi::kernel {

template <typename V>
class ShardedLru {
 public:
  struct Entry {
    std::string key;
    V value;
    std::uint64_t cost;
  };

  // Budget 0 keeps nothing.
  ShardedLru(std::uint64_t budget_bytes, std::size_t shards)
      : budget_(budget_bytes), shard_budget_(budget_bytes / (shards == 0 ? 1 : shards)) {
    if (shards == 0) shards = 1;
    shards_.reserve(shards);
    for (std::size_t i = 0; i < shards; ++i) shards_.push_back(std::make_unique<Shard>());
  }
  ShardedLru(const ShardedLru&) = delete;
  ShardedLru& operator=(const ShardedLru&) = delete;

  // A copy of the value, which becomes the most recently used.
  std::optional<V> get(std::string_view key) {
    Shard& s = shard(key);
    std::lock_guard l(s.mu);
    auto it = s.index.find(key);
    if (it == s.index.end()) return std::nullopt;
    s.lru.splice(s.lru.begin(), s.lru, it->second);
    return it->second->value;
  }

  bool contains(std::string_view key) const {
    const Shard& s = shard(key);
    std::lock_guard l(s.mu);
    return s.index.contains(key);
  }

  // Replaces what `key` held. An entry dearer than a shard's share is not kept, and the old one is
  // gone all the same: a reader never gets the value this put meant to replace.
  void put(std::string key, V value, std::uint64_t cost) {
    Shard& s = shard(key);
    std::lock_guard l(s.mu);
    put_locked(s, Entry{std::move(key), std::move(value), cost});
  }

  // As put, only when `keep()` still holds, checked under the key's lock; `make()` builds the entry
  // there, and only then.
  void put_if(const std::string& key, const std::function<bool()>& keep, const std::function<Entry()>& make) {
    Shard& s = shard(key);
    std::lock_guard l(s.mu);
    if (keep()) put_locked(s, make());
  }

  void erase(std::string_view key) {
    Shard& s = shard(key);
    std::lock_guard l(s.mu);
    if (auto it = s.index.find(key); it != s.index.end()) erase_locked(s, it->second);
  }

  void erase_if(const std::function<bool(const std::string&)>& pred) {
    for (auto& sp : shards_) {
      std::lock_guard l(sp->mu);
      for (auto it = sp->lru.begin(); it != sp->lru.end();) {
        auto next = std::next(it);
        if (pred(it->key)) erase_locked(*sp, it);
        it = next;
      }
    }
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& sp : shards_) {
      std::lock_guard l(sp->mu);
      n += sp->lru.size();
    }
    return n;
  }

  std::uint64_t bytes() const {
    std::uint64_t n = 0;
    for (const auto& sp : shards_) {
      std::lock_guard l(sp->mu);
      n += sp->bytes;
    }
    return n;
  }

  std::uint64_t budget() const { return budget_; }
  std::uint64_t shard_budget() const { return shard_budget_; }

 private:
  struct Shard {
    mutable std::mutex mu;
    std::list<Entry> lru;  // front: most recently used
    std::unordered_map<std::string_view, typename std::list<Entry>::iterator> index;
    std::uint64_t bytes = 0;
  };

  // The hash of a text and of a view of it are equal, so a key finds its shard either way.
  Shard& shard(std::string_view key) const {
    return *shards_[std::hash<std::string_view>{}(key) % shards_.size()];
  }

  void erase_locked(Shard& s, typename std::list<Entry>::iterator it) {
    s.bytes -= it->cost;
    s.index.erase(std::string_view(it->key));
    s.lru.erase(it);
  }

  void put_locked(Shard& s, Entry entry) {
    if (auto it = s.index.find(entry.key); it != s.index.end()) erase_locked(s, it->second);
    if (entry.cost > shard_budget_) return;
    while (s.bytes + entry.cost > shard_budget_ && !s.lru.empty()) erase_locked(s, std::prev(s.lru.end()));
    s.bytes += entry.cost;
    s.lru.push_front(std::move(entry));
    s.index.emplace(std::string_view(s.lru.front().key), s.lru.begin());
  }

  std::uint64_t budget_;
  std::uint64_t shard_budget_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace torvi::kernel
