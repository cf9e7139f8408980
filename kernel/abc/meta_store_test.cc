/*
 * Pins the stored and exchanged forms of a metadata row, the rewriting of content ids, and store
 * operations such as paging, conditional writes and renames, run on a MemoryMetaStore. The binary
 * tests rest on one sample row and its literal bytes, which they cut or damage at fixed offsets,
 * so a change of layout means working out those offsets again. The JSON tests reuse the sample row
 * and then feed the reader values of wrong type or range. The store tests share a fixture whose
 * store starts anew for each test, so none depends on rows left by another.
 */
#include "kernel/abc/meta_store.h"

#include <gtest/gtest.h>

#include "kernel/core/memory_meta_store.h"

namespace torvi::kernel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Must stay in step with kGolden and with the JSON text expected below. It mixes present and
// absent optionals so that both forms of the presence byte occur in the stored bytes.
FileMetadata golden_row() {
  FileMetadata m;
  m.path = "/a";
  m.size = 5;
  m.content_id = "a";
  m.version = 2;
  m.entry_type = DT_REG;
  m.created_at_ms = 1;
  m.last_writer_address = "n";
  m.gen = 7;
  return m;
}

// The stored form of golden_row(), byte for byte.
const Bytes kGolden = {
    0x04,                                            // tag
    0x02, 0, 0, 0, '/', 'a',                         // path
    0x05, 0, 0, 0, 0, 0, 0, 0,                       // size
    0x01, 0x01, 0, 0, 0, 'a',                        // content_id
    0x02, 0, 0, 0,                                   // version
    0x00,                                            // entry_type
    0x00,                                            // zone_id
    0x00,                                            // mime_type
    0x01, 0x01, 0, 0, 0, 0, 0, 0, 0,                 // created_at_ms
    0x00,                                            // modified_at_ms
    0x01, 0x01, 0, 0, 0, 'n',                        // last_writer_address
    0x00,                                            // target_zone_id
    0x00,                                            // link_target
    0x07, 0, 0, 0, 0, 0, 0, 0,                       // gen
    0x00,                                            // owner_id
};

// Comparing with literal bytes catches a change made alike in encoder and decoder, which a round
// trip alone would let through.
TEST(FileMetadataBinary, GoldenBytes) {
  EXPECT_EQ(encode_file_metadata(golden_row()), kGolden);
  auto back = decode_file_metadata(kGolden);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, golden_row());
}

// Sets every optional and uses the ends of the integer ranges, a negative time and a path outside
// ASCII. The empty content_id must come back as present and empty, not as absent.
TEST(FileMetadataBinary, FullRowRoundTrips) {
  FileMetadata m;
  m.path = "/z/ü/x";
  m.size = ~0ull;
  m.content_id = "";
  m.version = 0xffffffffu;
  m.entry_type = DT_LINK;
  m.zone_id = "z1";
  m.mime_type = "text/plain";
  m.created_at_ms = -5;
  m.modified_at_ms = INT64_MAX;
  m.last_writer_address = "h:1";
  m.target_zone_id = "t";
  m.link_target = "/elsewhere";
  m.gen = 99;
  m.owner_id = "o";
  auto bytes = encode_file_metadata(m);
  EXPECT_EQ(bytes[0], 4);
  auto back = decode_file_metadata(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, m);
}

// What a record cut after `len` bytes reads as: the error text, or success.
struct Cut {
  // Number of bytes kept, so the first missing byte has this index: a cut at 21 keeps content_id
  // whole and lacks all of version.
  std::size_t len;
  std::uint8_t tag;
  const char* error;  // nullptr: decodes
};

TEST(FileMetadataBinary, TruncationTable) {
  // Fields of kGolden start at these offsets: path 1, size 7, content_id 15, version 21,
  // entry_type 25, zone_id 26, mime_type 27, created_at_ms 28, modified_at_ms 37,
  // last_writer_address 38, target_zone_id 44, link_target 45, gen 46, owner_id 54. A cut at 29
  // keeps the presence byte of created_at_ms but none of its eight value bytes, hence the i64
  // error, while a cut at 28 loses that byte too and the time reads as absent.
  const Cut cuts[] = {
      {0, 4, "empty record"},
      {1, 4, "truncated string length"},
      {4, 4, "truncated string length"},
      {5, 4, "truncated string data"},
      {7, 4, "truncated size"},
      {14, 4, "truncated size"},
      {15, 4, "truncated optional flag"},  // content_id's presence byte
      {16, 4, "truncated string length"},
      {20, 4, "truncated string data"},
      {21, 4, "truncated version"},
      {25, 4, "truncated entry_type"},
      {26, 4, "truncated optional flag"},  // zone_id
      {27, 4, "truncated optional flag"},  // mime_type
      {28, 4, "truncated gen"},            // times read as absent, the tolerant strings too
      {29, 4, "truncated i64"},
      {37, 4, "truncated gen"},
      {40, 4, "truncated gen"},
      {46, 4, "truncated gen"},
      {53, 4, "truncated gen"},
      {54, 4, nullptr},                    // owner_id absent
      {28, 3, nullptr},
      {38, 3, nullptr},
      {40, 3, nullptr},                    // damaged last_writer_address reads as absent
      {46, 3, nullptr},                    // ends after link_target: gen 0
  };
  for (const auto& c : cuts) {
    Bytes b(kGolden.begin(), kGolden.begin() + static_cast<std::ptrdiff_t>(c.len));
    // The same bytes serve both tags, since only the first byte is changed; the cut of length 0
    // has no byte to change.
    if (!b.empty()) b[0] = c.tag;
    auto r = decode_file_metadata(b);
    SCOPED_TRACE("len " + std::to_string(c.len) + " tag " + std::to_string(c.tag));
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), MetaStoreError::Kind::IOError);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(r->path, "/a");
      EXPECT_FALSE(r->owner_id.has_value());
      if (c.tag == 3) {
        EXPECT_EQ(r->gen, 0u);
      }
      // last_writer_address fills bytes 38 to 43, so it is whole from length 44 on. Of the cuts
      // that decode, 46 and 54 have it, while 28, 38 and 40 do not.
      EXPECT_EQ(r->last_writer_address.has_value(), c.len >= 44);
    }
  }
}

TEST(FileMetadataBinary, Tag3WithoutGenReadsGenZero) {
  // 46 is where gen starts, so the record ends right after the presence byte of link_target.
  Bytes b(kGolden.begin(), kGolden.begin() + 46);
  b[0] = 3;
  auto r = decode_file_metadata(b);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->gen, 0u);
  EXPECT_EQ(r->last_writer_address, "n");
  EXPECT_EQ(r->created_at_ms, 1);
}

TEST(FileMetadataBinary, DamagedTolerantStringShiftsTheRest) {
  // A bad byte inside last_writer_address: the field reads as absent and decoding goes on from
  // the bad byte itself, which then reads as a present target_zone_id whose length runs past
  // the end, and so on until gen no longer fits.
  Bytes b = kGolden;
  // Byte 43 is the only text byte of last_writer_address, and 0xFF occurs nowhere in valid UTF-8.
  // Read as the presence byte of target_zone_id, it makes the next four bytes, 0 0 7 0, a
  // little-endian length of 458752.
  b[43] = 0xFF;
  auto r = decode_file_metadata(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "truncated gen");
  // The same damage in a tag-3 record (no gen) decodes, with the three strings absent.
  b.resize(46);
  // With 46 bytes left, only two follow the bad one, too few for a string length.
  b[0] = 3;
  auto r3 = decode_file_metadata(b);
  ASSERT_TRUE(r3.has_value());
  EXPECT_FALSE(r3->last_writer_address.has_value());
  EXPECT_FALSE(r3->target_zone_id.has_value());
}

TEST(FileMetadataBinary, RefusedInputs) {
  // The indexes in the UTF-8 errors count from the start of the string, not of the record. 0xC3
  // opens a two-byte sequence that the string ends too early; 0x80 can't open one; after 0xE2 0x82
  // the 'x' is no continuation byte, so two bytes are reported as invalid.
  struct Case {
    Bytes bytes;
    std::string error;
  } cases[] = {
      {{5}, "unsupported FileMetadata serialization tag 5; expected 3 or 4"},
      {{4}, "truncated string length"},
      {{4, 1, 0, 0, 0, 0xC3}, "invalid utf8: incomplete utf-8 byte sequence from index 0"},
      {{4, 2, 0, 0, 0, 'x', 0x80}, "invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {{4, 3, 0, 0, 0, 0xE2, 0x82, 'x'},
       "invalid utf8: invalid utf-8 sequence of 2 bytes from index 0"},
  };
  for (const auto& c : cases) {
    auto r = decode_file_metadata(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// Compares the whole text, so key order, spacing and the nulls for absent fields are all fixed by
// it.
TEST(FileMetadataJson, WritesFourteenSortedKeys) {
  EXPECT_EQ(file_metadata_to_json(golden_row()),
            R"({"content_id":"a","created_at_ms":1,"entry_type":0,"gen":7,)"
            R"("last_writer_address":"n","link_target":null,"mime_type":null,)"
            R"("modified_at_ms":null,"owner_id":null,"path":"/a","size":5,)"
            R"("target_zone_id":null,"version":2,"zone_id":null})");
  auto back = file_metadata_from_json(file_metadata_to_json(golden_row()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, golden_row());
}

TEST(FileMetadataJson, LenientReader) {
  // 257 keeps its low eight bits and becomes 1. The negative version reads as 0, which is the
  // default, so `want` need not set it.
  auto r = file_metadata_from_json(R"({"path":"/a","entry_type":257,"version":-1})");
  ASSERT_TRUE(r.has_value());
  FileMetadata want;
  want.path = "/a";
  want.entry_type = 1;
  EXPECT_EQ(*r, want);

  // Each value here is of the wrong type or near a limit, except mime_type: created_at_ms is above
  // the int64 maximum and reads as absent, version is 2^32 + 2 and keeps 2, and the unknown key is
  // ignored.
  auto odd = file_metadata_from_json(
      R"({"path":3,"size":1.5,"created_at_ms":18446744073709551615,"modified_at_ms":-3,)"
      R"("zone_id":7,"mime_type":"m","version":4294967298,"extra":true})");
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->path, "");
  EXPECT_EQ(odd->size, 0u);
  EXPECT_FALSE(odd->created_at_ms.has_value());
  EXPECT_EQ(odd->modified_at_ms, -3);
  EXPECT_FALSE(odd->zone_id.has_value());
  EXPECT_EQ(odd->mime_type, "m");
  EXPECT_EQ(odd->version, 2u);

  // These are valid JSON but not objects. The lone brace after the loop is not JSON at all, and
  // for it only the failure is checked, not the text.
  for (const char* bad : {"[]", "3", "\"x\"", "null"}) {
    auto e = file_metadata_from_json(bad);
    ASSERT_FALSE(e.has_value()) << bad;
    EXPECT_EQ(e.error().message(), "expected JSON object");
  }
  EXPECT_FALSE(file_metadata_from_json("{").has_value());
}

// An id that ends the old path leaves the mount part in front of it: /m/a/b.txt without a/b.txt is
// /m/, and /m/c/d.txt then gives c/d.txt. The id stays as it was when the new path lies outside
// that part, as /n/c.txt does, or when it does not end the old path, as etag-1 does not.
TEST(PasUpdateContentId, Table) {
  struct Case {
    std::optional<std::string> content_id;
    std::string from, to;
    std::optional<std::string> want;
  } cases[] = {
      {"a/b.txt", "/m/a/b.txt", "/m/c/d.txt", "c/d.txt"},
      {"a/b.txt", "/m/a/b.txt", "/n/c.txt", "a/b.txt"},
      {"a/b.txt", "/data/a/b.txt", "/data/c.txt", "c.txt"},
      {"x", "x", "y", "y"},
      {"etag-1", "/m/a", "/m/b", "etag-1"},
      {std::nullopt, "/m/a", "/m/b", std::nullopt},
  };
  for (const auto& c : cases) {
    FileMetadata row;
    row.content_id = c.content_id;
    pas_update_content_id(row, c.from, c.to);
    EXPECT_EQ(row.content_id, c.want) << c.from << " -> " << c.to;
  }
}

class DefaultsTest : public ::testing::Test {
 protected:
  // A failed ASSERT in here leaves only this helper, and the test that called it runs on.
  void add(const std::string& path, std::uint32_t version = 1) {
    FileMetadata m;
    m.path = path;
    m.version = version;
    ASSERT_TRUE(store.put(path, m).has_value());
  }
  std::vector<std::string> paths(const std::vector<FileMetadata>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.path);
    return out;
  }
  MemoryMetaStore store;
};

TEST_F(DefaultsTest, ListPaginatedPages) {
  for (const char* p : {"/d/1", "/d/2", "/d/3", "/d/4", "/d/5"}) add(p);
  auto first = store.list_paginated("/d/", true, 2, std::nullopt);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(paths(first->items), (std::vector<std::string>{"/d/1", "/d/2"}));
  // The cursor is the offset of the next row as decimal text, and total_count covers all matching
  // rows rather than this page.
  EXPECT_EQ(first->next_cursor, "2");
  EXPECT_TRUE(first->has_more);
  EXPECT_EQ(first->total_count, 5u);

  auto last = store.list_paginated("/d/", true, 2, "4");
  EXPECT_EQ(paths(last->items), (std::vector<std::string>{"/d/5"}));
  EXPECT_FALSE(last->next_cursor.has_value());
  EXPECT_FALSE(last->has_more);

  // An offset past the end gives an empty page, not an error.
  EXPECT_TRUE(store.list_paginated("/d/", true, 2, "9")->items.empty());
  // A cursor that is no usable number, one too large for 64 bits included, starts again from the
  // first row. A leading plus with digits is accepted, as the +3 case below shows.
  for (const char* c : {"abc", "+", "-", "-1", "", "99999999999999999999999"}) {
    EXPECT_EQ(paths(store.list_paginated("/d/", true, 2, c)->items),
              (std::vector<std::string>{"/d/1", "/d/2"}))
        << c;
  }
  EXPECT_EQ(paths(store.list_paginated("/d/", true, 2, "+3")->items),
            (std::vector<std::string>{"/d/4", "/d/5"}));
  // An offset near the top of the range does not wrap around.
  auto far = store.list_paginated("/d/", true, ~0ull, "18446744073709551615");
  // Limit and offset are both 2^64 - 1 here; their plain 64-bit sum would be 2^64 - 2, an end that
  // lies before the start.
  EXPECT_TRUE(far->items.empty());
  EXPECT_FALSE(far->has_more);
}

TEST_F(DefaultsTest, ListPaginatedAlwaysAdvances) {
  for (const char* p : {"/d/1", "/d/2", "/d/3"}) add(p);
  // Limit 0 reads as "no limit": a caller that follows next_cursor cannot spin in place.
  auto all = store.list_paginated("/d", true, 0, std::nullopt);
  EXPECT_EQ(all->items.size(), 3u);
  EXPECT_FALSE(all->has_more);
  // Following the cursor with limit 1 visits every row exactly once.
  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  // The bound makes a cursor that stands still fail the comparison below instead of looping for
  // ever; three pages are enough for three rows.
  for (int i = 0; i < 10; ++i) {
    auto page = store.list_paginated("/d", true, 1, cursor);
    for (auto& r : page->items) seen.push_back(r.path);
    if (!page->has_more) break;
    cursor = page->next_cursor;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"/d/1", "/d/2", "/d/3"}));
}

TEST_F(DefaultsTest, ListPaginatedDirectChildrenOnly) {
  // /a/b/c is too deep for a direct child, /a/d/ counts as one despite its trailing slash, /ab
  // only shares letters with /a, and /a itself is not among its own children.
  for (const char* p : {"/a/b", "/a/b/c", "/a/d/", "/ab", "/ab/x", "/a"}) add(p);
  auto direct = store.list_paginated("/a/", false, 10, std::nullopt);
  EXPECT_EQ(paths(direct->items), (std::vector<std::string>{"/a/b", "/a/d/"}));
  EXPECT_EQ(direct->total_count, 2u);
  // Without a trailing slash the prefix still names the directory, not its siblings.
  auto deep = store.list_paginated("/a", true, 10, std::nullopt);
  EXPECT_EQ(paths(deep->items), (std::vector<std::string>{"/a/b", "/a/b/c", "/a/d/"}));
  auto root = store.list_paginated("/", false, 10, std::nullopt);
  EXPECT_EQ(paths(root->items), (std::vector<std::string>{"/a", "/ab"}));
}

TEST_F(DefaultsTest, ImplicitDirectory) {
  // /ab begins with the same letters but is not below /a, so it does not make /a a directory.
  add("/ab");
  EXPECT_FALSE(*store.is_implicit_directory("/a"));
  add("/a/x");
  EXPECT_TRUE(*store.is_implicit_directory("/a"));
  EXPECT_TRUE(*store.is_implicit_directory("/a///"));
  EXPECT_TRUE(*store.is_implicit_directory("/"));
}

TEST_F(DefaultsTest, PutIfVersion) {
  FileMetadata m;
  m.path = "/v";
  m.version = 3;
  // Expecting version 0 lets the write create a row that does not exist. The stored version is the
  // row's own 3, not one counted up from the expected value.
  auto r = store.put_if_version(m, 0);
  EXPECT_EQ(*r, std::pair(3u, true));
  m.version = 4;
  // On a mismatch nothing is written, and the answer carries the stored version 3, from which the
  // caller can try again.
  EXPECT_EQ(*store.put_if_version(m, 2), std::pair(3u, false));
  EXPECT_EQ((*store.get("/v"))->version, 3u);
  EXPECT_EQ(*store.put_if_version(m, 3), std::pair(4u, true));
}

TEST_F(DefaultsTest, RenamePathMovesSubtreeAndContentIds) {
  for (const char* p : {"/m/a", "/m/a/x", "/m/a/y/z", "/m/ab"}) {
    FileMetadata row;
    row.path = p;
    // Dropping the three characters of "/m/" gives the id a mount at /m would hold: /m/a/y/z has
    // a/y/z.
    row.content_id = std::string(p).substr(3);
    ASSERT_TRUE(store.put(p, row).has_value());
  }
  ASSERT_TRUE(store.rename_path("/m/a", "/m/b", true).has_value());
  auto rows = *store.list("/m/");
  // /m/ab keeps its name and its id, because the rename takes /m/a and what lies below it, not
  // every path that starts with those letters.
  EXPECT_EQ(paths(rows), (std::vector<std::string>{"/m/ab", "/m/b", "/m/b/x", "/m/b/y/z"}));
  EXPECT_EQ((*store.get("/m/b/y/z"))->content_id, "b/y/z");
  EXPECT_EQ((*store.get("/m/ab"))->content_id, "ab");
  // Renaming a path to itself must succeed.
  ASSERT_TRUE(store.rename_path("/m/b", "/m/b", true).has_value());
}

TEST_F(DefaultsTest, RenamePathToParentKeepsEveryRowAndRefusesOwnSubtree) {
  for (const char* p : {"/a/b", "/a/b/b/x", "/a/b/x"}) {
    FileMetadata row;
    row.path = p;
    // The id records where each row began. The rename runs without updating ids, so the checks
    // below can tell which row landed on which path.
    row.content_id = std::string(p);
    ASSERT_TRUE(store.put(p, row).has_value());
  }
  // /a/b/b/x lands on /a/b/x, which itself still has to move to /a/x: neither row may be lost.
  ASSERT_TRUE(store.rename_path("/a/b", "/a", false).has_value());
  auto rows = *store.list("/");
  EXPECT_EQ(paths(rows), (std::vector<std::string>{"/a", "/a/b/x", "/a/x"}));
  EXPECT_EQ((*store.get("/a/b/x"))->content_id, "/a/b/b/x");
  EXPECT_EQ((*store.get("/a/x"))->content_id, "/a/b/x");

  struct Case {
    const char* from;
    const char* to;
  };
  // Source and target are compared as directories: the trailing slash in /a/ must not hide that
  // /a/z lies below it.
  for (const Case& c : std::vector<Case>{{"/a", "/a/sub"}, {"/a", "/a/x/y"}, {"/a/", "/a/z"}}) {
    // Taken before the call to show that a refused rename leaves the set of paths as it was.
    auto before = *store.list("/");
    auto r = store.rename_path(c.from, c.to, false);
    ASSERT_FALSE(r.has_value()) << c.from << " -> " << c.to;
    EXPECT_NE(r.error().to_string().find("into its own subtree"), std::string::npos);
    EXPECT_EQ(paths(*store.list("/")), paths(before));
  }
}

TEST_F(DefaultsTest, BatchesAndStreamDefaults) {
  add("/x");
  std::vector<std::string> ps{"/x", "/nope"};
  // The answer has one slot per requested path in the same order, empty where there is no row.
  auto got = *store.get_batch(ps);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].has_value());
  EXPECT_FALSE(got[1].has_value());
  // Counts rows that were really removed: /nope is no error and adds nothing.
  EXPECT_EQ(*store.delete_batch(ps), 1u);
  // Without stream support the tail reads as 0, while an append must fail, since its entry would
  // otherwise be lost silently.
  EXPECT_EQ(*store.stream_tail("/s/"), 0u);
  auto append = store.append_stream_entry("/s/", {});
  ASSERT_FALSE(append.has_value());
  EXPECT_EQ(append.error().to_string(),
            "IOError(\"append_stream_entry: not supported by this metastore (use a distributed "
            "impl, e.g. ZoneMetaStore)\")");
}

}  // namespace
}  // namespace torvi::kernel
