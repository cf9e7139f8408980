// A bit set with summary levels: bit j of a level is set when word j of the level below is all
// ones, so the lowest clear leaf bit is found with one word read per level.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "vesk/error.h"
#include "vesk/tree_store/page_store/base.h"

namespace torvi::vesk {

class U64GroupedBitmap {
 public:
  U64GroupedBitmap() = default;
  explicit U64GroupedBitmap(std::uint32_t len);  // all bits set
  std::uint32_t len() const { return len_; }
  bool get(std::uint32_t i) const { return (data_[i / 64] >> (i % 64)) & 1; }
  void set(std::uint32_t i) { data_[i / 64] |= 1ull << (i % 64); }
  void clear(std::uint32_t i) { data_[i / 64] &= ~(1ull << (i % 64)); }
  std::uint64_t word(std::size_t i) const { return data_[i]; }
  std::size_t words() const { return data_.size(); }
  bool all_ones(std::size_t word) const { return data_[word] == ~0ull; }
  void resize(std::uint32_t len);

  void serialize(std::vector<std::uint8_t>& out) const;
  friend bool operator==(const U64GroupedBitmap&, const U64GroupedBitmap&) = default;

 private:
  friend class BtreeBitmap;
  std::vector<std::uint64_t> data_;
  std::uint32_t len_ = 0;
};

class BtreeBitmap {
 public:
  BtreeBitmap() = default;
  BtreeBitmap(std::uint32_t elements, std::uint32_t capacity);  // all bits set

  bool get(std::uint32_t i) const;
  void set(std::uint32_t i);
  void clear(std::uint32_t i);
  std::optional<std::uint32_t> first_clear() const;
  void resize(std::uint32_t elements);
  std::uint32_t len() const { return levels_.back().len(); }
  std::size_t get_height() const { return levels_.size(); }
  const U64GroupedBitmap& get_level(std::size_t i) const { return levels_[i]; }
  // True when the leaf level has a clear bit.
  bool any_clear() const;
  // True when bits `from` to `to` - 1 are all set.
  bool all_set(std::uint32_t from, std::uint32_t to) const;
  // Whether the summary levels can address `elements` bits (resize never adds levels).
  bool can_hold(std::uint32_t elements) const;

  std::vector<std::uint8_t> serialize() const;
  // Refuses input that breaks the format with a corruption error.
  static std::expected<BtreeBitmap, StorageError> deserialize(Bytes in);
  friend bool operator==(const BtreeBitmap&, const BtreeBitmap&) = default;

 private:
  std::vector<U64GroupedBitmap> levels_;  // root first
};

}  // namespace torvi::vesk
