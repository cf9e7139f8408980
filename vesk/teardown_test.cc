// A database closed late: from a thread-local object after the thread's other thread-locals are
// gone, and from a static object after the main thread's thread-locals are gone (process exit).
// The close commits (in-place leaf edits included) and must neither crash nor lose the write.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "vesk/db.h"

namespace torvi::vesk {
namespace {

namespace fs = std::filesystem;

const TableDefinition kTable = TableDefinition::bytes("t");

bool put(Database& db, const std::string& key, const std::string& value) {
  auto tx = db.begin_write();
  if (!tx) return false;
  {
    auto t = (*tx)->open_table(kTable);
    if (!t || !t->insert(as_bytes(key), as_bytes(value))) return false;
  }
  return (*tx)->commit().has_value();
}

// Writes through the database, then writes once more and closes it when destroyed.
struct LateCloser {
  std::unique_ptr<Database> db;
  void open(const fs::path& path) {
    auto d = Database::open(path);
    if (!d) std::abort();
    db = std::move(*d);
    // Several small values in one leaf: later inserts edit that leaf in place.
    for (int i = 0; i < 8; ++i)
      if (!put(*db, "early" + std::to_string(i), "v")) std::abort();
  }
  ~LateCloser() {
    if (!db) return;
    if (!put(*db, "late", "written during teardown")) std::abort();
    if (!db->close()) std::abort();
  }
};

std::string stored(const fs::path& path, const std::string& key) {
  auto db = Database::open(path);
  if (!db) return "open failed: " + db.error().to_string();
  auto rx = (*db)->begin_read();
  if (!rx) return "read failed";
  auto t = (*rx)->open_table(kTable);
  if (!t) return "no table";
  auto v = t->get(as_bytes(key));
  if (!v || !*v) return "missing";
  return std::string((*v)->as_string());
}

struct TeardownTest : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("vesk-teardown-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(TeardownTest, ClosedByAThreadLocalAfterTheThreadsOtherLocals) {
  const fs::path path = dir / "db.vesk";
  std::thread([&] {
    // Constructed first, so destroyed last: after every thread-local the engine itself created.
    thread_local LateCloser closer;
    closer.open(path);
  }).join();
  EXPECT_EQ(stored(path, "late"), "written during teardown");
  EXPECT_EQ(stored(path, "early7"), "v");
}

TEST_F(TeardownTest, ClosedByAStaticAtProcessExit) {
  const fs::path path = dir / "db.vesk";
  EXPECT_EXIT(
      {
        static LateCloser closer;
        closer.open(path);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(stored(path, "late"), "written during teardown");
}

}  // namespace
}  // namespace torvi::vesk
