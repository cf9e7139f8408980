// The bookkeeping the kernel's caches share: entries by string key in shards (a lock each), least
// recently used entries leave first, and every shard stays under its equal share of a byte budget.
// What an entry costs is the caller's to say: each cache counts `Entry` and the heap blocks of what
// it holds in its own way.
//
// A hit is the common call, made by every request thread at once: it takes its shard's lock shared
// (a reader writes only its own stripe of it) and moves nothing, it only marks the entry read, and
// only when the mark is not already there. An exclusive lock and a splice on every hit would make
// each reader write the shard's lock, list head and neighbours, and wait for every other reader.
// Eviction takes the oldest entry at the back; one read since it went to the front goes to the
// front once more, its mark cleared, instead: an entry read since it was put or last spared is
// never evicted before one that was not.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/util/striped_shared_mutex.h"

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

  // A copy of the value; the entry is marked read.
  std::optional<V> get(std::string_view key) {
    Shard& s = shard(key);
    std::shared_lock l(s.mu);
    auto it = s.index.find(key);
    if (it == s.index.end()) return std::nullopt;
    Node& n = *it->second;
    // Written only when not set already: an entry read by every thread is not a line they all write.
    if (!n.read.load(std::memory_order_relaxed)) n.read.store(true, std::memory_order_relaxed);
    return n.entry.value;
  }

  bool contains(std::string_view key) const {
    const Shard& s = shard(key);
    std::shared_lock l(s.mu);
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
        if (pred(it->entry.key)) erase_locked(*sp, it);
        it = next;
      }
    }
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& sp : shards_) {
      std::shared_lock l(sp->mu);
      n += sp->lru.size();
    }
    return n;
  }

  std::uint64_t bytes() const {
    std::uint64_t n = 0;
    for (const auto& sp : shards_) {
      std::shared_lock l(sp->mu);
      n += sp->bytes;
    }
    return n;
  }

  std::uint64_t budget() const { return budget_; }
  std::uint64_t shard_budget() const { return shard_budget_; }
  // What the shard's list holds per entry besides the entry's own heap blocks.
  static constexpr std::uint64_t node_bytes() { return sizeof(Node); }

 private:
  struct Node {
    explicit Node(Entry e) : entry(std::move(e)) {}
    Entry entry;
    // Read since it last went to the front; set under the shared lock, cleared under the exclusive.
    std::atomic<bool> read{false};
  };
  using Iter = typename std::list<Node>::iterator;

  struct Shard {
    mutable util::StripedSharedMutex mu;
    std::list<Node> lru;  // front: put or spared last
    std::unordered_map<std::string_view, Iter> index;
    std::uint64_t bytes = 0;
  };

  // The hash of a text and of a view of it are equal, so a key finds its shard either way.
  Shard& shard(std::string_view key) const {
    return *shards_[std::hash<std::string_view>{}(key) % shards_.size()];
  }

  void erase_locked(Shard& s, Iter it) {
    s.bytes -= it->entry.cost;
    s.index.erase(std::string_view(it->entry.key));
    s.lru.erase(it);
  }

  void put_locked(Shard& s, Entry entry) {
    if (auto it = s.index.find(entry.key); it != s.index.end()) erase_locked(s, it->second);
    if (entry.cost > shard_budget_) return;
    while (s.bytes + entry.cost > shard_budget_ && !s.lru.empty()) {
      auto last = std::prev(s.lru.end());
      // No reader holds the shard meanwhile, so a mark cleared here stays clear: the walk ends.
      if (last->read.exchange(false, std::memory_order_relaxed)) {
        s.lru.splice(s.lru.begin(), s.lru, last);
      } else {
        erase_locked(s, last);
      }
    }
    s.bytes += entry.cost;
    s.lru.emplace_front(std::move(entry));
    s.index.emplace(std::string_view(s.lru.front().entry.key), s.lru.begin());
  }

  std::uint64_t budget_;
  std::uint64_t shard_budget_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace torvi::kernel
