/*
 * Keeps file rows in one ordered map and string attributes, keyed by path and key, in another. The
 * methods here hold mu_ for their whole body, and since that mutex is not recursive they search
 * the maps directly instead of calling one another. Reads hand out copies, so a result stays valid
 * after later writes.
 */
#include "kernel/core/memory_meta_store.h"

namespace torvi::kernel {

MetaResult<std::optional<FileMetadata>> MemoryMetaStore::get(std::string_view path) {
  std::lock_guard lock(mu_);
  auto it = rows_.find(path);
  if (it == rows_.end()) return std::optional<FileMetadata>{};
  return std::optional<FileMetadata>(it->second);
}

MetaResult<void> MemoryMetaStore::put(std::string_view path, FileMetadata row) {
  std::lock_guard lock(mu_);
  // The key is the path argument; row.path is not consulted, whereas put_if_version files the row
  // under row.path.
  rows_.insert_or_assign(std::string(path), std::move(row));
  return {};
}

MetaResult<bool> MemoryMetaStore::remove(std::string_view path) {
  std::lock_guard lock(mu_);
  auto it = rows_.find(path);
  if (it == rows_.end()) return false;
  rows_.erase(it);
  return true;
}

MetaResult<std::vector<FileMetadata>> MemoryMetaStore::list(std::string_view prefix) {
  std::lock_guard lock(mu_);
  std::vector<FileMetadata> out;
  // Keys sharing a prefix are adjacent, so the scan stops at the first mismatch. This is a plain
  // string prefix: "/a" also lists "/ab", and an empty prefix lists everything.
  for (auto it = rows_.lower_bound(prefix); it != rows_.end() && it->first.starts_with(prefix);
       ++it) {
    out.push_back(it->second);
  }
  return out;
}

MetaResult<bool> MemoryMetaStore::exists(std::string_view path) {
  std::lock_guard lock(mu_);
  return rows_.find(path) != rows_.end();
}

MetaResult<std::pair<std::uint32_t, bool>> MemoryMetaStore::put_if_version(
    FileMetadata row, std::uint32_t expected) {
  std::lock_guard lock(mu_);
  auto it = rows_.find(row.path);
  // A missing row counts as version 0, so expecting 0 creates it. With version 3 stored, expecting
  // 2 changes nothing and returns {3, false}.
  std::uint32_t current = it == rows_.end() ? 0 : it->second.version;
  if (current != expected) return std::pair{current, false};
  std::uint32_t version = row.version;
  // Copied out because row itself is moved in the same call.
  std::string path = row.path;
  rows_.insert_or_assign(std::move(path), std::move(row));
  return std::pair{version, true};
}

MetaResult<void> MemoryMetaStore::set_file_metadata(std::string_view path, std::string_view key,
                                                    std::string value) {
  std::lock_guard lock(mu_);
  attrs_.insert_or_assign({std::string(path), std::string(key)}, std::move(value));
  return {};
}

MetaResult<std::optional<std::string>> MemoryMetaStore::get_file_metadata(std::string_view path,
                                                                          std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = attrs_.find({std::string(path), std::string(key)});
  if (it == attrs_.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

}  // namespace torvi::kernel
