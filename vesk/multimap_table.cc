/*
 * Extends page walks, checksum verification and checksum finalising to trees whose leaf values can
 * refer to further trees. A value's first byte tells whether its collection is stored inline or as
 * a reference holding a subtree's header. Walks and verification take the subtree roots out of
 * each main leaf and run over those trees with their own types, sharing one set of seen pages
 * across both levels. Finalising must go from the bottom up: subtree checksums are written into
 * the leaf references first, and the main tree is finalised last because its checksums cover those
 * bytes.
 */
#include "vesk/multimap_table.h"

#include <string>
#include <utility>

namespace torvi::vesk {

namespace {
// Bounds the recursion of finalize_dirty_leaves. The root counts as depth 0, so depth 64 is still
// accepted and 65 is reported as corruption.
constexpr std::size_t kMaxDepth = 64;

StorageError multimap_corrupted(const std::string& what) {
  return StorageError::corrupted("Multimap table: " + what);
}

// The subtree a main-tree value references, if any.
std::expected<std::optional<BtreeHeader>, StorageError> subtree_of(Bytes value) {
  // Must come before the form byte is read, since an empty value has none.
  if (value.empty()) return std::unexpected(multimap_corrupted("empty value collection"));
  // No subtree is a normal answer, distinct from the errors around it.
  if (value[0] == MULTIMAP_INLINE) return std::nullopt;
  if (value[0] != MULTIMAP_SUBTREE)
    return std::unexpected(multimap_corrupted("unknown collection form " + std::to_string(value[0])));
  // from_bytes receives a bare pointer without a length, so the size has to be checked here.
  if (value.size() < SUBTREE_REFERENCE_SIZE)
    return std::unexpected(multimap_corrupted("subtree reference of " + std::to_string(value.size()) + " bytes"));
  return BtreeHeader::from_bytes(value.data() + 1);
}

using Visitor = std::function<std::expected<void, StorageError>(PageNumber)>;

// Visits the uncommitted leaves below an uncommitted page, descending only into uncommitted
// children; for each, finalises the uncommitted subtrees it references and rewrites the
// references in place.
std::expected<void, StorageError> finalize_dirty_leaves(TransactionalMemory& mem, PageNumber p, const TreeTypes& main,
                                                        const TreeTypes& subtree, std::size_t depth, PageSet& seen) {
  if (depth > kMaxDepth) return std::unexpected(StorageError::corrupted("B-tree deeper than any valid tree (cycle?)"));
  // Each page once: a damaged file can name one page from several branches, or from below itself.
  if (!seen.insert(p).second) return {};
  auto page = mem.get_page(p, PageHint::None);
  if (!page) return std::unexpected(page.error());
  auto type = page_type(*page);
  if (!type) return std::unexpected(type.error());
  if (*type == BRANCH) {
    auto a = BranchAccessor::open(page->bytes(), main);
    if (!a) return std::unexpected(a.error());
    // A branch with n keys has n + 1 children, hence <=.
    for (std::uint32_t i = 0; i <= a->num_keys(); ++i) {
      PageNumber child = a->child_page(i);
      // Relies on a committed page never leading to an uncommitted one; otherwise dirty subtrees
      // below it would keep stale references.
      if (!mem.uncommitted(child)) continue;
      if (auto r = finalize_dirty_leaves(mem, child, main, subtree, depth + 1, seen); !r) return r;
    }
    return {};
  }
  auto a = LeafAccessor::open(page->bytes(), main);
  if (!a) return std::unexpected(a.error());
  // New references are collected first and written later, because the accessor still reads the
  // page while the loop runs.
  std::vector<std::pair<std::uint32_t, std::array<std::uint8_t, SUBTREE_REFERENCE_SIZE>>> updates;
  for (std::uint32_t i = 0; i < a->num_pairs(); ++i) {
    auto h = subtree_of(a->value(i));
    if (!h) return std::unexpected(h.error());
    // Inline collections and committed subtrees keep their bytes as they are.
    if (!*h || !mem.uncommitted((*h)->root)) continue;
    auto done = finalize_dirty_checksums(mem, *h, subtree);
    if (!done) return std::unexpected(done.error());
    updates.emplace_back(i, make_subtree_data(**done));
  }
  // A leaf without dirty subtrees is never requested for writing.
  if (updates.empty()) return {};
  // From here on `a` must not be used, as it views the buffer being released; `updates` holds
  // copies.
  page->buf.reset();  // the mutable view needs the only reference to the page
  auto pm = mem.get_page_mut(p);
  if (!pm) return std::unexpected(pm.error());
  // Replacing values adds or removes no pairs, so the indices collected above still fit.
  LeafMutator m(pm->mem(), main);
  for (const auto& [i, ref] : updates)
    if (auto w = m.replace(i, ref); !w) return w;
  return {};
}
}  // namespace

// Writes the layout subtree_of reads: the form byte at 0, the header from byte 1.
std::array<std::uint8_t, SUBTREE_REFERENCE_SIZE> make_subtree_data(const BtreeHeader& h) {
  std::array<std::uint8_t, SUBTREE_REFERENCE_SIZE> out{};
  out[0] = MULTIMAP_SUBTREE;
  h.to_bytes(out.data() + 1);
  return out;
}

std::expected<std::vector<BtreeHeader>, StorageError> parse_subtree_roots(Bytes page, const TreeTypes& main) {
  if (page.empty()) return std::unexpected(multimap_corrupted("empty page"));
  // Branches hold no collections, so the caller may pass them too and gets an empty list.
  if (page[0] == BRANCH) return std::vector<BtreeHeader>{};
  if (page[0] != LEAF) return std::unexpected(multimap_corrupted("page type " + std::to_string(page[0])));
  auto a = LeafAccessor::open(page, main);
  if (!a) return std::unexpected(a.error());
  std::vector<BtreeHeader> out;
  for (std::uint32_t i = 0; i < a->num_pairs(); ++i) {
    auto h = subtree_of(a->value(i));
    if (!h) return std::unexpected(h.error());
    if (*h) out.push_back(**h);
  }
  return out;
}

// `f` receives the pages of the main tree and of the subtrees alike. An unreadable leaf or a
// failed subtree walk is handed back as the callback's error.
std::expected<void, StorageError> visit_multimap_pages(const TransactionalMemory& mem, std::optional<BtreeHeader> root,
                                                       const TreeTypes& main, const TreeTypes& subtree, PageHint hint,
                                                       const Visitor& f) {
  PageSet seen;
  return visit_pages(mem, root, main, hint, f, seen, [&](Bytes leaf) -> std::expected<void, StorageError> {
    auto roots = parse_subtree_roots(leaf, main);
    if (!roots) return std::unexpected(roots.error());
    for (const BtreeHeader& h : *roots)
      if (auto r = visit_pages(mem, h, subtree, hint, f, seen); !r) return r;
    return {};
  });
}

std::expected<bool, StorageError> verify_multimap_checksums(const TransactionalMemory& mem,
                                                            std::optional<BtreeHeader> root, const TreeTypes& main,
                                                            const TreeTypes& subtree, PageHint hint) {
  PageSet seen;
  return verify_checksums(mem, root, main, hint, seen, [&](Bytes leaf) -> std::expected<bool, StorageError> {
    auto roots = parse_subtree_roots(leaf, main);
    // A leaf that cannot be parsed counts as a failed verification, so the answer is false and not
    // an error.
    if (!roots) return false;
    for (const BtreeHeader& h : *roots) {
      auto r = verify_checksums(mem, h, subtree, hint, seen);
      // The first mismatch or read error ends the check of this leaf's subtrees.
      if (!r || !*r) return r;
    }
    return true;
  });
}

std::expected<std::optional<BtreeHeader>, StorageError> finalize_multimap_checksums(TransactionalMemory& mem,
                                                                                    std::optional<BtreeHeader> root,
                                                                                    const TreeTypes& main,
                                                                                    const TreeTypes& subtree) {
  // An empty tree or a committed root has nothing to finalise, and the header goes back unchanged.
  if (!root || !mem.uncommitted(root->root)) return root;
  PageSet seen;
  // If this fails, some leaves may already carry new references, but no new main header is
  // returned.
  if (auto r = finalize_dirty_leaves(mem, root->root, main, subtree, 0, seen); !r) return std::unexpected(r.error());
  return finalize_dirty_checksums(mem, root, main);
}

}  // namespace torvi::vesk
