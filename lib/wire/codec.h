#pragma once

// Strict Protocol Buffers decoding with field-level fault texts, and exact encoding.
//
// protobuf's own parser keeps a known field that arrives with the wrong wire type as an unknown
// field and reports no field-level detail, so every message is first walked by `validate`, driven
// by its descriptor. Only bytes the walk accepts reach the generated parser. The walk follows one
// set of rules for every message set:
//   - keys: varints of at most ten bytes, at most 4294967295, wire types 0..5, field number > 0;
//   - a known field must come with its type's wire type; strings must be valid UTF-8;
//   - nested messages and map entries are read from exactly their length, one level deeper;
//   - undefined fields are skipped (groups included) with a nesting budget of 100 at the top
//     level and one less per level below;
//   - faults carry (message, field) pairs, innermost first.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace torvi::wire {

struct DecodeFault {
  std::string description;
  // (message name, field name), innermost first.
  std::vector<std::pair<std::string, std::string>> context;

  // "failed to decode Protobuf message: Msg.field: ...: <description>"
  std::string to_string() const;
};

struct ValidateInfo {
  // The bytes hold fields the message does not define; they are dropped on decoding.
  bool has_unknown_fields = false;
};

// Top-level skip budget for undefined fields.
inline constexpr int kRecursionLimit = 100;

std::expected<ValidateInfo, DecodeFault> validate(const google::protobuf::Descriptor& message,
                                                  std::string_view bytes);

// Validates, then parses into `out` (cleared first). On a fault `out` is left cleared.
// Undefined fields are never kept.
std::expected<void, DecodeFault> decode(std::string_view bytes, google::protobuf::Message& out);

// Exact encoding: fields in ascending number order, defaults without presence left out, present
// optional fields always written, one record per repeated element. Map entries write their key
// and value only when they are not empty, which protobuf's serializer does not do.
size_t encoded_size(const google::protobuf::Message& message);
void encode_append(const google::protobuf::Message& message, std::string& out);
std::string encode(const google::protobuf::Message& message);
// The same encoding written to `out`, which holds `size` bytes: encoded_size(message), taken
// after the message's last change. For a buffer that is not a string (a transport's own).
void encode_to(const google::protobuf::Message& message, std::size_t size, char* out);

}  // namespace torvi::wire
