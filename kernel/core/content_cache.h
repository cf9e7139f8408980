// Bytes fetched from the node that wrote them, kept by (that node, content key); under a zone
// mount's content key by the key alone. A zone mount's content key is new for every write and its
// bytes never change under it, whoever holds them, so a copy stays right for as long as a row
// names that key: a read that finds the key in its own replica's row may be answered from here,
// and so may a member that asks for the key. Sharded, least recently used entries leave first, and the whole cache stays
// under a byte budget; content larger than an entry's limit is never kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/core/sharded_lru.h"

namespace torvi::kernel {

class ContentCache {
 public:
  // Budget 0 turns the cache off.
  ContentCache(std::uint64_t budget_bytes, std::uint64_t max_entry_bytes, std::size_t shards = 16);
  ContentCache(const ContentCache&) = delete;
  ContentCache& operator=(const ContentCache&) = delete;

  // A copy of the bytes kept for `content_id` as written by `origin`, made after the shard's lock
  // is given back.
  std::optional<std::string> get(std::string_view origin, std::string_view content_id);
  bool contains(std::string_view origin, std::string_view content_id);
  void put(std::string_view origin, std::string_view content_id, std::string_view bytes);
  void erase(std::string_view origin, std::string_view content_id);

  std::size_t size() const;
  std::uint64_t bytes() const;
  std::uint64_t budget() const { return lru_.budget(); }
  std::uint64_t max_entry_bytes() const { return max_entry_; }
  // Whether content of `size` bytes would be kept at all.
  bool admits(std::uint64_t size) const { return size <= max_entry_ && cost_of(0, size) <= lru_.shard_budget(); }

 private:
  static std::string key_of(std::string_view origin, std::string_view content_id);
  // Calls `use` with the key of (origin, content_id), built without the heap when it is short.
  template <typename F>
  auto with_key(std::string_view origin, std::string_view content_id, F&& use);
  static std::uint64_t cost_of(std::size_t key_size, std::size_t bytes);

  // Kept bytes never change, so an entry holds them behind a shared handle: a hit copies the
  // handle under the shard's lock, and the bytes outside it.
  using Bytes = std::shared_ptr<const std::string>;

  std::uint64_t max_entry_;
  ShardedLru<Bytes> lru_;
};

}  // namespace torvi::kernel
