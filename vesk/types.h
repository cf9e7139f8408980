// Stored type identities and key orders of the engine.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "vesk/error.h"
#include "vesk/tree_store/page_store/base.h"

namespace torvi::vesk {

// The stored identity of a key or value type: a classification byte (stored as kind + 1) and a
// name. Every type this engine reports is kind 0 (engine built-in).
struct TypeName {
  std::uint8_t classification = 0;
  std::string name;

  static TypeName internal(std::string n) { return {0, std::move(n)}; }
  std::string to_bytes() const;
  static std::expected<TypeName, StorageError> from_bytes(Bytes b);
  friend bool operator==(const TypeName&, const TypeName&) = default;
};

// How a tree orders its encoded keys.
enum class KeyOrder : std::uint8_t {
  Lexicographic,                // "&str" and "&[u8]": byte-wise, a prefix sorts first
  AllocatorStateKey,            // kind, then region number
  TransactionIdWithPagination,  // two little-endian u64
  U64,                          // SavepointId
  Unit,                         // "()": every key is equal
};

int compare_keys(KeyOrder order, Bytes a, Bytes b);

// The widths and key order of one tree; everything the page code needs to know about its types.
struct TreeTypes {
  std::optional<std::uint32_t> key_width;
  std::optional<std::uint32_t> value_width;
  KeyOrder order = KeyOrder::Lexicographic;
  int compare(Bytes a, Bytes b) const { return compare_keys(order, a, b); }
};

// The key and value types a table can be opened with.
struct KeyType {
  TypeName name;
  std::optional<std::uint32_t> fixed_width;
  KeyOrder order;
};
struct ValueType {
  TypeName name;
  std::optional<std::uint32_t> fixed_width;
};

inline KeyType str_key() { return {TypeName::internal("&str"), std::nullopt, KeyOrder::Lexicographic}; }
inline KeyType bytes_key() { return {TypeName::internal("&[u8]"), std::nullopt, KeyOrder::Lexicographic}; }
inline ValueType bytes_value() { return {TypeName::internal("&[u8]"), std::nullopt}; }
inline ValueType str_value() { return {TypeName::internal("&str"), std::nullopt}; }

// The engine's own system-table types.
inline KeyType allocator_state_key() {
  return {TypeName::internal("vesk::AllocatorStateKey"), 5, KeyOrder::AllocatorStateKey};
}
inline KeyType txid_pagination_key() {
  return {TypeName::internal("vesk::TransactionIdWithPagination"), 16, KeyOrder::TransactionIdWithPagination};
}
inline ValueType page_list_value() { return {TypeName::internal("vesk::PageList"), std::nullopt}; }
inline KeyType savepoint_id_key() { return {TypeName::internal("vesk::SavepointId"), 8, KeyOrder::U64}; }
inline ValueType savepoint_id_value() { return {TypeName::internal("vesk::SavepointId"), 8}; }
inline ValueType serialized_savepoint_value() { return {TypeName::internal("vesk::SerializedSavepoint"), std::nullopt}; }
inline KeyType unit_key() { return {TypeName::internal("()"), 0, KeyOrder::Unit}; }

}  // namespace torvi::vesk
