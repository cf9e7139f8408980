/*
 * Keeps a consensus log in an embedded database, with one table of entries keyed by index and one
 * of single records such as the hard state and the snapshot. Changes that must agree, such as new
 * entries with a hard state or deletions with a new first index, go through one write transaction,
 * and an early return before its commit leaves the store as it was. The first index is also cached
 * behind a mutex, and a write that moves it must clear the cache after its commit. The
 * library-facing reads at the end build on the internal ones and turn their errors into the
 * library's own error type.
 */
#include "raft/raft/storage.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "vesk/db.h"
#include "vesk/transactions.h"

namespace torvi::raft {

namespace c = consensus;

namespace {

// These strings are the table names and record keys on disk. Changing one makes data stored under
// the old text look absent, and absent records are read as defaults.
constexpr std::string_view kEntriesTable = "raft_entries";
constexpr std::string_view kStateTable = "raft_state";
constexpr std::string_view kHardStateKey = "hard_state";
constexpr std::string_view kConfStateKey = "conf_state";
constexpr std::string_view kFirstIndexKey = "first_index";
constexpr std::string_view kSnapshotKey = "snapshot";
constexpr std::string_view kMemberAddressesKey = "member_addresses";

// Built on the first call and shared afterwards; the language makes the initialization of a local
// static thread safe.
const vesk::TableDefinition& entries_def() {
  static const vesk::TableDefinition d = vesk::TableDefinition::bytes(std::string(kEntriesTable));
  return d;
}
const vesk::TableDefinition& state_def() {
  static const vesk::TableDefinition d = vesk::TableDefinition::bytes(std::string(kStateTable));
  return d;
}

using IndexKey = std::array<std::uint8_t, 8>;

// Indexes are stored big-endian so that key order is index order.
IndexKey index_key(std::uint64_t i) {
  IndexKey k{};
  // Fills from the last byte to the first, taking the low byte of i each time: 258 becomes six
  // zero bytes, then 1, then 2.
  for (int b = 7; b >= 0; --b) {
    k[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i);
    i >>= 8;
  }
  return k;
}

// Inverse of index_key: bytes ending in 1, 2 give 1 * 256 + 2 = 258. More than eight bytes would
// push the high ones out, so both decoders below check the size first.
std::uint64_t read_be64(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (std::uint8_t x : b) v = (v << 8) | x;
  return v;
}

// The view borrows the bytes, so their owner must outlive it.
std::string_view text_of(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// An absent record means 1, the start of a log that was never compacted. A record of the wrong
// size is an error and not a default, so damage cannot pass for a fresh log.
std::expected<std::uint64_t, RaftError> decode_first_index(const std::optional<ByteString>& v) {
  if (!v) return 1;
  if (v->size() != 8) return std::unexpected(RaftError::storage("invalid first_index"));
  return read_be64(*v);
}

std::expected<std::uint64_t, RaftError> decode_entry_key(std::span<const std::uint8_t> k) {
  if (k.size() != 8) return std::unexpected(RaftError::storage("invalid entry key"));
  return read_be64(k);
}

// Only the text of an error crosses into the consensus library. Conditions it has its own errors
// for, such as compacted or unavailable, are therefore returned directly and not through here.
c::StorageError other(const RaftError& e) { return c::StorageError::other(e.to_string()); }
c::StorageError other(const StorageError& e) { return c::StorageError::other(e.to_string()); }

// T must offer a static decode over a string view whose error has to_string.
template <typename T>
std::expected<T, RaftError> decode_record(std::span<const std::uint8_t> bytes) {
  auto r = T::decode(text_of(bytes));
  if (!r) return std::unexpected(RaftError::serialization(r.error().to_string()));
  return std::move(*r);
}

// Every key of `table` in `range`, collected before any is removed.
std::expected<std::vector<ByteString>, vesk::StorageError> keys_in(const vesk::Table& table, const vesk::KeyRange& range) {
  std::vector<ByteString> keys;
  auto r = table.range(range);
  if (!r) return std::unexpected(std::move(r.error()));
  for (;;) {
    auto e = r->next();
    if (!e) return std::unexpected(std::move(e.error()));
    // An empty row marks the end of the range, while a failed read was already returned above.
    if (!*e) break;
    // The key is copied out, so it stays usable after the cursor has moved on and the walk has
    // ended.
    keys.push_back((*e)->key.to_vector());
  }
  return keys;
}

// Stops at the first failure with earlier keys already removed. Callers must then return without
// committing, so that the partial removal is not kept.
std::expected<void, vesk::StorageError> remove_all(vesk::Table& table, const std::vector<ByteString>& keys) {
  for (const auto& k : keys) {
    if (auto r = table.remove(k); !r) return std::unexpected(std::move(r.error()));
  }
  return {};
}

}  // namespace

// ---- construction ----------------------------------------------------------------------------

std::expected<std::unique_ptr<RaftStorage>, RaftError> RaftStorage::open(const std::filesystem::path& raft_dir) {
  auto store = VeskStore::open(raft_dir / "raft.vesk");
  if (!store) return std::unexpected(RaftError::from(store.error()));
  return create(std::move(*store));
}

// Takes over the store and makes sure a first index is recorded. It writes 1 only when the record
// is absent, so reopening a compacted log keeps its starting point.
std::expected<std::unique_ptr<RaftStorage>, RaftError> RaftStorage::create(VeskStore store) {
  auto entries = store.tree(kEntriesTable);
  if (!entries) return std::unexpected(RaftError::from(entries.error()));
  auto state = store.tree(kStateTable);
  if (!state) return std::unexpected(RaftError::from(state.error()));
  auto first = state->get(key_bytes(kFirstIndexKey));
  if (!first) return std::unexpected(RaftError::from(first.error()));
  if (!*first) {
    if (auto r = state->set(key_bytes(kFirstIndexKey), index_key(1)); !r) return std::unexpected(RaftError::from(r.error()));
  }
  return std::unique_ptr<RaftStorage>(new RaftStorage(std::move(store), std::move(*entries), std::move(*state)));
}

// ---- reads -----------------------------------------------------------------------------------

std::expected<std::uint64_t, RaftError> RaftStorage::first_index_impl() const {
  // Asked on every turn of the zone's loop (every 10 ms), it changes only with a compaction or an
  // installed snapshot: read once, kept until one of those commits.
  std::lock_guard lock(first_mu_);
  if (first_cached_) return *first_cached_;
  // The lock stays held from this read until the cache is filled. A reader that fetched the old
  // value just before a commit thus finishes before forget_first_index gets the lock, and its
  // stale value is cleared.
  auto v = state_.get(key_bytes(kFirstIndexKey));
  if (!v) return std::unexpected(RaftError::from(v.error()));
  auto first = decode_first_index(*v);
  // A failure is not cached, so the next call reads the table again.
  if (first) first_cached_ = *first;
  return first;
}

// Must run after the commit that changes the first index. If it ran earlier, a read in between
// could put the old value back, and nothing would clear it. It can be const because the cache is
// not part of the stored state.
void RaftStorage::forget_first_index() const {
  std::lock_guard lock(first_mu_);
  first_cached_.reset();
}

std::expected<std::uint64_t, RaftError> RaftStorage::last_index_impl() const {
  auto first = first_index_impl();
  if (!first) return std::unexpected(std::move(first.error()));
  // Only the last row is read: the row count cannot tell a failed read from an empty table.
  auto row = entries_.last();
  if (!row) return std::unexpected(RaftError::from(row.error()));
  // An empty log ends just before its first index: a new log with first 1 gives 0, and one that
  // starts at 51 after a snapshot at 50 gives 50. The test for 0 keeps the subtraction from
  // wrapping.
  if (!*row) return *first == 0 ? 0 : *first - 1;
  return decode_entry_key((*row)->first);
}

// An index without a row gives an empty optional, not an error. The caller decides what a gap
// means; term reports it as unavailable.
std::expected<std::optional<c::Entry>, RaftError> RaftStorage::get_entry(std::uint64_t index) const {
  auto v = entries_.get(index_key(index));
  if (!v) return std::unexpected(RaftError::from(v.error()));
  if (!*v) return std::optional<c::Entry>{};
  auto e = decode_record<c::Entry>(**v);
  if (!e) return std::unexpected(std::move(e.error()));
  return std::optional<c::Entry>(std::move(*e));
}

std::expected<c::ConfState, RaftError> RaftStorage::conf_state() const {
  auto v = state_.get(key_bytes(kConfStateKey));
  if (!v) return std::unexpected(RaftError::from(v.error()));
  if (!*v) return c::ConfState{};
  return decode_record<c::ConfState>(**v);
}

// Parses the lines written by set_member_addresses. A malformed line is skipped without failing
// the rest, and if an id occurs twice the later line wins.
std::expected<std::map<std::uint64_t, std::string>, RaftError> RaftStorage::member_addresses()
    const {
  auto v = state_.get(key_bytes(kMemberAddressesKey));
  if (!v) return std::unexpected(RaftError::from(v.error()));
  std::map<std::uint64_t, std::string> out;
  if (!*v) return out;
  std::string_view rest = text_of(**v);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // When the last line has no line break, nl is npos and substr takes the whole remainder.
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    const auto at = line.find('@');
    // Only the first @ separates, so "7@a@b" gives id 7 and address "a@b". Twenty characters is
    // the longest decimal form of a 64-bit number, and at least one character must follow the @.
    if (at == 0 || at == std::string_view::npos || at > 20 || at + 1 >= line.size()) continue;
    std::uint64_t id = 0;
    bool digits = true;
    for (char ch : line.substr(0, at)) {
      // The limit is tested before multiplying and leaves room for a digit of 9, so the step below
      // cannot wrap.
      if (ch < '0' || ch > '9' || id > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
        digits = false;
        break;
      }
      id = id * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    if (!digits || id == 0) continue;
    out.insert_or_assign(id, std::string(line.substr(at + 1)));
  }
  return out;
}

std::expected<c::RaftState, RaftError> RaftStorage::initial_state_impl() const {
  auto s = initial_state();
  if (!s) return std::unexpected(RaftError::storage("initial_state: " + s.error().to_string()));
  return std::move(*s);
}

// ---- writes ----------------------------------------------------------------------------------

std::expected<void, RaftError> RaftStorage::set_conf_state(const c::ConfState& cs) {
  const std::string bytes = cs.encode();
  if (auto r = state_.set(key_bytes(kConfStateKey), key_bytes(bytes)); !r) return std::unexpected(RaftError::from(r.error()));
  return {};
}

// Replaces the whole record: a member missing from the map is gone afterwards, and an empty map
// reads back as no members. The map {1: "a", 2: "b"} is stored as the lines "1@a" and "2@b". Id 0
// and empty addresses are left out because the reader would skip them anyway.
std::expected<void, RaftError> RaftStorage::set_member_addresses(
    const std::map<std::uint64_t, std::string>& addresses) {
  std::string bytes;
  for (const auto& [id, address] : addresses) {
    // A line break inside an address would split its line; such an address is not kept.
    if (id == 0 || address.empty() || address.find('\n') != std::string::npos) continue;
    bytes += std::to_string(id) + "@" + address + "\n";
  }
  if (auto r = state_.set(key_bytes(kMemberAddressesKey), key_bytes(bytes)); !r) {
    return std::unexpected(RaftError::from(r.error()));
  }
  return {};
}

std::expected<void, RaftError> RaftStorage::set_hard_state(const c::HardState& hs) {
  const std::string bytes = hs.encode();
  if (auto r = state_.set(key_bytes(kHardStateKey), key_bytes(bytes)); !r) return std::unexpected(RaftError::from(r.error()));
  return {};
}

std::expected<void, RaftError> RaftStorage::append(const std::vector<c::Entry>& entries) {
  return write_log(entries, std::nullopt);
}

std::expected<void, RaftError> RaftStorage::persist_ready(const std::vector<c::Entry>& entries,
                                                          const std::optional<c::HardState>& hs) {
  // With nothing to save, no write transaction is opened, so the call does not compete for the
  // writer lock.
  if (entries.empty() && !hs) return {};
  return write_log(entries, hs);
}

// Stores the entries and the hard state in one commit, so a hard state cannot become visible
// without the entries passed along with it. The entries must be in ascending index order: the tail
// cut below takes the last one as the highest, and the order is not checked here.
std::expected<void, RaftError> RaftStorage::write_log(const std::vector<c::Entry>& entries,
                                                      const std::optional<c::HardState>& hs) {
  // Encode everything before the transaction so that it holds the writer lock only for the writes.
  std::vector<std::string> encoded;
  encoded.reserve(entries.size());
  for (const auto& e : entries) encoded.push_back(e.encode());
  const std::string hs_bytes = hs ? hs->encode() : std::string();

  auto& db = *store_.database();
  auto tx = db.begin_write();
  if (!tx) return std::unexpected(RaftError::from(StorageError::transaction(std::move(tx.error()))));
  {
    // The enclosing block ends this table handle before the commit; compact does the same by hand
    // with close.
    auto t = (*tx)->open_table(entries_def());
    if (!t) return std::unexpected(RaftError::from(StorageError::table(std::move(t.error()))));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (auto r = t->insert(index_key(entries[i].index), key_bytes(encoded[i])); !r) {
        return std::unexpected(RaftError::from(StorageError::storage(std::move(r.error()))));
      }
    }
    // A shorter overwrite leaves a stale tail whose terms no longer match the log: drop it with the
    // same commit.
    if (!entries.empty() && entries.back().index != std::numeric_limits<std::uint64_t>::max()) {
      // With a log of 1 to 10, writing entries 5 and 6 removes 7 to 10. The condition above keeps
      // the + 1 from wrapping to 0, which would select the whole log, and leaves the log alone
      // when only a hard state is written.
      auto stale = keys_in(*t, vesk::KeyRange::at_least(index_key(entries.back().index + 1)));
      if (!stale) return std::unexpected(RaftError::from(StorageError::storage(std::move(stale.error()))));
      if (auto r = remove_all(*t, *stale); !r) return std::unexpected(RaftError::from(StorageError::storage(std::move(r.error()))));
    }
  }
  if (hs) {
    auto t = (*tx)->open_table(state_def());
    if (!t) return std::unexpected(RaftError::from(StorageError::table(std::move(t.error()))));
    if (auto r = t->insert(key_bytes(kHardStateKey), key_bytes(hs_bytes)); !r) {
      return std::unexpected(RaftError::from(StorageError::storage(std::move(r.error()))));
    }
  }
  if (auto r = (*tx)->commit(); !r) return std::unexpected(RaftError::from(StorageError::commit(std::move(r.error()))));
  return {};
}

// Makes compact_index the first index held and removes what lies before it: with first 1 and
// compact_index 5, the log then starts at 5. An index at or below the current first changes
// nothing, so repeating a call is harmless.
std::expected<void, RaftError> RaftStorage::compact(std::uint64_t compact_index) {
  auto& db = *store_.database();
  auto tx = db.begin_write();
  if (!tx) return std::unexpected(RaftError::from(StorageError::transaction(std::move(tx.error()))));
  auto state = (*tx)->open_table(state_def());
  if (!state) return std::unexpected(RaftError::from(StorageError::table(std::move(state.error()))));
  std::uint64_t first = 1;
  {
    // Read inside the write transaction and not from the cache, so the decision rests on the value
    // this commit will replace. The block ends v before the table is written below.
    auto v = state->get(key_bytes(kFirstIndexKey));
    if (!v) return std::unexpected(RaftError::from(StorageError::storage(std::move(v.error()))));
    std::optional<ByteString> raw;
    if (*v) raw = (*v)->to_vector();
    auto f = decode_first_index(raw);
    if (!f) return std::unexpected(std::move(f.error()));
    first = *f;
  }
  // Nothing to drop: the transaction is thrown away without a commit.
  if (first >= compact_index) return {};
  {
    auto t = (*tx)->open_table(entries_def());
    if (!t) return std::unexpected(RaftError::from(StorageError::table(std::move(t.error()))));
    auto dropped = keys_in(*t, vesk::KeyRange::between(index_key(first), index_key(compact_index)));
    if (!dropped) return std::unexpected(RaftError::from(StorageError::storage(std::move(dropped.error()))));
    if (auto r = remove_all(*t, *dropped); !r) return std::unexpected(RaftError::from(StorageError::storage(std::move(r.error()))));
  }
  // The deletions and the new first index commit together: no reader ever sees indexes at or
  // above the old first index missing while they still count as held.
  if (auto r = state->insert(key_bytes(kFirstIndexKey), index_key(compact_index)); !r) {
    return std::unexpected(RaftError::from(StorageError::storage(std::move(r.error()))));
  }
  // This handle was opened outside an inner block, so it has to be closed explicitly before the
  // commit.
  state->close();
  auto committed = (*tx)->commit();
  // After the commit: a read that raced it finds the new value, or is forgotten here.
  forget_first_index();
  // The result is checked only after the cache was cleared. Clearing it after a failed commit
  // costs no more than one extra read.
  if (!committed) return std::unexpected(RaftError::from(StorageError::commit(std::move(committed.error()))));
  return {};
}

// Records the snapshot beside the existing log: entries, first index and conf state stay as they
// are.
std::expected<void, RaftError> RaftStorage::store_snapshot(const c::Snapshot& snap) { return write_snapshot(snap, false); }

// Lets the snapshot take the place of the log: entries are dropped and the conf state comes from
// its metadata.
std::expected<void, RaftError> RaftStorage::apply_snapshot(const c::Snapshot& snap) { return write_snapshot(snap, true); }

// With or without install, the snapshot record and the raised hard state go into one commit. With
// install, the new first index, the conf state and the emptied log join it, so readers cannot find
// a new first index beside the old entries.
std::expected<void, RaftError> RaftStorage::write_snapshot(const c::Snapshot& snap, bool install) {
  // Engine failures here carry the engine's own text, without the table layer's prefixes.
  auto engine = [](const auto& e) { return RaftError::storage(e.to_string()); };
  const c::SnapshotMetadata meta = snap.has_metadata ? snap.metadata : c::SnapshotMetadata{};
  const std::string snap_bytes = snap.encode();
  const std::string conf_bytes = install ? meta.conf_state.encode() : std::string();

  auto& db = *store_.database();
  auto tx = db.begin_write();
  if (!tx) return std::unexpected(engine(tx.error()));
  {
    auto t = (*tx)->open_table(state_def());
    if (!t) return std::unexpected(engine(t.error()));
    if (install) {
      // A snapshot at index 50 sets the first index to 51. With the log emptied below, last_index
      // then gives 50, and new entries continue at 51.
      if (auto r = t->insert(key_bytes(kFirstIndexKey), index_key(meta.index + 1)); !r) return std::unexpected(engine(r.error()));
    }
    if (auto r = t->insert(key_bytes(kSnapshotKey), key_bytes(snap_bytes)); !r) return std::unexpected(engine(r.error()));
    if (install) {
      if (auto r = t->insert(key_bytes(kConfStateKey), key_bytes(conf_bytes)); !r) return std::unexpected(engine(r.error()));
    }
    c::HardState hs;
    {
      auto v = t->get(key_bytes(kHardStateKey));
      if (!v) return std::unexpected(engine(v.error()));
      if (*v) {
        auto d = decode_record<c::HardState>((*v)->value());
        if (!d) return std::unexpected(std::move(d.error()));
        hs = std::move(*d);
      }
    }
    // Commit and term are only raised, never lowered, and the record's other fields stay as
    // stored. A stored commit 40 and term 3 with a snapshot at index 50 and term 2 give commit 50
    // and term 3.
    hs.commit = std::max(hs.commit, meta.index);
    hs.term = std::max(hs.term, meta.term);
    const std::string hs_bytes = hs.encode();
    if (auto r = t->insert(key_bytes(kHardStateKey), key_bytes(hs_bytes)); !r) return std::unexpected(engine(r.error()));
  }
  if (install) {
    // Dropping the table frees the whole log at once instead of removing entries one by one.
    if (auto r = (*tx)->delete_table(entries_def().name); !r) return std::unexpected(engine(r.error()));
    // The handle itself is not used. Opening the table again puts an empty one into the same
    // commit, so later reads do not meet a missing table.
    auto t = (*tx)->open_table(entries_def());
    if (!t) return std::unexpected(engine(t.error()));
  }
  auto committed = (*tx)->commit();
  if (install) forget_first_index();
  if (!committed) return std::unexpected(engine(committed.error()));
  return {};
}

// ---- the consensus library's storage interface ----------------------------------------------

namespace {

// The record stored under `key`, its default when absent; failures are the library's other error.
template <typename T>
std::expected<T, c::StorageError> read_state_record(const VeskTree& state, std::string_view key) {
  auto v = state.get(key_bytes(key));
  if (!v) return std::unexpected(other(v.error()));
  if (!*v) return T{};
  auto d = T::decode(text_of(**v));
  if (!d) return std::unexpected(c::StorageError::other(d.error().to_string()));
  return std::move(*d);
}

}  // namespace

// A new store has neither record and yields default states, not an error.
std::expected<c::RaftState, c::StorageError> RaftStorage::initial_state() const {
  auto hs = read_state_record<c::HardState>(state_, kHardStateKey);
  if (!hs) return std::unexpected(std::move(hs.error()));
  auto cs = read_state_record<c::ConfState>(state_, kConfStateKey);
  if (!cs) return std::unexpected(std::move(cs.error()));
  return c::RaftState{std::move(*hs), std::move(*cs)};
}

// Returns the entries from low up to but not including high, or a shorter run from low when
// max_bytes cuts it.
std::expected<std::vector<c::Entry>, c::StorageError> RaftStorage::entries(std::uint64_t low, std::uint64_t high,
                                                                          std::optional<std::uint64_t> max_bytes) const {
  auto first = first_index_impl();
  if (!first) return std::unexpected(other(first.error()));
  auto last = last_index_impl();
  if (!last) return std::unexpected(other(last.error()));
  // For a log of 5 to 10, low 4 is compacted, high 11 is the largest allowed and high 12 is
  // unavailable. Compaction is tested first, so a range that fails both ways reports compacted.
  if (low < *first) return std::unexpected(c::StorageError::compacted());
  if (high > *last + 1 || low > high) return std::unexpected(c::StorageError::unavailable());
  std::vector<c::Entry> out;
  if (low == high) return out;

  // One read transaction walks the whole range instead of one per entry.
  auto& db = *store_.database();
  auto rx = db.begin_read();
  if (!rx) return std::unexpected(other(StorageError::transaction(std::move(rx.error()))));
  auto t = (*rx)->open_table(entries_def());
  if (!t) {
    if (t.error().kind() == vesk::TableError::Kind::TableDoesNotExist) return std::unexpected(c::StorageError::unavailable());
    return std::unexpected(other(StorageError::table(std::move(t.error()))));
  }
  auto range = t->range(vesk::KeyRange::between(index_key(low), index_key(high)));
  if (!range) return std::unexpected(other(StorageError::storage(std::move(range.error()))));
  // The bounds were read before this transaction began, so the log may have changed in between.
  // Each row must therefore carry exactly the expected index; a gap ends in an error and never in
  // a list with a hole.
  std::uint64_t expect = low;
  std::uint64_t total = 0;
  while (expect < high) {
    auto row = range->next();
    if (!row) return std::unexpected(other(StorageError::storage(std::move(row.error()))));
    // A missing index inside the range: the log cannot serve it.
    if (!*row) return std::unexpected(c::StorageError::unavailable());
    auto idx = decode_entry_key((*row)->key.value());
    if (!idx) return std::unexpected(other(idx.error()));
    if (*idx != expect) return std::unexpected(c::StorageError::unavailable());
    auto e = decode_record<c::Entry>((*row)->value.value());
    if (!e) return std::unexpected(other(e.error()));
    total += e->encoded_size();
    // The first entry is returned even if it alone exceeds the limit, so a reader can always move
    // forward. With max_bytes 100 and sizes 60, 30 and 20, the totals are 60, 90 and 110, and two
    // entries are returned.
    if (!out.empty() && max_bytes && total > *max_bytes) break;
    out.push_back(std::move(*e));
    ++expect;
  }
  return out;
}

std::expected<std::uint64_t, c::StorageError> RaftStorage::term(std::uint64_t i) const {
  auto first = first_index_impl();
  if (!first) return std::unexpected(other(first.error()));
  if (i < *first) {
    // The entry just before the log is gone, but the snapshot still knows its term: with a
    // snapshot at 50 and first 51, index 50 is answered here and 49 is compacted. Passing 0
    // accepts a stored snapshot at any index.
    auto snap = snapshot(0);
    if (!snap || snap->metadata.index != i) return std::unexpected(c::StorageError::compacted());
    return snap->metadata.term;
  }
  auto e = get_entry(i);
  if (!e) return std::unexpected(other(e.error()));
  if (!*e) return std::unexpected(c::StorageError::unavailable());
  return (*e)->term;
}

std::expected<std::uint64_t, c::StorageError> RaftStorage::first_index() const {
  auto r = first_index_impl();
  if (!r) return std::unexpected(other(r.error()));
  return *r;
}

std::expected<std::uint64_t, c::StorageError> RaftStorage::last_index() const {
  auto r = last_index_impl();
  if (!r) return std::unexpected(other(r.error()));
  return *r;
}

// Returns the stored snapshot if it reaches request_index. With one at 50, a request for 40
// succeeds and one for 60 is temporarily unavailable. If none is stored, a request of 0 gets a
// default snapshot.
std::expected<c::Snapshot, c::StorageError> RaftStorage::snapshot(std::uint64_t request_index) const {
  auto v = state_.get(key_bytes(kSnapshotKey));
  if (!v) return std::unexpected(other(v.error()));
  if (!*v) {
    if (request_index == 0) return c::Snapshot{};
    return std::unexpected(c::StorageError::snapshot_temporarily_unavailable());
  }
  auto snap = c::Snapshot::decode(text_of(**v));
  if (!snap) return std::unexpected(c::StorageError::other(snap.error().to_string()));
  if (snap->metadata.index < request_index) return std::unexpected(c::StorageError::snapshot_temporarily_unavailable());
  return std::move(*snap);
}

}  // namespace torvi::raft
