// The metastore's cache of rows by path: sharded, least recently used rows leave first, and the
// whole cache stays under a byte budget (each row counted with its key, its strings and the
// bookkeeping around it), so memory levels off however many files are written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel/abc/meta_store.h"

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
  std::uint64_t budget() const { return budget_; }

  // What one cached row costs against the budget.
  static std::uint64_t cost(const std::string& path, const FileMetadata& row);

 private:
  struct Entry {
    std::string path;
    FileMetadata row;
    std::uint64_t cost;
  };
  struct Shard {
    mutable std::mutex mu;
    std::list<Entry> lru;  // front: most recently used
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index;
    std::uint64_t bytes = 0;
  };
  Shard& shard(const std::string& path);
  void put_locked(Shard& s, const std::string& path, FileMetadata row);
  void erase_locked(Shard& s, std::list<Entry>::iterator it);

  std::uint64_t budget_;
  std::uint64_t shard_budget_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace torvi::kernel
