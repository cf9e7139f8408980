/*
 * Applies committed Raft commands to three stored tables (metadata, streams, control state) and to
 * an in-memory lock table, and turns that state into snapshot images and back. A batch goes
 * through apply_steps: table commands run through execute in one write transaction that also
 * stores the applied index, and only after its commit do the recent rows, the locks, the in-memory
 * index and the observers follow, in that order. Metadata writes outside the log take
 * apply_ec_with_lww, which compares modification times instead of indexes. Entries must reach
 * apply in ascending index order.
 */
#include "raft/raft/state_machine.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

#include "lib/util/time.h"
#include "lib/wire/utf8.h"
#include "raft/proto/messages.h"
#include "vesk/db.h"
#include "vesk/transactions.h"

namespace torvi::raft {

namespace {

using Rows = std::vector<std::pair<std::string, ByteString>>;

// Key prefixes in the stream table, followed by the stream key. The tail is the next sequence
// number to hand out, the floor the first one not yet sealed, the earliest the first one not yet
// trimmed. Sealing and trimming keep earliest <= floor <= tail, and an absent counter counts as 0.
constexpr std::string_view kStreamTail = "__stream_tail__";
constexpr std::string_view kStreamFloor = "__stream_floor__";
constexpr std::string_view kStreamEarliest = "__stream_earliest__";
// Followed by the stream key and the padded base of the segment, as segment_key builds it.
constexpr std::string_view kStreamSeg = "__stream_seg__";
// The entry_type that marks a metadata row as a mount.
constexpr std::int32_t kDtMount = 2;

// Built on the first call and shared afterwards; the language runs the initialisation of a local
// static once even when several threads arrive together.
const vesk::TableDefinition& metadata_def() {
  static const auto def = vesk::TableDefinition::bytes(std::string(FullStateMachine::kMetadataTable));
  return def;
}
const vesk::TableDefinition& stream_def() {
  static const auto def = vesk::TableDefinition::bytes(std::string(FullStateMachine::kStreamTable));
  return def;
}
const vesk::TableDefinition& control_def() {
  static const auto def = vesk::TableDefinition::bytes(std::string(FullStateMachine::kControlTable));
  return def;
}

// Takes up to 8 bytes; with more, the first ones would be shifted out. decode_segment_record uses
// it for 8-byte numbers and for a 4-byte length, where 00 00 01 02 gives 258.
std::uint64_t load_be(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (auto c : b) v = (v << 8) | c;
  return v;
}

// A stored number: 8 bytes big-endian; absent or any other length reads as 0.
std::uint64_t stored_number(const std::optional<ByteString>& v) { return v ? read_be_u64(*v).value_or(0) : 0; }
std::uint64_t stored_number(std::span<const std::uint8_t> v) { return read_be_u64(v).value_or(0); }

// A view and not a copy: it lives no longer than the bytes, and callers that need UTF-8 must check
// it themselves.
std::string_view as_text(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Keys that start with two underscores are kept out of list_metadata and named_content, and
// through the former out of ec_state_snapshot.
bool is_bookkeeping(std::string_view key) { return key.size() >= 2 && key[0] == '_' && key[1] == '_'; }

std::string stream_counter_key(std::string_view prefix, std::string_view stream) {
  std::string k(prefix);
  k += stream;
  return k;
}
// An entry not yet sealed sits under the stream key and its plain decimal number: "/a/" and 12
// give "/a/12". Unpadded numbers do not sort by value, so these rows are reached by exact key and
// not by range. Since stream keys begin with a slash, they cannot meet the counter keys, which
// begin with underscores.
std::string hot_key(std::string_view stream, std::uint64_t seq) { return std::string(stream) + std::to_string(seq); }
std::string segment_prefix(std::string_view stream) { return stream_counter_key(kStreamSeg, stream); }
// Pads the base to 20 digits, the length of the largest 64-bit value, so that byte order is
// numeric order and 9 sorts before 10. find_segment relies on this when it takes the last key at
// or below a number.
std::string segment_key(std::string_view stream, std::uint64_t base) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(base));
  return segment_prefix(stream) + digits;
}
// The zero byte ends the namespace, so listing "a" does not pick up the rows of "ab". This holds
// as long as the namespace contains no zero byte itself.
std::string control_key(std::string_view ns, std::string_view key) {
  std::string k(ns);
  k += '\0';
  k += key;
  return k;
}

// The base of a segment key of this stream: the rest after the prefix read as an unsigned
// decimal number (digits only, an optional leading "+", leading zeros allowed).
std::optional<std::uint64_t> segment_base(std::span<const std::uint8_t> key, std::string_view prefix) {
  const std::string_view k = as_text(key);
  if (!wire::is_valid_utf8(k) || !k.starts_with(prefix)) return std::nullopt;
  std::string_view rest = k.substr(prefix.size());
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t v = 0;
  // A key of a longer stream can share the prefix, but its rest holds a slash and fails here. The
  // range scans rely on this to keep only their own stream's segments.
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v = 1844674407370955161 a last digit of 5
    // gives exactly the 64-bit maximum and passes, while 6 makes the limit one smaller and is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Callers take an empty result as a row that names no mount, content or time, and not as an error.
std::optional<FileMetadata> decode_file_metadata(std::span<const std::uint8_t> value) {
  auto m = proto::decode_message<FileMetadata>(as_text(value));
  if (!m) return std::nullopt;
  return std::move(*m);
}

// A storage failure of apply inside the transaction: the step's text, then the engine's.
template <typename E>
RaftError step_error(std::string_view step, const E& e) {
  return RaftError::storage(std::string(step) + e.to_string());
}

// Throws instead of returning, because a committed entry that failed to apply must not be passed
// over. apply_steps calls it only while the commit has not succeeded, so the recent rows, the
// locks and the in-memory index are still as they were.
[[noreturn]] void fatal(std::string_view what, std::uint64_t index, const std::string& error) {
  throw ApplyFatal("Fatal: " + std::string(what) + " at index " + std::to_string(index) + ": " + error + ". " +
                       kApplyFatalAdvice,
                   index);
}

// These four change only the in-memory lock table; execute answers them with an error, so they
// have to be sorted out before it.
bool is_lock_command(const Command& c) {
  return c.get_if<Command::AcquireLock>() || c.get_if<Command::ReleaseLock>() || c.get_if<Command::ExtendLock>() ||
         c.get_if<Command::ForceReleaseLock>();
}

// A refusal is an ordinary result and not a storage failure: the entry still counts as applied.
CommandResult invalid_stream(std::string_view stream) {
  return CommandResult::Error{"invalid stream key " + std::string(stream) + ": must begin and end with /"};
}

// Unicode white space, as a decoded code point.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one code point of valid UTF-8 at `pos`, advancing past it.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  // The text must already be known as valid UTF-8 and pos must lie inside it, since the lead byte
  // alone decides how many bytes are read.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  std::size_t n = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  // The lead byte gives the top bits and each following byte six more: C2 A0 has length 2, starts
  // with 2 and ends as 2 * 64 + 32 = 160, the no-break space.
  char32_t c = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  pos += n;
  return c;
}

// The order key of a metadata value for last-writer-wins: its modified_at text, or empty.
std::string lww_order_key(std::span<const std::uint8_t> value) {
  // A value that does not decode gives the empty text, which sorts before any other, so such a
  // write loses to a stored row that has a modification time.
  auto m = decode_file_metadata(value);
  return m ? m->modified_at() : std::string();
}

bool bytes_less(std::string_view a, std::string_view b) {
  // Compares unsigned bytes, because plain char may be signed and would then put bytes from 0x80
  // up before ASCII. Replicas have to agree on this order whatever platform they run on.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

// One name for the three kinds of holder, so that write_snapshot_image works on decoded maps as
// well as on the engine's guards.
std::span<const std::uint8_t> bytes_of(const std::string& s) { return key_bytes(s); }
std::span<const std::uint8_t> bytes_of(const ByteString& b) { return b; }
std::span<const std::uint8_t> bytes_of(const vesk::AccessGuard& g) { return g.value(); }

template <typename Map>
std::size_t map_size(const Map& m) {
  // 8 bytes for the row count, then two 8-byte lengths and the data for each row: a single row
  // with a 2-byte key and a 3-byte value takes 8 + 16 + 5 = 29.
  std::size_t n = 8;
  for (const auto& [k, v] : m) n += 16 + bytes_of(k).size() + bytes_of(v).size();
  return n;
}

// The image in one buffer allocated once at its exact length. Maps are any ranges of (key, value)
// pairs whose keys are UTF-8.
template <typename Map>
ByteString write_snapshot_image(const Map& metadata, const Map& streams, const Map& control,
                                const std::vector<contracts::LockInfo>& locks, std::uint64_t last_applied) {
  // The last two eights are the number of locks and the applied index.
  std::size_t size = map_size(metadata) + map_size(streams) + map_size(control) + 8 + 8;
  for (const auto& l : locks) {
    // A lock takes 8 for the length of its path, 4 for max_holders and 8 for the holder count; a
    // holder takes two lengths and two times of 8 bytes each. These sums must change together with
    // the writes below.
    size += 20 + l.path.size();
    for (const auto& h : l.holders) size += 32 + h.lock_id.size() + h.holder_info.size();
  }
  ByteString out;
  out.reserve(size);
  PositionalWriter w(out);
  // The image carries no table names, so this order is part of the format and
  // decode_snapshot_image has to read in the same one.
  for (const Map* m : {&metadata, &streams, &control}) {
    w.u64(m->size());
    for (const auto& [k, v] : *m) {
      w.bytes(bytes_of(k));
      w.bytes(bytes_of(v));
    }
  }
  w.u64(locks.size());
  for (const auto& l : locks) {
    w.text(l.path);
    w.u32(l.max_holders);
    w.u64(l.holders.size());
    for (const auto& h : l.holders) {
      w.text(h.lock_id);
      w.text(h.holder_info);
      w.u64(h.acquired_at);
      w.u64(h.expires_at);
    }
  }
  w.u64(last_applied);
  return out;
}

PositionalResult<std::map<std::string, ByteString>> decode_map(PositionalReader& r) {
  auto count = r.u64();
  if (!count) return std::unexpected(count.error());
  std::map<std::string, ByteString> out;
  // Nothing is reserved from the count, so a corrupt one costs no memory up front and ends in a
  // read error once the data runs out. A key that occurs twice keeps its last value.
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto k = r.text();
    if (!k) return std::unexpected(k.error());
    auto v = r.bytes();
    if (!v) return std::unexpected(v.error());
    out.insert_or_assign(std::move(*k), std::move(*v));
  }
  return out;
}

}  // namespace

// ---- records ---------------------------------------------------------------------------------

ByteString encode_segment_record(const SegmentRecord& r) {
  ByteString out;
  // The fixed part is 20 bytes: end, bytes, and the 4-byte length of the origin. The origin and
  // the blob follow; the blob is last and so needs no length of its own.
  out.reserve(20 + r.origin.size() + r.blob.size());
  const auto end = be_u64(r.end);
  const auto bytes = be_u64(r.bytes);
  out.insert(out.end(), end.begin(), end.end());
  out.insert(out.end(), bytes.begin(), bytes.end());
  const auto n = static_cast<std::uint32_t>(r.origin.size());
  // Highest byte first like the other numbers, so a length of 300 is written as 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), r.origin.begin(), r.origin.end());
  out.insert(out.end(), r.blob.begin(), r.blob.end());
  return out;
}

std::optional<SegmentRecord> decode_segment_record(std::span<const std::uint8_t> v) {
  if (v.size() < 20) return std::nullopt;
  const std::uint64_t n = load_be(v.subspan(16, 4));
  // n comes from 4 bytes, so the sum cannot overflow. In a value of 30 bytes, n = 4 leaves a blob
  // of 6 bytes, n = 10 an empty one, and n = 11 is refused.
  if (20 + n > v.size()) return std::nullopt;
  const std::string_view origin = as_text(v.subspan(20, n));
  const std::string_view blob = as_text(v.subspan(20 + n));
  if (!wire::is_valid_utf8(origin) || !wire::is_valid_utf8(blob)) return std::nullopt;
  return SegmentRecord{.origin = std::string(origin),
                       .blob = std::string(blob),
                       .end = load_be(v.subspan(0, 8)),
                       .bytes = load_be(v.subspan(8, 8))};
}

ByteString encode_snapshot_image(const StateSnapshot& s) {
  return write_snapshot_image(s.metadata, s.stream_entries, s.control_state, s.locks, s.last_applied);
}

PositionalResult<StateSnapshot> decode_snapshot_image(std::span<const std::uint8_t> image) {
  PositionalReader r(image);
  StateSnapshot s;
  auto md = decode_map(r);
  if (!md) return std::unexpected(md.error());
  auto st = decode_map(r);
  if (!st) return std::unexpected(st.error());
  auto cs = decode_map(r);
  if (!cs) return std::unexpected(cs.error());
  s.metadata = std::move(*md);
  s.stream_entries = std::move(*st);
  s.control_state = std::move(*cs);
  auto paths = r.u64();
  if (!paths) return std::unexpected(paths.error());
  // Keyed by path, so a path that occurs twice keeps its last record and the resulting list is in
  // path order.
  std::map<std::string, contracts::LockInfo> locks;
  for (std::uint64_t i = 0; i < *paths; ++i) {
    contracts::LockInfo info;
    auto path = r.text();
    if (!path) return std::unexpected(path.error());
    auto max = r.u32();
    if (!max) return std::unexpected(max.error());
    auto holders = r.u64();
    if (!holders) return std::unexpected(holders.error());
    // Each holder takes at least 32 bytes: a corrupt count cannot reserve beyond the data.
    info.holders.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*holders, r.remaining() / 32)));
    for (std::uint64_t j = 0; j < *holders; ++j) {
      contracts::HolderInfo h;
      auto id = r.text();
      if (!id) return std::unexpected(id.error());
      auto text = r.text();
      if (!text) return std::unexpected(text.error());
      auto acquired = r.u64();
      if (!acquired) return std::unexpected(acquired.error());
      auto expires = r.u64();
      if (!expires) return std::unexpected(expires.error());
      h.lock_id = std::move(*id);
      h.holder_info = std::move(*text);
      h.acquired_at = *acquired;
      h.expires_at = *expires;
      info.holders.push_back(std::move(h));
    }
    // Copied, because the same string is moved into the map key just below.
    info.path = *path;
    info.max_holders = *max;
    locks.insert_or_assign(std::move(*path), std::move(info));
  }
  auto last = r.u64();
  if (!last) return std::unexpected(last.error());
  s.last_applied = *last;
  s.locks.reserve(locks.size());
  for (auto& [path, info] : locks) s.locks.push_back(std::move(info));
  return s;
}

// ---- construction ----------------------------------------------------------------------------

namespace {

// The stored applied index: 0 when absent; a value of any length but 8 is an error, since reading
// it as 0 would apply every committed entry a second time.
std::expected<std::uint64_t, RaftError> stored_last_applied(const VeskTree& metadata) {
  auto stored = metadata.get(key_bytes(FullStateMachine::kLastApplied));
  if (!stored) return std::unexpected(RaftError::from(stored.error()));
  if (!*stored) return 0;
  auto applied = read_be_u64(**stored);
  if (!applied) return std::unexpected(RaftError::storage("invalid last_applied"));
  return *applied;
}

}  // namespace

std::expected<FullStateMachine, RaftError> FullStateMachine::create(const VeskStore& store) {
  // Gives the machine a lock table of its own; with_advisory takes one that the caller can go on
  // sharing.
  return with_advisory(store, std::make_shared<contracts::GuardedLockState>());
}

std::expected<FullStateMachine, RaftError> FullStateMachine::with_advisory(
    const VeskStore& store, std::shared_ptr<contracts::GuardedLockState> advisory) {
  auto metadata = store.tree(kMetadataTable);
  if (!metadata) return std::unexpected(RaftError::from(metadata.error()));
  auto streams = store.tree(kStreamTable);
  if (!streams) return std::unexpected(RaftError::from(streams.error()));
  auto control = store.tree(kControlTable);
  if (!control) return std::unexpected(RaftError::from(control.error()));
  // Replay detection starts from the index that was committed together with the rows. A damaged
  // number makes construction fail instead of starting at 0.
  auto applied = stored_last_applied(*metadata);
  if (!applied) return std::unexpected(applied.error());
  return FullStateMachine(store.database(), std::move(*metadata), std::move(*streams), std::move(*control),
                          std::move(advisory), *applied);
}

// ---- reads -----------------------------------------------------------------------------------

namespace {

std::expected<std::uint64_t, RaftError> read_counter(const VeskTree& tree, std::string_view prefix,
                                                     std::string_view stream) {
  // A stream that was never written has no counters, so its tail, floor and earliest all read as 0
  // and not as an error.
  auto v = tree.get(key_bytes(stream_counter_key(prefix, stream)));
  if (!v) return std::unexpected(RaftError::from(v.error()));
  return stored_number(*v);
}

}  // namespace

std::expected<std::uint64_t, RaftError> FullStateMachine::stream_tail(std::string_view stream) const {
  return read_counter(stream_entries_, kStreamTail, stream);
}
// Entries from the floor up to, but not including, the tail are single rows; those below it are in
// segments, as far as they have not been trimmed.
std::expected<std::uint64_t, RaftError> FullStateMachine::stream_floor(std::string_view stream) const {
  return read_counter(stream_entries_, kStreamFloor, stream);
}
std::expected<std::uint64_t, RaftError> FullStateMachine::stream_earliest(std::string_view stream) const {
  return read_counter(stream_entries_, kStreamEarliest, stream);
}

std::expected<std::optional<std::pair<std::uint64_t, SegmentRecord>>, RaftError> FullStateMachine::find_segment(
    std::string_view stream, std::uint64_t seq) const {
  using Found = std::optional<std::pair<std::uint64_t, SegmentRecord>>;
  // Walks back from the key that a segment based at seq would have. With segments [0,10) and
  // [10,25), seq 12 stops at base 10 and is found because 12 < 25; seq 25 stops at the same
  // segment and yields nothing.
  const std::string prefix = segment_prefix(stream);
  const std::string upper = segment_key(stream, seq);
  auto tx = db_->begin_read();
  if (!tx) return std::unexpected(step_error("find_segment begin_read: ", tx.error()));
  auto table = (*tx)->open_table(stream_def());
  if (!table) {
    // A missing table counts as one without rows and not as a failure.
    if (table.error().kind() == vesk::TableError::Kind::TableDoesNotExist) return Found{};
    return std::unexpected(step_error("find_segment open_table: ", table.error()));
  }
  auto range = table->range(vesk::KeyRange::between_inclusive(key_bytes(prefix), key_bytes(upper)));
  if (!range) return std::unexpected(step_error("find_segment range: ", range.error()));
  for (;;) {
    auto row = range->next_back();
    if (!row) return std::unexpected(step_error("find_segment iter: ", row.error()));
    if (!*row) return Found{};
    // Segments of a longer stream key that begins with this one ("/a/1/" under "/a/") sort in
    // between: they are not this stream's, so look further back.
    auto base = segment_base((*row)->key.value(), prefix);
    if (!base) continue;
    auto record = decode_segment_record((*row)->value.value());
    // Only the nearest segment of this stream is examined. Sealing starts each one at the floor
    // where the previous one ended, so they do not overlap and an earlier one cannot hold seq.
    if (!record || *base > seq || seq >= record->end) return Found{};
    return Found{std::pair{*base, std::move(*record)}};
  }
}

std::expected<std::vector<std::pair<std::uint64_t, SegmentRecord>>, RaftError> FullStateMachine::list_segments(
    std::string_view stream) const {
  std::vector<std::pair<std::uint64_t, SegmentRecord>> out;
  const std::string prefix = segment_prefix(stream);
  std::string upper = prefix;
  // The byte 0xFF occurs in no UTF-8 text, so this bound lies above every valid key that starts
  // with the prefix.
  upper += '\xFF';
  auto tx = db_->begin_read();
  if (!tx) return std::unexpected(step_error("list_segments begin_read: ", tx.error()));
  auto table = (*tx)->open_table(stream_def());
  if (!table) {
    if (table.error().kind() == vesk::TableError::Kind::TableDoesNotExist) return out;
    return std::unexpected(step_error("list_segments open_table: ", table.error()));
  }
  auto range = table->range(vesk::KeyRange::between_inclusive(key_bytes(prefix), key_bytes(upper)));
  if (!range) return std::unexpected(step_error("list_segments range: ", range.error()));
  for (;;) {
    auto row = range->next();
    if (!row) return std::unexpected(step_error("list_segments iter: ", row.error()));
    if (!*row) break;
    auto base = segment_base((*row)->key.value(), prefix);
    // Keys of longer streams, and below them records that do not decode, are left out without an
    // error. What remains comes in ascending base order, thanks to the padded keys.
    if (!base) continue;
    auto record = decode_segment_record((*row)->value.value());
    if (!record) continue;
    out.emplace_back(*base, std::move(*record));
  }
  return out;
}

std::expected<Rows, RaftError> FullStateMachine::list_metadata(std::span<const std::uint8_t> prefix) const {
  Rows out;
  for (auto& item : metadata_.scan_prefix(prefix)) {
    if (!item) return std::unexpected(RaftError::from(item.error()));
    const std::string_view key = as_text(item->first);
    // An empty prefix reaches the whole table, so bookkeeping rows have to be dropped here. Keys
    // are handed out as strings and therefore must be UTF-8.
    if (!wire::is_valid_utf8(key) || is_bookkeeping(key)) continue;
    out.emplace_back(std::string(key), std::move(item->second));
  }
  return out;
}

std::expected<std::vector<std::string>, RaftError> FullStateMachine::named_content(
    const std::unordered_set<std::string>& wanted) const {
  std::vector<std::string> out;
  // With nothing to look for, the scan of the whole table is spared.
  if (wanted.empty()) return out;
  for (auto& item : metadata_.iter()) {
    if (!item) return std::unexpected(RaftError::from(item.error()));
    if (is_bookkeeping(as_text(item->first))) continue;
    auto m = decode_file_metadata(item->second);
    // Added once for each row that names it: an id shared by two keys comes out twice, and callers
    // must not take the size of the result for a number of distinct ids.
    if (m && !m->content_id().empty() && wanted.contains(m->content_id())) out.push_back(m->content_id());
  }
  return out;
}

std::expected<std::optional<ByteString>, RaftError> FullStateMachine::get_control_state(std::string_view ns,
                                                                                         std::string_view key) const {
  auto v = control_state_.get(key_bytes(control_key(ns, key)));
  if (!v) return std::unexpected(RaftError::from(v.error()));
  return std::move(*v);
}

std::expected<Rows, RaftError> FullStateMachine::list_control_state(std::string_view ns) const {
  Rows out;
  std::string prefix(ns);
  prefix += '\0';
  // Reads the whole control table and filters it, so the cost grows with all namespaces and not
  // just with this one.
  for (auto& item : control_state_.iter()) {
    if (!item) return std::unexpected(RaftError::from(item.error()));
    const std::string_view key = as_text(item->first);
    // The prefix includes the zero byte. A row whose name after it is empty is skipped, and the
    // names are returned without the namespace.
    if (key.size() <= prefix.size() || !key.starts_with(prefix)) continue;
    const std::string_view rest = key.substr(prefix.size());
    if (!wire::is_valid_utf8(rest)) continue;
    out.emplace_back(std::string(rest), std::move(item->second));
  }
  return out;
}

std::expected<std::vector<std::pair<std::string, std::string>>, RaftError> FullStateMachine::iter_dt_mount_entries()
    const {
  auto rows = list_metadata(std::string_view("/"));
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [key, value] : *rows) {
    auto m = decode_file_metadata(value);
    // A mount row without a target zone is left out here, though is_mount_row still answers true
    // for it.
    if (!m || m->entry_type() != kDtMount || m->target_zone_id().empty()) continue;
    out.emplace_back(std::move(key), m->target_zone_id());
  }
  return out;
}

// Finds the version without decoding the whole message: first as a protobuf field, then in
// JSON-like text, and 0 when neither gives one. PutMetadataIfVersion compares the result with the
// expected version, so a row without a readable version behaves like an absent one.
std::uint32_t FullStateMachine::stored_version(std::span<const std::uint8_t> v) {
  // Walk the value as protobuf fields looking for field 9 as a varint.
  std::size_t pos = 0;
  // Seven bits per byte, lowest first, until a byte with a clear high bit: AC 02 gives 44 + 2 *
  // 128 = 300. Returns false when the value ends in the middle.
  auto varint = [&](std::uint64_t& out) {
    out = 0;
    int shift = 0;
    while (pos < v.size()) {
      const std::uint8_t b = v[pos++];
      // Shifting by 64 or more is undefined, so the bits of an overlong number are dropped while
      // its bytes are still consumed, which keeps the walk in step.
      if (shift < 64) out |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      shift += 7;
      if (!(b & 0x80)) return true;
    }
    return false;  // ran to the end
  };
  while (pos < v.size()) {
    std::uint64_t key = 0;
    varint(key);
    // Field number 9 with wire type 0 is 9 * 8 + 0 = 72, or 0x48. The first such field decides,
    // even if others follow.
    if (key == 0x48) {
      if (pos >= v.size()) break;
      std::uint64_t version = 0;
      varint(version);
      return static_cast<std::uint32_t>(version);
    }
    std::uint64_t skip = 0;
    // The low three bits are the wire type and say how much to skip. Any other type ends the walk:
    // JSON text starts with "{", 0x7B, whose low bits are 3, so it goes straight to the text
    // search below.
    switch (key & 7) {
      case 0: varint(skip); continue;
      case 1: skip = 8; break;
      case 2:
        if (!varint(skip)) skip = 0;
        break;
      case 5: skip = 4; break;
      default: pos = v.size(); continue;
    }
    // Stops when the field reaches or passes the end, since no other can follow it. Comparing with
    // what is left, instead of adding to pos, keeps a huge length from wrapping round.
    if (skip >= v.size() - std::min(pos, v.size())) break;
    pos += static_cast<std::size_t>(skip);
  }
  // A JSON-like value: the first run of digits after the colon that follows "version".
  const std::string_view text = as_text(v);
  // next_code_point requires valid UTF-8, so anything else has to leave here.
  if (!wire::is_valid_utf8(text)) return 0;
  const auto at = text.find("\"version\"");
  if (at == std::string_view::npos) return 0;
  // Nine is the length of the name with its two quotes.
  const auto colon = text.find(':', at + 9);
  if (colon == std::string_view::npos) return 0;
  std::size_t p = colon + 1;
  // Skips white space after the colon, one whole code point at a time. A quote is not skipped, so
  // a version written as a string has no digits at this place and gives 0.
  while (p < text.size()) {
    std::size_t next = p;
    if (!is_unicode_space(next_code_point(text, next))) break;
    p = next;
  }
  std::size_t end = p;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == p) return 0;
  std::uint32_t out = 0;
  // Digits beyond 32 bits read as 0, not as a cut-off number: 4294967295 is the largest version
  // that is returned.
  auto [ptr, ec] = std::from_chars(text.data() + p, text.data() + end, out);
  if (ec != std::errc() || ptr != text.data() + end) return 0;
  return out;
}

bool FullStateMachine::is_mount_row(std::string_view key) const {
  auto v = metadata_.get(key_bytes(key));
  // A failed read, an absent row and, below, a value that does not decode all answer false, so
  // false alone does not prove that the row is something else.
  if (!v || !*v) return false;
  auto m = decode_file_metadata(**v);
  return m && m->entry_type() == kDtMount;
}

// Must run after the change is stored, or a reader could be handed a row that never got there.
// Stream, control and lock commands match no branch, since they change no metadata row.
void FullStateMachine::keep_recent(const Command& command) const {
  // Only an unconditional put says what is stored now; any other change of a metadata key (a
  // conditional put may have been refused) leaves the key to the replica's storage.
  if (auto* s = command.get_if<Command::SetMetadata>()) {
    recent_rows_->put(s->key, s->value);
  } else if (auto* d = command.get_if<Command::DeleteMetadata>()) {
    recent_rows_->erase(d->key);
  } else if (auto* p = command.get_if<Command::PutMetadataIfVersion>()) {
    recent_rows_->erase(p->key);
  } else if (auto* c = command.get_if<Command::IncrementCounter>()) {
    recent_rows_->erase(c->key);
  }
}

void FullStateMachine::notify_apply_observers(const AppliedEntry& entry) const {
  std::vector<ApplyObservers::Item> copy;
  {
    // The list is copied under the lock and the callbacks run without it, so a callback that adds
    // an observer does not wait for itself. An observer added meanwhile is first told of a later
    // entry.
    std::shared_lock lock(observers_->mutex);
    copy = observers_->items;
  }
  for (const auto& item : copy) {
    // The entry is already stored when observers run, so an exception from one is logged and the
    // others are still called.
    try {
      (*item.callback)(entry);
    } catch (...) {
      spdlog::error(
          "apply-observer panicked; continuing apply — coherence may be incomplete for this entry index={} "
          "payload=Any {{ .. }}",
          entry.index);
    }
  }
}

// ---- apply -----------------------------------------------------------------------------------

CommandResult FullStateMachine::apply_lock(const Command& command) {
  // Held for the whole command, so the lookup in not_done sees the same table as the change that
  // has just failed.
  std::lock_guard lock(advisory_->mutex);
  auto& table = advisory_->state;
  auto not_done = [&table](const std::string& path) -> CommandResult {
    return CommandResult::Error{table.get_lock(path) ? "Lock holder not found" : "Lock not found"};
  };
  if (auto* c = command.get_if<Command::AcquireLock>()) {
    // The time comes from the command and not from a local clock, so replaying the entry works
    // with the same moment as the first run.
    return CommandResult::LockResult{
        table.apply_acquire(c->path, c->lock_id, c->max_holders, c->ttl_secs, c->holder_info, c->now_secs)};
  }
  if (auto* c = command.get_if<Command::ReleaseLock>()) {
    return table.apply_release(c->path, c->lock_id) ? CommandResult{} : not_done(c->path);
  }
  if (auto* c = command.get_if<Command::ExtendLock>()) {
    return table.apply_extend(c->path, c->lock_id, c->ttl_secs, c->now_secs) ? CommandResult{} : not_done(c->path);
  }
  // The callers let only the four lock commands in, so a forced release is all that is left; with
  // any other command std::get would throw.
  const auto& c = std::get<Command::ForceReleaseLock>(command.value);
  return table.force_remove(c.path) ? CommandResult{} : CommandResult{CommandResult::Error{"Lock not found"}};
}

std::expected<CommandResult, RaftError> FullStateMachine::apply(std::uint64_t index, const Command& command) {
  // A batch of one, so a single entry follows the same order of commit, memory and observers.
  // Storage failures leave as an ApplyFatal and not through the expected error.
  const Step step{index, &command};
  return std::move(apply_steps(std::span(&step, 1)).front());
}

std::vector<CommandResult> FullStateMachine::apply_batch(std::span<const IndexedCommand> entries) {
  std::vector<Step> steps;
  steps.reserve(entries.size());
  // Steps point at the caller's commands instead of copying them, so the entries must stay in
  // place until the call returns.
  for (const auto& e : entries) steps.push_back(Step{e.index, &e.command});
  return apply_steps(steps);
}

// With 10 applied and the entries 10 set, 11 set, 12 lock: 10 is skipped as replayed, 11 is
// written and stored as the applied index, and 12 changes the lock table after the commit. Memory
// then says 12 and the store 11, a gap that store_applied_index can close.
std::vector<CommandResult> FullStateMachine::apply_steps(std::span<const Step> steps) {
  std::vector<CommandResult> results(steps.size());
  if (steps.empty()) return results;
  // A table command that has run, by its position in the batch, with what it displaced; kept until
  // the commit allows the observers to be told.
  struct Done {
    std::size_t at;
    Displaced displaced;
  };
  std::vector<Done> done;
  std::vector<std::size_t> locks;
  std::uint64_t applied = last_applied_->load();
  std::uint64_t last_written = 0;
  const std::uint64_t first = steps.front().index;
  std::unique_ptr<vesk::WriteTransaction> tx;

  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& [index, command] = steps[i];
    if (is_lock_command(*command)) {
      // The lock table changes only once the batch's transaction is durable, so a fatal stop
      // leaves memory as it was; lock and table state are disjoint, so the results are the same.
      locks.push_back(i);
      // Lock commands have no replay test, so an old index can come by here; the maximum keeps it
      // from lowering the mark.
      applied = std::max(applied, index);
      continue;
    }
    if (index <= applied) continue;  // replayed: Success, nothing read or written
    // Begun at the first entry that needs it, so a batch of nothing but locks or replayed entries
    // opens no write transaction.
    if (!tx) {
      auto begun = db_->begin_write();
      if (!begun) fatal("cannot begin write transaction for apply", first, begun.error().to_string());
      tx = std::move(*begun);
    }
    Displaced displaced;
    // All entries share the transaction, so a conditional put sees the rows of the entries before
    // it in the batch.
    auto result = execute(*tx, *command, &displaced);
    if (!result) fatal("storage error applying committed entry", index, result.error().to_string());
    results[i] = std::move(*result);
    done.push_back(Done{i, std::move(displaced)});
    applied = index;
    last_written = index;
  }

  if (tx) {
    {
      auto table = tx->open_table(metadata_def());
      if (!table) fatal("failed to open metadata table for last_applied", first, table.error().to_string());
      // Written in the transaction of the rows themselves, so that rows and index become durable
      // together. If they could part, a restart would either apply entries twice or skip some. A
      // last_written of 12 covers table commands only.
      if (auto w = table->insert(key_bytes(kLastApplied), be_u64(last_written)); !w) {
        fatal("failed to write last_applied in apply txn", first, w.error().to_string());
      }
    }
    if (auto c = tx->commit(); !c) fatal("failed to commit apply transaction", first, c.error().to_string());
    tx.reset();
  }
  // The table of recent rows is read without the state machine's lock: it is brought in step
  // before the applied index moves, so a reader that waits for the index never finds there a row
  // the batch replaced.
  for (const auto& d : done) keep_recent(*steps[d.at].command);
  // Locks run in their order within the batch, and each result goes to the place of its own step.
  for (std::size_t i : locks) results[i] = apply_lock(*steps[i].command);
  // Moved after the recent rows and the locks, so whoever waits for this index finds both up to
  // date. It never goes back.
  if (applied > last_applied_->load()) last_applied_->store(applied);
  // Observers come last and can already read the new rows and the new index. Lock commands and
  // replayed entries are not reported, but an entry whose command was refused is.
  for (auto& d : done) {
    notify_apply_observers(AppliedEntry{steps[d.at].index, *steps[d.at].command, std::move(d.displaced.mount_key),
                                        std::move(d.displaced.content)});
  }
  return results;
}

std::expected<CommandResult, RaftError> FullStateMachine::execute_metadata_in_txn(vesk::WriteTransaction& tx,
                                                                                  const Command& command) const {
  // The caller owns the transaction: nothing is committed here, the applied index is not written,
  // and no displaced rows are gathered or observers told.
  return execute(tx, command, nullptr);
}

// Runs one table command inside an open transaction. A command refused by its own rules comes back
// as a result, which every replica reaches alike from the same rows; an unexpected error means a
// storage failure or a lock command, and apply_steps treats it as fatal.
std::expected<CommandResult, RaftError> FullStateMachine::execute(vesk::WriteTransaction& tx, const Command& command,
                                                                  Displaced* displaced) const {
  using R = std::expected<CommandResult, RaftError>;
  auto open = [&tx](const vesk::TableDefinition& def, std::string_view what) -> std::expected<vesk::Table, RaftError> {
    auto t = tx.open_table(def);
    if (!t) return std::unexpected(step_error(what, t.error()));
    return std::move(*t);
  };
  // Reads the row an entry replaces or deletes inside the transaction, so an earlier entry of the
  // same batch counts; a failed read counts as no row. One read and decode serves both what an
  // observer is told: a mount row that goes, and content no longer named by this key.
  // The new value is decoded only when the old row calls for it.
  auto displace = [displaced](vesk::Table& t, std::string_view key, std::span<const std::uint8_t> next_value,
                              bool replaced) {
    if (!displaced) return;
    auto v = t.get(key_bytes(key));
    if (!v || !*v) return;
    auto m = decode_file_metadata((*v)->value());
    if (!m || (m->entry_type() != kDtMount && m->content_id().empty())) return;
    const auto next = replaced ? decode_file_metadata(next_value) : std::nullopt;
    // A mount overwritten by another mount is not reported; one that is deleted or becomes an
    // ordinary row is.
    if (m->entry_type() == kDtMount && (!next || next->entry_type() != kDtMount)) displaced->mount_key = std::string(key);
    // A rewrite that keeps the content id displaces nothing. When the id changes from x to y, x is
    // reported with the last writer of the old row.
    if (!m->content_id().empty() && (!next || next->content_id() != m->content_id())) {
      displaced->content = DisplacedContent{m->content_id(), m->last_writer_address()};
    }
  };
  // An absent row reads as 0, so a counter starts without a separate command that creates it.
  auto get_number = [](vesk::Table& t, std::string_view key, std::string_view what) -> std::expected<std::uint64_t, RaftError> {
    auto v = t.get(key_bytes(key));
    if (!v) return std::unexpected(step_error(what, v.error()));
    return *v ? stored_number((*v)->value()) : 0;
  };

  return std::visit(
      [&](const auto& c) -> R {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Command::SetMetadata>) {
          auto t = open(metadata_def(), "open metadata: ");
          if (!t) return std::unexpected(t.error());
          displace(*t, c.key, c.value, true);
          if (auto w = t->insert(key_bytes(c.key), c.value); !w) return std::unexpected(step_error("insert metadata: ", w.error()));
          return CommandResult{};
        } else if constexpr (std::is_same_v<T, Command::DeleteMetadata>) {
          auto t = open(metadata_def(), "open metadata: ");
          if (!t) return std::unexpected(t.error());
          displace(*t, c.key, {}, false);
          // Whether the key existed is not examined; only a storage error makes a difference.
          if (auto w = t->remove(key_bytes(c.key)); !w) return std::unexpected(step_error("remove metadata: ", w.error()));
          return CommandResult{};
        } else if constexpr (std::is_same_v<T, Command::PutMetadataIfVersion>) {
          auto t = open(metadata_def(), "open metadata: ");
          if (!t) return std::unexpected(t.error());
          auto v = t->get(key_bytes(c.key));
          if (!v) return std::unexpected(step_error("get metadata: ", v.error()));
          const std::uint32_t current = *v ? stored_version((*v)->value()) : 0;
          // With version 3 stored, an expected 3 writes and answers 4, while an expected 2 writes
          // nothing and answers 3. An absent row has version 0, so expecting 0 creates it.
          if (current != c.expected_version) return CommandResult::CasResult{false, current};
          if (*v) displace(*t, c.key, c.value, true);
          if (auto w = t->insert(key_bytes(c.key), c.value); !w) return std::unexpected(step_error("insert metadata: ", w.error()));
          // The new version is computed from the old one and not read from the written value, so
          // the proposer has to put the same number into the value.
          return CommandResult::CasResult{true, current + 1};
        } else if constexpr (std::is_same_v<T, Command::IncrementCounter>) {
          auto t = open(metadata_def(), "open metadata: ");
          if (!t) return std::unexpected(t.error());
          auto cur = get_number(*t, c.key, "get metadata: ");
          if (!cur) return std::unexpected(cur.error());
          // The addition is unsigned, where wrapping is defined, and the sum is then read as
          // signed: 5 with a delta of -8 wraps to the pattern of -3 and is stored as 0, while a
          // delta of 3 stores 8.
          const std::uint64_t sum = *cur + static_cast<std::uint64_t>(c.delta);
          const std::uint64_t next = static_cast<std::int64_t>(sum) <= 0 ? 0 : sum;
          const auto bytes = be_u64(next);
          if (auto w = t->insert(key_bytes(c.key), bytes); !w) return std::unexpected(step_error("insert counter: ", w.error()));
          return CommandResult::Value{ByteString(bytes.begin(), bytes.end())};
        } else if constexpr (std::is_same_v<T, Command::AppendStreamEntry>) {
          if (!is_stream_key(c.stream)) return invalid_stream(c.stream);
          auto t = open(stream_def(), "open stream_entries: ");
          if (!t) return std::unexpected(t.error());
          const std::string tail_key = stream_counter_key(kStreamTail, c.stream);
          // The tail is the number this entry receives: the first append to "/a/" reads 0, writes
          // the row "/a/0", sets the tail to 1 and answers 0 as 8 big-endian bytes. Row and tail
          // share a transaction, so no number is given out twice.
          auto tail = get_number(*t, tail_key, "get stream tail: ");
          if (!tail) return std::unexpected(tail.error());
          if (auto w = t->insert(key_bytes(hot_key(c.stream, *tail)), c.payload); !w) {
            return std::unexpected(step_error("insert stream_entry: ", w.error()));
          }
          if (auto w = t->insert(key_bytes(tail_key), be_u64(*tail + 1)); !w) {
            return std::unexpected(step_error("bump stream tail: ", w.error()));
          }
          const auto seq = be_u64(*tail);
          return CommandResult::Value{ByteString(seq.begin(), seq.end())};
        } else if constexpr (std::is_same_v<T, Command::Noop>) {
          return CommandResult{};
        } else if constexpr (std::is_same_v<T, Command::PutControlState>) {
          auto t = open(control_def(), "open control_state: ");
          if (!t) return std::unexpected(t.error());
          const std::string key = control_key(c.ns, c.key);
          // The test and the write are in one transaction, so of two such puts for a key in the
          // same batch the second one is refused.
          if (c.only_if_absent) {
            auto v = t->get(key_bytes(key));
            if (!v) return std::unexpected(step_error("get control_state: ", v.error()));
            if (*v) return CommandResult::Error{"control state " + c.ns + "/" + c.key + " already exists"};
          }
          if (auto w = t->insert(key_bytes(key), c.value); !w) return std::unexpected(step_error("insert control_state: ", w.error()));
          return CommandResult{};
        } else if constexpr (std::is_same_v<T, Command::DeleteControlState>) {
          auto t = open(control_def(), "open control_state: ");
          if (!t) return std::unexpected(t.error());
          if (auto w = t->remove(key_bytes(control_key(c.ns, c.key))); !w) {
            return std::unexpected(step_error("remove control_state: ", w.error()));
          }
          return CommandResult{};
        } else if constexpr (std::is_same_v<T, Command::SealStreamSegment>) {
          if (!is_stream_key(c.stream)) return invalid_stream(c.stream);
          auto t = open(stream_def(), "open stream_entries: ");
          if (!t) return std::unexpected(t.error());
          const std::string floor_key = stream_counter_key(kStreamFloor, c.stream);
          auto floor = get_number(*t, floor_key, "get stream floor: ");
          if (!floor) return std::unexpected(floor.error());
          auto tail = get_number(*t, stream_counter_key(kStreamTail, c.stream), "get stream tail: ");
          if (!tail) return std::unexpected(tail.error());
          // A segment must start exactly at the floor, hold at least one entry and not pass the
          // tail. With floor 10 and tail 25, sealing [10,20) is accepted and moves the floor to
          // 20; the same command again is then refused, because its base 10 is no longer the
          // floor.
          if (c.base != *floor || c.end <= *floor || c.end > *tail) {
            return CommandResult::Error{"stale/invalid seal " + c.stream + " [" + std::to_string(c.base) + "," +
                                        std::to_string(c.end) + ") (floor=" + std::to_string(*floor) +
                                        ", tail=" + std::to_string(*tail) + ")"};
          }
          const auto record = encode_segment_record(
              SegmentRecord{.origin = c.origin, .blob = c.blob, .end = c.end, .bytes = c.bytes});
          if (auto w = t->insert(key_bytes(segment_key(c.stream, c.base)), record); !w) {
            return std::unexpected(step_error("insert stream segment: ", w.error()));
          }
          // The sealed entries are now reached through the segment record, so their single rows
          // go, one removal for each sequence number.
          for (std::uint64_t s = c.base; s < c.end; ++s) {
            if (auto w = t->remove(key_bytes(hot_key(c.stream, s))); !w) {
              return std::unexpected(step_error("remove sealed stream_entry: ", w.error()));
            }
          }
          // Record, removals and floor change together, so a reader sees an entry either as a row
          // or as part of a segment.
          if (auto w = t->insert(key_bytes(floor_key), be_u64(c.end)); !w) {
            return std::unexpected(step_error("advance stream floor: ", w.error()));
          }
          return CommandResult{};
        } else if constexpr (std::is_same_v<T, Command::TrimStreamSegments>) {
          if (!is_stream_key(c.stream)) return invalid_stream(c.stream);
          auto t = open(stream_def(), "open stream_entries: ");
          if (!t) return std::unexpected(t.error());
          const std::string earliest_key = stream_counter_key(kStreamEarliest, c.stream);
          auto earliest = get_number(*t, earliest_key, "get stream earliest: ");
          if (!earliest) return std::unexpected(earliest.error());
          auto floor = get_number(*t, stream_counter_key(kStreamFloor, c.stream), "get stream floor: ");
          if (!floor) return std::unexpected(floor.error());
          // Only sealed entries can be trimmed, and the mark has to move forward: with earliest 10
          // and floor 30, up_to may be 11 to 30.
          if (!(*earliest < c.up_to && c.up_to <= *floor)) {
            return CommandResult::Error{"stale/invalid trim " + c.stream + " up_to=" + std::to_string(c.up_to) +
                                        " (earliest=" + std::to_string(*earliest) +
                                        ", floor=" + std::to_string(*floor) + ")"};
          }
          const std::string prefix = segment_prefix(c.stream);
          std::string upper = prefix;
          upper += '\xFF';
          // Keys are copied and removed once the range is closed, so the table does not change
          // under the iteration.
          std::vector<ByteString> doomed;
          {
            auto range = t->range(vesk::KeyRange::between(key_bytes(prefix), key_bytes(upper)));
            if (!range) return std::unexpected(step_error("trim range: ", range.error()));
            for (;;) {
              auto row = range->next();
              if (!row) return std::unexpected(step_error("trim iter: ", row.error()));
              if (!*row) break;
              if (!segment_base((*row)->key.value(), prefix)) continue;
              auto record = decode_segment_record((*row)->value.value());
              // Only whole segments go. With [0,10) and [10,20) and up_to 15, the first is removed
              // and the second stays, although the earliest number becomes 15; a later trim to 20
              // removes it.
              if (record && record->end <= c.up_to) doomed.push_back((*row)->key.to_vector());
            }
          }
          for (const auto& key : doomed) {
            if (auto w = t->remove(key); !w) return std::unexpected(step_error("trim remove segment: ", w.error()));
          }
          if (auto w = t->insert(key_bytes(earliest_key), be_u64(c.up_to)); !w) {
            return std::unexpected(step_error("advance stream earliest: ", w.error()));
          }
          return CommandResult{};
        } else {
          // Reached only through execute_metadata_in_txn, because apply_steps takes lock commands
          // out first.
          return std::unexpected(RaftError::invalid_state("execute_metadata_in_txn called with a lock command"));
        }
      },
      command.value);
}

// ---- last-writer-wins ------------------------------------------------------------------------

std::expected<CommandResult, RaftError> FullStateMachine::apply_ec_with_lww(const Command& command,
                                                                            std::uint64_t timestamp) {
  // A write from a peer outside the log: the stored row stays if it is newer. The applied index
  // plays no part and is left alone. Without a stored row the write is always taken.
  if (auto* set = command.get_if<Command::SetMetadata>()) {
    auto stored = metadata_.get(key_bytes(set->key));
    if (!stored) return std::unexpected(RaftError::from(stored.error()));
    if (*stored) {
      const std::string incoming = lww_order_key(set->value);
      const std::string existing = lww_order_key(**stored);
      bool stale;
      // Parsed, because texts with different offsets do not sort by time: 12:00+02:00 is the same
      // instant as 10:00Z.
      const auto in_at = util::parse_rfc3339(incoming);
      const auto ex_at = util::parse_rfc3339(existing);
      if (in_at && ex_at) {
        // Instants, whatever offset each text was written with; on a tie the greater bytes win,
        // so every replica keeps the same row whatever order the writes arrive in.
        stale = *in_at < *ex_at ||
                (*in_at == *ex_at && bytes_less(as_text(set->value), as_text(**stored)));
      } else {
        // When either time cannot be read, the texts are compared by bytes. Equal texts are not
        // stale, so the incoming row is written then.
        stale = bytes_less(incoming, existing);
      }
      if (stale) {
        spdlog::trace("LWW: skipping stale SetMetadata from peer key={} incoming={} existing={}", set->key, incoming,
                      existing);
        // A skipped write answers like a stored one; only the trace tells them apart.
        return CommandResult{};
      }
    }
    if (auto w = metadata_.set(key_bytes(set->key), set->value); !w) return std::unexpected(RaftError::from(w.error()));
    keep_recent(command);
    // Index 0 stands for a write that has no place in the log, and nothing displaced is reported.
    notify_apply_observers(AppliedEntry{0, command, std::nullopt});
    return CommandResult{};
  }
  if (auto* del = command.get_if<Command::DeleteMetadata>()) {
    auto stored = metadata_.get(key_bytes(del->key));
    if (!stored) return std::unexpected(RaftError::from(stored.error()));
    if (*stored) {
      // A stored value that does not decode has no time to defend it and is deleted.
      if (auto m = decode_file_metadata(**stored)) {
        // An instant before the epoch is older than any timestamp.
        const auto at = util::parse_rfc3339(m->modified_at());
        // Compares whole seconds, and a tie goes to the delete: a row of second 100 survives a
        // delete stamped 99 but not one stamped 100. A time that cannot be read does not stop the
        // delete either.
        if (at && at->seconds > 0 && timestamp < static_cast<std::uint64_t>(at->seconds)) {
          spdlog::trace("LWW: skipping stale DeleteMetadata from peer key={} entry_ts={} existing_ts={}", del->key,
                        timestamp, at->seconds);
          return CommandResult{};
        }
      }
    }
    if (auto w = metadata_.remove(key_bytes(del->key)); !w) return std::unexpected(RaftError::from(w.error()));
    keep_recent(command);
    notify_apply_observers(AppliedEntry{0, command, std::nullopt});
    return CommandResult{};
  }
  return std::unexpected(RaftError::invalid_state("Only metadata operations support EC writes"));
}

// ---- snapshots -------------------------------------------------------------------------------

std::expected<ByteString, RaftError> FullStateMachine::snapshot() const {
  // All three tables from one read transaction, so the image is one commit's state. The rows are
  // held as the engine's page guards and written straight into the image: no copy per row.
  using Row = std::pair<vesk::AccessGuard, vesk::AccessGuard>;
  auto tx = db_->begin_read();
  if (!tx) return std::unexpected(RaftError::from(StorageError::transaction(std::move(tx.error()))));
  // Collects the rows of one table; the flag marks the table that also holds the applied index.
  auto read = [&tx](const vesk::TableDefinition& def, bool metadata) -> std::expected<std::vector<Row>, RaftError> {
    std::vector<Row> rows;
    auto table = (*tx)->open_table(def);
    if (!table) {
      if (table.error().kind() == vesk::TableError::Kind::TableDoesNotExist) return rows;
      return std::unexpected(RaftError::from(StorageError::table(std::move(table.error()))));
    }
    rows.reserve(static_cast<std::size_t>(table->len()));
    auto range = table->iter();
    if (!range) return std::unexpected(RaftError::from(StorageError::storage(std::move(range.error()))));
    for (;;) {
      auto row = range->next();
      if (!row) return std::unexpected(RaftError::from(StorageError::storage(std::move(row.error()))));
      if (!*row) break;
      const std::string_view key = (*row)->key.as_string();
      // Keys are read back as text when the image is decoded, so a key that is not UTF-8 cannot
      // travel in it.
      if (!wire::is_valid_utf8(key)) continue;
      // The applied index travels as the image's own field.
      if (metadata && key == kLastApplied) continue;
      rows.emplace_back((*row)->key_guard(), (*row)->value_guard());
    }
    return rows;
  };
  auto metadata = read(metadata_def(), true);
  if (!metadata) return std::unexpected(metadata.error());
  auto streams = read(stream_def(), false);
  if (!streams) return std::unexpected(streams.error());
  auto control = read(control_def(), false);
  if (!control) return std::unexpected(control.error());
  tx->reset();
  std::vector<contracts::LockInfo> locks;
  {
    // Held only while the entries are copied, so lock commands do not wait for the image to be
    // written.
    std::lock_guard lock(advisory_->mutex);
    locks = advisory_->state.entries();
  }
  return write_snapshot_image(*metadata, *streams, *control, locks, last_applied_->load());
}

std::expected<void, RaftError> FullStateMachine::restore_snapshot(std::span<const std::uint8_t> image) {
  // The image is decoded completely before anything is changed, so a malformed one leaves tables,
  // locks and index as they were.
  auto s = decode_snapshot_image(image);
  if (!s) return std::unexpected(RaftError::from(s.error()));
  return restore(std::move(*s));
}

// Replaces the three tables in one transaction, and only after its commit the locks, the index and
// the recent rows. An error return therefore leaves the memory as it was.
std::expected<void, RaftError> FullStateMachine::restore(StateSnapshot s) {
  auto tx = db_->begin_write();
  if (!tx) return std::unexpected(step_error("begin_write for snapshot restore: ", tx.error()));
  auto replace = [&](const vesk::TableDefinition& def, const std::map<std::string, ByteString>& rows,
                     std::string_view del_text, std::string_view open_text, std::string_view insert_text,
                     bool metadata) -> std::expected<void, RaftError> {
    // Dropped first, because inserting alone would leave rows that the image does not have.
    if (auto d = (*tx)->delete_table(def.name); !d) return std::unexpected(step_error(del_text, d.error()));
    auto t = (*tx)->open_table(def);
    if (!t) return std::unexpected(step_error(open_text, t.error()));
    for (const auto& [k, v] : rows) {
      if (auto w = t->insert(key_bytes(k), v); !w) return std::unexpected(step_error(insert_text, w.error()));
    }
    // Written after the map, so the image's own field wins over any row of that name.
    if (metadata) {
      if (auto w = t->insert(key_bytes(kLastApplied), be_u64(s.last_applied)); !w) {
        return std::unexpected(step_error("insert last_applied: ", w.error()));
      }
    }
    return {};
  };
  if (auto r = replace(metadata_def(), s.metadata, "delete metadata table: ", "open metadata table: ",
                       "insert metadata: ", true);
      !r) {
    return r;
  }
  if (auto r = replace(stream_def(), s.stream_entries, "delete stream_entries table: ", "open stream_entries table: ",
                       "insert stream_entry: ", false);
      !r) {
    return r;
  }
  if (auto r = replace(control_def(), s.control_state, "delete control_state table: ", "open control_state table: ",
                       "insert control_state: ", false);
      !r) {
    return r;
  }
  if (auto c = (*tx)->commit(); !c) return std::unexpected(step_error("commit snapshot restore: ", c.error()));
  {
    std::lock_guard lock(advisory_->mutex);
    advisory_->state = contracts::LockState::from_entries(std::move(s.locks));
  }
  last_applied_->store(s.last_applied);
  // The remembered rows belong to the replaced tables and could contradict the restored ones.
  recent_rows_->clear();
  std::vector<std::shared_ptr<const std::function<void()>>> told;
  {
    // Copied under the lock and called without it, as with the apply observers. These callbacks
    // stand in for single entries: the rows of the image are not reported one by one.
    std::shared_lock lock(observers_->mutex);
    told = observers_->on_restore;
  }
  for (const auto& fn : told) (*fn)();
  return {};
}

std::expected<std::uint64_t, RaftError> FullStateMachine::rehydrate_from_snapshot(std::span<const std::uint8_t> image) {
  auto s = decode_snapshot_image(image);
  if (!s) return std::unexpected(RaftError::from(s.error()));
  // Taken now, because the snapshot may be moved away below.
  const std::uint64_t image_applied = s->last_applied;
  auto applied = stored_last_applied(metadata_);
  if (!applied) return std::unexpected(applied.error());
  // An image with index 50 replaces tables that stand at 40. Tables at 50 or beyond already
  // contain its rows and are kept, since restoring would take them back to an older state.
  if (s->last_applied > *applied) {
    if (auto r = restore(std::move(*s)); !r) return std::unexpected(std::move(r.error()));
    return image_applied;
  }
  // Locks are not in the tables, so they come from the image even when the rows do not. The
  // returned index tells the caller up to which entry these locks are current; later lock commands
  // can be brought in with replay_lock_command.
  std::lock_guard lock(advisory_->mutex);
  advisory_->state = contracts::LockState::from_entries(std::move(s->locks));
  return image_applied;
}

// Brings the stored index up to the one in memory. They part when a batch ends in lock commands,
// because apply_steps stores only the index of its last table command.
std::expected<void, RaftError> FullStateMachine::store_applied_index() {
  const std::uint64_t applied = last_applied_->load();
  auto stored = stored_last_applied(metadata_);
  if (!stored) return std::unexpected(stored.error());
  // Nothing to do when the store is level, which spares a write transaction and keeps the stored
  // index from going back.
  if (*stored >= applied) return {};
  auto tx = db_->begin_write();
  if (!tx) return std::unexpected(step_error("begin_write for last_applied: ", tx.error()));
  {
    auto table = (*tx)->open_table(metadata_def());
    if (!table) return std::unexpected(step_error("open metadata table: ", table.error()));
    if (auto w = table->insert(key_bytes(kLastApplied), be_u64(applied)); !w) {
      return std::unexpected(step_error("insert last_applied: ", w.error()));
    }
  }
  if (auto c = (*tx)->commit(); !c) return std::unexpected(step_error("commit last_applied: ", c.error()));
  return {};
}

void FullStateMachine::replay_lock_command(const Command& command) {
  // Changes only the lock table: the applied index stays, no observer is told, the result is
  // dropped, and other commands are ignored.
  if (is_lock_command(command)) apply_lock(command);
}

std::expected<std::vector<Command>, RaftError> FullStateMachine::ec_state_snapshot() const {
  // Expresses each metadata row as an unconditional put, so that a receiver can pass the list one
  // by one to apply_ec_with_lww. Bookkeeping rows are left out by list_metadata.
  auto rows = list_metadata(std::string_view());
  if (!rows) return std::unexpected(rows.error());
  std::vector<Command> out;
  out.reserve(rows->size());
  for (auto& [key, value] : *rows) out.emplace_back(Command::SetMetadata{std::move(key), std::move(value)});
  return out;
}

}  // namespace torvi::raft
