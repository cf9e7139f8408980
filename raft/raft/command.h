// The replicated zone command: every change to a zone's state is one Command, encoded with the
// positional encoding, carried through the Raft log (behind an 8-byte proposal id), in forwarded
// proposals and in replication entries, and applied by every replica. The variant order is the
// wire tag and must never change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "contracts/lock_state.h"
#include "raft/raft/positional.h"

namespace torvi::raft {

struct Command {
  struct SetMetadata {
    std::string key;
    ByteString value;
    bool operator==(const SetMetadata&) const = default;
  };
  struct DeleteMetadata {
    std::string key;
    bool operator==(const DeleteMetadata&) const = default;
  };
  struct AcquireLock {
    std::string path;
    std::string lock_id;
    std::uint32_t max_holders = 0;
    std::uint32_t ttl_secs = 0;
    std::string holder_info;
    std::uint64_t now_secs = 0;  // the proposer's clock: replicas never read their own
    bool operator==(const AcquireLock&) const = default;
  };
  struct ReleaseLock {
    std::string path;
    std::string lock_id;
    bool operator==(const ReleaseLock&) const = default;
  };
  struct ExtendLock {
    std::string path;
    std::string lock_id;
    std::uint32_t ttl_secs = 0;
    std::uint64_t now_secs = 0;
    bool operator==(const ExtendLock&) const = default;
  };
  struct PutMetadataIfVersion {
    std::string key;
    ByteString value;
    std::uint32_t expected_version = 0;
    bool operator==(const PutMetadataIfVersion&) const = default;
  };
  struct IncrementCounter {
    std::string key;
    std::int64_t delta = 0;
    bool operator==(const IncrementCounter&) const = default;
  };
  struct ForceReleaseLock {
    std::string path;
    bool operator==(const ForceReleaseLock&) const = default;
  };
  // `stream` must be a stream key (is_stream_key) for the three stream commands.
  struct AppendStreamEntry {
    std::string stream;
    ByteString payload;
    bool operator==(const AppendStreamEntry&) const = default;
  };
  struct Noop {
    bool operator==(const Noop&) const = default;
  };
  struct PutControlState {
    std::string ns;  // "namespace"
    std::string key;
    ByteString value;
    bool only_if_absent = false;
    bool operator==(const PutControlState&) const = default;
  };
  struct DeleteControlState {
    std::string ns;
    std::string key;
    bool operator==(const DeleteControlState&) const = default;
  };
  // Entries [base, end) of the stream now live in a cold segment.
  struct SealStreamSegment {
    std::string stream;
    std::uint64_t base = 0;
    std::uint64_t end = 0;
    std::string blob;
    std::string origin;
    std::uint64_t bytes = 0;
    bool operator==(const SealStreamSegment&) const = default;
  };
  struct TrimStreamSegments {
    std::string stream;
    std::uint64_t up_to = 0;
    std::vector<std::pair<std::string, std::string>> dropped_segments;
    bool operator==(const TrimStreamSegments&) const = default;
  };

  // Alternatives in wire-tag order.
  using Variant = std::variant<SetMetadata, DeleteMetadata, AcquireLock, ReleaseLock, ExtendLock,
                               PutMetadataIfVersion, IncrementCounter, ForceReleaseLock, AppendStreamEntry,
                               Noop, PutControlState, DeleteControlState, SealStreamSegment,
                               TrimStreamSegments>;
  static constexpr std::uint32_t kVariantCount = 14;

  Variant value;

  Command() : value(Noop{}) {}
  template <typename T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, Command>)
  Command(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: a variant converts implicitly

  std::uint32_t tag() const { return static_cast<std::uint32_t>(value.index()); }
  // The variant's name, for logs ("SetMetadata", ...).
  std::string_view name() const;
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const Command&) const = default;
};
static_assert(std::variant_size_v<Command::Variant> == Command::kVariantCount);

// The outcome of applying one command, handed back to its proposer in memory (never encoded
// here). Error is a committed refusal by the state machine, not a storage failure.
struct CommandResult {
  struct Success {
    bool operator==(const Success&) const = default;
  };
  struct Value {
    ByteString bytes;
    bool operator==(const Value&) const = default;
  };
  struct LockResult {
    contracts::LockAcquireResult result;
    bool operator==(const LockResult&) const = default;
  };
  struct CasResult {
    bool success = false;
    std::uint32_t current_version = 0;
    bool operator==(const CasResult&) const = default;
  };
  struct Error {
    std::string text;
    bool operator==(const Error&) const = default;
  };
  using Variant = std::variant<Success, Value, LockResult, CasResult, Error>;

  Variant value;

  CommandResult() : value(Success{}) {}
  template <typename T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, CommandResult>)
  CommandResult(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: a variant converts implicitly

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  // Field-by-field form: `LockResult(LockAcquireResult { acquired: true, ... })`.
  std::string debug_string() const;
  bool operator==(const CommandResult&) const = default;
};

// The exact number of bytes encode_command writes.
std::size_t encoded_command_size(const Command& c);
// Encodes into a buffer reserved once at the exact size.
ByteString encode_command(const Command& c);
// Appends the encoding to `out` (reserving what it needs).
void encode_command_into(const Command& c, ByteString& out);
// Bytes after the command's last field are ignored.
PositionalResult<Command> decode_command(std::span<const std::uint8_t> bytes);

// A stream name the stream commands accept: it begins and ends with "/", as the kernel's
// "/__wal_stream__/<path>/" does. Entry keys are the stream key followed by the decimal sequence
// number, and no two stream keys can then produce the same entry key or segment prefix.
bool is_stream_key(std::string_view stream);

}  // namespace torvi::raft
