// The page cache between the page store and the storage backend: a sharded read cache of clean
// pages and a write buffer of the open transaction's dirty pages under one byte budget. The first
// backend failure latches: every later file access is refused until the database is reopened.
#pragma once

#include <array>
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "vesk/error.h"
#include "vesk/tree_store/page_store/base.h"
#include "vesk/tree_store/page_store/file_backend.h"
#include "vesk/tree_store/page_store/lru_cache.h"

namespace torvi::vesk {

// A page's bytes. Readers share the buffer; a reference stays valid after the cache drops it.
using PageBuffer = std::shared_ptr<std::vector<std::uint8_t>>;

// Page-sized buffers whose last reference went away, kept for the next page instead of going
// back to the heap: a commit replaces a handful of pages, and a fresh page-sized heap block each
// time costs malloc's slow path and, after the heap was trimmed, page faults. A buffer returns here
// from whichever thread drops it last; the pool lives as long as any of its buffers.
class PageBufferPool : public std::enable_shared_from_this<PageBufferPool> {
 public:
  static std::shared_ptr<PageBufferPool> make(std::size_t page_len, std::size_t max_spare);
  ~PageBufferPool();
  PageBufferPool(const PageBufferPool&) = delete;
  PageBufferPool& operator=(const PageBufferPool&) = delete;

  // `len` zero bytes; pooled when `len` is the page length.
  PageBuffer zeroed(std::size_t len);
  // `len` bytes of unspecified content, for a caller that fills every byte.
  PageBuffer unfilled(std::size_t len);
  // A buffer holding a copy of `bytes`.
  PageBuffer copy_of(Bytes bytes);
  std::size_t spare_count();

 private:
  PageBufferPool(std::size_t page_len, std::size_t max_spare) : page_len_(page_len), max_spare_(max_spare) {}
  struct GiveBack {
    std::shared_ptr<PageBufferPool> pool;
    void operator()(std::vector<std::uint8_t>* v) const { pool->give_back(v); }
  };
  // Uninitialised bytes of page length (recycled or new), owned by the returned handle.
  PageBuffer take();
  void give_back(std::vector<std::uint8_t>* v);

  const std::size_t page_len_;
  const std::size_t max_spare_;
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>*> spare_;
};

struct WriteBuffer {
  std::mutex mutex;
  // An absent (null) buffer means the page is lent out as a WritablePage.
  LRUCache<PageBuffer> cache;
};

// A dirty page lent out for writing; returns its buffer to the write buffer when destroyed.
class WritablePage {
 public:
  WritablePage() = default;
  WritablePage(std::shared_ptr<WriteBuffer> wb, std::uint64_t offset, PageBuffer buf)
      : wb_(std::move(wb)), offset_(offset), buf_(std::move(buf)) {}
  WritablePage(WritablePage&& o) noexcept = default;
  WritablePage& operator=(WritablePage&& o) noexcept;
  ~WritablePage();

  bool valid() const { return buf_ != nullptr; }
  Bytes bytes() const { return {buf_->data(), buf_->size()}; }
  // Mutable access requires that no reader shares the buffer (an engine invariant).
  MutBytes mem();
  std::uint64_t offset() const { return offset_; }

 private:
  void release();
  std::shared_ptr<WriteBuffer> wb_;
  std::uint64_t offset_ = 0;
  PageBuffer buf_;
};

class PagedCachedFile {
 public:
  static constexpr std::size_t kShards = 131;

  PagedCachedFile(std::unique_ptr<StorageBackend> backend, std::uint64_t page_size, std::uint64_t max_cache_bytes);

  std::expected<std::uint64_t, StorageError> raw_file_len();
  std::expected<void, StorageError> check_io_errors() const;
  std::expected<PageBuffer, StorageError> read(std::uint64_t offset, std::uint64_t len, bool known_clean);
  std::expected<std::vector<std::uint8_t>, StorageError> read_direct(std::uint64_t offset, std::uint64_t len);
  std::expected<WritablePage, StorageError> write(std::uint64_t offset, std::uint64_t len, bool overwrite);
  std::expected<void, StorageError> flush_write_buffer();
  std::expected<void, StorageError> flush();
  void invalidate_cache(std::uint64_t offset, std::uint64_t len);
  void cancel_pending_write(std::uint64_t offset);
  void invalidate_cache_all();
  std::expected<void, StorageError> resize(std::uint64_t len);
  // From now on the budget grows with the file: to its length, at most `limit` (never shrinking).
  void follow_file_length(std::uint64_t limit, std::uint64_t current_len);
  std::uint64_t budget() const { return max_cache_bytes_.load(std::memory_order_relaxed); }
  std::expected<void, StorageError> close();

  // Marks the cache failed without a backend call (a higher layer found the file inconsistent).
  void set_failed() { io_failed_.store(true); }
  bool io_failed() const { return io_failed_.load(); }
  std::uint64_t read_cache_bytes() const { return read_cache_bytes_.load(); }
  std::uint64_t write_buffer_bytes() const { return write_buffer_bytes_.load(); }
  PageBufferPool& buffers() { return *buffers_; }

 private:
  struct Shard {
    std::shared_mutex mutex;
    LRUCache<PageBuffer> cache;
  };
  template <typename T>
  std::expected<T, StorageError> fail(StorageError e) {
    io_failed_.store(true);
    return std::unexpected(std::move(e));
  }
  Shard& shard(std::uint64_t offset) { return shards_[offset % kShards]; }
  void evict_read_cache(std::uint64_t target);

  std::array<Shard, kShards> shards_;
  std::unique_ptr<StorageBackend> file_;
  std::atomic<bool> io_failed_{false};
  std::atomic<bool> closed_{false};
  std::shared_ptr<WriteBuffer> write_buffer_;
  std::uint64_t page_size_;
  std::shared_ptr<PageBufferPool> buffers_;
  std::atomic<std::uint64_t> read_cache_bytes_{0};
  std::atomic<std::uint64_t> write_buffer_bytes_{0};
  std::atomic<std::uint64_t> max_cache_bytes_;
  std::atomic<std::uint64_t> growth_limit_{0};
  void grow_budget(std::uint64_t len);
  std::atomic<std::uint64_t> eviction_cursor_{0};
};

}  // namespace torvi::vesk
