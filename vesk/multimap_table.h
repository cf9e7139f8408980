// Multimap tables at the page level: a multimap maps a key to a set of values. In its main tree
// each value is a collection whose first byte is its form: the set stored inline in the entry, or
// a 33-byte reference to a value subtree (a B-tree whose keys are the set's values and whose
// values are empty). The catalog needs these walks to repair, verify, delete and commit such a
// table; the page bytes come from the file, so every malformed collection is refused as
// corruption, never trusted.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "vesk/error.h"
#include "vesk/tree_store/btree.h"
#include "vesk/types.h"

namespace torvi::vesk {

inline constexpr std::uint8_t MULTIMAP_INLINE = 1;
inline constexpr std::uint8_t MULTIMAP_SUBTREE = 3;
inline constexpr std::size_t SUBTREE_REFERENCE_SIZE = 1 + BtreeHeader::kSerializedSize;

// The stored reference to a value subtree: the form byte, then the subtree's root header.
std::array<std::uint8_t, SUBTREE_REFERENCE_SIZE> make_subtree_data(const BtreeHeader& h);

// The root headers of the value subtrees that a main-tree leaf's entries reference, in entry
// order (inline collections contribute nothing); empty for a branch page. `main` gives the main
// tree's widths (the table's key width, variable values). Another page type, an unknown form
// byte, an empty value or a short reference is corruption.
std::expected<std::vector<BtreeHeader>, StorageError> parse_subtree_roots(Bytes page, const TreeTypes& main);

// Every page of a multimap table: the main tree in pre-order, each leaf's value subtrees right
// after the leaf. A page met twice anywhere in the table is corruption.
std::expected<void, StorageError> visit_multimap_pages(
    const TransactionalMemory& mem, std::optional<BtreeHeader> root, const TreeTypes& main,
    const TreeTypes& subtree, PageHint hint, const std::function<std::expected<void, StorageError>(PageNumber)>& f);

// True when the main tree and every value subtree match their recorded checksums. Corruption
// answers false; only read failures are errors.
std::expected<bool, StorageError> verify_multimap_checksums(const TransactionalMemory& mem,
                                                            std::optional<BtreeHeader> root, const TreeTypes& main,
                                                            const TreeTypes& subtree, PageHint hint);

// Commit step: finalises the checksums of the value subtrees written in this transaction (found
// through the main tree's uncommitted pages only), rewrites their references in place, then
// finalises the main tree. Returns the main tree's final root.
std::expected<std::optional<BtreeHeader>, StorageError> finalize_multimap_checksums(TransactionalMemory& mem,
                                                                                    std::optional<BtreeHeader> root,
                                                                                    const TreeTypes& main,
                                                                                    const TreeTypes& subtree);

}  // namespace torvi::vesk
