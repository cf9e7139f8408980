/*
 * Opens, repairs and closes a database, and hands out its transactions. An open writes a header
 * into an empty backend or checks the existing one, fits the layout to the file length when the
 * header cannot be relied on, then gets the page allocators from the state saved at the last close
 * or, failing that, by walking the trees. Only after that is the file marked open for writing and
 * the savepoints loaded. Closing prepares the quick path: a last commit saves the allocator state
 * under its transaction id, and the recovery mark is cleared if nothing failed.
 */
#include "vesk/db.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vesk/transactions_state.h"

namespace torvi::vesk {

namespace {

StorageError invalid_data(const char* what) {
  return StorageError::io(std::make_error_code(std::errc::invalid_argument), std::string("invalid data: ") + what);
}

DatabaseError db_error(StorageError e) { return DatabaseError::storage(std::move(e)); }

// The aborted flag is read after the callback returns, so a callback stops the repair by setting
// it. Without a callback the repair runs to its end.
std::expected<void, DatabaseError> report(const DatabaseOptions& o, double p) {
  RepairProgress progress{p, false};
  if (o.repair_callback) o.repair_callback(progress);
  if (progress.aborted) return std::unexpected(DatabaseError::repair_aborted());
  return {};
}

// False means a checksum did not match, an error means the check itself failed. The system tree is
// looked at only when the data tree is valid, so one bad tree is enough to reject the pair.
std::expected<bool, StorageError> roots_checksums_valid(const std::shared_ptr<TransactionalMemory>& mem) {
  auto data = TableTree(mem->data_root(), mem, PageHint::None).verify_checksums();
  if (!data || !*data) return data;
  return TableTree(mem->system_root(), mem, PageHint::None).verify_checksums();
}

// Marks the pages that the named table's values list, as opposed to the pages the table itself is
// stored in. The tree walks in repair do not follow these lists, so without this step the listed
// pages would count as free and could be given out while still listed.
std::expected<void, StorageError> mark_listed_pages_allocated(const std::shared_ptr<TransactionalMemory>& mem,
                                                              const std::string& name) {
  TableTree catalog(mem->system_root(), mem, PageHint::None);
  auto d = catalog.get_table_untyped(name, TableKind::Normal);
  if (!d) {
    if (d.error().kind() == TableError::Kind::Storage) return std::unexpected(d.error().storage_error());
    return std::unexpected(StorageError::corrupted("Unable to open " + name));
  }
  // A database without this table has no listed pages, which is a success and not corruption.
  if (!*d) return {};
  if (!(*d)->check_match(name, txid_pagination_key(), page_list_value()))
    return std::unexpected(StorageError::corrupted("Unable to open " + name));
  Btree tree((*d)->root, mem, PageHint::None, (*d)->tree_types());
  auto it = tree.range(KeyRange::all());
  if (!it) return std::unexpected(it.error());
  while (true) {
    auto e = it->next();
    if (!e) return std::unexpected(e.error());
    if (!*e) return {};
    auto pages = parse_page_list((*e)->value.value());
    if (!pages) return std::unexpected(pages.error());
    for (PageNumber p : *pages)
      if (auto r = mem->mark_page_allocated(p); !r) return r;
  }
}

// Picks a pair of roots whose checksums hold, rebuilds the allocators from the pages in use, and
// commits the same roots again. Each progress report comes before the step it announces, so an
// abort at 0.3 leaves the primary slot unswitched.
std::expected<void, DatabaseError> repair(const std::shared_ptr<TransactionalMemory>& mem, const DatabaseOptions& o) {
  if (auto r = report(o, 0.0); !r) return r;
  auto valid = roots_checksums_valid(mem);
  if (!valid) return std::unexpected(db_error(valid.error()));
  if (!*valid) {
    // Falling back to the other slot is allowed only when the header does not claim a two-phase
    // commit; with that claim, a bad primary is reported as corruption.
    if (mem->header_two_phase())
      return std::unexpected(db_error(StorageError::corrupted("Primary is corrupted despite 2-phase commit")));
    if (auto r = report(o, 0.3); !r) return r;
    mem->switch_primary_for_repair();
    // Pages cached while the first pair of roots was checked are dropped, so the second check
    // reads from the file again.
    mem->storage().invalidate_cache_all();
    valid = roots_checksums_valid(mem);
    if (!valid) return std::unexpected(db_error(valid.error()));
    if (!*valid)
      return std::unexpected(db_error(StorageError::corrupted("Failed to repair database. All roots are corrupted")));
  }
  if (auto r = report(o, 0.6); !r) return r;
  // From here the allocators know only what is marked below: the data tree, the system tree and
  // the listed pages. All three must be done before finish_repair and the commit, or pages in use
  // would look free.
  mem->reset_allocators_for_repair();
  auto mark = [&](PageNumber p) { return mem->mark_page_allocated(p); };
  auto data_root = mem->data_root();
  if (auto r = TableTree(data_root, mem, PageHint::None).visit_all_pages(mark); !r)
    return std::unexpected(db_error(r.error()));
  if (auto r = report(o, 0.9); !r) return r;
  auto system_root = mem->system_root();
  if (auto r = TableTree(system_root, mem, PageHint::None).visit_all_pages(mark); !r)
    return std::unexpected(db_error(r.error()));
  for (const char* name : {DATA_PAGES_UNREACHABLE, SYSTEM_PAGES_UNREACHABLE})
    if (auto r = mark_listed_pages_allocated(mem, name); !r) return std::unexpected(db_error(r.error()));
  if (auto r = mem->finish_repair(); !r) return std::unexpected(db_error(r.error()));
  mem->storage().invalidate_cache_all();
  // The roots are unchanged and only the id moves on: after a last commit of 41 this one is 42. An
  // allocator state saved for 41 then no longer matches.
  if (auto r = mem->commit(data_root, system_root, mem->last_committed_id() + 1, true, ShrinkMode::Off); !r)
    return std::unexpected(db_error(r.error()));
  return {};
}

// Restores the allocator state the last clean close saved. False when there is none for the
// latest commit, or when it does not fit the file; the caller then repairs.
std::expected<bool, DatabaseError> try_restore_allocator_state(const std::shared_ptr<TransactionalMemory>& mem) {
  // False sends the caller to the full repair, while an error ends the open. Nothing in the memory
  // object is changed before the last step, so repair starts from an untouched state after any
  // false.
  if (!mem->header_two_phase()) return false;
  TableTree catalog(mem->system_root(), mem, PageHint::None);
  auto d = catalog.get_table_untyped(ALLOCATOR_STATE, TableKind::Normal);
  if (!d) {
    if (d.error().kind() == TableError::Kind::Storage) return std::unexpected(db_error(d.error().storage_error()));
    return std::unexpected(db_error(d.error().into_storage_error_or_corrupted("Unexpected TableError")));
  }
  if (!*d) return false;
  if (auto m = (*d)->check_match(ALLOCATOR_STATE, allocator_state_key(), bytes_value()); !m)
    return std::unexpected(db_error(m.error().into_storage_error_or_corrupted("Unexpected TableError")));
  Btree tree((*d)->root, mem, PageHint::None, (*d)->tree_types());
  if (!tree.root()) return false;
  auto id = tree.get(allocator_key(ALLOC_KEY_TRANSACTION_ID, 0));
  if (!id) return std::unexpected(db_error(id.error()));
  // The saved state describes the file at one commit only. If it was saved at id 41 and the latest
  // commit is 42, pages may have changed hands since, so it is refused. The size is compared first
  // because load_u64 reads eight bytes.
  if (!*id || (*id)->value().size() != 8 || load_u64((*id)->value().data()) != mem->last_committed_id()) return false;

  FileLayout layout = mem->header_copy().layout();
  std::vector<BuddyAllocator> regions;
  // The range stops short of the region index key, whose value has another format and is read on
  // its own after the loop.
  auto lo = allocator_key(ALLOC_KEY_REGION, 0), hi = allocator_key(ALLOC_KEY_REGION_INDEX, 0);
  auto it = tree.range(KeyRange{std::vector<std::uint8_t>(lo.begin(), lo.end()),
                                std::vector<std::uint8_t>(hi.begin(), hi.end()), false});
  if (!it) return std::unexpected(db_error(it.error()));
  const std::uint32_t max_pages = layout.full_region.num_pages;
  // The largest power of two that fits in a full region, as an exponent: 1000 pages have a bit
  // width of 10, giving order 9, or 512 pages. Shorter trailing regions are held to this same
  // order.
  const auto expected_order = static_cast<std::uint8_t>(std::min<int>(std::bit_width(max_pages) - 1, MAX_ORDER));
  while (true) {
    auto e = it->next();
    if (!e) return std::unexpected(db_error(e.error()));
    if (!*e) break;
    Bytes k = (*e)->key.value();
    // A key is one byte followed by a 32-bit region number, and the numbers must run 0, 1, 2
    // without a gap. After regions 0 and 1, a key for region 3 ends the restore, since the
    // vector's position is what names the region.
    if (k.size() != 5 || load_u32(k.data() + 1) != regions.size()) return false;
    auto a = BuddyAllocator::deserialize((*e)->value.value());
    if (!a) return false;
    auto r = static_cast<std::uint32_t>(regions.size());
    // The bound on r is tested first, so region_layout is never asked for a region the file does
    // not have.
    if (r >= layout.num_regions() || a->len() != layout.region_layout(r).num_pages || a->max_order() != expected_order)
      return false;
    // A state in which one page lies in two free blocks would hand that page out twice.
    if (!a->consistent(max_pages)) return false;
    regions.push_back(std::move(*a));
  }
  // The loop catches gaps and surplus regions; this catches entries missing at the end.
  if (regions.size() != layout.num_regions()) return false;
  auto idx = tree.get(allocator_key(ALLOC_KEY_REGION_INDEX, 0));
  if (!idx) return std::unexpected(db_error(idx.error()));
  if (!*idx) return false;
  auto index = RegionFreeIndex::deserialize((*idx)->value());
  if (!index) return false;
  mem->restore_allocator_state(std::move(*index), std::move(regions));
  return true;
}

}  // namespace

// Reads a whole number of MiB with an optional leading plus: "+128" gives 134217728 bytes, and "0"
// gives 0. An unset or empty value, any other character, or an overflow in either the digits or
// the conversion to bytes gives the default of 64 MiB.
std::uint64_t cache_bytes_from_env() {
  constexpr std::uint64_t kDefault = 64ull << 20;
  const char* v = std::getenv("TORVI_VESK_CACHE_MB");
  if (v == nullptr) return kDefault;
  std::string_view s(v);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefault;
  std::uint64_t mb = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefault;
    if (__builtin_mul_overflow(mb, 10, &mb) || __builtin_add_overflow(mb, static_cast<std::uint64_t>(c - '0'), &mb))
      return kDefault;
  }
  std::uint64_t bytes;
  if (__builtin_mul_overflow(mb, std::uint64_t{1048576}, &bytes)) return kDefault;
  return bytes;
}

// Tells only that the variable exists. It is true even for an empty or malformed value, for which
// cache_bytes_from_env returns its default.
bool cache_bytes_set_in_env() { return std::getenv("TORVI_VESK_CACHE_MB") != nullptr; }

// An eighth of physical memory, held between 64 MiB and 1 GiB: 4 GiB of memory gives 512 MiB, 16
// GiB would give 2 GiB and is cut to 1 GiB. When the system does not report its memory, the floor
// is used.
std::uint64_t default_cache_growth_limit() {
  constexpr std::uint64_t kFloor = 64ull << 20, kCeiling = 1ull << 30;
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return kFloor;
  const std::uint64_t eighth = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 8;
  return std::clamp(eighth, kFloor, kCeiling);
}

std::expected<std::unique_ptr<Database>, DatabaseError> Database::open(const std::filesystem::path& path,
                                                                      DatabaseOptions options) {
  auto backend = FileBackend::open(path);
  if (!backend) return std::unexpected(backend.error());
  return create(std::move(*backend), std::move(options));
}

std::expected<std::unique_ptr<Database>, DatabaseError> Database::create(std::unique_ptr<StorageBackend> backend,
                                                                        DatabaseOptions o) {
  const std::uint64_t ps = o.page_size;
  if (ps < DB_HEADER_SIZE || !std::has_single_bit(ps) || ps > (1u << 30))
    return std::unexpected(db_error(StorageError::io(std::make_error_code(std::errc::invalid_argument), "invalid page size")));
  // A region holds at most 2^20 pages, the same bound the header check applies below. With
  // 1024-byte pages the default of 4 GiB is therefore cut to 1 GiB, while with 4096-byte pages it
  // is exactly the limit.
  std::uint64_t region_size = std::min<std::uint64_t>(o.region_size.value_or(1ull << 32), ps << 20);
  if (!std::has_single_bit(region_size) || region_size < ps)
    return std::unexpected(db_error(StorageError::io(std::make_error_code(std::errc::invalid_argument), "invalid region size")));

  auto cache = std::make_unique<PagedCachedFile>(std::move(backend), ps, o.max_cache_bytes.value_or(64ull << 20));
  auto len = cache->raw_file_len();
  if (!len) return std::unexpected(db_error(len.error()));
  // The cache limit follows the file length only when the caller set none; an explicit limit stays
  // as given.
  if (!o.max_cache_bytes) cache->follow_file_length(default_cache_growth_limit(), *len);
  if (*len >= FILE_MAGIC.size()) {
    auto magic = cache->read_direct(0, FILE_MAGIC.size());
    if (!magic) return std::unexpected(db_error(magic.error()));
    if (std::memcmp(magic->data(), FILE_MAGIC.data(), FILE_MAGIC.size()) != 0)
      return std::unexpected(db_error(invalid_data("not a vesk database file")));
  } else if (*len == 0 && o.create_if_empty) {
    std::uint64_t r = RegionFreeIndex(1000).serialize().size();
    // Ten pages or 1 MiB, whichever is larger, plus the serialized index rounded up to whole
    // pages. With 4096-byte pages ten pages are only 40960 bytes, so 1 MiB applies; from
    // 131072-byte pages on, ten pages are more.
    std::uint64_t desired = std::max<std::uint64_t>(10 * ps, 1 << 20) + (r + ps - 1) / ps * ps;
    FileLayout layout = FileLayout::for_usable_bytes(desired, static_cast<std::uint32_t>(region_size / ps), 0,
                                                     static_cast<std::uint32_t>(ps));
    if (*len < layout.len())
      if (auto rr = cache->resize(layout.len()); !rr) return std::unexpected(db_error(rr.error()));
    FileHeader header = FileHeader::new_for(layout);
    // The header is written and flushed without the magic first, then again with it. A crash
    // between the two leaves a file that the magic check refuses, instead of one that passes for a
    // database with a half-written header.
    for (bool magic : {false, true}) {
      {
        // The inner block ends the life of the write handle before the flush.
        auto w = cache->write(0, ps, true);
        if (!w) return std::unexpected(db_error(w.error()));
        auto bytes = header.to_bytes(magic);
        std::copy(bytes.begin(), bytes.end(), w->mem().begin());
      }
      if (auto f = cache->flush(); !f) return std::unexpected(db_error(f.error()));
    }
  } else {
    return std::unexpected(db_error(invalid_data("file too short for a vesk database")));
  }

  auto raw = cache->read_direct(0, DB_HEADER_SIZE);
  if (!raw) return std::unexpected(db_error(raw.error()));
  auto parsed = FileHeader::from_bytes(raw->data());
  if (!parsed) return std::unexpected(parsed.error());
  auto [header, damage] = *parsed;
  if (header.page_size != ps)
    return std::unexpected(db_error(StorageError::corrupted("Page size of the file differs from the requested one")));
  // These limits must hold before header.layout() is used below, because the layout is computed
  // from these fields.
  if (header.region_max_data_pages == 0 || header.region_max_data_pages > (1u << 20) ||
      header.region_header_pages > (1u << 20) || header.trailing_region_pages > header.region_max_data_pages ||
      header.full_region_count > (1u << 20))
    return std::unexpected(db_error(StorageError::corrupted("Invalid region geometry in the header")));
  auto file_len = cache->raw_file_len();
  if (!file_len) return std::unexpected(db_error(file_len.error()));
  bool needs_recovery = false;
  // A damaged primary slot is never trusted, even in a file that claims a clean close.
  if (header.recovery_required || header.layout().len() != *file_len || damage.primary_slot_damaged) {
    if (*file_len < ps + ps) return std::unexpected(db_error(StorageError::corrupted("File shorter than one region")));
    // The layout follows the file: a commit that grew the file and then crashed leaves more
    // (or, with the growth lost, fewer) bytes than its header says.
    FileLayout layout =
        FileLayout::from_file_length(*file_len, header.region_header_pages, header.region_max_data_pages,
                                     static_cast<std::uint32_t>(ps));
    if (layout.num_regions() == 0 || layout.num_regions() > (1u << 20))
      return std::unexpected(db_error(StorageError::corrupted("File length does not fit the region geometry")));
    header.set_layout(layout);
    if (auto c = header.choose_recovery_slot(damage); !c) return std::unexpected(db_error(c.error()));
    {
      auto w = cache->write(0, ps, true);
      if (!w) return std::unexpected(db_error(w.error()));
      auto bytes = header.to_bytes(true);
      std::copy(bytes.begin(), bytes.end(), w->mem().begin());
    }
    // The corrected layout and the chosen slot reach the file before any tree is read through
    // them.
    if (auto f = cache->flush(); !f) return std::unexpected(db_error(f.error()));
    needs_recovery = true;
  }

  auto mem = std::make_shared<TransactionalMemory>(std::move(cache), header, needs_recovery);
  auto restored = try_restore_allocator_state(mem);
  if (!restored) return std::unexpected(restored.error());
  // The result of the restore alone decides on a repair; needs_recovery does not force one here.
  if (!*restored) {
    if (auto r = repair(mem, o); !r) return std::unexpected(r.error());
  }
  // Reached only once the allocators are restored or rebuilt. A failed or aborted repair has
  // already returned.
  if (auto r = mem->mark_open_for_writing(); !r) return std::unexpected(db_error(r.error()));
  // Opened on a full disk, the store holds what it can; later frees top the reserve up.
  mem->hold_reserve(o.reserve_pages);

  // The last committed id is read here and not earlier because a repair raises it by one with its
  // own commit.
  auto tracker = std::make_shared<TransactionTracker>(mem->last_committed_id() + 1);
  std::unique_ptr<Database> db(new Database(mem, tracker));
  // This transaction exists only to read the savepoint records, and is aborted once the tracker
  // knows them.
  auto tx = db->begin_write_internal();
  if (!tx) return std::unexpected(db_error(tx.error().storage_error()));
  auto next = (*tx)->s_->next_persistent_savepoint_id();
  if (!next) return std::unexpected(db_error(next.error()));
  if (*next) tracker->restore_savepoint_counter_state(**next);
  auto savepoints = (*tx)->s_->persistent_savepoints();
  if (!savepoints) return std::unexpected(db_error(savepoints.error()));
  for (auto [sp, id] : *savepoints) tracker->register_persistent_savepoint(sp, id);
  (*tx)->abort();
  return db;
}

// Leaves out the closed_ test so that close_inner, which sets closed_ first, can still start its
// final transaction. The I/O error check is repeated after the write id is taken, to catch an
// error recorded in the meantime.
std::expected<std::unique_ptr<WriteTransaction>, TransactionError> Database::begin_write_internal() {
  if (auto c = mem_->storage().check_io_errors(); !c) return std::unexpected(TransactionError::storage(c.error()));
  auto id = tracker_->start_write_transaction();
  if (!id) return std::unexpected(TransactionError::write_in_progress());
  auto guard = TransactionGuard::new_write(tracker_, *id);
  if (auto c = mem_->storage().check_io_errors(); !c) return std::unexpected(TransactionError::storage(c.error()));
  return std::unique_ptr<WriteTransaction>(new WriteTransaction(WriteState::begin(mem_, tracker_, std::move(guard), *id)));
}

std::expected<std::unique_ptr<WriteTransaction>, TransactionError> Database::begin_write() {
  if (closed_) return std::unexpected(TransactionError::storage(StorageError::database_closed()));
  return begin_write_internal();
}

std::expected<std::unique_ptr<ReadTransaction>, TransactionError> Database::begin_read() {
  if (closed_) return std::unexpected(TransactionError::storage(StorageError::database_closed()));
  // The reader is registered before the data root is read, so the tracker already knows of it when
  // it gets its root.
  auto id = tracker_->register_read_transaction(*mem_);
  if (!id) return std::unexpected(TransactionError::storage(id.error()));
  auto guard = TransactionGuard::new_read(tracker_, *id);
  return std::unique_ptr<ReadTransaction>(new ReadTransaction(mem_, std::move(guard), mem_->data_root()));
}

// Setting closed_ first turns away new public transactions. The final commit is skipped when this
// thread still holds a write transaction, which can happen only through the destructor, since
// close refuses that case.
void Database::close_inner() {
  closed_ = true;
  if (!tracker_->current_thread_holds_write()) {
    auto tx = begin_write_internal();
    if (tx) {
      auto& s = *(*tx)->s_;
      // commit_inner is called directly on the state, so completed has to be set by hand.
      s.completed = true;
      s.save_allocator_state = true;
      // The recorded allocator state describes the file as this commit leaves it: trimming the
      // tail at this commit would leave a record of a longer file, and the next open would refuse
      // it and rebuild the allocators by walking every tree. Ordinary commits trim a large free
      // tail anyway.
      s.shrink = ShrinkMode::Off;
      // The reserve is not part of the recorded state: the next open takes it afresh. Given back
      // first, it is there for this commit on a full disk.
      mem_->release_reserve();
      // A failed commit sets needs_recovery, so the test below leaves the recovery mark in place
      // and the next open does not take the file for cleanly closed.
      if (!mem_->needs_recovery()) {
        if (auto r = s.commit_inner(); !r) mem_->set_needs_recovery();
      }
      s.guard.reset();
    }
  }
  if (!mem_->needs_recovery()) (void)mem_->clear_recovery_required();
  (void)mem_->storage().close();
}

// A second call succeeds and does nothing. When this thread holds a write transaction the call is
// refused before anything changes, so the database stays open and close can be called again once
// that transaction has ended.
std::expected<void, DatabaseError> Database::close() {
  if (closed_) return {};
  if (tracker_->current_thread_holds_write()) return std::unexpected(DatabaseError::transaction_in_progress());
  close_inner();
  return {};
}

Database::~Database() {
  if (!closed_) close_inner();
}

}  // namespace torvi::vesk
