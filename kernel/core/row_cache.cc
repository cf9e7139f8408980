/*
 * Keeps copies of file rows under a byte budget by charging each row an estimated memory cost and
 * handing it to the sharded LRU. Reads, erasures and size counts go straight to the LRU; the two
 * puts first work out the cost, which has to match what the stored entry holds for the budget to
 * mean anything.
 */
#include "kernel/core/row_cache.h"

#include <utility>

namespace torvi::kernel {

namespace {
// A string of capacity 15 or less is taken to live inside its object and costs nothing extra;
// capacity 40 costs 41, with the terminating null.
std::uint64_t str_cost(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }
std::uint64_t opt_cost(const std::optional<std::string>& s) { return s ? str_cost(*s) : 0; }
}  // namespace

std::uint64_t RowCache::cost(const std::string& path, const FileMetadata& row) {
  // The entry (list node, key copy, row), its index slot, and every string's heap block.
  constexpr std::uint64_t kOverhead =
      ShardedLru<FileMetadata>::node_bytes() + 2 * sizeof(void*) + 48;
  return kOverhead + 2 * str_cost(path) + str_cost(row.path) + opt_cost(row.content_id) + opt_cost(row.zone_id) +
         opt_cost(row.mime_type) + opt_cost(row.last_writer_address) + opt_cost(row.target_zone_id) +
         opt_cost(row.link_target) + opt_cost(row.owner_id);
}

RowCache::RowCache(std::uint64_t budget_bytes, std::size_t shards) : lru_(budget_bytes, shards) {}

std::optional<FileMetadata> RowCache::get(const std::string& path) { return lru_.get(path); }

void RowCache::put(const std::string& path, FileMetadata row) {
  // Measured before the move below, which would leave the row's strings empty and the cost too
  // low.
  const std::uint64_t c = cost(path, row);
  lru_.put(path, std::move(row), c);
}

void RowCache::put_if(const std::string& path, const FileMetadata& row, const std::function<bool()>& keep) {
  // The copy is made only once `keep()` held, under the key's lock.
  lru_.put_if(path, keep, [&] {
    FileMetadata copy = row;
    // Measured on the copy, since its strings may have smaller capacities than the caller's.
    const std::uint64_t c = cost(path, copy);
    return ShardedLru<FileMetadata>::Entry{path, std::move(copy), c};
  });
}

void RowCache::erase(const std::string& path) { lru_.erase(path); }

void RowCache::erase_if(const std::function<bool(const std::string&)>& pred) { lru_.erase_if(pred); }

std::size_t RowCache::size() const { return lru_.size(); }

std::uint64_t RowCache::bytes() const { return lru_.bytes(); }

}  // namespace torvi::kernel
