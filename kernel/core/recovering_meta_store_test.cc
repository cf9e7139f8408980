/*
 * Tests how RecoveringMetaStore gets past an engine that refuses work until it is reopened, once
 * on a real LocalMetaStore file under a file-size limit and once on a scripted stub. Both tests
 * pass open() a callable that builds the inner store; it runs for the first open and again for a
 * reopen, so it decides what the wrapper meets next.
 */
#include "kernel/core/recovering_meta_store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "kernel/core/local_meta_store.h"

namespace torvi::kernel {
namespace {

namespace fs = std::filesystem;

// The mime type is ballast: its length sets how much space the row takes, so 1024 bytes fill pages
// fast and 10 add little.
FileMetadata row(const std::string& path, std::size_t mime_bytes) {
  FileMetadata m;
  m.path = path;
  m.version = 1;
  m.mime_type = std::string(mime_bytes, 'm');
  return m;
}

// The file-size limit makes every write past the database's current size fail the way a full
// disk does, for this process only; lifting it is the space coming back.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes) {
    // The default action of SIGXFSZ ends the process. With the signal ignored, a write past the
    // limit returns an error instead, so this must come before the limit is set.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    // Only the soft limit drops; the hard limit stays, which is what lets an unprivileged process
    // raise the soft one again in lift().
    lim.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
  }
  ~FileSizeLimit() { lift(); }
  void lift() {
    if (lifted_) return;
    lifted_ = true;
    ::setrlimit(RLIMIT_FSIZE, &old_);
    // The handler goes back after the limit, so no write can meet the default action while the
    // limit is still low.
    std::signal(SIGXFSZ, old_handler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
  bool ok_ = false;
  bool lifted_ = false;
};

class RecoveringMetaStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/torvi-rms-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(RecoveringMetaStoreTest, DeletesSucceedOnceSpaceIsBackAfterAFullDisk) {
  const auto file = dir_ / "metastore.vesk";
  // The path is captured by value because the callable can run again at a reopen.
  auto opened = RecoveringMetaStore::open([file]() -> MetaResult<std::shared_ptr<MetaStore>> {
    auto local = LocalMetaStore::open(file);
    if (!local) return std::unexpected(std::move(local.error()));
    return std::shared_ptr<MetaStore>(std::move(*local));
  });
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  auto store = *opened;
  ASSERT_TRUE(store->put("/kept", row("/kept", 10)).has_value());

  std::vector<std::string> acked;
  {
    FileSizeLimit full(fs::file_size(file));
    ASSERT_TRUE(full.ok());
    // Bounded: the file cannot grow, so the first commit that needs a new page fails.
    bool failed = false;
    for (int i = 0; i < 4096 && !failed; ++i) {
      const std::string path = "/fill/" + std::to_string(i);
      if (store->put(path, row(path, 1024))) {
        // Only acknowledged puts are recorded; the path whose put failed is left out of the
        // deletes.
        acked.push_back(path);
      } else {
        failed = true;
      }
    }
    ASSERT_TRUE(failed);
  }
  // Space is back: the deletes that free it, and new writes, go through.
  for (const auto& path : acked) ASSERT_TRUE(store->remove(path).has_value()) << path;
  ASSERT_TRUE(store->put("/after", row("/after", 10)).has_value());
  EXPECT_TRUE(store->get("/kept")->has_value());
  EXPECT_TRUE(store->get("/after")->has_value());
  // Zero reopens would mean the deletes went through without the recovery path being used.
  EXPECT_GE(store->reopens(), 1u);
}

// A store whose every answer is the engine's latched refusal until it is opened again.
class LatchedStore : public MetaStore {
 public:
  explicit LatchedStore(bool latched) : latched_(latched) {}
  MetaResult<std::optional<FileMetadata>> get(std::string_view) override {
    if (latched_) return refusal();
    return std::optional<FileMetadata>();
  }
  MetaResult<void> put(std::string_view, FileMetadata) override {
    if (latched_) return refusal();
    return {};
  }
  MetaResult<bool> remove(std::string_view) override { return false; }
  MetaResult<std::vector<FileMetadata>> list(std::string_view) override {
    return std::vector<FileMetadata>{};
  }
  MetaResult<bool> exists(std::string_view) override { return false; }

 private:
  static std::unexpected<MetaStoreError> refusal() {
    return std::unexpected(MetaStoreError::io(
        "vesk begin_write: Previous I/O error occurred. Please close and re-open the database."));
  }
  // Fixed at construction, so a latched instance never heals; the way out is a new instance from
  // the open callable.
  bool latched_;
};

TEST(RecoveringMetaStore, ReopensOncePerCallAndKeepsTryingOnLaterCalls) {
  struct Case {
    const char* name;
    std::vector<int> opens;  // per open after the first: 0 fails, 1 latched again, 2 healthy
    bool first_call_ok;
    bool second_call_ok;
  } cases[] = {
      {"healthy after one reopen", {2}, true, true},
      {"latched again: one retry only, then the next call reopens", {1, 2}, false, true},
      {"reopen fails, the next call tries again", {0, 2}, false, true},
  };
  for (const auto& c : cases) {
    std::size_t next = 0;
    int opened = 0;
    auto store = RecoveringMetaStore::open([&]() -> MetaResult<std::shared_ptr<MetaStore>> {
      if (opened++ == 0) return std::make_shared<LatchedStore>(true);
      // Past the end of the script an open is healthy, so a surplus reopen shows up in the count
      // below and not as a failed call.
      const int kind = next < c.opens.size() ? c.opens[next++] : 2;
      if (kind == 0) return std::unexpected(MetaStoreError::io("open failed"));
      return std::make_shared<LatchedStore>(kind == 1);
    });
    ASSERT_TRUE(store.has_value());
    // Traced for {1, 2}: the put is refused, the reopen gives a latched store, and the one retry
    // fails. The get is refused, reopens to a healthy store and succeeds, which makes 3 opens, the
    // bound of 1 + 2.
    EXPECT_EQ((*store)->put("/a", FileMetadata{}).has_value(), c.first_call_ok) << c.name;
    EXPECT_EQ((*store)->get("/a").has_value(), c.second_call_ok) << c.name;
    EXPECT_LE(opened, 1 + static_cast<int>(c.opens.size())) << c.name;
  }
}

}  // namespace
}  // namespace torvi::kernel
