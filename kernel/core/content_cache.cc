#include "kernel/core/content_cache.h"

#include <utility>

#include "kernel/kernel/kernel_parts.h"

namespace torvi::kernel {

namespace {

// A zone mount's content key names the same bytes on every node that holds them, whoever wrote or
// gave them: such bytes are kept under the key alone, so that they serve every reader of the key
// (a member asked for them by another included). Any other key stays with its writer.
std::string_view origin_part(std::string_view origin, std::string_view content_id) {
  return is_federated_content_key(content_id) ? std::string_view() : origin;
}

}  // namespace

ContentCache::ContentCache(std::uint64_t budget_bytes, std::uint64_t max_entry_bytes, std::size_t shards)
    : max_entry_(max_entry_bytes), lru_(budget_bytes, shards) {}

std::string ContentCache::key_of(std::string_view origin, std::string_view content_id) {
  origin = origin_part(origin, content_id);
  // An address holds no NUL, so the pair splits one way only.
  std::string key;
  key.reserve(origin.size() + 1 + content_id.size());
  key.append(origin).push_back('\0');
  key.append(content_id);
  return key;
}

std::uint64_t ContentCache::cost_of(std::size_t key_size, std::size_t bytes) {
  // The entry (list node, key, handle), its index slot, the block holding the handle's count and
  // the string, and the heap blocks of key and bytes.
  constexpr std::uint64_t kOverhead =
      ShardedLru<Bytes>::node_bytes() + 2 * sizeof(void*) + 48 + sizeof(std::string) + 16 + 16;
  return kOverhead + 2 * (key_size + 1) + bytes + 1;
}

template <typename F>
auto ContentCache::with_key(std::string_view origin, std::string_view content_id, F&& use) {
  // A lookup, on every read of fetched content, names its key on the stack: the heap is shared
  // by every thread, and a block taken and given back per read is a wait on its lock.
  constexpr std::size_t kOnStack = 256;
  origin = origin_part(origin, content_id);
  if (origin.size() + 1 + content_id.size() <= kOnStack) {
    char buf[kOnStack];
    origin.copy(buf, origin.size());
    buf[origin.size()] = '\0';
    content_id.copy(buf + origin.size() + 1, content_id.size());
    return use(std::string_view(buf, origin.size() + 1 + content_id.size()));
  }
  const std::string key = key_of(origin, content_id);
  return use(std::string_view(key));
}

std::optional<std::string> ContentCache::get(std::string_view origin, std::string_view content_id) {
  if (lru_.budget() == 0) return std::nullopt;
  auto held = with_key(origin, content_id, [this](std::string_view key) { return lru_.get(key); });
  if (!held) return std::nullopt;
  return std::string(**held);
}

bool ContentCache::contains(std::string_view origin, std::string_view content_id) {
  if (lru_.budget() == 0) return false;
  return with_key(origin, content_id, [this](std::string_view key) { return lru_.contains(key); });
}

void ContentCache::put(std::string_view origin, std::string_view content_id, std::string_view bytes) {
  // Content under one key never changes, so a copy too large to keep leaves the kept one alone.
  if (bytes.size() > max_entry_) return;
  std::string key = key_of(origin, content_id);
  const std::uint64_t c = cost_of(key.size(), bytes.size());
  if (c > lru_.shard_budget()) return;
  // The copy is made before the shard is locked: readers of the shard never wait on it.
  lru_.put(std::move(key), std::make_shared<const std::string>(bytes), c);
}

void ContentCache::erase(std::string_view origin, std::string_view content_id) {
  lru_.erase(key_of(origin, content_id));
}

std::size_t ContentCache::size() const { return lru_.size(); }

std::uint64_t ContentCache::bytes() const { return lru_.bytes(); }

}  // namespace torvi::kernel
