// B-tree page formats: read views, builders that write new pages, in-place mutators of pages the
// open transaction owns, page checksums, and the value guard through which stored bytes are read.
//
// Leaf:   type 1, reserved, n (u16), [key ends u32 × n], [value ends u32 × n], keys, values.
// Branch: type 2, reserved, k (u16), reserved (4), child checksums (16 × (k+1)),
//         child page numbers (8 × (k+1)), [key ends u32 × k], keys.
// Bracketed arrays exist only for a variable-width side. Every view checks the page's counts and
// offsets when it is made, so damaged bytes are refused as corruption and never read past.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vesk/error.h"
#include "vesk/tree_store/page_store/base.h"
#include "vesk/tree_store/page_store/page_manager.h"
#include "vesk/types.h"

namespace torvi::vesk {

inline constexpr std::uint8_t LEAF = 1;
inline constexpr std::uint8_t BRANCH = 2;

// Read access to a stored key or value. It keeps the page bytes alive, so it stays valid after
// the tree changes, the transaction ends or the page is freed and reused.
class AccessGuard {
 public:
  AccessGuard() = default;
  AccessGuard(std::shared_ptr<const std::vector<std::uint8_t>> buf, std::size_t offset, std::size_t len)
      : buf_(std::move(buf)), offset_(offset), len_(len) {}
  static AccessGuard owned(Bytes b) {
    return AccessGuard(std::make_shared<const std::vector<std::uint8_t>>(b.begin(), b.end()), 0, b.size());
  }
  Bytes value() const { return buf_ ? Bytes(buf_->data() + offset_, len_) : Bytes(); }
  std::string_view as_string() const {
    auto v = value();
    return {reinterpret_cast<const char*>(v.data()), v.size()};
  }
  std::vector<std::uint8_t> to_vector() const {
    auto v = value();
    return {v.begin(), v.end()};
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> buf_;
  std::size_t offset_ = 0;
  std::size_t len_ = 0;
};

class LeafAccessor {
 public:
  static std::expected<LeafAccessor, StorageError> open(Bytes page, const TreeTypes& t);
  std::uint32_t num_pairs() const { return n_; }
  Bytes key(std::uint32_t i) const { return page_.subspan(key_start(i), key_end(i) - key_start(i)); }
  Bytes value(std::uint32_t i) const { return page_.subspan(value_start(i), value_end(i) - value_start(i)); }
  std::pair<std::size_t, std::size_t> value_range(std::uint32_t i) const { return {value_start(i), value_end(i)}; }
  std::size_t total_length() const { return value_end(n_ - 1); }
  std::size_t length_of_pairs(std::uint32_t start, std::uint32_t end) const;
  std::size_t length_of_keys(std::uint32_t start, std::uint32_t end) const;
  // Index of the key (found) or of the first greater key (not found).
  std::pair<std::uint32_t, bool> position(Bytes query) const;
  Bytes page() const { return page_; }

 private:
  std::size_t key_start(std::uint32_t i) const;
  std::size_t key_end(std::uint32_t i) const;
  std::size_t value_start(std::uint32_t i) const;
  std::size_t value_end(std::uint32_t i) const;
  Bytes page_;
  const TreeTypes* t_ = nullptr;
  std::uint32_t n_ = 0;
  std::size_t header_ = 0;
};

class BranchAccessor {
 public:
  static std::expected<BranchAccessor, StorageError> open(Bytes page, const TreeTypes& t);
  std::uint32_t num_keys() const { return k_; }
  Bytes key(std::uint32_t i) const;
  PageNumber child_page(std::uint32_t i) const { return PageNumber::unpack(load_u64(page_.data() + 24 + 16 * k_ + 8 * i)); }
  Checksum child_checksum(std::uint32_t i) const { return load_checksum(page_.data() + 8 + 16 * i); }
  // The child for a key: the first separator not less than the key, else the last child.
  std::uint32_t child_for_key(Bytes query) const;
  std::size_t total_length() const;

 private:
  std::size_t key_start(std::uint32_t i) const;
  std::size_t key_end(std::uint32_t i) const;
  Bytes page_;
  const TreeTypes* t_ = nullptr;
  std::uint32_t k_ = 0;
};

// The type byte of a tree page; anything else is refused as corruption.
std::expected<std::uint8_t, StorageError> page_type(const PageRef& p);

// Checksums over the used bytes; corrupt layouts report a corruption error.
std::expected<Checksum, StorageError> leaf_page_checksum(Bytes page, const TreeTypes& t, PageNumber p);
std::expected<Checksum, StorageError> branch_page_checksum(Bytes page, const TreeTypes& t, PageNumber p);

std::size_t leaf_required_size(const TreeTypes& t, std::size_t n, std::size_t data_bytes);
std::size_t branch_required_size(const TreeTypes& t, std::size_t k, std::size_t key_bytes);

struct Entry {
  Bytes key;
  Bytes value;
};

// Collects entries (borrowed: their pages must outlive the builder) and writes them into one or
// two newly allocated pages.
class LeafBuilder {
 public:
  LeafBuilder(TransactionalMemory& mem, PageTracker& tracker, const TreeTypes& t, std::size_t capacity)
      : mem_(mem), tracker_(tracker), t_(t) {
    entries_.reserve(capacity);
  }
  void push(Bytes key, Bytes value) {
    entries_.push_back({key, value});
    key_bytes_ += key.size();
    value_bytes_ += value.size();
  }
  void push_all_except(const LeafAccessor& a, std::optional<std::uint32_t> except);
  bool needs_split() const;
  std::size_t size() const { return entries_.size(); }
  std::expected<PageMut, StorageError> build();
  struct Split {
    PageMut left;
    std::vector<std::uint8_t> separator;
    PageMut right;
    std::size_t left_count;
  };
  std::expected<Split, StorageError> build_split();

 private:
  std::expected<PageMut, StorageError> write(std::size_t from, std::size_t to);
  TransactionalMemory& mem_;
  PageTracker& tracker_;
  const TreeTypes& t_;
  std::vector<Entry> entries_;
  std::size_t key_bytes_ = 0;
  std::size_t value_bytes_ = 0;
};

struct Child {
  PageNumber page;
  Checksum checksum;
};

class BranchBuilder {
 public:
  BranchBuilder(TransactionalMemory& mem, PageTracker& tracker, const TreeTypes& t, std::size_t capacity)
      : mem_(mem), tracker_(tracker), t_(t) {
    children_.reserve(capacity);
    key_ends_.reserve(capacity);
    key_arena_.reserve(mem.page_size());
  }
  void push_child(PageNumber p, Checksum c) { children_.push_back({p, c}); }
  void push_key(Bytes key) {
    key_arena_.insert(key_arena_.end(), key.begin(), key.end());
    key_ends_.push_back(key_arena_.size());
    key_bytes_ += key.size();
  }
  void push_all(const BranchAccessor& a);
  bool needs_split() const;
  std::size_t num_children() const { return children_.size(); }
  std::size_t required_size() const { return branch_required_size(t_, key_ends_.size(), key_bytes_); }
  std::expected<PageMut, StorageError> build();
  struct Split {
    PageMut left;
    std::vector<std::uint8_t> separator;
    PageMut right;
  };
  std::expected<Split, StorageError> build_split();
  std::pair<std::vector<Child>, std::vector<std::vector<std::uint8_t>>> into_parts() &&;

 private:
  std::expected<PageMut, StorageError> write(std::size_t child_from, std::size_t child_to);
  TransactionalMemory& mem_;
  PageTracker& tracker_;
  const TreeTypes& t_;
  std::vector<Child> children_;
  Bytes key(std::size_t i) const {
    const std::size_t start = i == 0 ? 0 : key_ends_[i - 1];
    return Bytes(key_arena_.data() + start, key_ends_[i] - start);
  }
  // The keys side by side in one buffer (a branch is rebuilt on nearly every commit: one heap
  // block per key showed up in the commit's profile), `key_ends_[i]` the end of key i.
  std::vector<std::uint8_t> key_arena_;
  std::vector<std::size_t> key_ends_;
  std::size_t key_bytes_ = 0;
};

// Edits a leaf the open transaction allocated. Each edit leaves the page exactly as building the
// new entry list would.
class LeafMutator {
 public:
  LeafMutator(MutBytes page, const TreeTypes& t) : page_(page), t_(t) {}
  bool sufficient_insert_inplace_space(Bytes key, Bytes value) const;
  bool sufficient_replace_inplace_space(std::uint32_t i, Bytes value) const;
  // A page that no longer holds the leaf the caller measured (a damaged file can reach one page
  // twice) is refused as corruption and left unchanged.
  std::expected<void, StorageError> insert(std::uint32_t i, Bytes key, Bytes value);
  std::expected<void, StorageError> remove(std::uint32_t i);
  std::expected<void, StorageError> replace(std::uint32_t i, Bytes value);

 private:
  enum class Op { Insert, Remove, Replace };
  std::expected<void, StorageError> rewrite(Op op, std::uint32_t i, Bytes key, Bytes value);
  MutBytes page_;
  const TreeTypes& t_;
};

// Writes a leaf of `entries` into `page` (the raw layout step shared by builders and mutators).
void write_leaf(MutBytes page, const TreeTypes& t, const std::vector<Entry>& entries, std::size_t from,
                std::size_t to);
// Points child i of a branch the open transaction owns at `p`; a page that no longer is a branch
// with that child (only a damaged file leads there) is refused as corruption.
std::expected<void, StorageError> write_branch_child(MutBytes page, std::uint32_t i, PageNumber p, Checksum c);

}  // namespace torvi::vesk
