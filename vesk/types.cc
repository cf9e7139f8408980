/*
 * Encodes type names and compares stored keys according to their tree's key order. Numeric orders
 * read a key's integers only when its length allows it, so a malformed key is not read past its
 * end.
 */
#include "vesk/types.h"

#include <algorithm>
#include <cstring>

namespace torvi::vesk {

std::string TypeName::to_bytes() const {
  // Classification 0 with name "u64" becomes 4 bytes starting with 1; a leading zero byte is thus
  // refused by from_bytes.
  std::string out(1, static_cast<char>(classification + 1));
  out += name;
  return out;
}

std::expected<TypeName, StorageError> TypeName::from_bytes(Bytes b) {
  if (b.empty() || b[0] < 1 || b[0] > 3) return std::unexpected(StorageError::corrupted("Invalid stored type name"));
  return TypeName{static_cast<std::uint8_t>(b[0] - 1), std::string(reinterpret_cast<const char*>(b.data() + 1), b.size() - 1)};
}

namespace {
int lexicographic(Bytes a, Bytes b) {
  std::size_t n = std::min(a.size(), b.size());
  // memcmp must not receive a null pointer even for zero bytes, and an empty key may hold one.
  if (n != 0) {
    int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}
// Compares instead of subtracting, since a 64-bit difference does not fit an int.
int cmp_u64(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Kind rank of an allocator-state key: Legacy, Region, RegionFreeIndex, TransactionId.
int alloc_kind(Bytes k) {
  if (k.empty()) return 4;  // only a damaged page holds one; sort it last
  switch (k[0]) {
    case 0:
    case 1:
    case 2:
      return 0;
    case 3:
      return 1;
    case 4:
      return 2;
    case 5:
      return 3;
    default:
      return 4;
  }
}
}  // namespace

int compare_keys(KeyOrder order, Bytes a, Bytes b) {
  switch (order) {
    case KeyOrder::Lexicographic:
      return lexicographic(a, b);
    case KeyOrder::AllocatorStateKey: {
      int ka = alloc_kind(a), kb = alloc_kind(b);
      if (ka != kb) return ka < kb ? -1 : 1;
      // Regions are ordered by the number in bytes 1 to 4.
      if (ka == 1 && a.size() >= 5 && b.size() >= 5) return cmp_u64(load_u32(a.data() + 1), load_u32(b.data() + 1));
      return 0;
    }
    case KeyOrder::TransactionIdWithPagination:
      // With full-length keys the first integer decides and the second breaks ties: (5, 1), (5,
      // 2), (6, 0).
      if (a.size() != 16 || b.size() != 16) return lexicographic(a, b);
      if (int c = cmp_u64(load_u64(a.data()), load_u64(b.data())); c != 0) return c;
      return cmp_u64(load_u64(a.data() + 8), load_u64(b.data() + 8));
    case KeyOrder::U64:
      if (a.size() != 8 || b.size() != 8) return lexicographic(a, b);
      return cmp_u64(load_u64(a.data()), load_u64(b.data()));
    case KeyOrder::Unit:
      return 0;
  }
  return 0;
}

}  // namespace torvi::vesk
