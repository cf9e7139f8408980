// The description of a path drawn from its metadata row alone.
#pragma once

#include <string_view>

#include "kernel/abc/meta_store.h"
#include "kernel/kernel/syscall_types.h"

namespace torvi::kernel {

// No lock state and no stream adjustment: directories and mounts of size 0 read 4096 bytes,
// rows without a MIME type get the directory or octet-stream default.
SysStatResult stat_from_row(std::string_view path, const FileMetadata& row);

}  // namespace torvi::kernel
