// A MetaStore held in memory: the boot store of kernels built without a database file, and the
// store of tests. Rows live in one ordered map, so listings come back in key order like the
// local store's.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "kernel/abc/meta_store.h"

namespace torvi::kernel {

class MemoryMetaStore : public MetaStore {
 public:
  MetaResult<std::optional<FileMetadata>> get(std::string_view path) override;
  MetaResult<void> put(std::string_view path, FileMetadata row) override;
  MetaResult<bool> remove(std::string_view path) override;
  MetaResult<std::vector<FileMetadata>> list(std::string_view prefix) override;
  MetaResult<bool> exists(std::string_view path) override;
  // One step under the store's lock, like the database store's.
  MetaResult<std::pair<std::uint32_t, bool>> put_if_version(FileMetadata row,
                                                            std::uint32_t expected) override;
  bool holds_file_metadata() const override { return true; }
  MetaResult<void> set_file_metadata(std::string_view path, std::string_view key,
                                     std::string value) override;
  MetaResult<std::optional<std::string>> get_file_metadata(std::string_view path,
                                                           std::string_view key) override;

 private:
  std::mutex mu_;
  std::map<std::string, FileMetadata, std::less<>> rows_;
  std::map<std::pair<std::string, std::string>, std::string> attrs_;
};

}  // namespace torvi::kernel
