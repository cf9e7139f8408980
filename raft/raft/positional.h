// The compact positional encoding of zone records (commands, the state-machine snapshot image, the
// replication log's entry record): fixed-width little-endian integers, 64-bit length prefixes for
// texts, byte strings and lists, a 32-bit variant index, no varints, nothing after the last field.
//
// The reader's fault texts are part of what peers and operators see (they end up in
// "serialization error: ..."), so they are fixed here once for every record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torvi::raft {

using ByteString = std::vector<std::uint8_t>;

// Numbers stored in zone tables (indexes, sequence numbers, counters) are 8 bytes big-endian, so
// that key order is numeric order.
inline std::array<std::uint8_t, 8> be_u64(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return out;
}
// The number of exactly 8 stored bytes; none for any other length.
inline std::optional<std::uint64_t> read_be_u64(std::span<const std::uint8_t> b) {
  if (b.size() != 8) return std::nullopt;
  std::uint64_t v = 0;
  for (std::uint8_t c : b) v = (v << 8) | c;
  return v;
}

// A failure of the positional reader. to_string() is the display text.
class PositionalError {
 public:
  // Input ends inside a fixed-size field, a length, a byte string or the variant index.
  static PositionalError end_of_input() { return PositionalError("io error: unexpected end of file"); }
  // A text length runs past the end of the input: the end-of-input fault with no detail.
  static PositionalError text_past_end() { return PositionalError("io error: "); }
  static PositionalError invalid_utf8(std::string detail) {
    return PositionalError("string is not valid utf8: " + detail);
  }
  static PositionalError invalid_bool(std::uint8_t b) {
    return PositionalError("invalid u8 while decoding bool, expected 0 or 1, found " + std::to_string(b));
  }
  static PositionalError invalid_variant(std::uint32_t index, std::uint32_t count) {
    return PositionalError("invalid value: integer `" + std::to_string(index) + "`, expected variant index 0 <= i < " +
                           std::to_string(count));
  }
  static PositionalError custom(std::string text) { return PositionalError(std::move(text)); }

  const std::string& to_string() const { return text_; }
  bool operator==(const PositionalError&) const = default;

 private:
  explicit PositionalError(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

template <typename T>
using PositionalResult = std::expected<T, PositionalError>;

// Appends fields to a buffer; callers reserve the exact size first (see the size helpers).
class PositionalWriter {
 public:
  explicit PositionalWriter(ByteString& out) : out_(out) {}
  void u8(std::uint8_t v) { out_.push_back(v); }
  void boolean(bool v) { out_.push_back(v ? 1 : 0); }
  void u32(std::uint32_t v) { fixed(v); }
  void u64(std::uint64_t v) { fixed(v); }
  void i64(std::int64_t v) { fixed(static_cast<std::uint64_t>(v)); }
  void text(std::string_view s) { raw(s.data(), s.size()); }
  void bytes(std::span<const std::uint8_t> b) { raw(b.data(), b.size()); }

 private:
  template <typename U>
  void fixed(U v) {
    std::uint8_t buf[sizeof(U)];
    for (std::size_t i = 0; i < sizeof(U); ++i) buf[i] = static_cast<std::uint8_t>(v >> (8 * i));
    out_.insert(out_.end(), buf, buf + sizeof(U));
  }
  void raw(const void* p, std::size_t n) {
    u64(n);
    const auto* b = static_cast<const std::uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  ByteString& out_;
};

// Encoded size of a text or byte string field.
inline constexpr std::size_t positional_len(std::size_t payload) { return 8 + payload; }

// Reads fields in order from a byte slice; bytes after the last field read are left alone.
class PositionalReader {
 public:
  // The most a length prefix may make the reader reserve before the bytes are there.
  static constexpr std::size_t kMaxReserve = 1u << 20;

  explicit PositionalReader(std::span<const std::uint8_t> in) : p_(in.data()), end_(in.data() + in.size()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  PositionalResult<std::uint8_t> u8() {
    if (remaining() < 1) return std::unexpected(PositionalError::end_of_input());
    return *p_++;
  }
  PositionalResult<bool> boolean() {
    auto b = u8();
    if (!b) return std::unexpected(b.error());
    if (*b > 1) return std::unexpected(PositionalError::invalid_bool(*b));
    return *b == 1;
  }
  PositionalResult<std::uint32_t> u32() { return fixed<std::uint32_t>(); }
  PositionalResult<std::uint64_t> u64() { return fixed<std::uint64_t>(); }
  PositionalResult<std::int64_t> i64() {
    auto v = fixed<std::uint64_t>();
    if (!v) return std::unexpected(v.error());
    return static_cast<std::int64_t>(*v);
  }
  // A variant index below `count`.
  PositionalResult<std::uint32_t> variant(std::uint32_t count) {
    auto v = u32();
    if (!v) return v;
    if (*v >= count) return std::unexpected(PositionalError::invalid_variant(*v, count));
    return v;
  }
  PositionalResult<std::string> text();
  PositionalResult<ByteString> bytes();
  // Checks that `n` more bytes are there without reading them (for fields read together).
  bool has(std::size_t n) const { return remaining() >= n; }

 private:
  template <typename U>
  PositionalResult<U> fixed() {
    if (remaining() < sizeof(U)) return std::unexpected(PositionalError::end_of_input());
    U v = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(p_[i]) << (8 * i);
    p_ += sizeof(U);
    return v;
  }
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

}  // namespace torvi::raft
