/*
 * Checks Protocol Buffers bytes against a message descriptor before protobuf's parser sees them,
 * and writes messages in an encoding whose map entries leave out empty parts. Decoding starts with
 * one walk that moves a single read position and stops at the first fault, which gathers message
 * and field names while the calls return. Bytes that pass go to protobuf's parser and, if it
 * refuses them, are rewritten in minimal form and parsed once more. Encoding picks protobuf's
 * serializer or a writer of its own by message type; that writer and the size function must agree,
 * since lengths are written before bodies.
 */
#include "lib/wire/codec.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/wire_format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <climits>
#include <optional>
#include <unordered_map>
#include <vector>

#include "lib/wire/utf8.h"

namespace torvi::wire {

namespace pb = google::protobuf;

namespace {

constexpr int kVarint = 0, kSixtyFourBit = 1, kLengthDelimited = 2, kStartGroup = 3,
              kEndGroup = 4, kThirtyTwoBit = 5;

// The default is reached with 5 alone, as key() refuses wire types above 5 before a name is asked
// for.
const char* wire_type_name(int wt) {
  switch (wt) {
    case kVarint: return "Varint";
    case kSixtyFourBit: return "SixtyFourBit";
    case kLengthDelimited: return "LengthDelimited";
    case kStartGroup: return "StartGroup";
    case kEndGroup: return "EndGroup";
    default: return "ThirtyTwoBit";
  }
}

// Starts a fault without names. Walker::message adds the pairs as the fault passes outwards, which
// is why the list runs innermost first.
DecodeFault fault(std::string text) { return DecodeFault{std::move(text), {}}; }

using Fault = std::optional<DecodeFault>;

// Groups the declared types by how their values are laid out on the wire. The default covers the
// integer, bool and enum types that travel as varints.
int expected_wire_type(const pb::FieldDescriptor& f) {
  switch (f.type()) {
    case pb::FieldDescriptor::TYPE_DOUBLE:
    case pb::FieldDescriptor::TYPE_FIXED64:
    case pb::FieldDescriptor::TYPE_SFIXED64:
      return kSixtyFourBit;
    case pb::FieldDescriptor::TYPE_FLOAT:
    case pb::FieldDescriptor::TYPE_FIXED32:
    case pb::FieldDescriptor::TYPE_SFIXED32:
      return kThirtyTwoBit;
    case pb::FieldDescriptor::TYPE_STRING:
    case pb::FieldDescriptor::TYPE_BYTES:
    case pb::FieldDescriptor::TYPE_MESSAGE:
      return kLengthDelimited;
    case pb::FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    default:
      return kVarint;
  }
}

// What the walk needs of one field, worked out once per message type: the descriptor's own
// lookup is a hash probe per field and its type accessors are lazily initialised, which together
// dominate the walk of large repeated messages.
struct FieldInfo {
  // Null marks an empty slot of the dense array, so find() can tell an undefined number from a
  // defined one.
  const pb::FieldDescriptor* field = nullptr;
  const pb::Descriptor* nested = nullptr;  // message and map-entry fields
  int wire_type = kVarint;
  bool utf8 = false;
  // Set for repeated numbers, bools and enums, declared packed or not: known() takes their
  // elements packed or one by one.
  bool packable = false;
  // Faults directly inside a map entry are reported against the map field, without the entry's own
  // names.
  bool map = false;
};

// Looks up the fields of one message type by number, those below 64 by array index and larger ones
// by hash. It keeps a reference to the descriptor and pointers to its fields, so it must not
// outlive the pool that owns them.
class FieldTable {
 public:
  explicit FieldTable(const pb::Descriptor& d) : d_(d) {
    for (int i = 0; i < d.field_count(); ++i) {
      const pb::FieldDescriptor* f = d.field(i);
      FieldInfo info;
      info.field = f;
      info.wire_type = expected_wire_type(*f);
      info.utf8 = f->type() == pb::FieldDescriptor::TYPE_STRING;
      info.packable = f->is_repeated() && f->is_packable();
      info.map = f->is_map();
      if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE) info.nested = f->message_type();
      if (f->number() < static_cast<int>(kDense)) {
        dense_[static_cast<size_t>(f->number())] = info;
      } else {
        sparse_.emplace(f->number(), info);
      }
    }
  }

  // An undefined number gives null. The cast to int cannot turn negative, because key() shifts
  // three bits off a 32-bit value and so yields at most 29.
  const FieldInfo* find(uint32_t number) const {
    if (number < kDense) {
      const FieldInfo& i = dense_[number];
      return i.field ? &i : nullptr;
    }
    auto it = sparse_.find(static_cast<int>(number));
    return it == sparse_.end() ? nullptr : &it->second;
  }

  // Tables are kept for the generated pool only, whose descriptors live as long as the process;
  // others get a table for the walk that needs it.
  static std::shared_ptr<const FieldTable> of(const pb::Descriptor& d) {
    if (d.file()->pool() != pb::DescriptorPool::generated_pool()) {
      return std::make_shared<const FieldTable>(d);
    }
    // Held per thread, so lookups need no lock. The key is an address, which would lead to a stale
    // table if a descriptor could be freed and its address used again.
    thread_local std::unordered_map<const pb::Descriptor*, std::shared_ptr<const FieldTable>>
        cache;
    auto& slot = cache[&d];
    if (!slot) slot = std::make_shared<const FieldTable>(d);
    return slot;
  }

  const pb::Descriptor& descriptor() const { return d_; }

 private:
  static constexpr uint32_t kDense = 64;
  const pb::Descriptor& d_;
  std::array<FieldInfo, kDense> dense_{};
  std::unordered_map<int, FieldInfo> sparse_;
};

// Walks one buffer. Reads are bounded by the end of the whole buffer; a nested message is read
// until its own end is reached, and a field that runs past that end is caught afterwards
// ("delimited length exceeded"), as the decoding rules state it.
class Walker {
 public:
  Walker(const uint8_t* begin, const uint8_t* end) : p_(begin), end_(end) {}

  // True once an undefined field was skipped at whatever depth, map entries included. decode()
  // uses it to decide whether there is anything to discard.
  bool has_unknown() const { return unknown_; }

  // Fields of one message until `limit`. `budget` is the skip budget of this level. With
  // `tag_context` false, faults of known fields get no pair of their own (map entries).
  Fault message(const FieldTable& t, const uint8_t* limit, int budget, bool tag_context) {
    // A field may carry the position beyond `limit`. The loop ends then too, and the caller
    // compares the two.
    while (p_ < limit) {
      uint32_t tag;
      int wt;
      // A bad key gets no pair from this level, because no field is known yet: 0a 01 00 read as a
      // ReaddirResponse is reported as ReaddirResponse.entries, the name added by the outer level.
      if (auto f = key(&tag, &wt)) return f;
      const FieldInfo* field = t.find(tag);
      if (field == nullptr) {
        unknown_ = true;
        if (auto f = skip(wt, tag, budget)) return f;
        continue;
      }
      if (auto f = known(*field, wt, budget)) {
        if (tag_context) f->context.emplace_back(t.descriptor().name(), field->field->name());
        return f;
      }
    }
    return std::nullopt;
  }

 private:
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }

  Fault varint(uint64_t* out) {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ >= end_) return fault("invalid varint");
      uint8_t b = *p_++;
      v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if (b < 0x80) {
        // Nine bytes have filled 63 bits, so the tenth may add just the top one: nine times ff and
        // then 01 is the largest 64-bit value, while 02 in that place would not fit.
        if (i == 9 && b > 1) return fault("invalid varint");
        *out = v;
        return std::nullopt;
      }
    }
    // Reached when the tenth byte still announces another.
    return fault("invalid varint");
  }

  Fault key(uint32_t* tag, int* wt) {
    uint64_t k;
    if (p_ < end_ && *p_ < 0x80) {  // one-byte keys: fields 1 to 15
      k = *p_++;
    } else if (auto f = varint(&k)) {
      return f;
    }
    // The value is bounded here, not the number of bytes, so padded keys pass. 80 80 80 80 10 is
    // 0x10 << 28 = 4294967296, one more than fits.
    if (k > 0xffffffffULL) return fault("invalid key value: " + std::to_string(k));
    int w = static_cast<int>(k & 7);
    if (w > 5) return fault("invalid wire type value: " + std::to_string(w));
    // The low three bits are the wire type and the rest the field number: 0x0a gives type 2 and
    // field 1.
    uint32_t t = static_cast<uint32_t>(k) >> 3;
    if (t == 0) return fault("invalid tag value: 0");
    *tag = t;
    *wt = w;
    return std::nullopt;
  }

  Fault length(uint64_t* len) {
    if (auto f = varint(len)) return f;
    // Compared as a 64-bit count before it is added to a pointer, so a huge length cannot wrap.
    // What counts is the end of the whole buffer, not that of the enclosing message.
    if (*len > remaining()) return fault("buffer underflow");
    return std::nullopt;
  }

  Fault skip(int wt, uint32_t tag, int budget) {
    // A message at the deepest level is walked with budget 0: its known scalars are still read,
    // while an undefined field is refused, even a plain varint.
    if (budget <= 0) return fault("recursion limit reached");
    uint64_t len = 0;
    switch (wt) {
      case kVarint: {
        uint64_t ignored;
        if (auto f = varint(&ignored)) return f;
        break;
      }
      case kSixtyFourBit: len = 8; break;
      case kThirtyTwoBit: len = 4; break;
      case kLengthDelimited:
        if (auto f = varint(&len)) return f;
        break;
      case kStartGroup:
        // Fields inside the group get one less than the group itself. With 100 at the top, 100
        // groups inside one another pass and the 101st finds 0.
        for (;;) {
          uint32_t inner_tag;
          int inner_wt;
          if (auto f = key(&inner_tag, &inner_wt)) return f;
          if (inner_wt == kEndGroup) {
            // The end key must carry the number that opened the group. An end key met outside a
            // group falls to the default case below.
            if (inner_tag != tag) return fault("unexpected end group tag");
            break;
          }
          if (auto f = skip(inner_wt, inner_tag, budget - 1)) return f;
        }
        break;
      default:
        return fault("unexpected end group tag");
    }
    // Serves the fixed-size and length-delimited cases. For varints and groups `len` is still 0,
    // as they have moved the position themselves.
    if (len > remaining()) return fault("buffer underflow");
    p_ += len;
    return std::nullopt;
  }

  // Reads one value that is not a message. known() has matched the wire type already, so the
  // default case is length-delimited.
  Fault scalar(const FieldInfo& f, int wt) {
    switch (wt) {
      case kVarint: {
        uint64_t ignored;
        return varint(&ignored);
      }
      case kSixtyFourBit:
      case kThirtyTwoBit: {
        size_t n = wt == kSixtyFourBit ? 8 : 4;
        if (remaining() < n) return fault("buffer underflow");
        p_ += n;
        return std::nullopt;
      }
      default: {
        uint64_t len;
        if (auto e = length(&len)) return e;
        // Comes after length(), which has shown that the bytes are there. Fields of type bytes
        // have `utf8` unset and take any content.
        if (f.utf8 && !is_valid_utf8(std::string_view(reinterpret_cast<const char*>(p_), len)))
          return fault("invalid string value: data is not UTF-8 encoded");
        p_ += len;
        return std::nullopt;
      }
    }
  }

  Fault nested(const pb::Descriptor& d, int budget, bool tag_context) {
    // Tested before the length is read, so a message too deep is refused even when it is empty.
    if (budget <= 0) return fault("recursion limit reached");
    uint64_t len;
    if (auto f = length(&len)) return f;
    const uint8_t* limit = p_ + len;
    // Held for the whole walk of the nested message: a table for a type outside the generated pool
    // has no other owner.
    auto table = FieldTable::of(d);
    if (auto f = message(*table, limit, budget - 1, tag_context)) return f;
    // Beyond `limit` means that a field took bytes of what follows. In 0a 01 10 80 01 the element
    // is one byte long, but its varint reads two more.
    if (p_ != limit) return fault("delimited length exceeded");
    return std::nullopt;
  }

  Fault known(const FieldInfo& f, int wt, int budget) {
    int expect = f.wire_type;
    if (wt != expect && !(f.packable && wt == kLengthDelimited)) {
      return fault(std::string("invalid wire type: ") + wire_type_name(wt) + " (expected " +
                   wire_type_name(expect) + ")");
    }
    // Stands after the comparison above, so a group field sent with another wire type gets the
    // wire type fault instead.
    if (expect == kStartGroup) return fault("groups are not supported");
    if (f.nested != nullptr) return nested(*f.nested, budget, !f.map);
    if (wt == kLengthDelimited && f.packable) {
      uint64_t len;
      if (auto e = length(&len)) return e;
      const uint8_t* limit = p_ + len;
      while (p_ < limit) {
        // Read with the element's wire type, not with `wt`. An element that crosses `limit` is
        // found after the loop: 22 03 01 00 00 00 announces 3 bytes, but a fixed32 takes 4.
        if (auto e = scalar(f, expect)) return e;
      }
      if (p_ != limit) return fault("delimited length exceeded");
      return std::nullopt;
    }
    return scalar(f, wt);
  }

  const uint8_t* p_;
  const uint8_t* end_;
  bool unknown_ = false;
};

// Rewrites bytes that `validate` accepted into the plainest form of the same fields (minimal
// keys and lengths, undefined fields dropped). protobuf's parser refuses some encodings that are
// valid here (keys and lengths padded beyond five bytes); this keeps both readers in agreement.
class Canonicalizer {
 public:
  Canonicalizer(const uint8_t* begin, const uint8_t* end) : p_(begin), end_(end) {}

  // Appends the fields between the read position and `limit`, without bounds checks: the bytes
  // must have passed validate() with the same descriptor. For example, 8a 80 80 80 80 00 82 80 80
  // 80 80 00 2f 61 becomes 0a 02 2f 61.
  void message(const pb::Descriptor& d, const uint8_t* limit, std::string& out) {
    while (p_ < limit) {
      uint64_t k = varint();
      uint32_t tag = static_cast<uint32_t>(k) >> 3;
      int wt = static_cast<int>(k & 7);
      const pb::FieldDescriptor* f = d.FindFieldByNumber(static_cast<int>(tag));
      if (f == nullptr) {
        skip(wt);
        continue;
      }
      put_varint(out, k);
      switch (wt) {
        case kVarint: put_varint(out, varint()); break;
        case kSixtyFourBit: out.append(reinterpret_cast<const char*>(p_), 8); p_ += 8; break;
        case kThirtyTwoBit: out.append(reinterpret_cast<const char*>(p_), 4); p_ += 4; break;
        default: {
          uint64_t len = varint();
          if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
            // Built apart because its length goes first and is not known yet: dropped fields and
            // shorter keys can make the body smaller than `len`. Map entries take this way too.
            std::string inner;
            message(*f->message_type(), p_ + len, inner);
            put_varint(out, inner.size());
            out += inner;
          } else {
            // Strings, bytes and packed numbers are copied unchanged; just the length in front of
            // them is rewritten.
            put_varint(out, len);
            out.append(reinterpret_cast<const char*>(p_), len);
            p_ += len;
          }
        }
      }
    }
  }

 private:
  uint64_t varint() {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      uint8_t b = *p_++;
      v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if (b < 0x80) break;
    }
    return v;
  }
  void skip(int wt) {
    switch (wt) {
      case kVarint: varint(); break;
      case kSixtyFourBit: p_ += 8; break;
      case kThirtyTwoBit: p_ += 4; break;
      // The right side is evaluated first, so the length is added to the position just after its
      // varint.
      case kLengthDelimited: p_ += varint(); break;
      case kStartGroup:
        for (;;) {
          uint64_t k = varint();
          // The number on the end key is not compared again, since the walk has matched it.
          if ((k & 7) == kEndGroup) break;
          skip(static_cast<int>(k & 7));
        }
        break;
      default: break;
    }
  }
  static void put_varint(std::string& out, uint64_t v) {
    // Low seven bits go first, with 0x80 on all but the last byte: 300 becomes ac 02.
    while (v >= 0x80) {
      out.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<char>(v));
  }

  const uint8_t* p_;
  const uint8_t* end_;
};

// `seen` keeps the search finite for types that contain themselves. A type met again answers
// false, because its first visit covers its fields and a map found there ends the whole search.
bool reaches_map(const pb::Descriptor& d, std::vector<const pb::Descriptor*>& seen) {
  if (std::find(seen.begin(), seen.end(), &d) != seen.end()) return false;
  seen.push_back(&d);
  for (int i = 0; i < d.field_count(); ++i) {
    const pb::FieldDescriptor* f = d.field(i);
    if (f->is_map()) return true;
    if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE && reaches_map(*f->message_type(), seen)) {
      return true;
    }
  }
  return false;
}

// Messages that hold a map field, directly or in a message they contain, are written by our own
// encoder; all others by protobuf's serializer, which lays them out the same way.
bool needs_own_encoder(const pb::Descriptor& d) {
  std::vector<const pb::Descriptor*> seen;
  if (d.file()->pool() != pb::DescriptorPool::generated_pool()) return reaches_map(d, seen);
  thread_local std::unordered_map<const pb::Descriptor*, bool> memo;
  auto it = memo.find(&d);
  if (it != memo.end()) return it->second;
  bool r = reaches_map(d, seen);
  // Just the root's answer is kept. A false for an inner type may mean that the search had met it
  // before, which says nothing about that type by itself.
  memo.emplace(&d, r);
  return r;
}

bool is_own_encoded_message(const pb::FieldDescriptor& f) {
  return f.type() == pb::FieldDescriptor::TYPE_MESSAGE && !f.is_map() &&
         needs_own_encoder(*f.message_type());
}

template <typename F>
void for_each_submessage(const pb::Message& m, const pb::FieldDescriptor& f, F fn) {
  const pb::Reflection& r = *m.GetReflection();
  // A present but empty submessage still gets its call and is written with length 0; an unset one
  // gets none.
  if (f.is_repeated()) {
    int count = r.FieldSize(m, &f);
    for (int i = 0; i < count; ++i) fn(r.GetRepeatedMessage(m, &f, i));
  } else if (r.HasField(m, &f)) {
    fn(r.GetMessage(m, &f));
  }
}

// One map-entry field, written only when it is not empty or zero.
bool entry_field_is_default(const pb::Message& entry, const pb::FieldDescriptor& f) {
  const pb::Reflection& r = *entry.GetReflection();
  switch (f.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING: return r.GetStringReference(entry, &f, nullptr).empty();
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: return false;
    case pb::FieldDescriptor::CPPTYPE_INT32: return r.GetInt32(entry, &f) == 0;
    case pb::FieldDescriptor::CPPTYPE_INT64: return r.GetInt64(entry, &f) == 0;
    case pb::FieldDescriptor::CPPTYPE_UINT32: return r.GetUInt32(entry, &f) == 0;
    case pb::FieldDescriptor::CPPTYPE_UINT64: return r.GetUInt64(entry, &f) == 0;
    case pb::FieldDescriptor::CPPTYPE_BOOL: return !r.GetBool(entry, &f);
    case pb::FieldDescriptor::CPPTYPE_ENUM: return r.GetEnumValue(entry, &f) == 0;
    case pb::FieldDescriptor::CPPTYPE_FLOAT: return r.GetFloat(entry, &f) == 0;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE: return r.GetDouble(entry, &f) == 0;
  }
  return false;
}

size_t entry_size(const pb::Message& entry) {
  const pb::Descriptor& d = *entry.GetDescriptor();
  size_t n = 0;
  for (int i = 0; i < d.field_count(); ++i) {
    const pb::FieldDescriptor& f = *d.field(i);
    // FieldByteSize counts the key as well: an entry of key k and an empty value comes to 3, for
    // 0a 01 6b.
    if (!entry_field_is_default(entry, f)) n += pb::internal::WireFormat::FieldByteSize(&f, entry);
  }
  return n;
}

// WireFormat writes map-entry fields unconditionally; our entries skip empty ones, so the
// fields are written one by one only when they hold something.
void write_entry(const pb::Message& entry, pb::io::CodedOutputStream& out) {
  const pb::Descriptor& d = *entry.GetDescriptor();
  for (int i = 0; i < d.field_count(); ++i) {
    const pb::FieldDescriptor& f = *d.field(i);
    if (!entry_field_is_default(entry, f))
      pb::internal::WireFormat::SerializeFieldWithCachedSizes(&f, entry, &out);
  }
}

// Descriptors list fields in the order of declaration, which need not be that of their numbers.
std::vector<const pb::FieldDescriptor*> fields_by_number(const pb::Descriptor& d) {
  std::vector<const pb::FieldDescriptor*> v;
  v.reserve(static_cast<size_t>(d.field_count()));
  for (int i = 0; i < d.field_count(); ++i) v.push_back(d.field(i));
  std::sort(v.begin(), v.end(), [](auto* a, auto* b) { return a->number() < b->number(); });
  return v;
}

}  // namespace

std::string DecodeFault::to_string() const {
  std::string s = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : context) {
    s += message;
    s += '.';
    s += field;
    s += ": ";
  }
  s += description;
  return s;
}

std::expected<ValidateInfo, DecodeFault> validate(const pb::Descriptor& message,
                                                  std::string_view bytes) {
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  Walker w(b, b + bytes.size());
  auto table = FieldTable::of(message);
  // The top level ends where the buffer does and reads cannot pass that point, so no overrun check
  // follows as it does in nested().
  if (auto f = w.message(*table, b + bytes.size(), kRecursionLimit, true)) {
    return std::unexpected(std::move(*f));
  }
  return ValidateInfo{w.has_unknown()};
}

std::expected<void, DecodeFault> decode(std::string_view bytes, pb::Message& out) {
  out.Clear();
  auto info = validate(*out.GetDescriptor(), bytes);
  if (!info) return std::unexpected(std::move(info.error()));
  // ParseFromArray takes an int length, so larger input goes straight to the rewriting below.
  bool parsed = bytes.size() <= static_cast<size_t>(INT_MAX) &&
                out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  if (!parsed) {
    // A failed parse can leave some of the fields set.
    out.Clear();
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    std::string plain;
    Canonicalizer c(b, b + bytes.size());
    c.message(*out.GetDescriptor(), b + bytes.size(), plain);
    if (!out.ParseFromString(plain)) {
      out.Clear();
      return std::unexpected(fault("message rejected by the protobuf parser"));
    }
  }
  // Reaches nested messages too. After the rewriting, the undefined fields are gone already.
  if (info->has_unknown_fields) out.DiscardUnknownFields();
  return {};
}

// Must count exactly what encode_append and encode_to write. For types left to protobuf it also
// fills the size cache that encode_to relies on.
size_t encoded_size(const pb::Message& message) {
  const pb::Descriptor& d = *message.GetDescriptor();
  if (!needs_own_encoder(d)) return message.ByteSizeLong();
  const pb::Reflection& r = *message.GetReflection();
  size_t n = 0;
  for (const pb::FieldDescriptor* f : fields_by_number(d)) {
    size_t key = pb::internal::WireFormat::TagSize(f->number(), f->type());
    if (f->is_map()) {
      int count = r.FieldSize(message, f);
      for (int i = 0; i < count; ++i) {
        size_t e = entry_size(r.GetRepeatedMessage(message, f, i));
        // Key, length and body: a SetattrRequest entry of k and v has a two-byte key, one length
        // byte and 6 bytes of body, 9 in all.
        n += key + pb::io::CodedOutputStream::VarintSize64(e) + e;
      }
    } else if (is_own_encoded_message(*f)) {
      for_each_submessage(message, *f, [&](const pb::Message& sub) {
        size_t e = encoded_size(sub);
        n += key + pb::io::CodedOutputStream::VarintSize64(e) + e;
      });
    } else {
      // FieldByteSize counts the value of an unset field too; only fields that are written count.
      bool written = f->is_repeated() ? r.FieldSize(message, f) > 0 : r.HasField(message, f);
      if (written) n += pb::internal::WireFormat::FieldByteSize(f, message);
    }
  }
  return n;
}

namespace {

// Writes fields under the same conditions as encoded_size counts them.
// SerializeFieldWithCachedSizes skips an unset field itself, so the last branch needs no test.
void write_own(const pb::Message& message, pb::io::CodedOutputStream& coded) {
  const pb::Reflection& r = *message.GetReflection();
  for (const pb::FieldDescriptor* f : fields_by_number(*message.GetDescriptor())) {
    uint32_t tag = pb::internal::WireFormatLite::MakeTag(
        f->number(), pb::internal::WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
    if (f->is_map()) {
      int count = r.FieldSize(message, f);
      for (int i = 0; i < count; ++i) {
        const pb::Message& entry = r.GetRepeatedMessage(message, f, i);
        coded.WriteTag(tag);
        coded.WriteVarint64(entry_size(entry));
        write_entry(entry, coded);
      }
    } else if (is_own_encoded_message(*f)) {
      for_each_submessage(message, *f, [&](const pb::Message& sub) {
        coded.WriteTag(tag);
        // The length precedes the body, so the submessage is measured in full before it is
        // written.
        coded.WriteVarint64(encoded_size(sub));
        write_own(sub, coded);
      });
    } else {
      pb::internal::WireFormat::SerializeFieldWithCachedSizes(f, message, &coded);
    }
  }
}

}  // namespace

void encode_append(const pb::Message& message, std::string& out) {
  if (!needs_own_encoder(*message.GetDescriptor())) {
    message.AppendToString(&out);
    return;
  }
  message.ByteSizeLong();  // caches the sizes WireFormat reads for nested messages
  pb::io::StringOutputStream stream(&out);
  // Declared after the stream and so destroyed first: its destructor gives back the unused buffer,
  // which cuts `out` to the bytes written.
  pb::io::CodedOutputStream coded(&stream);
  write_own(message, coded);
}

void encode_to(const pb::Message& message, std::size_t size, char* out) {
  auto* bytes = reinterpret_cast<std::uint8_t*>(out);
  if (!needs_own_encoder(*message.GetDescriptor())) {
    // encoded_size left the sizes cached.
    message.SerializeWithCachedSizesToArray(bytes);
    return;
  }
  message.ByteSizeLong();  // caches the sizes WireFormat reads for nested messages
  pb::io::ArrayOutputStream stream(bytes, static_cast<int>(size));
  pb::io::CodedOutputStream coded(&stream);
  write_own(message, coded);
}

std::string encode(const pb::Message& message) {
  std::string out;
  encode_append(message, out);
  return out;
}

}  // namespace torvi::wire
