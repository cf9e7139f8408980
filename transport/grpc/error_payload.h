// The error document of VFS replies: {"code":<negative>,"message":"..."} as compact UTF-8 JSON in
// a reply's `error_payload`, and the mapping of kernel errors and statuses onto it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "transport/grpc/status.h"

namespace torvi::kernel {
class KernelError;
}

namespace torvi::transport {

inline constexpr std::int16_t kCodePermissionDenied = -32003;
inline constexpr std::int16_t kCodeInvalidArgument = -32004;
inline constexpr std::int16_t kCodeInvalidOrMissing = -32005;
inline constexpr std::int16_t kCodeNotFound = -32007;
inline constexpr std::int16_t kCodeUnauthenticated = -32018;
inline constexpr std::int16_t kCodeStreamTrimmed = -32019;
inline constexpr std::int16_t kCodeInternal = -32603;

// The payload bytes; "{}" if the message cannot be written as JSON.
std::string encode_error_payload(std::int16_t code, std::string_view message);

// Payload code of a status code: 3 -> -32004, 5 -> -32007, 7 -> -32003, 16 -> -32018, else -32603.
std::int16_t status_error_code(StatusCode code);

// Code and message that a kernel error shows a client.
std::pair<std::int16_t, std::string> kernel_error_reply(const kernel::KernelError& error);

inline std::string error_payload_from_status(const RpcStatus& status) {
  return encode_error_payload(status_error_code(status.code), status.message);
}
std::string error_payload_from_kernel_error(const kernel::KernelError& error);

}  // namespace torvi::transport
