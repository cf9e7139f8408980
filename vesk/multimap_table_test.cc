// Multimap tables in a file: built through a write transaction's catalog, committed, then walked,
// verified, repaired after a crash, listed and deleted; and damaged collections refused as
// corruption.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "vesk/crash_backend_testutil.h"
#include "vesk/db.h"
#include "vesk/multimap_table.h"
#include "vesk/transactions_state.h"

namespace torvi::vesk {
namespace {

using testing::CrashBackend;
using testing::CrashState;

// Each list of keys here is both the recipe for a table and the expected result. `add_keys` writes
// a list through the transaction's internal catalog and stages the new main root, which takes
// effect when the transaction commits. `expect_keys` then reads the same list back and returns the
// value subtree roots it met. `expect_walk_covers_everything` walks those roots one by one to
// check the catalog-wide walk independently. The damage cases alter the stored bytes of a closed
// database, or insert a second reference to a subtree, and reopen or walk the result; the last
// test feeds single hand-written pages to the parser.
const std::string kName = "tags";
const TableDefinition kPlain = TableDefinition::bytes("plain");

// No root is set, so this describes an empty table until `add_keys` stages one. The value width is
// 8 because every value is written by `be64`; the keys get no width, since their lengths differ
// ("b" and "k000").
InternalTableDefinition multimap_def() {
  InternalTableDefinition d;
  d.kind = TableKind::Multimap;
  d.key_type = TypeName::internal("&str");
  d.value_type = TypeName::internal("u64");
  d.value_width = 8;
  return d;
}

// Big-endian, so comparing the bytes from left to right gives numeric order: 258 becomes six zero
// bytes, then 1 and 2. `expect_keys` relies on this when it expects the nth entry of a subtree to
// be `be64(n)`.
std::vector<std::uint8_t> be64(std::uint64_t v) {
  std::vector<std::uint8_t> out(8);
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<std::uint8_t>(v);
  return out;
}

// One key of the table: `count` values 0..count-1, inline or in a value subtree.
struct Key {
  std::string key;
  std::uint64_t count;
  // The form is chosen by the caller and not derived from the size. A subtree key needs a count of
  // at least 1, because `add_keys` dereferences the root of the finished subtree and a tree
  // without entries has none.
  bool subtree;
};

// Numbers are padded to three digits, so up to 1,000 keys sort in the order they are generated.
std::vector<Key> many_inline(int n) {
  std::vector<Key> out;
  for (int i = 0; i < n; ++i) {
    char k[8];
    std::snprintf(k, sizeof k, "k%03d", i);
    out.push_back({k, 4, false});
  }
  return out;
}

// Adds the keys to the multimap table (creating it) the way a table handle would: new pages in
// the transaction, the main root staged for the commit.
void add_keys(WriteTransaction& tx, const std::vector<Key>& keys) {
  auto& s = write_state(tx);
  // Held until the new root is staged, so the definition read below is still the current one at
  // that point. Callers must not hold this mutex already.
  std::lock_guard l(s.tables_mutex);
  auto found = s.tables->get_table_untyped(kName, TableKind::Multimap);
  ASSERT_TRUE(found) << found.error().to_string();
  // A later call starts from the stored definition and its root, so its keys join those already in
  // the table; the first call registers a new definition instead.
  InternalTableDefinition def = *found ? **found : multimap_def();
  if (!*found) {
    ASSERT_TRUE(s.tables->insert_definition(kName, def));
  }
  BtreeMut main(def.root, s.mem, s.freed, s.data_tracker, def.tree_types());
  for (const Key& k : keys) {
    std::vector<std::uint8_t> value;
    if (k.subtree) {
      // The subtree shares the freed list and the page tracker of the main tree, so its pages are
      // accounted for in the same transaction as the main tree's.
      BtreeMut sub(std::nullopt, s.mem, s.freed, s.data_tracker, def.subtree_types());
      // The set's value is the subtree's key, and the entry's own value stays empty.
      for (std::uint64_t i = 0; i < k.count; ++i) ASSERT_TRUE(sub.insert(be64(i), Bytes()));
      // Taken before the commit has finalised the subtree's checksums. The commit step can rewrite
      // the reference in place because its size is fixed at 33 bytes.
      auto ref = make_subtree_data(*sub.get_root());
      value.assign(ref.begin(), ref.end());
    } else {
      // The inline form stores no count: the form byte is followed directly by the 8-byte values,
      // so the number of values follows from the length.
      value.push_back(MULTIMAP_INLINE);
      for (std::uint64_t i = 0; i < k.count; ++i) {
        auto v = be64(i);
        value.insert(value.end(), v.begin(), v.end());
      }
    }
    ASSERT_TRUE(main.insert(as_bytes(k.key), value));
  }
  // The length staged is the main tree's entry count, so it counts keys and not values: `kFirst`
  // gives 152, although the key "b" alone has 1,500 values.
  s.tables->stage_update_table_root(kName, main.get_root(), main.get_root()->length, true);
}

// Looks in the catalog of the last committed data root, so changes of an open transaction don't
// show. A missing table and a failed lookup both give nullopt, but the failed lookup also fails
// the test.
std::optional<InternalTableDefinition> stored(const std::shared_ptr<TransactionalMemory>& mem) {
  auto d = TableTree(mem->data_root(), mem, PageHint::None).get_table_untyped(kName, TableKind::Multimap);
  EXPECT_TRUE(d);
  return d ? *d : std::nullopt;
}

// Every key reads back with all its values; returns the subtree roots in key order.
std::vector<BtreeHeader> expect_keys(const std::shared_ptr<TransactionalMemory>& mem, const std::vector<Key>& keys) {
  std::vector<BtreeHeader> subtrees;
  auto d = stored(mem);
  EXPECT_TRUE(d);
  if (!d) return subtrees;
  Btree main(d->root, mem, PageHint::None, d->tree_types());
  for (const Key& k : keys) {
    auto g = main.get(as_bytes(k.key));
    EXPECT_TRUE(g && *g) << k.key;
    // The function returns a value, which rules out the ASSERT macros; a missing key is recorded
    // as a failure and the remaining keys are still checked.
    if (!g || !*g) continue;
    Bytes v = (*g)->value();
    if (!k.subtree) {
      // Four values make 1 + 8 * 4 = 33 bytes, exactly the size of a subtree reference, so the two
      // forms can be told apart only by the first byte.
      EXPECT_EQ(v.size(), 1 + 8 * k.count) << k.key;
      continue;
    }
    EXPECT_EQ(v.size(), SUBTREE_REFERENCE_SIZE);
    // The root header starts after the form byte.
    auto roots = BtreeHeader::from_bytes(v.data() + 1);
    EXPECT_EQ(roots.length, k.count) << k.key;
    subtrees.push_back(roots);
    auto it = Btree(roots, mem, PageHint::None, d->subtree_types()).range(KeyRange::all());
    EXPECT_TRUE(it);
    if (!it) continue;
    std::uint64_t n = 0;
    while (true) {
      auto e = it->next();
      EXPECT_TRUE(e) << e.error().to_string();
      if (!e || !*e) break;
      // The values 0 to count-1 must come back without a gap or a repeat; the check after the loop
      // catches a range that ends too early.
      EXPECT_EQ((*e)->key.to_vector(), be64(n)) << k.key;
      ++n;
    }
    EXPECT_EQ(n, k.count) << k.key;
  }
  return subtrees;
}

// Follows a single tree. Given a multimap's main tree, it yields that tree's own pages and none of
// its subtrees', which is why the callers walk the subtrees separately.
std::vector<PageNumber> pages_of(const TransactionalMemory& mem, std::optional<BtreeHeader> root, const TreeTypes& t) {
  std::vector<PageNumber> out;
  EXPECT_TRUE(visit_pages(mem, root, t, PageHint::None, [&](PageNumber p) -> std::expected<void, StorageError> {
    out.push_back(p);
    return {};
  }));
  return out;
}

// Hands a walk error back instead of failing the test, because the damage test expects one.
std::expected<std::vector<PageNumber>, StorageError> catalog_walk(const std::shared_ptr<TransactionalMemory>& mem) {
  std::vector<PageNumber> out;
  auto r = TableTree(mem->data_root(), mem, PageHint::None).visit_all_pages([&](PageNumber p) -> std::expected<void, StorageError> {
    out.push_back(p);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// The catalog walk visits the catalog, the plain table, the main tree and every value subtree,
// each page once: the same pages as walking each tree on its own.
void expect_walk_covers_everything(const std::shared_ptr<TransactionalMemory>& mem,
                                   const std::vector<BtreeHeader>& subtrees) {
  auto d = stored(mem);
  ASSERT_TRUE(d);
  std::vector<PageNumber> expected = pages_of(*mem, mem->data_root(), catalog_types());
  auto plain = TableTree(mem->data_root(), mem, PageHint::None).get_table_untyped(kPlain.name, TableKind::Normal);
  ASSERT_TRUE(plain);
  // The plain table is optional; without it there is nothing to add to the expected pages.
  if (*plain) {
    auto p = pages_of(*mem, (*plain)->root, (*plain)->tree_types());
    expected.insert(expected.end(), p.begin(), p.end());
  }
  auto main_pages = pages_of(*mem, d->root, d->tree_types());
  expected.insert(expected.end(), main_pages.begin(), main_pages.end());
  for (const auto& h : subtrees) {
    auto p = pages_of(*mem, h, d->subtree_types());
    EXPECT_GT(p.size(), 2u);  // a branch and its leaves
    expected.insert(expected.end(), p.begin(), p.end());
  }
  auto walked = catalog_walk(mem);
  ASSERT_TRUE(walked) << walked.error().to_string();
  EXPECT_GT(main_pages.size(), 1u);
  // The two lists are collected in different orders, so both are sorted before they are compared.
  std::sort(expected.begin(), expected.end());
  std::sort(walked->begin(), walked->end());
  EXPECT_EQ(*walked, expected);
  // Equality alone would still hold if both lists named a page twice. After sorting, equal pages
  // are neighbours, so this finds any repeat.
  EXPECT_EQ(std::adjacent_find(walked->begin(), walked->end()), walked->end());
}

// At 1,000 bytes a value, no more than four rows fit in a 4,096-byte page, so 200 rows take at
// least 50 leaves. That makes this a cheap way to use up free pages.
void put_plain(Database& db, int from, int n) {
  auto tx = db.begin_write();
  ASSERT_TRUE(tx);
  {
    auto t = (*tx)->open_table(kPlain);
    ASSERT_TRUE(t);
    std::vector<std::uint8_t> v(1000, 0x5A);
    for (int i = from; i < from + n; ++i) ASSERT_TRUE(t->insert(be64(i), v));
  }
  ASSERT_TRUE((*tx)->commit());
}

void commit_keys(Database& db, const std::vector<Key>& keys) {
  auto tx = db.begin_write();
  ASSERT_TRUE(tx);
  add_keys(**tx, keys);
  auto c = (*tx)->commit();
  ASSERT_TRUE(c) << c.error().to_string();
}

// The layout comes from the image's own header. A region's length counts its header pages as well
// as its data pages, and the length of the region header is passed separately. The page counts are
// widened to 64 bits before they are multiplied.
std::uint64_t page_offset(const std::vector<std::uint8_t>& image, PageNumber p) {
  auto h = FileHeader::from_bytes(image.data())->first;
  return p.address(h.page_size, std::uint64_t{h.region_max_data_pages + h.region_header_pages} * h.page_size,
                   std::uint64_t{h.region_header_pages} * h.page_size);
}

const std::vector<Key> kFirst = [] {
  // The sizes force trees of several pages. 150 inline entries of 4 + 33 bytes need 5,550 bytes,
  // more than a 4,096-byte page, and 1,500 values of 8 bytes need 12,000 bytes, so at least three
  // leaves under a branch. "b" sorts before the "k" keys and "m" after them.
  auto keys = many_inline(150);
  keys.push_back({"b", 1500, true});
  keys.push_back({"m", 3, false});
  return keys;
}();
// "d" sorts between "b" and "k000", so the second commit inserts next to an existing subtree
// reference. Its 900 values take 7,200 bytes, enough for two leaves and a branch.
const std::vector<Key> kSecond = {{"d", 900, true}, {"n", 2, false}};

std::vector<Key> all_keys() {
  auto keys = kFirst;
  keys.insert(keys.end(), kSecond.begin(), kSecond.end());
  return keys;
}

TEST(MultimapTables, CommittedTableWalksVerifiesAndSurvivesRepair) {
  auto st = std::make_shared<CrashState>();
  std::vector<std::uint8_t> image;
  {
    auto db = Database::create(std::make_unique<CrashBackend>(st), DatabaseOptions{});
    ASSERT_TRUE(db);
    put_plain(**db, 0, 3);
    commit_keys(**db, kFirst);
    // A later change of the main tree leaves the committed subtree as it is.
    commit_keys(**db, kSecond);
    auto mem = (*db)->page_store();
    auto subtrees = expect_keys(mem, all_keys());
    ASSERT_EQ(subtrees.size(), 2u);
    expect_walk_covers_everything(mem, subtrees);
    EXPECT_EQ(TableTree(mem->data_root(), mem, PageHint::None).verify_checksums(), true);

    // Listed as a multimap only; the typed open refuses it by name.
    auto tx = (*db)->begin_write();
    EXPECT_EQ((*tx)->list_tables().value(), std::vector<std::string>{kPlain.name});
    EXPECT_EQ((*tx)->delete_table(kName).error().to_string(), "tags is a multimap table");
    (*tx)->abort();
    TableTree catalog(mem->data_root(), mem, PageHint::None);
    EXPECT_EQ(catalog.list_tables(TableKind::Multimap).value(), std::vector<std::string>{kName});
    auto rx = (*db)->begin_read();
    EXPECT_EQ((*rx)->open_table(TableDefinition::str_keyed(kName)).error().to_string(), "tags is a multimap table");

    // Copied while the database is still open, so the image lacks a clean shutdown and the next
    // open has to repair it.
    image = st->durable;
    mem->set_needs_recovery();  // a crash: the handle writes nothing more
  }
  // The unclean open verifies and repairs: the subtree pages stay allocated, so later writes
  // never reuse them.
  auto db = Database::create(CrashBackend::from_image(std::make_shared<CrashState>(), image), DatabaseOptions{});
  ASSERT_TRUE(db) << db.error().to_string();
  auto mem = (*db)->page_store();
  // The rounds write the keys 100-299, 300-499 and 500-699, which never overlap, so each round
  // needs new pages. Had the repair left a subtree page marked free, these writes could take it
  // and the checks below would fail.
  for (int round = 0; round < 3; ++round) put_plain(**db, 100 + 200 * round, 200);
  auto subtrees = expect_keys(mem, all_keys());
  expect_walk_covers_everything(mem, subtrees);
  EXPECT_EQ(TableTree(mem->data_root(), mem, PageHint::None).verify_checksums(), true);
}

TEST(MultimapTables, DeleteFreesEveryPageOfTheTreeAndItsSubtrees) {
  struct Case {
    const char* name;
    bool committed_first;  // else deleted in the transaction that built it
  };
  for (const Case& c : {Case{"same transaction", false}, Case{"later transaction", true}}) {
    SCOPED_TRACE(c.name);
    auto db = Database::create(std::make_unique<CrashBackend>(std::make_shared<CrashState>()), DatabaseOptions{});
    ASSERT_TRUE(db);
    put_plain(**db, 0, 3);
    if (c.committed_first) commit_keys(**db, kFirst);
    auto tx = (*db)->begin_write();
    ASSERT_TRUE(tx);
    // `add_keys` locks `tables_mutex` itself, so it has to finish before the lock below is taken.
    if (!c.committed_first) add_keys(**tx, kFirst);
    auto& s = write_state(**tx);
    {
      std::lock_guard l(s.tables_mutex);
      auto d = s.tables->get_table_untyped(kName, TableKind::Multimap);
      ASSERT_TRUE(d && *d);
      // Collected before the delete, since the table can't be found through the catalog
      // afterwards.
      std::vector<PageNumber> pages;
      ASSERT_TRUE(visit_multimap_pages(*s.mem, (*d)->root, (*d)->tree_types(), (*d)->subtree_types(), PageHint::None,
                                       [&](PageNumber p) -> std::expected<void, StorageError> {
                                         pages.push_back(p);
                                         return {};
                                       }));
      auto main_only = pages_of(*s.mem, (*d)->root, (*d)->tree_types());
      // The one subtree of `kFirst` adds a branch and at least two leaves, so the full walk must
      // exceed the main tree by more than two pages.
      ASSERT_GT(pages.size(), main_only.size() + 2);
      // A delete under the wrong kind must leave the table intact; the delete that follows depends
      // on it.
      EXPECT_EQ(s.tables->delete_table(kName, TableKind::Normal).error().to_string(), "tags is a multimap table");
      auto deleted = s.tables->delete_table(kName, TableKind::Multimap);
      ASSERT_TRUE(deleted) << deleted.error().to_string();
      EXPECT_TRUE(*deleted);
      // Locked only after `delete_table`, which itself adds pages to this list.
      std::lock_guard f(s.freed->mutex);
      for (PageNumber p : pages) {
        bool listed = std::find(s.freed->pages.begin(), s.freed->pages.end(), p) != s.freed->pages.end();
        // Pages of this transaction are returned at once; committed ones wait for the commit.
        EXPECT_FALSE(s.mem->uncommitted(p)) << p.to_string();
        EXPECT_EQ(listed, c.committed_first) << p.to_string();
      }
    }
    ASSERT_TRUE((*tx)->commit());
    auto mem = (*db)->page_store();
    // `stored` also checks that the lookup succeeded, so nullopt here means the table is really
    // gone.
    EXPECT_EQ(stored(mem), std::nullopt);
    EXPECT_EQ(TableTree(mem->data_root(), mem, PageHint::None).verify_checksums(), true);
  }
}

TEST(MultimapTables, DamagedTablesAreCorruptionNeverACrash) {
  auto st = std::make_shared<CrashState>();
  std::vector<BtreeHeader> subtrees;
  {
    auto db = Database::create(std::make_unique<CrashBackend>(st), DatabaseOptions{});
    ASSERT_TRUE(db);
    commit_keys(**db, kFirst);
    subtrees = expect_keys((*db)->page_store(), kFirst);
  }
  ASSERT_EQ(subtrees.size(), 1u);
  // Taken after the database has closed, so an open of this image sees a clean shutdown. The
  // damage then stays in place for `verify_checksums` to find, instead of being met by a repair
  // during the open.
  const std::vector<std::uint8_t> clean = st->durable;
  auto open = [](std::vector<std::uint8_t> image) {
    auto db = Database::create(CrashBackend::from_image(std::make_shared<CrashState>(), std::move(image)),
                               DatabaseOptions{});
    EXPECT_TRUE(db);
    return std::move(*db);
  };

  // A flipped byte in a value subtree's leaf: verification says false.
  {
    auto db = open(clean);
    auto sub = pages_of(*db->page_store(), subtrees[0], stored(db->page_store())->subtree_types());
    auto image = clean;
    // The first open serves only to find the page, and the byte is changed in a copy of the image.
    // XOR with 0xFF flips all eight bits, so the byte differs whatever it held.
    image[page_offset(image, sub.back()) + 40] ^= 0xFF;
    db.reset();
    db = open(image);
    auto mem = db->page_store();
    EXPECT_EQ(TableTree(mem->data_root(), mem, PageHint::None).verify_checksums(), false);
  }
  // Two keys referencing one subtree: the walk refuses the shared pages, verification says false.
  {
    auto db = open(clean);
    auto mem = db->page_store();
    auto d = stored(mem);
    auto b = Btree(d->root, mem, PageHint::None, d->tree_types()).get(as_bytes("b"));
    ASSERT_TRUE(b && *b);
    auto tx = db->begin_write();
    {
      auto& s = write_state(**tx);
      std::lock_guard l(s.tables_mutex);
      BtreeMut main(d->root, s.mem, s.freed, s.data_tracker, d->tree_types());
      // Stores the reference bytes of "b" unchanged under a second key. Each tree is still well
      // formed by itself; only the sharing of the subtree's pages is wrong.
      ASSERT_TRUE(main.insert(as_bytes("twin"), (*b)->to_vector()));
      s.tables->stage_update_table_root(kName, main.get_root(), main.get_root()->length, true);
    }
    ASSERT_TRUE((*tx)->commit());
    auto walked = catalog_walk(mem);
    ASSERT_FALSE(walked);
    // Checks the message too, so that some other corruption can't pass for the shared page.
    EXPECT_NE(walked.error().to_string().find("referenced twice"), std::string::npos) << walked.error().to_string();
    EXPECT_EQ(TableTree(mem->data_root(), mem, PageHint::None).verify_checksums(), false);
  }
}

TEST(MultimapTables, ParseSubtreeRoots) {
  const TreeTypes main{std::nullopt, std::nullopt, KeyOrder::Lexicographic};
  // The two headers differ in each field, so a mixed-up or swapped result can't compare equal.
  const BtreeHeader h1{PageNumber{0, 7, 0}, Checksum{11, 12}, 40}, h2{PageNumber{1, 3, 2}, Checksum{5, 6}, 9};
  const auto r1 = make_subtree_data(h1), r2 = make_subtree_data(h2);
  const std::vector<std::uint8_t> inline_set{MULTIMAP_INLINE, 0, 0, 0, 0, 0, 0, 0, 4};
  // The short reference has a valid form byte but only 20 of its 33 bytes, so it is the length
  // check that must refuse it.
  const std::vector<std::uint8_t> short_ref(r1.begin(), r1.begin() + 20), other_form{2, 1, 2, 3}, empty;
  struct Case {
    const char* name;
    std::vector<Bytes> values;
    std::optional<std::vector<BtreeHeader>> roots;  // nullopt: corruption
  };
  // The references are stored with `h2` first, so a result sorted by page would fail. The unknown
  // form comes after a valid inline set, so a good first entry must not end the check.
  const std::vector<Case> cases = {
      {"inline only", {inline_set, inline_set}, std::vector<BtreeHeader>{}},
      {"references in entry order", {r2, inline_set, r1}, std::vector<BtreeHeader>{h2, h1}},
      {"unknown form", {inline_set, other_form}, std::nullopt},
      {"short reference", {short_ref}, std::nullopt},
      {"empty collection", {empty}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> page(4096);
    std::vector<std::string> keys;
    std::vector<Entry> entries;
    // All keys are built before the entries take views of them: a growing vector moves its
    // strings, which would leave earlier views dangling.
    for (std::size_t i = 0; i < c.values.size(); ++i) keys.push_back("key" + std::to_string(i));
    for (std::size_t i = 0; i < c.values.size(); ++i) entries.push_back({as_bytes(keys[i]), c.values[i]});
    write_leaf(page, main, entries, 0, entries.size());
    auto roots = parse_subtree_roots(page, main);
    ASSERT_EQ(roots.has_value(), c.roots.has_value()) << (roots ? "" : roots.error().to_string());
    if (c.roots) {
      EXPECT_EQ(*roots, *c.roots);
    }
  }
  std::vector<std::uint8_t> page(4096);
  page[0] = BRANCH;
  // Only the type byte is set and the rest of the page is zero, so a branch has to be answered
  // from its type alone.
  EXPECT_EQ(parse_subtree_roots(page, main).value(), std::vector<BtreeHeader>{});
  page[0] = 7;
  EXPECT_FALSE(parse_subtree_roots(page, main));
}

}  // namespace
}  // namespace torvi::vesk
