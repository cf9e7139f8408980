// Encoding and decoding of the zone message set (package torvi.raft): strict decoding with
// field-level fault texts and exact encoding through lib/wire, plus the few rules of this set that
// protobuf's own serializer does not follow.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "lib/wire/codec.h"
#include "proto/raft.pb.h"

namespace torvi::raft::proto {

// Decodes one message; the fault's to_string() is "failed to decode Protobuf message: ...".
template <typename M>
std::expected<M, wire::DecodeFault> decode_message(std::string_view bytes) {
  M m;
  if (auto r = wire::decode(bytes, m); !r) return std::unexpected(std::move(r.error()));
  return m;
}

// Encodes with the zone set's rules: a `ttl_seconds` of -0.0 is not written (protobuf's
// serializer would write it), NaN is.
std::string encode_message(const google::protobuf::Message& message);
std::size_t encoded_message_size(const google::protobuf::Message& message);

// Turns every -0.0 of a double field, at any depth, into 0.0; true when something changed.
bool normalize_negative_zero(google::protobuf::Message& message);
// True when some double field, at any depth, holds -0.0.
bool has_negative_zero(const google::protobuf::Message& message);

// The encoding of one metadata row as the zone stores it.
std::string encode_file_metadata(const FileMetadata& metadata);

// The row's version is unsigned in the kernel and int32 on the wire: the same 32 bits.
inline std::int32_t version_to_wire(std::uint32_t v) { return static_cast<std::int32_t>(v); }
inline std::uint32_t version_from_wire(std::int32_t v) { return static_cast<std::uint32_t>(v); }

// One-line debug text of any message of the set with every secret field (API keys, the join
// password, private keys, the API-key secret) replaced by "<redacted>". Use it, never
// DebugString(), for anything that may reach a log.
std::string redacted_debug_string(const google::protobuf::Message& message);

}  // namespace torvi::raft::proto
