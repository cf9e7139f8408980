/*
 * Checks the page cache against an in-memory file whose written and synced bytes can be inspected
 * and whose calls can be made to fail, and checks the buffer pool on its own. The cache tests
 * dirty pages through short-lived handles, then compare what reads return with what reached the
 * file. The handles sit in inner scopes or temporaries because a page still on loan would abort
 * the next ordinary read or flush of it.
 */
#include "vesk/tree_store/page_store/cached_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "vesk/crash_backend_testutil.h"

namespace torvi::vesk {
namespace {

using testing::CrashBackend;
using testing::CrashState;

// Each test calls make() first, as cache is null until then. The file starts as all zeros, so a
// nonzero byte must come from the test itself.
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
  // The clean hint skips the write buffer, so this reads the file, where the change has not
  // arrived yet.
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
  // This shares the dirty buffer itself, so the next write() sees two owners and must continue on
  // a copy; changing it in place would turn the held 1 into a 2.
  auto held = *cache->read(0, kPage, false);
  { cache->write(0, kPage, false)->mem()[0] = 2; }
  EXPECT_EQ(held->at(0), 1);
  EXPECT_EQ((*cache->read(0, kPage, false))->at(0), 2);
}

// The budget of 8 pages allows 4 dirty ones. The fifth write counts 2560 bytes against a half of
// 2048, so 512 bytes, one page, must go to the file before the buffer is lent.
TEST_F(CacheFixture, WriteBackKeepsBufferUnderHalfBudget) {
  make(8);
  for (std::uint64_t i = 0; i < 5; ++i) {
    auto w = cache->write(i * kPage, kPage, true);
    ASSERT_TRUE(w);
    w->mem()[0] = static_cast<std::uint8_t>(i + 1);
  }
  EXPECT_LE(cache->write_buffer_bytes(), 4 * kPage);
  EXPECT_EQ(state->current[0], 1);  // the oldest page went to the file
  // Page 0 now comes from the file and the other four from the write buffer, and the caller can't
  // tell the difference.
  for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ((*cache->read(i * kPage, kPage, false))->at(0), i + 1);
}

TEST_F(CacheFixture, OverwriteBeyondEndNeedsNoRead) {
  make(64, 2);
  EXPECT_TRUE(cache->write(8 * kPage, kPage, true));
  // Without overwrite the old contents are needed, and page 9 lies past the end of the two-page
  // file, so the read fails and sets the failure flag.
  auto r = cache->write(9 * kPage, kPage, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "I/O error: failed to fill whole buffer");
  EXPECT_TRUE(cache->io_failed());
}

TEST_F(CacheFixture, FailureLatchesAndCloseRefuses) {
  make(64);
  // Puts page 0 into the read cache while the backend still works; the check after the failure
  // depends on it.
  auto cached = cache->read(0, kPage, true);
  ASSERT_TRUE(cached);
  { cache->write(kPage, kPage, true)->mem()[0] = 9; }
  state->fail_at = state->calls;  // the next backend call fails
  auto f = cache->flush();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), StorageError::Kind::Io);
  // The dirty page is still buffered after the failed flush, so this second flush reaches the
  // failure check and is refused there, with a different error from the first.
  EXPECT_EQ(cache->flush().error().to_string(),
            "Previous I/O error occurred. Please close and re-open the database.");
  EXPECT_EQ(cache->read(3 * kPage, kPage, true).error().kind(), StorageError::Kind::PreviousIo);
  EXPECT_TRUE(cache->read(0, kPage, true));  // cached pages stay readable
  ASSERT_TRUE(cache->close());
  // Page 5 was never cached, so the read gets as far as the failure check, which now reports the
  // close instead of the earlier error.
  EXPECT_EQ(cache->read(5 * kPage, kPage, true).error().to_string(), "Database has been closed");
}

TEST_F(CacheFixture, CancelAndInvalidate) {
  make(64);
  { cache->write(2 * kPage, kPage, true)->mem()[0] = 7; }
  cache->cancel_pending_write(2 * kPage);
  cache->cancel_pending_write(3 * kPage);  // absent: nothing happens
  EXPECT_EQ(cache->write_buffer_bytes(), 0u);
  // With the only dirty page cancelled, the flush has nothing to write and the file keeps its
  // zero.
  ASSERT_TRUE(cache->flush());
  EXPECT_EQ(state->durable[2 * kPage], 0);
  // Loads one page so that the invalidation has something to drop and the counter must fall from
  // 512 to 0.
  ASSERT_TRUE(cache->read(0, kPage, true));
  cache->invalidate_cache_all();
  EXPECT_EQ(cache->read_cache_bytes(), 0u);
}

// A recycled buffer never carries its last page's bytes into a new page, is never taken while a
// reader still holds it, and the spares stay bounded.
TEST(PageBufferPool, RecyclesOnlyFreeBuffersAndHandsThemOutClean) {
  constexpr std::size_t kLen = 64, kMax = 3;
  const std::vector<std::uint8_t> pattern(kLen, 0xAB);
  struct Case {
    const char* name;
    bool reader_keeps_it;  // a second reference outlives the first
    int how;               // 0 zeroed, 1 copy_of, 2 unfilled (then filled by the caller)
  };
  const Case cases[] = {{"zeroed after release", false, 0}, {"copy after release", false, 1},
                        {"unfilled after release", false, 2}, {"zeroed while a reader holds it", true, 0},
                        {"copy while a reader holds it", true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = PageBufferPool::make(kLen, kMax);
    PageBuffer first = pool->copy_of(pattern);
    // The address identifies the buffer: seeing it again in the next one proves reuse, which
    // content alone could not show.
    const std::uint8_t* first_bytes = first->data();
    PageBuffer reader = c.reader_keeps_it ? first : nullptr;
    first.reset();
    EXPECT_EQ(pool->spare_count(), c.reader_keeps_it ? 0u : 1u);
    const std::vector<std::uint8_t> other(kLen, 0x11);
    PageBuffer next = c.how == 0 ? pool->zeroed(kLen) : c.how == 1 ? pool->copy_of(other) : pool->unfilled(kLen);
    ASSERT_EQ(next->size(), kLen);
    EXPECT_EQ(next->data() == first_bytes, !c.reader_keeps_it);  // reused only when nobody holds it
    // The unfilled case is left out here because its content is unspecified until the caller fills
    // it.
    if (c.how == 0) {
      EXPECT_EQ(*next, std::vector<std::uint8_t>(kLen, 0));
    } else if (c.how == 1) {
      EXPECT_EQ(*next, other);
    }
    if (reader) {
      EXPECT_EQ(*reader, pattern);  // the reader's bytes are untouched
    }
  }

  auto pool = PageBufferPool::make(kLen, kMax);
  {
    std::vector<PageBuffer> many;
    // Seven pooled buffers are alive at once, so none can be reused. When the vector goes, three
    // become spares and the other four are deleted; the double-length one has no link to the pool.
    for (std::size_t i = 0; i < kMax + 4; ++i) many.push_back(pool->zeroed(kLen));
    many.push_back(pool->zeroed(kLen * 2));  // another length: never pooled
    EXPECT_EQ(many.back()->size(), kLen * 2);
  }
  EXPECT_EQ(pool->spare_count(), kMax);
}

// Buffers come back from whichever thread drops them last, also after the pool's owner is gone.
TEST(PageBufferPool, BuffersReturnFromOtherThreadsAndOutliveTheOwner) {
  auto pool = PageBufferPool::make(32, 16);
  std::vector<PageBuffer> held;
  for (int i = 0; i < 8; ++i) held.push_back(pool->copy_of(std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(i))));
  // The thread's closure holds the only references, so clear() runs the deleters there. The join
  // makes sure that all eight are back before they are counted.
  std::thread t([moved = std::move(held)]() mutable { moved.clear(); });
  t.join();
  EXPECT_EQ(pool->spare_count(), 8u);
  PageBuffer survivor = pool->zeroed(32);
  std::weak_ptr<PageBufferPool> watch = pool;
  pool.reset();
  EXPECT_FALSE(watch.expired());  // the outstanding buffer keeps it
  (*survivor)[0] = 5;
  // The last buffer first goes back among the spares; then its deleter drops the final reference
  // to the pool, which deletes them all.
  survivor.reset();
  EXPECT_TRUE(watch.expired());
}

// A page freed and dropped from the cache lends its buffer to the next new page, which must read
// and write as zeros, not as the freed page's bytes.
TEST_F(CacheFixture, ANewPageNeverShowsAFreedPagesBytes) {
  make(64);
  {
    auto w = cache->write(kPage, kPage, true);
    ASSERT_TRUE(w);
    std::fill(w->mem().begin(), w->mem().end(), std::uint8_t{0xCD});
  }
  // The flush moves the page's buffer into the read cache, which then holds its only reference, so
  // invalidating the page sends that buffer to the pool.
  ASSERT_TRUE(cache->flush());
  cache->invalidate_cache(kPage, kPage);
  EXPECT_GE(cache->buffers().spare_count(), 1u);
  {
    auto w = cache->write(3 * kPage, kPage, true);
    ASSERT_TRUE(w);
    EXPECT_TRUE(std::all_of(w->bytes().begin(), w->bytes().end(), [](std::uint8_t b) { return b == 0; }));
    w->mem()[0] = 1;
  }
  ASSERT_TRUE(cache->flush());
  EXPECT_EQ(state->durable[3 * kPage], 1);
  EXPECT_TRUE(std::all_of(state->durable.begin() + 3 * kPage + 1, state->durable.begin() + 4 * kPage,
                          [](std::uint8_t b) { return b == 0; }));
  // Invalidation concerns the cache alone: the freed page's bytes remain in the file.
  EXPECT_EQ(state->durable[kPage], 0xCD);
}

// Records each gathered write the cache hands down, then passes it on.
class RunRecorder final : public StorageBackend {
 public:
  // The list is borrowed, so it must outlive every write made through the recorder.
  RunRecorder(std::unique_ptr<StorageBackend> inner, std::vector<std::pair<std::uint64_t, std::size_t>>& runs)
      : inner_(std::move(inner)), runs_(runs) {}
  std::string debug_string() const override { return "RunRecorder"; }
  std::expected<std::uint64_t, StorageError> len() override { return inner_->len(); }
  std::expected<void, StorageError> read(std::uint64_t offset, MutBytes out) override { return inner_->read(offset, out); }
  std::expected<void, StorageError> set_len(std::uint64_t len) override { return inner_->set_len(len); }
  std::expected<void, StorageError> sync_data() override { return inner_->sync_data(); }
  // Single writes are recorded as runs of one, so a page written back early would show up as an
  // extra entry.
  std::expected<void, StorageError> write(std::uint64_t offset, Bytes data) override {
    runs_.emplace_back(offset, 1);
    return inner_->write(offset, data);
  }
  std::expected<void, StorageError> write_parts(std::uint64_t offset, std::span<const Bytes> parts) override {
    runs_.emplace_back(offset, parts.size());
    return inner_->write_parts(offset, parts);
  }
  std::expected<void, StorageError> close() override { return inner_->close(); }

 private:
  std::unique_ptr<StorageBackend> inner_;
  std::vector<std::pair<std::uint64_t, std::size_t>>& runs_;
};

// A flush writes the dirty pages in file order, each run of touching pages in one call, and every
// page's bytes arrive at its own offset.
TEST_F(CacheFixture, FlushWritesRunsOfTouchingPagesTogether) {
  using Runs = std::vector<std::pair<std::uint64_t, std::size_t>>;
  struct Case {
    const char* name;
    std::vector<std::uint64_t> pages;  // in the order they are dirtied
    Runs want;                         // (first page, pages in the run)
  };
  // In the last case the sorted pages are 2, 3, 4, 7, 8 and 12; the gaps after 4 and 8 split them
  // into runs of three, two and one.
  const Case cases[] = {{"one page", {5}, {{5, 1}}},
                        {"scattered", {9, 1, 5}, {{1, 1}, {5, 1}, {9, 1}}},
                        {"one run dirtied out of order", {3, 1, 2, 0}, {{0, 4}}},
                        {"runs and a single", {12, 2, 3, 7, 4, 8}, {{2, 3}, {7, 2}, {12, 1}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state = std::make_shared<CrashState>();
    state->current.assign(16 * kPage, 0);
    state->durable = state->current;
    Runs runs;
    // At most six pages get dirty, far below the 32 that half of this budget allows, so the flush
    // alone writes to the file.
    cache = std::make_unique<PagedCachedFile>(
        std::make_unique<RunRecorder>(std::make_unique<CrashBackend>(state), runs), kPage, 64 * kPage);
    for (std::uint64_t p : c.pages) {
      auto w = cache->write(p * kPage, kPage, true);
      ASSERT_TRUE(w);
      // The fill value is the page number plus one, so that page 0 also differs from an untouched
      // page.
      std::fill(w->mem().begin(), w->mem().end(), static_cast<std::uint8_t>(p + 1));
    }
    ASSERT_TRUE(cache->flush());
    Runs want;
    for (auto [page, n] : c.want) want.emplace_back(page * kPage, n);
    EXPECT_EQ(runs, want);
    // All 16 pages are compared, so bytes that landed at a wrong offset show up in the clean pages
    // as well.
    for (std::uint64_t p = 0; p < 16; ++p) {
      const bool dirty = std::find(c.pages.begin(), c.pages.end(), p) != c.pages.end();
      const std::uint8_t expect = dirty ? static_cast<std::uint8_t>(p + 1) : 0;
      EXPECT_TRUE(std::all_of(state->durable.begin() + p * kPage, state->durable.begin() + (p + 1) * kPage,
                              [&](std::uint8_t b) { return b == expect; }))
          << "page " << p;
    }
  }
}

}  // namespace
}  // namespace torvi::vesk
