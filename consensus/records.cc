/*
 * Turns consensus records (log entries, messages, snapshots, configuration changes) into
 * protobuf-style tagged bytes and back. Encoding appends fields through the put_ helpers, which
 * leave out zero, false and empty scalars, and ends with the bytes held in unknown. Decoding runs
 * a Reader over the input and passes fields to a per-record lambda, whose take_ helpers check the
 * wire type before storing. Fields the lambda declines go to unknown, so a record from a peer with
 * more fields survives a decode and re-encode. Nested records are decoded by their own decode on
 * the payload, and the first error ends the whole decode.
 */
#include "consensus/records.h"

#include <fmt/format.h>

namespace torvi::consensus {
namespace {

// Wire types occupy the low three bits of a field key. Values not listed here make Reader::next
// fail, because it could not tell how many bytes to skip.
constexpr int kVarint = 0;
constexpr int kFixed64 = 1;
constexpr int kLen = 2;
constexpr int kFixed32 = 5;

// Writes seven bits per byte, lowest group first, with the high bit set on all but the last byte.
// For 300, the first byte is 44 | 0x80 = 0xAC and the second is 300 >> 7 = 2. Zero still yields
// one byte.
void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Must count exactly the bytes put_varint emits, since Entry::encoded_size depends on it: 127
// gives 1, 128 gives 2, and the largest uint64 gives 10.
size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// The key is the field number shifted over the wire type. Fields 1 to 15 fit in one byte, while
// field 16 as a varint gives 16 << 3 = 128, which takes two bytes (0x80 0x01).
void put_key(std::string& out, uint32_t field, int wt) { put_varint(out, (uint64_t{field} << 3) | wt); }

void put_u64(std::string& out, uint32_t field, uint64_t v) {
  // Zero is expressed by absence, so the decoder leaves the member at its initial value.
  if (v == 0) return;
  put_key(out, field, kVarint);
  put_varint(out, v);
}

void put_bool(std::string& out, uint32_t field, bool v) {
  if (!v) return;
  put_key(out, field, kVarint);
  out.push_back(1);
}

void put_enum(std::string& out, uint32_t field, int32_t v) {
  // Enums are int32 on the wire: a negative value is sign-extended to ten bytes.
  put_u64(out, field, static_cast<uint64_t>(static_cast<int64_t>(v)));
}

void put_bytes(std::string& out, uint32_t field, std::string_view v) {
  if (v.empty()) return;
  put_key(out, field, kLen);
  put_varint(out, v.size());
  out.append(v);
}

// Unlike put_bytes, this writes the field even when the encoding is empty, as a key and a zero
// length. That keeps a present but empty submessage distinct from an absent one, and keeps the
// element count of repeated submessages.
void put_message(std::string& out, uint32_t field, const std::string& encoded) {
  put_key(out, field, kLen);
  put_varint(out, encoded.size());
  out.append(encoded);
}

// Uses the unpacked form, one key per element. It calls put_varint directly because put_u64 would
// drop elements equal to zero and shorten the list.
void put_repeated(std::string& out, uint32_t field, const std::vector<uint64_t>& vs) {
  for (uint64_t v : vs) {
    put_key(out, field, kVarint);
    put_varint(out, v);
  }
}

// One field as read: its number, wire type, varint value or payload, and the raw bytes of the whole
// field (kept verbatim when the field is unknown).
struct Field {
  uint32_t number = 0;
  int wire_type = 0;
  // Set only for varint fields; fixed-width fields leave both value and payload empty and are
  // described by raw alone.
  uint64_t value = 0;
  // Both views point into the buffer given to Reader, so they are valid only while that buffer
  // lives.
  std::string_view payload;
  std::string_view raw;
};

// Cursor over one record's bytes. It keeps pos_ at or below in_.size(), which is what lets the
// remaining-length subtractions in next() run without wrapping.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool done() const { return pos_ >= in_.size(); }

  // Reads one key and its value, advancing pos_ past both. Call it only while done() is false; at
  // the end of input it reports a truncated varint.
  std::expected<Field, DecodeError> next() {
    size_t start = pos_;
    auto key = varint();
    if (!key) return std::unexpected(key.error());
    Field f;
    uint64_t number = *key >> 3;
    f.wire_type = static_cast<int>(*key & 7);
    // Field numbers are limited to 29 bits. Checking the 64-bit value first means the narrowing
    // below cannot turn an oversized number into a valid one.
    if (number == 0 || number > 0x1fffffff) return fail("invalid field number");
    f.number = static_cast<uint32_t>(number);
    switch (f.wire_type) {
      case kVarint: {
        auto v = varint();
        if (!v) return std::unexpected(v.error());
        f.value = *v;
        break;
      }
      // The bytes are skipped without being interpreted. No record here accepts a fixed-width
      // field, so it ends up in unknown through raw.
      case kFixed64:
      case kFixed32: {
        size_t n = f.wire_type == kFixed64 ? 8 : 4;
        if (in_.size() - pos_ < n) return fail("truncated fixed-width field");
        pos_ += n;
        break;
      }
      case kLen: {
        auto len = varint();
        if (!len) return std::unexpected(len.error());
        // Compares the length with what is left instead of adding it to pos_, so a huge length
        // cannot overflow. Passing this test also makes the casts to size_t lossless.
        if (*len > in_.size() - pos_) return fail("truncated length-delimited field");
        f.payload = in_.substr(pos_, static_cast<size_t>(*len));
        pos_ += static_cast<size_t>(*len);
        break;
      }
      default:
        return fail(fmt::format("unsupported wire type {} for field {}", f.wire_type, f.number));
    }
    // Spans key, length and value, so appending it to unknown reproduces the field exactly.
    f.raw = in_.substr(start, pos_ - start);
    return f;
  }

 private:
  std::expected<uint64_t, DecodeError> varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (pos_ >= in_.size()) return fail("truncated varint");
      auto b = static_cast<uint8_t>(in_[pos_++]);
      // Nine bytes supply 63 bits, leaving room for a single bit in the tenth. A tenth byte above
      // 1 would either lose bits or ask for an eleventh byte.
      if (shift == 63 && b > 1) return fail("varint overflows 64 bits");
      v |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return v;
    }
    return fail("varint too long");
  }
  static std::unexpected<DecodeError> fail(std::string m) { return std::unexpected(DecodeError{std::move(m)}); }

  std::string_view in_;
  size_t pos_ = 0;
};

// Reads a repeated uint64 field in either form; a wire type that fits neither keeps the field unknown.
std::expected<bool, DecodeError> read_repeated(const Field& f, std::vector<uint64_t>& out) {
  // One unpacked element. Packed and unpacked occurrences of the same field may be mixed, and
  // their values are appended in wire order.
  if (f.wire_type == kVarint) {
    out.push_back(f.value);
    return true;
  }
  if (f.wire_type != kLen) return false;
  // Packed form: varints laid end to end with no keys. The payload 01 AC 02 yields 1 and 300, and
  // an empty payload adds nothing.
  std::string_view p = f.payload;
  size_t pos = 0;
  while (pos < p.size()) {
    uint64_t v = 0;
    int shift = 0;
    for (;;) {
      if (pos >= p.size()) return std::unexpected(DecodeError{"truncated packed varint"});
      if (shift > 63) return std::unexpected(DecodeError{"packed varint too long"});
      auto b = static_cast<uint8_t>(p[pos++]);
      v |= uint64_t{b & 0x7fu} << shift;
      shift += 7;
      if ((b & 0x80) == 0) break;
    }
    out.push_back(v);
  }
  return true;
}

// Decodes a record by handing each field to `on_field`, which returns false for fields it does not
// know (or whose wire type does not match); those are kept in `unknown`.
template <typename OnField>
std::expected<void, DecodeError> decode_fields(std::string_view bytes, UnknownFields& unknown, OnField on_field) {
  // Empty input runs no iterations and succeeds, leaving the record as it was constructed.
  Reader r(bytes);
  while (!r.done()) {
    auto f = r.next();
    if (!f) return std::unexpected(f.error());
    // Three outcomes: true means the field was stored, false sends its raw bytes to unknown, and
    // an error stops the decode.
    auto known = on_field(*f);
    if (!known) return std::unexpected(known.error());
    if (!*known) unknown.append(f->raw);
  }
  return {};
}

using Known = std::expected<bool, DecodeError>;

// The take_ helpers return false on a wire type mismatch and leave out untouched. When a field
// repeats, the last matching occurrence wins.
bool take_varint(const Field& f, uint64_t& out) {
  if (f.wire_type != kVarint) return false;
  out = f.value;
  return true;
}
bool take_bool(const Field& f, bool& out) {
  if (f.wire_type != kVarint) return false;
  out = f.value != 0;
  return true;
}
template <typename E>
bool take_enum(const Field& f, E& out) {
  if (f.wire_type != kVarint) return false;
  // Keeps the low 32 bits, which undoes the sign extension of put_enum: ten bytes encoding -1 come
  // back as 0xFFFFFFFF and then -1. Numbers without an enumerator are stored as they are, so code
  // that switches on the enum must cope with them.
  out = static_cast<E>(static_cast<int32_t>(static_cast<uint32_t>(f.value)));
  return true;
}
bool take_bytes(const Field& f, std::string& out) {
  if (f.wire_type != kLen) return false;
  out.assign(f.payload);
  return true;
}

// Prefixes the field name at each nesting level, so an error deep in a message reads like
// "snapshot: metadata: conf_state: truncated varint".
std::unexpected<DecodeError> nested(std::string_view record, const DecodeError& e) {
  return std::unexpected(DecodeError{fmt::format("{}: {}", record, e.message)});
}

}  // namespace

// The table is indexed by the enum's numeric value, so its order must follow the enum. It has 19
// names, covering 0 to 18; the bounds test catches other numbers, which take_enum can let in from
// the wire.
std::string_view to_string(MessageType t) {
  static constexpr std::string_view names[] = {
      "MsgHup",           "MsgBeat",         "MsgPropose",          "MsgAppend",
      "MsgAppendResponse", "MsgRequestVote", "MsgRequestVoteResponse", "MsgSnapshot",
      "MsgHeartbeat",     "MsgHeartbeatResponse", "MsgUnreachable", "MsgSnapStatus",
      "MsgCheckQuorum",   "MsgTransferLeader", "MsgTimeoutNow",     "MsgReadIndex",
      "MsgReadIndexResp", "MsgRequestPreVote", "MsgRequestPreVoteResponse"};
  auto i = static_cast<int32_t>(t);
  if (i < 0 || i >= static_cast<int32_t>(std::size(names))) return "MsgUnknown";
  return names[i];
}

std::string_view to_string(ConfChangeType t) {
  switch (t) {
    case ConfChangeType::AddNode: return "AddNode";
    case ConfChangeType::RemoveNode: return "RemoveNode";
    case ConfChangeType::AddLearnerNode: return "AddLearnerNode";
  }
  // Reached for values outside the enumerators, which decoding does not reject.
  return "Unknown";
}

// ---- Entry ----

void Entry::encode_to(std::string& out) const {
  put_enum(out, 1, static_cast<int32_t>(entry_type));
  put_u64(out, 2, term);
  put_u64(out, 3, index);
  put_bytes(out, 4, data);
  put_bytes(out, 6, context);
  // Field 5 goes out after field 6. Decoding does not depend on order, but the exact bytes do.
  put_bool(out, 5, sync_log);
  out.append(unknown);
}

std::string Entry::encode() const {
  std::string out;
  out.reserve(encoded_size());
  encode_to(out);
  return out;
}

// Mirrors the omission rules of encode_to. The constant 1 is the key size, which holds only while
// field numbers stay below 16. With just term = 300 set and a zero entry type, the result is 1 + 2
// = 3.
size_t Entry::encoded_size() const {
  size_t n = unknown.size();
  // Widened with sign extension as in put_enum, so a negative type is counted as ten bytes.
  auto t = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(entry_type)));
  if (t != 0) n += 1 + varint_size(t);
  if (term != 0) n += 1 + varint_size(term);
  if (index != 0) n += 1 + varint_size(index);
  if (!data.empty()) n += 1 + varint_size(data.size()) + data.size();
  if (!context.empty()) n += 1 + varint_size(context.size()) + context.size();
  // One key byte plus one value byte.
  if (sync_log) n += 2;
  return n;
}

std::expected<Entry, DecodeError> Entry::decode(std::string_view bytes) {
  Entry e;
  auto r = decode_fields(bytes, e.unknown, [&](const Field& f) -> Known {
    switch (f.number) {
      case 1: return take_enum(f, e.entry_type);
      case 2: return take_varint(f, e.term);
      case 3: return take_varint(f, e.index);
      case 4: return take_bytes(f, e.data);
      case 5: return take_bool(f, e.sync_log);
      case 6: return take_bytes(f, e.context);
      default: return false;
    }
  });
  if (!r) return std::unexpected(r.error());
  return e;
}

// ---- HardState ----

std::string HardState::encode() const {
  std::string out;
  put_u64(out, 1, term);
  put_u64(out, 2, vote);
  put_u64(out, 3, commit);
  out.append(unknown);
  return out;
}

std::expected<HardState, DecodeError> HardState::decode(std::string_view bytes) {
  HardState h;
  auto r = decode_fields(bytes, h.unknown, [&](const Field& f) -> Known {
    switch (f.number) {
      case 1: return take_varint(f, h.term);
      case 2: return take_varint(f, h.vote);
      case 3: return take_varint(f, h.commit);
      default: return false;
    }
  });
  if (!r) return std::unexpected(r.error());
  return h;
}

// ---- ConfState ----

std::string ConfState::encode() const {
  std::string out;
  put_repeated(out, 1, voters);
  put_repeated(out, 2, learners);
  put_repeated(out, 3, voters_outgoing);
  put_repeated(out, 4, learners_next);
  put_bool(out, 5, auto_leave);
  out.append(unknown);
  return out;
}

std::expected<ConfState, DecodeError> ConfState::decode(std::string_view bytes) {
  ConfState c;
  auto r = decode_fields(bytes, c.unknown, [&](const Field& f) -> Known {
    switch (f.number) {
      case 1: return read_repeated(f, c.voters);
      case 2: return read_repeated(f, c.learners);
      case 3: return read_repeated(f, c.voters_outgoing);
      case 4: return read_repeated(f, c.learners_next);
      case 5: return take_bool(f, c.auto_leave);
      default: return false;
    }
  });
  if (!r) return std::unexpected(r.error());
  return c;
}

// ---- SnapshotMetadata / Snapshot ----

std::string SnapshotMetadata::encode() const {
  std::string out;
  // The flag records that the field was present, so an empty ConfState that was received is sent
  // again. The comparison covers a caller who filled conf_state without setting the flag.
  if (has_conf_state || conf_state != ConfState{}) put_message(out, 1, conf_state.encode());
  put_u64(out, 2, index);
  put_u64(out, 3, term);
  out.append(unknown);
  return out;
}

std::expected<SnapshotMetadata, DecodeError> SnapshotMetadata::decode(std::string_view bytes) {
  SnapshotMetadata m;
  auto r = decode_fields(bytes, m.unknown, [&](const Field& f) -> Known {
    switch (f.number) {
      case 1: {
        // With another wire type the payload would be empty and would decode as a valid default
        // ConfState, so the field is kept as unknown instead.
        if (f.wire_type != kLen) return false;
        auto cs = ConfState::decode(f.payload);
        if (!cs) return nested("conf_state", cs.error());
        m.conf_state = std::move(*cs);
        m.has_conf_state = true;
        return true;
      }
      case 2: return take_varint(f, m.index);
      case 3: return take_varint(f, m.term);
      default: return false;
    }
  });
  if (!r) return std::unexpected(r.error());
  return m;
}

std::string Snapshot::encode() const {
  std::string out;
  put_bytes(out, 1, data);
  // Same presence rule as for conf_state: written if flagged as present or if it differs from a
  // default value.
  if (has_metadata || metadata != SnapshotMetadata{}) put_message(out, 2, metadata.encode());
  out.append(unknown);
  return out;
}

std::expected<Snapshot, DecodeError> Snapshot::decode(std::string_view bytes) {
  Snapshot s;
  auto r = decode_fields(bytes, s.unknown, [&](const Field& f) -> Known {
    switch (f.number) {
      case 1: return take_bytes(f, s.data);
      case 2: {
        if (f.wire_type != kLen) return false;
        auto m = SnapshotMetadata::decode(f.payload);
        if (!m) return nested("metadata", m.error());
        s.metadata = std::move(*m);
        s.has_metadata = true;
        return true;
      }
      default: return false;
    }
  });
  if (!r) return std::unexpected(r.error());
  return s;
}

// ---- Message ----

std::string Message::encode() const {
  std::string out;
  put_enum(out, 1, static_cast<int32_t>(msg_type));
  put_u64(out, 2, to);
  put_u64(out, 3, from);
  put_u64(out, 4, term);
  put_u64(out, 5, log_term);
  put_u64(out, 6, index);
  // One buffer is reused for all entries; it must be cleared each time because encode_to appends.
  std::string buf;
  for (const Entry& e : entries) {
    buf.clear();
    e.encode_to(buf);
    // An entry that encodes to nothing still produces the two bytes 3A 00, so the receiver gets
    // the same number of entries in the same order.
    put_message(out, 7, buf);
  }
  put_u64(out, 8, commit);
  put_u64(out, 15, commit_term);
  if (has_snapshot || snapshot != Snapshot{}) put_message(out, 9, snapshot.encode());
  put_u64(out, 13, request_snapshot);
  put_bool(out, 10, reject);
  put_u64(out, 11, reject_hint);
  put_bytes(out, 12, context);
  put_u64(out, 14, deprecated_priority);
  // The signed value travels as its 64-bit two's complement pattern, so a negative priority takes
  // ten bytes after its two-byte key.
  put_u64(out, 16, static_cast<uint64_t>(priority));
  out.append(unknown);
  return out;
}

std::expected<Message, DecodeError> Message::decode(std::string_view bytes) {
  Message m;
  auto r = decode_fields(bytes, m.unknown, [&](const Field& f) -> Known {
    switch (f.number) {
      case 1: return take_enum(f, m.msg_type);
      case 2: return take_varint(f, m.to);
      case 3: return take_varint(f, m.from);
      case 4: return take_varint(f, m.term);
      case 5: return take_varint(f, m.log_term);
      case 6: return take_varint(f, m.index);
      case 7: {
        if (f.wire_type != kLen) return false;
        auto e = Entry::decode(f.payload);
        // A single bad entry fails the whole message; no partially decoded Message is returned.
        if (!e) return nested("entries", e.error());
        m.entries.push_back(std::move(*e));
        return true;
      }
      case 8: return take_varint(f, m.commit);
      case 9: {
        if (f.wire_type != kLen) return false;
        auto s = Snapshot::decode(f.payload);
        if (!s) return nested("snapshot", s.error());
        m.snapshot = std::move(*s);
        m.has_snapshot = true;
        return true;
      }
      case 10: return take_bool(f, m.reject);
      case 11: return take_varint(f, m.reject_hint);
      case 12: return take_bytes(f, m.context);
      case 13: return take_varint(f, m.request_snapshot);
      case 14: return take_varint(f, m.deprecated_priority);
      case 15: return take_varint(f, m.commit_term);
      case 16: {
        // Goes through an unsigned temporary because take_varint needs a uint64_t reference. The
        // cast back restores negative values written by encode.
        uint64_t v = 0;
        if (!take_varint(f, v)) return false;
        m.priority = static_cast<int64_t>(v);
        return true;
      }
      default: return false;
    }
  });
  if (!r) return std::unexpected(r.error());
  return m;
}

// ---- ConfChange family ----

std::string ConfChangeSingle::encode() const {
  std::string out;
  put_enum(out, 1, static_cast<int32_t>(change_type));
  put_u64(out, 2, node_id);
  out.append(unknown);
  return out;
}

std::expected<ConfChangeSingle, DecodeError> ConfChangeSingle::decode(std::string_view bytes) {
  ConfChangeSingle c;
  auto r = decode_fields(bytes, c.unknown, [&](const Field& f) -> Known {
    switch (f.number) {
      case 1: return take_enum(f, c.change_type);
      case 2: return take_varint(f, c.node_id);
      default: return false;
    }
  });
  if (!r) return std::unexpected(r.error());
  return c;
}

std::string ConfChangeV2::encode() const {
  std::string out;
  put_enum(out, 1, static_cast<int32_t>(transition));
  // Changes are written in vector order and decode appends them in wire order, so their sequence
  // is preserved.
  for (const auto& c : changes) put_message(out, 2, c.encode());
  put_bytes(out, 3, context);
  out.append(unknown);
  return out;
}

std::expected<ConfChangeV2, DecodeError> ConfChangeV2::decode(std::string_view bytes) {
  ConfChangeV2 c;
  auto r = decode_fields(bytes, c.unknown, [&](const Field& f) -> Known {
    switch (f.number) {
      case 1: return take_enum(f, c.transition);
      case 2: {
        if (f.wire_type != kLen) return false;
        auto s = ConfChangeSingle::decode(f.payload);
        if (!s) return nested("changes", s.error());
        c.changes.push_back(std::move(*s));
        return true;
      }
      case 3: return take_bytes(f, c.context);
      default: return false;
    }
  });
  if (!r) return std::unexpected(r.error());
  return c;
}

std::string ConfChange::encode() const {
  std::string out;
  put_enum(out, 2, static_cast<int32_t>(change_type));
  put_u64(out, 3, node_id);
  put_bytes(out, 4, context);
  // Field 1 is written last among the known fields, so the output is not in field-number order.
  put_u64(out, 1, id);
  out.append(unknown);
  return out;
}

std::expected<ConfChange, DecodeError> ConfChange::decode(std::string_view bytes) {
  ConfChange c;
  auto r = decode_fields(bytes, c.unknown, [&](const Field& f) -> Known {
    switch (f.number) {
      case 1: return take_varint(f, c.id);
      case 2: return take_enum(f, c.change_type);
      case 3: return take_varint(f, c.node_id);
      case 4: return take_bytes(f, c.context);
      default: return false;
    }
  });
  if (!r) return std::unexpected(r.error());
  return c;
}

// Wraps the single change in a one-element list with the Auto transition and carries the context
// over. The id and the unknown fields are not carried, so a caller that needs the id must read it
// from the original.
ConfChangeV2 ConfChange::into_v2() const {
  ConfChangeV2 v2;
  v2.transition = ConfChangeTransition::Auto;
  v2.changes.push_back(ConfChangeSingle{change_type, node_id, {}});
  v2.context = context;
  return v2;
}

}  // namespace torvi::consensus
