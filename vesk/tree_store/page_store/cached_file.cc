/*
 * Serves pages from two caches in front of a storage backend: clean pages in separately locked
 * shards, dirty pages in one write buffer whose entry is empty while its page is lent out. A write
 * takes the page out of its shard and lends the buffer to the caller, whose handle gives it back
 * on destruction; a flush writes the dirty pages out and passes their buffers to the shards as far
 * as the budget allows. Where both locks are held, the write buffer's is taken before the shard's.
 */
#include "vesk/tree_store/page_store/cached_file.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>

namespace torvi::vesk {

namespace {
[[noreturn]] void invariant(const char* what) {
  std::fprintf(stderr, "vesk page cache invariant violated: %s\n", what);
  std::abort();
}
// Spare page buffers kept per file: enough for the pages a few commits replace, small beside any
// cache budget.
constexpr std::size_t kMaxSpareBuffers = 64;
}  // namespace

std::shared_ptr<PageBufferPool> PageBufferPool::make(std::size_t page_len, std::size_t max_spare) {
  return std::shared_ptr<PageBufferPool>(new PageBufferPool(page_len, max_spare));
}

PageBufferPool::~PageBufferPool() {
  for (auto* v : spare_) delete v;
}

// A recycled buffer still holds its last page's bytes, so each caller must overwrite the full
// length. The deleter owns a reference to the pool, while spares are raw pointers and own none, so
// they don't keep it alive.
PageBuffer PageBufferPool::take() {
  std::vector<std::uint8_t>* v = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!spare_.empty()) {
      v = spare_.back();
      spare_.pop_back();
    }
  }
  if (v == nullptr) v = new std::vector<std::uint8_t>(page_len_);
  return PageBuffer(v, GiveBack{shared_from_this()});
}

void PageBufferPool::give_back(std::vector<std::uint8_t>* v) {
  {
    std::lock_guard lock(mutex_);
    // Holders can resize the vector, so its length is tested again: callers of take() rely on
    // exactly page_len_ bytes.
    if (spare_.size() < max_spare_ && v->size() == page_len_) {
      spare_.push_back(v);
      return;
    }
  }
  delete v;
}

std::size_t PageBufferPool::spare_count() {
  std::lock_guard lock(mutex_);
  return spare_.size();
}

PageBuffer PageBufferPool::zeroed(std::size_t len) {
  if (len != page_len_) return std::make_shared<std::vector<std::uint8_t>>(len);
  PageBuffer b = take();
  std::fill(b->begin(), b->end(), std::uint8_t{0});
  return b;
}

PageBuffer PageBufferPool::unfilled(std::size_t len) {
  if (len != page_len_) return std::make_shared<std::vector<std::uint8_t>>(len);
  return take();
}

PageBuffer PageBufferPool::copy_of(Bytes bytes) {
  if (bytes.size() != page_len_) return std::make_shared<std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  PageBuffer b = take();
  std::copy(bytes.begin(), bytes.end(), b->begin());
  return b;
}

WritablePage& WritablePage::operator=(WritablePage&& o) noexcept {
  if (this != &o) {
    release();
    wb_ = std::move(o.wb_);
    offset_ = o.offset_;
    buf_ = std::move(o.buf_);
  }
  return *this;
}

WritablePage::~WritablePage() { release(); }

MutBytes WritablePage::mem() {
  if (buf_.use_count() != 1) invariant("writable page buffer is shared");
  return {buf_->data(), buf_->size()};
}

// Does nothing for an empty or moved-from handle. Otherwise the entry must still exist and be
// empty, so a lent page must not be cancelled or flushed. The byte count stays as it is, since
// write() already counted the page.
void WritablePage::release() {
  if (!buf_ || !wb_) return;
  std::lock_guard lock(wb_->mutex);
  PageBuffer* slot = wb_->cache.get_mut(offset_);
  if (slot == nullptr || *slot != nullptr) invariant("released page has no empty write-buffer entry");
  *slot = std::move(buf_);
  buf_.reset();
  wb_.reset();
}

PagedCachedFile::PagedCachedFile(std::unique_ptr<StorageBackend> backend, std::uint64_t page_size,
                                 std::uint64_t max_cache_bytes)
    : file_(std::move(backend)),
      write_buffer_(std::make_shared<WriteBuffer>()),
      page_size_(page_size),
      buffers_(PageBufferPool::make(page_size, kMaxSpareBuffers)),
      max_cache_bytes_(max_cache_bytes) {}

// close() sets closed_ before io_failed_, so a caller stopped by its flag gets the closed error
// and not the previous-I/O one.
std::expected<void, StorageError> PagedCachedFile::check_io_errors() const {
  if (io_failed_.load()) {
    if (closed_.load()) return std::unexpected(StorageError::database_closed());
    return std::unexpected(StorageError::previous_io());
  }
  return {};
}

std::expected<std::uint64_t, StorageError> PagedCachedFile::raw_file_len() {
  if (auto c = check_io_errors(); !c) return std::unexpected(c.error());
  auto r = file_->len();
  if (!r) return fail<std::uint64_t>(r.error());
  return *r;
}

std::expected<std::vector<std::uint8_t>, StorageError> PagedCachedFile::read_direct(std::uint64_t offset,
                                                                                   std::uint64_t len) {
  std::vector<std::uint8_t> buf(len);
  if (auto c = check_io_errors(); !c) return std::unexpected(c.error());
  if (auto r = file_->read(offset, buf); !r) return fail<std::vector<std::uint8_t>>(r.error());
  return buf;
}

// Tries the write buffer, the shard, then the file. Passing known_clean skips the first step and
// its lock, so for a dirty page it yields the file's older bytes.
std::expected<PageBuffer, StorageError> PagedCachedFile::read(std::uint64_t offset, std::uint64_t len,
                                                              bool known_clean) {
  if (!known_clean) {
    std::lock_guard lock(write_buffer_->mutex);
    if (const PageBuffer* b = write_buffer_->cache.get(offset)) {
      if (*b == nullptr) invariant("page read while lent out for writing");
      return *b;
    }
  }
  Shard& s = shard(offset);
  {
    std::shared_lock lock(s.mutex);
    // A copy of another length belongs to a block of another order at the same offset, which only
    // a damaged page number can ask for: read the bytes asked for instead.
    if (const PageBuffer* b = s.cache.get(offset); b && (*b)->size() == len) return *b;
  }
  // Read straight into the buffer the cache will share.
  PageBuffer buf = buffers_->unfilled(len);
  // Tested only after both lookups, so cached pages stay readable after a failure or close().
  if (auto c = check_io_errors(); !c) return std::unexpected(c.error());
  if (auto r = file_->read(offset, *buf); !r) return fail<PageBuffer>(r.error());
  // Two threads that miss on the same page both read and insert it; the second insert returns the
  // first buffer, whose size is taken off so the page counts once.
  std::uint64_t old_size = read_cache_bytes_.fetch_add(len);
  std::unique_lock lock(s.mutex);
  if (auto replaced = s.cache.insert(offset, buf)) {
    old_size = read_cache_bytes_.fetch_sub((*replaced)->size());
  }
  if (len != 0 && old_size + write_buffer_bytes_.load() + len > max_cache_bytes_.load(std::memory_order_relaxed)) {
    std::uint64_t removed = 0;
    while (removed < len) {
      auto v = s.cache.pop_lowest_priority();
      if (!v) break;
      removed += v->second->size();
    }
    read_cache_bytes_.fetch_sub(removed);
  }
  return buf;
}

// Each call starts one shard further on, which spreads the loss over the shards. Whole pages go,
// so a target of 700 bytes with 512-byte pages drops two.
void PagedCachedFile::evict_read_cache(std::uint64_t target) {
  std::uint64_t evicted = 0;
  std::size_t start = eviction_cursor_.fetch_add(1) % kShards;
  for (std::size_t i = 0; i < kShards && evicted < target; ++i) {
    Shard& s = shards_[(start + i) % kShards];
    std::unique_lock lock(s.mutex);
    while (evicted < target) {
      auto v = s.cache.pop_lowest_priority();
      if (!v) break;
      evicted += v->second->size();
      read_cache_bytes_.fetch_sub(v->second->size());
    }
  }
}

// The contents come from the dirty copy, else a clean cached copy of the same length, else zeros
// if overwrite is set, else the file. So overwrite saves a file read but does not promise zeros: a
// page still cached comes with its old bytes.
std::expected<WritablePage, StorageError> PagedCachedFile::write(std::uint64_t offset, std::uint64_t len,
                                                                 bool overwrite) {
  if (offset % page_size_ != 0) invariant("misaligned page write");
  std::lock_guard wlock(write_buffer_->mutex);
  PageBuffer kept;
  {
    Shard& s = shard(offset);
    std::unique_lock lock(s.mutex);
    if (auto removed = s.cache.remove(offset)) {
      read_cache_bytes_.fetch_sub((*removed)->size());
      if ((*removed)->size() == len) kept = std::move(*removed);
    }
  }
  auto& wb = write_buffer_->cache;
  if (PageBuffer* slot = wb.get_mut(offset); slot && *slot && (*slot)->size() != len) {
    // A dirty block of another order at this offset: only damaged page numbers lead here. The
    // newer request wins; the other block's pending bytes are dropped.
    write_buffer_bytes_.fetch_sub((*slot)->size());
    wb.remove(offset);
  }
  if (PageBuffer* slot = wb.get_mut(offset)) {
    if (*slot == nullptr) invariant("page made writable twice");
    PageBuffer buf = std::move(*slot);
    slot->reset();
    // A reader (a value guard, an iterator) may still hold the dirty buffer: it keeps its copy.
    if (buf.use_count() != 1) buf = buffers_->copy_of(*buf);
    return WritablePage(write_buffer_, offset, std::move(buf));
  }
  // The new page is counted before it has a buffer, so write-back makes room for it too, and each
  // failing return must take len off again. With a budget of 8 pages and 4 already dirty, w is 5
  // pages and half is 4, so one page is written back.
  std::uint64_t w = write_buffer_bytes_.fetch_add(len) + len;
  const std::uint64_t budget = max_cache_bytes_.load(std::memory_order_relaxed);
  const std::uint64_t half = budget / 2;
  if (w > half) {
    const std::uint64_t target = w - half;
    std::uint64_t written = 0;
    bool stop = false;
    while (!stop && written < target) {
      std::size_t n = wb.size();
      if (n == 0) break;
      std::size_t tries = 0;
      while (true) {
        if (wb.queue_empty()) {
          stop = true;
          break;
        }
        ++tries;
        auto victim = wb.pop_lowest_priority();
        if (!victim) {
          stop = true;
          break;
        }
        // A page on loan can't be written, and release() needs its entry, so it is put back. After
        // as many tries as there were entries the search ends, and the buffer may then stay above
        // half the budget.
        if (victim->second == nullptr) {
          wb.insert(victim->first, nullptr);
          if (tries >= n) {
            stop = true;
            break;
          }
          continue;
        }
        // The victim has already left the buffer; without putting it back, its unwritten bytes
        // would be lost while still being counted.
        if (auto c = check_io_errors(); !c) {
          wb.insert(victim->first, std::move(victim->second));
          write_buffer_bytes_.fetch_sub(len);
          return std::unexpected(c.error());
        }
        if (auto r = file_->write(victim->first, *victim->second); !r) {
          io_failed_.store(true);
          wb.insert(victim->first, std::move(victim->second));
          write_buffer_bytes_.fetch_sub(len);
          return std::unexpected(r.error());
        }
        std::uint64_t sz = victim->second->size();
        write_buffer_bytes_.fetch_sub(sz);
        written += sz;
        break;
      }
    }
    w -= std::min(w, written);
  }
  std::uint64_t rc = read_cache_bytes_.load();
  if (rc + w > budget) evict_read_cache(rc + w - budget);

  PageBuffer buf;
  if (kept) {
    // Having left the shard, the buffer can't be found by new readers, so a use count of one
    // allows changing it in place. Otherwise the reader keeps it and the writer gets a copy.
    buf = kept.use_count() == 1 ? std::move(kept) : buffers_->copy_of(*kept);
  } else if (overwrite) {
    buf = buffers_->zeroed(len);
  } else {
    auto data = read_direct(offset, len);
    if (!data) {
      write_buffer_bytes_.fetch_sub(len);
      return std::unexpected(data.error());
    }
    buf = std::make_shared<std::vector<std::uint8_t>>(std::move(*data));
  }
  if (wb.contains(offset)) invariant("write-buffer entry appeared twice");
  wb.insert(offset, nullptr);
  wb.get_mut(offset);
  return WritablePage(write_buffer_, offset, std::move(buf));
}

// If a run fails, every entry and the byte count stay as they were, so no dirty page is lost,
// though earlier runs may already be in the file.
std::expected<void, StorageError> PagedCachedFile::flush_write_buffer() {
  std::lock_guard wlock(write_buffer_->mutex);
  auto& wb = write_buffer_->cache;
  // In file order, pages that touch each other in one call: a commit that grew the file writes
  // long runs of fresh pages.
  std::vector<std::pair<std::uint64_t, const PageBuffer*>> pages;
  pages.reserve(wb.size());
  wb.for_each([&](std::uint64_t offset, PageBuffer& buf) {
    if (buf == nullptr) invariant("flush while a page is lent out");
    pages.emplace_back(offset, &buf);
  });
  std::sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Bytes> run;
  for (std::size_t i = 0; i < pages.size();) {
    const std::uint64_t start = pages[i].first;
    std::uint64_t end = start;
    run.clear();
    // A run goes on while the next page starts where the last one ended: 512-byte pages at 1024,
    // 1536 and 3584 give a run of two and a run of one.
    for (; i < pages.size() && pages[i].first == end; ++i) {
      const auto& buf = *pages[i].second;
      run.emplace_back(buf->data(), buf->size());
      end += buf->size();
    }
    if (auto c = check_io_errors(); !c) return c;
    if (auto r = file_->write_parts(start, run); !r) {
      io_failed_.store(true);
      return std::unexpected(r.error());
    }
  }
  bool moving = true;
  // Moving a buffer empties its entry, so this has to follow the last file write. With a budget of
  // 64 pages and 60 clean ones, four of six dirty pages move and the fifth would make 65; the rest
  // are dropped by clear() and come from the file when next read.
  wb.for_each([&](std::uint64_t offset, PageBuffer& buf) {
    if (!moving) return;
    std::uint64_t len = buf->size();
    std::uint64_t before = read_cache_bytes_.fetch_add(len);
    if (before + len > max_cache_bytes_.load(std::memory_order_relaxed)) {
      read_cache_bytes_.fetch_sub(len);
      moving = false;
      return;
    }
    Shard& s = shard(offset);
    std::unique_lock lock(s.mutex);
    if (auto replaced = s.cache.insert(offset, std::move(buf))) read_cache_bytes_.fetch_sub((*replaced)->size());
  });
  write_buffer_bytes_.store(0);
  wb.clear();
  return {};
}

std::expected<void, StorageError> PagedCachedFile::flush() {
  if (auto r = flush_write_buffer(); !r) return r;
  if (auto c = check_io_errors(); !c) return c;
  if (auto r = file_->sync_data(); !r) return fail<void>(r.error());
  return {};
}

void PagedCachedFile::invalidate_cache(std::uint64_t offset, std::uint64_t len) {
  Shard& s = shard(offset);
  std::unique_lock lock(s.mutex);
  (void)len;
  if (auto removed = s.cache.remove(offset)) read_cache_bytes_.fetch_sub((*removed)->size());
}

void PagedCachedFile::cancel_pending_write(std::uint64_t offset) {
  if (offset % page_size_ != 0) invariant("misaligned cancel");
  std::lock_guard wlock(write_buffer_->mutex);
  if (auto removed = write_buffer_->cache.remove(offset)) {
    if (*removed == nullptr) invariant("cancelled page is lent out");
    write_buffer_bytes_.fetch_sub((*removed)->size());
  }
}

// Pages are popped singly so that each size comes off the shared counter. Dirty pages are not
// touched.
void PagedCachedFile::invalidate_cache_all() {
  for (auto& s : shards_) {
    std::unique_lock lock(s.mutex);
    while (auto v = s.cache.pop_lowest_priority()) read_cache_bytes_.fetch_sub(v->second->size());
    s.cache.clear();
  }
}

void PagedCachedFile::follow_file_length(std::uint64_t limit, std::uint64_t current_len) {
  growth_limit_.store(limit);
  grow_budget(current_len);
}

// The limit is 0 until follow_file_length() sets one, which keeps the budget fixed. With a limit
// of 8 MiB, a 3 MiB file raises a 1 MiB budget to 3 MiB, and a 20 MiB file raises it to 8 MiB. A
// failed exchange reloads cur, so a higher value set by another thread is kept.
void PagedCachedFile::grow_budget(std::uint64_t len) {
  const std::uint64_t target = std::min(len, growth_limit_.load());
  std::uint64_t cur = max_cache_bytes_.load();
  while (target > cur && !max_cache_bytes_.compare_exchange_weak(cur, target)) {
  }
}

// Clean pages go before the length changes, so none from past a shortened end stays cached.
std::expected<void, StorageError> PagedCachedFile::resize(std::uint64_t len) {
  grow_budget(len);
  invalidate_cache_all();
  if (auto c = check_io_errors(); !c) return c;
  if (auto r = file_->set_len(len); !r) {
    // The file kept its length: the pages cached and buffered still describe it.
    if (r.error().is_growth_refused()) return std::unexpected(r.error());
    return fail<void>(r.error());
  }
  return {};
}

// Dirty pages are not written here, so a caller who wants them kept must flush first.
std::expected<void, StorageError> PagedCachedFile::close() {
  closed_.store(true);
  io_failed_.store(true);
  return file_->close();
}

}  // namespace torvi::vesk
