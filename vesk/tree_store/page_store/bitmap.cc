/*
 * Keeps a bit set with its levels stored root first, so a search for a clear bit runs from front
 * to back, while set and clear start at the last level and carry the change up to the root. Bits
 * past a level's length have to read as set, because the search tests whole 64-bit words. The
 * number of levels is fixed at construction or load, so a later resize must fit into them.
 */
#include "vesk/tree_store/page_store/bitmap.h"

#include <bit>
#include <cstdio>
#include <cstdlib>

namespace torvi::vesk {

namespace {
std::uint32_t ceil64(std::uint32_t n) { return (n + 63) / 64; }
StorageError bad(const char* what) { return StorageError::corrupted(std::string("allocator state: ") + what); }
}  // namespace

U64GroupedBitmap::U64GroupedBitmap(std::uint32_t len) : data_(ceil64(len), ~0ull), len_(len) {}

// Words are added but never dropped, so old bits stay in data_ after a shrink. Growing sets each
// bit from the old length on, which overwrites such leftovers.
void U64GroupedBitmap::resize(std::uint32_t len) {
  while (data_.size() < ceil64(len)) data_.push_back(~0ull);
  std::uint32_t old = len_;
  len_ = len;
  for (std::uint32_t i = old; i < len; ++i) set(i);
}

void U64GroupedBitmap::serialize(std::vector<std::uint8_t>& out) const {
  std::size_t at = out.size();
  std::uint32_t words = ceil64(len_);
  out.resize(at + 4 + 8 * static_cast<std::size_t>(words));
  store_u32(out.data() + at, len_);
  for (std::uint32_t i = 0; i < words; ++i) store_u64(out.data() + at + 4 + 8 * i, data_[i]);
}

BtreeBitmap::BtreeBitmap(std::uint32_t elements, std::uint32_t capacity) {
  std::vector<U64GroupedBitmap> up;
  std::uint32_t bits = elements;
  while (true) {
    up.emplace_back(bits);
    if (bits <= 64) break;
    bits = ceil64(bits);
  }
  // Spare levels are made now because resize cannot add them. With 100 elements and a capacity of
  // 5000, levels of 100 and 2 bits would do, but a third of 1 bit is added.
  std::size_t needed = 1;
  for (std::uint32_t c = capacity; c > 64; c = ceil64(c)) ++needed;
  while (up.size() < needed) up.emplace_back(ceil64(up.back().len()));
  levels_.assign(up.rbegin(), up.rend());
}

bool BtreeBitmap::get(std::uint32_t i) const {
  if (i >= len()) std::abort();
  return levels_.back().get(i);
}

void BtreeBitmap::set(std::uint32_t i) {
  if (i >= len()) std::abort();
  std::uint32_t idx = i;
  for (std::size_t l = levels_.size(); l-- > 0;) {
    auto& lvl = levels_[l];
    if (l == levels_.size() - 1) lvl.set(idx);
    std::uint32_t word = idx / 64;
    if (l == 0) break;
    auto& parent = levels_[l - 1];
    if (lvl.all_ones(word))
      parent.set(word);
    else
      parent.clear(word);
    idx = word;
  }
}

// A word with a clear bit cannot be all ones, so the summary bit above it is cleared without
// reading the word.
void BtreeBitmap::clear(std::uint32_t i) {
  if (i >= len()) {
    std::fprintf(stderr, "%u must be less than %u\n", i, len());
    std::abort();
  }
  std::uint32_t idx = i;
  for (std::size_t l = levels_.size(); l-- > 0;) {
    levels_[l].clear(idx);
    idx /= 64;
  }
}

// The position found in one level is the word number in the next. Root bit 2 and bit 5 of leaf
// word 2 give 2 * 64 + 5 = 133.
std::optional<std::uint32_t> BtreeBitmap::first_clear() const {
  const auto& root = levels_.front();
  if (root.len() == 0 || root.words() == 0 || root.all_ones(0)) return std::nullopt;
  std::uint32_t pos = static_cast<std::uint32_t>(std::countr_one(root.word(0)));
  for (std::size_t l = 1; l < levels_.size(); ++l) {
    std::uint64_t w = levels_[l].word(pos);
    // A clear summary bit promises a clear bit below, so a full word means the levels disagree.
    if (w == ~0ull) std::abort();
    pos = pos * 64 + static_cast<std::uint32_t>(std::countr_one(w));
  }
  return pos;
}

bool BtreeBitmap::any_clear() const {
  const auto& leaf = levels_.back();
  std::uint32_t words = ceil64(leaf.len());
  for (std::uint32_t i = 0; i < words; ++i)
    if (!leaf.all_ones(i)) return true;
  return false;
}

// The range 60 to 200 is tested as bits 60 to 63, words 1 and 2, then bits 192 to 199. An empty
// range counts as all set.
bool BtreeBitmap::all_set(std::uint32_t from, std::uint32_t to) const {
  const auto& leaf = levels_.back();
  std::uint32_t i = from;
  while (i < to && i % 64 != 0) {
    if (!leaf.get(i)) return false;
    ++i;
  }
  for (; i + 64 <= to; i += 64)
    if (!leaf.all_ones(i / 64)) return false;
  for (; i < to; ++i)
    if (!leaf.get(i)) return false;
  return true;
}

// Each level above the leaf divides the count by 64, rounding up. Two levels take up to 4096 bits;
// 4097 would need 65 bits in the root.
bool BtreeBitmap::can_hold(std::uint32_t elements) const {
  std::uint64_t bits = elements;
  for (std::size_t l = 1; l < levels_.size(); ++l) bits = (bits + 63) / 64;
  return bits <= 64;
}

// Goes from the leaf up, since each length follows from the level below. It aborts if the root
// would need more than one word.
void BtreeBitmap::resize(std::uint32_t elements) {
  std::uint32_t m = elements;
  for (std::size_t l = levels_.size(); l-- > 0;) {
    levels_[l].resize(m);
    m = ceil64(m);
  }
  if (levels_.empty() || levels_.front().len() > 64) std::abort();
}

// Writes the level count, one end offset per level counted from the buffer's start, then the
// levels. A single level of 50 bits takes 4 + 4 + 4 + 8 = 20 bytes, so its end offset is 20.
std::vector<std::uint8_t> BtreeBitmap::serialize() const {
  std::vector<std::uint8_t> out(4 + 4 * levels_.size());
  store_u32(out.data(), static_cast<std::uint32_t>(levels_.size()));
  for (std::size_t i = 0; i < levels_.size(); ++i) {
    levels_[i].serialize(out);
    store_u32(out.data() + 4 + 4 * i, static_cast<std::uint32_t>(out.size()));
  }
  return out;
}

std::expected<BtreeBitmap, StorageError> BtreeBitmap::deserialize(Bytes in) {
  if (in.size() < 4) return std::unexpected(bad("bitmap too short"));
  std::uint32_t h = load_u32(in.data());
  if (h == 0 || h > 8 || in.size() < 4 + 4ull * h) return std::unexpected(bad("bad bitmap height"));
  BtreeBitmap b;
  std::uint64_t start = 4 + 4ull * h;
  for (std::uint32_t i = 0; i < h; ++i) {
    std::uint64_t end = load_u32(in.data() + 4 + 4 * i);
    if (end < start + 4 || end > in.size() || (end - start - 4) % 8 != 0)
      return std::unexpected(bad("bad bitmap level bounds"));
    U64GroupedBitmap lvl;
    lvl.len_ = load_u32(in.data() + start);
    std::uint64_t words = (end - start - 4) / 8;
    if (words < ceil64(lvl.len_)) return std::unexpected(bad("bitmap level shorter than its length"));
    lvl.data_.resize(words);
    for (std::uint64_t w = 0; w < words; ++w) lvl.data_[w] = load_u64(in.data() + start + 4 + 8 * w);
    b.levels_.push_back(std::move(lvl));
    start = end;
  }
  // Each summary level must be able to address the level below it.
  for (std::uint32_t i = 0; i + 1 < h; ++i)
    if (b.levels_[i].len() != ceil64(b.levels_[i + 1].len())) return std::unexpected(bad("bitmap levels disagree"));
  if (b.levels_.front().len() > 64) return std::unexpected(bad("bitmap root too wide"));
  // Stored summaries are not trusted: padding bits are set and every summary level is rebuilt
  // from the leaves, so a damaged summary can never send a search into an all-ones word.
  for (auto& lvl : b.levels_)
    for (std::uint64_t i = lvl.len_; i < lvl.data_.size() * 64; ++i) lvl.set(static_cast<std::uint32_t>(i));
  // Starts at the leaves because a level must be final before the one above summarizes it.
  for (std::uint32_t i = h - 1; i > 0; --i) {
    auto& below = b.levels_[i];
    auto& above = b.levels_[i - 1];
    for (std::uint32_t w = 0; w < ceil64(below.len()); ++w) {
      if (below.all_ones(w))
        above.set(w);
      else
        above.clear(w);
    }
  }
  return b;
}

}  // namespace torvi::vesk
