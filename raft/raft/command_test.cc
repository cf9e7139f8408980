/*
 * Pins the command encoding and the text forms of results. One table holds a sample of each
 * variant in tag order with a size worked out by hand, and drives the round trip; fixed byte
 * strings then pin the layout itself, and malformed inputs pin the exact error texts. The
 * remaining tests cover the debug forms and the rule for stream keys.
 */
#include "raft/raft/command.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "raft/raft/error.h"
#include "raft/raft/hex_testutil.h"

namespace torvi::raft {
namespace {

// Copies by the view's length, so zero bytes inside survive when the view was built with an
// explicit length.
ByteString B(std::string_view s) { return ByteString(s.begin(), s.end()); }

// Bytes from hex text; the blanks in the strings below only set the fields apart.
ByteString hex(std::string_view h) { return B(testing::unhex(h)); }

// Sizes as the format defines them, computed apart from the encoder.
struct SizedCommand {
  const char* name;
  Command command;
  // Written as a fixed part plus the lengths of the contents. The fixed part is the 4-byte tag, 8
  // bytes for each length prefix and the widths of the integers: for AcquireLock 4 + 3 * 8 + 4 + 4
  // + 8 = 44.
  std::size_t size;
};

// The order must be the tag order, because the round-trip test compares each tag with its
// position. The samples include awkward values: a zero byte and 0xff in a value, a two-byte
// character ("/é" is 3 bytes), empty texts, and integers at their limits. The first value passes
// its length, 8, since a plain literal would end at its leading zero byte.
std::vector<SizedCommand> every_variant() {
  return {
      {"SetMetadata", Command::SetMetadata{"/a/b", B(std::string_view("\x00\xff value", 8))}, 20 + 4 + 8},
      {"DeleteMetadata", Command::DeleteMetadata{"/é"}, 12 + 3},
      {"AcquireLock", Command::AcquireLock{"/p", "l1", 3, 30, "holder text", 1'700'000'000}, 44 + 2 + 2 + 11},
      {"ReleaseLock", Command::ReleaseLock{"/p", "l1"}, 20 + 2 + 2},
      {"ExtendLock", Command::ExtendLock{"/p", "", 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFFull}, 32 + 2},
      {"PutMetadataIfVersion", Command::PutMetadataIfVersion{"k", {}, 7}, 24 + 1},
      {"IncrementCounter", Command::IncrementCounter{"c", INT64_MIN}, 20 + 1},
      {"ForceReleaseLock", Command::ForceReleaseLock{""}, 12},
      {"AppendStreamEntry", Command::AppendStreamEntry{"/s/", B("payload")}, 20 + 3 + 7},
      {"Noop", Command::Noop{}, 4},
      {"PutControlState", Command::PutControlState{"ns", "key", B("v"), true}, 29 + 2 + 3 + 1},
      {"DeleteControlState", Command::DeleteControlState{"ns", ""}, 20 + 2},
      {"SealStreamSegment", Command::SealStreamSegment{"/s/", 10, 20, "blob", "node-1", 4096}, 52 + 3 + 4 + 6},
      {"TrimStreamSegments",
       Command::TrimStreamSegments{"/s/", 99, {{"b1", "o1"}, {"", "origin"}}},
       28 + 3 + (16 + 2 + 2) + (16 + 0 + 6)},
  };
}

TEST(CommandCodec, EveryVariantRoundTripsAtItsSize) {
  auto cases = every_variant();
  // Fails when a variant was added without a sample here, which would otherwise go untested.
  ASSERT_EQ(cases.size(), Command::kVariantCount);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.command.tag(), i);
    EXPECT_EQ(c.command.name(), c.name);
    ByteString bytes = encode_command(c.command);
    EXPECT_EQ(bytes.size(), c.size);
    EXPECT_EQ(encoded_command_size(c.command), c.size);
    // A larger capacity would mean that the buffer grew during the writes, so the computed size
    // was too small.
    EXPECT_EQ(bytes.capacity(), c.size) << "reserved once at the exact size";
    auto back = decode_command(bytes);
    // Stops here on failure, as the next line dereferences the result.
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, c.command);
    // Bytes after the last field are ignored.
    bytes.insert(bytes.end(), {0x01, 0x02, 0xFF});
    auto padded = decode_command(bytes);
    ASSERT_TRUE(padded.has_value());
    EXPECT_EQ(*padded, c.command);
  }
}

// A round trip still passes when encoder and decoder change in the same way; fixed bytes catch
// that, and with it a break with data already encoded.
TEST(CommandCodec, GoldenBytes) {
  struct Case {
    const char* name;
    Command command;
    const char* hex;
  };
  // In delete_abc, 01000000 is tag 1, 0300000000000000 is the length 3, and 616263 is "abc";
  // integers are little-endian. The trim without pairs still writes its zero count, and the
  // boolean is a single byte.
  const Case cases[] = {
      {"noop", Command::Noop{}, "09000000"},
      {"delete_abc", Command::DeleteMetadata{"abc"}, "01000000 0300000000000000 616263"},
      {"increment_minus_one", Command::IncrementCounter{"k", -1}, "06000000 0100000000000000 6b ffffffffffffffff"},
      {"trim_no_pairs", Command::TrimStreamSegments{"/s/", 5, {}},
       "0d000000 0300000000000000 2f732f 0500000000000000 0000000000000000"},
      {"put_control_bool", Command::PutControlState{"", "", {}, true},
       "0a000000 0000000000000000 0000000000000000 0000000000000000 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_command(c.command), hex(c.hex));
    // Decodes the fixed bytes rather than the encoder's output, so each direction is checked on
    // its own.
    auto back = decode_command(hex(c.hex));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.command);
  }
}

// Each input breaks off or goes wrong at one chosen point, and the full error text is compared, so
// rewording a message fails here.
TEST(CommandCodec, DecodeFailuresCarryTheirTexts) {
  const std::string eof = "io error: unexpected end of file";
  // The value claims 2^40 bytes while two follow; this must come back as an error.
  ByteString huge_bytes = hex("00000000 0100000000000000 61 0000000000010000 0102");  // value length 2^40
  struct Case {
    const char* name;
    ByteString bytes;
    std::string text;
  };
  // A text whose length runs past the input gives "io error: " with nothing after it, while a byte
  // value in the same state gives the end-of-file text. UTF-8 positions count from the start of
  // the text, not of the command: in text_ff the bad byte is at index 1, after the 12 bytes of tag
  // and length.
  const Case cases[] = {
      {"empty", {}, eof},
      {"three_bytes", hex("090000"), eof},
      {"variant_14", hex("0e000000"), "invalid value: integer `14`, expected variant index 0 <= i < 14"},
      {"variant_max", hex("ffffffff"), "invalid value: integer `4294967295`, expected variant index 0 <= i < 14"},
      {"bool_two", hex("0a000000 0000000000000000 0000000000000000 0000000000000000 02"),
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"bool_missing", hex("0a000000 0000000000000000 0000000000000000 0000000000000000"), eof},
      {"text_length_past_end", hex("01000000 0500000000000000 6162"), "io error: "},
      {"text_length_short", hex("01000000 05000000"), eof},
      {"bytes_length_2_pow_40", huge_bytes, eof},
      {"u32_short", hex("05000000 0000000000000000 0000000000000000 0100"), eof},
      {"i64_short", hex("06000000 0000000000000000 ffffffff"), eof},
      {"text_ff", hex("01000000 0200000000000000 61ff"),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"text_three_then_ascii", hex("01000000 0400000000000000 f0908041"),
       "string is not valid utf8: invalid utf-8 sequence of 3 bytes from index 0"},
      {"text_truncated_sequence", hex("01000000 0400000000000000 6162e282"),
       "string is not valid utf8: incomplete utf-8 byte sequence from index 2"},
      {"trim_up_to_without_count", hex("0d000000 0000000000000000 0500000000000000"), eof},
      {"trim_count_beyond_input", hex("0d000000 0000000000000000 0000000000000000 ffffffffffffffff"), eof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_command(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.text);
    // Converting to a RaftError only puts a prefix before the decoder's text.
    EXPECT_EQ(RaftError::from(r.error()).to_string(), "serialization error: " + c.text);
  }
}

TEST(CommandResult, DebugForms) {
  // The holder text contains quotes, to show that they come out escaped.
  contracts::LockAcquireResult lock{true, 1, 2, {{"l1", "h \"x\"", 5, 35}}};
  struct Case {
    CommandResult result;
    const char* text;
  };
  const Case cases[] = {
      {CommandResult::Success{}, "Success"},
      {CommandResult::Value{B("ab")}, "Value([97, 98])"},
      {CommandResult::LockResult{lock},
       "LockResult(LockAcquireResult { acquired: true, current_holders: 1, max_holders: 2, holders: "
       "[HolderInfo { lock_id: \"l1\", holder_info: \"h \\\"x\\\"\", acquired_at: 5, expires_at: 35 }] })"},
      {CommandResult::CasResult{false, 3}, "CasResult { success: false, current_version: 3 }"},
      {CommandResult::Error{"lock not held"}, "Error(\"lock not held\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result.debug_string(), c.text);
}

TEST(CommandCodec, StreamKeysBeginAndEndWithASlash) {
  struct Case {
    const char* stream;
    bool ok;
  };
  // "/s" and "s/" each lack one of the two slashes; "/" satisfies both with one character.
  const Case cases[] = {
      {"/__wal_stream__/a/b/", true}, {"/s/", true}, {"/", true},   {"", false},
      {"s", false},                   {"s1", false}, {"/s", false}, {"s/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_stream_key(c.stream), c.ok) << c.stream;
}

}  // namespace
}  // namespace torvi::raft
