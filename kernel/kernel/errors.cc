/*
 * Builds the kernel's error values and turns them into text. The named constructors fill in the
 * fields that belong to one kind, and to_string later picks the layout from that kind: two offsets
 * for a truncated stream, a quoted message for the rest. Payloads are rendered through
 * quote_debug, so a message containing quotes or line breaks still yields one line with clear
 * ends.
 */
#include "kernel/kernel/errors.h"

#include <cstdio>
#include <cstring>

namespace torvi::kernel {

std::string quote_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    // Plain char may be signed, so a UTF-8 byte such as 0xc3 could compare below 0x20 and be
    // escaped by mistake. The unsigned copy keeps bytes from 0x80 up on the unchanged path.
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(u));
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

KernelError::KernelError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

// Starts from the private default constructor, so message_ stays empty and to_string prints the
// offsets instead.
KernelError KernelError::stream_truncated(std::uint64_t first_held, std::uint64_t requested) {
  KernelError e;
  e.kind_ = Kind::StreamTruncated;
  e.first_held_ = first_held;
  e.requested_ = requested;
  return e;
}

std::string io_error_text(std::error_code ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

KernelError KernelError::from_io(std::error_code ec) { return io(io_error_text(ec)); }

std::string_view kind_name(KernelError::Kind kind) {
  using K = KernelError::Kind;
  // There is no default case, which lets a compiler warn when a new kind lacks a name. The final
  // return covers values outside the enum.
  switch (kind) {
    case K::InvalidPath: return "InvalidPath";
    case K::FileNotFound: return "FileNotFound";
    case K::FileExists: return "FileExists";
    case K::IOError: return "IOError";
    case K::TrieError: return "TrieError";
    case K::PipeFull: return "PipeFull";
    case K::PipeEmpty: return "PipeEmpty";
    case K::PipeClosed: return "PipeClosed";
    case K::PipeExists: return "PipeExists";
    case K::PipeNotFound: return "PipeNotFound";
    case K::StreamFull: return "StreamFull";
    case K::StreamEmpty: return "StreamEmpty";
    case K::StreamClosed: return "StreamClosed";
    case K::StreamExists: return "StreamExists";
    case K::StreamNotFound: return "StreamNotFound";
    case K::StreamTruncated: return "StreamTruncated";
    case K::WouldBlock: return "WouldBlock";
    case K::PermissionDenied: return "PermissionDenied";
    case K::BackendError: return "BackendError";
    case K::Federation: return "Federation";
    case K::NotSupported: return "NotSupported";
    case K::ServedElsewhere: return "ServedElsewhere";
  }
  return "Unknown";
}

// The outcome_unknown flag does not appear in the text, although it does take part in operator==.
std::string KernelError::to_string() const {
  std::string out(kind_name(kind_));
  out.push_back('(');
  if (kind_ == Kind::StreamTruncated) {
    out += std::to_string(first_held_) + ", " + std::to_string(requested_);
  } else {
    out += quote_debug(message_);
  }
  out.push_back(')');
  return out;
}

ObjectStoreError ObjectStoreError::io(std::error_code ec, std::string detail) {
  ObjectStoreError e;
  e.kind_ = Kind::IOError;
  e.code_ = ec;
  // The code is kept even when detail replaces the description, so to_string still shows the
  // number beside the caller's words.
  e.message_ = detail.empty() ? ec.message() : std::move(detail);
  return e;
}

ObjectStoreError ObjectStoreError::not_found(std::string key) {
  ObjectStoreError e;
  e.kind_ = Kind::NotFound;
  e.message_ = std::move(key);
  return e;
}

ObjectStoreError ObjectStoreError::not_supported(std::string operation) {
  ObjectStoreError e;
  e.kind_ = Kind::NotSupported;
  e.message_ = std::move(operation);
  return e;
}

std::string ObjectStoreError::to_string() const {
  switch (kind_) {
    case Kind::IOError:
      return "IOError(Os { code: " + std::to_string(code_.value()) +
             ", message: " + quote_debug(message_) + " })";
    case Kind::NotFound: return "NotFound(" + quote_debug(message_) + ")";
    case Kind::NotSupported: return "NotSupported(" + quote_debug(message_) + ")";
  }
  return {};
}

}  // namespace torvi::kernel
