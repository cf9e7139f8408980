// Tree handles: Btree reads a tree as it stood when the handle was made; BtreeMut is the write
// transaction's handle; BtreeRangeIter walks a key range in either direction. Plus the whole-tree
// walks: checksum finalisation at commit, checksum verification and page visits.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "vesk/error.h"
#include "vesk/tree_store/btree_base.h"
#include "vesk/tree_store/btree_mutator.h"
#include "vesk/tree_store/page_store/page_manager.h"

namespace torvi::vesk {

// The key or the value of a range entry: a view into the leaf that its entry keeps alive. It is
// never copied or moved on its own, so it cannot outlive that entry; `RangeEntry::key_guard()` /
// `value_guard()` give a reference that lives on by itself.
class EntryPart {
 public:
  Bytes value() const { return bytes_; }
  std::string_view as_string() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
  std::vector<std::uint8_t> to_vector() const { return {bytes_.begin(), bytes_.end()}; }

  EntryPart(const EntryPart&) = delete;
  EntryPart& operator=(const EntryPart&) = delete;

 private:
  friend class RangeEntry;
  explicit EntryPart(Bytes b) : bytes_(b) {}
  Bytes bytes_;
};

// One entry of a range. Key and value lie in the same leaf, so the entry holds that leaf once: a
// scan pays one reference count per entry, not one per part.
class RangeEntry {
 public:
  RangeEntry(std::shared_ptr<const std::vector<std::uint8_t>> leaf, Bytes key_bytes, Bytes value_bytes)
      : key(key_bytes), value(value_bytes), leaf_(std::move(leaf)) {}
  RangeEntry(const RangeEntry& o) : key(o.key.bytes_), value(o.value.bytes_), leaf_(o.leaf_) {}
  RangeEntry(RangeEntry&& o) noexcept : key(o.key.bytes_), value(o.value.bytes_), leaf_(std::move(o.leaf_)) {}
  RangeEntry& operator=(const RangeEntry& o) {
    if (this != &o) {
      leaf_ = o.leaf_;
      key.bytes_ = o.key.bytes_;
      value.bytes_ = o.value.bytes_;
    }
    return *this;
  }
  RangeEntry& operator=(RangeEntry&& o) noexcept {
    if (this != &o) {
      leaf_ = std::move(o.leaf_);
      key.bytes_ = o.key.bytes_;
      value.bytes_ = o.value.bytes_;
    }
    return *this;
  }

  AccessGuard key_guard() const { return guard_of(key.bytes_); }
  AccessGuard value_guard() const { return guard_of(value.bytes_); }

  EntryPart key;
  EntryPart value;

 private:
  AccessGuard guard_of(Bytes part) const {
    return AccessGuard(leaf_, static_cast<std::size_t>(part.data() - leaf_->data()), part.size());
  }
  std::shared_ptr<const std::vector<std::uint8_t>> leaf_;
};

// Bounds of a key range: start is inclusive; end is exclusive unless end_inclusive.
struct KeyRange {
  std::optional<std::vector<std::uint8_t>> start;
  std::optional<std::vector<std::uint8_t>> end;
  bool end_inclusive = false;
  static KeyRange all() { return {}; }
  // [start, end)
  static KeyRange between(Bytes start, Bytes end) {
    return {std::vector<std::uint8_t>(start.begin(), start.end()), std::vector<std::uint8_t>(end.begin(), end.end()),
            false};
  }
  // [start, end]
  static KeyRange between_inclusive(Bytes start, Bytes end) {
    auto r = between(start, end);
    r.end_inclusive = true;
    return r;
  }
  // [start, ...)
  static KeyRange at_least(Bytes start) { return {std::vector<std::uint8_t>(start.begin(), start.end()), {}, false}; }
  // (..., end)
  static KeyRange below(Bytes end) { return {{}, std::vector<std::uint8_t>(end.begin(), end.end()), false}; }
};

class BtreeRangeIter {
 public:
  static std::expected<BtreeRangeIter, StorageError> open(const KeyRange& range, std::optional<BtreeHeader> root,
                                                          std::shared_ptr<TransactionalMemory> mem, PageHint hint,
                                                          TreeTypes types);
  // The next entry from the front / back; nullopt at the end. Each entry is returned once.
  std::expected<std::optional<RangeEntry>, StorageError> next();
  std::expected<std::optional<RangeEntry>, StorageError> next_back();

 private:
  struct Frame {
    PageRef page;
    std::uint32_t index;
    std::uint32_t count;  // entries (leaf) or keys (branch)
    bool leaf;
    // A leaf's layout, checked once when the frame is pushed; its view stays valid as long as
    // `page` holds the bytes.
    LeafAccessor leaf_view;
  };
  using Cursor = std::vector<Frame>;
  std::expected<void, StorageError> push_frame(Cursor& c, PageNumber p, bool from_front);
  std::expected<bool, StorageError> descend_edge(Cursor& c, PageNumber p, bool front);
  std::expected<bool, StorageError> step(Cursor& c, bool forward);
  std::expected<bool, StorageError> seek(Cursor& c, Bytes key, bool lower, bool inclusive);
  RangeEntry entry(const Cursor& c) const;
  Bytes key_at(const Cursor& c) const;

  std::shared_ptr<TransactionalMemory> mem_;
  std::shared_ptr<const TreeTypes> types_;
  PageHint hint_ = PageHint::None;
  std::optional<PageNumber> lazy_right_root_;
  Cursor left_, right_;
  bool left_valid_ = false, right_valid_ = false, finished_ = true;
  // Whether the two ends were compared by key since both became valid: after that, the ends only
  // meet inside one leaf, which the leaf positions tell without comparing keys.
  bool ends_ordered_ = false;
  // Before handing out the entry at one end: false when the ends have crossed; sets `last` when
  // both ends are at the same entry.
  bool ends_open(bool& last);
};

class Btree {
 public:
  Btree(std::optional<BtreeHeader> root, std::shared_ptr<TransactionalMemory> mem, PageHint hint, TreeTypes types)
      : root_(root), mem_(std::move(mem)), hint_(hint), types_(types) {}
  std::expected<std::optional<AccessGuard>, StorageError> get(Bytes key) const;
  std::expected<std::optional<RangeEntry>, StorageError> last() const;
  std::expected<BtreeRangeIter, StorageError> range(const KeyRange& r) const {
    return BtreeRangeIter::open(r, root_, mem_, hint_, types_);
  }
  const std::optional<BtreeHeader>& root() const { return root_; }

 private:
  std::optional<BtreeHeader> root_;
  std::shared_ptr<TransactionalMemory> mem_;
  PageHint hint_;
  TreeTypes types_;
};

// A value reserved by insert_reserve: the caller fills its bytes.
struct AccessGuardMut {
  PageMut page;
  std::size_t offset = 0;
  std::size_t len = 0;
  MutBytes value() { return page.mem().subspan(offset, len); }
};

class BtreeMut {
 public:
  BtreeMut(std::optional<BtreeHeader> root, std::shared_ptr<TransactionalMemory> mem,
           std::shared_ptr<FreedPages> freed, std::shared_ptr<PageTracker> tracker, TreeTypes types)
      : root_(root), mem_(std::move(mem)), freed_(std::move(freed)), tracker_(std::move(tracker)), types_(types) {}

  std::expected<std::optional<AccessGuard>, StorageError> get(Bytes key) const;
  std::expected<std::optional<AccessGuard>, StorageError> insert(Bytes key, Bytes value);
  std::expected<AccessGuardMut, StorageError> insert_reserve(Bytes key, std::size_t value_len);
  std::expected<void, StorageError> insert_inplace(Bytes key, Bytes value);
  std::expected<std::optional<AccessGuard>, StorageError> remove(Bytes key);
  std::expected<std::optional<RangeEntry>, StorageError> last() const { return read_view().last(); }
  std::expected<BtreeRangeIter, StorageError> range(const KeyRange& r) const { return read_view().range(r); }
  // Replaces every pending checksum below an uncommitted root; returns the final root.
  std::expected<std::optional<BtreeHeader>, StorageError> finalize_dirty_checksums();
  const std::optional<BtreeHeader>& get_root() const { return root_; }
  void set_root(std::optional<BtreeHeader> r) { root_ = r; }
  Btree read_view() const { return Btree(root_, mem_, PageHint::None, types_); }
  const TreeTypes& types() const { return types_; }
  // Marks the tree as a user table: its pages below the root are placed as long-lived.
  void mark_user_data() { user_data_ = true; }

 private:
  std::optional<BtreeHeader> root_;
  std::shared_ptr<TransactionalMemory> mem_;
  std::shared_ptr<FreedPages> freed_;
  std::shared_ptr<PageTracker> tracker_;
  TreeTypes types_;
  bool user_data_ = false;
};

// Computes the checksums of every uncommitted page below `root` bottom-up and writes them into
// their parents; returns the root with its final checksum.
std::expected<std::optional<BtreeHeader>, StorageError> finalize_dirty_checksums(
    TransactionalMemory& mem, std::optional<BtreeHeader> root, const TreeTypes& t);
// True when every page matches the checksum its parent (or the root header) records.
std::expected<bool, StorageError> verify_checksums(const TransactionalMemory& mem, std::optional<BtreeHeader> root,
                                                   const TreeTypes& t, PageHint hint);
// Visits every page of the tree, parents before children, children left to right.
std::expected<void, StorageError> visit_pages(const TransactionalMemory& mem, std::optional<BtreeHeader> root,
                                              const TreeTypes& t, PageHint hint,
                                              const std::function<std::expected<void, StorageError>(PageNumber)>& f);
// The same two walks over one tree of several (a multimap table's main tree and value subtrees)
// that share `seen`, so that a page met twice across them is refused too. `on_leaf`, when given,
// runs on each leaf's bytes after the leaf itself passed (verify) or was visited (visit), before
// the walk goes on: a multimap's leaves lead on to their value subtrees there.
using LeafVerify = std::function<std::expected<bool, StorageError>(Bytes leaf)>;
using LeafVisit = std::function<std::expected<void, StorageError>(Bytes leaf)>;
std::expected<bool, StorageError> verify_checksums(const TransactionalMemory& mem, std::optional<BtreeHeader> root,
                                                   const TreeTypes& t, PageHint hint, PageSet& seen,
                                                   const LeafVerify& on_leaf = {});
std::expected<void, StorageError> visit_pages(const TransactionalMemory& mem, std::optional<BtreeHeader> root,
                                              const TreeTypes& t, PageHint hint,
                                              const std::function<std::expected<void, StorageError>(PageNumber)>& f,
                                              PageSet& seen, const LeafVisit& on_leaf = {});

}  // namespace torvi::vesk
