// Low-level helpers shared by the page store: little-endian access, page numbers, the page
// checksum and the stored root reference of a tree.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace torvi::vesk {

using Bytes = std::span<const std::uint8_t>;
using MutBytes = std::span<std::uint8_t>;
using TransactionId = std::uint64_t;
using SavepointId = std::uint64_t;

// 128-bit checksums are kept as (low, high) 64-bit halves and stored little-endian.
struct Checksum {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  friend bool operator==(const Checksum&, const Checksum&) = default;
};

// The placeholder recorded for every page the open write transaction writes; commit replaces it.
inline constexpr Checksum PENDING_CHECKSUM{999, 0};

// XXH3-128, seed 0, of `data`.
Checksum xxh3_checksum(Bytes data);

inline std::uint16_t load_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void store_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_u32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
inline void store_u64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }
inline Checksum load_checksum(const std::uint8_t* p) { return {load_u64(p), load_u64(p + 8)}; }
inline void store_checksum(std::uint8_t* p, Checksum c) {
  store_u64(p, c.lo);
  store_u64(p + 8, c.hi);
}

// The address of a block of 2^order pages inside one region.
struct PageNumber {
  std::uint32_t region = 0;
  std::uint32_t index = 0;
  std::uint8_t order = 0;

  friend bool operator==(const PageNumber&, const PageNumber&) = default;
  friend auto operator<=>(const PageNumber&, const PageNumber&) = default;

  std::uint64_t pack() const {
    return (static_cast<std::uint64_t>(index) & 0xFFFFF) |
           ((static_cast<std::uint64_t>(region) & 0xFFFFF) << 20) |
           (static_cast<std::uint64_t>(order & 0x1F) << 59);
  }
  static PageNumber unpack(std::uint64_t v) {
    PageNumber p;
    p.order = static_cast<std::uint8_t>(v >> 59);
    p.region = static_cast<std::uint32_t>((v >> 20) & 0xFFFFF);
    p.index = static_cast<std::uint32_t>(v & (0xFFFFFull >> p.order));
    return p;
  }
  // Byte offset and length of the block in the file.
  std::uint64_t address(std::uint64_t page_size, std::uint64_t region_size,
                        std::uint64_t region_header_bytes) const {
    return page_size + region * region_size + region_header_bytes + index * (page_size << order);
  }
  std::uint64_t length(std::uint64_t page_size) const { return page_size << order; }
  std::string to_string() const;  // r<region>.<index>/<order>
};

// Set hashing: multiply-and-rotate of the packed form.
struct FastHasher64 {
  std::size_t operator()(std::uint64_t k) const {
    std::uint64_t h = k * 0xf1357aea2e62a9c5ull;
    return static_cast<std::size_t>((h << 26) | (h >> 38));
  }
  std::size_t operator()(const PageNumber& p) const { return (*this)(p.pack()); }
};

// The root reference of one B-tree: root page, its checksum and the number of entries.
struct BtreeHeader {
  PageNumber root;
  Checksum checksum;
  std::uint64_t length = 0;

  friend bool operator==(const BtreeHeader&, const BtreeHeader&) = default;

  static constexpr std::size_t kSerializedSize = 32;
  void to_bytes(std::uint8_t* out) const {
    store_u64(out, root.pack());
    store_checksum(out + 8, checksum);
    store_u64(out + 24, length);
  }
  static BtreeHeader from_bytes(const std::uint8_t* in) {
    return {PageNumber::unpack(load_u64(in)), load_checksum(in + 8), load_u64(in + 24)};
  }
};

}  // namespace torvi::vesk
