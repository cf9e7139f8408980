// The metastore's cache of rows by path: sharded, least recently used rows leave first, and the
// whole cache stays under a byte budget (each row counted with its key, its strings and the
// bookkeeping around it), so memory levels off however many files are written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "kernel/abc/meta_store.h"
#include "kernel/core/sharded_lru.h"

namespace torvi::kernel {

class RowCache {
 public:
  // Budget 0 turns the cache off.
  explicit RowCache(std::uint64_t budget_bytes, std::size_t shards = 64);
  RowCache(const RowCache&) = delete;
  RowCache& operator=(const RowCache&) = delete;

  std::optional<FileMetadata> get(const std::string& path);
  void put(const std::string& path, FileMetadata row);
  // Puts the row only when `keep()` still holds, checked under the key's lock.
  void put_if(const std::string& path, const FileMetadata& row, const std::function<bool()>& keep);
  void erase(const std::string& path);
  void erase_if(const std::function<bool(const std::string&)>& pred);

  std::size_t size() const;
  std::uint64_t bytes() const;
  std::uint64_t budget() const { return lru_.budget(); }

  // What one cached row costs against the budget.
  static std::uint64_t cost(const std::string& path, const FileMetadata& row);

 private:
  ShardedLru<FileMetadata> lru_;
};

}  // namespace torvi::kernel
