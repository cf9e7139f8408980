/*
 * Pins down page formats byte by byte: pages are built through the builders or written by hand,
 * then exact bytes, split points and refusals are compared with values worked out in advance.
 * Tests that allocate pages share a fixture holding a page store over a crash-test backend, while
 * the damage tests overwrite single offsets in plain 4096-byte vectors and need no store. Edits in
 * place are judged against a fresh build of the same entries. The last two tests leave pages aside
 * and check the stored table definition and the key orders.
 */
#include "vesk/tree_store/btree_base.h"

#include <gtest/gtest.h>

#include "vesk/crash_backend_testutil.h"
#include "vesk/tree_store/table_tree.h"

namespace torvi::vesk {
namespace {

using testing::CrashBackend;
using testing::CrashState;

// The result borrows the string's bytes. Literals live for the whole program, but a std::string
// passed here must outlive whatever keeps the view, such as a LeafBuilder.
Bytes as_bytes_view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The fixture and the backend hold the same CrashState, which must be filled with zeros to the
// layout's full length before the store is built on top of it.
struct PagesFixture : ::testing::Test {
  std::shared_ptr<CrashState> state = std::make_shared<CrashState>();
  std::shared_ptr<TransactionalMemory> mem;
  PageTracker tracker;
  PagesFixture() {
    FileLayout layout = FileLayout::for_usable_bytes(64 * 4096, 1u << 20, 0, 4096);
    state->current.assign(layout.len(), 0);
    auto cache = std::make_unique<PagedCachedFile>(std::make_unique<CrashBackend>(state), 4096, 1 << 22);
    mem = std::make_shared<TransactionalMemory>(std::move(cache), FileHeader::new_for(layout), false);
  }
};

TEST_F(PagesFixture, LeafSplitPoints) {
  TreeTypes t{std::nullopt, std::nullopt, KeyOrder::Lexicographic};
  struct Case {
    std::vector<std::size_t> sizes;  // key is 1 byte, value the rest
    std::size_t left;
  };
  // In the first case 30 bytes go left and the 1000-byte entry goes right alone; in the second the
  // 600-byte entry stands alone on the left. In the third each entry is larger than a 4096-byte
  // page, and the split still leaves one on each side.
  for (const auto& c : std::vector<Case>{{{10, 10, 10, 1000}, 3}, {{600, 10, 10, 10}, 1}, {{5000, 5000}, 1}}) {
    // Filled completely before the first push, because the builder keeps views: a vector that grew
    // later could move its strings and leave those views dangling.
    std::vector<std::string> values;
    for (auto s : c.sizes) values.emplace_back(s - 1, 'v');
    LeafBuilder b(*mem, tracker, t, c.sizes.size());
    std::vector<std::string> keys = {"a", "b", "c", "d"};
    for (std::size_t i = 0; i < c.sizes.size(); ++i) b.push(as_bytes_view(keys[i]), as_bytes_view(values[i]));
    auto split = b.build_split();
    ASSERT_TRUE(split);
    EXPECT_EQ(split->left_count, c.left);
    // The separator is the last key of the left page, which suits a lookup that takes the first
    // separator not less than the key.
    EXPECT_EQ(std::string(split->separator.begin(), split->separator.end()), keys[c.left - 1]);
  }
}

TEST_F(PagesFixture, FixedWidthLayoutAndChecksumRange) {
  // With both widths fixed the page has no end arrays, so keys start right after the 4-byte
  // header.
  TreeTypes t{std::uint32_t{2}, std::uint32_t{3}, KeyOrder::Lexicographic};
  LeafBuilder b(*mem, tracker, t, 2);
  b.push(as_bytes_view("k1"), as_bytes_view("AAA"));
  b.push(as_bytes_view("k2"), as_bytes_view("BBB"));
  auto page = b.build();
  ASSERT_TRUE(page);
  Bytes bytes = page->bytes();
  EXPECT_EQ(bytes[0], LEAF);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + 4), 4), "k1k2");  // 4 + i * w
  // Two keys of 2 bytes end at 4 + 2 * 2 = 8, where the values start; two values of 3 bytes then
  // bring the used length to 14.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + 8), 6), "AAABBB");
  auto c1 = leaf_page_checksum(bytes, t, page->number);
  ASSERT_TRUE(c1);
  page->mem()[100] ^= 1;  // after the used length: not covered
  EXPECT_EQ(*leaf_page_checksum(page->bytes(), t, page->number), *c1);
  page->mem()[1] ^= 1;  // reserved byte inside the range: covered
  EXPECT_NE(*leaf_page_checksum(page->bytes(), t, page->number), *c1);
}

TEST_F(PagesFixture, InPlaceEditsEqualRebuilds) {
  TreeTypes t{std::nullopt, std::nullopt, KeyOrder::Lexicographic};
  auto build = [&](std::vector<std::pair<std::string, std::string>> entries) {
    LeafBuilder b(*mem, tracker, t, entries.size());
    for (auto& [k, v] : entries) b.push(as_bytes_view(k), as_bytes_view(v));
    auto p = b.build();
    // Just the used bytes are returned, so the comparison below does not depend on what follows
    // them in the page.
    auto used = static_cast<long>(LeafAccessor::open(p->bytes(), t)->total_length());
    return std::vector<std::uint8_t>(p->bytes().begin(), p->bytes().begin() + used);
  };
  auto page = mem->allocate(4096, tracker);
  ASSERT_TRUE(page);
  std::vector<Entry> start = {{as_bytes_view("b"), as_bytes_view("2")}, {as_bytes_view("d"), as_bytes_view("4")}};
  write_leaf(page->mem(), t, start, 0, 2);
  // The list goes from b, d to a, b, d, then a, b, d, e; index 2 is then d, which becomes "four",
  // and removing index 1 drops b. Each index refers to the list as the previous edit left it.
  LeafMutator m(page->mem(), t);
  ASSERT_TRUE(m.insert(0, as_bytes_view("a"), as_bytes_view("1")));
  ASSERT_TRUE(m.insert(3, as_bytes_view("e"), as_bytes_view("55")));
  ASSERT_TRUE(m.replace(2, as_bytes_view("four")));
  ASSERT_TRUE(m.remove(1));
  auto expect = build({{"a", "1"}, {"d", "four"}, {"e", "55"}});
  EXPECT_TRUE(std::equal(expect.begin(), expect.end(), page->bytes().begin()));
}

// A page whose offset table was damaged must be refused as a whole when opened: a lookup must
// never slice bytes outside the page or between offsets that run backwards.
TEST(PageAccessors, DamagedOffsetsAreRefused) {
  TreeTypes t{std::nullopt, std::nullopt, KeyOrder::Lexicographic};
  std::vector<std::uint8_t> leaf(4096, 0);
  std::vector<Entry> entries = {{as_bytes_view("aa"), as_bytes_view("1")},
                                {as_bytes_view("bbb"), as_bytes_view("22")},
                                {as_bytes_view("c"), as_bytes_view("333")}};
  // This writes key ends 30, 33, 34 and value ends 35, 37, 40, the numbers the cases below are
  // chosen around.
  write_leaf(leaf, t, entries, 0, entries.size());
  ASSERT_TRUE(LeafAccessor::open(leaf, t));
  // Leaf layout: 4-byte header, 3 key ends at 4.., 3 value ends at 16.., keys from 28.
  struct Case {
    const char* what;
    std::size_t at;  // offset of the u32 to overwrite
    std::uint32_t value;
    bool ok;
  };
  // Each value sits just past a limit or exactly on it: 27 is below the key start 28, 29 is below
  // the previous end 30, and 33 is below the last key end 34. Equal ends are legal and mean an
  // empty item, as with 37 after 37.
  const std::vector<Case> leaf_cases = {
      {"first key end before the data starts", 4, 27, false},
      {"key ends running backwards", 8, 29, false},
      {"last key end beyond the page", 12, 5000, false},
      {"first value end before the keys end", 16, 33, false},
      {"value ends running backwards", 20, 33, false},
      {"last value end beyond the page", 24, 4097, false},
      {"last value end at the page end", 24, 4096, true},
      {"an empty last value", 24, 37, true},
  };
  for (const auto& c : leaf_cases) {
    // Each case damages a fresh copy, so a refusal can come from that one offset alone.
    std::vector<std::uint8_t> page = leaf;
    store_u32(page.data() + c.at, c.value);
    EXPECT_EQ(LeafAccessor::open(page, t).has_value(), c.ok) << c.what;
  }

  // Branch layout with 2 keys: 32-byte header, 2 x 24 bytes of children, 2 key ends at 80..
  std::vector<std::uint8_t> branch(4096, 0);
  branch[0] = BRANCH;
  store_u16(branch.data() + 2, 2);
  // The two key ends fill bytes 80 to 87, so keys start at 88: ends 90 and 95 give keys of 2 and 5
  // bytes.
  store_u32(branch.data() + 80, 90);
  store_u32(branch.data() + 84, 95);
  ASSERT_TRUE(BranchAccessor::open(branch, t));
  const std::vector<Case> branch_cases = {
      {"first key end before the keys start", 80, 87, false},
      {"key ends running backwards", 84, 89, false},
      {"last key end beyond the page", 84, 4100, false},
      {"an empty last key", 84, 90, true},
  };
  for (const auto& c : branch_cases) {
    std::vector<std::uint8_t> page = branch;
    store_u32(page.data() + c.at, c.value);
    EXPECT_EQ(BranchAccessor::open(page, t).has_value(), c.ok) << c.what;
  }
}

TEST(TableDefinition, EncodingAndDamage) {
  auto d = InternalTableDefinition::for_types(str_key(), bytes_value());
  auto bytes = d.as_bytes();
  ASSERT_EQ(bytes.size(), 75u);
  EXPECT_EQ(bytes[0], 3);
  // Three 32-bit numbers with the low byte first: 1, 1 and 5. The last is the length of the key
  // type, whose bytes start at 64.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 52, bytes.begin() + 64),
            (std::vector<std::uint8_t>{1, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0}));
  EXPECT_EQ(bytes[64], 1);
  auto back = InternalTableDefinition::from_bytes(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->key_type, str_key().name);
  // Setting a root and a length must not change the record's size.
  d.root = BtreeHeader{PageNumber{1, 2, 0}, Checksum{3, 4}, 5};
  d.length = 5;
  EXPECT_EQ(d.as_bytes().size(), bytes.size());
  // All three cuts end before byte 64, where the key type starts.
  for (std::size_t cut : {0u, 10u, 63u}) EXPECT_FALSE(InternalTableDefinition::from_bytes(Bytes(bytes.data(), cut)));
  auto lying = bytes;
  lying[60] = 0xFF;  // key type length beyond the record
  EXPECT_FALSE(InternalTableDefinition::from_bytes(lying));
  auto old_kind = bytes;
  old_kind[0] = 1;
  EXPECT_FALSE(InternalTableDefinition::from_bytes(old_kind));
  auto mm = *InternalTableDefinition::from_bytes(bytes);
  mm.kind = TableKind::Multimap;
  EXPECT_EQ(mm.check_match_untyped(TableKind::Normal, "t").error().to_string(), "t is a multimap table");
  auto aligned = *InternalTableDefinition::from_bytes(bytes);
  aligned.key_alignment = 2;
  EXPECT_EQ(aligned.check_match_untyped(TableKind::Normal, "t").error().to_string(),
            "Current definition of &str does not match stored definition (width=None, alignment=2)");
}

TEST(KeyOrder, EngineKeys) {
  // Builds a 5-byte key: the tag 3, then the region number as a u32.
  auto region = [](std::uint32_t r) {
    std::vector<std::uint8_t> k(5);
    k[0] = 3;
    store_u32(k.data() + 1, r);
    return k;
  };
  // Regions compare as numbers. With the low byte stored first, a plain byte comparison would put
  // 256 before 1.
  EXPECT_LT(compare_keys(KeyOrder::AllocatorStateKey, region(1), region(256)), 0);
  EXPECT_LT(compare_keys(KeyOrder::AllocatorStateKey, region(9), std::vector<std::uint8_t>{4, 0, 0, 0, 0}), 0);
  // Different bytes can compare equal in this order: a key tagged 0 and one tagged 2 give 0 here.
  EXPECT_EQ(compare_keys(KeyOrder::AllocatorStateKey, std::vector<std::uint8_t>{0, 1, 2, 3, 4},
                         std::vector<std::uint8_t>{2, 0, 0, 0, 0}),
            0);
  std::vector<std::uint8_t> a(16), b(16);
  store_u64(a.data(), 5);
  store_u64(a.data() + 8, 400);
  store_u64(b.data(), 6);
  // The first number decides: 5 sorts before 6 although the second number is 400 against 0.
  EXPECT_LT(compare_keys(KeyOrder::TransactionIdWithPagination, a, b), 0);
  EXPECT_LT(compare_keys(KeyOrder::Lexicographic, as_bytes_view("ab"), as_bytes_view("abc")), 0);
  EXPECT_LT(compare_keys(KeyOrder::Lexicographic, as_bytes_view("B"), as_bytes_view("a")), 0);
  EXPECT_LT(compare_keys(KeyOrder::Lexicographic, as_bytes_view(""), as_bytes_view("a")), 0);
}

}  // namespace
}  // namespace torvi::vesk
