// A mount's content kept as plain files under one host directory (the root). Path-addressed: the
// content of backend path a/b.txt is the host file a/b.txt under the root, and a content id is
// such a path too.
//
// Every path is resolved beneath the root: ".." and NUL are refused, and the host walk itself is
// confined (openat2 RESOLVE_BENEATH, or an O_NOFOLLOW walk where that call is missing), so a
// symbolic link under the root can never lead outside it. The root itself is never removed or
// renamed. A whole write of a new file is written without a name and linked in once complete; one
// over an existing file goes to a temporary sibling that is renamed over it. Either way a reader
// sees the old or the new content, never a mix, and a crash before the link leaves no new file.
// With `fsync`, a write is answered once its data and then its name are durable; writes into one
// directory at the same time share the directory's sync.
//
// The root directory is held open for the backend's life and every path is resolved beneath that
// descriptor (a root moved or replaced on the host after create is not followed); everything else
// a call opens it closes again (a new file written whole is handed back open in its WriteResult,
// the caller's to keep or drop), so any number of threads may call at once.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "backends/storage/dir_sync.h"
#include "kernel/abc/object_store.h"

namespace torvi::backends {

class PathLocalBackend : public kernel::ObjectStore {
 public:
  // Creates `root` with its missing ancestors (mode 0777 before umask). `fsync` makes every write
  // reach stable storage before it is reported; a failed sync is then an error.
  static kernel::ObjectResult<std::shared_ptr<PathLocalBackend>> create(std::filesystem::path root,
                                                                        bool fsync);
  ~PathLocalBackend() override;
  PathLocalBackend(const PathLocalBackend&) = delete;
  PathLocalBackend& operator=(const PathLocalBackend&) = delete;

  std::string_view name() const override { return "path_local"; }
  bool reports_made_dirs() const override { return true; }
  kernel::ObjectResult<kernel::WriteResult> write_content(std::string_view content,
                                                          std::string_view content_id,
                                                          const contracts::OperationContext& ctx,
                                                          std::uint64_t offset) override;
  kernel::ObjectResult<std::string> read_content(std::string_view content_id,
                                                 const contracts::OperationContext& ctx) override;
  // Staged content is a temporary sibling of the key (hidden from listings); publishing renames
  // it over the key and, with `fsync`, syncs the directory.
  kernel::ObjectResult<kernel::StagedContent> stage_content(
      std::string_view content, std::string_view content_id,
      const contracts::OperationContext& ctx) override;
  kernel::ObjectResult<void> publish_staged(const kernel::StagedContent& staged) override;
  void discard_staged(const kernel::StagedContent& staged) override;
  // Content lives at its path: deleting the path deletes it, so there is nothing to do here.
  kernel::ObjectResult<void> delete_content(std::string_view) override { return {}; }
  kernel::ObjectResult<std::uint64_t> get_content_size(std::string_view content_id) override;
  kernel::ObjectResult<void> mkdir(std::string_view path, bool parents) override;
  kernel::ObjectResult<void> rmdir(std::string_view path, bool recursive) override;
  kernel::ObjectResult<void> delete_file(std::string_view path) override;
  kernel::ObjectResult<void> rename(std::string_view old_path, std::string_view new_path) override;
  kernel::ObjectResult<kernel::WriteResult> copy_file(std::string_view src,
                                                      std::string_view dst) override;
  // Entry names sorted byte-wise, directories with a trailing "/"; each entry's own type decides
  // (a link to a directory is listed bare).
  kernel::ObjectResult<std::vector<std::string>> list_dir(std::string_view path) override;
  kernel::ObjectResult<kernel::ObjectStat> stat(std::string_view path) override;
  // The host path the backend path names, without checking that it exists; nothing when the path
  // is refused or an existing link on it leads outside the root.
  std::optional<std::string> resolve_physical_path(std::string_view path) override;

  const std::filesystem::path& root() const { return root_; }
  bool fsync_enabled() const { return fsync_; }

  // For tests: resolve with the O_NOFOLLOW component walk (which follows no link at all) even
  // where openat2 is available.
  static void use_component_walk_for_test(bool on);

  // For tests: runs in a whole write of a new file after its content is written and before the
  // file gets its name (nullptr: nothing).
  static void before_link_for_test(void (*hook)());

  // Names of in-flight whole writes start with this; listings never show them.
  static constexpr std::string_view kTempPrefix = ".torvi-tmp-";

 private:
  PathLocalBackend(std::filesystem::path root, int root_fd, bool fsync)
      : root_(std::move(root)),
        root_dir_(std::make_shared<const kernel::HeldDir>(root_fd)),
        root_fd_(root_fd),
        fsync_(fsync) {}

  std::filesystem::path root_;
  // O_RDONLY | O_DIRECTORY, closed with its last holder: the backend and the files it handed out.
  std::shared_ptr<const kernel::HeldDir> root_dir_;
  int root_fd_;  // root_dir_'s descriptor
  bool fsync_;
  // Concurrent writes into one directory share its sync after their names are made.
  SharedDirSync dir_sync_;
};

}  // namespace torvi::backends
