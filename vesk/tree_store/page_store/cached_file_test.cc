#include "vesk/tree_store/page_store/cached_file.h"

#include <gtest/gtest.h>

#include "vesk/crash_backend_testutil.h"

namespace torvi::vesk {
namespace {

using testing::CrashBackend;
using testing::CrashState;

struct CacheFixture : ::testing::Test {
  static constexpr std::uint64_t kPage = 512;
  std::shared_ptr<CrashState> state = std::make_shared<CrashState>();
  std::unique_ptr<PagedCachedFile> cache;
  void make(std::uint64_t budget_pages, std::uint64_t file_pages = 16) {
    state->current.assign(file_pages * kPage, 0);
    state->durable = state->current;
    cache = std::make_unique<PagedCachedFile>(std::make_unique<CrashBackend>(state), kPage, budget_pages * kPage);
  }
};

TEST_F(CacheFixture, DirtyPagesVisibleOnlyWithoutCleanHint) {
  make(64);
  {
    auto w = cache->write(kPage, kPage, false);
    ASSERT_TRUE(w);
    w->mem()[0] = 42;
  }
  EXPECT_EQ((*cache->read(kPage, kPage, false))->at(0), 42);
  EXPECT_EQ((*cache->read(kPage, kPage, true))->at(0), 0);
  {
    auto again = cache->write(kPage, kPage, false);
    EXPECT_EQ(again->bytes()[0], 42);  // the first use's change is kept
  }
  ASSERT_TRUE(cache->flush());
  EXPECT_EQ(state->durable[kPage], 42);
}

TEST_F(CacheFixture, ReaderKeepsItsBytesWhenPageIsRewritten) {
  make(64);
  { cache->write(0, kPage, true)->mem()[0] = 1; }
  auto held = *cache->read(0, kPage, false);
  { cache->write(0, kPage, false)->mem()[0] = 2; }
  EXPECT_EQ(held->at(0), 1);
  EXPECT_EQ((*cache->read(0, kPage, false))->at(0), 2);
}

TEST_F(CacheFixture, WriteBackKeepsBufferUnderHalfBudget) {
  make(8);
  for (std::uint64_t i = 0; i < 5; ++i) {
    auto w = cache->write(i * kPage, kPage, true);
    ASSERT_TRUE(w);
    w->mem()[0] = static_cast<std::uint8_t>(i + 1);
  }
  EXPECT_LE(cache->write_buffer_bytes(), 4 * kPage);
  EXPECT_EQ(state->current[0], 1);  // the oldest page went to the file
  for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ((*cache->read(i * kPage, kPage, false))->at(0), i + 1);
}

TEST_F(CacheFixture, OverwriteBeyondEndNeedsNoRead) {
  make(64, 2);
  EXPECT_TRUE(cache->write(8 * kPage, kPage, true));
  auto r = cache->write(9 * kPage, kPage, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "I/O error: failed to fill whole buffer");
  EXPECT_TRUE(cache->io_failed());
}

TEST_F(CacheFixture, FailureLatchesAndCloseRefuses) {
  make(64);
  auto cached = cache->read(0, kPage, true);
  ASSERT_TRUE(cached);
  { cache->write(kPage, kPage, true)->mem()[0] = 9; }
  state->fail_at = state->calls;  // the next backend call fails
  auto f = cache->flush();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), StorageError::Kind::Io);
  EXPECT_EQ(cache->flush().error().to_string(),
            "Previous I/O error occurred. Please close and re-open the database.");
  EXPECT_EQ(cache->read(3 * kPage, kPage, true).error().kind(), StorageError::Kind::PreviousIo);
  EXPECT_TRUE(cache->read(0, kPage, true));  // cached pages stay readable
  ASSERT_TRUE(cache->close());
  EXPECT_EQ(cache->read(5 * kPage, kPage, true).error().to_string(), "Database has been closed");
}

TEST_F(CacheFixture, CancelAndInvalidate) {
  make(64);
  { cache->write(2 * kPage, kPage, true)->mem()[0] = 7; }
  cache->cancel_pending_write(2 * kPage);
  cache->cancel_pending_write(3 * kPage);  // absent: nothing happens
  EXPECT_EQ(cache->write_buffer_bytes(), 0u);
  ASSERT_TRUE(cache->flush());
  EXPECT_EQ(state->durable[2 * kPage], 0);
  ASSERT_TRUE(cache->read(0, kPage, true));
  cache->invalidate_cache_all();
  EXPECT_EQ(cache->read_cache_bytes(), 0u);
}

}  // namespace
}  // namespace torvi::vesk
