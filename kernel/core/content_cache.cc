#include "kernel/core/content_cache.h"

#include <functional>

namespace torvi::kernel {

ContentCache::ContentCache(std::uint64_t budget_bytes, std::uint64_t max_entry_bytes, std::size_t shards)
    : budget_(budget_bytes), max_entry_(max_entry_bytes) {
  if (shards == 0) shards = 1;
  shard_budget_ = budget_bytes / shards;
  shards_.reserve(shards);
  for (std::size_t i = 0; i < shards; ++i) shards_.push_back(std::make_unique<Shard>());
}

std::string ContentCache::key_of(std::string_view origin, std::string_view content_id) {
  // An address holds no NUL, so the pair splits one way only.
  std::string key;
  key.reserve(origin.size() + 1 + content_id.size());
  key.append(origin).push_back('\0');
  key.append(content_id);
  return key;
}

std::uint64_t ContentCache::cost_of(std::size_t key_size, std::size_t bytes) {
  // The entry (list node, key, bytes), its index slot, and both heap blocks.
  constexpr std::uint64_t kOverhead = sizeof(Entry) + 2 * sizeof(void*) + 48;
  return kOverhead + 2 * (key_size + 1) + bytes + 1;
}

ContentCache::Shard& ContentCache::shard(const std::string& key) {
  return *shards_[std::hash<std::string>{}(key) % shards_.size()];
}

void ContentCache::erase_locked(Shard& s, std::list<Entry>::iterator it) {
  s.bytes -= it->cost;
  s.index.erase(std::string_view(it->key));
  s.lru.erase(it);
}

std::optional<std::string> ContentCache::get(std::string_view origin, std::string_view content_id) {
  if (budget_ == 0) return std::nullopt;
  const std::string key = key_of(origin, content_id);
  Shard& s = shard(key);
  std::lock_guard l(s.mu);
  auto it = s.index.find(key);
  if (it == s.index.end()) return std::nullopt;
  s.lru.splice(s.lru.begin(), s.lru, it->second);
  return it->second->bytes;
}

bool ContentCache::contains(std::string_view origin, std::string_view content_id) {
  if (budget_ == 0) return false;
  const std::string key = key_of(origin, content_id);
  Shard& s = shard(key);
  std::lock_guard l(s.mu);
  return s.index.contains(key);
}

void ContentCache::put(std::string_view origin, std::string_view content_id, std::string_view bytes) {
  if (bytes.size() > max_entry_) return;
  std::string key = key_of(origin, content_id);
  const std::uint64_t c = cost_of(key.size(), bytes.size());
  if (c > shard_budget_) return;
  // The copy is made before the shard is locked: readers of the shard never wait on it.
  Entry entry{std::move(key), std::string(bytes), c};
  Shard& s = shard(entry.key);
  std::lock_guard l(s.mu);
  if (auto it = s.index.find(entry.key); it != s.index.end()) erase_locked(s, it->second);
  while (s.bytes + c > shard_budget_ && !s.lru.empty()) erase_locked(s, std::prev(s.lru.end()));
  s.lru.push_front(std::move(entry));
  s.index.emplace(std::string_view(s.lru.front().key), s.lru.begin());
  s.bytes += c;
}

void ContentCache::erase(std::string_view origin, std::string_view content_id) {
  const std::string key = key_of(origin, content_id);
  Shard& s = shard(key);
  std::lock_guard l(s.mu);
  if (auto it = s.index.find(key); it != s.index.end()) erase_locked(s, it->second);
}

std::size_t ContentCache::size() const {
  std::size_t n = 0;
  for (const auto& sp : shards_) {
    std::lock_guard l(sp->mu);
    n += sp->lru.size();
  }
  return n;
}

std::uint64_t ContentCache::bytes() const {
  std::uint64_t n = 0;
  for (const auto& sp : shards_) {
    std::lock_guard l(sp->mu);
    n += sp->bytes;
  }
  return n;
}

}  // namespace torvi::kernel
