// The kernel's error values. Every file-system call reports failure as a KernelError; its text
// form (kind name plus quoted payload) is what the VFS service sends to remote clients, so the
// rendering here is part of the external behaviour.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace torvi::kernel {

// `"..."` with backslash, double quote and control characters escaped, the way our error texts
// show a payload.
std::string quote_debug(std::string_view text);

class KernelError {
 public:
  // Ordinals are fixed: the VFS service maps them to replies.
  enum class Kind : std::uint8_t {
    InvalidPath,
    FileNotFound,
    FileExists,
    IOError,
    TrieError,
    PipeFull,
    PipeEmpty,
    PipeClosed,
    PipeExists,
    PipeNotFound,
    StreamFull,
    StreamEmpty,
    StreamClosed,
    StreamExists,
    StreamNotFound,
    StreamTruncated,
    WouldBlock,
    PermissionDenied,
    BackendError,
    Federation,
    // The call has no meaning on this mount (extended attributes on a replicated mount).
    NotSupported,
    // The object (a pipe, a node's own stream) lives on another node; the message names it.
    ServedElsewhere,
  };

  // Any kind but StreamTruncated, which carries two offsets instead of a message.
  KernelError(Kind kind, std::string message);
  static KernelError stream_truncated(std::uint64_t first_held, std::uint64_t requested);
  // An operating-system error converted without examining it: always IOError with the OS text
  // and the error number.
  static KernelError from_io(std::error_code ec);

  static KernelError invalid_path(std::string m) { return {Kind::InvalidPath, std::move(m)}; }
  static KernelError not_found(std::string m) { return {Kind::FileNotFound, std::move(m)}; }
  static KernelError exists(std::string m) { return {Kind::FileExists, std::move(m)}; }
  static KernelError io(std::string m) { return {Kind::IOError, std::move(m)}; }
  static KernelError permission_denied(std::string m) {
    return {Kind::PermissionDenied, std::move(m)};
  }
  static KernelError backend(std::string m) { return {Kind::BackendError, std::move(m)}; }
  static KernelError federation(std::string m) { return {Kind::Federation, std::move(m)}; }
  static KernelError not_supported(std::string m) { return {Kind::NotSupported, std::move(m)}; }
  static KernelError served_elsewhere(std::string m) {
    return {Kind::ServedElsewhere, std::move(m)};
  }
  // The caller went away: a walk stopped before this item.
  static KernelError cancelled() { return {Kind::IOError, "call cancelled by the client"}; }

  Kind kind() const { return kind_; }
  // Empty for StreamTruncated.
  const std::string& message() const { return message_; }
  std::uint64_t first_held() const { return first_held_; }
  std::uint64_t requested() const { return requested_; }

  // Set when a change was handed to a replicated log and no answer came (dropped at a change of
  // leader, timed out): it may still take effect, so the call kept what it would need and a
  // caller reads before it retries. Clear: the change was refused and did not happen.
  bool outcome_unknown() const { return outcome_unknown_; }
  KernelError& mark_outcome_unknown(bool unknown = true) {
    outcome_unknown_ = unknown;
    return *this;
  }

  // e.g. PermissionDenied("outside workspace") or StreamTruncated(10, 3).
  std::string to_string() const;

  bool operator==(const KernelError&) const = default;

 private:
  KernelError() = default;
  Kind kind_ = Kind::IOError;
  std::string message_;
  std::uint64_t first_held_ = 0;
  std::uint64_t requested_ = 0;
  bool outcome_unknown_ = false;
};

std::string_view kind_name(KernelError::Kind kind);

// The text an OS error shows inside our messages: "<description> (os error <n>)".
std::string io_error_text(std::error_code ec);

// Error of the API-key store interface.
struct AuthKeyStoreError {
  std::string message;
  // Set when a write was handed on but no answer came back in time: it may still take effect,
  // so a caller that must know reads the entry back instead of reporting a failure.
  bool outcome_unknown = false;
  std::string to_string() const { return "auth key store unavailable: " + message; }
  bool operator==(const AuthKeyStoreError&) const = default;
};

// Error of a storage backend.
class ObjectStoreError {
 public:
  enum class Kind : std::uint8_t { IOError, NotFound, NotSupported };

  // An OS error; `detail` replaces the OS description for errors that did not come from a
  // system call (the backend's own I/O failures).
  static ObjectStoreError io(std::error_code ec, std::string detail = {});
  static ObjectStoreError not_found(std::string key);
  // `operation` is the fixed name of the unsupported operation, e.g. "rename".
  static ObjectStoreError not_supported(std::string operation);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::error_code code() const { return code_; }

  // IOError(Os { code: 2, message: "No such file or directory" }), NotFound("a/b"),
  // NotSupported("rename").
  std::string to_string() const;

  bool operator==(const ObjectStoreError&) const = default;

 private:
  Kind kind_ = Kind::IOError;
  std::string message_;
  std::error_code code_;
};

}  // namespace torvi::kernel
