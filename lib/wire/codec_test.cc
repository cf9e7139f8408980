/*
 * Holds the codec to fixed vectors, with exact bytes and fault texts, and to random messages that
 * are encoded, decoded and corrupted to compare it with protobuf's own serializer and parser. The
 * vectors come from functions returning lists of cases; the tests build a message from a case, run
 * it through the codec and name the case in the trace. A fixture builds further message types at
 * run time, for shapes such as a map inside a repeated element. The last tests cover UTF-8
 * checking and the table of service methods. Random tests report their seed, which an environment
 * variable can set.
 */
#include "lib/wire/codec.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "lib/wire/utf8.h"
#include "lib/wire/vfs_codec.h"
#include "proto/vfs.pb.h"

namespace torvi::wire {
namespace {

namespace pb = google::protobuf;
namespace v = torvi::grpc::vfs;

// Pairs up hexadecimal digits and skips other characters, so vectors can be spaced freely.
// Upper-case digits are skipped as well, and a last digit without a partner is dropped.
std::string unhex(std::string_view hex) {
  std::string out;
  // Holds the first digit of a pair while the second is awaited, otherwise -1. For 7b, 7 is kept
  // here and b then gives 7 * 16 + 11 = 123.
  int hi = -1;
  for (char c : hex) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else continue;
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(static_cast<char>(hi * 16 + d));
      hi = -1;
    }
  }
  return out;
}

std::string tohex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Read as unsigned, because a byte such as 0xff in a signed char would give a negative index
  // into `digits`.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The prototype stays with the factory; New() makes a separate, empty message that the caller
// owns. This factory knows the compiled-in types, so the types built at run time further down use
// another.
std::unique_ptr<pb::Message> make(const pb::Descriptor* d) {
  return std::unique_ptr<pb::Message>(
      pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

std::string hex_of(std::string_view text) { return tohex(text); }

// 36 characters long, which is the length byte 24 in the lock_new vector.
const std::string kLockId = "0b8a6c55-1f0e-4c3a-9d7e-2a1b3c4d5e6f";

// ---------------------------------------------------------------------------------------------
// Exact encodings.

struct EncodeCase {
  const char* name;
  // Builds a fresh message at each call, so a test never gets one that another has used.
  std::function<std::unique_ptr<pb::Message>()> build;
  std::string hex;
  bool protobuf_serializer_agrees = true;  // false where only our encoder gives these bytes
};

// Lets a case fill its concrete type while the table holds them all under one signature. `fill` is
// copied into the closure, because the caller's lambda is gone by the time the case is built.
template <typename T>
std::function<std::unique_ptr<pb::Message>()> msg(std::function<void(T&)> fill) {
  return [fill] {
    auto m = std::make_unique<T>();
    fill(*m);
    return std::unique_ptr<pb::Message>(std::move(m));
  };
}

// Many cases turn on presence. A field that tracks it is written as soon as it is set, even to
// zero, as in stat_created_zero (60 00) or copy_empty_content_id (1a 00). A field without it
// vanishes at its default, as in read_request_zero_numbers.
std::vector<EncodeCase> encode_cases() {
  // The varints can be worked out by hand: mode 493 is 3 * 128 + 109, hence ed 03. An entry type
  // of -1 is widened to 64 bits before it is written and so takes ten bytes, nine of ff and 01.
  return {
      {"ping_empty", msg<v::PingRequest>([](auto&) {}), ""},
      {"call_response_payload", msg<v::CallResponse>([](auto& m) { m.set_payload("{}"); }),
       "0a 02 7b 7d"},
      {"call_response_error",
       msg<v::CallResponse>([](auto& m) {
         m.set_payload("{}");
         m.set_is_error(true);
       }),
       "0a 02 7b 7d 10 01"},
      {"lock_not_taken", msg<v::LockResponse>([](auto&) {}), ""},
      {"lock_new",
       msg<v::LockResponse>([](auto& m) {
         m.set_acquired(true);
         m.set_lock_id(kLockId);
       }),
       "08 01 12 24 " + hex_of(kLockId)},
      {"stat_missing", msg<v::StatResponse>([](auto&) {}), ""},
      {"stat_entry_type_negative", msg<v::StatResponse>([](auto& m) { m.set_entry_type(-1); }),
       "38 ff ff ff ff ff ff ff ff ff 01"},
      {"stat_mode", msg<v::StatResponse>([](auto& m) { m.set_mode(493); }), "40 ed 03"},
      {"stat_created_zero", msg<v::StatResponse>([](auto& m) { m.set_created_at_ms(0); }),
       "60 00"},
      {"stat_two_byte_keys",
       msg<v::StatResponse>([](auto& m) {
         // Numbers from 16 on need a two-byte key: 16 * 8 + 2 = 130 gives 82 01, and 17 * 8 + 0 =
         // 136 gives 88 01.
         m.set_owner_id("u1");
         m.set_is_error(true);
         m.set_error_payload("x");
       }),
       "82 01 02 75 31 88 01 01 92 01 01 78"},
      {"stat_field_order",
       msg<v::StatResponse>([](auto& m) {
         // Set in the order 10, 1, 2, yet the bytes must follow the field numbers: 08, 12, then
         // 50.
         m.set_gen(2);
         m.set_found(true);
         m.set_path("/a");
       }),
       "08 01 12 02 2f 61 50 02"},
      {"read_next_offset_zero",
       msg<v::ReadResponse>([](auto& m) { m.set_stream_next_offset(0); }), "40 00"},
      {"copy_empty_content_id", msg<v::CopyResponse>([](auto& m) { m.set_content_id(""); }),
       "1a 00"},
      {"read_request_zero_numbers",
       msg<v::ReadRequest>([](auto& m) {
         // The two zeros leave no trace, so the path is the whole encoding.
         m.set_path("/a");
         m.set_timeout_ms(0);
         m.set_offset(0);
       }),
       "0a 02 2f 61"},
      {"mkdir_parents",
       msg<v::MkdirRequest>([](auto& m) {
         m.set_path("/a");
         m.set_parents(true);
       }),
       "0a 02 2f 61 18 01"},
      {"mkdir_defaults", msg<v::MkdirRequest>([](auto&) {}), ""},
      {"delete_success_absent", msg<v::DeleteResponse>([](auto&) {}), ""},
      {"delete_success_false", msg<v::DeleteResponse>([](auto& m) { m.set_success(false); }),
       "08 00"},
      {"delete_entry_type_max",
       msg<v::DeleteResponse>([](auto& m) { m.set_entry_type(4294967295u); }),
       "20 ff ff ff ff 0f"},
      {"rename_old_content_id_empty",
       msg<v::RenameResponse>([](auto& m) { m.set_old_content_id(""); }), "22 00"},
      {"rename_old_size_zero", msg<v::RenameResponse>([](auto& m) { m.set_old_size(0); }),
       "28 00"},
      {"readdir_empty_element", msg<v::ReaddirResponse>([](auto& m) { m.add_entries(); }),
       "0a 00"},
      {"setattr_map_entry",
       msg<v::SetattrRequest>([](auto& m) { (*m.mutable_backend_params())["k"] = "v"; }),
       "fa 01 06 0a 01 6b 12 01 76"},
      {"setattr_map_empty_entry",
       msg<v::SetattrRequest>([](auto& m) { (*m.mutable_backend_params())[""] = ""; }),
       "fa 01 00", false},
      {"setattr_map_empty_value_after_fields",
       msg<v::SetattrRequest>([](auto& m) {
         // The entry has 3 bytes, the key k and nothing for the empty value. protobuf's serializer
         // would add 12 00, so the case is marked as one where the two differ.
         m.set_path("/m");
         m.set_backend_type("remote");
         (*m.mutable_backend_params())["k"] = "";
       }),
       "0a 02 2f 6d 7a 06 72 65 6d 6f 74 65 fa 01 03 0a 01 6b", false},
      {"setattr_entry_type_negative",
       msg<v::SetattrRequest>([](auto& m) { m.set_entry_type(-1); }),
       "18 ff ff ff ff ff ff ff ff ff 01"},
      {"watch_timeout", msg<v::WatchResponse>([](auto&) {}), ""},
      {"ipc_close_ok", msg<v::IpcCloseResponse>([](auto&) {}), ""},
      {"ipc_close_failed",
       msg<v::IpcCloseResponse>([](auto& m) {
         m.set_is_error(true);
         m.set_error_payload("0123456789");
       }),
       "08 01 12 0a " + hex_of("0123456789")},
      {"getxattr_found_empty", msg<v::GetXattrResponse>([](auto& m) { m.set_found(true); }),
       "08 01"},
      {"batch_stat_item_created_zero",
       msg<v::BatchStatItemResponse>([](auto& m) { m.set_created_at_ms(0); }), "60 00"},
      {"batch_stat_item_owner",
       msg<v::BatchStatItemResponse>([](auto& m) { m.set_owner_id("u1"); }),
       "82 01 02 75 31"},
      {"batch_stat_item_entry_type",
       msg<v::BatchStatItemResponse>([](auto& m) { m.set_entry_type(-1); }),
       "38 ff ff ff ff ff ff ff ff ff 01"},
      {"batch_read_first_item_default",
       msg<v::BatchReadResponse>([](auto& m) {
         // An element left at its defaults still gets its record, 0a 00. Without it, the second
         // item would come back as the first.
         m.add_items();
         m.add_items()->set_content("x");
       }),
       "0a 00 0a 03 0a 01 78"},
  };
}

// encode_to into a buffer of exactly encoded_size bytes, with a guard byte after it that must
// stay untouched, gives what encode gives. On a fresh copy, encoded in place first: no size
// cached by an earlier encoding helps it. (A copy may hold its map entries in another order, so
// it is held against its own encoding.)
void expect_same_in_place(const pb::Message& original) {
  // New() on the original gives a message of the same concrete type, whatever that is.
  std::unique_ptr<pb::Message> copy(original.New());
  copy->CopyFrom(original);
  // Taken after CopyFrom, the last change to the copy, because encode_to may rely on sizes that
  // this call leaves cached.
  const std::size_t size = encoded_size(*copy);
  // One byte longer than the encoding. The extra byte is the guard, and it is removed again before
  // the two texts are compared.
  std::string buffer(size + 1, '\x5a');
  encode_to(*copy, size, buffer.data());
  EXPECT_EQ(buffer.back(), '\x5a') << copy->GetDescriptor()->name() << ": written past its size";
  buffer.pop_back();
  EXPECT_EQ(tohex(buffer), tohex(encode(*copy))) << copy->GetDescriptor()->name();
}

// Takes a case through both directions: encode against the vector, encoded_size against the real
// length, encoding in place, protobuf's serializer where it agrees, and decoding back to an equal
// message.
TEST(WireEncode, GoldenBytes) {
  for (const auto& c : encode_cases()) {
    SCOPED_TRACE(c.name);
    auto m = c.build();
    std::string bytes = encode(*m);
    // The vector goes through unhex and tohex too, which brings its spacing to one form and makes
    // a failure print two hex texts that can be laid side by side.
    EXPECT_EQ(tohex(bytes), tohex(unhex(c.hex)));
    EXPECT_EQ(encoded_size(*m), bytes.size());
    expect_same_in_place(*m);
    if (c.protobuf_serializer_agrees) {
      EXPECT_EQ(tohex(m->SerializeAsString()), tohex(bytes));
    }

    // And back: the decoded message equals the one encoded, presence included.
    auto back = make(m->GetDescriptor());
    // Ends the test on failure, since a refused decode leaves `back` cleared and the comparison
    // would tell nothing.
    ASSERT_TRUE(decode(bytes, *back).has_value());
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*m, *back));
  }
}

// The wire format carries field numbers and wire types but no names, so two message types with the
// same layout must give the same bytes. The values are placed by position: the token of one
// message stands where the other has its new path.
TEST(WireEncode, SharedLayouts) {
  v::StatRequest stat;
  stat.set_path("/p");
  stat.set_auth_token("tok");
  stat.set_zone_id("zone");
  v::RenameRequest rename;
  rename.set_path("/p");
  rename.set_new_path("tok");
  rename.set_auth_token("zone");
  EXPECT_EQ(encode(stat), encode(rename));

  // The same with bools among the length-delimited fields.
  v::LockResponse lock;
  lock.set_acquired(true);
  lock.set_lock_id("id");
  lock.set_is_error(true);
  lock.set_error_payload("e");
  v::GetXattrResponse xattr;
  xattr.set_found(true);
  xattr.set_value("id");
  xattr.set_is_error(true);
  xattr.set_error_payload("e");
  EXPECT_EQ(encode(lock), encode(xattr));
}

// ---------------------------------------------------------------------------------------------
// Decoding: accepted inputs with their values, and refused inputs with their full fault text.

struct DecodeCase {
  const char* name;
  // Decides both which message is built and which rules validate() applies.
  const pb::Descriptor* type;
  std::string hex;
  std::string fault;  // empty: must decode
  // Called for accepted input alone. When it is null, the case asks for acceptance and nothing
  // more.
  std::function<void(const pb::Message&)> check = nullptr;
};

// The cast is not checked at run time, so T must be the message type named in the same case.
template <typename T>
std::function<void(const pb::Message&)> expect(std::function<void(const T&)> f) {
  return [f](const pb::Message& m) { f(static_cast<const T&>(m)); };
}

// Opens `n` groups inside one another and then closes them. The default keys belong to field 20,
// as 20 * 8 + 3 = 163 is a3 01 and 20 * 8 + 4 = 164 is a4 01. The map cases pass 1b and 1c, the
// keys of field 3, which a map entry does not define.
std::string groups(int n, std::string_view open = "a3 01 ", std::string_view close = "a4 01 ") {
  std::string s;
  for (int i = 0; i < n; ++i) s += open;
  for (int i = 0; i < n; ++i) s += close;
  return s;
}

// Spells out lengths and numbers that are awkward by hand. The 99 groups of an element take 4
// bytes apiece, 396 in all, which becomes 8c 03.
std::string varint_hex(uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    s.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  s.push_back(static_cast<char>(v));
  return tohex(s);
}

// An element of BatchReadRequest.items holding `n` nested groups in an undefined field.
std::string element_with_groups(int n) {
  // Turned into bytes first, because the length must count bytes and not hex characters.
  std::string body = unhex(groups(n));
  return "12 " + varint_hex(body.size()) + " " + tohex(body);
}

// Stands in front of every fault text, before the pairs and the description.
const std::string P = "failed to decode Protobuf message: ";

// A fault names a field once its key has been read and matched: path_as_varint says
// ReadRequest.path, while tag_zero names none. Names run from the innermost message outwards. A
// map entry adds none of its own, so a bad key or value inside it is reported against
// SetattrRequest.backend_params.
std::vector<DecodeCase> decode_cases() {
  // Several cases stand on both sides of a limit: a tenth varint byte of 01 or 02, 100 groups or
  // 101, and 99 or 100 inside an element, where one level is already spent. Others tell a length
  // that passes the end of the whole buffer (buffer underflow) from a field that passes the end of
  // its message while the buffer still holds the bytes (delimited length exceeded).
  return {
      {"empty_ping", v::PingRequest::descriptor(), "", "",
       expect<v::PingRequest>([](auto& m) { EXPECT_EQ(m.auth_token(), ""); })},
      {"path_as_varint", v::ReadRequest::descriptor(), "08 01",
       P + "ReadRequest.path: invalid wire type: Varint (expected LengthDelimited)"},
      {"tag_zero", v::ReadRequest::descriptor(), "00", P + "invalid tag value: 0"},
      {"wire_type_seven", v::ReadRequest::descriptor(), "0f", P + "invalid wire type value: 7"},
      {"wire_type_six", v::ReadRequest::descriptor(), "0e", P + "invalid wire type value: 6"},
      {"key_too_large", v::ReadRequest::descriptor(), "80 80 80 80 10",
       P + "invalid key value: 4294967296"},
      {"last_occurrence_wins", v::ReadRequest::descriptor(), "0a 02 2f 61 0a 02 2f 62", "",
       expect<v::ReadRequest>([](auto& m) { EXPECT_EQ(m.path(), "/b"); })},
      {"length_past_end", v::ReadRequest::descriptor(), "0a 0a 61 62 63 64",
       P + "ReadRequest.path: buffer underflow"},
      {"varint_cut_off", v::ReadRequest::descriptor(), "20 80",
       P + "ReadRequest.timeout_ms: invalid varint"},
      {"varint_eleven_bytes", v::ReadRequest::descriptor(), "20 ff ff ff ff ff ff ff ff ff ff 00",
       P + "ReadRequest.timeout_ms: invalid varint"},
      {"varint_tenth_byte_two", v::ReadRequest::descriptor(), "20 ff ff ff ff ff ff ff ff ff 02",
       P + "ReadRequest.timeout_ms: invalid varint"},
      {"varint_tenth_byte_one", v::ReadRequest::descriptor(), "20 ff ff ff ff ff ff ff ff ff 01",
       "", expect<v::ReadRequest>([](auto& m) { EXPECT_EQ(m.timeout_ms(), UINT64_MAX); })},
      {"key_cut_off", v::ReadRequest::descriptor(), "82", P + "invalid varint"},
      {"padded_key_and_length", v::ReadRequest::descriptor(),
       "8a 80 80 80 80 00 82 80 80 80 80 00 2f 61", "",
       expect<v::ReadRequest>([](auto& m) { EXPECT_EQ(m.path(), "/a"); })},
      {"method_not_utf8", v::CallRequest::descriptor(), "0a 01 ff",
       P + "CallRequest.method: invalid string value: data is not UTF-8 encoded"},
      {"surrogate_not_utf8", v::CallRequest::descriptor(), "0a 03 ed a0 80",
       P + "CallRequest.method: invalid string value: data is not UTF-8 encoded"},
      {"overlong_not_utf8", v::CallRequest::descriptor(), "0a 02 c0 af",
       P + "CallRequest.method: invalid string value: data is not UTF-8 encoded"},
      {"payload_any_bytes", v::CallRequest::descriptor(), "12 02 ff fe", "",
       expect<v::CallRequest>([](auto& m) { EXPECT_EQ(m.payload(), "\xff\xfe"); })},
      {"write_content_any_bytes", v::WriteRequest::descriptor(), "12 01 ff", ""},
      {"write_path_not_utf8", v::WriteRequest::descriptor(), "0a 01 ff",
       P + "WriteRequest.path: invalid string value: data is not UTF-8 encoded"},
      {"version_low_32_bits", v::StatResponse::descriptor(), "48 " + varint_hex(1ull << 32), "",
       expect<v::StatResponse>([](auto& m) { EXPECT_EQ(m.version(), 0u); })},
      {"bool_any_nonzero", v::StatResponse::descriptor(), "08 02", "",
       expect<v::StatResponse>([](auto& m) { EXPECT_TRUE(m.found()); })},
      {"limit_low_32_bits", v::ReaddirRequest::descriptor(), "30 " + varint_hex((1ull << 32) + 1),
       "", expect<v::ReaddirRequest>([](auto& m) { EXPECT_EQ(m.limit(), 1u); })},
      {"entry_type_negative", v::SetattrRequest::descriptor(), "18 ff ff ff ff ff ff ff ff ff 01",
       "", expect<v::SetattrRequest>([](auto& m) { EXPECT_EQ(m.entry_type(), -1); })},
      {"undefined_varint_dropped", v::ReadRequest::descriptor(), "0a 02 2f 61 48 01", "",
       expect<v::ReadRequest>([](auto& m) {
         // 48 is the key of field 9 as a varint, which this message does not define. Encoding
         // again shows that the field was dropped and not kept among the unknown ones.
         EXPECT_EQ(m.path(), "/a");
         EXPECT_EQ(encode(m), unhex("0a 02 2f 61"));
       })},
      {"ipc_undefined_varint", v::IpcPathRequest::descriptor(), "48 01 0a 01 70", ""},
      {"setattr_undefined_fields", v::SetattrRequest::descriptor(),
       "a0 01 05 a2 01 02 61 62 a1 01 00 00 00 00 00 00 00 00 a5 01 00 00 00 00 0a 01 70", "",
       expect<v::SetattrRequest>([](auto& m) { EXPECT_EQ(m.path(), "p"); })},
      {"undefined_sixty_four_short", v::ReadRequest::descriptor(), "a1 01 00 00 00",
       P + "buffer underflow"},
      {"undefined_length_short", v::ReadRequest::descriptor(), "a2 01 05 00", P + "buffer underflow"},
      {"stray_end_group", v::ReadRequest::descriptor(), "a4 01", P + "unexpected end group tag"},
      {"mismatched_end_group", v::ReadRequest::descriptor(), "a3 01 ac 01",
       P + "unexpected end group tag"},
      {"unclosed_group", v::ReadRequest::descriptor(), "a3 01", P + "invalid varint"},
      {"groups_100", v::ReadRequest::descriptor(), groups(100), ""},
      {"groups_101", v::ReadRequest::descriptor(), groups(101), P + "recursion limit reached"},
      {"element_groups_99", v::BatchReadRequest::descriptor(), element_with_groups(99), "",
       expect<v::BatchReadRequest>([](auto& m) { EXPECT_EQ(m.items_size(), 1); })},
      {"element_groups_100", v::BatchReadRequest::descriptor(), element_with_groups(100),
       P + "BatchReadRequest.items: recursion limit reached"},
      {"empty_element", v::BatchReadResponse::descriptor(), "0a 00", "",
       expect<v::BatchReadResponse>([](auto& m) { EXPECT_EQ(m.items_size(), 1); })},
      {"length_present_zero", v::BatchReadRequest::descriptor(), "12 02 18 00", "",
       expect<v::BatchReadRequest>([](auto& m) {
         // 18 00 is field 3 with an explicit zero. It must stay distinct from the empty element in
         // length_absent: the number reads the same, and presence alone tells them apart.
         ASSERT_EQ(m.items_size(), 1);
         EXPECT_TRUE(m.items(0).has_length());
         EXPECT_EQ(m.items(0).length(), 0u);
       })},
      {"length_absent", v::BatchReadRequest::descriptor(), "12 00", "",
       expect<v::BatchReadRequest>([](auto& m) {
         ASSERT_EQ(m.items_size(), 1);
         EXPECT_FALSE(m.items(0).has_length());
       })},
      {"element_length_as_bytes", v::BatchReadRequest::descriptor(), "12 03 1a 01 00",
       P + "BatchReadItemRequest.length: BatchReadRequest.items: invalid wire type: "
           "LengthDelimited (expected Varint)"},
      {"element_name_as_varint", v::ReaddirResponse::descriptor(), "0a 02 08 01",
       P + "ReaddirEntry.name: ReaddirResponse.entries: invalid wire type: Varint (expected "
           "LengthDelimited)"},
      {"element_string_not_utf8", v::GetXattrBulkResponse::descriptor(), "0a 03 0a 01 ff",
       P + "GetXattrBulkItemResponse.path: GetXattrBulkResponse.items: invalid string value: "
           "data is not UTF-8 encoded"},
      {"element_key_fault", v::ReaddirResponse::descriptor(), "0a 01 00",
       P + "ReaddirResponse.entries: invalid tag value: 0"},
      {"element_past_end", v::BatchWriteRequest::descriptor(), "12 0a 0a 02 2f 61",
       P + "BatchWriteRequest.items: buffer underflow"},
      {"element_field_overruns", v::ReaddirResponse::descriptor(), "0a 01 10 80 01",
       P + "ReaddirResponse.entries: delimited length exceeded"},
      {"element_string_overruns", v::ReaddirResponse::descriptor(), "0a 02 0a 03 61 62 63",
       P + "ReaddirResponse.entries: delimited length exceeded"},
      {"element_string_beyond_all", v::ReaddirResponse::descriptor(), "0a 02 0a 05 61",
       P + "ReaddirEntry.name: ReaddirResponse.entries: buffer underflow"},
      {"items_as_varint", v::BatchStatResponse::descriptor(), "08 01",
       P + "BatchStatResponse.items: invalid wire type: Varint (expected LengthDelimited)"},
      {"repeated_paths_with_empty", v::GetXattrBulkRequest::descriptor(),
       "0a 02 2f 61 0a 00 0a 02 2f 62", "",
       expect<v::GetXattrBulkRequest>([](auto& m) {
         // The empty path in the middle, 0a 00, must keep its place between the others.
         ASSERT_EQ(m.paths_size(), 3);
         EXPECT_EQ(m.paths(0), "/a");
         EXPECT_EQ(m.paths(1), "");
         EXPECT_EQ(m.paths(2), "/b");
       })},
      {"ipc_path_as_varint", v::IpcPathRequest::descriptor(), "08 01",
       P + "IpcPathRequest.path: invalid wire type: Varint (expected LengthDelimited)"},
      {"stream_data_any_bytes", v::StreamWriteRequest::descriptor(), "12 02 c0 af", ""},
      {"stream_path_not_utf8", v::StreamWriteRequest::descriptor(), "0a 02 c0 af",
       P + "StreamWriteRequest.path: invalid string value: data is not UTF-8 encoded"},
      {"mkdir_path_not_utf8", v::MkdirRequest::descriptor(), "0a 01 80",
       P + "MkdirRequest.path: invalid string value: data is not UTF-8 encoded"},
      {"map_later_entry_wins", v::SetattrRequest::descriptor(),
       "fa 01 06 0a 01 6b 12 01 76 fa 01 06 0a 01 6b 12 01 77", "",
       expect<v::SetattrRequest>([](auto& m) {
         // Both entries have the key k, so one entry is left and it holds the later value.
         ASSERT_EQ(m.backend_params_size(), 1);
         EXPECT_EQ(m.backend_params().at("k"), "w");
       })},
      {"map_missing_parts", v::SetattrRequest::descriptor(), "fa 01 03 0a 01 6b fa 01 00", "",
       expect<v::SetattrRequest>([](auto& m) {
         // The first entry lacks its value and the second, of length 0, lacks both parts; what is
         // missing reads as an empty string. Our encoder writes empty parts in just this way, so
         // its output depends on this.
         ASSERT_EQ(m.backend_params_size(), 2);
         EXPECT_EQ(m.backend_params().at("k"), "");
         EXPECT_EQ(m.backend_params().at(""), "");
       })},
      {"map_entry_undefined_field", v::SetattrRequest::descriptor(),
       "fa 01 05 0a 01 6b 18 01", "",
       expect<v::SetattrRequest>([](auto& m) { EXPECT_EQ(m.backend_params().at("k"), ""); })},
      {"map_key_not_utf8", v::SetattrRequest::descriptor(), "fa 01 03 0a 01 ff",
       P + "SetattrRequest.backend_params: invalid string value: data is not UTF-8 encoded"},
      {"map_value_as_varint", v::SetattrRequest::descriptor(), "fa 01 02 10 01",
       P + "SetattrRequest.backend_params: invalid wire type: Varint (expected "
           "LengthDelimited)"},
      {"map_field_as_varint", v::SetattrRequest::descriptor(), "f8 01 00",
       P + "SetattrRequest.backend_params: invalid wire type: Varint (expected "
           "LengthDelimited)"},
      {"map_entry_past_end", v::SetattrRequest::descriptor(), "fa 01 02 0a 01",
       P + "SetattrRequest.backend_params: buffer underflow"},
      {"map_entry_overruns", v::SetattrRequest::descriptor(), "fa 01 02 0a 02 6b 6b",
       P + "SetattrRequest.backend_params: delimited length exceeded"},
      {"map_entry_groups_99", v::SetattrRequest::descriptor(),
       "fa 01 " + varint_hex(unhex(groups(99, "1b ", "1c ")).size()) + " " +
           groups(99, "1b ", "1c "),
       ""},
      {"map_entry_groups_100", v::SetattrRequest::descriptor(),
       "fa 01 " + varint_hex(unhex(groups(100, "1b ", "1c ")).size()) + " " +
           groups(100, "1b ", "1c "),
       P + "SetattrRequest.backend_params: recursion limit reached"},
  };
}

// Holds decode and validate to the same verdict and the same text, so a caller of validate alone
// learns what decode would have reported.
TEST(WireDecode, Vectors) {
  for (const auto& c : decode_cases()) {
    SCOPED_TRACE(c.name);
    std::string bytes = unhex(c.hex);
    auto m = make(c.type);
    auto r = decode(bytes, *m);
    auto checked = validate(*c.type, bytes);
    if (c.fault.empty()) {
      // The streamed text is evaluated just when the assertion fails, so r.error() is not touched
      // while `r` holds a value.
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      ASSERT_TRUE(checked.has_value());
      if (c.check) c.check(*m);
    } else {
      ASSERT_FALSE(r.has_value());
      // The whole text is compared, which fixes the order of the names as well as the description.
      EXPECT_EQ(r.error().to_string(), c.fault);
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().to_string(), c.fault);
      // A refused message leaves nothing half-decoded behind.
      EXPECT_EQ(m->ByteSizeLong(), 0u);
    }
  }
}

// Wherever our decoder accepts a vector, the generated parser reads the same message from it
// (after dropping undefined fields); the padded-key vector is the one input it cannot read at all.
TEST(WireDecode, GeneratedParserAgrees) {
  for (const auto& c : decode_cases()) {
    // Refused cases are left out because protobuf's parser is more lenient: it keeps a known field
    // with the wrong wire type as an unknown one and accepts the message.
    if (!c.fault.empty()) continue;
    SCOPED_TRACE(c.name);
    std::string bytes = unhex(c.hex);
    auto ours = make(c.type);
    ASSERT_TRUE(decode(bytes, *ours).has_value());
    auto theirs = make(c.type);
    bool parsed = theirs->ParseFromString(bytes);
    if (std::string_view(c.name) == "padded_key_and_length") {
      // Its key and its length are padded to six bytes each. This is the input that takes decode
      // through its rewriting step.
      EXPECT_FALSE(parsed);
      continue;
    }
    ASSERT_TRUE(parsed);
    // protobuf keeps undefined fields and the comparison looks at them, so without this line the
    // cases that contain some would differ.
    theirs->DiscardUnknownFields();
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*ours, *theirs));
  }
}

// ---------------------------------------------------------------------------------------------
// Random round trips over every message of the method table, and random corruption.

void fill_random(pb::Message& m, std::mt19937_64& rng, int depth) {
  const pb::Descriptor& d = *m.GetDescriptor();
  const pb::Reflection& r = *m.GetReflection();
  // Gives 0 to 5 bytes. Text for string fields has to be valid UTF-8, or decode would refuse the
  // message; fields of type bytes get arbitrary values.
  auto text = [&](bool utf8) {
    std::string s;
    size_t n = rng() % 6;
    for (size_t i = 0; i < n; ++i) {
      s.push_back(utf8 ? static_cast<char>('a' + rng() % 26) : static_cast<char>(rng() & 0xff));
    }
    // Adds a two-byte and a three-byte character now and then, so the UTF-8 check also meets
    // sequences longer than one byte.
    if (utf8 && rng() % 4 == 0) s += "\xc3\xa9\xe2\x82\xac";
    return s;
  };
  // Leans towards the edges: zero, small values around the step from one varint byte to two at
  // 128, the full 64-bit range, and the three largest values. Cut to 32 bits, those last three are
  // -1, -2 and -3 in a signed field.
  auto number = [&]() -> uint64_t {
    switch (rng() % 4) {
      case 0: return 0;
      case 1: return rng() % 200;
      case 2: return rng();
      default: return UINT64_MAX - rng() % 3;
    }
  };
  for (int i = 0; i < d.field_count(); ++i) {
    const pb::FieldDescriptor* f = d.field(i);
    // Leaves about a third of the fields unset, so that absence is tested along with presence.
    if (rng() % 3 == 0) continue;
    if (f->is_map()) {
      size_t n = rng() % 3;
      for (size_t k = 0; k < n; ++k) {
        // Through reflection, a map is a repeated field of entry messages whose field 0 is the key
        // and field 1 the value. SetString fits because both are strings in the map at hand; a map
        // of another type would need its own branch.
        pb::Message* e = r.AddMessage(&m, f);
        e->GetReflection()->SetString(e, e->GetDescriptor()->field(0), text(true));
        e->GetReflection()->SetString(e, e->GetDescriptor()->field(1), text(true));
      }
      continue;
    }
    // Repeated fields get 0 to 3 elements and singular ones a single value.
    int count = f->is_repeated() ? static_cast<int>(rng() % 4) : 1;
    for (int k = 0; k < count; ++k) {
      switch (f->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_MESSAGE:
          // AddMessage works on repeated fields, so a singular message field would need its own
          // branch. Starting from depth 0, elements are filled down to depth 2 and hold no further
          // messages there, which also ends the recursion for a type that contains itself.
          if (depth < 2) fill_random(*r.AddMessage(&m, f), rng, depth + 1);
          break;
        case pb::FieldDescriptor::CPPTYPE_STRING: {
          // string and bytes share one C++ type, so the declared type has to decide whether the
          // content must be UTF-8.
          std::string s = text(f->type() == pb::FieldDescriptor::TYPE_STRING);
          if (f->is_repeated()) r.AddString(&m, f, s); else r.SetString(&m, f, s);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_BOOL: r.SetBool(&m, f, rng() % 2); break;
        case pb::FieldDescriptor::CPPTYPE_INT32:
          r.SetInt32(&m, f, static_cast<int32_t>(number()));
          break;
        case pb::FieldDescriptor::CPPTYPE_UINT32:
          r.SetUInt32(&m, f, static_cast<uint32_t>(number()));
          break;
        case pb::FieldDescriptor::CPPTYPE_UINT64: r.SetUInt64(&m, f, number()); break;
        // Reports a field type that has no case above, so a new kind of field in the schema does
        // not go untested unnoticed. FAIL returns from this function alone, not from the test that
        // called it.
        default: FAIL() << "unexpected field type in " << f->full_name();
      }
    }
  }
}

// Reads the list from the schema file that declares PingRequest, so a message added there is
// covered without a change here. Types nested in another message, map entries among them, are not
// listed at this level.
std::vector<const pb::Descriptor*> all_messages() {
  std::vector<const pb::Descriptor*> v;
  const pb::FileDescriptor* file = v::PingRequest::descriptor()->file();
  for (int i = 0; i < file->message_type_count(); ++i) v.push_back(file->message_type(i));
  return v;
}

uint64_t test_seed() {
  // Read as a decimal number; text that does not start with one gives 0.
  if (const char* s = std::getenv("TORVI_TEST_SEED")) return std::strtoull(s, nullptr, 10);
  return std::random_device{}();
}

TEST(WireRandom, RoundTripEveryMessage) {
  uint64_t seed = test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with TORVI_TEST_SEED)");
  // One generator serves all message types in turn, so a failure comes back when the whole test is
  // run again with the same seed, not by starting at the message that failed.
  std::mt19937_64 rng(seed);
  for (const pb::Descriptor* d : all_messages()) {
    for (int round = 0; round < 40; ++round) {
      auto m = make(d);
      fill_random(*m, rng, 0);
      std::string bytes = encode(*m);
      // The two must agree exactly, as encode_to is handed a buffer of encoded_size bytes.
      ASSERT_EQ(bytes.size(), encoded_size(*m)) << d->name();
      expect_same_in_place(*m);
      auto back = make(d);
      auto r = decode(bytes, *back);
      // Whatever encode writes, the strict decoder must accept.
      ASSERT_TRUE(r.has_value()) << d->name() << ": " << r.error().to_string();
      ASSERT_TRUE(pb::util::MessageDifferencer::Equals(*m, *back)) << d->name();
      // Encoding is stable: what was decoded encodes to the same bytes (maps of one entry or
      // less; the order of map entries is not fixed).
      if (d->name() != "SetattrRequest" || m->GetReflection()->FieldSize(
                                               *m, d->FindFieldByName("backend_params")) <= 1) {
        ASSERT_EQ(encode(*back), bytes) << d->name();
      }
    }
  }
}

TEST(WireRandom, CorruptedInputNeverCrashesAndParsersAgree) {
  uint64_t seed = test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with TORVI_TEST_SEED)");
  std::mt19937_64 rng(seed);
  for (const pb::Descriptor* d : all_messages()) {
    for (int round = 0; round < 60; ++round) {
      auto m = make(d);
      fill_random(*m, rng, 0);
      std::string bytes = encode(*m);
      // One to three edits, each chosen among overwriting a byte, cutting the end off and
      // inserting a byte. The first two are skipped on empty input, where the remainder by size
      // would divide by zero.
      size_t edits = 1 + rng() % 3;
      for (size_t e = 0; e < edits; ++e) {
        switch (rng() % 3) {
          case 0:
            if (!bytes.empty()) bytes[rng() % bytes.size()] = static_cast<char>(rng());
            break;
          // The new size is below the old one, so this edit removes at least the last byte.
          case 1: if (!bytes.empty()) bytes.resize(rng() % bytes.size()); break;
          // The + 1 lets the new byte go after the last one too, and keeps the divisor above zero
          // for empty input.
          default: bytes.insert(bytes.begin() + static_cast<long>(rng() % (bytes.size() + 1)),
                                static_cast<char>(rng()));
        }
      }
      auto ours = make(d);
      auto r = decode(bytes, *ours);
      if (!r) {
        // Which fault comes out depends on the random edit, so just the fixed start of the text
        // can be checked.
        EXPECT_EQ(r.error().to_string().rfind("failed to decode Protobuf message: ", 0), 0u);
        continue;
      }
      auto theirs = make(d);
      // Compared where both accept. Our decoder takes some padded keys and lengths that protobuf's
      // parser refuses, so a refusal on that side is no failure.
      if (theirs->ParseFromString(bytes)) {
        theirs->DiscardUnknownFields();
        EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*ours, *theirs))
            << d->name() << " " << tohex(bytes);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The codec is driven by descriptors alone: a message set built at run time, with a map inside a
// repeated element and packed numbers, follows the same rules.

class DynamicTypes : public ::testing::Test {
 protected:
  // Describes the types in text form and builds them in a pool of their own. Since that is not the
  // generated pool, the codec makes their field tables anew for each walk and looks for map fields
  // without its memo, so these tests run the paths that compiled-in types do not.
  void SetUp() override {
    pb::FileDescriptorProto file;
    ASSERT_TRUE(pb::TextFormat::ParseFromString(R"pb(
      name: "dyn.proto" package: "dyn" syntax: "proto3"
      message_type {
        name: "Inner"
        field { name: "m" number: 1 label: LABEL_REPEATED type: TYPE_MESSAGE
                type_name: ".dyn.Inner.MEntry" }
        field { name: "s" number: 2 label: LABEL_OPTIONAL type: TYPE_STRING }
        nested_type {
          name: "MEntry"
          field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
          field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_STRING }
          options { map_entry: true }
        }
      }
      message_type {
        name: "Outer"
        field { name: "items" number: 1 label: LABEL_REPEATED type: TYPE_MESSAGE
                type_name: ".dyn.Inner" }
        field { name: "one" number: 2 label: LABEL_OPTIONAL type: TYPE_MESSAGE
                type_name: ".dyn.Inner" }
        field { name: "n" number: 3 label: LABEL_OPTIONAL type: TYPE_UINT64 }
        field { name: "fixed" number: 4 label: LABEL_REPEATED type: TYPE_FIXED32 }
      }
    )pb", &file));
    // BuildFile returns null when the description has errors, and the lookup below would then find
    // nothing.
    ASSERT_NE(pool_.BuildFile(file), nullptr);
    // The pool owns the descriptor, so the pointer is good for as long as the fixture lives.
    outer_ = pool_.FindMessageTypeByName("dyn.Outer");
  }
  // Messages made here depend on the factory, so a test must let go of them before the fixture is
  // destroyed; local variables in a test body do.
  std::unique_ptr<pb::Message> fresh() {
    return std::unique_ptr<pb::Message>(factory_.GetPrototype(outer_)->New());
  }

  pb::DescriptorPool pool_;
  // Declared after the pool it refers to, so that it is destroyed before it.
  pb::DynamicMessageFactory factory_{&pool_};
  const pb::Descriptor* outer_ = nullptr;
};

TEST_F(DynamicTypes, NestedMapsAndPackedNumbers) {
  auto m = fresh();
  // `items` holds a map two levels down, so Outer must go through our own encoder although it has
  // no map field itself. `one` checks a singular submessage on the same path.
  ASSERT_TRUE(pb::TextFormat::ParseFromString(
      R"pb(items { m { key: "" value: "" } } one { s: "x" } n: 5 fixed: [ 1, 2 ])pb", m.get()));
  std::string bytes = encode(*m);
  // Read in parts: 0a 02 0a 00 is an item whose map entry is empty, 12 03 12 01 78 is `one` with s
  // set to x, 18 05 is n, and 22 08 starts eight bytes of packed fixed32, two elements of four.
  EXPECT_EQ(tohex(bytes), tohex(unhex("0a 02 0a 00 12 03 12 01 78 18 05 22 08 01 00 00 00 02 00 "
                                      "00 00")));
  EXPECT_EQ(encoded_size(*m), bytes.size());
  auto back = fresh();
  ASSERT_TRUE(decode(bytes, *back).has_value());
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*m, *back));

  struct Case {
    std::string hex, fault;
  };
  // Names appear for the levels the walk had entered. In 0a 01 12 02 61 62 the item is one byte
  // long and its string is read beyond that end, which is noticed after the item's own walk has
  // returned, so Outer.items stands alone. 25 is the key of a single unpacked element, which a
  // packed field accepts too. In 22 05 the second element finds one byte of the four it needs.
  const std::vector<Case> cases = {
      {"0a 03 12 01 ff",
       P + "Inner.s: Outer.items: invalid string value: data is not UTF-8 encoded"},
      {"0a 04 0a 02 0a 01", P + "Inner.m: Outer.items: buffer underflow"},
      {"0a 03 0a 01 00", P + "Inner.m: Outer.items: invalid tag value: 0"},
      {"12 03 0a 01 08",
       P + "Inner.m: Outer.one: invalid wire type: Varint (expected LengthDelimited)"},
      {"0a 01 12 02 61 62", P + "Outer.items: delimited length exceeded"},
      {"22 03 01 00 00", P + "Outer.fixed: buffer underflow"},
      {"20 01", P + "Outer.fixed: invalid wire type: Varint (expected ThirtyTwoBit)"},
      {"25 01 00 00 00", ""},
      {"22 05 01 00 00 00 02", P + "Outer.fixed: buffer underflow"},
      // A packed element that runs past its field's length, while the buffer holds its bytes.
      {"22 03 01 00 00 00", P + "Outer.fixed: delimited length exceeded"},
      {"22 03 01 00 00 00 18 05", P + "Outer.fixed: delimited length exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto d = fresh();
    auto r = decode(unhex(c.hex), *d);
    if (c.fault.empty()) {
      // A case without fault text asks for acceptance; its decoded values are not looked at.
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), c.fault);
    }
  }
}

// ---------------------------------------------------------------------------------------------

TEST(WireUtf8, StrictAndLossy) {
  // Pairs an input with the strict verdict and with its lossy conversion, which leaves valid input
  // unchanged.
  struct Case {
    std::string hex;
    bool valid;
    std::string lossy;
  };
  // The replacement character is ef bf bd. A sequence cut short gives one for the part that was
  // well formed so far, as e2 82 before 41 does. In ed a0 80 the second byte may not follow the
  // first, so all three bytes are replaced singly. The literal before "A" is split because A is a
  // hex digit and would otherwise be read as part of the escape.
  const std::vector<Case> cases = {
      {"", true, ""},
      {"61 62 63 64 65 66 67 68 69", true, "abcdefghi"},
      {"c3 a9", true, "\xc3\xa9"},
      {"f0 9f 98 80", true, "\xf0\x9f\x98\x80"},
      {"ff", false, "\xef\xbf\xbd"},
      {"61 e2 82 41", false, "a\xef\xbf\xbd" "A"},
      {"ed a0 80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"f4 90 80 80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"c3", false, "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(is_valid_utf8(unhex(c.hex)), c.valid);
    EXPECT_EQ(to_lossy_utf8(unhex(c.hex)), c.lossy);
  }
}

TEST(WireVfsMethods, TableOrderAndLookup) {
  auto methods = vfs_methods();
  // Asserted first, because the lines below index up to 27.
  ASSERT_EQ(methods.size(), 28u);
  EXPECT_EQ(methods[0].name, "Call");
  EXPECT_EQ(methods[3].name, "Delete");
  EXPECT_EQ(methods[27].name, "StreamCollectAll");
  // The lookup takes the full request path, with a slash before the service and another before the
  // method.
  const VfsMethod* stat = find_vfs_method("/torvi.grpc.vfs.TorviVFSService/Stat");
  ASSERT_NE(stat, nullptr);
  EXPECT_EQ(stat->request, v::StatRequest::descriptor());
  EXPECT_EQ(stat->response, v::StatResponse::descriptor());
  // Names are matched with their case, and the next line shows that a path with more behind the
  // method is not matched either.
  EXPECT_EQ(find_vfs_method("/torvi.grpc.vfs.TorviVFSService/stat"), nullptr);
  EXPECT_EQ(find_vfs_method("/torvi.grpc.vfs.TorviVFSService/Stat/x"), nullptr);
  // The generated service declares the same methods in the same order.
  const pb::ServiceDescriptor* svc = v::PingRequest::descriptor()->file()->service(0);
  // Asserted before the loop, which uses the same index on both lists.
  ASSERT_EQ(svc->method_count(), 28);
  for (int i = 0; i < 28; ++i) {
    // Names and types are compared at equal positions, so a method that is moved in one list alone
    // fails here even if both hold the same set.
    EXPECT_EQ(svc->method(i)->name(), methods[static_cast<size_t>(i)].name);
    EXPECT_EQ(svc->method(i)->input_type(), methods[static_cast<size_t>(i)].request);
    EXPECT_EQ(svc->method(i)->output_type(), methods[static_cast<size_t>(i)].response);
  }
}

}  // namespace
}  // namespace torvi::wire
