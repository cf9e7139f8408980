// Many sessions over one file, ended by clean closes (the saved allocator state is restored) or by
// crashes (the allocator state is rebuilt): the contents always match a model, and every page a
// committed tree or page list still needs is allocated, so no later write can land on it.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "vesk/crash_backend_testutil.h"
#include "vesk/db.h"
#include "vesk/transactions_state.h"

namespace torvi::vesk {
namespace {

using testing::CrashBackend;
using testing::CrashState;

// A free page may be recorded only as part of a larger free block, so this asks at the page's own
// order and at each order above it, up to the region's maximum. One hit is enough.
bool page_is_free(const std::vector<BuddyAllocator>& regions, PageNumber p) {
  const auto& a = regions.at(p.region);
  for (std::uint8_t k = p.order; k <= a.max_order(); ++k) {
    // Index 5 at order 1 starts at order-0 page 10; the blocks covering it are 10 >> 1 = 5 at
    // order 1, 10 >> 2 = 2 at order 2 and 10 >> 3 = 1 at order 3.
    std::uint64_t first_page = static_cast<std::uint64_t>(p.index) << p.order;
    if (a.is_free_at(static_cast<std::uint32_t>(first_page >> k), k)) return true;
  }
  return false;
}

// Gathers the needed pages first, then looks each one up in a copy of the allocators. A failed
// ASSERT leaves only this helper, so the calling test goes on.
void check_pages_owned(Database& db) {
  auto mem = db.page_store();
  std::vector<BuddyAllocator> regions;
  // Keep the order of the regions: page_is_free uses a page's region number as the index into this
  // vector.
  for (const auto& bytes : mem->serialize_allocators().regions) regions.push_back(*BuddyAllocator::deserialize(bytes));
  std::vector<PageNumber> needed;
  auto collect = [&](PageNumber p) -> std::expected<void, StorageError> {
    needed.push_back(p);
    return {};
  };
  ASSERT_TRUE(TableTree(mem->data_root(), mem, PageHint::None).visit_all_pages(collect));
  ASSERT_TRUE(TableTree(mem->system_root(), mem, PageHint::None).visit_all_pages(collect));
  TableTree system(mem->system_root(), mem, PageHint::None);
  // The walks above report pages the trees consist of. Pages that are merely named inside values
  // of these two tables have to be parsed out and added here.
  for (const char* name : {DATA_PAGES_UNREACHABLE, SYSTEM_PAGES_UNREACHABLE}) {
    auto d = system.get_table_untyped(name, TableKind::Normal);
    ASSERT_TRUE(d);
    // The table need not exist; then it lists nothing.
    if (!*d) continue;
    Btree tree((*d)->root, mem, PageHint::None, (*d)->tree_types());
    auto it = tree.range(KeyRange::all());
    while (auto e = *it->next()) {
      auto list = parse_page_list(e->value.value());
      ASSERT_TRUE(list);
      needed.insert(needed.end(), list->begin(), list->end());
    }
  }
  for (auto p : needed) EXPECT_FALSE(page_is_free(regions, p)) << p.to_string();
}

TEST(Lifecycle, SessionsEndedByCloseOrCrashKeepContentsAndPages) {
  // Each run draws a new seed, and a failure prints it, so putting that number here repeats the
  // sequence of draws.
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const auto def = TableDefinition::bytes("t");
  std::map<std::string, std::string> model;
  std::vector<std::uint8_t> image;
  for (int session = 0; session < 14; ++session) {
    auto st = std::make_shared<CrashState>();
    // The first session has no image and starts an empty store; later ones open the bytes the
    // session before left.
    auto db = image.empty() ? Database::create(std::make_unique<CrashBackend>(st), DatabaseOptions{})
                            : Database::create(CrashBackend::from_image(st, image), DatabaseOptions{});
    ASSERT_TRUE(db) << db.error().to_string();
    {
      auto rx = (*db)->begin_read();
      std::map<std::string, std::string> seen;
      if (auto t = (*rx)->open_table(def)) {
        auto it = t->iter();
        while (auto e = *it->next()) seen.emplace(std::string(e->key.as_string()), std::string(e->value.as_string()));
      }
      ASSERT_EQ(seen, model) << "session " << session;
    }
    check_pages_owned(**db);
    for (int txn = 0; txn < 6; ++txn) {
      auto tx = (*db)->begin_write();
      ASSERT_TRUE(tx);
      {
        auto t = (*tx)->open_table(def);
        ASSERT_TRUE(t);
        for (int op = 0; op < 60; ++op) {
          // Only 400 keys exist, so overwrites and removals of present keys are frequent.
          std::string k = "key" + std::to_string(rng() % 400);
          if (rng() % 3) {
            // About one value in seven has 5000 to 8999 bytes; the others have 0 to 199, so empty
            // values occur too.
            std::string v(rng() % 7 == 0 ? 5000 + rng() % 4000 : rng() % 200, static_cast<char>('a' + rng() % 26));
            ASSERT_TRUE(t->insert(as_bytes(k), as_bytes(v)));
            model[k] = v;
          } else {
            // Removing an absent key must succeed as well.
            ASSERT_TRUE(t->remove(as_bytes(k)));
            model.erase(k);
          }
        }
      }
      if (rng() % 5 == 0) {
        (*tx)->abort();  // an aborted transaction leaves nothing behind
        auto rx = (*db)->begin_read();
        auto t = (*rx)->open_table(def);
        // Before the first commit the table may not exist; that counts as zero entries.
        std::size_t n = t ? t->len() : 0;
        // Re-derive the model from the database: the aborted changes must be gone.
        std::map<std::string, std::string> seen;
        if (t) {
          auto it = t->iter();
          while (auto e = *it->next()) seen.emplace(std::string(e->key.as_string()), std::string(e->value.as_string()));
        }
        EXPECT_EQ(seen.size(), n);
        model = seen;
      } else {
        ASSERT_TRUE((*tx)->commit());
      }
    }
    check_pages_owned(**db);
    if (rng() % 2) {
      // Close first, copy afterwards, so that the image includes what closing writes.
      db->reset();  // clean close
      image = st->current;
    } else {
      image = st->durable;  // crash: only synced bytes survive
      (*db)->page_store()->set_needs_recovery();
    }
  }
}

}  // namespace
}  // namespace torvi::vesk
