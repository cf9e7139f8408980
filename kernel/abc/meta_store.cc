/*
 * Supplies default behaviour for a metadata store and the byte form of its rows. The batch,
 * versioned, rename and paging methods are built from get, put, remove and list, one row at a
 * time, so an error part way through leaves the earlier writes in place. A rename can also rewrite
 * content ids through pas_update_content_id. The encoder and decoder at the end must agree on
 * field order, because a record carries no field names.
 */
#include "kernel/abc/meta_store.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "kernel/kernel/errors.h"

namespace torvi::kernel {

std::string MetaStoreError::to_string() const {
  return std::string(kind_ == Kind::NotFound ? "NotFound(" : "IOError(") + quote_debug(message_) +
         ")";
}

// ---- provided defaults ----------------------------------------------------------------------

MetaResult<void> MetaStore::put_batch(std::span<const std::pair<std::string, FileMetadata>> rows) {
  // The first failure ends the loop; rows before it stay stored and rows after it are not tried.
  for (const auto& [path, row] : rows) {
    if (auto r = put(path, row); !r) return r;
  }
  return {};
}

// Answers match paths by position, with an empty optional for a missing row. One failed read
// discards the whole answer.
MetaResult<std::vector<std::optional<FileMetadata>>> MetaStore::get_batch(
    std::span<const std::string> paths) {
  std::vector<std::optional<FileMetadata>> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    auto r = get(p);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

MetaResult<std::uint64_t> MetaStore::delete_batch(std::span<const std::string> paths) {
  std::uint64_t removed = 0;
  for (const auto& p : paths) {
    auto r = remove(p);
    // The error replaces the count, so the caller does not learn how many rows were already
    // removed.
    if (!r) return std::unexpected(r.error());
    if (*r) ++removed;
  }
  return removed;
}

MetaResult<std::pair<std::uint32_t, bool>> MetaStore::put_if_version(FileMetadata row,
                                                                     std::uint32_t expected) {
  auto cur = get(row.path);
  if (!cur) return std::unexpected(cur.error());
  // A missing row counts as version 0, so expecting 0 is how a new row is created. On a mismatch
  // the pair carries the stored version: 3 stored and 2 expected gives {3, false}.
  std::uint32_t current = *cur ? (*cur)->version : 0;
  if (current != expected) return std::pair{current, false};
  // Path and version are copied out before the row is moved into put, because both are needed once
  // the row has been given away. The version is stored as the caller set it; nothing here
  // increases it.
  std::string path = row.path;
  std::uint32_t version = row.version;
  if (auto r = put(path, std::move(row)); !r) return std::unexpected(r.error());
  return std::pair{version, true};
}

namespace {

// "/a", "/a/" and "/a//" all give "/a/"; both "" and "/" give "/".
std::string as_dir(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string out(p);
  out.push_back('/');
  return out;
}

}  // namespace

// Collects the path's own row and the rows below it, puts them all under their new keys, then
// removes the old keys. A path with no row and nothing below it succeeds without a write.
MetaResult<void> MetaStore::rename_path(std::string_view old_path, std::string_view new_path,
                                        bool update_content_id) {
  if (old_path == new_path) return {};
  // The closing slashes keep siblings apart: "/ab/" does not start with "/a/", so "/a" may move to
  // "/ab", while a move to "/a/b" is refused.
  std::string old_dir = as_dir(old_path);
  std::string new_dir = as_dir(new_path);
  // A directory moved below itself would move rows onto keys that are still waiting to move.
  if (new_dir.starts_with(old_dir) && new_dir != old_dir) {
    return std::unexpected(MetaStoreError::io("rename_path: cannot move " + std::string(old_path) +
                                              " into its own subtree " + std::string(new_path)));
  }
  struct Move {
    std::string from;
    FileMetadata row;
  };
  std::vector<Move> moves;
  auto top = get(old_path);
  if (!top) return std::unexpected(top.error());
  // The path's own row, if there is one, is the first entry; the checks of moves.front() below
  // depend on that.
  if (*top) moves.push_back({std::string(old_path), std::move(**top)});
  auto rows = list(old_dir);
  if (!rows) return std::unexpected(rows.error());
  for (auto& row : *rows) {
    // An old path written with a trailing "/" is its own directory prefix: it moved above.
    if (!row.path.starts_with(old_dir) || row.path == old_path) continue;
    std::string from = row.path;
    // Moving "/a" to "/b" cuts the three characters of "/a/" from "/a/x/y" and gives "/b/x/y".
    row.path = new_dir + from.substr(old_dir.size());
    moves.push_back({std::move(from), std::move(row)});
  }
  // The own row takes new_path exactly as given; building it from new_dir would leave a slash at
  // the end.
  if (!moves.empty() && moves.front().from == old_path) moves.front().row.path = new_path;
  // Every row is read before anything is written, and old keys go only after every new key is
  // in place and only when no moved row now lives there: moving a directory to its parent makes
  // some new keys equal to old ones. The old path's own row is put last: a move cut short
  // before it leaves no entry at the new path, only rows below it that the same move again
  // puts over, and one cut after it has every row below in place.
  std::unordered_set<std::string> written;
  const std::size_t first = !moves.empty() && moves.front().from == old_path ? 1 : 0;
  for (std::size_t i = 0; i < moves.size(); ++i) {
    // Rotates the order so that entry 0 comes last when it is the own row: three moves run as 1,
    // 2, 0. Otherwise first is 0 and the order is unchanged.
    auto& m = moves[(i + first) % moves.size()];
    std::string to = m.row.path;
    // This must come before the put, which stores the row with its rewritten id.
    if (update_content_id) pas_update_content_id(m.row, m.from, to);
    if (auto r = put(to, m.row); !r) return r;
    written.insert(std::move(to));
  }
  for (const auto& m : moves) {
    // Moving "/a/a" to "/a" puts the row of "/a/a/a" at "/a/a". That key is also an old one, and
    // removing it would lose the row just moved there.
    if (written.contains(m.from)) continue;
    auto d = remove(m.from);
    // Every new key is in place by now, so an error here leaves rows under both old and new keys
    // but loses none.
    if (!d) return std::unexpected(d.error());
  }
  return {};
}

MetaResult<void> MetaStore::set_file_metadata(std::string_view, std::string_view, std::string) {
  return std::unexpected(
      MetaStoreError::io("set_file_metadata not implemented for this metastore"));
}

MetaResult<std::optional<std::string>> MetaStore::get_file_metadata(std::string_view,
                                                                    std::string_view) {
  // Answers "no value" instead of an error, so the bulk read below still gives one entry for each
  // path.
  return std::optional<std::string>{};
}

MetaResult<std::vector<std::pair<std::string, std::optional<std::string>>>>
MetaStore::get_file_metadata_bulk(std::span<const std::string> paths, std::string_view key) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    auto r = get_file_metadata(p, key);
    if (!r) return std::unexpected(r.error());
    out.emplace_back(p, std::move(*r));
  }
  return out;
}

MetaResult<bool> MetaStore::is_implicit_directory(std::string_view path) {
  auto rows = list(as_dir(path));
  if (!rows) return std::unexpected(rows.error());
  // Only the listing decides; whether the path has a row of its own is not looked at.
  return !rows->empty();
}

namespace {

std::size_t count_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  // With closing slashes dropped, "/a/b" and "/a/b/" both count 2, and "/" counts 0.
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '/'));
}

// Reads the cursor as a decimal offset with an optional leading "+". Missing, malformed or too
// large text gives 0, so the listing starts from the first row instead of failing.
std::uint64_t parse_cursor(std::optional<std::string_view> cursor) {
  if (!cursor || cursor->empty() || *cursor == "+" || *cursor == "-") return 0;
  std::string_view c = *cursor;
  if (c.front() == '+') c.remove_prefix(1);
  std::uint64_t v = 0;
  for (char ch : c) {
    if (ch < '0' || ch > '9') return 0;
    auto d = static_cast<std::uint64_t>(ch - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap to a small offset. With v
    // at 1844674407370955161 a last digit of 5 still fits and 6 does not.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

// The listing is of a directory: the prefix is taken as one, so "/a" never lists "/ab", and a
// limit of 0 means "no limit" so that a caller following next_cursor always advances.
MetaResult<PaginatedList> MetaStore::list_paginated(std::string_view prefix, bool recursive,
                                                    std::uint64_t limit,
                                                    std::optional<std::string_view> cursor) {
  std::string dir = as_dir(prefix);
  auto listed = list(dir);
  if (!listed) return std::unexpected(listed.error());
  std::vector<FileMetadata> rows;
  rows.reserve(listed->size());
  // For "/a/" the depth is 1, so the direct child "/a/b" with 2 slashes is kept and "/a/b/c" with
  // 3 is dropped when the listing is not recursive.
  std::size_t depth = count_slashes(dir);
  for (auto& row : *listed) {
    // Filtering again here means the page does not depend on how strictly list applies its prefix.
    if (!row.path.starts_with(dir)) continue;
    if (!recursive && count_slashes(row.path) != depth + 1) continue;
    rows.push_back(std::move(row));
  }
  PaginatedList page;
  const std::uint64_t total = rows.size();
  // Counts every matching row, not only those on this page.
  page.total_count = total;
  if (limit == 0) limit = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t offset = parse_cursor(cursor);
  // The sum stops at the maximum instead of wrapping: with no limit, an offset of 5 would
  // otherwise give a stop of 4 and an empty page.
  const std::uint64_t stop = offset > std::numeric_limits<std::uint64_t>::max() - limit
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : offset + limit;
  const std::uint64_t end = std::min(total, stop);
  // An offset at or past the end gives an empty page and no next cursor.
  for (std::uint64_t i = offset; i < end; ++i) page.items.push_back(std::move(rows[i]));
  if (stop < total) {
    // The cursor is a position among the filtered rows, not a key. With 5 rows and a limit of 2,
    // the pages start at 0, 2 and 4, and the last has no cursor.
    page.next_cursor = std::to_string(stop);
    page.has_more = true;
  }
  return page;
}

// Tells a missing row from a failed read: use gets null for the first, and is not called at all
// for the second, which returns false. The pointer refers to a local row, so it must not be kept
// after use returns.
bool MetaStore::visit_row(std::string_view path, void (*use)(void*, const FileMetadata*),
                          void* arg) {
  auto row = get(path);
  if (!row) return false;
  use(arg, *row ? &**row : nullptr);
  return true;
}

MetaResult<std::vector<std::pair<std::string, std::optional<std::string>>>>
MetaStore::get_string_attr_bulk(std::span<const std::string> paths) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    auto r = get(p);
    if (!r) return std::unexpected(r.error());
    // A missing row and a row without a content id look the same in the answer.
    out.emplace_back(p, *r ? (*r)->content_id : std::nullopt);
  }
  return out;
}

namespace {
MetaStoreError unsupported(std::string_view op) {
  return MetaStoreError::io(std::string(op) +
                            ": not supported by this metastore (use a distributed impl, e.g. "
                            "ZoneMetaStore)");
}
}  // namespace

MetaResult<std::uint64_t> MetaStore::append_stream_entry(std::string_view,
                                                         std::span<const std::uint8_t>) {
  return std::unexpected(unsupported("append_stream_entry"));
}
MetaResult<std::optional<std::vector<std::uint8_t>>> MetaStore::get_stream_entry(
    std::string_view) {
  return std::unexpected(unsupported("get_stream_entry"));
}
// Queries about a stream's bounds and segments answer as for an empty stream, while appending,
// sealing, trimming and reading an entry report an error.
MetaResult<std::uint64_t> MetaStore::stream_tail(std::string_view) { return 0; }
MetaResult<void> MetaStore::seal_stream_segment(std::string_view, std::uint64_t, std::uint64_t,
                                                std::string_view, std::string_view,
                                                std::uint64_t) {
  return std::unexpected(unsupported("seal_stream_segment"));
}
MetaResult<std::uint64_t> MetaStore::stream_floor(std::string_view) { return 0; }
MetaResult<std::optional<StreamSegment>> MetaStore::find_stream_segment(std::string_view,
                                                                        std::uint64_t) {
  return std::optional<StreamSegment>{};
}
MetaResult<std::uint64_t> MetaStore::stream_earliest(std::string_view) { return 0; }
MetaResult<std::vector<StreamSegment>> MetaStore::list_stream_segments(std::string_view) {
  return std::vector<StreamSegment>{};
}
MetaResult<void> MetaStore::trim_stream_segments(std::string_view, std::uint64_t,
                                                 std::vector<std::pair<std::string, std::string>>) {
  return std::unexpected(unsupported("trim_stream_segments"));
}

// ---- content-id rewrite ---------------------------------------------------------------------

void pas_update_content_id(FileMetadata& row, std::string_view old_path,
                           std::string_view new_path) {
  // Only an id that equals the old path, or its last part after a slash, follows the move; other
  // ids stay as they are.
  if (!row.content_id) return;
  // This refers into the row, so it must not be read after content_id is assigned.
  const std::string& c = *row.content_id;
  std::string tail = "/" + c;
  if (old_path.ends_with(tail)) {
    // k is the length of what stands before the id, slash included: "/m/a.txt" with id "a.txt"
    // gives 3. A move to "/m/b/c.txt" keeps "/m/" and makes the id "b/c.txt"; a move to "/n/c.txt"
    // changes that part, so the id is kept.
    std::size_t k = old_path.size() - c.size();
    if (new_path.size() >= k && new_path.substr(0, k) == old_path.substr(0, k)) {
      row.content_id = std::string(new_path.substr(k));
    }
    return;
  }
  if (old_path == c) row.content_id = std::string(new_path);
}

// ---- binary form ----------------------------------------------------------------------------

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // Low byte first on every machine: 258 is written as 02 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_str(std::vector<std::uint8_t>& out, std::string_view s) {
  // The length is in bytes and no terminator follows, so text may contain zero bytes.
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}
void put_opt_str(std::vector<std::uint8_t>& out, const std::optional<std::string>& s) {
  out.push_back(s ? 1 : 0);
  if (s) put_str(out, *s);
}
void put_opt_i64(std::vector<std::uint8_t>& out, const std::optional<std::int64_t>& v) {
  out.push_back(v ? 1 : 0);
  // The cast keeps the bits: -1 is written as eight FF bytes and the decoder's cast turns them
  // back into -1.
  if (v) put_u64(out, static_cast<std::uint64_t>(*v));
}

// The text of a UTF-8 validation failure: where the valid part ends and how long the bad
// sequence is, or that the input ends inside a sequence.
std::optional<std::string> utf8_error(std::span<const std::uint8_t> v) {
  std::size_t i = 0;
  const std::size_t n = v.size();
  while (i < n) {
    const std::size_t start = i;
    const std::uint8_t first = v[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    // len counts the bytes accepted before the failing one, the first byte included: E2 28 reports
    // 1 and E2 82 28 reports 2.
    auto bad = [&](int len) {
      return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " +
             std::to_string(start);
    };
    auto incomplete = [&] {
      return "incomplete utf-8 byte sequence from index " + std::to_string(start);
    };
    auto cont = [](std::uint8_t b) { return (b & 0xC0) == 0x80; };
    // Width 0 marks bytes that cannot start a sequence: continuation bytes, C0 and C1, and F5
    // upwards.
    int width = first >= 0xC2 && first <= 0xDF   ? 2
                : first >= 0xE0 && first <= 0xEF ? 3
                : first >= 0xF0 && first <= 0xF4 ? 4
                                                 : 0;
    if (width == 0) return bad(1);
    if (++i >= n) return incomplete();
    std::uint8_t b1 = v[i];
    if (width == 2) {
      if (!cont(b1)) return bad(1);
    } else if (width == 3) {
      // The range of the second byte depends on the first: after E0 it shuts out overlong forms
      // and after ED the surrogates.
      bool ok = (first == 0xE0 && b1 >= 0xA0 && b1 <= 0xBF) ||
                (first >= 0xE1 && first <= 0xEC && cont(b1)) ||
                (first == 0xED && b1 >= 0x80 && b1 <= 0x9F) ||
                (first >= 0xEE && cont(b1));
      if (!ok) return bad(1);
      if (++i >= n) return incomplete();
      if (!cont(v[i])) return bad(2);
    } else {
      // In the same way F0 shuts out overlong forms and F4 code points above 10FFFF.
      bool ok = (first == 0xF0 && b1 >= 0x90 && b1 <= 0xBF) ||
                (first >= 0xF1 && first <= 0xF3 && cont(b1)) ||
                (first == 0xF4 && b1 >= 0x80 && b1 <= 0x8F);
      if (!ok) return bad(1);
      if (++i >= n) return incomplete();
      if (!cont(v[i])) return bad(2);
      if (++i >= n) return incomplete();
      if (!cont(v[i])) return bad(3);
    }
    ++i;
  }
  return std::nullopt;
}

// A cursor over the record. A failed read leaves the position where the failing step stopped:
// the decoder's tolerant fields go on from there.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}

  // Reads check the space left before they advance pos_, so it never passes the end and this
  // subtraction cannot wrap.
  std::size_t left() const { return b_.size() - pos_; }

  MetaResult<std::uint8_t> byte(const char* err) {
    if (left() < 1) return std::unexpected(MetaStoreError::io(err));
    return b_[pos_++];
  }
  MetaResult<std::uint64_t> u64(const char* err) {
    if (left() < 8) return std::unexpected(MetaStoreError::io(err));
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(b_[pos_ + i]) << (8 * i);
    pos_ += 8;
    return v;
  }
  MetaResult<std::uint32_t> u32(const char* err) {
    if (left() < 4) return std::unexpected(MetaStoreError::io(err));
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(b_[pos_ + i]) << (8 * i);
    pos_ += 4;
    return v;
  }
  MetaResult<std::string> str() {
    auto len = u32("truncated string length");
    if (!len) return std::unexpected(len.error());
    // The length comes from the record, so it is checked before the subspan is taken. On failure
    // pos_ is already past the four length bytes.
    if (left() < *len) return std::unexpected(MetaStoreError::io("truncated string data"));
    auto data = b_.subspan(pos_, *len);
    if (auto e = utf8_error(data)) return std::unexpected(MetaStoreError::io("invalid utf8: " + *e));
    // Moves on only once the text is known to be valid, so after a UTF-8 error the next read
    // starts at the text itself.
    pos_ += *len;
    return std::string(reinterpret_cast<const char*>(data.data()), data.size());
  }
  MetaResult<std::optional<std::string>> opt_str() {
    auto flag = byte("truncated optional flag");
    if (!flag) return std::unexpected(flag.error());
    // Any flag other than 0 counts as present.
    if (*flag == 0) return std::optional<std::string>{};
    auto s = str();
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>(std::move(*s));
  }
  // A missing presence byte reads as absent.
  MetaResult<std::optional<std::int64_t>> opt_i64() {
    if (left() < 1) return std::optional<std::int64_t>{};
    std::uint8_t flag = b_[pos_++];
    if (flag == 0) return std::optional<std::int64_t>{};
    // Once the flag says present, all eight bytes must be there.
    auto v = u64("truncated i64");
    if (!v) return std::unexpected(v.error());
    return std::optional<std::int64_t>(static_cast<std::int64_t>(*v));
  }

 private:
  // A view, not a copy: the record's bytes must outlive the reader.
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

}  // namespace

std::vector<std::uint8_t> encode_file_metadata(const FileMetadata& row) {
  std::vector<std::uint8_t> out;
  out.reserve(280);
  // The tag tells the decoder whether gen is in the record: 4 has it, 3 does not. The writes below
  // must keep the order in which decode_file_metadata reads.
  out.push_back(4);
  put_str(out, row.path);
  put_u64(out, row.size);
  put_opt_str(out, row.content_id);
  put_u32(out, row.version);
  out.push_back(row.entry_type);
  put_opt_str(out, row.zone_id);
  put_opt_str(out, row.mime_type);
  put_opt_i64(out, row.created_at_ms);
  put_opt_i64(out, row.modified_at_ms);
  put_opt_str(out, row.last_writer_address);
  put_opt_str(out, row.target_zone_id);
  put_opt_str(out, row.link_target);
  put_u64(out, row.gen);
  put_opt_str(out, row.owner_id);
  return out;
}

MetaResult<FileMetadata> decode_file_metadata(std::span<const std::uint8_t> bytes) {
// The do-while makes the macro a single statement, so that the unbraced if on the tag below
// governs all of it.
#define TRY_ASSIGN(lhs, expr)                              \
  do {                                                     \
    auto r_ = (expr);                                      \
    if (!r_) return std::unexpected(std::move(r_.error())); \
    lhs = std::move(*r_);                                  \
  } while (0)

  // Must come before the tag is read from bytes[0].
  if (bytes.empty()) return std::unexpected(MetaStoreError::io("empty record"));
  const std::uint8_t tag = bytes[0];
  if (tag != 3 && tag != 4) {
    return std::unexpected(MetaStoreError::io("unsupported FileMetadata serialization tag " +
                                              std::to_string(tag) + "; expected 3 or 4"));
  }
  Reader r(bytes.subspan(1));
  FileMetadata m;
  TRY_ASSIGN(m.path, r.str());
  TRY_ASSIGN(m.size, r.u64("truncated size"));
  TRY_ASSIGN(m.content_id, r.opt_str());
  TRY_ASSIGN(m.version, r.u32("truncated version"));
  TRY_ASSIGN(m.entry_type, r.byte("truncated entry_type"));
  TRY_ASSIGN(m.zone_id, r.opt_str());
  TRY_ASSIGN(m.mime_type, r.opt_str());
  TRY_ASSIGN(m.created_at_ms, r.opt_i64());
  TRY_ASSIGN(m.modified_at_ms, r.opt_i64());
  // These three were added to the record over time; damage in them reads as absent.
  for (auto* field : {&m.last_writer_address, &m.target_zone_id, &m.link_target}) {
    // After an error the next field is read from where this one stopped. A record with tag 3 that
    // ends here still decodes, with these fields absent.
    auto v = r.opt_str();
    *field = v ? std::move(*v) : std::nullopt;
  }
  // Strict, unlike the fields around it: a record with tag 4 that ends before gen is refused. With
  // tag 3, m.gen keeps its initial value.
  if (tag == 4) TRY_ASSIGN(m.gen, r.u64("truncated gen"));
  // Read last and leniently, so a record that stops before the owner still decodes. Bytes left
  // after it are not looked at.
  auto owner = r.opt_str();
  m.owner_id = owner ? std::move(*owner) : std::nullopt;
  return m;
#undef TRY_ASSIGN
}

}  // namespace torvi::kernel
