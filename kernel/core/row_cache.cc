#include "kernel/core/row_cache.h"

#include <string_view>

namespace torvi::kernel {

namespace {
std::uint64_t str_cost(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }
std::uint64_t opt_cost(const std::optional<std::string>& s) { return s ? str_cost(*s) : 0; }
}  // namespace

std::uint64_t RowCache::cost(const std::string& path, const FileMetadata& row) {
  // The entry (list node, key copy, row), its index slot, and every string's heap block.
  constexpr std::uint64_t kOverhead = sizeof(Entry) + 2 * sizeof(void*) + 48;
  return kOverhead + 2 * str_cost(path) + str_cost(row.path) + opt_cost(row.content_id) + opt_cost(row.zone_id) +
         opt_cost(row.mime_type) + opt_cost(row.last_writer_address) + opt_cost(row.target_zone_id) +
         opt_cost(row.link_target) + opt_cost(row.owner_id);
}

RowCache::RowCache(std::uint64_t budget_bytes, std::size_t shards) : budget_(budget_bytes) {
  if (shards == 0) shards = 1;
  shard_budget_ = budget_bytes / shards;
  shards_.reserve(shards);
  for (std::size_t i = 0; i < shards; ++i) shards_.push_back(std::make_unique<Shard>());
}

RowCache::Shard& RowCache::shard(const std::string& path) {
  return *shards_[std::hash<std::string>{}(path) % shards_.size()];
}

std::optional<FileMetadata> RowCache::get(const std::string& path) {
  Shard& s = shard(path);
  std::lock_guard l(s.mu);
  auto it = s.index.find(path);
  if (it == s.index.end()) return std::nullopt;
  s.lru.splice(s.lru.begin(), s.lru, it->second);
  return it->second->row;
}

void RowCache::erase_locked(Shard& s, std::list<Entry>::iterator it) {
  s.bytes -= it->cost;
  s.index.erase(std::string_view(it->path));
  s.lru.erase(it);
}

void RowCache::put_locked(Shard& s, const std::string& path, FileMetadata row) {
  if (auto it = s.index.find(path); it != s.index.end()) erase_locked(s, it->second);
  const std::uint64_t c = cost(path, row);
  if (c > shard_budget_) return;
  while (s.bytes + c > shard_budget_ && !s.lru.empty()) erase_locked(s, std::prev(s.lru.end()));
  s.lru.push_front(Entry{path, std::move(row), c});
  s.index.emplace(std::string_view(s.lru.front().path), s.lru.begin());
  s.bytes += c;
}

void RowCache::put(const std::string& path, FileMetadata row) {
  Shard& s = shard(path);
  std::lock_guard l(s.mu);
  put_locked(s, path, std::move(row));
}

void RowCache::put_if(const std::string& path, const FileMetadata& row, const std::function<bool()>& keep) {
  Shard& s = shard(path);
  std::lock_guard l(s.mu);
  if (keep()) put_locked(s, path, row);
}

void RowCache::erase(const std::string& path) {
  Shard& s = shard(path);
  std::lock_guard l(s.mu);
  if (auto it = s.index.find(path); it != s.index.end()) erase_locked(s, it->second);
}

void RowCache::erase_if(const std::function<bool(const std::string&)>& pred) {
  for (auto& sp : shards_) {
    std::lock_guard l(sp->mu);
    for (auto it = sp->lru.begin(); it != sp->lru.end();) {
      auto next = std::next(it);
      if (pred(it->path)) erase_locked(*sp, it);
      it = next;
    }
  }
}

std::size_t RowCache::size() const {
  std::size_t n = 0;
  for (const auto& sp : shards_) {
    std::lock_guard l(sp->mu);
    n += sp->lru.size();
  }
  return n;
}

std::uint64_t RowCache::bytes() const {
  std::uint64_t n = 0;
  for (const auto& sp : shards_) {
    std::lock_guard l(sp->mu);
    n += sp->bytes;
  }
  return n;
}

}  // namespace torvi::kernel
