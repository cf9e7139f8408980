/*
 * Runs write and read transactions over page trees, with one catalog for user tables and another
 * for system tables. An open Table edits its own tree and hands the new root to the catalog when
 * it is closed or the transaction commits. Commit then records the pages given up in system tables
 * keyed by transaction id, releases the lists that no live reader needs, and passes both catalog
 * roots to mem->commit. A failed change poisons the transaction, which turns its commit into an
 * abort. The guard is released last and lets the next writer start.
 */
#include "vesk/transactions.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vesk/transactions_state.h"

namespace torvi::vesk {

namespace {
[[noreturn]] void invariant(const char* what) {
  std::fprintf(stderr, "vesk transaction invariant violated: %s\n", what);
  std::abort();
}
Bytes name_bytes(const std::string& s) { return as_bytes(s); }

// A stored list is a two-byte count followed by eight bytes for each page, so 400 pages need 2 + 8
// * 400 = 3202 bytes and 200 pages need 1602. Each page limit and its byte size must change
// together, or write_page_list runs past the reserved value.
constexpr std::size_t kDataListPages = 400;
constexpr std::size_t kDataListBytes = 3202;
constexpr std::size_t kSystemListPages = 200;
constexpr std::size_t kSystemListBytes = 1602;

// Writes pages[from, to) behind their count. The buffer is cleared first because a short list
// leaves a tail: 100 pages in a 3202-byte value use 802 bytes.
void write_page_list(MutBytes out, const std::vector<PageNumber>& pages, std::size_t from, std::size_t to) {
  std::fill(out.begin(), out.end(), 0);
  store_u16(out.data(), static_cast<std::uint16_t>(to - from));
  for (std::size_t i = from; i < to; ++i) store_u64(out.data() + 2 + 8 * (i - from), pages[i].pack());
}

StorageError system_table_corrupted(const TableError& e) {
  if (e.kind() == TableError::Kind::Storage) return e.storage_error();
  return StorageError::corrupted("Internal error. System table is corrupted: " + e.to_string());
}
}  // namespace

// The transaction id comes first and the pagination second, so one transaction can own several
// lists and keys_below can bound a range by id.
std::array<std::uint8_t, 16> txid_key(TransactionId id, std::uint64_t pagination) {
  std::array<std::uint8_t, 16> k{};
  store_u64(k.data(), id);
  store_u64(k.data() + 8, pagination);
  return k;
}

std::array<std::uint8_t, 5> allocator_key(std::uint8_t kind, std::uint32_t region) {
  std::array<std::uint8_t, 5> k{};
  k[0] = kind;
  store_u32(k.data() + 1, region);
  return k;
}

// The count is read before the entries are checked against it: a count of 3 needs at least 26
// bytes. Longer values are accepted, because the writer reserves a full-size value even for a
// short list.
std::expected<std::vector<PageNumber>, StorageError> parse_page_list(Bytes value) {
  if (value.size() < 2) return std::unexpected(StorageError::corrupted("Page list shorter than its count"));
  std::size_t n = load_u16(value.data());
  if (value.size() < 2 + 8 * n) return std::unexpected(StorageError::corrupted("Page list shorter than its count"));
  std::vector<PageNumber> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(PageNumber::unpack(load_u64(value.data() + 2 + 8 * i)));
  return out;
}

// Splits the pages into lists of at most per_entry, taken from the back so that the rest need not
// move. With 900 pages and 400 per entry, pages 500 to 899 go under pagination 0, 100 to 499 under
// 1 and 0 to 99 under 2, if pagination starts at 0. An empty vector writes no entry. The caller's
// pagination is left at the next unused number.
std::expected<void, StorageError> record_page_list(BtreeMut& tree, TransactionId id, std::vector<PageNumber> pages,
                                                   std::size_t per_entry, std::size_t value_bytes,
                                                   std::uint64_t& pagination) {
  while (!pages.empty()) {
    auto key = txid_key(id, pagination);
    auto g = tree.insert_reserve(key, value_bytes);
    if (!g) return std::unexpected(g.error());
    std::size_t take = std::min(per_entry, pages.size());
    write_page_list(g->value(), pages, pages.size() - take, pages.size());
    pages.resize(pages.size() - take);
    ++pagination;
  }
  return {};
}

// ---- system tables seen from the committing transaction

namespace {

std::string location_text(const std::source_location& where) {
  return fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
}

struct SystemTable {
  std::string name;
  BtreeMut tree;
};

// A table that does not exist yet gets its definition inserted at once. Changes to the returned
// tree do not reach the catalog by themselves; the caller has to pass the table to stage
// afterwards.
std::expected<SystemTable, StorageError> open_system_table(WriteState& s, const std::string& name, const KeyType& k,
                                                           const ValueType& v) {
  auto d = s.system_tables->get_table_untyped(name, TableKind::Normal);
  if (!d) return std::unexpected(system_table_corrupted(d.error()));
  InternalTableDefinition def;
  if (*d) {
    if (auto m = (*d)->check_match(name, k, v); !m) return std::unexpected(system_table_corrupted(m.error()));
    def = **d;
  } else {
    def = InternalTableDefinition::for_types(k, v);
    if (auto r = s.system_tables->insert_definition(name, def); !r) return std::unexpected(r.error());
  }
  return SystemTable{name, BtreeMut(def.root, s.mem, s.system_freed, s.system_tracker, def.tree_types())};
}

void stage(WriteState& s, SystemTable& t) {
  const auto& root = t.tree.get_root();
  s.system_tables->stage_update_table_root(t.name, root, root ? root->length : 0,
                                           root && s.mem->uncommitted(root->root));
}

// Collects the keys as copies, so that callers can remove entries from the same tree after the
// iterator is gone. The range runs from (0, 0) to (bound, 0), the place of the bound transaction's
// first list.
std::expected<std::vector<std::array<std::uint8_t, 16>>, StorageError> keys_below(BtreeMut& tree, TransactionId bound) {
  std::vector<std::array<std::uint8_t, 16>> keys;
  auto lo = txid_key(0, 0), hi = txid_key(bound, 0);
  KeyRange r{std::vector<std::uint8_t>(lo.begin(), lo.end()), std::vector<std::uint8_t>(hi.begin(), hi.end()), false};
  auto it = tree.range(r);
  if (!it) return std::unexpected(it.error());
  while (true) {
    auto e = it->next();
    if (!e) return std::unexpected(e.error());
    if (!*e) break;
    Bytes k = (*e)->key.value();
    if (k.size() != 16) return std::unexpected(StorageError::corrupted("Page list key of the wrong width"));
    std::array<std::uint8_t, 16> a;
    std::memcpy(a.data(), k.data(), 16);
    keys.push_back(a);
  }
  return keys;
}

std::expected<void, StorageError> release_page_lists(WriteState& s, BtreeMut& tree, TransactionId bound) {
  auto keys = keys_below(tree, bound);
  if (!keys) return std::unexpected(keys.error());
  for (const auto& k : *keys) {
    auto removed = tree.remove(k);
    if (!removed) return std::unexpected(removed.error());
    if (!*removed) continue;
    auto pages = parse_page_list((*removed)->value());
    if (!pages) return std::unexpected(pages.error());
    for (PageNumber p : *pages)
      if (auto r = s.mem->free_listed(p); !r) return r;
  }
  return {};
}

// Drops just the records: unlike release_page_lists, it does not free the pages they name, because
// this table lists pages handed out, not pages given up.
std::expected<void, StorageError> prune_allocated_lists(BtreeMut& tree, TransactionId bound) {
  auto keys = keys_below(tree, bound);
  if (!keys) return std::unexpected(keys.error());
  for (const auto& k : *keys)
    if (auto r = tree.remove(k); !r) return std::unexpected(r.error());
  return {};
}

// Moves the pages given up by the system trees into a table of their own. Writing a list can
// itself give up more pages, so the loop runs until system_freed is empty. The catalog must have
// no staged roots here, which commit_inner ensures by flushing them first.
std::expected<void, StorageError> store_system_freed_pages(WriteState& s, std::uint64_t& counter) {
  if (s.system_tables->has_pending()) invariant("system catalog has pending updates");
  const std::string name = SYSTEM_PAGES_UNREACHABLE;
  auto existing = s.system_tables->get_table_untyped(name, TableKind::Normal);
  if (!existing) return std::unexpected(system_table_corrupted(existing.error()));
  InternalTableDefinition def =
      *existing ? **existing : InternalTableDefinition::for_types(txid_pagination_key(), page_list_value());
  if (auto m = def.check_match(name, txid_pagination_key(), page_list_value()); !m)
    return std::unexpected(system_table_corrupted(m.error()));
  // Writing the definition now makes its catalog path this transaction's own, so the final
  // update below can be made in place.
  if (auto r = s.system_tables->insert_definition(name, def); !r) return r;
  BtreeMut tree(def.root, s.mem, s.system_freed, s.system_tracker, def.tree_types());
  while (true) {
    {
      std::lock_guard l(s.system_freed->mutex);
      if (s.system_freed->pages.empty()) break;
    }
    auto key = txid_key(s.id, counter);
    auto g = tree.insert_reserve(key, kSystemListBytes);
    if (!g) return std::unexpected(g.error());
    // Locked after the insert, not around it, as the tree was given the same system_freed list.
    // Taking the size here also includes pages that the insert itself gave up.
    std::lock_guard l(s.system_freed->mutex);
    auto& pages = s.system_freed->pages;
    std::size_t take = std::min(kSystemListPages, pages.size());
    write_page_list(g->value(), pages, pages.size() - take, pages.size());
    pages.resize(pages.size() - take);
    ++counter;
  }
  auto root = tree.finalize_dirty_checksums();
  if (!root) return std::unexpected(root.error());
  def.root = *root;
  def.length = *root ? (*root)->length : 0;
  return s.system_tables->tree().insert_inplace(name_bytes(name), def.as_bytes());
}

// Writes zero-filled placeholders of the present size, because inserting them can allocate pages
// and so change the very state to be saved. The transaction id cannot change, so its real value is
// written now. The region count is returned for try_save_allocator_state to compare.
std::expected<std::uint32_t, StorageError> reserve_allocator_state(WriteState& s, BtreeMut& tree) {
  auto ser = s.mem->serialize_allocators();
  auto n = static_cast<std::uint32_t>(ser.regions.size());
  for (std::uint32_t r = 0; r < n; ++r) {
    std::vector<std::uint8_t> zeros(ser.regions[r].size());
    if (auto x = tree.insert(allocator_key(ALLOC_KEY_REGION, r), zeros); !x) return std::unexpected(x.error());
  }
  std::vector<std::uint8_t> zeros(ser.region_index.size());
  if (auto x = tree.insert(allocator_key(ALLOC_KEY_REGION_INDEX, 0), zeros); !x) return std::unexpected(x.error());
  std::array<std::uint8_t, 8> id{};
  store_u64(id.data(), s.id);
  if (auto x = tree.insert(allocator_key(ALLOC_KEY_TRANSACTION_ID, 0), id); !x) return std::unexpected(x.error());
  return n;
}

// Serializes again, now that the placeholders have their pages, and overwrites them in place. The
// result is false if the number of regions changed or a value outgrew its placeholder: 136 bytes
// do not fit where 128 were reserved, while 120 do. Some entries may be filled by then, so the
// caller empties the table before it tries again.
std::expected<bool, StorageError> try_save_allocator_state(WriteState& s, BtreeMut& tree, std::uint32_t n) {
  auto ser = s.mem->serialize_allocators();
  if (ser.regions.size() != n) return false;
  auto fits = [&](Bytes key, const std::vector<std::uint8_t>& value) -> std::expected<bool, StorageError> {
    auto stored = tree.get(key);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::unexpected(StorageError::corrupted("Allocator state placeholder missing"));
    if ((*stored)->value().size() < value.size()) return false;
    if (auto r = tree.insert_inplace(key, value); !r) return std::unexpected(r.error());
    return true;
  };
  for (std::uint32_t r = 0; r < n; ++r) {
    auto ok = fits(allocator_key(ALLOC_KEY_REGION, r), ser.regions[r]);
    if (!ok || !*ok) return ok;
  }
  return fits(allocator_key(ALLOC_KEY_REGION_INDEX, 0), ser.region_index);
}

// Repeats three steps until the state fits: reserve, record the freed pages, save. Recording comes
// before saving because it can allocate pages as well, and the saved state has to include them.
std::expected<void, StorageError> store_allocator_state(WriteState& s, BtreeMut& tree) {
  // Kept across attempts, so a retry adds lists under new keys instead of overwriting earlier
  // ones: if the first attempt wrote 0 and 1, the next starts at 2.
  std::uint64_t counter = 0;
  while (true) {
    auto n = reserve_allocator_state(s, tree);
    if (!n) return std::unexpected(n.error());
    if (auto r = store_system_freed_pages(s, counter); !r) return r;
    auto ok = try_save_allocator_state(s, tree, *n);
    if (!ok) return std::unexpected(ok.error());
    if (*ok) return {};
    while (true) {
      auto last = tree.last();
      if (!last) return std::unexpected(last.error());
      if (!*last) break;
      auto key = (*last)->key.to_vector();
      if (auto r = tree.remove(key); !r) return std::unexpected(r.error());
    }
  }
}

}  // namespace

// ---- write transaction state

std::shared_ptr<WriteState> WriteState::begin(std::shared_ptr<TransactionalMemory> mem,
                                              std::shared_ptr<TransactionTracker> tracker,
                                              std::shared_ptr<TransactionGuard> guard, TransactionId id) {
  auto s = std::make_shared<WriteState>();
  s->mem = mem;
  s->tracker = std::move(tracker);
  s->guard = std::move(guard);
  s->id = id;
  // The two catalogs have separate freed lists and trackers: pages given up by user tables go into
  // lists that wait for readers, while system pages still listed after the commit are freed
  // directly.
  s->tables = std::make_unique<TableTreeMut>(mem->data_root(), mem, s->freed, s->data_tracker);
  s->system_tables = std::make_unique<TableTreeMut>(mem->system_root(), mem, s->system_freed, s->system_tracker);
  return s;
}

// Closes the user tables, records freed and allocated pages, releases old lists and, if asked,
// saves the allocator state. The system root is finalized after all of these, because each can
// still change a system table. An error may leave the work half done, so the caller marks the
// database as needing recovery.
std::expected<void, StorageError> WriteState::commit_inner() {
  if (save_allocator_state) two_phase = true;
  std::optional<BtreeHeader> data_root;
  PageSet allocated;
  std::vector<PageNumber> freed_list;
  {
    std::lock_guard l(tables_mutex);
    // Tables still open hand over their roots now and end with the transaction.
    for (auto& [name, open] : open_tables) {
      if (auto cell = open.cell.lock()) {
        const auto& root = cell->tree.get_root();
        tables->stage_update_table_root(name, root, root ? root->length : 0, root && mem->uncommitted(root->root));
        cell->ended = true;
      }
    }
    open_tables.clear();
    auto flushed = tables->flush_table_root_updates();
    std::expected<std::optional<BtreeHeader>, StorageError> root =
        flushed ? tables->finalize_dirty_checksums()
                : std::expected<std::optional<BtreeHeader>, StorageError>(std::unexpected(flushed.error()));
    allocated = data_tracker->close();
    if (!root) return std::unexpected(root.error());
    data_root = *root;
    std::lock_guard f(freed->mutex);
    freed_list.swap(freed->pages);
  }
  std::lock_guard sl(system_mutex);
  {
    auto t = open_system_table(*this, DATA_PAGES_UNREACHABLE, txid_pagination_key(), page_list_value());
    if (!t) return std::unexpected(t.error());
    std::uint64_t pagination = 0;
    if (auto r = record_page_list(t->tree, id, std::move(freed_list), kDataListPages, kDataListBytes, pagination); !r)
      return r;
    stage(*this, *t);
  }
  {
    auto t = open_system_table(*this, DATA_PAGES_ALLOCATED, txid_pagination_key(), page_list_value());
    if (!t) return std::unexpected(t.error());
    auto oldest = tracker->oldest_savepoint();
    // Lists older than the oldest savepoint's transaction are dropped: a savepoint on 12 lets
    // those of 0 to 11 go. Without a savepoint the bound is the largest id, so older lists are not
    // kept.
    TransactionId bound = oldest ? oldest->second : UINT64_MAX;
    // Without a savepoint the prune below would drop this commit's list again at once: writing
    // it would only cost a page allocation and a leaf build per commit.
    if (oldest) {
      std::vector<PageNumber> list(allocated.begin(), allocated.end());
      std::uint64_t pagination = 0;
      if (auto r = record_page_list(t->tree, id, std::move(list), kDataListPages, kDataListBytes, pagination); !r)
        return r;
    }
    if (auto r = prune_allocated_lists(t->tree, bound); !r) return r;
    stage(*this, *t);
  }
  auto oldest_reader = tracker->oldest_live_read_transaction();
  // A page given up by transaction 40 is no longer part of commit 40, so a reader on 40 does not
  // need it: the bound is 41, and the lists of 0 to 40 are released. Savepoints count as readers
  // and hold pages back in the same way. With no reader the bound is this transaction's id, since
  // the last commit still uses the pages given up now.
  TransactionId free_until = oldest_reader ? *oldest_reader + 1 : id;
  for (const char* name : {DATA_PAGES_UNREACHABLE, SYSTEM_PAGES_UNREACHABLE}) {
    auto t = open_system_table(*this, name, txid_pagination_key(), page_list_value());
    if (!t) return std::unexpected(t.error());
    if (auto r = release_page_lists(*this, t->tree, free_until); !r) return r;
    stage(*this, *t);
  }
  if (auto r = system_tables->flush_table_root_updates(); !r) return r;
  // Removed whether or not a new state is saved, as an old one would describe the page allocations
  // from before this commit.
  auto deleted = system_tables->delete_table(ALLOCATOR_STATE, TableKind::Normal);
  if (!deleted) return std::unexpected(deleted.error().into_storage_error_or_corrupted("Unexpected TableError"));
  if (save_allocator_state) {
    auto r = system_tables->create_and_fill_table(ALLOCATOR_STATE, allocator_state_key(), bytes_value(),
                                                  [&](BtreeMut& tree) { return store_allocator_state(*this, tree); });
    if (!r) return r;
  }
  auto system_root = system_tables->finalize_dirty_checksums();
  if (!system_root) return std::unexpected(system_root.error());
  if (auto r = mem->commit(data_root, *system_root, id, two_phase, shrink); !r) return r;
  // The previous system trees stay the committed state until mem->commit succeeds, so the pages
  // they lost are freed after it. The tracker passed along is a throwaway.
  std::vector<PageNumber> system_list;
  {
    std::lock_guard f(system_freed->mutex);
    system_list.swap(system_freed->pages);
  }
  PageTracker ignore;
  for (PageNumber p : system_list) mem->free(p, ignore);
  return {};
}

void WriteState::abort_inner() {
  {
    std::lock_guard l(tables_mutex);
    // Marking the cells makes a later Table::close return at once instead of staging a root whose
    // pages are discarded below.
    for (auto& [name, open] : open_tables)
      if (auto cell = open.cell.lock()) cell->ended = true;
    open_tables.clear();
    tables->clear_root_updates_and_close();
  }
  if (!mem->needs_recovery()) mem->discard_uncommitted();
}

std::expected<std::vector<std::pair<SavepointId, TransactionId>>, StorageError> WriteState::persistent_savepoints() {
  std::lock_guard sl(system_mutex);
  std::vector<std::pair<SavepointId, TransactionId>> out;
  auto d = system_tables->get_table_untyped(PERSISTENT_SAVEPOINTS, TableKind::Normal);
  if (!d) return std::unexpected(system_table_corrupted(d.error()));
  if (!*d) return out;
  if (auto m = (*d)->check_match(PERSISTENT_SAVEPOINTS, savepoint_id_key(), serialized_savepoint_value()); !m)
    return std::unexpected(system_table_corrupted(m.error()));
  Btree tree((*d)->root, mem, PageHint::None, (*d)->tree_types());
  auto it = tree.range(KeyRange::all());
  if (!it) return std::unexpected(it.error());
  while (true) {
    auto e = it->next();
    if (!e) return std::unexpected(e.error());
    if (!*e) break;
    Bytes v = (*e)->value.value();
    // The record is checked before it is read: the savepoint id is in bytes 1 to 8, the
    // transaction id in 9 to 16, and byte 17 must be 0 or 1.
    if (v.size() != 50 || v[0] != 3 || v[17] > 1)
      return std::unexpected(StorageError::corrupted("Invalid stored savepoint"));
    out.emplace_back(load_u64(v.data() + 1), load_u64(v.data() + 9));
  }
  return out;
}

// The counter is stored under the empty key. A missing table and a missing entry both give
// nullopt, which differs from a stored counter of 0.
std::expected<std::optional<SavepointId>, StorageError> WriteState::next_persistent_savepoint_id() {
  std::lock_guard sl(system_mutex);
  auto d = system_tables->get_table_untyped(NEXT_SAVEPOINT_ID, TableKind::Normal);
  if (!d) return std::unexpected(system_table_corrupted(d.error()));
  if (!*d) return std::nullopt;
  if (auto m = (*d)->check_match(NEXT_SAVEPOINT_ID, unit_key(), savepoint_id_value()); !m)
    return std::unexpected(system_table_corrupted(m.error()));
  Btree tree((*d)->root, mem, PageHint::None, (*d)->tree_types());
  auto g = tree.get(Bytes());
  if (!g) return std::unexpected(g.error());
  if (!*g) return std::nullopt;
  if ((*g)->value().size() != 8) return std::unexpected(StorageError::corrupted("Invalid savepoint counter"));
  return load_u64((*g)->value().data());
}

// ---- WriteTransaction

WriteState& write_state(WriteTransaction& tx) { return *tx.s_; }

// A transaction dropped without commit or abort is rolled back here. The guard goes last, so the
// next writer cannot start while uncommitted pages are still being discarded.
WriteTransaction::~WriteTransaction() {
  if (!s_ || s_->completed) return;
  s_->completed = true;
  s_->abort_inner();
  s_->guard.reset();
}

TransactionId WriteTransaction::id() const { return s_->id; }

// Creates the table if it is missing. A name can be open once at a time; a second attempt fails
// and reports where the first was made.
std::expected<Table, TableError> WriteTransaction::open_table(const TableDefinition& def, std::source_location where) {
  if (s_->completed) invariant("open_table on an ended transaction");
  if (def.name.empty()) return std::unexpected(TableError::empty_name());
  std::lock_guard l(s_->tables_mutex);
  if (auto it = s_->open_tables.find(def.name); it != s_->open_tables.end())
    return std::unexpected(TableError::already_open(def.name, location_text(it->second.location)));
  auto d = s_->tables->get_table_untyped(def.name, TableKind::Normal);
  if (!d) return std::unexpected(d.error());
  InternalTableDefinition stored;
  if (*d) {
    if (auto m = (*d)->check_match(def.name, def.key, def.value); !m) return std::unexpected(m.error());
    stored = **d;
  } else {
    stored = InternalTableDefinition::for_types(def.key, def.value);
  }
  if (!*d) {
    if (auto r = s_->tables->insert_definition(def.name, stored); !r) {
      if (!s_->poison) s_->poison = r.error();
      s_->poisoned.store(true);
      return std::unexpected(TableError::storage(r.error()));
    }
  }
  BtreeMut tree(stored.root, s_->mem, s_->freed, s_->data_tracker, stored.tree_types());
  tree.mark_user_data();
  auto cell = std::make_shared<TableCell>(TableCell{std::move(tree), false});
  s_->open_tables[def.name] = WriteState::OpenTable{where, cell};
  // commit_inner records allocated pages just when a savepoint exists, so without one there is no
  // need to track them.
  if (!s_->tracker->any_savepoint_exists()) s_->data_tracker->set_ignore();
  return Table(s_, std::move(cell), def.name);
}

// Refuses a table that is still open, because its handle would later stage a root for a table that
// is gone. A storage error poisons the transaction; other errors leave it usable.
std::expected<bool, TableError> WriteTransaction::delete_table(const std::string& name) {
  if (s_->completed) invariant("delete_table on an ended transaction");
  if (name.empty()) return std::unexpected(TableError::empty_name());
  std::lock_guard l(s_->tables_mutex);
  if (!s_->tracker->any_savepoint_exists()) s_->data_tracker->set_ignore();
  if (auto it = s_->open_tables.find(name); it != s_->open_tables.end())
    return std::unexpected(TableError::already_open(name, location_text(it->second.location)));
  auto r = s_->tables->delete_table(name, TableKind::Normal);
  if (!r && r.error().kind() == TableError::Kind::Storage) {
    if (!s_->poison) s_->poison = r.error().storage_error();
    s_->poisoned.store(true);
  }
  return r;
}

std::expected<std::vector<std::string>, StorageError> WriteTransaction::list_tables() const {
  std::lock_guard l(s_->tables_mutex);
  TableTree view(s_->tables->root(), s_->mem, PageHint::None);
  return view.list_tables(TableKind::Normal);
}

std::expected<void, CommitError> WriteTransaction::commit() {
  if (s_->completed) invariant("commit of an ended transaction");
  s_->completed = true;
  if (auto poison = s_->poison_error()) {
    // A failed change may have released pages of the old tree: the only safe end is an abort.
    s_->abort_inner();
    s_->guard.reset();
    return std::unexpected(CommitError::storage(*poison));
  }
  if (s_->mem->needs_recovery()) {
    s_->guard.reset();
    return std::unexpected(CommitError::storage(StorageError::previous_io()));
  }
  // The commit's own pages (the page lists, the catalogs) may come from the reserve: a commit
  // that fails half way latches the database, while the changes before it fail alone. The
  // reserve fills up again from the pages the commit frees.
  std::expected<void, StorageError> r;
  {
    ReserveScope commit_pages;
    r = s_->commit_inner();
  }
  if (!r) {
    // Whatever a failed commit released or wrote may disagree with the durable state: the
    // database must be reopened, which recovers from the commit slots.
    s_->mem->set_needs_recovery();
    std::lock_guard l(s_->tables_mutex);
    for (auto& [name, open] : s_->open_tables)
      if (auto cell = open.cell.lock()) cell->ended = true;
    s_->open_tables.clear();
  }
  // Released after the outcome is settled, so the next writer finds either the new commit or the
  // recovery mark.
  s_->guard.reset();
  if (!r) return std::unexpected(CommitError::storage(r.error()));
  return {};
}

void WriteTransaction::abort() {
  if (s_->completed) invariant("abort of an ended transaction");
  s_->completed = true;
  s_->abort_inner();
  s_->guard.reset();
}

// ---- Table

Table& Table::operator=(Table&& o) noexcept {
  if (this != &o) {
    // Stages the root of the table held so far. The registry has just a weak pointer to the cell,
    // so overwriting the handle without this would lose the table's changes. The self-assignment
    // test keeps a table from closing itself.
    close();
    s_ = std::move(o.s_);
    cell_ = std::move(o.cell_);
    name_ = std::move(o.name_);
  }
  return *this;
}

Table::~Table() { close(); }

TableCell& Table::live() const {
  if (!cell_ || cell_->ended) invariant("table used after its transaction ended");
  return *cell_;
}

// Hands the tree's root back to the catalog and frees the name for another open_table. A second
// call finds no cell and does nothing. If the transaction ended first, its root has already been
// taken or dropped, so there is nothing to stage.
void Table::close() {
  if (!cell_) return;
  auto cell = std::move(cell_);
  cell_.reset();
  if (cell->ended) return;
  std::lock_guard l(s_->tables_mutex);
  cell->ended = true;
  s_->open_tables.erase(name_);
  const auto& root = cell->tree.get_root();
  s_->tables->stage_update_table_root(name_, root, root ? root->length : 0, root && s_->mem->uncommitted(root->root));
}

// The size checks come before the tree is touched, so an oversized pair is refused without
// poisoning the transaction. Key and value can each pass their own limit and still fail the one on
// the pair.
std::expected<std::optional<AccessGuard>, StorageError> Table::insert(Bytes key, Bytes value) {
  TableCell& c = live();
  if (value.size() > MAX_KEY_OR_VALUE) return std::unexpected(StorageError::value_too_large(value.size()));
  if (key.size() > MAX_KEY_OR_VALUE) return std::unexpected(StorageError::value_too_large(key.size()));
  if (key.size() + value.size() > MAX_PAIR) return std::unexpected(StorageError::value_too_large(key.size() + value.size()));
  if (auto p = s_->poison_error()) return std::unexpected(*p);
  auto r = c.tree.insert(key, value);
  if (!r) s_->set_poison(r.error());
  return r;
}

// A failed read does not poison the transaction, but a poisoned one refuses reads, because the
// tree may be half changed.
std::expected<std::optional<AccessGuard>, StorageError> Table::get(Bytes key) const {
  TableCell& c = live();
  if (auto p = s_->poison_error()) return std::unexpected(*p);
  return c.tree.get(key);
}

std::expected<std::optional<AccessGuard>, StorageError> Table::remove(Bytes key) {
  TableCell& c = live();
  if (auto p = s_->poison_error()) return std::unexpected(*p);
  auto r = c.tree.remove(key);
  if (!r) s_->set_poison(r.error());
  return r;
}

std::expected<Range, StorageError> Table::range(const KeyRange& r) const {
  TableCell& c = live();
  if (auto p = s_->poison_error()) return std::unexpected(*p);
  auto it = c.tree.range(r);
  if (!it) return std::unexpected(it.error());
  // The range shares the write guard, so the next writer can stay blocked until the range is gone
  // too, even after commit.
  return Range(std::move(*it), s_->guard);
}

std::expected<std::optional<RangeEntry>, StorageError> Table::last() const { return live().tree.last(); }

std::uint64_t Table::len() const {
  const auto& root = live().tree.get_root();
  return root ? root->length : 0;
}

// ---- read side

std::expected<Range, StorageError> ReadOnlyTable::range(const KeyRange& r) const {
  auto it = tree_.range(r);
  if (!it) return std::unexpected(it.error());
  // The guard keeps the reader's transaction registered, so commits do not release its pages while
  // the range is in use.
  return Range(std::move(*it), guard_);
}

// Unlike on the write side, a missing table is an error and is not created. Open tables are not
// recorded, so the same one can be opened several times at once.
std::expected<ReadOnlyTable, TableError> ReadTransaction::open_table(const TableDefinition& def) const {
  if (def.name.empty()) return std::unexpected(TableError::empty_name());
  auto d = catalog_.get_table_untyped(def.name, TableKind::Normal);
  if (!d) return std::unexpected(d.error());
  if (!*d) return std::unexpected(TableError::does_not_exist(def.name));
  if (auto m = (*d)->check_match(def.name, def.key, def.value); !m) return std::unexpected(m.error());
  return ReadOnlyTable(Btree((*d)->root, mem_, PageHint::Clean, (*d)->tree_types()), def.name, guard_);
}

std::expected<std::vector<std::string>, StorageError> ReadTransaction::list_tables() const {
  return catalog_.list_tables(TableKind::Normal);
}

}  // namespace torvi::vesk
