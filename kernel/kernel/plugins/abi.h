// The C interface between the daemon and a plugin library: entry-point signatures, return
// codes and the host callback table. Everything here is fixed by libraries already built
// against it; change nothing without changing the interface version.
#pragma once

#include <cstddef>
#include <cstdint>

namespace torvi::kernel::plugins {

inline constexpr std::uint32_t kPluginApiVersion = 6;

// Return codes shared by entry points and host callbacks.
inline constexpr std::int32_t kOk = 0;
inline constexpr std::int32_t kNotFound = -1;
inline constexpr std::int32_t kInvalidArgument = -2;
inline constexpr std::int32_t kKernelCallFailed = -3;

extern "C" {
using HostReadFn = std::int32_t (*)(void* ctx, const char* path, std::uint8_t** out,
                                    std::size_t* out_len);
using HostWriteFn = std::int32_t (*)(void* ctx, const char* path, const std::uint8_t* data,
                                     std::size_t len);
using HostPathFn = std::int32_t (*)(void* ctx, const char* path);
using HostRenameFn = std::int32_t (*)(void* ctx, const char* from, const char* to);
using HostFreeFn = void (*)(std::uint8_t* ptr, std::size_t len);

// Eleven pointer-sized words, in this order.
struct HostCallbacks {
  HostReadFn read;
  HostWriteFn write;
  HostReadFn stat;
  HostReadFn readdir;
  HostPathFn delete_file;
  HostPathFn mkdir;
  HostPathFn rmdir;
  HostRenameFn rename;
  HostReadFn stat_batch;  // the "path" argument is the JSON request text
  HostFreeFn host_free;
  void* ctx;
};

using ApiVersionFn = std::uint32_t (*)();
using KindFn = std::uint32_t (*)();
using NameFn = const char* (*)();
using FreeFn = void (*)(std::uint8_t* ptr, std::size_t len);
using ServiceCreateFn = void* (*)(const HostCallbacks* host);
using DestroyFn = void (*)(void* handle);
using ServiceDispatchFn = std::int32_t (*)(void* handle, const char* method,
                                           const std::uint8_t* payload, std::size_t payload_len,
                                           std::uint8_t** out, std::size_t* out_len);
using GrpcServicesFn = const char* (*)();
using DriverCreateFn = void* (*)(const HostCallbacks* host, const char* config_json);
using DriverReadFn = std::int32_t (*)(void* handle, const char* id, std::uint8_t** out,
                                      std::size_t* out_len);
using DriverWriteFn = std::int32_t (*)(void* handle, const char* id, const std::uint8_t* data,
                                       std::size_t len);
using DriverPathFn = std::int32_t (*)(void* handle, const char* path);
using DriverRmdirFn = std::int32_t (*)(void* handle, const char* path, std::uint8_t recursive);
}

static_assert(sizeof(HostCallbacks) == 11 * sizeof(void*));

}  // namespace torvi::kernel::plugins
