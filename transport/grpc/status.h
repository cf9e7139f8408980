// A gRPC status as our handlers produce it, kept free of gRPC headers so that interfaces such as
// AuthProvider can name it cheaply.
#pragma once

#include <string>

namespace torvi::transport {

// Status codes used by the service (same numbers as gRPC's).
enum class StatusCode : int {
  Ok = 0,
  Cancelled = 1,
  InvalidArgument = 3,
  NotFound = 5,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  Unauthenticated = 16,
};

struct RpcStatus {
  StatusCode code = StatusCode::Ok;
  std::string message;
  bool operator==(const RpcStatus&) const = default;
};

}  // namespace torvi::transport
