/*
 * Inserts, overwrites and deletes keys in a copy-on-write B-tree. Each operation walks from the
 * root to one leaf and reports to the level above what became of the page; that level then patches
 * its child slot, rebuilds itself, or passes a split or an underfull remainder further up. Pages
 * the open transaction allocated may be edited in place when that is enabled, while committed
 * pages are replaced and put on the freed list. A changed page carries a pending checksum, and so
 * does each branch above it. The root header is replaced last, once the whole walk has succeeded.
 */
#include "vesk/tree_store/btree_mutator.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace torvi::vesk {

namespace {
// For states that a mistake in the program would cause; damaged files are reported as StorageError
// instead.
[[noreturn]] void invariant(const char* what) {
  std::fprintf(stderr, "vesk b-tree invariant violated: %s\n", what);
  std::abort();
}
// Deeper than any tree of 65535-entry pages can grow: only a cycle in a damaged file gets here.
constexpr int kMaxDepth = 64;
StorageError too_deep() { return StorageError::corrupted("B-tree deeper than any valid tree (cycle?)"); }

// Counts the nested helper calls on this thread, so walks on other threads do not add to it. The
// guard's destructor lowers it on error returns too, so a failed walk leaves nothing behind for
// the next one.
thread_local int depth = 0;
struct DepthGuard {
  DepthGuard() { ++depth; }
  ~DepthGuard() { --depth; }
  // Level 64 is still allowed; level 65 is refused.
  bool exceeded() const { return depth > kMaxDepth; }
};
std::vector<std::uint8_t> copy(Bytes b) { return {b.begin(), b.end()}; }
}  // namespace

// The test against the root works at every level because root_ keeps the old header until the walk
// has returned.
Lifetime MutateHelper::lifetime_replacing(PageNumber page) const {
  // Every change rewrites the root; pages below it in a user table live until a change reaches
  // them again, unless the last commit wrote them already.
  if (!user_data_ || (root_ && root_->root == page) || mem_.rewritten_recently(page)) return Lifetime::Short;
  return Lifetime::Long;
}

Lifetime MutateHelper::split_lifetime() const {
  // Of two halves, at most one goes on being rewritten (the one that keeps receiving appended
  // keys); it moves to the short-lived pages when the next commit rewrites it.
  return user_data_ ? Lifetime::Long : Lifetime::Short;
}

// Called once the replacement has been built, so a failed build does not give up the page. A page
// this transaction allocated can be freed at once if in-place changes are enabled; a committed one
// goes on the freed list.
void MutateHelper::conditional_free(PageNumber p) {
  if (!modify_uncommitted_) {
    freed_.push_back(p);
    return;
  }
  if (!mem_.free_if_uncommitted(p, tracker_)) freed_.push_back(p);
}

// Same choice as conditional_free, but with the answer the caller has already worked out. The
// bytes may still be in use through an AccessGuard or an underfull result, and those hold the
// buffer themselves.
void MutateHelper::release_leaf(PageNumber p, bool modifiable) {
  if (modifiable)
    mem_.free(p, tracker_);
  else
    freed_.push_back(p);
}

// Returns the previous value if the key existed. An empty tree gets a single leaf with one entry
// as its root.
std::expected<std::optional<AccessGuard>, StorageError> MutateHelper::insert(Bytes key, Bytes value) {
  if (!root_) {
    LeafBuilder b(mem_, tracker_, t_, 1);
    b.push(key, value);
    auto page = b.build();
    if (!page) return std::unexpected(page.error());
    root_ = BtreeHeader{page->number, PENDING_CHECKSUM, 1};
    return std::nullopt;
  }
  auto page = mem_.get_page(root_->root, PageHint::None);
  if (!page) return std::unexpected(page.error());
  auto out = insert_helper(std::move(*page), root_->checksum, key, value);
  if (!out) return std::unexpected(out.error());
  // Replacing a value keeps the count; a new key adds one. A length of 5 stays 5 in the first case
  // and becomes 6 in the second.
  std::uint64_t len = root_->length + (out->old ? 0 : 1);
  // The old root was split, or got a neighbour, so the tree grows by one level: the new root has
  // two children and one key, the largest key the left side may hold.
  if (out->sibling) {
    BranchBuilder b(mem_, tracker_, t_, 2);
    b.push_child(out->page, out->checksum);
    b.push_key(out->sibling->key);
    b.push_child(out->sibling->page, out->sibling->checksum);
    auto branch = b.build();
    if (!branch) return std::unexpected(branch.error());
    root_ = BtreeHeader{branch->number, PENDING_CHECKSUM, len};
  } else {
    root_ = BtreeHeader{out->page, out->checksum, len};
  }
  return std::move(out->old);
}

// Returns the page that now stands for this subtree and, if it became two pages, the right one as
// sibling with the separator between them. The caller must put both into its own child list.
std::expected<MutateHelper::InsertOutcome, StorageError> MutateHelper::insert_helper(PageRef page, Checksum checksum,
                                                                                     Bytes key, Bytes value) {
  DepthGuard guard;
  if (guard.exceeded()) return std::unexpected(too_deep());
  auto type = page_type(page);
  if (!type) return std::unexpected(type.error());
  // Copied because `page` is let go before a write in place, while the number is still needed.
  const PageNumber number = page.number;
  LifetimeScope lifetime(lifetime_replacing(number));
  if (*type == LEAF) {
    auto acc = LeafAccessor::open(page.bytes(), t_);
    if (!acc) return std::unexpected(acc.error());
    auto [pos, found] = acc->position(key);
    const std::uint32_t n = acc->num_pairs();
    // A leaf filled by one large entry is left untouched, and the new key gets a leaf of its own
    // beside it, so the large value is not copied. The old page keeps its number and checksum and
    // must not be freed.
    if (n == 1 && acc->total_length() >= mem_.page_size() && !found) {
      LeafBuilder b(mem_, tracker_, t_, 1);
      b.push(key, value);
      auto leaf = b.build();
      if (!leaf) return std::unexpected(leaf.error());
      // A smaller new key goes left and is itself the separator; otherwise the old leaf stays left
      // and its one key separates. The key is copied because the separator outlives this call's
      // hold on the page.
      if (pos == 0) return InsertOutcome{leaf->number, PENDING_CHECKSUM, Sibling{copy(key), number, checksum}, {}};
      return InsertOutcome{number, checksum, Sibling{copy(acc->key(0)), leaf->number, PENDING_CHECKSUM}, {}};
    }
    // A committed page must keep its bytes, so in-place changes need a page of the open
    // transaction.
    const bool modifiable = modify_uncommitted_ && mem_.uncommitted(number);
    if (modifiable) {
      const std::size_t free_bytes = page.size() - acc->total_length();
      bool fits;
      if (found) {
        std::size_t old_len = acc->value(pos).size();
        // A replacement needs room just for the growth: from 10 to 16 bytes takes 6 free bytes.
        // Testing for a shorter or equal value first keeps the unsigned subtraction from wrapping.
        fits = value.size() <= old_len || free_bytes >= value.size() - old_len;
      } else if (number.order > 0 && pos != n) {
        // A page of a higher order takes a new key in place at its end alone; any other position
        // goes through the rebuild below, which can split the page.
        fits = false;
      } else {
        // Each variable-width side also needs 4 bytes for its end offset: a 3-byte key and a
        // 5-byte value, both variable, take 3 + 5 + 8 = 16 bytes.
        fits = free_bytes >= key.size() + value.size() + (t_.key_width ? 0 : 4) + (t_.value_width ? 0 : 4);
      }
      if (fits) {
        std::optional<AccessGuard> old;
        // Copied, not borrowed, because the write below overwrites these bytes.
        if (found) old = AccessGuard::owned(acc->value(pos));
        // From here on `acc` must not be used: it views bytes that this reference kept alive.
        page = PageRef{};  // the writable copy must be the only holder
        auto pm = mem_.get_page_mut(number);
        if (!pm) return std::unexpected(pm.error());
        LeafMutator m(pm->mem(), t_);
        if (auto w = found ? m.replace(pos, value) : m.insert(pos, key, value); !w) return std::unexpected(w.error());
        return InsertOutcome{number, PENDING_CHECKSUM, std::nullopt, std::move(old)};
      }
    }
    LeafBuilder b(mem_, tracker_, t_, n + 1);
    // Copies the old entries with the new one at its place. For b, d and new key c, `pos` is 1 and
    // the result is b, c, d. If the key was found, its old entry is skipped; a key greater than
    // all others is added after the loop.
    for (std::uint32_t i = 0; i < n; ++i) {
      if (i == pos) b.push(key, value);
      if (found && i == pos) continue;
      b.push(acc->key(i), acc->value(i));
    }
    if (pos == n) b.push(key, value);
    InsertOutcome out{};
    if (b.needs_split()) {
      LifetimeScope halves(split_lifetime());
      auto split = b.build_split();
      if (!split) return std::unexpected(split.error());
      out = InsertOutcome{split->left.number, PENDING_CHECKSUM,
                          Sibling{std::move(split->separator), split->right.number, PENDING_CHECKSUM}, {}};
    } else {
      auto leaf = b.build();
      if (!leaf) return std::unexpected(leaf.error());
      out = InsertOutcome{leaf->number, PENDING_CHECKSUM, std::nullopt, {}};
    }
    if (found) {
      auto [vs, ve] = acc->value_range(pos);
      // The page is not edited here, so the old value can be handed out without a copy: the guard
      // shares the page's buffer and keeps it alive after the page is released.
      out.old = AccessGuard(page.buf, vs, ve - vs);
      release_leaf(number, modifiable);
    } else {
      conditional_free(number);
    }
    return out;
  }

  auto acc = BranchAccessor::open(page.bytes(), t_);
  if (!acc) return std::unexpected(acc.error());
  const std::uint32_t k = acc->num_keys();
  const std::uint32_t c = acc->child_for_key(key);
  const PageNumber child_page = acc->child_page(c);
  const Checksum child_checksum = acc->child_checksum(c);
  auto child = mem_.get_page(child_page, PageHint::None);
  if (!child) return std::unexpected(child.error());
  auto r = insert_helper(std::move(*child), child_checksum, key, value);
  if (!r) return std::unexpected(r.error());
  // The slot already says the right thing, so this branch stays as it is. This also ends the work
  // early when the child was changed before in this transaction: its slot is already pending, and
  // so is the path above it.
  if (!r->sibling && r->page == child_page && r->checksum == child_checksum)
    return InsertOutcome{number, checksum, std::nullopt, std::move(r->old)};
  // Without a sibling one slot changes and no key does, so a branch of this transaction is patched
  // in place. A sibling adds a child and a key and needs a rebuild.
  if (!r->sibling && modify_uncommitted_ && mem_.uncommitted(number)) {
    page = PageRef{};
    auto pm = mem_.get_page_mut(number);
    if (!pm) return std::unexpected(pm.error());
    if (auto w = write_branch_child(pm->mem(), c, r->page, r->checksum); !w) return std::unexpected(w.error());
    return InsertOutcome{number, PENDING_CHECKSUM, std::nullopt, std::move(r->old)};
  }
  // Child c gives way to its two halves, and the new separator goes before old key c, which still
  // bounds the right half. With children A, B, C and keys 10, 20, splitting B at 15 gives A, B1,
  // B2, C and keys 10, 15, 20.
  BranchBuilder b(mem_, tracker_, t_, k + 2);
  for (std::uint32_t i = 0; i < c; ++i) b.push_child(acc->child_page(i), acc->child_checksum(i));
  b.push_child(r->page, r->checksum);
  if (r->sibling) b.push_child(r->sibling->page, r->sibling->checksum);
  for (std::uint32_t i = c + 1; i <= k; ++i) b.push_child(acc->child_page(i), acc->child_checksum(i));
  for (std::uint32_t i = 0; i < c; ++i) b.push_key(acc->key(i));
  if (r->sibling) b.push_key(r->sibling->key);
  for (std::uint32_t i = c; i < k; ++i) b.push_key(acc->key(i));
  InsertOutcome out{};
  if (b.needs_split()) {
    LifetimeScope halves(split_lifetime());
    auto split = b.build_split();
    if (!split) return std::unexpected(split.error());
    out = InsertOutcome{split->left.number, PENDING_CHECKSUM,
                        Sibling{std::move(split->separator), split->right.number, PENDING_CHECKSUM}, {}};
  } else {
    auto branch = b.build();
    if (!branch) return std::unexpected(branch.error());
    out = InsertOutcome{branch->number, PENDING_CHECKSUM, std::nullopt, {}};
  }
  out.old = std::move(r->old);
  conditional_free(number);
  return out;
}

// Overwrites the value of an existing key without allocating pages or changing the length. The
// whole path must belong to the open transaction, and the new value must not be longer than the
// stored one.
std::expected<void, StorageError> MutateHelper::insert_inplace(Bytes key, Bytes value) {
  // Only a damaged tree (keys out of order) can miss a key that was just written.
  if (!root_) return std::unexpected(StorageError::corrupted("Key not found (tree is empty)"));
  auto r = insert_inplace_helper(root_->root, key, value);
  if (!r) return r;
  // The root page keeps its number; its old checksum no longer describes its bytes.
  root_->checksum = PENDING_CHECKSUM;
  return {};
}

std::expected<void, StorageError> MutateHelper::insert_inplace_helper(PageNumber number, Bytes key, Bytes value) {
  DepthGuard guard;
  if (guard.exceeded()) return std::unexpected(too_deep());
  // Checked at each level before any write, so a committed page is refused and not altered.
  if (!mem_.uncommitted(number)) return std::unexpected(StorageError::corrupted("In-place update reached a committed page"));
  // The page is read, not held writable, while the walk goes down: a damaged tree can reach the
  // same page again below, and a page is lent out for writing only once at a time.
  auto page = mem_.get_page(number, PageHint::None);
  if (!page) return std::unexpected(page.error());
  auto type = page_type(*page);
  if (!type) return std::unexpected(type.error());
  if (*type == LEAF) {
    std::uint32_t pos;
    {
      auto acc = LeafAccessor::open(page->bytes(), t_);
      if (!acc) return std::unexpected(acc.error());
      auto [i, found] = acc->position(key);
      if (!found) return std::unexpected(StorageError::corrupted("In-place update of a key the tree does not find"));
      if (acc->value(i).size() < value.size())
        return std::unexpected(StorageError::corrupted("In-place update with a longer value"));
      pos = i;
    }
    // Gives up the read reference before the page is taken for writing. The accessor's scope has
    // ended, so no view into the buffer is used after this.
    page->buf.reset();
    auto pm = mem_.get_page_mut(number);
    if (!pm) return std::unexpected(pm.error());
    return LeafMutator(pm->mem(), t_).replace(pos, value);
  }
  std::uint32_t c;
  PageNumber child;
  {
    auto acc = BranchAccessor::open(page->bytes(), t_);
    if (!acc) return std::unexpected(acc.error());
    c = acc->child_for_key(key);
    child = acc->child_page(c);
  }
  page->buf.reset();
  // The child is finished first, and an error from below leaves this branch unwritten.
  if (auto r = insert_inplace_helper(child, key, value); !r) return r;
  auto pm = mem_.get_page_mut(number);
  if (!pm) return std::unexpected(pm.error());
  // The child keeps its page number, so just its checksum changes. If the page was changed during
  // the walk below and no longer has child c, the write reports corruption.
  return write_branch_child(pm->mem(), c, child, PENDING_CHECKSUM);
}

// Returns the removed value, or nothing if the key is absent. The root has no neighbour to merge
// with, so remainders that a branch would merge are written here as they are, however small.
std::expected<std::optional<AccessGuard>, StorageError> MutateHelper::delete_at_root(Bytes key) {
  if (!root_) return std::nullopt;
  auto page = mem_.get_page(root_->root, PageHint::None);
  if (!page) return std::unexpected(page.error());
  auto r = delete_helper(std::move(*page), root_->checksum, key);
  if (!r) return std::unexpected(r.error());
  // Without this check a stored length of 0 would wrap to a huge number in the subtraction below.
  if (r->old && root_->length == 0) return std::unexpected(StorageError::corrupted("B-tree length below its entries"));
  const std::uint64_t len = root_->length - (r->old ? 1 : 0);
  std::optional<BtreeHeader> next;
  if (auto* w = std::get_if<Rewritten>(&r->outcome)) {
    next = BtreeHeader{w->page, w->checksum, len};
  } else if (auto* bc = std::get_if<BranchCollapsed>(&r->outcome)) {
    // The root branch was left with one child, which becomes the root, so the tree loses a level.
    next = BtreeHeader{bc->page, bc->checksum, len};
  } else if (std::holds_alternative<LeafEmptied>(r->outcome)) {
    next = std::nullopt;
  } else if (auto* lu = std::get_if<LeafUnderfull>(&r->outcome)) {
    auto acc = LeafAccessor::open(lu->bytes.bytes(), t_);
    if (!acc) return std::unexpected(acc.error());
    // The underfull leaf still contains the removed entry, so its count is one above the new
    // length.
    if (acc->num_pairs() - 1 != len) return std::unexpected(StorageError::corrupted("B-tree length does not match its root leaf"));
    LeafBuilder b(mem_, tracker_, t_, acc->num_pairs());
    b.push_all_except(*acc, lu->removed);
    auto leaf = b.build();
    if (!leaf) return std::unexpected(leaf.error());
    next = BtreeHeader{leaf->number, PENDING_CHECKSUM, len};
  } else {
    auto& bu = std::get<BranchUnderfull>(r->outcome);
    BranchBuilder b(mem_, tracker_, t_, bu.children.size());
    for (const auto& ch : bu.children) b.push_child(ch.page, ch.checksum);
    for (const auto& k : bu.keys) b.push_key(k);
    auto branch = b.build();
    if (!branch) return std::unexpected(branch.error());
    next = BtreeHeader{branch->number, PENDING_CHECKSUM, len};
  }
  // Reached after all pages were written; an error before this point leaves the old root header in
  // place.
  root_ = next;
  return std::move(r->old);
}

// Decides what becomes of a branch after a delete. One child or too little data is handed up
// without writing a page, since the parent will merge it and a page written now would be replaced
// at once.
std::expected<MutateHelper::DeleteOutcome, StorageError> MutateHelper::finalize_branch_builder(BranchBuilder&& b) {
  if (b.num_children() == 0) invariant("rebuilt branch without children");
  if (b.num_children() == 1) {
    auto [children, keys] = std::move(b).into_parts();
    // This child lies one level deeper than the branch it replaces. A parent must merge it into a
    // neighbouring branch and not put it in the slot, or leaves would end up at different depths;
    // the root alone can take it directly.
    return BranchCollapsed{children[0].page, children[0].checksum};
  }
  if (b.required_size() < third()) {
    auto [children, keys] = std::move(b).into_parts();
    return BranchUnderfull{std::move(children), std::move(keys)};
  }
  auto page = b.build();
  if (!page) return std::unexpected(page.error());
  return Rewritten{page->number, PENDING_CHECKSUM};
}

// Removes the key below `page` and says what the caller must do: store a page, drop an emptied
// leaf, or merge a remainder. The page itself is released here at its own level, so callers must
// not free it again.
std::expected<MutateHelper::DeleteResult, StorageError> MutateHelper::delete_helper(PageRef page, Checksum checksum,
                                                                                    Bytes key) {
  DepthGuard guard;
  if (guard.exceeded()) return std::unexpected(too_deep());
  auto type = page_type(page);
  if (!type) return std::unexpected(type.error());
  const PageNumber number = page.number;
  LifetimeScope lifetime(lifetime_replacing(number));
  if (*type == LEAF) {
    auto acc = LeafAccessor::open(page.bytes(), t_);
    if (!acc) return std::unexpected(acc.error());
    auto [i, found] = acc->position(key);
    // Same page, same checksum and no old value: each level above passes this on and nothing is
    // written.
    if (!found) return DeleteResult{Rewritten{number, checksum}, std::nullopt};
    const std::uint32_t n = acc->num_pairs();
    // Size of the leaf without the entry. For entries aa/1, bbb/22 and c/333 the data is 12 bytes;
    // removing bbb/22 leaves 7, and with the header and two pairs of end offsets the leaf needs 4
    // + 16 + 7 = 27.
    const std::size_t after =
        leaf_required_size(t_, n - 1, acc->length_of_pairs(0, n) - acc->key(i).size() - acc->value(i).size());
    const bool modifiable = modify_uncommitted_ && mem_.uncommitted(number);
    // The in-place edit is for leaves that stay large enough by themselves. One that would fall
    // below a third has to reach the parent for merging, and the last entry cannot go this way
    // because a leaf without entries is not kept.
    if (modifiable && n >= 2 && after >= third()) {
      // The removed value is copied out, so the entry can leave the page at once.
      auto old = AccessGuard::owned(acc->value(i));
      page = PageRef{};
      auto pm = mem_.get_page_mut(number);
      if (!pm) return std::unexpected(pm.error());
      if (auto w = LeafMutator(pm->mem(), t_).remove(i); !w) return std::unexpected(w.error());
      return DeleteResult{Rewritten{number, PENDING_CHECKSUM}, std::move(old)};
    }
    DeleteOutcome outcome;
    // Tested before the size, since a leaf with nothing left would also count as underfull.
    if (n == 1) {
      outcome = LeafEmptied{};
    } else if (after < third()) {
      // Passes on the old page with the entry still in it, so the receiver must leave out index i
      // when it copies.
      outcome = LeafUnderfull{page, i};
    } else {
      LeafBuilder b(mem_, tracker_, t_, n - 1);
      b.push_all_except(*acc, i);
      auto leaf = b.build();
      if (!leaf) return std::unexpected(leaf.error());
      outcome = Rewritten{leaf->number, PENDING_CHECKSUM};
    }
    auto [vs, ve] = acc->value_range(i);
    AccessGuard old(page.buf, vs, ve - vs);
    release_leaf(number, modifiable);
    return DeleteResult{std::move(outcome), std::move(old)};
  }

  auto acc = BranchAccessor::open(page.bytes(), t_);
  if (!acc) return std::unexpected(acc.error());
  const std::uint32_t k = acc->num_keys();
  const std::uint32_t c = acc->child_for_key(key);
  const PageNumber child_page = acc->child_page(c);
  const Checksum child_checksum = acc->child_checksum(c);
  auto child = mem_.get_page(child_page, PageHint::None);
  if (!child) return std::unexpected(child.error());
  auto r = delete_helper(std::move(*child), child_checksum, key);
  if (!r) return std::unexpected(r.error());
  // The key was not there, so no page below changed and this one stays too.
  if (!r->old) return DeleteResult{Rewritten{number, checksum}, std::nullopt};

  if (auto* w = std::get_if<Rewritten>(&r->outcome)) {
    if (w->page == child_page && w->checksum == child_checksum)
      return DeleteResult{Rewritten{number, checksum}, std::move(r->old)};
    if (modify_uncommitted_ && mem_.uncommitted(number)) {
      PageNumber p = w->page;
      Checksum s = w->checksum;
      page = PageRef{};
      auto pm = mem_.get_page_mut(number);
      if (!pm) return std::unexpected(pm.error());
      if (auto wr = write_branch_child(pm->mem(), c, p, s); !wr) return std::unexpected(wr.error());
      return DeleteResult{Rewritten{number, PENDING_CHECKSUM}, std::move(r->old)};
    }
    BranchBuilder b(mem_, tracker_, t_, k + 1);
    for (std::uint32_t j = 0; j <= k; ++j) {
      if (j == c)
        b.push_child(w->page, w->checksum);
      else
        b.push_child(acc->child_page(j), acc->child_checksum(j));
    }
    // The keys stay valid even if the deleted key equals one of them: a separator is an upper
    // bound and need not exist in a leaf.
    for (std::uint32_t j = 0; j < k; ++j) b.push_key(acc->key(j));
    auto built = b.build();
    if (!built) return std::unexpected(built.error());
    conditional_free(number);
    return DeleteResult{Rewritten{built->number, PENDING_CHECKSUM}, std::move(r->old)};
  }

  if (std::holds_alternative<LeafEmptied>(r->outcome)) {
    BranchBuilder b(mem_, tracker_, t_, k);
    for (std::uint32_t j = 0; j <= k; ++j)
      if (j != c) b.push_child(acc->child_page(j), acc->child_checksum(j));
    // Dropping a child drops one key: the one after it, or for the last child the one before it.
    // With children A, B, C and keys 10, 20, losing B leaves A, C with key 10, and losing C leaves
    // A, B with key 10.
    const std::uint32_t skip = c == k ? k - 1 : c;
    for (std::uint32_t j = 0; j < k; ++j)
      if (j != skip) b.push_key(acc->key(j));
    auto out = finalize_branch_builder(std::move(b));
    if (!out) return std::unexpected(out.error());
    conditional_free(number);
    return DeleteResult{std::move(*out), std::move(r->old)};
  }

  // The remainder merges with its left neighbour; the first child has none and takes child 1.
  const std::uint32_t m = c > 0 ? c - 1 : 1;
  auto partner = mem_.get_page(acc->child_page(m), PageHint::None);
  if (!partner) return std::unexpected(partner.error());
  auto partner_type = page_type(*partner);
  if (!partner_type) return std::unexpected(partner_type.error());
  // Key lo separates the two children being merged, and key hi bounds the pair against the next
  // child.
  const std::uint32_t hi = std::max(c, m), lo = std::min(c, m);

  // Collects this branch's children and keys around the merged child m (child c is dropped).
  auto collect = [&](BranchBuilder& b, auto&& push_merged) -> std::expected<void, StorageError> {
    // With children A, B, C, D, keys 10, 20, 30 and c = 2, m = 1, this gives A, 10, merged, 30, D:
    // key 20 vanishes with the border it marked. With c = 0, m = 1 it gives merged, 20, C, 30, D.
    for (std::uint32_t j = 0; j <= k; ++j) {
      if (j == c) continue;
      if (j == m) {
        if (auto e = push_merged(b); !e) return e;
        // Key hi is missing when the pair ends the branch, since the last child has no key after
        // it.
        if (hi < k) b.push_key(acc->key(hi));
      } else {
        b.push_child(acc->child_page(j), acc->child_checksum(j));
        if (j < k) b.push_key(acc->key(j));
      }
    }
    return {};
  };

  if (auto* lu = std::get_if<LeafUnderfull>(&r->outcome)) {
    if (*partner_type != LEAF) return std::unexpected(StorageError::corrupted("B-tree leaves at different depths"));
    auto uacc = LeafAccessor::open(lu->bytes.bytes(), t_);
    if (!uacc) return std::unexpected(uacc.error());
    auto pacc = LeafAccessor::open(partner->bytes(), t_);
    if (!pacc) return std::unexpected(pacc.error());
    // A partner filled by one large entry is not merged, which spares copying it. The small leaf
    // is written on its own, both children keep their places and keys, and the partner is not
    // freed.
    if (pacc->num_pairs() == 1 && pacc->total_length() >= mem_.page_size()) {
      LeafBuilder lb(mem_, tracker_, t_, uacc->num_pairs());
      lb.push_all_except(*uacc, lu->removed);
      auto leaf = lb.build();
      if (!leaf) return std::unexpected(leaf.error());
      BranchBuilder b(mem_, tracker_, t_, k + 1);
      for (std::uint32_t j = 0; j <= k; ++j) {
        if (j == c)
          b.push_child(leaf->number, PENDING_CHECKSUM);
        else
          b.push_child(acc->child_page(j), acc->child_checksum(j));
      }
      for (std::uint32_t j = 0; j < k; ++j) b.push_key(acc->key(j));
      auto out = finalize_branch_builder(std::move(b));
      if (!out) return std::unexpected(out.error());
      conditional_free(number);
      return DeleteResult{std::move(*out), std::move(r->old)};
    }
    BranchBuilder b(mem_, tracker_, t_, k + 1);
    auto merged = [&](BranchBuilder& bb) -> std::expected<void, StorageError> {
      LeafBuilder lb(mem_, tracker_, t_, uacc->num_pairs() + pacc->num_pairs());
      // Entries must reach the builder in key order, so the leaf further left is pushed first.
      if (c < m) {
        lb.push_all_except(*uacc, lu->removed);
        lb.push_all_except(*pacc, std::nullopt);
      } else {
        lb.push_all_except(*pacc, std::nullopt);
        lb.push_all_except(*uacc, lu->removed);
      }
      if (lb.needs_split()) {
        auto split = lb.build_split();
        if (!split) return std::unexpected(split.error());
        // The key may come before its children because the builder keeps keys and children in
        // separate lists. It takes the place of the dropped key lo, so the parent keeps its number
        // of children.
        bb.push_key(split->separator);
        bb.push_child(split->left.number, PENDING_CHECKSUM);
        bb.push_child(split->right.number, PENDING_CHECKSUM);
      } else {
        auto leaf = lb.build();
        if (!leaf) return std::unexpected(leaf.error());
        bb.push_child(leaf->number, PENDING_CHECKSUM);
      }
      return {};
    };
    if (auto e = collect(b, merged); !e) return std::unexpected(e.error());
    auto out = finalize_branch_builder(std::move(b));
    if (!out) return std::unexpected(out.error());
    // Freed after the merged leaf is written, as the builder borrows the partner's bytes. The
    // underfull leaf was released one level down and is not freed here.
    conditional_free(partner->number);
    conditional_free(number);
    return DeleteResult{std::move(*out), std::move(r->old)};
  }

  // BranchUnderfull or BranchCollapsed: merge into the partner branch.
  if (*partner_type != BRANCH) return std::unexpected(StorageError::corrupted("B-tree branches at different depths"));
  auto pacc = BranchAccessor::open(partner->bytes(), t_);
  if (!pacc) return std::unexpected(pacc.error());
  std::vector<Child> uf_children;
  std::vector<std::vector<std::uint8_t>> uf_keys;
  if (auto* bu = std::get_if<BranchUnderfull>(&r->outcome)) {
    uf_children = std::move(bu->children);
    uf_keys = std::move(bu->keys);
  } else {
    auto& bc = std::get<BranchCollapsed>(r->outcome);
    // A collapsed branch is treated as an underfull one with a single child and no keys.
    uf_children.push_back({bc.page, bc.checksum});
  }
  BranchBuilder b(mem_, tracker_, t_, k + 1);
  auto merged = [&](BranchBuilder& bb) -> std::expected<void, StorageError> {
    BranchBuilder mb(mem_, tracker_, t_, uf_children.size() + pacc->num_keys() + 1);
    auto push_uf = [&] {
      for (const auto& ch : uf_children) mb.push_child(ch.page, ch.checksum);
    };
    auto push_uf_keys = [&] {
      for (const auto& key_bytes : uf_keys) mb.push_key(key_bytes);
    };
    if (c < m) {
      push_uf();
      push_uf_keys();
      // Key lo comes down from this branch to fill the gap between the two key lists. Children A,
      // B with key 10 and C, D with key 30, separated by 20 here, become A, B, C, D with keys 10,
      // 20, 30.
      mb.push_key(acc->key(lo));
      mb.push_all(*pacc);
    } else {
      mb.push_all(*pacc);
      mb.push_key(acc->key(lo));
      push_uf();
      push_uf_keys();
    }
    if (mb.needs_split()) {
      auto split = mb.build_split();
      if (!split) return std::unexpected(split.error());
      // If the merged branch is too large, its children are divided anew and a new separator goes
      // up in place of key lo.
      bb.push_key(split->separator);
      bb.push_child(split->left.number, PENDING_CHECKSUM);
      bb.push_child(split->right.number, PENDING_CHECKSUM);
    } else {
      auto branch = mb.build();
      if (!branch) return std::unexpected(branch.error());
      bb.push_child(branch->number, PENDING_CHECKSUM);
    }
    return {};
  };
  if (auto e = collect(b, merged); !e) return std::unexpected(e.error());
  // A merge can leave this branch with one child or too little data, and the result then tells the
  // level above to merge in turn.
  auto out = finalize_branch_builder(std::move(b));
  if (!out) return std::unexpected(out.error());
  conditional_free(partner->number);
  conditional_free(number);
  return DeleteResult{std::move(*out), std::move(r->old)};
}

}  // namespace torvi::vesk
