// Large request and reply bodies without whole-body copies. A Write's content or a Read's reply
// content is most of its message: joining the received chunks and then parsing copies it twice,
// encoding a reply copies it once more. These keep the large field in a buffer of its own.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "lib/wire/codec.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace torvi::transport {

// Fields at least this long are worth keeping apart.
inline constexpr std::size_t kLargeFieldBytes = 64 * 1024;

// Told the index of a chunk that the decode will not read again; the chunk's memory may go.
using ChunkDone = std::function<void(std::size_t index)>;

// Decodes the body held by `chunks` (in order) into `out`, exactly as wire::decode of the joined
// bytes would, faults included. A singular top-level `bytes` field of at least `min_field` bytes
// is copied once, from the chunks straight into the message; while it is copied, `done` hears of
// each chunk left behind (in increasing order), so that a large body need not be held twice.
// Chunks never named stay readable until the call returns.
std::expected<void, wire::DecodeFault> decode_chunks(std::span<const std::string_view> chunks,
                                                     google::protobuf::Message& out,
                                                     std::size_t min_field = kLargeFieldBytes,
                                                     const ChunkDone& done = {});

// The encoding of `rest` with a field `field_number` of `payload_size` bytes put in its place:
// head + payload + tail is wire::encode of `rest` with that field set to the payload. `rest` must
// not hold the field itself (it is left out, as an empty field without presence is).
struct EncodingAround {
  std::string head;
  std::string tail;
};
EncodingAround encode_around(const google::protobuf::Message& rest, int field_number,
                             std::size_t payload_size);

}  // namespace torvi::transport
