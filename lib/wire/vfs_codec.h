#pragma once

// The torvi.grpc.vfs method table: the 28 unary methods of TorviVFSService in the order the
// service declares them, with their paths and message types.

#include <span>
#include <string_view>

namespace google::protobuf {
class Descriptor;
}  // namespace google::protobuf

namespace torvi::wire {

inline constexpr std::string_view kVfsServicePrefix = "/torvi.grpc.vfs.TorviVFSService/";
// Largest request or response message of the VFS service.
inline constexpr size_t kVfsMaxMessageBytes = 64u * 1024 * 1024;

struct VfsMethod {
  std::string_view name;  // "Read"
  std::string_view path;  // "/torvi.grpc.vfs.TorviVFSService/Read"
  const google::protobuf::Descriptor* request;
  const google::protobuf::Descriptor* response;
};

std::span<const VfsMethod> vfs_methods();

// The method whose path is exactly `path` (byte for byte), or null.
const VfsMethod* find_vfs_method(std::string_view path);

}  // namespace torvi::wire
