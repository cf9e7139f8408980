/*
 * Drives the copy-on-write tree through the same calls a transaction would make and compares the
 * results with a std::map or with strings saved beforehand. Trees run on an in-memory file whose
 * raw bytes the tests can reach. The fixture owns the freed-page list and the page tracker that
 * each writable tree is given, and its commit step ends a simulated transaction, rebuilds the tree
 * from the committed root and then audits checksums and page ownership. Because that audit
 * compares the whole allocator with one tree, a store may hold only one tree at a time.
 */
#include "vesk/tree_store/btree.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "vesk/crash_backend_testutil.h"

namespace torvi::vesk {
namespace {

using testing::CrashBackend;
using testing::CrashState;

// A page store over memory with small pages, so that trees split and merge often.
struct Store {
  // Shared with the backend, so a test can alter the file's bytes behind the page store.
  std::shared_ptr<CrashState> state = std::make_shared<CrashState>();
  std::shared_ptr<TransactionalMemory> mem;
  explicit Store(std::uint32_t page_size = 512) {
    FileLayout layout = FileLayout::for_usable_bytes(64ull * page_size, 1u << 20, 0, page_size);
    state->current.assign(layout.len(), 0);
    state->durable = state->current;
    auto cache = std::make_unique<PagedCachedFile>(std::make_unique<CrashBackend>(state), page_size, 1 << 22);
    mem = std::make_shared<TransactionalMemory>(std::move(cache), FileHeader::new_for(layout), false);
  }
};

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }
std::string str_of(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

struct ModelFixture : ::testing::Test {
  Store store;
  // Lexicographic byte order is also how std::string compares, which lets a std::map predict the
  // order of range scans.
  TreeTypes types{std::nullopt, std::nullopt, KeyOrder::Lexicographic};
  std::shared_ptr<FreedPages> freed = std::make_shared<FreedPages>();
  std::shared_ptr<PageTracker> tracker = std::make_shared<PageTracker>(PageTracker::State::Track);

  // Ends a "transaction": finalises checksums, commits the root and releases replaced pages.
  void commit(BtreeMut& tree) {
    // Changed pages carry a pending checksum until this call, so it has to run before the root it
    // returns is committed.
    auto root = tree.finalize_dirty_checksums();
    ASSERT_TRUE(root) << root.error().to_string();
    ASSERT_TRUE(store.mem->commit(*root, std::nullopt, store.mem->last_committed_id() + 1, false, ShrinkMode::Off));
    std::vector<PageNumber> pages;
    {
      // The swap takes the list and leaves it empty for the next transaction; the lock is dropped
      // before the pages are released. They are released only after the commit, since until then
      // the last committed tree still refers to them.
      std::lock_guard l(freed->mutex);
      pages.swap(freed->pages);
    }
    for (auto p : pages) ASSERT_TRUE(store.mem->free_listed(p));
    tracker = std::make_shared<PageTracker>(PageTracker::State::Track);
    tree = BtreeMut(*root, store.mem, freed, tracker, types);
    check_tree(*root);
  }

  // Every checksum verifies and every page is owned exactly once: reachable pages are distinct
  // and are exactly the pages the allocator holds.
  void check_tree(std::optional<BtreeHeader> root) {
    // Two results are checked: the outer one fails when pages cannot be read, the inner bool is
    // false when a checksum does not match.
    auto ok = verify_checksums(*store.mem, root, types, PageHint::None);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(*ok);
    std::set<PageNumber> seen;
    std::uint64_t pages = 0;
    // EXPECT is used inside the visitor because ASSERT expands to a plain return, which does not
    // compile in a lambda that returns a value.
    ASSERT_TRUE(visit_pages(*store.mem, root, types, PageHint::None, [&](PageNumber p) -> std::expected<void, StorageError> {
      EXPECT_TRUE(seen.insert(p).second) << p.to_string();
      // Counts in base pages, the allocator's unit: a page of order 3 adds 8.
      pages += 1ull << p.order;
      return {};
    }));
    auto alloc = store.mem->serialize_allocators();
    std::uint64_t total = 0, free_pages = 0;
    for (const auto& r : alloc.regions) {
      auto a = BuddyAllocator::deserialize(r);
      ASSERT_TRUE(a);
      total += a->len();
      free_pages += a->count_free_pages();
    }
    // More allocated pages than reachable ones means a leak; fewer means the tree uses a page the
    // allocator considers free.
    EXPECT_EQ(total - free_pages, pages);
  }
};

TEST_F(ModelFixture, RandomizedAgainstStdMap) {
  // The seed differs on each run and is printed with a failure; put that number here to replay the
  // run.
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::map<std::string, std::string> model;
  BtreeMut tree(std::nullopt, store.mem, freed, tracker, types);
  // With 3000 possible keys and 100000 operations, keys are replaced, removed and inserted again
  // many times.
  auto random_key = [&] { return "k" + std::to_string(rng() % 3000); };
  auto random_value = [&] {
    // One value in eight has 300 to 1199 bytes, the rest 0 to 39, so empty values occur too.
    std::size_t len = rng() % 8 == 0 ? 300 + rng() % 900 : rng() % 40;  // some values span pages
    return std::string(len, static_cast<char>('a' + rng() % 26));
  };
  const int kOps = 100000;
  for (int op = 0; op < kOps; ++op) {
    int kind = static_cast<int>(rng() % 10);
    std::string k = random_key();
    // Of ten kinds, four insert, three remove, one looks up and two scan. A key's last change is
    // thus an insert about 4 times in 7, and the tree levels off near 1700 entries.
    if (kind < 4) {
      std::string v = random_value();
      auto r = tree.insert(bytes_of(k), bytes_of(v));
      ASSERT_TRUE(r) << r.error().to_string();
      auto it = model.find(k);
      ASSERT_EQ(r->has_value(), it != model.end()) << k;
      if (it != model.end()) {
        EXPECT_EQ((*r)->as_string(), it->second);
      }
      model[k] = v;
    } else if (kind < 7) {
      auto r = tree.remove(bytes_of(k));
      ASSERT_TRUE(r) << r.error().to_string();
      auto it = model.find(k);
      ASSERT_EQ(r->has_value(), it != model.end()) << k;
      if (it != model.end()) {
        EXPECT_EQ((*r)->as_string(), it->second);
        model.erase(it);
      }
    } else if (kind < 8) {
      auto r = tree.get(bytes_of(k));
      ASSERT_TRUE(r);
      auto it = model.find(k);
      ASSERT_EQ(r->has_value(), it != model.end());
      if (it != model.end()) {
        EXPECT_EQ((*r)->as_string(), it->second);
      }
    } else {
      std::string a = random_key(), b = random_key();
      if (a > b) std::swap(a, b);
      bool inclusive = rng() % 2;
      KeyRange range{bytes_of(a), bytes_of(b), inclusive};
      auto it = tree.range(range);
      ASSERT_TRUE(it);
      auto lo = model.lower_bound(a);
      auto hi = inclusive ? model.upper_bound(b) : model.lower_bound(b);
      std::vector<std::string> expect;
      // When a equals b, an exclusive range expects nothing, and an inclusive one expects that
      // single key if it is present.
      for (auto m = lo; m != hi && (a < b || inclusive); ++m) expect.push_back(m->first);
      // Mode 0: forward, 1: backward, 2: alternating; each entry appears once.
      int mode = static_cast<int>(rng() % 3);
      // The entries of expect in [front, back) are those not yet returned. Each step takes one
      // from either end, and the scan must end exactly when the two meet.
      std::size_t front = 0, back = expect.size();
      bool from_front = true;
      while (true) {
        bool use_front = mode == 0 || (mode == 2 && from_front);
        from_front = !from_front;
        auto e = use_front ? it->next() : it->next_back();
        ASSERT_TRUE(e);
        if (!e->has_value()) break;
        ASSERT_LT(front, back);
        const std::string& want = use_front ? expect[front++] : expect[--back];
        ASSERT_EQ(str_of((*e)->key.value()), want);
        ASSERT_EQ(str_of((*e)->value.value()), model[want]);
      }
      ASSERT_EQ(front, back);
    }
    // An empty tree has no root at all, which counts as length 0.
    ASSERT_EQ(tree.get_root() ? tree.get_root()->length : 0, model.size());
    if (op % 2500 == 2499) commit(tree);
  }
  // The loop's last operation, 99999, has already committed, so this also covers a commit with no
  // changes since the previous one.
  commit(tree);
}

TEST_F(ModelFixture, LargeValueLeavesAndReserve) {
  BtreeMut tree(std::nullopt, store.mem, freed, tracker, types);
  // At 2000 bytes the value cannot fit a 512-byte page, so its leaf needs a larger one; the small
  // keys then land on both sides of it.
  std::string big(2000, 'x');
  ASSERT_TRUE(tree.insert(bytes_of("m"), bytes_of(big)));
  ASSERT_TRUE(tree.insert(bytes_of("a"), bytes_of("small")));
  ASSERT_TRUE(tree.insert(bytes_of("z"), bytes_of("small")));
  EXPECT_EQ(tree.get_root()->length, 3u);
  auto g = tree.insert_reserve(bytes_of("r"), 16);
  ASSERT_TRUE(g);
  // The value is written straight into the reserved bytes, and the guard is replaced by an empty
  // one before the tree is read again.
  std::fill(g->value().begin(), g->value().end(), 'q');
  *g = AccessGuardMut{};
  EXPECT_EQ((*tree.get(bytes_of("r")))->as_string(), std::string(16, 'q'));
  // Allowed here because nothing has been committed yet, so the key lies on this transaction's own
  // pages, and 5 bytes fit where 16 were.
  ASSERT_TRUE(tree.insert_inplace(bytes_of("r"), bytes_of("short")));
  EXPECT_EQ((*tree.get(bytes_of("r")))->as_string(), "short");
  EXPECT_EQ(tree.get_root()->checksum, PENDING_CHECKSUM);
  commit(tree);
  for (const char* k : {"m", "a", "z", "r"}) ASSERT_TRUE(*tree.remove(bytes_of(k)));
  EXPECT_FALSE(tree.get_root());
  // With no root left, the audit requires that the allocator holds no pages at all.
  commit(tree);
}

// Entries handed out by a scan stay readable however they are kept (copied, moved, assigned, or
// as separate key/value guards) while the tree changes under them: values rewritten in place in
// the open transaction, keys removed, pages freed by a commit and reused by later inserts.
TEST_F(ModelFixture, RangeEntriesKeepTheirBytesThroughLaterChanges) {
  enum class Keep { Copy, Move, CopyAssign, MoveAssign, Guards };
  struct Kept {
    std::optional<RangeEntry> entry;
    AccessGuard key, value;
    std::string want_key, want_value;
  };
  const std::pair<const char*, Keep> cases[] = {{"copy", Keep::Copy},
                                                {"move", Keep::Move},
                                                {"copy-assign", Keep::CopyAssign},
                                                {"move-assign", Keep::MoveAssign},
                                                {"guards only", Keep::Guards}};
  for (bool committed_first : {false, true}) {
    for (const auto& [name, keep] : cases) {
      SCOPED_TRACE(std::string(name) + (committed_first ? ", committed leaves" : ", dirty leaves"));
      // Each case needs an empty file, or the previous case's pages would upset the page count in
      // commit. The fixture's members are replaced because commit works on them.
      Store fresh;
      store.mem = fresh.mem;
      store.state = fresh.state;
      freed = std::make_shared<FreedPages>();
      tracker = std::make_shared<PageTracker>(PageTracker::State::Track);
      BtreeMut tree(std::nullopt, store.mem, freed, tracker, types);
      // Adding 1000 keeps the number at four digits, so byte order equals numeric order.
      auto key_of = [](int i) { return "key" + std::to_string(1000 + i); };
      // The length depends only on i, so rewriting with another letter keeps the size.
      auto value_of = [](int i, char c) { return std::string(20 + i % 7, c) + std::to_string(i); };
      for (int i = 0; i < 120; ++i) ASSERT_TRUE(tree.insert(bytes_of(key_of(i)), bytes_of(value_of(i, 'a'))));
      if (committed_first) commit(tree);

      std::vector<Kept> kept;
      {
        // The iterator lives only in this block, so during the later changes just the kept entries
        // and guards still refer to the old pages.
        auto it = tree.range(KeyRange::all());
        ASSERT_TRUE(it);
        std::optional<RangeEntry> assigned;
        for (int i = 0;; ++i) {
          auto e = (i % 2 == 0) ? it->next() : it->next_back();
          ASSERT_TRUE(e);
          if (!*e) break;
          Kept k;
          // The expected text is copied first, since the entry may be moved from below.
          k.want_key = std::string((*e)->key.as_string());
          k.want_value = std::string((*e)->value.as_string());
          switch (keep) {
            case Keep::Copy: k.entry.emplace(**e); break;
            case Keep::Move: k.entry.emplace(std::move(**e)); break;
            case Keep::CopyAssign:
              // The variable outlives the loop step, so from the second entry on this assigns over
              // an existing entry instead of constructing one, and the copy kept earlier must not
              // notice.
              assigned = **e;
              k.entry = assigned;
              break;
            case Keep::MoveAssign:
              assigned = std::move(**e);
              k.entry = std::move(assigned);
              break;
            case Keep::Guards:
              k.key = (*e)->key_guard();
              k.value = (*e)->value_guard();
              break;
          }
          // Growing the vector relocates the entries kept so far, which must not disturb their
          // bytes either.
          kept.push_back(std::move(k));
        }
      }
      ASSERT_EQ(kept.size(), 120u);

      // Same-length rewrites edit leaves in place; removals and new keys rebuild and free them.
      for (int i = 0; i < 120; ++i) ASSERT_TRUE(tree.insert(bytes_of(key_of(i)), bytes_of(value_of(i, 'b'))));
      for (int i = 0; i < 120; i += 2) ASSERT_TRUE(tree.remove(bytes_of(key_of(i))));
      commit(tree);
      for (int i = 200; i < 400; ++i) ASSERT_TRUE(tree.insert(bytes_of(key_of(i)), bytes_of(value_of(i, 'c'))));
      commit(tree);

      for (const auto& k : kept) {
        if (keep == Keep::Guards) {
          EXPECT_EQ(k.key.as_string(), k.want_key);
          EXPECT_EQ(k.value.as_string(), k.want_value);
        } else {
          ASSERT_TRUE(k.entry);
          EXPECT_EQ(k.entry->key.as_string(), k.want_key);
          EXPECT_EQ(k.entry->value.as_string(), k.want_value);
          EXPECT_EQ(str_of(k.entry->key_guard().value()), k.want_key);
          EXPECT_EQ(k.entry->value_guard().to_vector(), bytes_of(k.want_value));
        }
      }
    }
  }
}

TEST_F(ModelFixture, EmptyRangesAndAbsentKeys) {
  BtreeMut tree(std::nullopt, store.mem, freed, tracker, types);
  auto empty = tree.range(KeyRange::all());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty->next());
  EXPECT_FALSE(*empty->next_back());
  for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(tree.insert(bytes_of(k), bytes_of(k)));
  auto same = tree.range(KeyRange{bytes_of("b"), bytes_of("b"), false});
  EXPECT_FALSE(*same->next());
  auto incl = tree.range(KeyRange{bytes_of("b"), bytes_of("b"), true});
  EXPECT_EQ(str_of((*incl->next())->key.value()), "b");
  auto past = tree.range(KeyRange{bytes_of("d"), std::nullopt, false});
  EXPECT_FALSE(*past->next());
  auto alt = tree.range(KeyRange::all());
  // Both ends share one set of remaining entries: after a from the front and c from the back, b is
  // returned once and then both directions report the end.
  EXPECT_EQ(str_of((*alt->next())->key.value()), "a");
  EXPECT_EQ(str_of((*alt->next_back())->key.value()), "c");
  EXPECT_EQ(str_of((*alt->next())->key.value()), "b");
  EXPECT_FALSE(*alt->next());
  EXPECT_FALSE(*alt->next_back());
  // Removing an absent key is no error: it returns an empty optional and must leave the root
  // header equal to this copy.
  auto before = tree.get_root();
  EXPECT_FALSE(*tree.remove(bytes_of("nope")));
  EXPECT_EQ(tree.get_root(), before);
}

TEST_F(ModelFixture, DamagedPagesAreRefusedNotRead) {
  BtreeMut tree(std::nullopt, store.mem, freed, tracker, types);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(tree.insert(bytes_of("key" + std::to_string(i)), bytes_of("v")));
  commit(tree);
  auto root = *tree.get_root();
  FileHeader h = store.mem->header_copy();
  // The region size is computed in 64 bits so that the product cannot overflow 32 bits.
  std::uint64_t off = root.root.address(h.page_size, std::uint64_t{h.region_max_data_pages} * h.page_size, 0);
  // Corrupt the root page's counts and offsets in the file and drop every cached copy.
  store.state->current[off + 2] = 0xFF;
  store.state->current[off + 3] = 0xFF;
  // Without this, the read below could be answered from an intact cached page and miss the damage.
  store.mem->storage().invalidate_cache_all();
  Btree reader(root, store.mem, PageHint::Clean, types);
  auto r = reader.get(bytes_of("key5"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted);
  // Verification reports the damage as a false result, whereas the lookup above returns an error.
  auto v = verify_checksums(*store.mem, root, types, PageHint::Clean);
  ASSERT_TRUE(v);
  EXPECT_FALSE(*v);
  // A root that names a page outside the file is refused the same way.
  Btree outside(BtreeHeader{PageNumber{7, 3, 0}, {}, 1}, store.mem, PageHint::Clean, types);
  // The page named is in region 7, while a region here holds up to 1 << 20 pages and this small
  // file needs only the first.
  EXPECT_EQ(outside.get(bytes_of("x")).error().kind(), StorageError::Kind::Corrupted);
}

}  // namespace
}  // namespace torvi::vesk
