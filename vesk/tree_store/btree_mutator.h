// Copy-on-write insert and delete below a tree's root. Pages the open transaction allocated may
// change in place; committed pages are copied and the originals released (freed at once when
// uncommitted, else listed in the transaction's freed pages for the commit).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "vesk/error.h"
#include "vesk/tree_store/btree_base.h"
#include "vesk/tree_store/page_store/page_manager.h"

namespace torvi::vesk {

// Pages of committed trees that the write transaction replaced; released at commit.
struct FreedPages {
  std::mutex mutex;
  std::vector<PageNumber> pages;
};

class MutateHelper {
 public:
  // `freed` is held locked by the caller for the whole operation.
  // `user_data`: the tree is a user table, whose pages below the root mostly live long.
  MutateHelper(std::optional<BtreeHeader>& root, TransactionalMemory& mem, std::vector<PageNumber>& freed,
               PageTracker& tracker, const TreeTypes& types, bool modify_uncommitted, bool user_data = false)
      : root_(root),
        mem_(mem),
        freed_(freed),
        tracker_(tracker),
        t_(types),
        modify_uncommitted_(modify_uncommitted),
        user_data_(user_data) {}

  // Inserts or replaces; returns the previous value. The root is changed only on success.
  std::expected<std::optional<AccessGuard>, StorageError> insert(Bytes key, Bytes value);
  // Replaces the value of a key that lies on pages this transaction wrote, without allocating or
  // freeing; the new value must not be longer.
  std::expected<void, StorageError> insert_inplace(Bytes key, Bytes value);
  // Removes a key; returns its value when it was present.
  std::expected<std::optional<AccessGuard>, StorageError> delete_at_root(Bytes key);

 private:
  struct Sibling {
    std::vector<std::uint8_t> key;
    PageNumber page;
    Checksum checksum;
  };
  struct InsertOutcome {
    PageNumber page;
    Checksum checksum;
    std::optional<Sibling> sibling;
    std::optional<AccessGuard> old;
  };
  struct Rewritten {
    PageNumber page;
    Checksum checksum;
  };
  struct LeafEmptied {};
  struct LeafUnderfull {
    PageRef bytes;
    std::uint32_t removed;
  };
  struct BranchUnderfull {
    std::vector<Child> children;
    std::vector<std::vector<std::uint8_t>> keys;
  };
  struct BranchCollapsed {
    PageNumber page;
    Checksum checksum;
  };
  using DeleteOutcome = std::variant<Rewritten, LeafEmptied, LeafUnderfull, BranchUnderfull, BranchCollapsed>;
  struct DeleteResult {
    DeleteOutcome outcome;
    std::optional<AccessGuard> old;
  };

  std::expected<InsertOutcome, StorageError> insert_helper(PageRef page, Checksum checksum, Bytes key, Bytes value);
  std::expected<void, StorageError> insert_inplace_helper(PageNumber page, Bytes key, Bytes value);
  std::expected<DeleteResult, StorageError> delete_helper(PageRef page, Checksum checksum, Bytes key);
  std::expected<DeleteOutcome, StorageError> finalize_branch_builder(BranchBuilder&& b);
  void conditional_free(PageNumber p);
  // Releases a leaf that lost or changed an entry (freed at once when modifiable).
  void release_leaf(PageNumber p, bool modifiable);
  std::size_t third() const { return mem_.page_size() / 3; }
  // The lifetime of the pages that replace `page` (and its split or merged neighbours).
  Lifetime lifetime_replacing(PageNumber page) const;
  // The lifetime of the two halves of a split page.
  Lifetime split_lifetime() const;

  std::optional<BtreeHeader>& root_;
  TransactionalMemory& mem_;
  std::vector<PageNumber>& freed_;
  PageTracker& tracker_;
  const TreeTypes& t_;
  bool modify_uncommitted_;
  bool user_data_;
};

}  // namespace torvi::vesk
