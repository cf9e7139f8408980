/*
 * Hands out, frees and commits the pages of one file, keeping allocators, header and file length
 * in step under state_mutex_. A page goes from the allocators, after growing the file if they have
 * none, into uncommitted_pages_; commit empties that set, while discard_uncommitted frees what it
 * holds. A commit fills the secondary header slot and then makes it primary. Failures that may
 * leave file and memory apart latch needs_recovery_, after which commit refuses to run. Code that
 * holds both mutexes takes state_mutex_ before uncommitted_mutex_.
 */
#include "vesk/tree_store/page_store/page_manager.h"


#include <bit>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

namespace torvi::vesk {

namespace {
// For broken internal rules. Failures that a disk or a damaged file can cause are returned as
// StorageError instead.
[[noreturn]] void invariant(const char* what) {
  std::fprintf(stderr, "vesk page store invariant violated: %s\n", what);
  std::abort();
}
// Trivially destructible, so it stays usable while a late close runs during thread teardown.
thread_local Lifetime t_lifetime = Lifetime::Short;
// Off by default: a thread may draw on the held-back pages only while a ReserveScope has switched
// this on.
thread_local bool t_reserve = false;
// A commit that allocated more than this is no small commit: its pages are not taken as a sign
// of pages that every commit rewrites (a bulk load rewrites most leaves commit after commit).
constexpr std::size_t kSmallCommitPages = 64;
}  // namespace

// Scopes nest because each one restores the value it found, so they must end in reverse order and
// on the thread that made them.
LifetimeScope::LifetimeScope(Lifetime l) : saved_(t_lifetime) { t_lifetime = l; }
LifetimeScope::~LifetimeScope() { t_lifetime = saved_; }
Lifetime LifetimeScope::current() { return t_lifetime; }

// Nests like LifetimeScope; allocate reads the value on the calling thread.
ReserveScope::ReserveScope(bool allowed) : saved_(t_reserve) { t_reserve = allowed; }
ReserveScope::~ReserveScope() { t_reserve = saved_; }
bool ReserveScope::current() { return t_reserve; }

void PageTracker::record(PageNumber p) {
  std::lock_guard l(mutex_);
  switch (state_) {
    case State::Ignore:
      return;
    case State::Track:
      // A page handed out twice or released untracked can only follow page numbers a damaged
      // file holds (one page in two trees); the set stays a set.
      pages_.insert(p);
      return;
    case State::Closed:
      invariant("Page tracker is closed");
  }
}

// A page that was not recorded is no error: the erase then does nothing.
void PageTracker::forget(PageNumber p) {
  std::lock_guard l(mutex_);
  switch (state_) {
    case State::Ignore:
      return;
    case State::Track:
      pages_.erase(p);
      return;
    case State::Closed:
      invariant("Page tracker is closed");
  }
}

// Hands the recorded pages over once. A second close aborts, as do later calls of record and
// forget. A tracker set to ignore yields an empty set.
PageSet PageTracker::close() {
  std::lock_guard l(mutex_);
  if (state_ == State::Closed) invariant("Page tracker is closed");
  PageSet out = std::move(pages_);
  pages_.clear();
  if (state_ != State::Track) out.clear();
  state_ = State::Closed;
  return out;
}

// Also drops what was recorded so far. A closed tracker stays closed.
void PageTracker::set_ignore() {
  std::lock_guard l(mutex_);
  if (state_ == State::Track) {
    pages_.clear();
    state_ = State::Ignore;
  }
}

// The header is copied into state_ and not moved, since the other initialisers still read it. The
// last two members repeat layout values so that check_range can work without state_mutex_.
TransactionalMemory::TransactionalMemory(std::unique_ptr<PagedCachedFile> storage, FileHeader header,
                                         bool needs_recovery)
    : storage_(std::move(storage)),
      state_{header, AllocatorSet(header.layout())},
      region_size_((static_cast<std::uint64_t>(header.region_max_data_pages) + header.region_header_pages) *
                   header.page_size),
      region_header_bytes_(static_cast<std::uint64_t>(header.region_header_pages) * header.page_size),
      page_size_(header.page_size),
      region_max_data_pages_(header.region_max_data_pages),
      needs_recovery_(needs_recovery),
      layout_len_(header.layout().len()),
      num_regions_(header.layout().num_regions()) {}

// Latches the failure both here and in the storage. The flag here is lowered again by
// finish_repair or restore_allocator_state.
void TransactionalMemory::set_needs_recovery() {
  needs_recovery_.store(true, std::memory_order_release);
  storage_->set_failed();
}

// Vets page numbers that may come from a damaged file before they become offsets.
std::expected<void, StorageError> TransactionalMemory::check_range(PageNumber p) const {
  // The order is tested first, which bounds the shift. Index 5 at order 3 covers pages 40 to 47,
  // so the region must allow (5 + 1) << 3 = 48 pages.
  bool ok = p.order <= MAX_ORDER && p.region < num_regions_.load() &&
            (static_cast<std::uint64_t>(p.index) + 1) << p.order <= region_max_data_pages_;
  if (ok) {
    // The test above uses the size of a full region. A shorter trailing region needs this second
    // one, against the real end of the file.
    std::uint64_t end = offset_of(p) + p.length(page_size_);
    ok = end <= layout_len_.load();
  }
  if (!ok) return std::unexpected(StorageError::corrupted(fmt::format("Page {} is outside the file", p.to_string())));
  return {};
}

std::expected<PageRef, StorageError> TransactionalMemory::get_page(PageNumber p, PageHint hint) const {
  if (auto r = check_range(p); !r) return std::unexpected(r.error());
  auto buf = const_cast<PagedCachedFile&>(*storage_).read(offset_of(p), p.length(page_size_), hint == PageHint::Clean);
  if (!buf) return std::unexpected(buf.error());
  return PageRef{std::move(*buf), p};
}

std::expected<PageMut, StorageError> TransactionalMemory::get_page_mut(PageNumber p) {
  if (auto r = check_range(p); !r) return std::unexpected(r.error());
  auto w = storage_->write(offset_of(p), p.length(page_size_), false);
  if (!w) return std::unexpected(w.error());
  return PageMut{std::move(*w), p};
}

bool TransactionalMemory::uncommitted(PageNumber p) const {
  std::lock_guard l(uncommitted_mutex_);
  return uncommitted_pages_.contains(p);
}

// After a commit with more than kSmallCommitPages pages this is false for every page, since commit
// then clears the set.
bool TransactionalMemory::rewritten_recently(PageNumber p) const {
  std::lock_guard l(uncommitted_mutex_);
  return previous_commit_pages_.contains(p);
}

std::uint64_t TransactionalMemory::uncommitted_count() const {
  std::lock_guard l(uncommitted_mutex_);
  return uncommitted_pages_.size();
}

// Tries the free space first, then the reserve if this thread may use it, then growth. The state
// lock is held throughout, so no other thread can take the new space before this call does.
std::expected<PageMut, StorageError> TransactionalMemory::allocate(std::uint64_t size, PageTracker& tracker) {
  // With 4096-byte pages, 20000 bytes need 5 pages, and bit_width(4) = 3 gives order 3, a block of
  // 8. Size 0 gives 0 pages and takes order 0, which keeps pages - 1 from wrapping.
  std::uint64_t pages = (size + page_size_ - 1) / page_size_;
  std::uint8_t order = pages <= 1 ? 0 : static_cast<std::uint8_t>(std::bit_width(pages - 1));
  if (order > MAX_ORDER) return std::unexpected(StorageError::value_too_large(size));
  PageNumber p;
  WritablePage page;
  {
    std::lock_guard l(state_mutex_);
    const Lifetime life = LifetimeScope::current();
    // Short-lived pages and the others follow separate runs, so that one kind does not break up
    // the other's sequence.
    AllocatorSet::Run& run = life == Lifetime::Short ? short_run_ : run_;
    auto pick = [&] {
      return order == 0 ? state_.allocators.allocate_page_after(run, life, last_short_pages_)
                        : state_.allocators.allocate(order);
    };
    auto got = pick();
    if (!got && !reserve_.empty() && ReserveScope::current()) {
      // A transaction that frees space may use the reserve before it asks the disk for more.
      for (const PageNumber& r : reserve_) state_.allocators.free(r);
      // The whole reserve is given up at once; the next commit refills it towards reserve_target_.
      reserve_.clear();
      reserve_pages_ = 0;
      got = pick();
      if (!got) got = state_.allocators.allocate(order);
    }
    if (!got) {
      if (auto r = grow_locked(order); !r) return std::unexpected(r.error());
      got = pick();
      if (!got) got = state_.allocators.allocate(order);
      if (!got) {
        // The new space is free, so only allocator state that disagrees with the file (read
        // from a damaged one) gets here.
        set_needs_recovery();
        return std::unexpected(StorageError::corrupted("No free page after the file grew: the allocator state is damaged"));
      }
    }
    p = *got;
    if (order == 0) run.record(p);
    // Commit turns this count into last_short_pages_, which guides the single-page search of the
    // next transaction.
    if (order == 0 && life == Lifetime::Short) ++short_pages_;
    {
      // Entered before the buffer is requested: if that fails, the tracker has not heard of the
      // page, but discard_uncommitted still finds and frees it.
      std::lock_guard u(uncommitted_mutex_);
      uncommitted_pages_.insert(p);
    }
    auto w = storage_->write(offset_of(p), p.length(page_size_), true);
    if (!w) return std::unexpected(w.error());
    page = std::move(*w);
  }
  tracker.record(p);
  return PageMut{std::move(page), p};
}

// The caller holds state_mutex_. The new layout changes the header in memory only; the next commit
// writes it out.
std::expected<void, StorageError> TransactionalMemory::grow_locked(std::uint8_t order) {
  const FileLayout current = state_.header.layout();
  // Room for the short-lived area needs only a little growth; it moves there next.
  FileLayout grown = order == 0 && state_.allocators.area_growth_pending() ? current.grown_by(kAreaGrowthPages)
                                                                          : current.growth_target(order);
  if (grown.len() < current.len()) invariant("grown layout is shorter");
  auto r = storage_->resize(grown.len());
  if (!r && r.error().is_growth_refused()) {
    // A nearly full disk may still hold the block this allocation needs.
    const FileLayout least = current.grown_by(std::max<std::uint32_t>(1u << order, 16));
    // A size no smaller than the refused one is not worth a second try, and one that adds nothing
    // would not help.
    if (least.len() < grown.len() && least.len() > current.len()) {
      grown = least;
      r = storage_->resize(grown.len());
    }
  }
  if (!r) {
    // A refused growth left the file as it was: only this allocation fails. Anything else may
    // have left the file in between.
    if (!r.error().is_growth_refused()) set_needs_recovery();
    return std::unexpected(r.error());
  }
  // This follows the resize so that the allocators never offer space the file lacks. Publishing
  // comes last, as check_range reads those values without the lock.
  state_.allocators.resize_to(grown);
  state_.header.set_layout(grown);
  publish_layout(state_.header);
  return {};
}

void TransactionalMemory::top_up_reserve_locked() {
  // In as few blocks as the free space allows: one aligned block keeps the reserve out of the
  // way of the runs that commits write.
  std::uint32_t need = reserve_target_ - std::min(reserve_pages_, reserve_target_);
  while (need > 0) {
    // The largest power of two within the need: 13 pages are sought as 8, then 4, then 1, if
    // blocks of those sizes are free.
    std::uint8_t order = static_cast<std::uint8_t>(std::bit_width(need) - 1);
    std::optional<PageNumber> p;
    // Falls back to smaller blocks. Order 0 leaves the loop before the decrement, which would
    // wrap.
    for (;; --order) {
      p = state_.allocators.allocate(order);
      if (p || order == 0) break;
    }
    // A partly filled reserve is kept.
    if (!p) return;
    // Reserve blocks are not in uncommitted_pages_, so an abort leaves them held.
    reserve_.push_back(*p);
    reserve_pages_ += 1u << p->order;
    need -= std::min(need, 1u << p->order);
  }
}

// Best effort, with no error returned: if growth is refused, the reserve just stays short.
// Lowering the target does not give back blocks already held.
void TransactionalMemory::hold_reserve(std::uint32_t pages) {
  std::lock_guard l(state_mutex_);
  reserve_target_ = pages;
  top_up_reserve_locked();
  if (reserve_pages_ >= reserve_target_) return;
  // Too few free pages: a little growth for the rest, when the disk has it.
  if (grow_locked(0)) top_up_reserve_locked();
}

// The target stays set, so a later commit builds the reserve up again.
void TransactionalMemory::release_reserve() {
  std::lock_guard l(state_mutex_);
  for (const PageNumber& p : reserve_) state_.allocators.free(p);
  reserve_.clear();
  reserve_pages_ = 0;
}

// Counts pages, not blocks.
std::size_t TransactionalMemory::reserve_held() const {
  std::lock_guard l(state_mutex_);
  return reserve_pages_;
}

void TransactionalMemory::release_page(PageNumber p, PageTracker& tracker) {
  tracker.forget(p);
  std::lock_guard l(state_mutex_);
  // The cached bytes and the pending write are dropped under the same lock as the free. Otherwise
  // another thread could be given the page in between and have its new write cancelled.
  state_.allocators.free(p);
  std::uint64_t off = offset_of(p);
  storage_->invalidate_cache(off, p.length(page_size_));
  storage_->cancel_pending_write(off);
}

// Leaves the uncommitted set first: once the allocators have the page back, another thread may get
// it and enter it again, and a late erase would remove that new entry. The inner scope ends before
// release_page takes state_mutex_, because holding both in this order could deadlock with
// allocate.
void TransactionalMemory::free(PageNumber p, PageTracker& tracker) {
  {
    std::lock_guard u(uncommitted_mutex_);
    uncommitted_pages_.erase(p);
  }
  release_page(p, tracker);
}

// Test and removal are one step under the lock, so of two callers with the same page only one
// frees it. On false the page is untouched and remains the caller's concern.
bool TransactionalMemory::free_if_uncommitted(PageNumber p, PageTracker& tracker) {
  bool was;
  {
    std::lock_guard u(uncommitted_mutex_);
    was = uncommitted_pages_.erase(p) == 1;
  }
  if (was) release_page(p, tracker);
  return was;
}

// The number comes from a stored list, so it is checked before an offset is computed from it. The
// check has its own scope because release_page locks state_mutex_ again.
std::expected<void, StorageError> TransactionalMemory::free_listed(PageNumber p) {
  {
    std::lock_guard l(state_mutex_);
    if (!state_.allocators.valid_page(p))
      return std::unexpected(
          StorageError::corrupted(fmt::format("Listed page {} is outside the file", p.to_string())));
  }
  // A listed page that is not allocated (listed twice, or free already: a damaged list) is left
  // alone by the allocators.
  PageTracker ignore;
  free(p, ignore);
  return {};
}

// Goes straight to the region's allocator, so the check must precede the index into regions(). The
// page does not enter uncommitted_pages_, and an abort will not free it.
std::expected<void, StorageError> TransactionalMemory::mark_page_allocated(PageNumber p) {
  std::lock_guard l(state_mutex_);
  if (!state_.allocators.valid_page(p))
    return std::unexpected(StorageError::corrupted(fmt::format("Page {} is outside the file", p.to_string())));
  state_.allocators.regions()[p.region].mark_allocated(p.index, p.order);
  return {};
}

// Gives the old root while a commit is writing, since commit installs its header in state_ after
// its last flush.
std::optional<BtreeHeader> TransactionalMemory::data_root() const {
  std::lock_guard l(state_mutex_);
  return state_.header.primary().data_root;
}
std::optional<BtreeHeader> TransactionalMemory::system_root() const {
  std::lock_guard l(state_mutex_);
  return state_.header.primary().system_root;
}
TransactionId TransactionalMemory::last_committed_id() const {
  std::lock_guard l(state_mutex_);
  return state_.header.primary().transaction_id;
}
bool TransactionalMemory::header_two_phase() const {
  std::lock_guard l(state_mutex_);
  return state_.header.two_phase;
}
FileHeader TransactionalMemory::header_copy() const {
  std::lock_guard l(state_mutex_);
  return state_.header;
}
std::uint32_t TransactionalMemory::num_regions() const {
  std::lock_guard l(state_mutex_);
  return state_.header.layout().num_regions();
}

// Fills the buffer of page 0; callers flush afterwards to make the header durable.
std::expected<void, StorageError> TransactionalMemory::stage_header(const FileHeader& h) {
  auto w = storage_->write(0, page_size_, true);
  if (!w) return std::unexpected(w.error());
  auto bytes = h.to_bytes(true);
  auto mem = w->mem();
  std::copy(bytes.begin(), bytes.end(), mem.begin());
  return {};
}

// Cuts free pages off the end of the last region, in memory only; commit shortens the file later.
// With 100 pages of which 60 are free at the end, Moderate cuts 30 and the stronger mode 60. With
// 40 free, Moderate cuts nothing and the stronger mode 40.
std::uint32_t TransactionalMemory::shrink_tail(StoreState& st, ShrinkMode mode) {
  FileLayout layout = st.header.layout();
  std::uint32_t last = layout.num_regions() - 1;
  const BuddyAllocator& a = st.allocators.regions()[last];
  std::uint32_t l = a.len();
  std::uint32_t f = a.free_tail_pages();
  std::uint32_t cut = 0;
  if (f == 0) {
    cut = 0;
  } else if (f == l && layout.num_regions() >= 2) {
    // A wholly free last region goes in either mode, provided another region remains.
    cut = l;
  } else if (f >= l / 2) {
    // The l - 1 limit matters when the sole region is entirely free: it keeps one page.
    cut = mode == ShrinkMode::Moderate ? f / 2 : std::min(f, l - 1);
  } else {
    cut = mode == ShrinkMode::Moderate ? 0 : std::min(f, l - 1);
  }
  if (cut == 0) return 0;
  layout.shrink_last_region(cut);
  st.allocators.resize_to(layout);
  if (layout.len() > st.header.layout().len()) invariant("shrunk layout is longer");
  st.header.set_layout(layout);
  return cut;
}

std::expected<void, StorageError> TransactionalMemory::commit(std::optional<BtreeHeader> data_root,
                                                              std::optional<BtreeHeader> system_root,
                                                              TransactionId id, bool two_phase, ShrinkMode shrink) {
  // A failure earlier in the transaction (a growth that failed, allocator state found damaged)
  // latched the store; the durable state stays the last commit.
  if (needs_recovery()) return std::unexpected(StorageError::previous_io());
  // The new roots go into a copy, so readers of state_ do not see them before they are durable.
  FileHeader working;
  bool shrunk = false;
  {
    std::lock_guard l(state_mutex_);
    if (shrink != ShrinkMode::Off) shrunk = shrink_tail(state_, shrink) > 0;
    working = state_.header;
  }
  CommitSlot& secondary = working.secondary();
  // Kept to detect another commit, because state_mutex_ is not held during the writes below.
  TransactionId previous_secondary = secondary.transaction_id;
  secondary.data_root = data_root;
  secondary.system_root = system_root;
  secondary.transaction_id = id;
  auto fail = [&](StorageError e) -> std::expected<void, StorageError> {
    set_needs_recovery();
    return std::unexpected(std::move(e));
  };
  if (auto r = stage_header(working); !r) return fail(r.error());
  // With two phases the filled secondary slot is durable before the switch is written, so a crash
  // in between still finds the old primary in force. Otherwise both stagings share one flush.
  if (two_phase) {
    if (auto r = storage_->flush(); !r) return fail(r.error());
  }
  working.switch_primary();
  working.two_phase = two_phase;
  if (auto r = stage_header(working); !r) return fail(r.error());
  if (auto r = storage_->flush(); !r) return fail(r.error());
  // Cut after the flush: a file shortened first could, after a crash, be smaller than its durable
  // header says.
  if (shrunk) {
    if (auto r = storage_->resize(working.layout().len()); !r) return fail(r.error());
  }
  // Same order as allocate and discard_uncommitted: state, then the uncommitted set.
  std::lock_guard l(state_mutex_);
  std::lock_guard u(uncommitted_mutex_);
  if (uncommitted_pages_.size() <= kSmallCommitPages)
    previous_commit_pages_ = std::move(uncommitted_pages_);
  else
    previous_commit_pages_.clear();
  uncommitted_pages_ = PageSet();
  // The short-lived run starts afresh with the next transaction, while run_ carries on from where
  // it was.
  short_run_ = AllocatorSet::Run{};
  last_short_pages_ = short_pages_;
  short_pages_ = 0;
  // An id that changed means another commit replaced the header meanwhile, and storing this copy
  // would lose its roots.
  if (state_.header.secondary().transaction_id != previous_secondary) invariant("another commit ran meanwhile");
  state_.header = working;
  // A shrunk layout reaches check_range here, once the file has been cut.
  publish_layout(working);
  // Pages freed since the reserve was last used go back into it first.
  if (reserve_pages_ < reserve_target_) top_up_reserve_locked();
  return {};
}

// Callers must check needs_recovery first, as a latched store aborts here. Growth is not undone:
// the file keeps its length and the added pages stay free.
void TransactionalMemory::discard_uncommitted() {
  if (needs_recovery()) invariant("abort while the store needs recovery");
  std::lock_guard l(state_mutex_);
  std::lock_guard u(uncommitted_mutex_);
  for (const PageNumber& p : uncommitted_pages_) {
    state_.allocators.free(p);
    // The same steps as in release_page, written out because both locks are already held.
    std::uint64_t off = offset_of(p);
    storage_->invalidate_cache(off, p.length(page_size_));
    storage_->cancel_pending_write(off);
  }
  uncommitted_pages_ = PageSet();
  short_run_ = AllocatorSet::Run{};
  short_pages_ = 0;
}

// Makes the in-use mark durable, so that after a crash the next open can tell the file was not
// closed properly. A mark that is already set aborts, so it has to be cleared first.
std::expected<void, StorageError> TransactionalMemory::mark_open_for_writing() {
  std::lock_guard l(state_mutex_);
  if (state_.header.recovery_required) invariant("in-use mark set twice");
  state_.header.recovery_required = true;
  if (auto r = stage_header(state_.header); !r) return r;
  return storage_->flush();
}

void TransactionalMemory::reset_allocators_for_repair() {
  std::lock_guard l(state_mutex_);
  // The held blocks are forgotten, not freed: they belong to the allocators being replaced, and
  // the new ones know nothing of them.
  reserve_.clear();
  reserve_pages_ = 0;
  state_.allocators = AllocatorSet(state_.header.layout());
}

std::expected<void, StorageError> TransactionalMemory::clear_recovery_required() {
  std::lock_guard l(state_mutex_);
  // Earlier writes must be durable before the mark is cleared. With one flush for both, a crash
  // could leave a cleared mark above pages that never arrived.
  if (auto r = storage_->flush(); !r) return r;
  state_.header.recovery_required = false;
  if (auto r = stage_header(state_.header); !r) return r;
  return storage_->flush();
}

// Changes memory only; finish_repair then writes the switched header.
void TransactionalMemory::switch_primary_for_repair() {
  std::lock_guard l(state_mutex_);
  state_.header.switch_primary();
}


// Stores the repaired header with its recovery mark cleared. Commits are refused until
// needs_recovery_ is lowered here.
std::expected<void, StorageError> TransactionalMemory::finish_repair() {
  std::lock_guard l(state_mutex_);
  state_.header.recovery_required = false;
  if (auto r = stage_header(state_.header); !r) return r;
  auto r = storage_->flush();
  needs_recovery_.store(false, std::memory_order_release);
  return r;
}

void TransactionalMemory::restore_allocator_state(RegionFreeIndex index, std::vector<BuddyAllocator> regions) {
  std::lock_guard l(state_mutex_);
  state_.allocators.replace(std::move(index), std::move(regions));
  // The saved state may describe another file size, so it is fitted to the header's layout.
  state_.allocators.resize_to(state_.header.layout());
  // Cleared in memory without a write, which lets mark_open_for_writing run next.
  state_.header.recovery_required = false;
  needs_recovery_.store(false, std::memory_order_release);
}

// Index and regions are taken under one lock and so describe the same moment. Blocks in the
// reserve show as allocated unless release_reserve ran before.
TransactionalMemory::SerializedAllocators TransactionalMemory::serialize_allocators() const {
  std::lock_guard l(state_mutex_);
  SerializedAllocators out;
  out.region_index = state_.allocators.region_index().serialize();
  for (const auto& r : state_.allocators.regions()) out.regions.push_back(r.serialize());
  return out;
}

}  // namespace torvi::vesk
