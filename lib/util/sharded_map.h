// A concurrent hash map split into shards, each behind its own reader-writer lock, so that
// unrelated keys rarely contend (a map every request thread reads names a StripedSharedMutex, so
// that its readers do not all write each shard's one lock word). Values are handed out as copies (store shared_ptrs for large or
// shared values); iteration works on a snapshot, so callbacks may call back into the map.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace torvi::util {

template <typename K, typename V, typename Hash = std::hash<K>, typename Eq = std::equal_to<K>,
          typename Mutex = std::shared_mutex>
class ShardedMap {
 public:
  explicit ShardedMap(std::size_t shards = 16) : shards_(shards == 0 ? 1 : shards) {}

  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  std::optional<V> get(const K& key) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  // Calls `f(value)` under the shard's read lock and answers its result; none when absent. `f`
  // must not touch this map.
  template <typename F>
  auto read(const K& key, F&& f) const -> std::optional<std::invoke_result_t<F&, const V&>> {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return f(it->second);
  }

  bool contains(const K& key) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mutex);
    return s.map.contains(key);
  }

  // Adds the entry only when the key is absent; answers whether it was added.
  bool insert(K key, V value) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mutex);
    return s.map.try_emplace(std::move(key), std::move(value)).second;
  }

  // Sets the entry; answers the value it replaced, if any.
  std::optional<V> upsert(K key, V value) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) {
      s.map.emplace(std::move(key), std::move(value));
      return std::nullopt;
    }
    std::optional<V> old(std::move(it->second));
    it->second = std::move(value);
    return old;
  }

  // Answers the removed value, if any.
  std::optional<V> erase(const K& key) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    s.map.erase(it);
    return old;
  }

  // Read-modify-write of one key under its shard's exclusive lock. `f` receives the slot (empty
  // when the key is absent) and may set, change or reset it; an empty slot afterwards removes the
  // key. Answers what `f` returns. `f` must not touch this map.
  template <typename F>
  auto compute(const K& key, F&& f) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    std::optional<V> slot;
    if (it != s.map.end()) slot.emplace(std::move(it->second));
    struct Commit {
      Shard& s;
      const K& key;
      std::optional<V>& slot;
      ~Commit() {
        auto it = s.map.find(key);
        if (slot) {
          if (it == s.map.end()) {
            s.map.emplace(key, std::move(*slot));
          } else {
            it->second = std::move(*slot);
          }
        } else if (it != s.map.end()) {
          s.map.erase(it);
        }
      }
    } commit{s, key, slot};
    return std::forward<F>(f)(slot);
  }

  // Removes every entry for which `pred(key, value)` is true; answers how many went.
  template <typename Pred>
  std::size_t erase_if(Pred&& pred) {
    std::size_t n = 0;
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mutex);
      n += std::erase_if(s.map, [&](const auto& kv) { return pred(kv.first, kv.second); });
    }
    return n;
  }

  // A copy of every entry. Consistent per shard, not across shards.
  std::vector<std::pair<K, V>> snapshot() const {
    std::vector<std::pair<K, V>> out;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mutex);
      out.insert(out.end(), s.map.begin(), s.map.end());
    }
    return out;
  }

  // Calls `f(key, value)` for every entry of a snapshot, holding no lock.
  template <typename F>
  void for_each(F&& f) const {
    for (const auto& [k, v] : snapshot()) f(k, v);
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mutex);
      n += s.map.size();
    }
    return n;
  }

  bool empty() const { return size() == 0; }

  void clear() {
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mutex);
      s.map.clear();
    }
  }

 private:
  struct Shard {
    mutable Mutex mutex;
    std::unordered_map<K, V, Hash, Eq> map;
  };

  Shard& shard(const K& key) { return shards_[Hash{}(key) % shards_.size()]; }
  const Shard& shard(const K& key) const { return shards_[Hash{}(key) % shards_.size()]; }

  std::vector<Shard> shards_;
};

}  // namespace torvi::util
