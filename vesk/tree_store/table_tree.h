// The table catalog: a B-tree from table name to its stored definition (kind, root, length,
// widths, alignments and type names). TableTree reads a committed catalog; TableTreeMut is the
// write transaction's catalog with the roots that closed tables staged for the commit.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk/error.h"
#include "vesk/tree_store/btree.h"
#include "vesk/types.h"

namespace torvi::vesk {

enum class TableKind : std::uint8_t { Normal, Multimap };

struct InternalTableDefinition {
  TableKind kind = TableKind::Normal;
  std::optional<BtreeHeader> root;
  std::uint64_t length = 0;
  std::optional<std::uint32_t> key_width;
  std::optional<std::uint32_t> value_width;
  std::uint32_t key_alignment = 1;
  std::uint32_t value_alignment = 1;
  TypeName key_type;
  TypeName value_type;

  static InternalTableDefinition for_types(const KeyType& k, const ValueType& v);
  std::vector<std::uint8_t> as_bytes() const;
  // Stored definitions come from the file: anything malformed is refused as corruption.
  static std::expected<InternalTableDefinition, StorageError> from_bytes(Bytes b);
  // Kind and alignment check against the requested kind.
  std::expected<void, TableError> check_match_untyped(TableKind requested, const std::string& name) const;
  // The full typed check of an open: kind, alignments, type names, widths.
  std::expected<void, TableError> check_match(const std::string& name, const KeyType& k, const ValueType& v) const;
  // The widths and key order of the table's tree; a multimap's main tree holds variable-width
  // value collections whatever the value width.
  TreeTypes tree_types() const;
  // A multimap's value subtrees: the values as keys, empty values.
  TreeTypes subtree_types() const;
};

inline TreeTypes catalog_types() { return TreeTypes{std::nullopt, std::nullopt, KeyOrder::Lexicographic}; }
// The key order the engine uses for a stored key type name.
KeyOrder key_order_for(const TypeName& key_type);

class TableTree {
 public:
  TableTree(std::optional<BtreeHeader> root, std::shared_ptr<TransactionalMemory> mem, PageHint hint)
      : mem_(mem), tree_(root, std::move(mem), hint, catalog_types()) {}
  std::expected<std::optional<InternalTableDefinition>, TableError> get_table_untyped(const std::string& name,
                                                                                      TableKind kind) const;
  std::expected<std::vector<std::string>, StorageError> list_tables(TableKind kind) const;
  // Visits every page reachable from the catalog: its own pages, then every normal table's, then
  // every multimap table's with its value subtrees.
  std::expected<void, StorageError> visit_all_pages(
      const std::function<std::expected<void, StorageError>(PageNumber)>& visitor) const;
  std::expected<bool, StorageError> verify_checksums() const;
  const std::optional<BtreeHeader>& root() const { return tree_.root(); }

 private:
  std::expected<std::vector<std::pair<std::string, InternalTableDefinition>>, StorageError> all_entries() const;
  const TransactionalMemory* tree_mem() const { return mem_.get(); }
  std::shared_ptr<TransactionalMemory> mem_;
  Btree tree_;
};

class TableTreeMut {
 public:
  struct Pending {
    std::optional<BtreeHeader> root;
    std::uint64_t length = 0;
    bool root_uncommitted = false;
  };

  TableTreeMut(std::optional<BtreeHeader> root, std::shared_ptr<TransactionalMemory> mem,
               std::shared_ptr<FreedPages> freed, std::shared_ptr<PageTracker> tracker)
      : mem_(mem), freed_(freed), tracker_(tracker), tree_(root, std::move(mem), std::move(freed), std::move(tracker),
                                                           catalog_types()) {}

  // Seen through the staged updates of this transaction.
  std::expected<std::optional<InternalTableDefinition>, TableError> get_table_untyped(const std::string& name,
                                                                                      TableKind kind) const;
  std::expected<void, StorageError> insert_definition(const std::string& name, const InternalTableDefinition& d);
  void stage_update_table_root(const std::string& name, std::optional<BtreeHeader> root, std::uint64_t length,
                               bool root_uncommitted) {
    pending_[name] = Pending{root, length, root_uncommitted};
  }
  std::expected<bool, TableError> delete_table(const std::string& name, TableKind kind);
  std::expected<void, StorageError> flush_table_root_updates();
  // Creates `name`, lets `fill` write its tree, then writes the final definition in place, so
  // nothing is allocated or freed once `fill` returns.
  std::expected<void, StorageError> create_and_fill_table(
      const std::string& name, const KeyType& k, const ValueType& v,
      const std::function<std::expected<void, StorageError>(BtreeMut&)>& fill);
  std::expected<std::optional<BtreeHeader>, StorageError> finalize_dirty_checksums() {
    return tree_.finalize_dirty_checksums();
  }
  void clear_root_updates_and_close() {
    pending_.clear();
    (void)tracker_->close();
  }
  bool has_pending() const { return !pending_.empty(); }
  const std::optional<BtreeHeader>& root() const { return tree_.get_root(); }
  BtreeMut& tree() { return tree_; }
  std::shared_ptr<TransactionalMemory> mem() const { return mem_; }
  std::shared_ptr<FreedPages> freed() const { return freed_; }
  std::shared_ptr<PageTracker> tracker() const { return tracker_; }

 private:
  std::shared_ptr<TransactionalMemory> mem_;
  std::shared_ptr<FreedPages> freed_;
  std::shared_ptr<PageTracker> tracker_;
  BtreeMut tree_;
  std::map<std::string, Pending> pending_;
};

}  // namespace torvi::vesk
