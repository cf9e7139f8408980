/*
 * Drives the page store over an in-memory file whose current and synced bytes can be read
 * separately. Each test builds a small store through the fixture, allocates or frees pages,
 * commits, and compares page numbers, file length and the logged backend calls with exact values.
 * Allocation, reuse and growth come first, then the trimming done by a commit, then the order of
 * its writes and syncs and what remains after one fails.
 */
#include "vesk/tree_store/page_store/page_manager.h"

#include <gtest/gtest.h>

#include "vesk/crash_backend_testutil.h"

namespace torvi::vesk {
namespace {

using testing::CrashBackend;
using testing::CrashState;

struct StoreFixture : ::testing::Test {
  std::shared_ptr<CrashState> state = std::make_shared<CrashState>();
  std::shared_ptr<TransactionalMemory> mem;
  PageTracker ignore;
  // Lays out one header page followed by the usable bytes, so 16 * 4096 gives 16 data pages in a
  // 17-page file. The header image is copied to both the current and the durable bytes, so a store
  // starts from a file that counts as synced. With the default region size these small files stay
  // in one region.
  void make(std::uint64_t usable_bytes, std::uint32_t region_pages = 1u << 20, std::uint32_t page_size = 4096) {
    FileLayout layout = FileLayout::for_usable_bytes(usable_bytes, region_pages, 0, page_size);
    FileHeader h = FileHeader::new_for(layout);
    state->current.assign(layout.len(), 0);
    auto hb = h.to_bytes(true);
    std::copy(hb.begin(), hb.end(), state->current.begin());
    state->durable = state->current;
    auto cache = std::make_unique<PagedCachedFile>(std::make_unique<CrashBackend>(state), page_size, 1 << 24);
    mem = std::make_shared<TransactionalMemory>(std::move(cache), h, false);
  }
  // Reads the synced bytes, not the current ones, so it shows only what a completed sync has made
  // durable.
  FileHeader disk_header() { return FileHeader::from_bytes(state->durable.data())->first; }
};

TEST_F(StoreFixture, AllocationOrders) {
  make(257 * 4096);
  struct Case {
    std::uint64_t size;
    std::uint8_t order;
  };
  // An order-k block holds 2^k pages: 4097 bytes need two pages, hence order 1, and 12288 bytes
  // need three, rounded up to four, hence order 2.
  for (Case c : std::vector<Case>{{1, 0}, {4096, 0}, {4097, 1}, {12288, 2}}) {
    auto p = mem->allocate(c.size, ignore);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->number.order, c.order) << c.size;
    EXPECT_TRUE(mem->uncommitted(p->number));
  }
}

// With every page taken, whatever is freed or discarded is all there is to allocate: it must come
// back instead of the file growing.
TEST_F(StoreFixture, FreedPagesAreReusedAndDiscardReturnsAll) {
  make(257 * 4096);
  std::vector<PageNumber> taken;
  for (int i = 0; i < 257; ++i) taken.push_back(mem->allocate(1, ignore)->number);
  const std::uint64_t len = mem->header_copy().layout().len();
  mem->free(taken[100], ignore);
  EXPECT_EQ(mem->allocate(100, ignore)->number, taken[100]);
  ASSERT_TRUE(mem->commit(std::nullopt, std::nullopt, 1, false, ShrinkMode::Off));
  EXPECT_FALSE(mem->free_if_uncommitted(taken[7], ignore));  // committed: left to the caller
  mem->free(taken[7], ignore);
  mem->free(taken[200], ignore);
  auto c = mem->allocate(100, ignore)->number;
  auto d = mem->allocate(100, ignore)->number;
  EXPECT_NE(c, d);
  for (PageNumber p : {c, d}) EXPECT_TRUE(p == taken[7] || p == taken[200]) << p.to_string();
  mem->discard_uncommitted();
  EXPECT_EQ(mem->uncommitted_count(), 0u);
  auto e = mem->allocate(100, ignore)->number;
  auto f = mem->allocate(100, ignore)->number;
  // Discarding gives back c and d, allocated since the commit, and they may be handed out again in
  // either order, so the pairs are compared sorted.
  EXPECT_EQ(std::min(e, f), std::min(c, d));
  EXPECT_EQ(std::max(e, f), std::max(c, d));
  EXPECT_EQ(mem->header_copy().layout().len(), len);
}

TEST_F(StoreFixture, FullTrailingRegionGrowsTheFile) {
  make(257 * 4096);
  for (int i = 0; i < 257; ++i) ASSERT_TRUE(mem->allocate(1, ignore));
  ASSERT_TRUE(mem->allocate(1, ignore));
  // The 258th page finds all 257 taken, and the growth doubles the region to 514 pages; the header
  // page makes the file 515 pages long.
  EXPECT_EQ(mem->header_copy().trailing_region_pages, 514u);
  EXPECT_EQ(state->current.size(), 515u * 4096);
}

TEST_F(StoreFixture, ShrinkModes) {
  struct Case {
    ShrinkMode mode;
    std::uint32_t taken;  // of 16 pages, the first `taken` stay allocated
    std::uint32_t expect_pages;
  };
  // With 6 of 16 pages taken, Moderate gives up half of the 10 free ones (16 - 5 = 11) and Full
  // all 10. With 9 taken, the 7 free pages are too few for Moderate to cut any. Full on an empty
  // store still keeps one page.
  const std::vector<Case> cases = {
      {ShrinkMode::Off, 6, 16},      {ShrinkMode::Moderate, 6, 11}, {ShrinkMode::Full, 6, 6},
      {ShrinkMode::Moderate, 9, 16}, {ShrinkMode::Full, 9, 9},      {ShrinkMode::Full, 0, 1},
      {ShrinkMode::Moderate, 0, 8},
  };
  for (const auto& c : cases) {
    make(16 * 4096);
    for (std::uint32_t i = 0; i < c.taken; ++i) ASSERT_TRUE(mem->allocate(1, ignore));
    ASSERT_TRUE(mem->commit(std::nullopt, std::nullopt, 1, false, c.mode));
    EXPECT_EQ(mem->header_copy().trailing_region_pages, c.expect_pages) << static_cast<int>(c.mode) << " " << c.taken;
    EXPECT_EQ(state->current.size(), (1 + c.expect_pages) * 4096ull);
  }
}

// The order of writes and syncs of a commit: the new slot is durable before the primary flips
// (two-phase), and the file is cut only after the header that stops using the pages is durable.
TEST_F(StoreFixture, CommitSyncOrder) {
  make(16 * 4096);
  state->record_log = true;
  auto p = mem->allocate(1, ignore);
  ASSERT_TRUE(p);
  p->mem()[0] = 1;
  *p = PageMut{};
  ASSERT_TRUE(mem->commit(BtreeHeader{PageNumber{0, 0, 0}, {}, 1}, std::nullopt, 7, true, ShrinkMode::Off));
  std::vector<std::string> two_phase = {"write 4096 4096", "write 0 4096", "sync", "write 0 4096", "sync"};
  std::vector<std::string> got = state->log;
  // Only the two entries before the first sync are sorted, so the position of both syncs and of
  // the second header write is still checked.
  std::sort(got.begin(), got.begin() + 2);  // the page and the first header write may come in any order
  std::sort(two_phase.begin(), two_phase.begin() + 2);
  EXPECT_EQ(got, two_phase);
  EXPECT_EQ(disk_header().primary().transaction_id, 7u);
  EXPECT_TRUE(disk_header().two_phase);

  state->log.clear();
  ASSERT_TRUE(mem->commit(std::nullopt, std::nullopt, 8, false, ShrinkMode::Full));
  // A one-phase commit writes the header once and syncs once. The cut comes last and leaves 8192
  // bytes: the header page and the one data page.
  EXPECT_EQ(state->log, (std::vector<std::string>{"write 0 4096", "sync", "set_len 8192"}));
  EXPECT_EQ(disk_header().primary().transaction_id, 8u);
  EXPECT_FALSE(disk_header().two_phase);
}

TEST_F(StoreFixture, FailedCommitLatchesAndKeepsOldSlot) {
  make(16 * 4096);
  ASSERT_TRUE(mem->commit(std::nullopt, std::nullopt, 1, true, ShrinkMode::Off));
  state->fail_at = state->calls + 1;  // the first sync of the next commit fails
  auto r = mem->commit(std::nullopt, std::nullopt, 2, true, ShrinkMode::Off);
  ASSERT_FALSE(r);
  EXPECT_TRUE(mem->needs_recovery());
  // The failed sync comes before the header write that would flip the primary, so transaction 1
  // stays the committed one in memory and in the synced bytes.
  EXPECT_EQ(mem->last_committed_id(), 1u);
  EXPECT_EQ(disk_header().primary().transaction_id, 1u);
  EXPECT_EQ(mem->storage().check_io_errors().error().kind(), StorageError::Kind::PreviousIo);
}

}  // namespace
}  // namespace torvi::vesk
