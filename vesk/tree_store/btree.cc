/*
 * Reads, updates and checks copy-on-write B-trees whose pages come from a TransactionalMemory.
 * Point reads go down from the root page one child at a time; range reads keep two cursors, each a
 * stack of frames from the root to a leaf, that walk towards each other until they meet. Writes
 * are handed to a MutateHelper, which works on the handle's root and its list of freed pages.
 * Before a changed tree can be verified, its checksums must be finalized, children before parents,
 * because a branch stores the checksums of its children. Whole-tree walks refuse pages they meet
 * twice.
 */
#include "vesk/tree_store/btree.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

namespace torvi::vesk {

namespace {
constexpr std::size_t kMaxDepth = 64;
StorageError too_deep() { return StorageError::corrupted("B-tree deeper than any valid tree (cycle?)"); }
// Turns a slice of a page into an offset and a length within the page buffer, so part must point
// into this page's own bytes. A slice that starts 40 bytes in and is 8 long becomes (40, 8).
AccessGuard guard_of(const PageRef& page, Bytes part) {
  return AccessGuard(page.buf, static_cast<std::size_t>(part.data() - page.data()), part.size());
}
}  // namespace

// ---- range iteration

std::expected<void, StorageError> BtreeRangeIter::push_frame(Cursor& c, PageNumber p, bool from_front) {
  if (c.size() >= kMaxDepth) return std::unexpected(too_deep());
  // A page that is its own ancestor (a damaged file) would make the walk visit its subtree again
  // and again, each time once more for every further child that loops.
  for (const Frame& f : c)
    if (f.page.number == p) return std::unexpected(StorageError::corrupted("B-tree page " + p.to_string() + " is its own ancestor"));
  auto page = mem_->get_page(p, hint_);
  if (!page) return std::unexpected(page.error());
  auto type = page_type(*page);
  if (!type) return std::unexpected(type.error());
  // count means different things by page type: in a leaf it is the number of entries and index
  // stays below it, while in a branch it is the number of keys and index may equal it, because a
  // branch with n keys has n + 1 children. step() depends on this difference.
  Frame f{std::move(*page), 0, 0, *type == LEAF, {}};
  if (f.leaf) {
    auto a = LeafAccessor::open(f.page.bytes(), *types_);
    if (!a) return std::unexpected(a.error());
    // The view points into the bytes of the page held by this same frame, so it may be used only
    // while the frame keeps that page.
    f.leaf_view = *a;
    f.count = a->num_pairs();
    f.index = from_front ? 0 : f.count - 1;
  } else {
    auto a = BranchAccessor::open(f.page.bytes(), *types_);
    if (!a) return std::unexpected(a.error());
    f.count = a->num_keys();
    f.index = from_front ? 0 : f.count;
  }
  c.push_back(std::move(f));
  return {};
}

// Pushes p and then the first or last child of each branch until a leaf is on top, leaving the
// cursor on the subtree's first or last entry. Success is always true, so that step() can return
// the result directly as "there is an entry".
std::expected<bool, StorageError> BtreeRangeIter::descend_edge(Cursor& c, PageNumber p, bool front) {
  if (auto r = push_frame(c, p, front); !r) return std::unexpected(r.error());
  while (!c.back().leaf) {
    auto a = BranchAccessor::open(c.back().page.bytes(), *types_);
    if (!a) return std::unexpected(a.error());
    PageNumber child = a->child_page(c.back().index);
    if (auto r = push_frame(c, child, front); !r) return std::unexpected(r.error());
  }
  return true;
}

// Moves the cursor one entry on or back. Within a leaf only the index changes; at its edge the
// leaf is popped and the walk climbs to the nearest branch that has a further child on that side,
// then goes down that child's near edge. False means the tree has no more entries and the cursor
// is now empty, so the caller must not read an entry from it.
std::expected<bool, StorageError> BtreeRangeIter::step(Cursor& c, bool forward) {
  Frame& top = c.back();
  if (forward && top.index + 1 < top.count) {
    ++top.index;
    return true;
  }
  if (!forward && top.index > 0) {
    --top.index;
    return true;
  }
  c.pop_back();
  while (!c.empty()) {
    Frame& f = c.back();
    // A branch with 2 keys has children 0 to 2: going forward, index 1 may still advance to 2, but
    // at 2 the branch is used up and is popped.
    bool can = forward ? f.index < f.count : f.index > 0;
    if (can) {
      f.index = forward ? f.index + 1 : f.index - 1;
      auto a = BranchAccessor::open(f.page.bytes(), *types_);
      if (!a) return std::unexpected(a.error());
      return descend_edge(c, a->child_page(f.index), forward);
    }
    c.pop_back();
  }
  return false;
}

// Places an empty cursor on the first entry at or after the key (lower) or on the last entry at or
// before it (upper, strictly before when not inclusive). In a leaf with 10, 20, 30, a lower bound
// of 25 lands on 30, an upper bound of 25 on 20, and an exclusive upper bound of 20 on 10. The
// inclusive flag has no effect on a lower bound. The root is taken from lazy_right_root_, so that
// must be set before the call.
std::expected<bool, StorageError> BtreeRangeIter::seek(Cursor& c, Bytes key, bool lower, bool inclusive) {
  PageNumber p = *lazy_right_root_;
  while (true) {
    // The starting index given here does not matter: a branch gets its index from the key just
    // below, and a leaf gets its own from the position found in it.
    if (auto r = push_frame(c, p, true); !r) return std::unexpected(r.error());
    Frame& top = c.back();
    if (!top.leaf) {
      auto a = BranchAccessor::open(top.page.bytes(), *types_);
      if (!a) return std::unexpected(a.error());
      top.index = a->child_for_key(key);
      p = a->child_page(top.index);
      continue;
    }
    auto a = LeafAccessor::open(top.page.bytes(), *types_);
    if (!a) return std::unexpected(a.error());
    auto [i, found] = a->position(key);
    if (lower) {
      if (i < top.count) {
        top.index = i;
        return true;
      }
      // The key is greater than everything in this leaf, so the wanted entry is the first one of
      // the next leaf. Standing on the last entry makes step() leave the leaf at once. The upper
      // bound does the same in the other direction from index 0.
      top.index = top.count - 1;
      return step(c, true);
    }
    if (found && inclusive) {
      top.index = i;
      return true;
    }
    if (i > 0) {
      top.index = i - 1;
      return true;
    }
    top.index = 0;
    return step(c, false);
  }
}

Bytes BtreeRangeIter::key_at(const Cursor& c) const {
  const Frame& f = c.back();
  return f.leaf_view.key(f.index);
}

RangeEntry BtreeRangeIter::entry(const Cursor& c) const {
  const Frame& f = c.back();
  return RangeEntry(f.page.buf, f.leaf_view.key(f.index), f.leaf_view.value(f.index));
}

// Tells whether the left end is still at or before the right end, and sets last when both stand on
// the same entry, which must then be returned only once. Without a placed right end there is
// nothing to meet, so the range counts as open.
bool BtreeRangeIter::ends_open(bool& last) {
  last = false;
  if (!right_valid_) return true;
  // The two seeks can land already crossed: for the range 12 to 18 over the keys 10 and 20, left
  // stands on 20 and right on 10. Comparing the keys once finds that out; after that the cheaper
  // page and index comparison is enough, because the ends start in order.
  if (!ends_ordered_) {
    const int c = types_->compare(key_at(left_), key_at(right_));
    if (c > 0) return false;
    ends_ordered_ = true;
    last = c == 0;
    return true;
  }
  // The ends walk towards each other one entry at a time, so they can only meet in one leaf.
  const Frame& l = left_.back();
  const Frame& r = right_.back();
  // With left on the last entry of one leaf and right on the first entry of the next, one step of
  // either end puts both in the same leaf at the same index, which is reported as last.
  if (l.page.number != r.page.number) return true;
  if (l.index > r.index) return false;
  last = l.index == r.index;
  return true;
}

std::expected<BtreeRangeIter, StorageError> BtreeRangeIter::open(const KeyRange& range, std::optional<BtreeHeader> root,
                                                                 std::shared_ptr<TransactionalMemory> mem,
                                                                 PageHint hint, TreeTypes types) {
  BtreeRangeIter it;
  it.mem_ = std::move(mem);
  it.types_ = std::make_shared<const TreeTypes>(types);
  it.hint_ = hint;
  if (!root) return it;
  // Bounds in reverse order hold nothing, and neither do equal bounds with an exclusive end. Equal
  // bounds with an inclusive end can still match a single key.
  if (range.start && range.end) {
    int c = types.compare(*range.start, *range.end);
    if (c > 0 || (c == 0 && !range.end_inclusive)) return it;
  }
  // Both seeks below start from this value, so it may be dropped only after the right end has been
  // placed.
  it.lazy_right_root_ = root->root;
  it.finished_ = false;
  auto left = range.start ? it.seek(it.left_, *range.start, true, true) : it.descend_edge(it.left_, root->root, true);
  if (!left) return std::unexpected(left.error());
  if (!*left) {
    it.finished_ = true;
    return it;
  }
  it.left_valid_ = true;
  // A bounded range places its right end now, since next() needs it to know where to stop. Without
  // an end bound the root stays in lazy_right_root_ and next_back() goes down the right edge on
  // its first call, so a purely forward scan does not read those pages for it.
  if (range.end) {
    auto right = it.seek(it.right_, *range.end, false, range.end_inclusive);
    if (!right) return std::unexpected(right.error());
    if (!*right) {
      it.finished_ = true;
      return it;
    }
    it.right_valid_ = true;
    it.lazy_right_root_.reset();
  }
  return it;
}

std::expected<std::optional<RangeEntry>, StorageError> BtreeRangeIter::next() {
  if (finished_ || !left_valid_) return std::nullopt;
  bool last = false;
  if (!ends_open(last)) {
    finished_ = true;
    return std::nullopt;
  }
  // The entry is taken before the cursor moves, because step() may pop the leaf it comes from. If
  // the step then fails, the caller gets the error in place of this entry and the iteration is
  // over.
  RangeEntry e = entry(left_);
  if (last) {
    finished_ = true;
    return e;
  }
  auto s = step(left_, true);
  if (!s) {
    finished_ = true;
    return std::unexpected(s.error());
  }
  if (!*s) {
    left_valid_ = false;
    finished_ = true;
  }
  return e;
}

std::expected<std::optional<RangeEntry>, StorageError> BtreeRangeIter::next_back() {
  if (finished_) return std::nullopt;
  // First use of the back end of a range without an end bound. The left end may have moved by now,
  // so ends_ordered_ is cleared to have the two positions compared by key again.
  if (lazy_right_root_ && !right_valid_) {
    auto r = descend_edge(right_, *lazy_right_root_, false);
    if (!r) {
      finished_ = true;
      return std::unexpected(r.error());
    }
    right_valid_ = true;
    ends_ordered_ = false;
    lazy_right_root_.reset();
  }
  if (!right_valid_ || !left_valid_) return std::nullopt;
  bool last = false;
  if (!ends_open(last)) {
    finished_ = true;
    return std::nullopt;
  }
  RangeEntry e = entry(right_);
  if (last) {
    finished_ = true;
    return e;
  }
  auto s = step(right_, false);
  if (!s) {
    finished_ = true;
    return std::unexpected(s.error());
  }
  if (!*s) {
    right_valid_ = false;
    finished_ = true;
  }
  return e;
}

// ---- read handle

std::expected<std::optional<AccessGuard>, StorageError> Btree::get(Bytes key) const {
  if (!root_) return std::nullopt;
  PageNumber p = root_->root;
  for (std::size_t depth = 0; depth < kMaxDepth; ++depth) {
    auto page = mem_->get_page(p, hint_);
    if (!page) return std::unexpected(page.error());
    auto type = page_type(*page);
    if (!type) return std::unexpected(type.error());
    if (*type == LEAF) {
      auto a = LeafAccessor::open(page->bytes(), types_);
      if (!a) return std::unexpected(a.error());
      auto [i, found] = a->position(key);
      if (!found) return std::nullopt;
      return guard_of(*page, a->value(i));
    }
    auto a = BranchAccessor::open(page->bytes(), types_);
    if (!a) return std::unexpected(a.error());
    p = a->child_page(a->child_for_key(key));
  }
  return std::unexpected(too_deep());
}

std::expected<std::optional<RangeEntry>, StorageError> Btree::last() const {
  if (!root_) return std::nullopt;
  PageNumber p = root_->root;
  for (std::size_t depth = 0; depth < kMaxDepth; ++depth) {
    auto page = mem_->get_page(p, hint_);
    if (!page) return std::unexpected(page.error());
    auto type = page_type(*page);
    if (!type) return std::unexpected(type.error());
    if (*type == LEAF) {
      auto a = LeafAccessor::open(page->bytes(), types_);
      if (!a) return std::unexpected(a.error());
      std::uint32_t i = a->num_pairs() - 1;
      return RangeEntry(page->buf, a->key(i), a->value(i));
    }
    auto a = BranchAccessor::open(page->bytes(), types_);
    if (!a) return std::unexpected(a.error());
    // The child index num_keys() is the rightmost child, one past the last key, so the descent
    // ends in the leaf with the greatest keys.
    p = a->child_page(a->num_keys());
  }
  return std::unexpected(too_deep());
}

// ---- write handle

std::expected<std::optional<AccessGuard>, StorageError> BtreeMut::get(Bytes key) const { return read_view().get(key); }

std::expected<std::optional<AccessGuard>, StorageError> BtreeMut::insert(Bytes key, Bytes value) {
  // Held for the whole change, because the helper works directly on the shared list of freed
  // pages. remove() takes the same lock for the same reason.
  std::lock_guard l(freed_->mutex);
  MutateHelper m(root_, *mem_, freed_->pages, *tracker_, types_, true, user_data_);
  return m.insert(key, value);
}

// Inserts value_len zero bytes under the key, then goes down the tree again to find them and
// returns writable access to exactly that part of the leaf. The caller fills in the real value
// afterwards. If a step after the insert fails, this function does not take the zeros out again.
std::expected<AccessGuardMut, StorageError> BtreeMut::insert_reserve(Bytes key, std::size_t value_len) {
  std::vector<std::uint8_t> zeros(value_len);
  if (auto r = insert(key, zeros); !r) return std::unexpected(r.error());
  // The leaf that now holds the key was written by this insert, so it is uncommitted.
  PageNumber p = root_->root;
  for (std::size_t depth = 0; depth < kMaxDepth; ++depth) {
    auto page = mem_->get_page(p, PageHint::None);
    if (!page) return std::unexpected(page.error());
    auto type = page_type(*page);
    if (!type) return std::unexpected(type.error());
    if (*type == LEAF) {
      auto a = LeafAccessor::open(page->bytes(), types_);
      if (!a) return std::unexpected(a.error());
      auto [i, found] = a->position(key);
      if (!found) return std::unexpected(StorageError::corrupted("Reserved key not found after its insert"));
      auto [vs, ve] = a->value_range(i);
      // The read reference is given up before the same page is requested for writing. The accessor
      // must not be used from here on; vs and ve are plain offsets within the page and remain
      // usable.
      page->buf.reset();
      auto pm = mem_->get_page_mut(p);
      if (!pm) return std::unexpected(pm.error());
      return AccessGuardMut{std::move(*pm), vs, ve - vs};
    }
    auto a = BranchAccessor::open(page->bytes(), types_);
    if (!a) return std::unexpected(a.error());
    p = a->child_page(a->child_for_key(key));
  }
  return std::unexpected(too_deep());
}

// Overwrites a value without replacing pages. The helper gets a throwaway list of freed pages and
// a closed tracker in place of the transaction's own, so a page freed here would be recorded
// nowhere; the process stops if that happens, even when the insert itself reported an error.
std::expected<void, StorageError> BtreeMut::insert_inplace(Bytes key, Bytes value) {
  FreedPages local;
  PageTracker closed(PageTracker::State::Closed);
  MutateHelper m(root_, *mem_, local.pages, closed, types_, true);
  auto r = m.insert_inplace(key, value);
  if (!local.pages.empty()) std::abort();
  return r;
}

std::expected<std::optional<AccessGuard>, StorageError> BtreeMut::remove(Bytes key) {
  std::lock_guard l(freed_->mutex);
  MutateHelper m(root_, *mem_, freed_->pages, *tracker_, types_, true, user_data_);
  return m.delete_at_root(key);
}

std::expected<std::optional<BtreeHeader>, StorageError> BtreeMut::finalize_dirty_checksums() {
  auto r = vesk::finalize_dirty_checksums(*mem_, root_, types_);
  // The root is replaced only on success; after an error the handle keeps its previous header.
  if (r) root_ = *r;
  return r;
}

// ---- whole-tree walks

namespace {
// The pages of the current path (a page met again on it closes a loop that only a damaged file
// has) and the checksums already computed (a page that two branches name is computed once).
struct FinalizeWalk {
  std::vector<PageNumber> path;
  std::unordered_map<PageNumber, Checksum, FastHasher64> done;
};

// Computes the checksum of an uncommitted page after those of its uncommitted children, since a
// branch's checksum covers the child checksums stored in it. An error may leave entries on
// walk.path, so a walk that failed must not be continued.
std::expected<Checksum, StorageError> finalize_helper(TransactionalMemory& mem, PageNumber p, const TreeTypes& t,
                                                      FinalizeWalk& walk) {
  if (walk.path.size() > kMaxDepth) return std::unexpected(too_deep());
  if (std::find(walk.path.begin(), walk.path.end(), p) != walk.path.end())
    return std::unexpected(StorageError::corrupted("B-tree page " + p.to_string() + " is its own ancestor"));
  if (auto it = walk.done.find(p); it != walk.done.end()) return it->second;
  // Finalizing writes into pages, and committed pages must not change. Callers therefore pass
  // uncommitted pages only: the root is tested before the walk starts, and children are selected
  // through uncommitted_among().
  if (!mem.uncommitted(p)) std::abort();
  auto page = mem.get_page(p, PageHint::None);
  if (!page) return std::unexpected(page.error());
  auto type = page_type(*page);
  if (!type) return std::unexpected(type.error());
  if (*type == LEAF) {
    auto c = leaf_page_checksum(page->bytes(), t, p);
    if (c) walk.done.emplace(p, *c);
    return c;
  }
  auto a = BranchAccessor::open(page->bytes(), t);
  if (!a) return std::unexpected(a.error());
  struct Update {
    std::uint32_t i;
    PageNumber p;
    Checksum c;
  };
  std::vector<Update> updates;
  std::vector<std::uint32_t> dirty;
  // Collects the indexes of the children that still need a checksum. If only child 1 of 3 is
  // uncommitted, dirty holds just 1, and children 0 and 2 keep the checksums already stored in the
  // branch, without being read.
  mem.uncommitted_among(a->num_keys() + 1, [&](std::uint32_t i) { return a->child_page(i); }, dirty);
  walk.path.push_back(p);
  for (const std::uint32_t i : dirty) {
    const PageNumber child = a->child_page(i);
    auto c = finalize_helper(mem, child, t, walk);
    if (!c) return std::unexpected(c.error());
    updates.push_back({i, child, *c});
  }
  walk.path.pop_back();
  std::expected<Checksum, StorageError> c;
  if (updates.empty()) {
    c = branch_page_checksum(page->bytes(), t, p);
  } else {
    // As in insert_reserve(), the read reference goes before write access is requested, and the
    // accessor ends with it. That is why updates carries the index, page number and checksum of
    // each child. The branch's own checksum is taken last, over the bytes that already contain the
    // new child checksums.
    page->buf.reset();
    auto pm = mem.get_page_mut(p);
    if (!pm) return std::unexpected(pm.error());
    for (const auto& u : updates)
      if (auto w = write_branch_child(pm->mem(), u.i, u.p, u.c); !w) return std::unexpected(w.error());
    c = branch_page_checksum(pm->bytes(), t, p);
  }
  if (c) walk.done.emplace(p, *c);
  return c;
}

// A page met twice in one tree only comes from a damaged file; refusing it also keeps a walk
// over such a file from revisiting shared subtrees without end.
std::expected<bool, StorageError> verify_helper(const TransactionalMemory& mem, PageNumber p, Checksum expected,
                                                const TreeTypes& t, PageHint hint, std::size_t depth, PageSet& seen,
                                                const LeafVerify& on_leaf) {
  if (depth > kMaxDepth || !seen.insert(p).second) return false;
  auto page = mem.get_page(p, hint);
  if (!page) {
    // Damage is an answer (false), while a failure to read the page for another reason is an
    // error, so the caller can tell a bad tree from one that could not be checked.
    if (page.error().kind() == StorageError::Kind::Corrupted) return false;
    return std::unexpected(page.error());
  }
  auto type = page_type(*page);
  if (!type) return false;
  if (*type == LEAF) {
    if (!LeafAccessor::open(page->bytes(), t)) return false;
    auto c = leaf_page_checksum(page->bytes(), t, p);
    if (!c || *c != expected) return false;
    return on_leaf ? on_leaf(page->bytes()) : true;
  }
  auto a = BranchAccessor::open(page->bytes(), t);
  if (!a) return false;
  auto c = branch_page_checksum(page->bytes(), t, p);
  // Compared before any child is followed, so the child page numbers and checksums used below come
  // from a branch whose contents matched. Likewise a leaf is handed to on_leaf only after its
  // checksum matched.
  if (!c || *c != expected) return false;
  for (std::uint32_t i = 0; i <= a->num_keys(); ++i) {
    auto r = verify_helper(mem, a->child_page(i), a->child_checksum(i), t, hint, depth + 1, seen, on_leaf);
    if (!r || !*r) return r;
  }
  return true;
}

// Reports pages parent first, without checking checksums. A page goes to f before it is read, so f
// also sees a page whose read then fails. An error from f or on_leaf ends the walk and is
// returned.
std::expected<void, StorageError> visit_helper(const TransactionalMemory& mem, PageNumber p, const TreeTypes& t,
                                               PageHint hint, std::size_t depth,
                                               const std::function<std::expected<void, StorageError>(PageNumber)>& f,
                                               PageSet& seen, const LeafVisit& on_leaf) {
  if (depth > kMaxDepth) return std::unexpected(too_deep());
  if (!seen.insert(p).second)
    return std::unexpected(StorageError::corrupted("Page " + p.to_string() + " is referenced twice in one tree"));
  if (auto r = f(p); !r) return r;
  auto page = mem.get_page(p, hint);
  if (!page) return std::unexpected(page.error());
  auto type = page_type(*page);
  if (!type) return std::unexpected(type.error());
  if (*type == LEAF) return on_leaf ? on_leaf(page->bytes()) : std::expected<void, StorageError>{};
  auto a = BranchAccessor::open(page->bytes(), t);
  if (!a) return std::unexpected(a.error());
  for (std::uint32_t i = 0; i <= a->num_keys(); ++i)
    if (auto r = visit_helper(mem, a->child_page(i), t, hint, depth + 1, f, seen, on_leaf); !r) return r;
  return {};
}
}  // namespace

std::expected<std::optional<BtreeHeader>, StorageError> finalize_dirty_checksums(TransactionalMemory& mem,
                                                                                  std::optional<BtreeHeader> root,
                                                                                  const TreeTypes& t) {
  // A committed root is returned as it is: its checksum is already settled and nothing below it is
  // visited.
  if (!root || !mem.uncommitted(root->root)) return root;
  FinalizeWalk walk;
  auto c = finalize_helper(mem, root->root, t, walk);
  if (!c) return std::unexpected(c.error());
  root->checksum = *c;
  return root;
}

std::expected<bool, StorageError> verify_checksums(const TransactionalMemory& mem, std::optional<BtreeHeader> root,
                                                   const TreeTypes& t, PageHint hint) {
  PageSet seen;
  return verify_checksums(mem, root, t, hint, seen);
}

// The caller's set carries over between calls, so checking several trees with one set also yields
// false when a page belongs to two of them. An absent root verifies as true.
std::expected<bool, StorageError> verify_checksums(const TransactionalMemory& mem, std::optional<BtreeHeader> root,
                                                   const TreeTypes& t, PageHint hint, PageSet& seen,
                                                   const LeafVerify& on_leaf) {
  if (!root) return true;
  return verify_helper(mem, root->root, root->checksum, t, hint, 0, seen, on_leaf);
}

std::expected<void, StorageError> visit_pages(const TransactionalMemory& mem, std::optional<BtreeHeader> root,
                                              const TreeTypes& t, PageHint hint,
                                              const std::function<std::expected<void, StorageError>(PageNumber)>& f) {
  PageSet seen;
  return visit_pages(mem, root, t, hint, f, seen);
}

// Pages already in seen count as referenced twice, so trees visited with the same set must not
// share pages. After a successful walk the set also contains every page of this tree.
std::expected<void, StorageError> visit_pages(const TransactionalMemory& mem, std::optional<BtreeHeader> root,
                                              const TreeTypes& t, PageHint hint,
                                              const std::function<std::expected<void, StorageError>(PageNumber)>& f,
                                              PageSet& seen, const LeafVisit& on_leaf) {
  if (!root) return {};
  return visit_helper(mem, root->root, t, hint, 0, f, seen, on_leaf);
}

}  // namespace torvi::vesk
