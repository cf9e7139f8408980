// Damaged files never stop the process: random byte damage anywhere in a database file gives
// either an open database whose reads and writes answer values or errors, or a refused open.
#include <gtest/gtest.h>

#include <iostream>
#include <cstdlib>
#include <random>

#include "vesk/crash_backend_testutil.h"
#include "vesk/db.h"

namespace torvi::vesk {
namespace {

using testing::CrashBackend;
using testing::CrashState;

void exercise(Database& db) {
  for (const char* name : {"a", "b"}) {
    auto rx = db.begin_read();
    if (!rx) return;
    auto t = (*rx)->open_table(TableDefinition::bytes(name));
    if (!t) continue;
    (void)t->get(as_bytes("key10"));
    auto it = t->iter();
    if (!it) continue;
    for (int i = 0; i < 5000; ++i) {
      auto e = i % 2 ? it->next_back() : it->next();
      if (!e || !*e) break;
    }
  }
  auto tx = db.begin_write();
  if (!tx) return;
  {
    auto t = (*tx)->open_table(TableDefinition::bytes("a"));
    if (t) {
      for (int i = 0; i < 50; ++i) (void)t->insert(as_bytes("new" + std::to_string(i)), as_bytes("v"));
      for (int i = 0; i < 50; i += 3) (void)t->remove(as_bytes("key" + std::to_string(i)));
    }
  }
  (void)(*tx)->commit();
}

TEST(DamagedFile, RandomDamageIsRefusedOrSurvived) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::vector<std::vector<std::uint8_t>> originals;
  for (bool clean : {true, false}) {
    auto st = std::make_shared<CrashState>();
    auto db = Database::create(std::make_unique<CrashBackend>(st), DatabaseOptions{});
    ASSERT_TRUE(db);
    for (const char* name : {"a", "b"}) {
      auto tx = (*db)->begin_write();
      {
        auto t = (*tx)->open_table(TableDefinition::bytes(name));
        for (int i = 0; i < 400; ++i)
          ASSERT_TRUE(t->insert(as_bytes("key" + std::to_string(i)), as_bytes(std::string(i % 50 * 7, 'x'))));
      }
      ASSERT_TRUE((*tx)->commit());
    }
    if (!clean) {
      originals.push_back(st->durable);
      (*db)->page_store()->set_needs_recovery();
    }
    db->reset();
    if (clean) originals.push_back(st->durable);
  }
  int opened = 0;
  // VESK_DAMAGE_ROUNDS raises the count for local stress runs.
  const char* env = std::getenv("VESK_DAMAGE_ROUNDS");
  const int rounds = env ? std::atoi(env) : 600;
  for (int round = 0; round < rounds; ++round) {
    auto image = originals[round % 2];
    // Damage whole regions of used pages, or a few single bytes, header included.
    std::size_t used = std::min<std::size_t>(image.size(), 64 * 4096);
    int hits = 1 + static_cast<int>(rng() % 12);
    for (int h = 0; h < hits; ++h) {
      std::size_t at = rng() % used;
      if (rng() % 4 == 0) at = rng() % 320;
      image[at] = static_cast<std::uint8_t>(rng());
    }
    auto db = Database::create(CrashBackend::from_image(std::make_shared<CrashState>(), std::move(image)),
                               DatabaseOptions{});
    if (!db) continue;
    ++opened;
    exercise(**db);
  }
  EXPECT_GT(opened, 0);
  std::cerr << "opened " << opened << " damaged files\n";
}

}  // namespace
}  // namespace torvi::vesk
