// Fixtures for the file-system call tests: a backend over a temporary directory, a metastore
// whose operations can be made to fail, and a kernel with the directory mounted at "/".
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "contracts/operation_context.h"
#include "kernel/abc/object_store.h"
#include "kernel/core/memory_meta_store.h"
#include "kernel/kernel/kernel.h"

namespace torvi::kernel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Content lives under the key as a host file; a whole write goes through a temporary sibling and
// a rename, so a rewrite gives the file a new inode as a real host-directory backend does.
class TempDirBackend : public ObjectStore {
 public:
  explicit TempDirBackend(std::filesystem::path root) : root_(std::move(root)) {}
  std::string_view name() const override { return "tempdir"; }
  ObjectResult<WriteResult> write_content(std::string_view content, std::string_view key,
                                          const contracts::OperationContext& ctx,
                                          std::uint64_t offset) override;
  ObjectResult<std::string> read_content(std::string_view key,
                                         const contracts::OperationContext& ctx) override;
  ObjectResult<void> delete_content(std::string_view key) override;
  // Staged content is the sibling "<key>.tmp-stage" until published (when `support_staging`).
  ObjectResult<StagedContent> stage_content(std::string_view content, std::string_view key,
                                            const contracts::OperationContext& ctx) override;
  ObjectResult<void> publish_staged(const StagedContent& staged) override;
  void discard_staged(const StagedContent& staged) override;
  ObjectResult<std::uint64_t> get_content_size(std::string_view key) override;
  ObjectResult<void> mkdir(std::string_view path, bool parents) override;
  ObjectResult<void> rmdir(std::string_view path, bool recursive) override;
  ObjectResult<void> delete_file(std::string_view path) override;
  ObjectResult<void> rename(std::string_view from, std::string_view to) override;
  ObjectResult<WriteResult> copy_file(std::string_view from, std::string_view to) override;
  ObjectResult<std::vector<std::string>> list_dir(std::string_view path) override;
  ObjectResult<ObjectStat> stat(std::string_view path) override;
  std::optional<std::string> resolve_physical_path(std::string_view key) override;

  std::atomic<int> reads{0};
  std::atomic<bool> fail_writes{false};
  std::atomic<bool> fail_renames{false};
  std::atomic<bool> fail_stat{false};
  std::atomic<bool> support_copy{true};
  std::atomic<bool> support_staging{true};
  std::atomic<bool> fail_publish{false};

 private:
  std::optional<std::filesystem::path> at(std::string_view key) const;
  std::filesystem::path root_;
};

// A MemoryMetaStore whose writes, reads or listings fail on request.
class FlakyMetaStore : public MemoryMetaStore {
 public:
  MetaResult<std::optional<FileMetadata>> get(std::string_view path) override;
  MetaResult<void> put(std::string_view path, FileMetadata row) override;
  MetaResult<bool> remove(std::string_view path) override;
  MetaResult<std::vector<FileMetadata>> list(std::string_view prefix) override;
  MetaResult<void> rename_path(std::string_view old_path, std::string_view new_path,
                               bool update_content_id) override;
  MetaResult<std::pair<std::uint32_t, bool>> put_if_version(FileMetadata row,
                                                            std::uint32_t expected) override;
  // Counts the batches; their rows go through put (and its failure) one by one.
  MetaResult<void> put_batch(std::span<const std::pair<std::string, FileMetadata>> rows) override;
  std::atomic<int> batches{0};
  std::atomic<bool> fail_put{false};
  std::atomic<bool> fail_get{false};
  std::atomic<bool> fail_remove{false};
  std::atomic<bool> fail_rename{false};
  std::atomic<int> puts{0};
  // When not negative: how many puts (removes) still succeed before every later one fails, as a
  // store whose consensus stops answering part-way through a run of writes.
  std::atomic<int> puts_before_failure{-1};
  std::atomic<int> removes_before_failure{-1};
  std::atomic<int> lists_before_failure{-1};
  // The failures of those counted puts and removes are of writes that may still commit.
  std::atomic<bool> failures_unknown{false};

 private:
  MetaStoreError injected(std::string text) const;
};

contracts::OperationContext user_ctx(std::string zone = "root");

// A new kernel with `store` as its own store and `backend` mounted at "/" (a restart over the
// same files, or a second node over shared rows).
std::shared_ptr<Kernel> kernel_over(std::shared_ptr<MetaStore> store,
                                    std::shared_ptr<ObjectStore> backend);

// A kernel whose "/" is a TempDirBackend over a fresh directory, with a FlakyMetaStore as the
// kernel's own store.
struct MountedKernel {
  explicit MountedKernel(KernelOptions options = {});
  TempDir dir;
  std::shared_ptr<FlakyMetaStore> store;
  std::shared_ptr<TempDirBackend> backend;
  std::shared_ptr<Kernel> kernel;
  contracts::OperationContext ctx = user_ctx();
};

}  // namespace torvi::kernel::testing
