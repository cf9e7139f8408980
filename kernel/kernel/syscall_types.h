// Requests and answers of the kernel's file-system calls. Plain values: the VFS service copies
// them field by field into its replies.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "contracts/lock_state.h"
#include "contracts/operation_context.h"
#include "kernel/abc/meta_store.h"

namespace torvi::kernel {

class ObjectStore;

struct SysReadResult {
  // For a stream entry: the offset to ask for next.
  std::optional<std::uint64_t> stream_next_offset;
  // Absent when a pipe or stream had nothing to give within the wait.
  std::optional<std::string> content;
  std::optional<std::string> content_id;
  std::uint64_t gen = 0;
  bool post_hook_needed = false;
  std::uint8_t entry_type = DT_REG;
  bool operator==(const SysReadResult&) const = default;
};

// Why a write answered without applying anything (the one cause that applied).
enum class WriteNotApplied : std::uint8_t {
  Unknown,
  LockTimeout,  // the path lock was not obtained in time
  PipeNotOpen,  // no pipe is open at the path on this node
  PipeRefused,  // the open pipe refused the message (full)
  StreamFull,   // the stream had no room for the frame
};

struct SysWriteResult {
  bool written = false;
  WriteNotApplied not_applied = WriteNotApplied::Unknown;  // meaningful when `written` is false
  bool created = false;
  bool post_hook_needed = false;
  std::optional<std::string> content_id;
  std::uint64_t size = 0;
  std::uint32_t version = 0;
  std::uint64_t gen = 0;
  std::optional<std::uint64_t> old_size;
  std::optional<std::int64_t> old_modified_at_ms;
  std::optional<std::string> old_content_id;
  std::optional<std::uint32_t> old_version;
  bool operator==(const SysWriteResult&) const = default;
};

struct SysStatResult {
  std::string path;
  std::uint64_t size = 0;
  std::optional<std::string> content_id;
  std::string mime_type;
  bool is_directory = false;
  std::uint8_t entry_type = DT_REG;
  std::uint32_t mode = 0;
  std::uint32_t version = 0;
  std::uint64_t gen = 0;
  std::string zone_id;
  std::optional<std::int64_t> created_at_ms;
  std::optional<std::int64_t> modified_at_ms;
  std::optional<std::string> last_writer_address;
  std::optional<contracts::LockInfo> lock;
  std::optional<std::string> link_target;
  std::optional<std::string> owner_id;
  bool operator==(const SysStatResult&) const = default;
};

struct DirRemoval {
  std::uint64_t removed_rows = 0;
  bool removed = false;
  bool post_hook_needed = false;
  // Not done because a path lock was not granted within the kernel's lock wait.
  bool lock_timed_out = false;
  bool operator==(const DirRemoval&) const = default;
};

// The attributes of sys_setattr, in the call's argument order.
struct SetattrRequest {
  std::string path;
  std::int32_t entry_type = DT_REG;
  std::string backend_name;
  std::shared_ptr<ObjectStore> backend;
  std::shared_ptr<MetaStore> metastore;
  std::string io_profile;
  std::string zone_id;
  bool is_external = false;
  std::uint64_t capacity = 0;
  std::optional<std::uint32_t> stdio_read_fd;
  std::optional<std::uint32_t> stdio_write_fd;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> modified_at_ms;
  std::optional<std::string> content_id;
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> version;
  std::optional<std::uint64_t> created_at_ms;
  std::optional<std::string> link_target;
  std::optional<std::string> join_peer;
  std::shared_ptr<MetaStore> backend_metastore;
};

struct SysSetattrResult {
  std::string path;
  std::uint32_t entry_type = 0;
  bool created = false;
  std::vector<std::string> updated_fields;
  std::optional<std::uint64_t> capacity;
  std::optional<std::string> backend_name;
  std::optional<std::string> shm_path;
  // Read ends of the ring's notification pipes; the caller owns them once answered.
  std::optional<std::uint32_t> data_ready_fd;
  std::optional<std::uint32_t> space_ready_fd;
  bool operator==(const SysSetattrResult&) const = default;
};

struct SysRenameResult {
  bool hit = false;
  bool success = false;
  bool post_hook_needed = false;
  bool is_directory = false;
  std::optional<std::uint64_t> old_size;
  std::optional<std::int64_t> old_modified_at_ms;
  std::optional<std::string> old_content_id;
  std::optional<std::uint32_t> old_version;
  // Not done because a path lock was not granted within the kernel's lock wait.
  bool lock_timed_out = false;
  bool operator==(const SysRenameResult&) const = default;
};

struct ReaddirOptions {
  std::optional<std::uint64_t> limit;
  bool recursive = false;
  // Raised when the caller went away: the listing stops and answers what it has.
  contracts::CancelFlag cancel;
  // With `recursive`: whether the caller may read below the mount at this path; a mount it may
  // not read is listed as a name but not entered. Unset: every mount is entered.
  std::function<bool(std::string_view mount_path)> may_enter;
};

// Full VFS path and entry type.
using ReaddirEntry = std::pair<std::string, std::uint8_t>;
// Path to (entry type, zone); the first source to report a path decides.
using ReaddirMap = std::map<std::string, std::pair<std::uint8_t, std::optional<std::string>>>;

struct SysUnlinkResult {
  std::string path;
  std::optional<std::string> old_content_id;
  std::uint64_t old_size = 0;
  bool success = false;
  bool post_hook_needed = false;
  std::uint8_t entry_type = 0;
  // Not done because a path lock was not granted within the kernel's lock wait.
  bool lock_timed_out = false;
  bool operator==(const SysUnlinkResult&) const = default;
};

struct SysCopyResult {
  std::string path;
  std::optional<std::string> content_id;
  std::uint64_t size = 0;
  std::uint64_t gen = 0;
  std::uint32_t version = 0;
  bool success = false;
  // Not done because a path lock was not granted within the kernel's lock wait.
  bool lock_timed_out = false;
  bool operator==(const SysCopyResult&) const = default;
};

struct BatchReadItem {
  std::string path;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> length;
  std::uint64_t timeout_ms = 0;
};

struct WriteItem {
  std::string path;
  std::string content;
  std::uint64_t offset = 0;
};

}  // namespace torvi::kernel
