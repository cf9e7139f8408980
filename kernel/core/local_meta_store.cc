/*
 * Keeps file rows and their attributes in two tables of an embedded database, with a cache in
 * front of single-row reads. Changes made through the store's methods run as callbacks inside
 * write(), which bumps the generation counter after the commit and then lets the caller adjust the
 * cache. Reads open their own snapshot; get() and get_batch() note the generation before that, so
 * fill_cache() can refuse a row that a commit may have outdated. Callbacks capture locals by
 * reference, which works because write() returns after the group has finished with them.
 */
#include "kernel/core/local_meta_store.h"

#include <system_error>
#include <utility>

#include "lib/wire/utf8.h"
#include "vesk/db.h"
#include "vesk/group_commit.h"
#include "vesk/tree_store/page_store/page_manager.h"
#include "vesk/transactions.h"

namespace torvi::kernel {

namespace {

namespace fs = std::filesystem;
using vesk::as_bytes;

// Built on the first call; C++ makes that initialisation thread-safe, so concurrent readers and
// writers can share the returned reference.
const vesk::TableDefinition& metadata_table() {
  static const vesk::TableDefinition def = vesk::TableDefinition::str_keyed("metadata");
  return def;
}
const vesk::TableDefinition& attrs_table() {
  static const vesk::TableDefinition def = vesk::TableDefinition::str_keyed("file_metadata");
  return def;
}

// Takes engine errors of differing types, needing just a to_string(), and turns them into an io
// error that reads "what: detail". Errors that are already a MetaStoreError are passed on without
// it.
template <typename E>
MetaStoreError fail(std::string_view what, const E& e) {
  std::string m(what);
  m += ": ";
  m += e.to_string();
  return MetaStoreError::io(std::move(m));
}

// Copies the bytes, so a key range built from it does not depend on the caller's string.
// Conversion to uint8_t is modulo 256, so bytes from 0x80 up keep their bits even where char is
// signed.
std::vector<std::uint8_t> key_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Reduces trailing slashes to exactly one: "/a" and "/a//" both give "/a/", while "/" and the
// empty string give "/". The final slash keeps "/a/" from matching "/ab" in prefix tests.
std::string as_dir(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string d(p);
  d.push_back('/');
  return d;
}

// The attribute keys of `path` lie in [path NUL, path \x01).
std::string attr_key(std::string_view path, std::string_view name) {
  // Path "/a" and name "tag" give the six bytes "/a", NUL, "tag". Paths must hold no NUL
  // themselves, or the boundary between path and name would be ambiguous.
  std::string k(path);
  k.push_back('\0');
  k.append(name);
  return k;
}

// For "/a" the bounds are "/a" NUL and "/a" 0x01. Keys of "/ab" or "/a/b" fall outside, since
// their third byte is larger than 0x01.
vesk::KeyRange attr_range(std::string_view path) {
  std::string lo(path), hi(path);
  lo.push_back('\0');
  hi.push_back('\x01');
  return {key_bytes(lo), key_bytes(hi), false};
}

// Holds the full table key, not just the attribute name, and owns copies of both parts so they
// stay usable once the range is gone and the entries are removed.
struct Attr {
  std::string key;
  std::vector<std::uint8_t> value;
};

// Collects (rather than removes while iterating) because a range must not outlive changes to its
// tree.
MetaResult<std::vector<Attr>> collect_attrs(vesk::Table& fm, std::string_view path) {
  auto range = fm.range(attr_range(path));
  if (!range) return std::unexpected(fail("vesk fm range", range.error()));
  std::vector<Attr> out;
  for (;;) {
    // Three outcomes are told apart: an error, an empty optional at the end of the range, or an
    // entry.
    auto e = range->next();
    if (!e) return std::unexpected(fail("vesk fm iter", e.error()));
    if (!*e) break;
    out.push_back({std::string((*e)->key.as_string()), (*e)->value.to_vector()});
  }
  return out;
}

// Stops at the first failure. Returning that error from the write callback discards the whole
// operation, so removals already made here do not survive it.
MetaResult<void> remove_attrs(vesk::Table& fm, const std::vector<Attr>& attrs) {
  for (const auto& a : attrs) {
    if (auto r = fm.remove(as_bytes(a.key)); !r) return std::unexpected(fail("vesk fm remove", r.error()));
  }
  return {};
}

// Where the valid UTF-8 prefix of `s` ends, for the error text of an undecodable attribute.
std::size_t valid_utf8_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so two bytes. A continuation byte
    // or 0xFF matches no pattern and gives 0.
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A zero length must end the loop here, or i would stop advancing. For the bytes "ab" 0xFF the
    // result is 2; a sequence cut off by the end of the string yields the index of its lead byte.
    if (len == 0 || i + len > s.size() || !wire::is_valid_utf8(s.substr(i, len))) return i;
    i += len;
  }
  return i;
}

}  // namespace

// Members are initialised in declaration order, so db_ must stay declared before group_, which
// binds to *db_ here.
LocalMetaStore::LocalMetaStore(std::unique_ptr<vesk::Database> db, Options options)
    : db_(std::move(db)), group_(std::make_unique<vesk::GroupCommit>(*db_)), cache_(options.row_cache_bytes) {}

LocalMetaStore::~LocalMetaStore() {
  // The committer refers to the database: it goes first.
  group_.reset();
}

// Both numbers come from one stats() result, so they belong together.
std::pair<std::uint64_t, std::uint64_t> LocalMetaStore::commit_groups() const {
  auto s = group_->stats();
  return {s.groups, s.operations};
}

MetaResult<void> LocalMetaStore::write(const Apply& apply, const std::function<void()>& after,
                                       bool frees_space) {
  // Carries the callback's own error out, because the callback can tell the group only true or
  // false.
  std::optional<MetaStoreError> own;
  auto r = group_->run(
      [&](vesk::WriteTransaction& tx) {
        // Cleared on entry so that a repeated run does not report an error left by an earlier one.
        // Callbacks passed to write() likewise have to set their results afresh.
        own.reset();
        auto a = apply(tx);
        if (!a) own = std::move(a.error());
        return a.has_value();
      },
      [&] {
        // The bump must precede the cache update. In the other order, a reader with an old row
        // could pass the generation check after the update and put the old row back.
        bump_generation();
        if (after) after();
      },
      frees_space);
  // The outer result reports a failure of the shared commit, the inner one a failure of this
  // operation alone. The generic text is used when the group reports false but the callback left
  // no error.
  if (!r) return std::unexpected(fail("vesk commit", r.error()));
  if (!*r) return std::unexpected(own ? *own : MetaStoreError::io("vesk write: operation failed"));
  return {};
}

MetaResult<std::shared_ptr<LocalMetaStore>> LocalMetaStore::open(const fs::path& file) {
  return open(file, Options{});
}

MetaResult<std::shared_ptr<LocalMetaStore>> LocalMetaStore::open(const fs::path& file, Options store_options) {
  // A bare file name has an empty parent path, so there is nothing to create. A directory that
  // already exists does not set the error code.
  if (auto parent = file.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(MetaStoreError::io("mkdir " + parent.string() + ": " + ec.message()));
  }
  vesk::DatabaseOptions options;
  // The reserve is counted in pages, so this size determines its bytes: 64 * 4096 = 262144.
  // Changing one changes how much room deletes have.
  options.page_size = 4096;
  options.max_cache_bytes = vesk::cache_bytes_from_env();
  // Deletes commit on a full disk with these (256 KiB), and free the space the writes need.
  options.reserve_pages = kDeleteReservePages;
  auto db = vesk::Database::open(file, std::move(options));
  if (!db) return std::unexpected(fail("vesk open " + file.string(), db.error()));

  // Reopened on a full disk (after a failed commit), the store must come up to serve the deletes
  // that free space: this commit, which only makes sure the tables exist, may use the reserve.
  vesk::ReserveScope may_use_reserve;
  auto tx = (*db)->begin_write();
  if (!tx) return std::unexpected(fail("vesk begin_write", tx.error()));
  {
    // The inner scope ends both table handles before their transaction commits.
    auto meta = (*tx)->open_table(metadata_table());
    if (!meta) return std::unexpected(fail("vesk open_table", meta.error()));
    auto fm = (*tx)->open_table(attrs_table());
    if (!fm) return std::unexpected(fail("vesk open file_metadata table", fm.error()));
  }
  if (auto c = (*tx)->commit(); !c) return std::unexpected(fail("vesk commit", c.error()));
  // Releases the write transaction before the database it came from is moved into the store.
  tx->reset();
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<LocalMetaStore>(new LocalMetaStore(std::move(*db), store_options));
}

void LocalMetaStore::fill_cache(const std::string& path, const FileMetadata& row,
                                std::uint64_t seen_generation) {
  // Runs before the generation check, so a test can place a commit between the read and the fill.
  // If the caller saw generation 7 and that commit makes it 8, the row is not cached, though the
  // caller still returns it.
  if (fill_hook_) fill_hook_();
  // The check runs under the key's shard lock, and every writer bumps the generation before it
  // takes that lock for its own cache update: either this fill lands first and the writer's
  // update replaces it, or the fill sees the new generation and drops a row it may have read
  // from a snapshot older than that commit.
  cache_.put_if(path, row, [&] { return generation_.load(std::memory_order_seq_cst) == seen_generation; });
}

MetaResult<std::optional<FileMetadata>> LocalMetaStore::get(std::string_view path) {
  std::string key(path);
  // A hit is answered without a read transaction, so the transaction counter does not move.
  if (auto hit = cache_.get(key)) return std::optional<FileMetadata>(std::move(*hit));

  // This load has to come before begin_read(). Taken after it, the value could already include a
  // commit the snapshot lacks, and the outdated row would pass the check in fill_cache().
  const std::uint64_t seen = generation_.load(std::memory_order_seq_cst);
  auto rx = db_->begin_read();
  if (!rx) return std::unexpected(fail("vesk read txn", rx.error()));
  read_txns_.fetch_add(1, std::memory_order_relaxed);
  auto table = (*rx)->open_table(metadata_table());
  if (!table) return std::unexpected(fail("vesk open_table", table.error()));
  auto value = table->get(as_bytes(path));
  if (!value) return std::unexpected(fail("vesk get", value.error()));
  // Absence is not cached, so repeated lookups of a missing path go to the database again.
  if (!*value) return std::optional<FileMetadata>{};
  auto row = decode_file_metadata((*value)->value());
  if (!row) return std::unexpected(row.error());
  fill_cache(key, *row, seen);
  return std::optional<FileMetadata>(std::move(*row));
}

MetaResult<void> LocalMetaStore::put(std::string_view path, FileMetadata row) {
  // Encoded before entering the shared transaction, which keeps that work out of the time other
  // writers wait, and before the cache callback moves the row away.
  const auto encoded = encode_file_metadata(row);
  return write(
      [&](vesk::WriteTransaction& tx) -> MetaResult<void> {
        auto table = tx.open_table(metadata_table());
        if (!table) return std::unexpected(fail("vesk open_table", table.error()));
        if (auto r = table->insert(as_bytes(path), encoded); !r) return std::unexpected(fail("vesk insert", r.error()));
        return {};
      },
      [&] { cache_.put(std::string(path), std::move(row)); });
}

MetaResult<bool> LocalMetaStore::remove(std::string_view path) {
  std::string key(path);
  // Dropped early so that lookups during the commit go to the database. The erase after the commit
  // is still needed: until the generation changes, a reader may load the old row and cache it
  // again. If the write fails, the cost is one more database read.
  cache_.erase(key);
  bool existed = false;
  auto w = write(
      [&](vesk::WriteTransaction& tx) -> MetaResult<void> {
        auto table = tx.open_table(metadata_table());
        if (!table) return std::unexpected(fail("vesk open_table", table.error()));
        auto removed = table->remove(as_bytes(path));
        if (!removed) return std::unexpected(fail("vesk remove", removed.error()));
        // False when there was no row, which is not an error; attributes stored under the path are
        // removed even then.
        existed = removed->has_value();
        auto fm = tx.open_table(attrs_table());
        if (!fm) return std::unexpected(fail("vesk open fm table", fm.error()));
        auto attrs = collect_attrs(*fm, path);
        if (!attrs) return std::unexpected(attrs.error());
        return remove_attrs(*fm, *attrs);
      },
      [&] { cache_.erase(key); }, true);
  if (!w) return std::unexpected(w.error());
  return existed;
}

// The prefix is plain text, not a directory: "/a" also returns "/ab". Rows come from one snapshot
// in byte order of their keys, the cache is neither consulted nor filled, and one undecodable row
// fails the whole listing.
MetaResult<std::vector<FileMetadata>> LocalMetaStore::list(std::string_view prefix) {
  auto rx = db_->begin_read();
  if (!rx) return std::unexpected(fail("vesk read txn", rx.error()));
  read_txns_.fetch_add(1, std::memory_order_relaxed);
  auto table = (*rx)->open_table(metadata_table());
  if (!table) return std::unexpected(fail("vesk open_table", table.error()));
  // From the prefix onwards, stopping at the first key that does not start with it: the same
  // rows as a scan up to the prefix's successor, without computing one.
  auto range = prefix.empty() ? table->iter()
                              : table->range(vesk::KeyRange{key_bytes(prefix), std::nullopt, false});
  if (!range) return std::unexpected(fail(prefix.empty() ? "vesk iter" : "vesk range", range.error()));
  std::vector<FileMetadata> rows;
  for (;;) {
    auto e = range->next();
    if (!e) return std::unexpected(fail("vesk iter", e.error()));
    if (!*e) break;
    // Keys are sorted, so the first one without the prefix ends the matches. For "/a/b" the scan
    // passes "/a/b/x" and "/a/bc" and stops at "/a/c".
    if (!(*e)->key.as_string().starts_with(prefix)) break;
    auto row = decode_file_metadata((*e)->value.value());
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

// Looks for the key without decoding its value, so a row that get() would reject as undecodable
// still counts as existing.
MetaResult<bool> LocalMetaStore::exists(std::string_view path) {
  auto rx = db_->begin_read();
  if (!rx) return std::unexpected(fail("vesk read txn", rx.error()));
  read_txns_.fetch_add(1, std::memory_order_relaxed);
  auto table = (*rx)->open_table(metadata_table());
  if (!table) return std::unexpected(fail("vesk open_table", table.error()));
  auto value = table->get(as_bytes(path));
  if (!value) return std::unexpected(fail("vesk get", value.error()));
  return value->has_value();
}

MetaResult<std::vector<std::optional<FileMetadata>>> LocalMetaStore::get_batch(
    std::span<const std::string> paths) {
  // One generation value and one snapshot serve the whole batch, so the rows are consistent with
  // each other. A commit part way through stops the remaining rows from being cached, but the
  // batch still returns them.
  const std::uint64_t seen = generation_.load(std::memory_order_seq_cst);
  auto rx = db_->begin_read();
  if (!rx) return std::unexpected(fail("vesk read txn", rx.error()));
  read_txns_.fetch_add(1, std::memory_order_relaxed);
  auto table = (*rx)->open_table(metadata_table());
  if (!table) return std::unexpected(fail("vesk open_table", table.error()));
  std::vector<std::optional<FileMetadata>> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    auto value = table->get(as_bytes(path));
    if (!value) return std::unexpected(fail("vesk get_batch", value.error()));
    if (!*value) {
      // The empty slot keeps result i lined up with paths[i].
      out.emplace_back();
      continue;
    }
    auto row = decode_file_metadata((*value)->value());
    if (!row) return std::unexpected(row.error());
    fill_cache(path, *row, seen);
    out.emplace_back(std::move(*row));
  }
  return out;
}

MetaResult<void> LocalMetaStore::put_batch(
    std::span<const std::pair<std::string, FileMetadata>> rows) {
  std::vector<std::vector<std::uint8_t>> encoded;
  encoded.reserve(rows.size());
  // Keeps encoded[i] paired with rows[i], which the insert loop relies on. If a path occurs twice,
  // the later row ends up in both the table and the cache, as both loops run in the given order.
  for (const auto& [path, row] : rows) encoded.push_back(encode_file_metadata(row));
  return write(
      [&](vesk::WriteTransaction& tx) -> MetaResult<void> {
        auto table = tx.open_table(metadata_table());
        if (!table) return std::unexpected(fail("vesk open_table", table.error()));
        for (std::size_t i = 0; i < rows.size(); ++i) {
          if (auto r = table->insert(as_bytes(rows[i].first), encoded[i]); !r)
            return std::unexpected(fail("vesk insert", r.error()));
        }
        return {};
      },
      [&] {
        for (const auto& [path, row] : rows) cache_.put(path, row);
      });
}

MetaResult<std::uint64_t> LocalMetaStore::delete_batch(std::span<const std::string> paths) {
  for (const auto& path : paths) cache_.erase(path);
  std::uint64_t count = 0;
  auto w = write(
      [&](vesk::WriteTransaction& tx) -> MetaResult<void> {
        // Starts again from zero so that a repeated run of the callback does not count twice.
        count = 0;
        auto table = tx.open_table(metadata_table());
        if (!table) return std::unexpected(fail("vesk open_table", table.error()));
        for (const auto& path : paths) {
          auto removed = table->remove(as_bytes(path));
          if (!removed) return std::unexpected(fail("vesk remove", removed.error()));
          // Counts rows really removed. With just "/a" stored, the batch "/a", "/a", "/b" gives 1:
          // the second removal finds nothing, and "/b" was not there.
          if (removed->has_value()) ++count;
        }
        // Attributes go with their rows, as in a single delete; left behind they would reappear
        // on a later file at the same path.
        auto fm = tx.open_table(attrs_table());
        if (!fm) return std::unexpected(fail("vesk open fm table", fm.error()));
        for (const auto& path : paths) {
          auto attrs = collect_attrs(*fm, path);
          if (!attrs) return std::unexpected(attrs.error());
          if (auto r = remove_attrs(*fm, *attrs); !r) return std::unexpected(r.error());
        }
        return {};
      },
      [&] {
        for (const auto& path : paths) cache_.erase(path);
      },
      true);
  if (!w) return std::unexpected(w.error());
  return count;
}

// Returns the version and whether the row was written. With version 3 stored, expecting 2 gives
// {3, false}; expecting 3 with a row of version 4 gives {4, true}. The new version is taken from
// the row as supplied, not computed here.
MetaResult<std::pair<std::uint32_t, bool>> LocalMetaStore::put_if_version(FileMetadata row,
                                                                          std::uint32_t expected) {
  const auto encoded = encode_file_metadata(row);
  std::uint32_t found = 0;
  bool written = false;
  const std::uint32_t version = row.version;
  // Decided inside the shared transaction: the version compared is the one this write replaces,
  // whatever other writers of the same group did before it.
  auto w = write(
      [&](vesk::WriteTransaction& tx) -> MetaResult<void> {
        // Zero stands for a missing row, so expecting 0 creates one. A stored row whose version is
        // 0 matches as well.
        found = 0;
        written = false;
        auto table = tx.open_table(metadata_table());
        if (!table) return std::unexpected(fail("vesk open_table", table.error()));
        auto current = table->get(as_bytes(row.path));
        if (!current) return std::unexpected(fail("vesk put_if_version get", current.error()));
        if (*current) {
          auto stored = decode_file_metadata((*current)->value());
          if (!stored) return std::unexpected(stored.error());
          found = stored->version;
        }
        if (found == expected) {
          if (auto r = table->insert(as_bytes(row.path), encoded); !r)
            return std::unexpected(fail("vesk cas insert", r.error()));
          written = true;
        }
        // A mismatch is a successful operation that changes nothing, so the caller gets the stored
        // version and not an error.
        return {};
      },
      [&] {
        // Without this test a refused row would be cached, and get() would return data the table
        // does not hold.
        if (written) cache_.put(row.path, row);
      });
  if (!w) return std::unexpected(w.error());
  if (!written) return std::pair{found, false};
  return std::pair{version, true};
}

MetaResult<void> LocalMetaStore::rename_path(std::string_view old_path, std::string_view new_path,
                                             bool update_content_id) {
  if (old_path == new_path) return {};
  const std::string old_dir = as_dir(old_path);
  const std::string new_dir = as_dir(new_path);
  // Moving a directory below itself has no meaning on the backends and would move rows onto
  // keys that are themselves still to be moved.
  if (new_dir.starts_with(old_dir) && new_dir != old_dir) {
    return std::unexpected(MetaStoreError::io("rename_path: cannot move " + std::string(old_path) +
                                              " into its own subtree " + std::string(new_path)));
  }

  struct Move {
    std::string from;
    std::string to;
    std::vector<std::uint8_t> value;
  };

  auto apply = [&](vesk::WriteTransaction& tx) -> MetaResult<void> {
    auto table = tx.open_table(metadata_table());
    if (!table) return std::unexpected(fail("vesk open_table", table.error()));

    std::vector<Move> moves;
    auto top = table->get(as_bytes(old_path));
    if (!top) return std::unexpected(fail("vesk get", top.error()));
    // The old path need not have a row of its own; rows below it are moved regardless.
    if (*top) moves.push_back({std::string(old_path), std::string(new_path), (*top)->to_vector()});
    {
      std::string end = old_dir;
      // "0" is the byte right after "/", so the range from "/a/" up to "/a0" holds exactly the
      // keys that begin with "/a/".
      end.back() = '0';
      auto range = table->range(vesk::KeyRange{key_bytes(old_dir), key_bytes(end), false});
      if (!range) return std::unexpected(fail("vesk range", range.error()));
      for (;;) {
        auto e = range->next();
        if (!e) return std::unexpected(fail("vesk iter", e.error()));
        if (!*e) break;
        std::string from((*e)->key.as_string());
        // An old path written with a trailing "/" is its own directory prefix: it moved above.
        if (from == old_path) continue;
        // Moving "/a" to "/b" turns "/a/x/y" into "/b/" plus "x/y".
        std::string to = new_dir + from.substr(old_dir.size());
        moves.push_back({std::move(from), std::move(to), (*e)->value.to_vector()});
      }
    }

    for (auto& m : moves) {
      // A row stores its own path, so changing the key alone would leave the two in disagreement.
      // Rewriting every value before the first removal also means a decoding error shows up before
      // the table is touched.
      auto row = decode_file_metadata(m.value);
      if (!row) return std::unexpected(row.error());
      row->path = m.to;
      if (update_content_id) pas_update_content_id(*row, m.from, m.to);
      m.value = encode_file_metadata(*row);
    }
    // Every old key goes before any new key is written: a new key may equal an old key still
    // waiting to move (a directory moved to its parent), and writing first would let the later
    // removal drop the moved row.
    for (const auto& m : moves) {
      if (auto r = table->remove(as_bytes(m.from)); !r) return std::unexpected(fail("vesk remove", r.error()));
    }
    for (const auto& m : moves) {
      if (auto r = table->insert(as_bytes(m.to), m.value); !r) return std::unexpected(fail("vesk insert", r.error()));
    }

    auto fm = tx.open_table(attrs_table());
    if (!fm) return std::unexpected(fail("vesk open fm table", fm.error()));
    struct AttrMove {
      // Points into moves, which must not grow or be reordered once these pointers are taken.
      const Move* move;
      std::vector<Attr> attrs;
    };
    std::vector<AttrMove> attr_moves;
    for (const auto& m : moves) {
      // Attributes of the moved paths are gathered before the first attribute is removed or
      // inserted, so a newly written key cannot be mistaken for one still to be moved.
      auto attrs = collect_attrs(*fm, m.from);
      if (!attrs) return std::unexpected(attrs.error());
      if (!attrs->empty()) attr_moves.push_back({&m, std::move(*attrs)});
    }
    // Removal finishes before insertion for the same reason as with the rows: a new attribute key
    // may equal an old one.
    for (const auto& am : attr_moves) {
      if (auto r = remove_attrs(*fm, am.attrs); !r) return std::unexpected(r.error());
    }
    for (const auto& am : attr_moves) {
      for (const auto& a : am.attrs) {
        // An attribute key is the old path, NUL, the name.
        std::string_view name = std::string_view(a.key).substr(am.move->from.size() + 1);
        if (auto r = fm->insert(as_bytes(attr_key(am.move->to, name)), a.value); !r)
          return std::unexpected(fail("vesk fm insert", r.error()));
      }
    }
    return {};
  };
  return write(apply, [&] {
    // Old keys are gone; new keys may have been overwritten, so their cached rows are stale too.
    cache_.erase(std::string(old_path));
    cache_.erase(std::string(new_path));
    // The directory prefixes end in "/", so they do not cover "/a" itself; the two single erases
    // above handle that. Moved rows are not put in the cache but reloaded by later reads.
    cache_.erase_if([&](const std::string& k) { return k.starts_with(old_dir) || k.starts_with(new_dir); });
  });
}

MetaResult<void> LocalMetaStore::set_file_metadata(std::string_view path, std::string_view key,
                                                   std::string value) {
  // Attributes are not cached, so there is no cache callback. write() still bumps the generation,
  // which makes row fills already under way give up. The path is not checked for an existing row.
  return write(
      [&](vesk::WriteTransaction& tx) -> MetaResult<void> {
        auto fm = tx.open_table(attrs_table());
        if (!fm) return std::unexpected(fail("vesk open fm table", fm.error()));
        if (auto r = fm->insert(as_bytes(attr_key(path, key)), as_bytes(value)); !r)
          return std::unexpected(fail("vesk fm insert", r.error()));
        return {};
      },
      {});
}

MetaResult<std::optional<std::string>> LocalMetaStore::get_file_metadata(std::string_view path,
                                                                         std::string_view key) {
  auto rx = db_->begin_read();
  if (!rx) return std::unexpected(fail("vesk read txn", rx.error()));
  read_txns_.fetch_add(1, std::memory_order_relaxed);
  auto fm = (*rx)->open_table(attrs_table());
  if (!fm) return std::unexpected(fail("vesk open fm table", fm.error()));
  auto value = fm->get(as_bytes(attr_key(path, key)));
  if (!value) return std::unexpected(fail("vesk fm get", value.error()));
  if (!*value) return std::optional<std::string>{};
  std::string text((*value)->as_string());
  // set_file_metadata() stores the bytes as given, so the encoding is checked on reading, and a
  // bad value becomes an error naming the first invalid index.
  if (!wire::is_valid_utf8(text)) {
    return std::unexpected(MetaStoreError::io(
        "vesk fm utf8 decode " + std::string(path) + "/" + std::string(key) +
        ": invalid utf-8 sequence from index " + std::to_string(valid_utf8_prefix(text))));
  }
  return std::optional<std::string>(std::move(text));
}

std::expected<std::shared_ptr<MetaStore>, std::string> open_local_meta_store(
    const std::filesystem::path& file) {
  // Uses the default cache size and reduces the typed error to its text, as the return type
  // requires.
  auto store = LocalMetaStore::open(file);
  if (!store) return std::unexpected(store.error().to_string());
  return std::shared_ptr<MetaStore>(std::move(*store));
}

}  // namespace torvi::kernel
