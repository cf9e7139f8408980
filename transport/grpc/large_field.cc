#include "transport/grpc/large_field.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <cstdint>

namespace torvi::transport {

namespace pb = google::protobuf;

namespace {

// Reads a body spread over chunks, front to back.
class ChunkReader {
 public:
  explicit ChunkReader(std::span<const std::string_view> chunks) : chunks_(chunks) { skip_empty(); }

  bool at_end() const { return index_ == chunks_.size(); }

  struct Position {
    std::size_t index = 0;
    std::size_t offset = 0;
  };
  Position position() const { return {index_, offset_}; }

  // Passes over the next `n` bytes; false when fewer remain.
  bool skip(std::size_t n) {
    while (n > 0) {
      if (at_end()) return false;
      const std::size_t take = std::min(n, chunks_[index_].size() - offset_);
      advance(take);
      n -= take;
    }
    return true;
  }

  // Appends `n` bytes from `at` (bytes that skip() passed over) to `out`, telling `done` of every
  // chunk left behind: those before `at` and those the copy runs past.
  void copy_from(Position at, std::size_t n, std::string& out, const ChunkDone& done) {
    index_ = at.index;
    offset_ = at.offset;
    std::size_t told = 0;
    auto tell = [&] {
      for (; told < index_; ++told) {
        if (done) done(told);
      }
    };
    tell();
    while (n > 0 && !at_end()) {
      const std::string_view chunk = chunks_[index_];
      const std::size_t take = std::min(n, chunk.size() - offset_);
      out.append(chunk.data() + offset_, take);
      advance(take);
      n -= take;
      tell();
    }
  }

  // Appends the next `n` bytes to `out`; false when fewer remain.
  bool copy(std::size_t n, std::string& out) {
    while (n > 0) {
      if (at_end()) return false;
      const std::string_view chunk = chunks_[index_];
      const std::size_t take = std::min(n, chunk.size() - offset_);
      out.append(chunk.data() + offset_, take);
      advance(take);
      n -= take;
    }
    return true;
  }

  // A varint of at most ten bytes; its bytes as read are appended to `raw`.
  bool varint(std::uint64_t& value, std::string& raw) {
    value = 0;
    for (int i = 0; i < 10; ++i) {
      if (at_end()) return false;
      const auto b = static_cast<unsigned char>(chunks_[index_][offset_]);
      raw.push_back(static_cast<char>(b));
      advance(1);
      value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }

 private:
  void advance(std::size_t n) {
    offset_ += n;
    if (offset_ == chunks_[index_].size()) {
      ++index_;
      offset_ = 0;
      skip_empty();
    }
  }
  void skip_empty() {
    while (index_ < chunks_.size() && chunks_[index_].empty()) ++index_;
  }

  std::span<const std::string_view> chunks_;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;
};

void put_varint(std::uint64_t v, std::string& out) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

constexpr std::uint64_t kMaxFieldNumber = (1u << 29) - 1;

}  // namespace

std::expected<void, wire::DecodeFault> decode_chunks(std::span<const std::string_view> chunks,
                                                     pb::Message& out, std::size_t min_field,
                                                     const ChunkDone& done) {
  std::size_t total = 0;
  for (auto c : chunks) total += c.size();
  // The plain road: the joined body through the strict decoder. Every body the split below does
  // not fit, or finds a fault in, takes it, so faults read exactly as they always do.
  auto joined = [&]() -> std::expected<void, wire::DecodeFault> {
    if (chunks.size() == 1) return wire::decode(chunks.front(), out);
    std::string all;
    all.reserve(total);
    for (auto c : chunks) all.append(c);
    return wire::decode(all, out);
  };
  if (total < min_field || min_field == 0) return joined();

  const pb::Descriptor& d = *out.GetDescriptor();
  // First the body's layout: every field but the large one copied into `rest`, the large one
  // only passed over. Only once the rest has decoded (nothing can fall back to the plain road
  // after that) is the large field copied, letting go of the chunks behind it as it goes.
  ChunkReader reader(chunks);
  std::string rest;
  const pb::FieldDescriptor* large = nullptr;
  ChunkReader::Position large_at;
  std::uint64_t large_length = 0;
  while (!reader.at_end()) {
    std::string key_bytes;
    std::uint64_t key = 0;
    if (!reader.varint(key, key_bytes)) return joined();
    const std::uint64_t number = key >> 3;
    // A repeated occurrence of the field kept apart: the last one wins, which the parser decides.
    if (number == 0 || number > kMaxFieldNumber) return joined();
    if (large != nullptr && number == static_cast<std::uint64_t>(large->number())) return joined();
    rest += key_bytes;
    switch (key & 7) {
      case 0: {
        std::uint64_t v = 0;
        if (!reader.varint(v, rest)) return joined();
        break;
      }
      case 1:
        if (!reader.copy(8, rest)) return joined();
        break;
      case 5:
        if (!reader.copy(4, rest)) return joined();
        break;
      case 2: {
        std::string length_bytes;
        std::uint64_t length = 0;
        if (!reader.varint(length, length_bytes) || length > total) return joined();
        const pb::FieldDescriptor* f = d.FindFieldByNumber(static_cast<int>(number));
        if (large == nullptr && f != nullptr && f->type() == pb::FieldDescriptor::TYPE_BYTES &&
            !f->is_repeated() && f->real_containing_oneof() == nullptr && length >= min_field) {
          rest.resize(rest.size() - key_bytes.size());
          large_at = reader.position();
          if (!reader.skip(length)) return joined();
          large = f;
          large_length = length;
        } else {
          rest += length_bytes;
          if (!reader.copy(length, rest)) return joined();
        }
        break;
      }
      default:
        return joined();
    }
  }
  if (large == nullptr) return wire::decode(rest, out);  // `rest` is the whole body
  if (auto decoded = wire::decode(rest, out); !decoded) return joined();
  std::string payload;
  payload.reserve(large_length);
  reader.copy_from(large_at, large_length, payload, done);
  out.GetReflection()->SetString(&out, large, std::move(payload));
  return {};
}

EncodingAround encode_around(const pb::Message& rest, int field_number, std::size_t payload_size) {
  std::string encoded = wire::encode(rest);
  // Fields are written in ascending number order: the payload goes before the first larger one.
  std::size_t split = encoded.size();
  pb::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(encoded.data()),
                              static_cast<int>(encoded.size()));
  for (;;) {
    const auto at = static_cast<std::size_t>(in.CurrentPosition());
    const std::uint32_t tag = in.ReadTag();
    if (tag == 0) break;
    if (static_cast<int>(tag >> 3) > field_number) {
      split = at;
      break;
    }
    if (!pb::internal::WireFormatLite::SkipField(&in, tag)) break;
  }
  EncodingAround out;
  out.head.reserve(split + 16);
  out.head.assign(encoded, 0, split);
  put_varint((static_cast<std::uint64_t>(field_number) << 3) | 2, out.head);
  put_varint(payload_size, out.head);
  out.tail.assign(encoded, split);
  return out;
}

}  // namespace torvi::transport
