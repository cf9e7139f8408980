/*
 * Encodes, checks and hashes the two page kinds of a B-tree, leaves and branches. An accessor's
 * open validates the layout once, after which its index arithmetic reads offsets without further
 * bounds checks. The builders collect entries or children, tell whether they outgrow a page, and
 * write them into one or two newly allocated pages, while LeafMutator rewrites a leaf inside its
 * own page from a temporary copy. The layout depends on TreeTypes, since fixed-width keys or
 * values have no offset table, so a page must be read with the same widths it was written with.
 */
#include "vesk/tree_store/btree_base.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <fmt/format.h>

namespace torvi::vesk {

namespace {
// For contradictions in what the calling code passes to the writers, where going on would store a
// malformed page. Bad bytes read from a page go through corrupt_page instead, so that they reach
// the caller as an error.
[[noreturn]] void invariant(const char* what) {
  std::fprintf(stderr, "vesk b-tree invariant violated: %s\n", what);
  std::abort();
}
StorageError corrupt_page(std::string_view what) {
  return StorageError::corrupted(fmt::format("Invalid B-tree page: {}", what));
}
// Used as a multiplier: 1 when keys vary in length and need a 4-byte end offset each, 0 when the
// fixed width makes the key offset table vanish. vv does the same for values.
std::size_t kv(const TreeTypes& t) { return t.key_width ? 0 : 1; }

// The last of `n` end offsets stored at `p`, if they never decrease, start at `first` or later
// and end within `limit`; lookups open every page on their path, so this runs without a branch
// per offset (ordered ends within the limit means every end is within it).
std::optional<std::uint64_t> ordered_ends(const std::uint8_t* p, std::uint32_t n, std::uint64_t first,
                                          std::uint64_t limit) {
  // With no offsets the data ends where it starts; returning here also keeps n - 1 below from
  // wrapping.
  if (n == 0) return first;
  unsigned bad = load_u32(p) < first;
  // Each end is compared with the one before it, and a violation only sets a bit. Ends 20, 18, 30
  // set it at the second offset, although the last one alone looks plausible. The caller must
  // already have checked that all n offsets lie inside the page.
  for (std::uint32_t i = 1; i < n; ++i) bad |= load_u32(p + 4 * i) < load_u32(p + 4 * (i - 1));
  const std::uint64_t last = load_u32(p + 4 * (n - 1));
  if (bad != 0 || last > limit) return std::nullopt;
  return last;
}
std::size_t vv(const TreeTypes& t) { return t.value_width ? 0 : 1; }

// A copy of the page for an in-place rewrite: on the stack for ordinary pages, on the heap for
// larger ones. Nothing thread-local, so a database closed while the process or a thread is
// tearing down (after thread-local destructors ran) rewrites safely.
class PageCopy {
 public:
  explicit PageCopy(Bytes page) : len_(page.size()) {
    // A page of exactly 8192 bytes still fits inline. An unset heap_ is what tells data() to use
    // the inline buffer, so the allocation has to come before the memcpy.
    if (len_ > sizeof(inline_)) heap_ = std::make_unique<std::uint8_t[]>(len_);
    std::memcpy(data(), page.data(), len_);
  }
  std::uint8_t* data() { return heap_ ? heap_.get() : inline_; }
  // The view points into this object, so accessors and entries made from it are valid only while
  // the copy lives.
  Bytes bytes() { return {data(), len_}; }

 private:
  alignas(8) std::uint8_t inline_[8192];
  std::unique_ptr<std::uint8_t[]> heap_;
  std::size_t len_;
};
}  // namespace

// Four header bytes, one 4-byte end offset per variable-length key and per variable-length value,
// then the data. Two entries with 7 data bytes, both parts variable, need 4 + 8 + 8 + 7 = 27
// bytes.
std::size_t leaf_required_size(const TreeTypes& t, std::size_t n, std::size_t data_bytes) {
  return 4 + 4 * n * kv(t) + 4 * n * vv(t) + data_bytes;
}
// A branch of k keys has k + 1 children, each with a 16-byte checksum and an 8-byte page number.
// With the 8 leading bytes that is 8 + 24 * (k + 1) = 32 + 24 * k, before key offsets and key
// bytes.
std::size_t branch_required_size(const TreeTypes& t, std::size_t k, std::size_t key_bytes) {
  return 32 + k * (24 + 4 * kv(t)) + key_bytes;
}

// Checks just the type byte and that the 4-byte header is there; the count and offsets are left to
// the accessor's open.
std::expected<std::uint8_t, StorageError> page_type(const PageRef& p) {
  if (p.size() < 4 || (p.data()[0] != LEAF && p.data()[0] != BRANCH))
    return std::unexpected(corrupt_page(fmt::format("page {} has an unknown type", p.number.to_string())));
  return p.data()[0];
}

// ---- LeafAccessor

std::expected<LeafAccessor, StorageError> LeafAccessor::open(Bytes page, const TreeTypes& t) {
  // The accessor borrows both arguments: it keeps a view of the page and a pointer to t, so both
  // must outlive it.
  if (page.size() < 4 || page[0] != LEAF) return std::unexpected(corrupt_page("not a leaf"));
  LeafAccessor a;
  a.page_ = page;
  a.t_ = &t;
  a.n_ = load_u16(page.data() + 2);
  // An empty leaf is refused because the accessors use entry n - 1 to find where the keys end and
  // the values start.
  if (a.n_ == 0) return std::unexpected(corrupt_page("empty leaf"));
  const std::uint64_t n = a.n_;
  a.header_ = 4 + 4 * n * kv(t) + 4 * n * vv(t);
  // This must come before ordered_ends, which reads the offset tables without checking that they
  // lie inside the page.
  if (a.header_ > page.size()) return std::unexpected(corrupt_page("leaf offsets beyond page"));
  std::uint64_t keys_end;
  if (t.key_width) {
    keys_end = a.header_ + n * *t.key_width;
  } else {
    auto last = ordered_ends(page.data() + 4, a.n_, a.header_, page.size());
    if (!last) return std::unexpected(corrupt_page("leaf key offset out of order"));
    keys_end = *last;
  }
  if (keys_end > page.size()) return std::unexpected(corrupt_page("leaf keys beyond page"));
  std::uint64_t values_end;
  if (t.value_width) {
    values_end = keys_end + n * *t.value_width;
  } else {
    // Value ends are absolute page offsets like key ends, and must not start before the last key
    // ends. That keeps keys and values from overlapping.
    auto last = ordered_ends(page.data() + 4 + 4 * n * kv(t), a.n_, keys_end, page.size());
    if (!last) return std::unexpected(corrupt_page("leaf value offset out of order"));
    values_end = *last;
  }
  if (values_end > page.size()) return std::unexpected(corrupt_page("leaf values beyond page"));
  return a;
}

// Only ends are stored, so a key starts where the previous one ended, and key 0 starts right after
// the offset tables.
std::size_t LeafAccessor::key_start(std::uint32_t i) const {
  if (t_->key_width) return header_ + static_cast<std::size_t>(i) * *t_->key_width;
  return i == 0 ? header_ : load_u32(page_.data() + 4 + 4 * (i - 1));
}
std::size_t LeafAccessor::key_end(std::uint32_t i) const {
  if (t_->key_width) return header_ + static_cast<std::size_t>(i + 1) * *t_->key_width;
  return load_u32(page_.data() + 4 + 4 * i);
}
std::size_t LeafAccessor::value_start(std::uint32_t i) const {
  // Values follow the last key without a gap, so the first value starts at the end of key n - 1,
  // not at the end of its own key.
  if (i == 0) return key_end(n_ - 1);
  return value_end(i - 1);
}
std::size_t LeafAccessor::value_end(std::uint32_t i) const {
  if (t_->value_width) return key_end(n_ - 1) + static_cast<std::size_t>(i + 1) * *t_->value_width;
  return load_u32(page_.data() + 4 + 4 * static_cast<std::size_t>(n_) * kv(*t_) + 4 * i);
}
// Keys and values lie in two separate runs, so the two lengths are measured apart and added. The
// range is [start, end), and an empty one returns early because end - 1 could wrap.
std::size_t LeafAccessor::length_of_pairs(std::uint32_t start, std::uint32_t end) const {
  if (end == start) return 0;
  return length_of_keys(start, end) + (value_end(end - 1) - value_start(start));
}
std::size_t LeafAccessor::length_of_keys(std::uint32_t start, std::uint32_t end) const {
  if (end == start) return 0;
  return key_end(end - 1) - key_start(start);
}

// Binary search giving the index of the match and true, or the index where the key would be
// inserted and false. In keys 10, 20, 30 a query of 25 moves lo to 2 and then hi to 2, giving {2,
// false}; a query above all keys gives n_.
std::pair<std::uint32_t, bool> LeafAccessor::position(Bytes query) const {
  std::uint32_t lo = 0, hi = n_;
  while (lo < hi) {
    // The midpoint rounded down, computed without forming lo + hi: the shared bits plus half of
    // the differing ones.
    std::uint32_t mid = (lo & hi) + ((lo ^ hi) >> 1);
    int c = t_->compare(query, key(mid));
    if (c < 0)
      hi = mid;
    else if (c > 0)
      lo = mid + 1;
    else
      return {mid, true};
  }
  return {lo, false};
}

// ---- BranchAccessor

std::expected<BranchAccessor, StorageError> BranchAccessor::open(Bytes page, const TreeTypes& t) {
  if (page.size() < 4 || page[0] != BRANCH) return std::unexpected(corrupt_page("not a branch"));
  BranchAccessor a;
  a.page_ = page;
  a.t_ = &t;
  a.k_ = load_u16(page.data() + 2);
  // A branch has at least one key and so two children; total_length relies on this when it reads
  // key k_ - 1.
  if (a.k_ == 0) return std::unexpected(corrupt_page("branch without keys"));
  const std::uint64_t k = a.k_;
  std::uint64_t start = 32 + 24 * k + 4 * k * kv(t);
  // Covers the checksums, the child page numbers and the key offset table, so that the reads below
  // and later child lookups stay inside the page.
  if (start > page.size()) return std::unexpected(corrupt_page("branch offsets beyond page"));
  std::uint64_t end;
  if (t.key_width) {
    end = start + k * *t.key_width;
  } else {
    auto last = ordered_ends(page.data() + 32 + 24 * k, a.k_, start, page.size());
    if (!last) return std::unexpected(corrupt_page("branch key offset out of order"));
    end = *last;
  }
  if (end > page.size()) return std::unexpected(corrupt_page("branch keys beyond page"));
  return a;
}

std::size_t BranchAccessor::key_start(std::uint32_t i) const {
  std::size_t base = 32 + 24 * static_cast<std::size_t>(k_) + 4 * k_ * kv(*t_);
  if (t_->key_width) return base + static_cast<std::size_t>(i) * *t_->key_width;
  return i == 0 ? base : load_u32(page_.data() + 32 + 24 * static_cast<std::size_t>(k_) + 4 * (i - 1));
}
std::size_t BranchAccessor::key_end(std::uint32_t i) const {
  std::size_t base = 32 + 24 * static_cast<std::size_t>(k_) + 4 * k_ * kv(*t_);
  if (t_->key_width) return base + static_cast<std::size_t>(i + 1) * *t_->key_width;
  return load_u32(page_.data() + 32 + 24 * static_cast<std::size_t>(k_) + 4 * i);
}
Bytes BranchAccessor::key(std::uint32_t i) const { return page_.subspan(key_start(i), key_end(i) - key_start(i)); }
std::size_t BranchAccessor::total_length() const { return key_end(k_ - 1); }

// A separator is the largest key its left child may hold, so an equal query goes left. With keys
// 10 and 20, a query of 10 gives child 0, 11 gives child 1 and 21 gives child 2, the last child.
// This has to agree with the separator that LeafBuilder::build_split picks.
std::uint32_t BranchAccessor::child_for_key(Bytes query) const {
  std::uint32_t lo = 0, hi = k_;
  while (lo < hi) {
    std::uint32_t mid = (lo & hi) + ((lo ^ hi) >> 1);
    int c = t_->compare(query, key(mid));
    if (c < 0)
      hi = mid;
    else if (c > 0)
      lo = mid + 1;
    else
      return mid;
  }
  return lo;
}

// ---- checksums

std::expected<Checksum, StorageError> leaf_page_checksum(Bytes page, const TreeTypes& t, PageNumber p) {
  // Hashes the page from its first byte to the end of the last value; the unused tail is left out,
  // so leftover bytes there do not affect the checksum. It reads the count and at most one offset,
  // without the ordering checks of LeafAccessor::open.
  if (page.size() < 4) return std::unexpected(StorageError::corrupted(fmt::format("Leaf page {} corrupted. Number of pairs is zero", p.to_string())));
  std::uint32_t n = load_u16(page.data() + 2);
  if (n == 0)
    return std::unexpected(StorageError::corrupted(fmt::format("Leaf page {} corrupted. Number of pairs is zero", p.to_string())));
  std::uint64_t end;
  if (t.value_width) {
    std::uint64_t header = 4 + 4ull * n * kv(t);
    std::uint64_t keys_end;
    if (t.key_width) {
      keys_end = header + static_cast<std::uint64_t>(n) * *t.key_width;
    } else {
      std::uint64_t slot = 4 + 4ull * (n - 1);
      // The slot of the last end offset must itself lie inside the page before it is read.
      if (slot + 4 > page.size())
        return std::unexpected(StorageError::corrupted(
            fmt::format("Leaf page {} corrupted. Couldn't find offset for pair {}", p.to_string(), n - 1)));
      keys_end = load_u32(page.data() + slot);
    }
    end = keys_end + static_cast<std::uint64_t>(n) * *t.value_width;
  } else {
    std::uint64_t slot = 4 + 4ull * n * kv(t) + 4ull * (n - 1);
    if (slot + 4 > page.size())
      return std::unexpected(StorageError::corrupted(
          fmt::format("Leaf page {} corrupted. Couldn't find offset for pair {}", p.to_string(), n - 1)));
    end = load_u32(page.data() + slot);
  }
  if (end > page.size())
    return std::unexpected(StorageError::corrupted(
        fmt::format("Leaf page {} corrupted. Last offset {} beyond end of data {}", p.to_string(), end, page.size())));
  return xxh3_checksum(page.subspan(0, end));
}

std::expected<Checksum, StorageError> branch_page_checksum(Bytes page, const TreeTypes& t, PageNumber p) {
  // A page too short for its header is treated like one without keys and reported with the same
  // error. The hash stops at the last key's end, again leaving out the unused tail.
  std::uint32_t k = page.size() >= 4 ? load_u16(page.data() + 2) : 0;
  if (k == 0)
    return std::unexpected(StorageError::corrupted(fmt::format("Branch page {} corrupted. Number of keys is zero", p.to_string())));
  std::uint64_t end;
  if (t.key_width) {
    end = 32 + 24ull * k + static_cast<std::uint64_t>(k) * *t.key_width;
  } else {
    std::uint64_t slot = 32 + 24ull * k + 4ull * (k - 1);
    if (slot + 4 > page.size())
      return std::unexpected(StorageError::corrupted(
          fmt::format("Branch page {} corrupted. Can't find offset for key {}", p.to_string(), k - 1)));
    end = load_u32(page.data() + slot);
  }
  if (end > page.size())
    return std::unexpected(StorageError::corrupted(
        fmt::format("Branch page {} corrupted. Last offset {} beyond end of data {}", p.to_string(), end, page.size())));
  return xxh3_checksum(page.subspan(0, end));
}

// ---- leaf writing

void write_leaf(MutBytes page, const TreeTypes& t, const std::vector<Entry>& entries, std::size_t from,
                std::size_t to) {
  const std::size_t n = to - from;
  // The count is stored in 16 bits, and readers refuse an empty leaf.
  if (n == 0 || n > 65535) invariant("leaf entry count out of range");
  std::size_t key_bytes = 0, data = 0;
  for (std::size_t i = from; i < to; ++i) {
    key_bytes += entries[i].key.size();
    data += entries[i].key.size() + entries[i].value.size();
  }
  if (leaf_required_size(t, n, data) > page.size()) invariant("leaf does not fit its page");
  std::uint8_t* p = page.data();
  p[0] = LEAF;
  store_u16(p + 2, static_cast<std::uint16_t>(n));
  const std::size_t header = 4 + 4 * n * kv(t) + 4 * n * vv(t);
  std::size_t kpos = header;
  // Key bytes are summed first because the values begin only after the last key. Keys of 1 and 3
  // bytes with values of 1 and 2 bytes, all variable, have a header of 20, key ends 21 and 24, and
  // value ends 25 and 27.
  std::size_t vpos = header + key_bytes;
  for (std::size_t w = 0; w < n; ++w) {
    const Entry& e = entries[from + w];
    if (t.key_width && e.key.size() != *t.key_width) invariant("fixed-width key of another length");
    if (t.value_width && e.value.size() != *t.value_width) invariant("fixed-width value of another length");
    if (!e.key.empty()) std::memmove(p + kpos, e.key.data(), e.key.size());
    kpos += e.key.size();
    // Stored after kpos has advanced, so the slot holds the key's end as an offset from the start
    // of the page.
    if (!t.key_width) store_u32(p + 4 + 4 * w, static_cast<std::uint32_t>(kpos));
  }
  // Values are written after all keys; a source that overlaps the page (in-place rewrites) was
  // copied first.
  for (std::size_t w = 0; w < n; ++w) {
    const Entry& e = entries[from + w];
    if (!e.value.empty()) std::memmove(p + vpos, e.value.data(), e.value.size());
    vpos += e.value.size();
    if (!t.value_width) store_u32(p + 4 + 4 * n * kv(t) + 4 * w, static_cast<std::uint32_t>(vpos));
  }
}

// Gathers a leaf's entries in their order, leaving out the one at `except`; without it all entries
// are pushed.
void LeafBuilder::push_all_except(const LeafAccessor& a, std::optional<std::uint32_t> except) {
  for (std::uint32_t i = 0; i < a.num_pairs(); ++i)
    if (!except || *except != i) push(a.key(i), a.value(i));
}

bool LeafBuilder::needs_split() const {
  // A lone entry is never split, however large: write then asks for a page of the size it needs,
  // which may exceed page_size().
  return entries_.size() > 1 && leaf_required_size(t_, entries_.size(), key_bytes_ + value_bytes_) > mem_.page_size();
}

std::expected<PageMut, StorageError> LeafBuilder::write(std::size_t from, std::size_t to) {
  std::size_t data = 0;
  for (std::size_t i = from; i < to; ++i) data += entries_[i].key.size() + entries_[i].value.size();
  auto page = mem_.allocate(leaf_required_size(t_, to - from, data), tracker_);
  if (!page) return std::unexpected(page.error());
  write_leaf(page->mem(), t_, entries_, from, to);
  return page;
}

std::expected<PageMut, StorageError> LeafBuilder::build() { return write(0, entries_.size()); }

std::expected<LeafBuilder::Split, StorageError> LeafBuilder::build_split() {
  const std::size_t n = entries_.size();
  if (n < 2) invariant("leaf split with fewer than two entries");
  // The split balances bytes, not entry counts. Sizes 10, 10, 10, 10 split after two entries,
  // while 100, 1, 1 has a half of 51 and splits after the first.
  const std::size_t half = (key_bytes_ + value_bytes_) / 2;
  std::size_t sum = 0, d = 0;
  // Stopping at n - 1 leaves at least one entry for the right page even if the large one comes
  // last: 1, 1, 100 splits as two and one.
  while (d < n - 1) {
    sum += entries_[d].key.size() + entries_[d].value.size();
    ++d;
    if (sum >= half) break;
  }
  auto left = write(0, d);
  if (!left) return std::unexpected(left.error());
  auto right = write(d, n);
  if (!right) return std::unexpected(right.error());
  // The separator is the left page's last key, which matches child_for_key sending equal keys
  // left. It is copied into the Split, which then does not depend on the builder's entries.
  Bytes sep = entries_[d - 1].key;
  return Split{std::move(*left), std::vector<std::uint8_t>(sep.begin(), sep.end()), std::move(*right), d};
}

// ---- branch writing

std::expected<void, StorageError> write_branch_child(MutBytes page, std::uint32_t i, PageNumber p, Checksum c) {
  // The page was read as a branch with a child i when the walk went down, but a damaged file can
  // reach one page twice on one path (a child that is its own ancestor), and the visit below may
  // have rewritten it since.
  if (page.size() < 4 || page[0] != BRANCH)
    return std::unexpected(corrupt_page("a branch changed into another page on the way down (page reached twice)"));
  const std::uint32_t k = load_u16(page.data() + 2);
  // A branch of k keys has children 0 to k, so i == k is valid. The size test covers both the
  // checksum and the page number arrays.
  if (i > k || 32 + 24 * static_cast<std::uint64_t>(k) > page.size())
    return std::unexpected(corrupt_page(fmt::format("child slot {} out of range of a branch of {} keys", i, k)));
  // Checksums come first as one array, then the page numbers. With k = 2 the checksums are at 8,
  // 24 and 40 and the page numbers at 56, 64 and 72. Both slots are updated together, since the
  // checksum describes the page that the number names.
  store_checksum(page.data() + 8 + 16 * i, c);
  store_u64(page.data() + 24 + 16 * static_cast<std::size_t>(k) + 8 * i, p.pack());
  return {};
}

void BranchBuilder::push_all(const BranchAccessor& a) {
  for (std::uint32_t i = 0; i <= a.num_keys(); ++i) push_child(a.child_page(i), a.child_checksum(i));
  for (std::uint32_t i = 0; i < a.num_keys(); ++i) push_key(a.key(i));
}

// Below three keys a split would leave one side with a single child and no key, so such a branch
// is kept whole and gets a page as large as it needs.
bool BranchBuilder::needs_split() const { return key_ends_.size() >= 3 && required_size() > mem_.page_size(); }

// Callable only on an rvalue, because it moves the children out; the keys are copied into vectors
// of their own.
std::pair<std::vector<Child>, std::vector<std::vector<std::uint8_t>>> BranchBuilder::into_parts() && {
  std::vector<std::vector<std::uint8_t>> keys;
  keys.reserve(key_ends_.size());
  for (std::size_t i = 0; i < key_ends_.size(); ++i) {
    const Bytes k = key(i);
    keys.emplace_back(k.begin(), k.end());
  }
  return {std::move(children_), std::move(keys)};
}

// Writes children [child_from, child_to) and the keys between them. Key i separates children i and
// i + 1, so the key after the last child is not written; build_split passes that one up as the
// separator.
std::expected<PageMut, StorageError> BranchBuilder::write(std::size_t child_from, std::size_t child_to) {
  const std::size_t k = child_to - child_from - 1;
  if (k == 0 || k > 65535) invariant("branch key count out of range");
  std::size_t key_bytes = 0;
  for (std::size_t i = child_from; i < child_to - 1; ++i) key_bytes += key(i).size();
  auto page = mem_.allocate(branch_required_size(t_, k, key_bytes), tracker_);
  if (!page) return std::unexpected(page.error());
  std::uint8_t* p = page->mem().data();
  p[0] = BRANCH;
  store_u16(p + 2, static_cast<std::uint16_t>(k));
  for (std::size_t i = 0; i <= k; ++i) {
    const Child& c = children_[child_from + i];
    store_checksum(p + 8 + 16 * i, c.checksum);
    store_u64(p + 24 + 16 * k + 8 * i, c.page.pack());
  }
  std::size_t pos = 32 + 24 * k + 4 * k * kv(t_);
  for (std::size_t i = 0; i < k; ++i) {
    const Bytes k_bytes = key(child_from + i);
    if (t_.key_width && k_bytes.size() != *t_.key_width) invariant("fixed-width key of another length");
    if (!k_bytes.empty()) std::memcpy(p + pos, k_bytes.data(), k_bytes.size());
    pos += k_bytes.size();
    if (!t_.key_width) store_u32(p + 32 + 24 * k + 4 * i, static_cast<std::uint32_t>(pos));
  }
  return page;
}

std::expected<PageMut, StorageError> BranchBuilder::build() {
  if (children_.size() != key_ends_.size() + 1 || key_ends_.empty()) invariant("branch children do not match keys");
  return write(0, children_.size());
}

std::expected<BranchBuilder::Split, StorageError> BranchBuilder::build_split() {
  const std::size_t k = key_ends_.size();
  if (children_.size() != k + 1 || k < 3) invariant("branch split needs at least three keys");
  // The middle key moves up and stays in neither half. With five keys, d is 2: the left page gets
  // children 0 to 2 with keys 0 and 1, the right page children 3 to 5 with keys 3 and 4, and key 2
  // is the separator.
  const std::size_t d = k / 2;
  auto left = write(0, d + 1);
  if (!left) return std::unexpected(left.error());
  auto right = write(d + 1, k + 1);
  if (!right) return std::unexpected(right.error());
  const Bytes sep = key(d);
  return Split{std::move(*left), std::vector<std::uint8_t>(sep.begin(), sep.end()), std::move(*right)};
}

// ---- in-place leaf edits

bool LeafMutator::sufficient_insert_inplace_space(Bytes key, Bytes value) const {
  auto a = LeafAccessor::open(page_, t_);
  if (!a) return false;
  // A new entry also enlarges the offset tables, so a variable key of 3 bytes and value of 5 need
  // 3 + 5 + 4 + 4 = 16 free bytes. A page that does not open counts as having no room.
  return page_.size() - a->total_length() >= key.size() + value.size() + 4 * kv(t_) + 4 * vv(t_);
}

bool LeafMutator::sufficient_replace_inplace_space(std::uint32_t i, Bytes value) const {
  auto a = LeafAccessor::open(page_, t_);
  if (!a) return false;
  std::size_t old = a->value(i).size();
  // An equal or shorter value fits because the rewrite packs the leaf anew; a longer one needs
  // only the difference. The entry i must exist.
  if (value.size() <= old) return true;
  return page_.size() - a->total_length() >= value.size() - old;
}

// Makes one edit by listing the leaf's entries as views into the copy, with the change applied,
// and writing the list back over page_. The given key and value are not copied, so they must not
// lie inside page_. Errors are returned before the first write, leaving the page as it was.
std::expected<void, StorageError> LeafMutator::rewrite(Op op, std::uint32_t i, Bytes key, Bytes value) {
  PageCopy tmp(page_);
  auto a = LeafAccessor::open(tmp.bytes(), t_);
  if (!a) return std::unexpected(a.error());
  const std::uint32_t n = a->num_pairs();
  // An insert may use i == n to append, but the count must stay within 16 bits. Removing the only
  // entry is refused, since a leaf cannot be empty; the caller has to drop the page instead.
  if (op == Op::Insert ? (i > n || n >= 65535) : (i >= n || (op == Op::Remove && n < 2)))
    return std::unexpected(corrupt_page(fmt::format("in-place edit of entry {} of a leaf of {}", i, n)));
  std::vector<Entry> entries;
  entries.reserve(n + 1);
  std::size_t data = 0;
  for (std::uint32_t j = 0; j < n; ++j) {
    if (op == Op::Insert && j == i) entries.push_back({key, value});
    if (op == Op::Remove && j == i) continue;
    if (op == Op::Replace && j == i) {
      entries.push_back({a->key(j), value});
      continue;
    }
    entries.push_back({a->key(j), a->value(j)});
  }
  // The loop visits only existing entries, so an append is added here.
  if (op == Op::Insert && i == n) entries.push_back({key, value});
  for (const Entry& e : entries) data += e.key.size() + e.value.size();
  // Checked here so that an edit that is too large comes back as an error; write_leaf would abort
  // on it.
  if (leaf_required_size(t_, entries.size(), data) > page_.size())
    return std::unexpected(corrupt_page("in-place edit does not fit the leaf"));
  write_leaf(page_, t_, entries, 0, entries.size());
  return {};
}

std::expected<void, StorageError> LeafMutator::insert(std::uint32_t i, Bytes key, Bytes value) {
  return rewrite(Op::Insert, i, key, value);
}
std::expected<void, StorageError> LeafMutator::remove(std::uint32_t i) { return rewrite(Op::Remove, i, {}, {}); }
std::expected<void, StorageError> LeafMutator::replace(std::uint32_t i, Bytes value) {
  // The empty key is ignored: a replace keeps the key already in the leaf.
  return rewrite(Op::Replace, i, {}, value);
}

}  // namespace torvi::vesk
