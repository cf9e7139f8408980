/*
 * Encodes table definitions as catalog records and works on the trees those records point to. On
 * the read side a record is decoded and checked against the requested kind, and its root then
 * leads to the table's own pages for walking or checksum verification. On the write side, roots
 * staged in pending_ stay out of the catalog until flush_table_root_updates finalizes their
 * checksums and rewrites the records. That flush changes the catalog tree, so it has to come
 * before the catalog's own finalize.
 */
#include "vesk/tree_store/table_tree.h"

#include <cstring>

#include "vesk/multimap_table.h"

namespace torvi::vesk {

namespace {
// Stored kind bytes, kept apart from the values of TableKind (0 and 1), so reordering the enum
// does not change existing records.
constexpr std::uint8_t kNormal = 3;
constexpr std::uint8_t kMultimap = 4;
// The fixed head ends with the key type's length in bytes 60 to 63; the two type names follow from
// byte 64.
constexpr std::size_t kHead = 64;
Bytes bytes_of(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
StorageError bad_definition(const char* what) {
  return StorageError::corrupted(std::string("Invalid table definition: ") + what);
}
}  // namespace

// Matches on the name alone, not the classification, and compares keys of any other type as plain
// bytes. The order for a stored name must not change: existing trees are sorted by it, and lookups
// would miss their keys.
KeyOrder key_order_for(const TypeName& t) {
  if (t.name == "vesk::AllocatorStateKey") return KeyOrder::AllocatorStateKey;
  if (t.name == "vesk::TransactionIdWithPagination") return KeyOrder::TransactionIdWithPagination;
  if (t.name == "vesk::SavepointId") return KeyOrder::U64;
  if (t.name == "()") return KeyOrder::Unit;
  return KeyOrder::Lexicographic;
}

// Kind, root, length and alignments keep their defaults, so the result describes an empty normal
// table.
InternalTableDefinition InternalTableDefinition::for_types(const KeyType& k, const ValueType& v) {
  InternalTableDefinition d;
  d.key_width = k.fixed_width;
  d.value_width = v.fixed_width;
  d.key_type = k.name;
  d.value_type = v.name;
  return d;
}

TreeTypes InternalTableDefinition::tree_types() const {
  if (kind == TableKind::Multimap) return TreeTypes{key_width, std::nullopt, key_order_for(key_type)};
  return TreeTypes{key_width, value_width, key_order_for(key_type)};
}

// The fixed value width of 0 differs from nullopt, which stands for variable width.
TreeTypes InternalTableDefinition::subtree_types() const { return TreeTypes{value_width, 0, key_order_for(value_type)}; }

namespace {
std::expected<void, StorageError> visit_table_pages(const TransactionalMemory& mem, const InternalTableDefinition& d,
                                                    const std::function<std::expected<void, StorageError>(PageNumber)>& f) {
  if (d.kind == TableKind::Multimap)
    return visit_multimap_pages(mem, d.root, d.tree_types(), d.subtree_types(), PageHint::None, f);
  return visit_pages(mem, d.root, d.tree_types(), PageHint::None, f);
}
}  // namespace

// An absent root or width leaves its flag and its bytes zero instead of shortening the record, so
// the size depends only on the type names: encoded names of 4 and 5 bytes give 73 bytes with or
// without a root. create_and_fill_table relies on this.
std::vector<std::uint8_t> InternalTableDefinition::as_bytes() const {
  std::string kt = key_type.to_bytes(), vt = value_type.to_bytes();
  std::vector<std::uint8_t> out(kHead + kt.size() + vt.size(), 0);
  std::uint8_t* p = out.data();
  p[0] = kind == TableKind::Normal ? kNormal : kMultimap;
  store_u64(p + 1, length);
  if (root) {
    p[9] = 1;
    root->to_bytes(p + 10);
  }
  if (key_width) {
    p[42] = 1;
    store_u32(p + 43, *key_width);
  }
  if (value_width) {
    p[47] = 1;
    store_u32(p + 48, *value_width);
  }
  store_u32(p + 52, key_alignment);
  store_u32(p + 56, value_alignment);
  store_u32(p + 60, static_cast<std::uint32_t>(kt.size()));
  std::memcpy(p + kHead, kt.data(), kt.size());
  std::memcpy(p + kHead + kt.size(), vt.data(), vt.size());
  return out;
}

std::expected<InternalTableDefinition, StorageError> InternalTableDefinition::from_bytes(Bytes b) {
  // Covers every fixed-offset read below, the last of which ends at byte 63.
  if (b.size() < kHead) return std::unexpected(bad_definition("too short"));
  InternalTableDefinition d;
  if (b[0] == kNormal)
    d.kind = TableKind::Normal;
  else if (b[0] == kMultimap)
    d.kind = TableKind::Multimap;
  else
    return std::unexpected(bad_definition("unknown kind"));
  d.length = load_u64(b.data() + 1);
  if (b[9] != 0) d.root = BtreeHeader::from_bytes(b.data() + 10);
  if (b[42] != 0) d.key_width = load_u32(b.data() + 43);
  if (b[47] != 0) d.value_width = load_u32(b.data() + 48);
  d.key_alignment = load_u32(b.data() + 52);
  d.value_alignment = load_u32(b.data() + 56);
  // Held in 64 bits so that kHead + l cannot wrap. In a 73-byte record, l = 4 puts the key type in
  // bytes 64 to 67 and the value type in 68 to 72; l = 9 passes the size check but leaves an empty
  // value type, which TypeName::from_bytes refuses; l = 10 fails the check.
  std::uint64_t l = load_u32(b.data() + 60);
  if (kHead + l > b.size()) return std::unexpected(bad_definition("key type beyond the record"));
  auto kt = TypeName::from_bytes(b.subspan(kHead, l));
  auto vt = TypeName::from_bytes(b.subspan(kHead + l));
  if (!kt || !vt) return std::unexpected(bad_definition("bad type name"));
  d.key_type = *kt;
  d.value_type = *vt;
  return d;
}

std::expected<void, TableError> InternalTableDefinition::check_match_untyped(TableKind requested,
                                                                             const std::string& name) const {
  // The error tells the stored kind, not the requested one: asking for a normal table under a
  // multimap's name gives is_multimap.
  if (kind != requested)
    return std::unexpected(kind == TableKind::Multimap ? TableError::is_multimap(name) : TableError::is_not_multimap(name));
  if (key_alignment != 1) return std::unexpected(TableError::type_definition_changed(key_type.name, key_alignment, key_width));
  if (value_alignment != 1)
    return std::unexpected(TableError::type_definition_changed(value_type.name, value_alignment, value_width));
  return {};
}

std::expected<void, TableError> InternalTableDefinition::check_match(const std::string& name, const KeyType& k,
                                                                     const ValueType& v) const {
  // Only normal tables can pass the typed check; a multimap is refused here even when its type
  // names match.
  if (auto r = check_match_untyped(TableKind::Normal, name); !r) return r;
  // Names are compared before widths, so a type that kept its name but went from width 8 to 16 is
  // reported as a changed definition, not as a mismatch.
  if (key_type != k.name || value_type != v.name)
    return std::unexpected(TableError::type_mismatch(name, key_type.name, value_type.name));
  if (key_width != k.fixed_width) return std::unexpected(TableError::type_definition_changed(k.name.name, key_alignment, key_width));
  if (value_width != v.fixed_width)
    return std::unexpected(TableError::type_definition_changed(v.name.name, value_alignment, value_width));
  return {};
}

// ---- read side

std::expected<std::optional<InternalTableDefinition>, TableError> TableTree::get_table_untyped(const std::string& name,
                                                                                               TableKind kind) const {
  auto g = tree_.get(bytes_of(name));
  if (!g) return std::unexpected(TableError::storage(g.error()));
  // An unknown name is a success holding nullopt, while a name of the other kind is an error
  // below, so callers can tell the two apart.
  if (!*g) return std::nullopt;
  auto d = InternalTableDefinition::from_bytes((*g)->value());
  if (!d) return std::unexpected(TableError::storage(d.error()));
  if (auto r = d->check_match_untyped(kind, name); !r) return std::unexpected(r.error());
  return *d;
}

// Decodes every record, so a single malformed definition fails the whole listing, and with it
// list_tables for either kind.
std::expected<std::vector<std::pair<std::string, InternalTableDefinition>>, StorageError> TableTree::all_entries() const {
  std::vector<std::pair<std::string, InternalTableDefinition>> out;
  auto it = tree_.range(KeyRange::all());
  if (!it) return std::unexpected(it.error());
  while (true) {
    auto e = it->next();
    if (!e) return std::unexpected(e.error());
    if (!*e) break;
    auto d = InternalTableDefinition::from_bytes((*e)->value.value());
    if (!d) return std::unexpected(d.error());
    out.emplace_back(std::string((*e)->key.as_string()), std::move(*d));
  }
  return out;
}

std::expected<std::vector<std::string>, StorageError> TableTree::list_tables(TableKind kind) const {
  auto all = all_entries();
  if (!all) return std::unexpected(all.error());
  std::vector<std::string> names;
  for (auto& [name, d] : *all)
    if (d.kind == kind) names.push_back(name);
  return names;
}

std::expected<void, StorageError> TableTree::visit_all_pages(
    const std::function<std::expected<void, StorageError>(PageNumber)>& visitor) const {
  if (auto r = visit_pages(*tree_mem(), tree_.root(), catalog_types(), PageHint::None, visitor); !r) return r;
  for (TableKind kind : {TableKind::Normal, TableKind::Multimap}) {
    auto names = list_tables(kind);
    if (!names) return std::unexpected(names.error());
    for (const std::string& name : *names) {
      auto d = get_table_untyped(name, kind);
      if (!d) return std::unexpected(d.error().into_storage_error_or_corrupted("Internal corruption"));
      // The name was just listed from the same tree, so a failed lookup means a damaged catalog,
      // for example keys out of order that a range walk passes over but a search misses.
      if (!*d) return std::unexpected(StorageError::corrupted("Internal corruption: listed table " + name + " is missing"));
      if (auto r = visit_table_pages(*tree_mem(), **d, visitor); !r) return r;
    }
  }
  return {};
}

std::expected<bool, StorageError> TableTree::verify_checksums() const {
  // The catalog's own pages are verified first, so table roots are read only from records whose
  // checksums held.
  auto ok = vesk::verify_checksums(*tree_mem(), tree_.root(), catalog_types(), PageHint::None);
  if (!ok || !*ok) return ok;
  auto all = all_entries();
  if (!all) {
    // Corruption answers the question asked, so it becomes false; other errors say nothing about
    // the checksums and are passed on.
    if (all.error().kind() == StorageError::Kind::Corrupted) return false;
    return std::unexpected(all.error());
  }
  for (auto& [name, d] : *all) {
    auto r = d.kind == TableKind::Multimap
                 ? verify_multimap_checksums(*tree_mem(), d.root, d.tree_types(), d.subtree_types(), PageHint::None)
                 : vesk::verify_checksums(*tree_mem(), d.root, d.tree_types(), PageHint::None);
    if (!r || !*r) return r;
  }
  return true;
}

// ---- write side

std::expected<std::optional<InternalTableDefinition>, TableError> TableTreeMut::get_table_untyped(
    const std::string& name, TableKind kind) const {
  TableTree view(tree_.get_root(), mem_, PageHint::None);
  auto d = view.get_table_untyped(name, kind);
  if (!d || !*d) return d;
  // Only root and length are overlaid; kind, widths and types still come from the record. A staged
  // name without a record has already returned nullopt.
  if (auto it = pending_.find(name); it != pending_.end()) {
    (*d)->root = it->second.root;
    (*d)->length = it->second.length;
  }
  return d;
}

std::expected<void, StorageError> TableTreeMut::insert_definition(const std::string& name,
                                                                  const InternalTableDefinition& d) {
  auto bytes = d.as_bytes();
  auto r = tree_.insert(bytes_of(name), bytes);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<bool, TableError> TableTreeMut::delete_table(const std::string& name, TableKind kind) {
  auto d = get_table_untyped(name, kind);
  if (!d) return std::unexpected(d.error());
  if (!*d) return false;
  std::vector<PageNumber> pages;
  // Pages are collected before any is freed, because the walk still has to read parents to reach
  // their children. The definition carries the staged root, so the walk covers the table's latest
  // tree.
  auto walked = visit_table_pages(*mem_, **d, [&](PageNumber p) -> std::expected<void, StorageError> {
    pages.push_back(p);
    return {};
  });
  if (!walked) return std::unexpected(TableError::storage(walked.error()));
  {
    // tree_ was given the same freed_ list, so this lock is released before the removal below.
    std::lock_guard l(freed_->mutex);
    for (PageNumber p : pages)
      if (!mem_->free_if_uncommitted(p, *tracker_)) freed_->pages.push_back(p);
  }
  // A staged entry left behind would make the next flush report the table as missing from the
  // catalog.
  pending_.erase(name);
  auto removed = tree_.remove(bytes_of(name));
  if (!removed) return std::unexpected(TableError::storage(removed.error()));
  return removed->has_value();
}

std::expected<void, StorageError> TableTreeMut::flush_table_root_updates() {
  auto pending = std::move(pending_);
  // A moved-from map has no specified content, so it is emptied explicitly. The staged entries are
  // gone from here on, even if the loop returns early with an error.
  pending_.clear();
  for (auto& [name, p] : pending) {
    auto g = tree_.get(bytes_of(name));
    if (!g) return std::unexpected(g.error());
    if (!*g) return std::unexpected(StorageError::corrupted("Staged table " + name + " is missing from the catalog"));
    auto d = InternalTableDefinition::from_bytes((*g)->value());
    if (!d) return std::unexpected(d.error());
    // An equal root is not enough to skip: an uncommitted one still needs its checksums finalized.
    if (!p.root_uncommitted && d->root == p.root) continue;
    auto root = d->kind == TableKind::Multimap
                    ? finalize_multimap_checksums(*mem_, p.root, d->tree_types(), d->subtree_types())
                    : vesk::finalize_dirty_checksums(*mem_, p.root, d->tree_types());
    if (!root) return std::unexpected(root.error());
    // Finalizing returns the header to store, which replaces the staged one.
    d->root = *root;
    d->length = p.length;
    if (auto r = insert_definition(name, *d); !r) return r;
  }
  return {};
}

std::expected<void, StorageError> TableTreeMut::create_and_fill_table(
    const std::string& name, const KeyType& k, const ValueType& v,
    const std::function<std::expected<void, StorageError>(BtreeMut&)>& fill) {
  // Staged roots must be flushed before this call; otherwise the process ends here.
  if (!pending_.empty()) std::abort();
  auto existing = tree_.get(bytes_of(name));
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::unexpected(StorageError::corrupted("Table " + name + " exists after its deletion"));
  InternalTableDefinition d = InternalTableDefinition::for_types(k, v);
  // Inserting the empty definition first gives the record its place in the catalog before `fill`
  // runs. The final record has the same size, since only root and length change, so it can
  // overwrite this one.
  if (auto r = insert_definition(name, d); !r) return r;
  BtreeMut table(std::nullopt, mem_, freed_, tracker_, d.tree_types());
  if (auto r = fill(table); !r) return r;
  auto root = table.finalize_dirty_checksums();
  if (!root) return std::unexpected(root.error());
  d.root = *root;
  // A table that `fill` left empty has no root, hence length 0.
  d.length = *root ? (*root)->length : 0;
  return tree_.insert_inplace(bytes_of(name), d.as_bytes());
}

}  // namespace torvi::vesk
