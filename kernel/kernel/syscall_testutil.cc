/*
 * Gives kernel tests a real Kernel over a backend that keeps content as plain files in a temporary
 * directory and a metastore held in memory. Both can be told to fail at chosen operations, so a
 * test can drive the kernel's undo and error paths. Keys reach the disk through one path check,
 * and staged content waits in a file beside its target until it is published or discarded. The two
 * setup helpers at the end mount the backend at "/" and abort the process if that fails, so a test
 * never runs on a half-built kernel.
 */
#include "kernel/kernel/syscall_testutil.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace torvi::kernel::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "torvi-sys-XXXXXX").string();
  // mkdtemp replaces the six X characters inside tmpl itself, so path_ may only be taken from it
  // after the call.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing, which matters in a
  // destructor; a directory that cannot be removed is left behind.
  fs::remove_all(path_, ec);
}

namespace {
// Keeps the system's code in the error: backend_write_failure reads that code to tell a full or
// unwritable disk from other failures.
ObjectStoreError os_error(const std::error_code& ec) { return ObjectStoreError::io(ec); }
}  // namespace

// Maps a key to a path under root_, or to nothing where the key could leave it. The empty key
// gives root_ itself, so callers that must not touch the root check for it themselves.
std::optional<fs::path> TempDirBackend::at(std::string_view key) const {
  // Joining an absolute path to root_ would replace root_ altogether, hence the check for a
  // leading slash.
  if (key.find('\0') != std::string_view::npos || key.starts_with('/')) return std::nullopt;
  fs::path rel(key);
  for (const auto& part : rel) {
    // Compares whole path parts: "a/../b" is refused, while "a..b" is an ordinary name.
    if (part == "..") return std::nullopt;
  }
  return key.empty() ? root_ : root_ / rel;
}

// Offset 0 replaces the whole file, creating it if needed; any other offset patches a file that
// must already exist.
ObjectResult<WriteResult> TempDirBackend::write_content(std::string_view content,
                                                        std::string_view key,
                                                        const contracts::OperationContext&,
                                                        std::uint64_t offset) {
  // The injected error carries an empty code, so backend_write_failure passes its text on without
  // advice about disk space or permissions.
  if (fail_writes) return std::unexpected(ObjectStoreError::io({}, "injected write failure"));
  auto p = at(key);
  if (!p || key.empty()) return std::unexpected(ObjectStoreError::not_found(std::string(key)));
  std::error_code ec;
  // The result is not looked at here: if the directory is missing, opening the file below fails
  // and that is what gets reported.
  fs::create_directories(p->parent_path(), ec);
  if (offset == 0) {
    // The new bytes go to a neighbouring file that is renamed over the target, so a reader sees
    // the old content or the new, and a handle already open on the old file keeps the old bytes.
    auto tmp = p->string() + ".tmp-write";
    {
      // The stream lives in its own block so that it is flushed and closed before the rename.
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out.write(content.data(), static_cast<std::streamsize>(content.size()));
      if (!out) return std::unexpected(ObjectStoreError::io({}, "write failed"));
    }
    fs::rename(tmp, *p, ec);
    if (ec) return std::unexpected(os_error(ec));
  } else {
    // No O_CREAT: a missing file is an error here, not a new file.
    int fd = ::open(p->c_str(), O_WRONLY);
    if (fd < 0) return std::unexpected(os_error(std::error_code(errno, std::generic_category())));
    // Bytes outside the written range stay. Writing 4 bytes at offset 8 of a 10-byte file leaves
    // 12 bytes; starting past the end leaves a gap that reads as zeros.
    auto n = ::pwrite(fd, content.data(), content.size(), static_cast<off_t>(offset));
    ::close(fd);
    if (n < 0) return std::unexpected(os_error(std::error_code(errno, std::generic_category())));
  }
  WriteResult r;
  r.content_id = std::string(key);
  // The size is that of the whole file after the write, not of the bytes passed in, which differ
  // for a write at an offset.
  r.size = fs::file_size(*p, ec);
  return r;
}

ObjectResult<std::string> TempDirBackend::read_content(std::string_view key,
                                                       const contracts::OperationContext&) {
  // Counts attempts, including those that find nothing, so a test can check that a write path read
  // no content back.
  ++reads;
  auto p = at(key);
  std::error_code ec;
  if (!p || key.empty() || !fs::is_regular_file(*p, ec)) {
    return std::unexpected(ObjectStoreError::not_found(std::string(key)));
  }
  std::ifstream in(*p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ObjectResult<void> TempDirBackend::delete_content(std::string_view key) { return delete_file(key); }

// Writes the new content beside the target and leaves the target untouched. The caller then hands
// the result to publish_staged or discard_staged.
ObjectResult<StagedContent> TempDirBackend::stage_content(std::string_view content,
                                                          std::string_view key,
                                                          const contracts::OperationContext&) {
  // NotSupported is the one staging error that write_under_lock does not return: it falls back to
  // copying the old content and writing in place.
  if (!support_staging) return std::unexpected(ObjectStoreError::not_supported("stage_content"));
  if (fail_writes) return std::unexpected(ObjectStoreError::io({}, "injected write failure"));
  auto p = at(key);
  if (!p || key.empty()) return std::unexpected(ObjectStoreError::not_found(std::string(key)));
  std::error_code ec;
  fs::create_directories(p->parent_path(), ec);
  const std::string staged = std::string(key) + ".tmp-stage";
  {
    std::ofstream out(root_ / staged, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) return std::unexpected(ObjectStoreError::io({}, "write failed"));
  }
  // The handle is relative to root_, like the key; publishing and discarding both join it to root_
  // again.
  return StagedContent{std::string(key), staged,
                       WriteResult{std::string(key), std::string(), content.size()}};
}

ObjectResult<void> TempDirBackend::publish_staged(const StagedContent& staged) {
  // The staged file stays on disk after a failed publish, so the caller still has to discard it.
  if (fail_publish) return std::unexpected(ObjectStoreError::io({}, "injected publish failure"));
  std::error_code ec;
  fs::rename(root_ / staged.handle, root_ / staged.key, ec);
  if (ec) return std::unexpected(os_error(ec));
  return {};
}

void TempDirBackend::discard_staged(const StagedContent& staged) {
  std::error_code ec;
  // Removing a file that is already gone is no error, and any other failure is dropped, since the
  // method returns nothing.
  fs::remove(root_ / staged.handle, ec);
}

ObjectResult<std::uint64_t> TempDirBackend::get_content_size(std::string_view key) {
  auto p = at(key);
  std::error_code ec;
  // The empty key resolves to the root directory, which is not a regular file, so it ends as not
  // found too.
  if (!p || !fs::is_regular_file(*p, ec)) {
    return std::unexpected(ObjectStoreError::not_found(std::string(key)));
  }
  return fs::file_size(*p, ec);
}

ObjectResult<void> TempDirBackend::mkdir(std::string_view path, bool parents) {
  auto p = at(path);
  if (!p) return std::unexpected(ObjectStoreError::not_found(std::string(path)));
  std::error_code ec;
  if (parents) {
    fs::create_directories(*p, ec);
  } else {
    // Without parents, the directory above must exist. A directory that is already there counts as
    // success in both forms.
    fs::create_directory(*p, ec);
  }
  if (ec) return std::unexpected(os_error(ec));
  return {};
}

ObjectResult<void> TempDirBackend::rmdir(std::string_view path, bool recursive) {
  auto p = at(path);
  // An empty path would mean the root itself, so it is refused before anything is removed.
  if (!p || path.empty()) return std::unexpected(ObjectStoreError::not_found(std::string(path)));
  std::error_code ec;
  if (recursive) {
    fs::remove_all(*p, ec);
  } else {
    // Fails on a directory that still has entries; a path that does not exist passes without
    // error.
    fs::remove(*p, ec);
  }
  if (ec) return std::unexpected(os_error(ec));
  return {};
}

ObjectResult<void> TempDirBackend::delete_file(std::string_view path) {
  auto p = at(path);
  std::error_code ec;
  if (!p || path.empty() || !fs::is_regular_file(*p, ec)) {
    return std::unexpected(ObjectStoreError::not_found(std::string(path)));
  }
  fs::remove(*p, ec);
  if (ec) return std::unexpected(os_error(ec));
  return {};
}

ObjectResult<void> TempDirBackend::rename(std::string_view from, std::string_view to) {
  if (fail_renames) return std::unexpected(ObjectStoreError::io({}, "injected rename failure"));
  auto a = at(from);
  auto b = at(to);
  if (!a || !b) return std::unexpected(ObjectStoreError::not_found(std::string(from)));
  std::error_code ec;
  // The source is checked before directories are made for the target, so a missing source leaves
  // no new directories behind.
  if (!fs::exists(*a, ec)) return std::unexpected(ObjectStoreError::not_found(std::string(from)));
  fs::create_directories(b->parent_path(), ec);
  fs::rename(*a, *b, ec);
  if (ec) return std::unexpected(os_error(ec));
  return {};
}

ObjectResult<WriteResult> TempDirBackend::copy_file(std::string_view from, std::string_view to) {
  if (!support_copy) return std::unexpected(ObjectStoreError::not_supported("copy_file"));
  auto a = at(from);
  auto b = at(to);
  std::error_code ec;
  if (!a || !b || !fs::is_regular_file(*a, ec)) {
    return std::unexpected(ObjectStoreError::not_found(std::string(from)));
  }
  fs::create_directories(b->parent_path(), ec);
  // An existing target is overwritten rather than refused.
  fs::copy_file(*a, *b, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(os_error(ec));
  WriteResult r;
  r.content_id = std::string(to);
  r.size = fs::file_size(*b, ec);
  return r;
}

ObjectResult<std::vector<std::string>> TempDirBackend::list_dir(std::string_view path) {
  auto p = at(path);
  std::error_code ec;
  if (!p || !fs::is_directory(*p, ec)) {
    return std::unexpected(ObjectStoreError::not_found(std::string(path)));
  }
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(*p, ec)) {
    auto name = e.path().filename().string();
    // Temporary files of unfinished writes are hidden, so a listing shows only content under its
    // real key.
    if (name.ends_with(".tmp-write") || name.ends_with(".tmp-stage")) continue;
    // Directories are marked by a trailing slash: a directory "a" and a file "b" come back as "a/"
    // and "b", in no particular order.
    out.push_back(e.is_directory() ? name + "/" : name);
  }
  return out;
}

ObjectResult<ObjectStat> TempDirBackend::stat(std::string_view path) {
  if (fail_stat) return std::unexpected(ObjectStoreError::io(std::make_error_code(std::errc::io_error)));
  auto p = at(path);
  std::error_code ec;
  if (!p || !fs::exists(*p, ec)) {
    return std::unexpected(ObjectStoreError::not_found(std::string(path)));
  }
  ObjectStat st;
  st.is_dir = fs::is_directory(*p, ec);
  st.size = st.is_dir ? 0 : fs::file_size(*p, ec);
  return st;
}

// Does not ask whether the file exists, so a path also comes back for a key whose write has just
// failed.
std::optional<std::string> TempDirBackend::resolve_physical_path(std::string_view key) {
  auto p = at(key);
  if (!p) return std::nullopt;
  return p->string();
}

MetaResult<std::optional<FileMetadata>> FlakyMetaStore::get(std::string_view path) {
  if (fail_get) return std::unexpected(MetaStoreError::io("injected get failure"));
  return MemoryMetaStore::get(path);
}

namespace {

// Counts one operation down; true once none is left.
bool spent(std::atomic<int>& left) {
  // A negative counter means the failure is switched off. From 2, two operations pass and the
  // third fails, as does each later one, because the counter stays at 0.
  int n = left.load();
  while (n >= 0) {
    if (n == 0) return true;
    // A failed exchange reloads n, so the loop decides again on the current value and two threads
    // cannot use up the same count.
    if (left.compare_exchange_weak(n, n - 1)) return false;
  }
  return false;
}

}  // namespace

// Applies to put and remove only; the other injected failures are plain io errors whatever
// failures_unknown says.
MetaStoreError FlakyMetaStore::injected(std::string text) const {
  return failures_unknown ? MetaStoreError::unknown(std::move(text))
                          : MetaStoreError::io(std::move(text));
}

MetaResult<void> FlakyMetaStore::put(std::string_view path, FileMetadata row) {
  // While fail_put is set the countdown is not consulted and so not used up.
  if (fail_put || spent(puts_before_failure)) {
    return std::unexpected(injected("injected put failure"));
  }
  ++puts;
  return MemoryMetaStore::put(path, std::move(row));
}

MetaResult<void> FlakyMetaStore::put_batch(
    std::span<const std::pair<std::string, FileMetadata>> rows) {
  // Counts calls, not rows. The call below names MetaStore, passing over any batch version in
  // MemoryMetaStore.
  ++batches;
  return MetaStore::put_batch(rows);
}

MetaResult<bool> FlakyMetaStore::remove(std::string_view path) {
  if (fail_remove || spent(removes_before_failure)) {
    return std::unexpected(injected("injected delete failure"));
  }
  return MemoryMetaStore::remove(path);
}

MetaResult<std::vector<FileMetadata>> FlakyMetaStore::list(std::string_view prefix) {
  if (spent(lists_before_failure)) {
    return std::unexpected(MetaStoreError::io("injected list failure"));
  }
  return MemoryMetaStore::list(prefix);
}

MetaResult<void> FlakyMetaStore::rename_path(std::string_view old_path, std::string_view new_path,
                                             bool update_content_id) {
  if (fail_rename) return std::unexpected(MetaStoreError::io("injected rename failure"));
  return MemoryMetaStore::rename_path(old_path, new_path, update_content_id);
}

MetaResult<std::pair<std::uint32_t, bool>> FlakyMetaStore::put_if_version(
    FileMetadata row, std::uint32_t expected) {
  if (fail_put) return std::unexpected(MetaStoreError::io("injected put failure"));
  // Counted before the version is compared, so a call the store then declines is included. The
  // puts_before_failure countdown plays no part here.
  ++puts;
  return MemoryMetaStore::put_if_version(std::move(row), expected);
}

contracts::OperationContext user_ctx(std::string zone) {
  return contracts::OperationContext::make("alice", zone, false, std::nullopt, false);
}

std::shared_ptr<Kernel> kernel_over(std::shared_ptr<MetaStore> store,
                                    std::shared_ptr<ObjectStore> backend) {
  KernelOptions options;
  // Whatever path is asked for, the kernel gets the caller's own store, so a second kernel built
  // over it starts from the rows the first one left.
  options.open_metastore = [store](const std::filesystem::path&)
      -> std::expected<std::shared_ptr<MetaStore>, std::string> { return store; };
  auto k = Kernel::create(std::move(options));
  SetattrRequest mount;
  mount.path = "/";
  mount.entry_type = DT_MOUNT;
  mount.zone_id = "root";
  mount.backend_name = "tempdir";
  mount.backend = std::move(backend);
  if (!k->sys_setattr(std::move(mount))) std::abort();
  return k;
}

MountedKernel::MountedKernel(KernelOptions options) {
  store = std::make_shared<FlakyMetaStore>();
  backend = std::make_shared<TempDirBackend>(dir.path());
  // A local copy lets the lambda own a share of the store instead of capturing this. The fields
  // keep theirs, so a test can flip failure switches while the kernel runs.
  auto s = store;
  options.open_metastore = [s](const std::filesystem::path&)
      -> std::expected<std::shared_ptr<MetaStore>, std::string> { return s; };
  kernel = Kernel::create(std::move(options));
  SetattrRequest req;
  req.path = "/";
  req.entry_type = DT_MOUNT;
  req.zone_id = "root";
  req.backend_name = "tempdir";
  req.backend = backend;
  if (!kernel->sys_setattr(std::move(req))) std::abort();
}

}  // namespace torvi::kernel::testing
