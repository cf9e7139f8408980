/*
 * Keeps one table that maps each VFS call path to its request and response descriptors. table()
 * builds it on first use, vfs_methods() lends it out as a span and find_vfs_method() searches it
 * by full path. The table is const and lives until the program exits, so spans and entry pointers
 * handed out stay valid and can be shared between threads.
 */
#include "lib/wire/vfs_codec.h"

#include <array>

#include "proto/vfs.pb.h"

namespace torvi::wire {
namespace {

namespace v = torvi::grpc::vfs;

// `name` must be a string literal: the path comes from joining adjacent literals, so "Read" yields
// "/torvi.grpc.vfs.TorviVFSService/Read".
#define TORVI_VFS_METHOD(name, req, resp) \
  VfsMethod{name, "/torvi.grpc.vfs.TorviVFSService/" name, v::req::descriptor(), v::resp::descriptor()}

const std::array<VfsMethod, 28>& table() {
  // Built at run time because descriptor() is a function call; the language makes this first
  // initialization thread-safe. An entry added without raising 28 does not compile, while one
  // removed would leave a trailing entry with null descriptors.
  static const std::array<VfsMethod, 28> methods = {
      TORVI_VFS_METHOD("Call", CallRequest, CallResponse),
      TORVI_VFS_METHOD("Read", ReadRequest, ReadResponse),
      TORVI_VFS_METHOD("Write", WriteRequest, WriteResponse),
      TORVI_VFS_METHOD("Delete", DeleteRequest, DeleteResponse),
      TORVI_VFS_METHOD("Ping", PingRequest, PingResponse),
      TORVI_VFS_METHOD("BatchRead", BatchReadRequest, BatchReadResponse),
      TORVI_VFS_METHOD("BatchWrite", BatchWriteRequest, BatchWriteResponse),
      TORVI_VFS_METHOD("Stat", StatRequest, StatResponse),
      TORVI_VFS_METHOD("Readdir", ReaddirRequest, ReaddirResponse),
      TORVI_VFS_METHOD("BatchStat", BatchStatRequest, BatchStatResponse),
      TORVI_VFS_METHOD("Setattr", SetattrRequest, SetattrResponse),
      TORVI_VFS_METHOD("Rename", RenameRequest, RenameResponse),
      TORVI_VFS_METHOD("Copy", CopyRequest, CopyResponse),
      TORVI_VFS_METHOD("Lock", LockRequest, LockResponse),
      TORVI_VFS_METHOD("Unlock", UnlockRequest, UnlockResponse),
      TORVI_VFS_METHOD("Watch", WatchRequest, WatchResponse),
      TORVI_VFS_METHOD("GetXattr", GetXattrRequest, GetXattrResponse),
      TORVI_VFS_METHOD("SetXattr", SetXattrRequest, SetXattrResponse),
      TORVI_VFS_METHOD("GetXattrBulk", GetXattrBulkRequest, GetXattrBulkResponse),
      TORVI_VFS_METHOD("Mkdir", MkdirRequest, MkdirResponse),
      TORVI_VFS_METHOD("ClosePipe", IpcPathRequest, IpcCloseResponse),
      TORVI_VFS_METHOD("HasPipe", IpcPathRequest, IpcHasResponse),
      TORVI_VFS_METHOD("CloseAllPipes", IpcEmpty, IpcCloseResponse),
      TORVI_VFS_METHOD("CloseStream", IpcPathRequest, IpcCloseResponse),
      TORVI_VFS_METHOD("HasStream", IpcPathRequest, IpcHasResponse),
      TORVI_VFS_METHOD("StreamWriteNowait", StreamWriteRequest, StreamWriteResponse),
      TORVI_VFS_METHOD("StreamReadAt", StreamReadAtRequest, StreamReadAtResponse),
      TORVI_VFS_METHOD("StreamCollectAll", IpcPathRequest, StreamCollectAllResponse),
  };
  return methods;
}

#undef TORVI_VFS_METHOD

}  // namespace

std::span<const VfsMethod> vfs_methods() { return table(); }

const VfsMethod* find_vfs_method(std::string_view path) {
  for (const VfsMethod& m : table()) {
    // The full path is compared, so "Read" alone or a path with a trailing slash finds nothing.
    if (m.path == path) return &m;
  }
  return nullptr;
}

}  // namespace torvi::wire
