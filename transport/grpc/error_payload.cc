/*
 * Turns kernel errors and status codes into the small JSON document that clients read. A kernel
 * error is first reduced to a code and a message by `kernel_error_reply`, and
 * `encode_error_payload` then writes both.
 */
#include "transport/grpc/error_payload.h"

#include <nlohmann/json.hpp>

#include "kernel/kernel/errors.h"

namespace torvi::transport {

std::string encode_error_payload(std::int16_t code, std::string_view message) {
  // An ordered document keeps `code` before `message`, in the order of insertion.
  nlohmann::ordered_json doc;
  doc["code"] = code;
  doc["message"] = std::string(message);
  try {
    std::string out;
    out.reserve(128);
    // Strict handling throws on text that is not UTF-8, which leads to the "{}" below.
    out = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    return out;
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

std::int16_t status_error_code(StatusCode code) {
  switch (code) {
    case StatusCode::InvalidArgument: return kCodeInvalidArgument;
    case StatusCode::NotFound: return kCodeNotFound;
    case StatusCode::PermissionDenied: return kCodePermissionDenied;
    case StatusCode::Unauthenticated: return kCodeUnauthenticated;
    default: return kCodeInternal;
  }
}

namespace {
// Lowers only ASCII letters, so "mount is Read-Only" matches "read-only" whatever the locale.
bool speaks_of_denial(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view needle : {"permission", "denied", "read-only"}) {
    if (lowered.find(needle) != std::string::npos) return true;
  }
  return false;
}
}  // namespace

std::pair<std::int16_t, std::string> kernel_error_reply(const kernel::KernelError& error) {
  using Kind = kernel::KernelError::Kind;
  switch (error.kind()) {
    case Kind::InvalidPath: return {kCodeInvalidArgument, error.message()};
    case Kind::FileNotFound: return {kCodeNotFound, error.message()};
    case Kind::PermissionDenied: return {kCodePermissionDenied, error.message()};
    // Backend errors carry no separate kind for a refusal, so the wording decides: "Access DENIED"
    // gives -32003, "timeout" gives -32603.
    case Kind::BackendError:
      return {speaks_of_denial(error.message()) ? kCodePermissionDenied : kCodeInternal,
              error.message()};
    // NotSupported and ServedElsewhere, our own kinds for a call that has no meaning on a mount
    // or on this node, are their sentence alone: no client reads a kind name out of them.
    case Kind::PipeClosed:
    case Kind::StreamClosed:
    case Kind::NotSupported:
    case Kind::ServedElsewhere:
      return {kCodeInternal, error.message()};
    // The message is built from the two offsets: a read at 40 when 100 is the first held gives
    // "offset 40 trimmed; earliest 100".
    case Kind::StreamTruncated:
      return {kCodeStreamTrimmed, "offset " + std::to_string(error.requested()) +
                                      " trimmed; earliest " + std::to_string(error.first_held())};
    // The remaining kinds show their name as well, as in `IOError("disk")`.
    default: return {kCodeInternal, error.to_string()};
  }
}

std::string error_payload_from_kernel_error(const kernel::KernelError& error) {
  auto [code, message] = kernel_error_reply(error);
  return encode_error_payload(code, message);
}

}  // namespace torvi::transport
