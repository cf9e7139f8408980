/*
 * Damages copies of a database file and checks how the engine copes when it opens and uses them.
 * build_damage_images makes the intact files, damage alters one with the generator from round_rng,
 * and open_and_exercise runs the result through two opens of the same bytes. For most shapes the
 * tree pages are listed before the damage and the checksums are recomputed after it, so that the
 * engine gets past its checksums and meets the damage itself. Findings collects errors and values
 * that the damage does not excuse. report_rounds_on_fatal_signal must run before
 * set_current_round, because it clears the slots that the signal handler prints.
 */
#include "vesk/damage_testutil.h"

#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>

#include "vesk/crash_backend_testutil.h"
#include "vesk/db.h"
#include "vesk/tree_store/btree_base.h"
#include "vesk/tree_store/page_store/header.h"
#include "vesk/tree_store/table_tree.h"

namespace torvi::vesk::testing {

namespace {

// ---- reading an image without the engine's open path

struct Geometry {
  std::uint64_t page_size = 0;
  std::uint64_t region_size = 0;
  std::uint64_t region_header_bytes = 0;
};

// Reads the layout straight from the header at byte offsets 12, 16 and 20, with no check of the
// values. The image must hold at least 24 bytes; damage() turns away anything below 4096 before it
// gets here.
Geometry geometry_of(const std::vector<std::uint8_t>& img) {
  Geometry g;
  g.page_size = load_u32(img.data() + 12);
  const std::uint64_t header_pages = load_u32(img.data() + 16);
  const std::uint64_t max_pages = load_u32(img.data() + 20);
  g.region_size = (max_pages + header_pages) * g.page_size;
  g.region_header_bytes = header_pages * g.page_size;
  return g;
}

// The low bit of byte 9 says which of the two 128-byte commit slots is primary: 0 gives offset 64,
// 1 gives offset 192.
std::size_t primary_slot_offset(const std::vector<std::uint8_t>& img) { return 64 + 128 * (img[9] & 1); }

// The bytes of page `p`, or an empty span when they lie outside the image.
MutBytes page_bytes(std::vector<std::uint8_t>& img, const Geometry& g, PageNumber p) {
  // A page number may come from damaged bytes. The limit on the order keeps the length computation
  // small, and a zero page size would make the range meaningless.
  if (g.page_size == 0 || p.order > 20) return {};
  const std::uint64_t off = p.address(g.page_size, g.region_size, g.region_header_bytes);
  const std::uint64_t len = p.length(g.page_size);
  // An address inside the first page would overlap the file header and the commit slots, so it is
  // refused too. The last test catches a sum that wrapped around 64 bits.
  if (off < g.page_size || off + len > img.size() || off + len < off) return {};
  return {img.data() + off, len};
}

struct TreePage {
  PageNumber number;
  std::uint8_t type = 0;
  std::vector<PageNumber> ancestors;  // root first
  bool allocator_state = false;       // a page of the saved allocator state or a page list
};

// Limits the recursion of both Walker and Sealer, whatever depth the branches claim.
constexpr int kMaxDepth = 64;

// Lists the pages reachable from a root, parents before children. The seen set is shared by all
// walks of one Walker, so a page reached twice is listed once, with the ancestors of its first
// visit.
struct Walker {
  std::vector<std::uint8_t>& img;
  Geometry g;
  std::vector<TreePage> pages;
  std::unordered_set<std::uint64_t> seen;

  void walk(PageNumber p, const TreeTypes& t, bool catalog, bool system_table, std::vector<PageNumber>& path) {
    // The page is marked as seen before its bytes are checked, so a bad reference is tried once
    // and a cycle ends here.
    if (path.size() > kMaxDepth || !seen.insert(p.pack()).second) return;
    MutBytes b = page_bytes(img, g, p);
    if (b.size() < 4) return;
    // The path is copied before this page joins it, so the ancestors of a root are empty and a
    // page is not its own ancestor.
    pages.push_back({p, b[0], path, system_table});
    path.push_back(p);
    if (b[0] == LEAF && catalog) {
      if (auto a = LeafAccessor::open(b, t)) {
        for (std::uint32_t i = 0; i < a->num_pairs(); ++i) {
          auto d = InternalTableDefinition::from_bytes(a->value(i));
          // Tables without a root, and tables of another kind than Normal, are not entered. Their
          // pages therefore stay out of the list and are not picked for damage.
          if (!d || !d->root || d->kind != TableKind::Normal) continue;
          // A table's tree starts with an empty path: its ancestors stop at its own root, and its
          // depth is counted from there rather than from the catalog.
          std::vector<PageNumber> sub;
          const Bytes name = a->key(i);
          // The persistent_savepoints table is the one system table whose pages are not flagged as
          // allocator state. The pages of the system catalog itself do carry the flag.
          const bool engine_list = std::string_view(reinterpret_cast<const char*>(name.data()), name.size()) !=
                                   std::string_view("persistent_savepoints");
          walk(d->root->root, d->tree_types(), false, system_table && engine_list, sub);
        }
      }
    } else if (b[0] == BRANCH) {
      if (auto a = BranchAccessor::open(b, t))
        for (std::uint32_t i = 0; i <= a->num_keys(); ++i) walk(a->child_page(i), t, catalog, system_table, path);
    }
    // The path is shared by the whole recursion, so each page that was pushed has to leave it
    // before its sibling is walked.
    path.pop_back();
  }
};

std::vector<TreePage> tree_pages(std::vector<std::uint8_t>& img) {
  Walker w{img, geometry_of(img), {}, {}};
  // In a slot, bytes 1 and 2 say whether the two roots exist, and the tree headers lie at offsets
  // 8 and 40. The second one is the system catalog, hence the last flag of its walk.
  const std::size_t slot = primary_slot_offset(img);
  std::vector<PageNumber> path;
  if (img[slot + 1] != 0) w.walk(BtreeHeader::from_bytes(img.data() + slot + 8).root, catalog_types(), true, false, path);
  if (img[slot + 2] != 0) w.walk(BtreeHeader::from_bytes(img.data() + slot + 40).root, catalog_types(), true, true, path);
  return std::move(w.pages);
}

// Recomputes the checksums of every page of the primary slot's trees bottom-up, the references
// to them in branches and table definitions, and the slot's own checksum, so that damage made
// before passes every checksum. Pages whose layout no longer yields a checksum keep the old one.
struct Sealer {
  std::vector<std::uint8_t>& img;
  Geometry g;
  // Pages on the current path down from the root. A reference back to one of them gets no
  // checksum, since that page's checksum is not known until its children are finished.
  std::unordered_set<std::uint64_t> in_progress;
  // Pages whose children were already handled. A second reference to such a page still gets its
  // checksum computed and stored, but the subtree below is not gone through again.
  std::unordered_set<std::uint64_t> done;

  // Returns the new checksum of page p for the caller to store in its reference, or nothing when
  // the page cannot be read, is its own ancestor or lies too deep. The depth runs on from the
  // catalog into the tables, unlike in Walker.
  std::optional<Checksum> seal(PageNumber p, const TreeTypes& t, bool catalog, int depth) {
    if (depth > kMaxDepth || in_progress.contains(p.pack())) return std::nullopt;
    MutBytes b = page_bytes(img, g, p);
    if (b.size() < 4) return std::nullopt;
    in_progress.insert(p.pack());
    const bool first = done.insert(p.pack()).second;
    std::optional<Checksum> out;
    if (b[0] == LEAF) {
      if (catalog && first) {
        if (auto a = LeafAccessor::open(b, t)) {
          for (std::uint32_t i = 0; i < a->num_pairs(); ++i) {
            auto d = InternalTableDefinition::from_bytes(a->value(i));
            if (!d || !d->root || d->kind != TableKind::Normal) continue;
            // The root checksum sits 18 bytes into the stored table definition. It is written
            // before the checksum of this leaf is taken, because the leaf's checksum covers it.
            if (auto c = seal(d->root->root, d->tree_types(), false, depth + 1))
              store_checksum(b.data() + a->value_range(i).first + 18, *c);
          }
        }
      }
      if (auto c = leaf_page_checksum(b, t, p)) out = *c;
    } else if (b[0] == BRANCH) {
      if (auto a = BranchAccessor::open(b, t); a && first) {
        // A branch holds one more child than it has keys, so the loop includes num_keys. Child
        // checksums start at offset 8, 16 bytes each: child 2 has its checksum at 40.
        for (std::uint32_t i = 0; i <= a->num_keys(); ++i)
          if (auto c = seal(a->child_page(i), t, catalog, depth + 1)) store_checksum(b.data() + 8 + 16 * i, *c);
      }
      if (auto c = branch_page_checksum(b, t, p)) out = *c;
    }
    // Only the current path counts as in progress; left in the set, the page would look like a
    // cycle when another branch refers to it.
    in_progress.erase(p.pack());
    return out;
  }
};

// The checksum covers the first 112 bytes of the slot and fills the last 16. Any change to the
// slot has to come before this call.
void seal_slot(std::vector<std::uint8_t>& img, std::size_t slot) {
  store_checksum(img.data() + slot + 112, xxh3_checksum(Bytes(img.data() + slot, 112)));
}

void reseal(std::vector<std::uint8_t>& img) {
  Sealer s{img, geometry_of(img), {}, {}};
  const std::size_t slot = primary_slot_offset(img);
  // Both trees go through one Sealer, so a page shared between them has its children handled once.
  // The new checksum goes 8 bytes after the start of the tree header, right behind the root's page
  // number.
  for (std::size_t root : {slot + 8, slot + 40}) {
    if (img[root == slot + 8 ? slot + 1 : slot + 2] == 0) continue;
    if (auto c = s.seal(BtreeHeader::from_bytes(img.data() + root).root, catalog_types(), true, 0))
      store_checksum(img.data() + root + 8, *c);
  }
  // Last, because the root checksums stored above lie within the bytes this one covers.
  seal_slot(img, slot);
}

// The vector must not be empty, since the index is taken modulo its size. The reference returned
// points into the vector.
template <typename T>
const T& pick(const std::vector<T>& v, std::mt19937_64& rng) {
  return v[rng() % v.size()];
}

// A value near, at or far from `v`, the kind of number a damaged field holds.
std::uint32_t nearby_u32(std::uint32_t v, std::mt19937_64& rng) {
  // Unsigned arithmetic wraps, so 0 turns into 0xFFFFFFFF in case 2, and large values lose their
  // top bit when doubled.
  switch (rng() % 8) {
    case 0: return 0;
    case 1: return v + 1;
    case 2: return v - 1;
    case 3: return v * 2;
    case 4: return v / 2;
    case 5: return 0xFFFFFFFFu;
    case 6: return static_cast<std::uint32_t>(rng() % 4096);
    default: return static_cast<std::uint32_t>(rng());
  }
}

void random_bytes(std::vector<std::uint8_t>& img, std::mt19937_64& rng) {
  // Hits stay within the first 256 KiB, so that in a larger image they do not get lost far beyond
  // the start.
  const std::size_t used = std::min<std::size_t>(img.size(), 64 * 4096);
  const int hits = 1 + static_cast<int>(rng() % 12);
  for (int h = 0; h < hits; ++h) {
    std::size_t at = rng() % used;
    // A quarter of the hits are moved to the file header, which would otherwise rarely be struck
    // because it is so small a part of the range.
    if (rng() % 4 == 0) at = rng() % DB_HEADER_SIZE;
    img[at] = static_cast<std::uint8_t>(rng());
  }
}

// Damages the bytes of one page of `pages` (the first `head` bytes more often: counts, offsets
// and child references live there).
void page_bytes_damage(std::vector<std::uint8_t>& img, const std::vector<TreePage>& pages, std::mt19937_64& rng) {
  const Geometry g = geometry_of(img);
  MutBytes b = page_bytes(img, g, pick(pages, rng).number);
  if (b.empty()) return;
  const int hits = 1 + static_cast<int>(rng() % 4);
  for (int h = 0; h < hits; ++h) {
    // Half of the hits fall in the first 96 bytes and half anywhere in the page. Each then either
    // replaces a byte, possibly with the value it had, or flips a single bit.
    const std::size_t at = rng() % 2 ? rng() % std::min<std::size_t>(b.size(), 96) : rng() % b.size();
    if (rng() % 2)
      b[at] = static_cast<std::uint8_t>(rng());
    else
      b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
  }
}

void child_loop(std::vector<std::uint8_t>& img, const std::vector<TreePage>& pages, std::mt19937_64& rng) {
  std::vector<TreePage> branches;
  for (const auto& p : pages)
    if (p.type == BRANCH) branches.push_back(p);
  // A small file may have trees of one leaf each; the round then damages ordinary page bytes
  // instead of doing nothing.
  if (branches.empty()) return page_bytes_damage(img, pages, rng);
  const TreePage& br = pick(branches, rng);
  MutBytes b = page_bytes(img, geometry_of(img), br.number);
  const std::uint32_t k = load_u16(b.data() + 2);
  // Child numbers follow the checksums: 8 bytes of head, then 16 for each of k + 1 children, then
  // 8 for each child. With k = 3 the checksums take bytes 8 to 71 and the child numbers bytes 72
  // to 103.
  const std::uint64_t slot = 24 + 16ull * k + 8ull * (rng() % (k + 1));
  if (slot + 8 > b.size()) return;
  // Choice 0 keeps this target, so the branch becomes its own child. Choice 1 does the same when
  // the branch is a root and has no ancestors.
  PageNumber target = br.number;
  const auto choice = rng() % 4;
  if (choice == 1 && !br.ancestors.empty()) target = pick(br.ancestors, rng);
  if (choice == 2) target = pick(pages, rng).number;  // a page of another subtree, or of another tree
  if (choice == 3) {
    // Another child of the same branch: two references to one subtree.
    target = PageNumber::unpack(load_u64(b.data() + 24 + 16ull * k + 8ull * (rng() % (k + 1))));
  }
  store_u64(b.data() + slot, target.pack());
}

void page_type(std::vector<std::uint8_t>& img, const std::vector<TreePage>& pages, std::mt19937_64& rng) {
  MutBytes b = page_bytes(img, geometry_of(img), pick(pages, rng).number);
  if (b.empty()) return;
  static constexpr std::uint8_t kTypes[] = {0, LEAF, BRANCH, 3, 0x81, 0xFF};
  // Three times in four a leaf is relabelled as a branch or the reverse, so a body written in one
  // layout is read in the other. Otherwise the type comes from the table, which also holds both
  // valid types.
  b[0] = rng() % 4 ? (b[0] == LEAF ? BRANCH : LEAF) : kTypes[rng() % std::size(kTypes)];
}

void key_count(std::vector<std::uint8_t>& img, const std::vector<TreePage>& pages, std::mt19937_64& rng) {
  MutBytes b = page_bytes(img, geometry_of(img), pick(pages, rng).number);
  if (b.empty()) return;
  const std::uint16_t n = load_u16(b.data() + 2);
  std::uint16_t to;
  switch (rng() % 6) {
    case 0: to = static_cast<std::uint16_t>(n + 1); break;
    case 1: to = static_cast<std::uint16_t>(n - 1); break;
    case 2: to = 65535; break;
    // Each child of a branch takes 24 bytes. A page of 4096 gives 170 to 177 here, and 170 keys
    // already need 8 + 24 * 171 = 4112 bytes.
    case 3: to = static_cast<std::uint16_t>(b.size() / 24 + rng() % 8); break;  // offsets just past the end
    case 4: to = static_cast<std::uint16_t>(n * 2); break;
    default: to = static_cast<std::uint16_t>(rng()); break;
  }
  store_u16(b.data() + 2, to);
}

void region_geometry(std::vector<std::uint8_t>& img, std::mt19937_64& rng) {
  const int hits = 1 + static_cast<int>(rng() % 2);
  for (int h = 0; h < hits; ++h) {
    // Values 0 to 4 pick one of the five 32-bit fields at offsets 12 to 28. Value 5 picks byte 9,
    // whose low bit selects the primary slot.
    const auto field = rng() % 6;
    if (field == 5) {
      img[9] = static_cast<std::uint8_t>(rng());
      continue;
    }
    std::uint8_t* at = img.data() + 12 + 4 * field;
    store_u32(at, nearby_u32(load_u32(at), rng));
  }
}

void allocator_state(std::vector<std::uint8_t>& img, const std::vector<TreePage>& pages, std::mt19937_64& rng) {
  std::vector<TreePage> engine;
  for (const auto& p : pages)
    if (p.allocator_state) engine.push_back(p);
  // With no system tree in the image there is nothing of this kind to damage, so any listed page
  // is taken.
  if (engine.empty()) return page_bytes_damage(img, pages, rng);
  MutBytes b = page_bytes(img, geometry_of(img), pick(engine, rng).number);
  if (b.empty()) return;
  const int hits = 1 + static_cast<int>(rng() % 3);
  for (int h = 0; h < hits; ++h) {
    const std::size_t at = rng() % b.size();
    switch (rng() % 3) {
      case 0: b[at] = static_cast<std::uint8_t>(rng()); break;
      case 1: b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
      default:  // a word of a bitmap cleared or filled: many blocks free or taken at once
        // The start is not aligned, so the word is cut short where the page ends.
        std::memset(b.data() + at, rng() % 2 ? 0 : 0xFF, std::min<std::size_t>(8, b.size() - at));
    }
  }
}

void commit_slot(std::vector<std::uint8_t>& img, const std::vector<TreePage>& pages, std::mt19937_64& rng) {
  // One time in four the damage goes to the slot that is not primary.
  const std::size_t slot = rng() % 4 ? primary_slot_offset(img) : 64 + 128 * ((img[9] & 1) ^ 1);
  std::uint8_t* s = img.data() + slot;
  switch (rng() % 6) {
    case 0:  // a root that names another page of the file
    case 1: {
      const std::size_t rec = rng() % 2 ? 8 : 40;
      // Without listed pages a page number below 300 is made up, which is why this shape also
      // works on an image whose trees cannot be walked.
      PageNumber p = pages.empty() ? PageNumber{0, static_cast<std::uint32_t>(rng() % 300), 0} : pick(pages, rng).number;
      // Orders go up to 31, beyond the 20 that page_bytes accepts, so the root may claim a size
      // far larger than the file.
      if (rng() % 3 == 0) p.order = static_cast<std::uint8_t>(rng() % 32);
      if (rng() % 4 == 0) p.region = static_cast<std::uint32_t>(rng() % 3);
      store_u64(s + rec, p.pack());
      break;
    }
    case 2: store_u64(s + (rng() % 2 ? 8 : 40) + 24, rng() % 2 ? 0 : rng()); break;  // entry count
    case 3: store_u64(s + 104, rng() % 2 ? load_u64(s + 104) + 1 + rng() % 3 : rng()); break;  // id
    case 4: s[1 + rng() % 2] ^= 1; break;  // a root present or absent
    default: s[3 + rng() % 5] = static_cast<std::uint8_t>(rng()); break;  // reserved bytes
  }
  // Only the slot's own checksum is renewed, for the slot that was changed. The root checksum next
  // to a replaced root stays as it was.
  seal_slot(img, slot);
}

// ---- using a database

// The file of one round: bytes in memory, every write durable at once (a round never crashes; the
// copies the crash backend keeps per sync would cost more than the round itself).
class MemoryBackend final : public StorageBackend {
 public:
  // The bytes are shared with the caller, so they outlive this backend and a second one can open
  // the file as the first left it.
  explicit MemoryBackend(std::shared_ptr<std::vector<std::uint8_t>> bytes) : bytes_(std::move(bytes)) {}
  std::string debug_string() const override { return "MemoryBackend"; }
  std::expected<std::uint64_t, StorageError> len() override {
    std::lock_guard l(mutex_);
    return bytes_->size();
  }
  std::expected<void, StorageError> read(std::uint64_t offset, MutBytes out) override {
    std::lock_guard l(mutex_);
    // Subtracting from the size, once the offset is known to lie within it, avoids a sum that
    // could overflow.
    if (offset > bytes_->size() || out.size() > bytes_->size() - offset)
      return std::unexpected(StorageError::io(std::make_error_code(std::errc::io_error), "failed to fill whole buffer"));
    if (!out.empty()) std::memcpy(out.data(), bytes_->data() + offset, out.size());
    return {};
  }
  std::expected<void, StorageError> set_len(std::uint64_t len) override {
    // A damaged header can ask for any length; a real file system refuses the absurd ones too.
    if (len > (std::uint64_t{1} << 31)) return std::unexpected(StorageError::io(std::error_code(EFBIG, std::generic_category())));
    std::lock_guard l(mutex_);
    bytes_->resize(len);
    return {};
  }
  std::expected<void, StorageError> sync_data() override { return {}; }
  std::expected<void, StorageError> write(std::uint64_t offset, Bytes data) override {
    std::lock_guard l(mutex_);
    if (offset + data.size() > (std::uint64_t{1} << 31))
      return std::unexpected(StorageError::io(std::error_code(EFBIG, std::generic_category())));
    // A write past the end grows the file, and a gap before the offset reads as zeros.
    if (bytes_->size() < offset + data.size()) bytes_->resize(offset + data.size());
    if (!data.empty()) std::memcpy(bytes_->data() + offset, data.data(), data.size());
    return {};
  }
  std::expected<void, StorageError> close() override { return {}; }

 private:
  std::mutex mutex_;
  std::shared_ptr<std::vector<std::uint8_t>> bytes_;
};

// What a round's reads and errors showed, filled in as the round goes.
class Findings {
 public:
  explicit Findings(RoundOutcome& out) : out_(out) {}

  // Damage is reported as corruption; the only other failure a round meets is its file refusing
  // to grow to a length that damage asked for.
  void error(const StorageError& e, std::string_view where) {
    // Taken before the flag is set, because a PreviousIo that comes as the very first failure has
    // nothing to refer to and is reported. The flag is kept across both uses of the file.
    const bool first = !failed_;
    failed_ = true;
    using K = StorageError::Kind;
    if (e.kind() == K::Corrupted) return;
    if (e.kind() == K::Io && e.io_code() == std::errc::file_too_large) return;
    // Damage to the magic bytes: the open says the file is no database of ours.
    const bool opening = where == "open" || where == "reopen";
    // Tolerated only for the exact names "open" and "reopen" that open_and_exercise passes; the
    // same message from a later operation is reported.
    if (opening && e.kind() == K::Io &&
        e.to_string().find("not a vesk database file") != std::string::npos)
      return;
    // The engine refuses work after a failure it reported.
    if (e.kind() == K::PreviousIo && !first) return;
    out_.unexpected_errors.push_back(use_ + std::string(where) + ": " + e.debug_string());
  }
  void error(const TableError& e, std::string_view where) {
    // Other kinds, such as a missing table, are answers about the contents rather than failures of
    // the storage, and are dropped.
    if (e.kind() == TableError::Kind::Storage) error(e.storage_error(), where);
  }
  void error(const TransactionError& e, std::string_view where) {
    if (e.kind() == TransactionError::Kind::Storage) error(e.storage_error(), where);
  }
  void error(const CommitError& e, std::string_view where) { error(e.storage_error(), where); }

  // A value read without an error is one the rounds wrote under that key.
  void read(std::string_view key, std::optional<std::string_view> value, std::string_view where) {
    // A value that is present must match even in a recreated table; only absence is excused there.
    if (value ? written(key, *value) : (may_be_absent(key) || recreated_.contains(table_))) return;
    out_.wrong_reads.push_back(use_ + std::string(where) + " in " + table_ + ": " +
                               std::string(key) + " = " +
                               (value ? "'" + std::string(value->substr(0, 16)) + "' (" +
                                            std::to_string(value->size()) + " bytes)"
                                      : std::string("absent")));
  }
  template <typename T>
  void read_entry(const std::expected<std::optional<RangeEntry>, StorageError>& e,
                  std::string_view where, T&& stop) {
    if (!e) {
      error(e.error(), where);
    } else if (*e) {
      read((*e)->key.as_string(), (*e)->value.as_string(), where);
    }
    // Tells the caller's loop to end after an error or at the end of the entries.
    stop(!e || !*e);
  }

  // The table the next reads are of.
  void table(std::string_view name) { table_ = name; }
  // A table the file did not hold (damage took it, or the file went back to an earlier commit),
  // or one the round deleted: writes to it make it anew, without the keys of the images.
  void recreated(std::string_view name) { recreated_.insert(std::string(name)); }
  void second_use() { use_ = "reopened, "; }

 private:
  // The images hold "key<n>" for n < 400, each `n % 50 * 7` bytes 'x'; a round adds "new<n>"
  // ("v") and "big" (9000 or 3000 bytes 'y') and removes every third key below 50.
  static bool written(std::string_view key, std::string_view value) {
    if (key == "big")
      return (value.size() == 9000 || value.size() == 3000) &&
             value.find_first_not_of('y') == value.npos;
    if (key.starts_with("new")) return value == "v";
    // For key10 this asks for 70 bytes, for key399 for 49 * 7 = 343. For key0 the value is empty,
    // which the character search accepts as well.
    const auto n = number(key);
    return n && value.size() == *n % 50 * 7 && value.find_first_not_of('x') == value.npos;
  }
  static bool may_be_absent(std::string_view key) {
    const auto n = number(key);
    // Keys that are not of the images may be missing at any time, and so may key0, key3 and so on
    // up to key48, which a round removes.
    return !n || (*n < 50 && *n % 3 == 0);
  }
  static std::optional<unsigned> number(std::string_view key) {
    // One to three digits are allowed, so the number stays below 1000 and cannot overflow before
    // it is compared with 400.
    if (!key.starts_with("key") || key.size() < 4 || key.size() > 6) return std::nullopt;
    unsigned n = 0;
    for (char c : key.substr(3)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n < 400 ? std::optional<unsigned>(n) : std::nullopt;
  }

  RoundOutcome& out_;
  bool failed_ = false;
  std::string use_;
  std::string table_;
  std::set<std::string, std::less<>> recreated_;
};

// The view borrows from the guard, so the guard has to stay alive while it is used.
std::optional<std::string_view> guarded(const std::optional<AccessGuard>& g) {
  return g ? std::optional<std::string_view>(g->as_string()) : std::nullopt;
}

// Reads both tables, then writes to each in a transaction of its own. A failed operation is
// recorded and the work goes on where it can, so the engine is also used after it has reported
// damage; only a transaction that cannot begin ends the run.
void exercise(Database& db, bool grow, Findings& f) {
  for (const char* name : {"a", "b"}) {
    auto rx = db.begin_read();
    if (!rx) return f.error(rx.error(), "begin_read");
    if (auto l = (*rx)->list_tables(); !l) f.error(l.error(), "list_tables");
    f.table(name);
    auto t = (*rx)->open_table(TableDefinition::bytes(name));
    if (!t) {
      if (t.error().kind() == TableError::Kind::TableDoesNotExist) f.recreated(name);
      f.error(t.error(), "open_table");
      continue;
    }
    // None of the keys looked up here or in the write pass, key7 included, is among those a round
    // removes. A missing one is therefore a finding unless the table was recreated.
    for (const char* key : {"key10", "key399"}) {
      if (auto g = t->get(as_bytes(key)); !g) {
        f.error(g.error(), "get");
      } else {
        f.read(key, guarded(*g), "get");
      }
    }
    f.read_entry(t->last(), "last", [](bool) {});
    auto it = t->iter();
    if (!it) f.error(it.error(), "iter");
    bool stop = !it;
    // Steps alternate between both ends so that the two cursors meet in the middle. The cap ends
    // the loop if damage makes the entries go on: an undamaged table has 434 at most, 400 less 17
    // removed plus 51 added.
    for (int i = 0; i < 5000 && !stop; ++i) {
      f.read_entry(i % 2 ? it->next_back() : it->next(), "iter", [&](bool s) { stop = s; });
    }
    auto r = t->range(KeyRange::between(as_bytes("key2"), as_bytes("key3")));
    if (!r) f.error(r.error(), "range");
    stop = !r;
    for (int i = 0; i < 200 && !stop; ++i)
      f.read_entry(r->next_back(), "range", [&](bool s) { stop = s; });
  }
  for (int pass = 0; pass < 2; ++pass) {
    auto tx = db.begin_write();
    if (!tx) return f.error(tx.error(), "begin_write");
    {
      f.table(pass == 0 ? "a" : "b");
      auto t = (*tx)->open_table(TableDefinition::bytes(pass == 0 ? "a" : "b"));
      if (!t) f.error(t.error(), "open_table for writing");
      if (t) {
        // Records a failure without leaving the loop, so the remaining inserts and removes run as
        // well.
        auto step = [&](const auto& result, std::string_view where) {
          if (!result) f.error(result.error(), where);
        };
        for (int i = 0; i < 50; ++i)
          step(t->insert(as_bytes("new" + std::to_string(i)), as_bytes("v")), "insert");
        for (int i = 0; i < 50; i += 3)
          step(t->remove(as_bytes("key" + std::to_string(i))), "remove");
        // Each table gets its own length, and Findings::written knows both; a new length has to be
        // added there too.
        step(t->insert(as_bytes("big"), as_bytes(std::string(pass == 0 ? 9000 : 3000, 'y'))),
             "insert");
        if (auto g = t->get(as_bytes("key7")); !g) {
          f.error(g.error(), "get in a write");
        } else {
          f.read("key7", guarded(*g), "get in a write");
        }
        auto r = t->range(KeyRange::at_least(as_bytes("key35")));
        if (!r) f.error(r.error(), "range in a write");
        bool stop = !r;
        for (int i = 0; i < 20 && !stop; ++i)
          f.read_entry(r->next(), "range in a write", [&](bool s) { stop = s; });
      }
    }
    if (pass == 0 && grow) {
      // A value larger than any free block of the file: the file grows, from allocator state
      // that the damage may have reached.
      auto t = (*tx)->open_table(TableDefinition::bytes("grown"));
      if (!t) f.error(t.error(), "open_table grown");
      if (t) {
        if (auto w = t->insert(as_bytes("huge"), as_bytes(std::string(1100 * 1024, 'z'))); !w)
          f.error(w.error(), "insert huge");
      }
    }
    if (pass == 1) {
      // Done in the second transaction, when the inserts into "a" have had their own commit. The
      // next use of the file has to make the table anew.
      if (auto d = (*tx)->delete_table("a"); !d) f.error(d.error(), "delete_table");
    }
    if (auto c = (*tx)->commit(); !c) f.error(c.error(), "commit");
  }
}

// The round each worker slot is running, or -1 when it has none. The signal handler reads these,
// hence atomics instead of a lock.
std::atomic<std::int64_t> g_rounds[64];
std::uint64_t g_seed = 0;
int g_slots = 0;

// Uses write(2) directly, since stdio and allocation are not allowed in a signal handler. Digits
// are collected from the last to the first and sent in reverse; 0 still gives one digit, and the
// 20 digits of the largest value fit the buffer.
void write_number(std::uint64_t v) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) (void)::write(2, &buf[--n], 1);
}

void write_text(const char* s) { (void)::write(2, s, std::strlen(s)); }

extern "C" void on_fatal_signal(int sig) {
  write_text("\nvesk damage round died on signal ");
  write_number(static_cast<std::uint64_t>(sig));
  write_text(": VESK_DAMAGE_SEED=");
  write_number(g_seed);
  // Prints the round of each busy slot, because the handler does not know which of them was at
  // fault.
  for (int i = 0; i < g_slots; ++i) {
    const std::int64_t r = g_rounds[i].load();
    if (r < 0) continue;
    write_text(" VESK_DAMAGE_FIRST_ROUND=");
    write_number(static_cast<std::uint64_t>(r));
  }
  write_text("\n");
  // With the default action back in place, raising the signal again ends the process with it, so
  // whoever started the process sees the real cause.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

std::string_view shape_name(DamageShape s) {
  switch (s) {
    case DamageShape::RandomBytes: return "random bytes";
    case DamageShape::ResealedBytes: return "page bytes, resealed";
    case DamageShape::ChildLoop: return "branch child loop, resealed";
    case DamageShape::PageType: return "page type, resealed";
    case DamageShape::KeyCount: return "key count, resealed";
    case DamageShape::RegionGeometry: return "region geometry";
    case DamageShape::AllocatorState: return "allocator state, resealed";
    case DamageShape::CommitSlot: return "commit slot, resealed";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}

DamageImages build_damage_images() {
  DamageImages out;
  // Two databases with the same contents are built, one to be copied after its close and one
  // before. Any failure aborts, as there would be no image to damage.
  for (bool clean : {true, false}) {
    auto st = std::make_shared<CrashState>();
    auto db = Database::create(std::make_unique<CrashBackend>(st), DatabaseOptions{});
    if (!db) std::abort();
    for (const char* name : {"a", "b"}) {
      auto tx = (*db)->begin_write();
      if (!tx) std::abort();
      {
        auto t = (*tx)->open_table(TableDefinition::bytes(name));
        if (!t) std::abort();
        for (int i = 0; i < 400; ++i)
          if (!t->insert(as_bytes("key" + std::to_string(i)), as_bytes(std::string(i % 50 * 7, 'x')))) std::abort();
      }
      if (!(*tx)->commit()) std::abort();
    }
    if (!clean) {
      // Copied while the database is still open, so the image lacks whatever the close would
      // write.
      out.unclean = st->durable;
      (*db)->page_store()->set_needs_recovery();
    }
    db->reset();
    if (clean) out.clean = st->durable;
  }
  return out;
}

void damage(std::vector<std::uint8_t>& image, DamageShape shape, std::mt19937_64& rng) {
  // Everything below reads header fields and both commit slots without checking the size, and
  // those reach up to byte 320.
  if (image.size() < 4096) return;
  // Random bytes and region geometry need no list of pages, and their checksums are left alone, so
  // the engine may notice the damage by those.
  if (shape == DamageShape::RandomBytes) return random_bytes(image, rng);
  if (shape == DamageShape::RegionGeometry) return region_geometry(image, rng);
  // Has to run before the damage, while the references between the pages can still be followed.
  auto pages = tree_pages(image);
  // Comes before the test for an empty list because it can do without pages. It seals the slot it
  // changed itself, so reseal is not called.
  if (shape == DamageShape::CommitSlot) return commit_slot(image, pages, rng);
  if (pages.empty()) return random_bytes(image, rng);
  switch (shape) {
    case DamageShape::ResealedBytes: page_bytes_damage(image, pages, rng); break;
    case DamageShape::ChildLoop: child_loop(image, pages, rng); break;
    case DamageShape::PageType: page_type(image, pages, rng); break;
    case DamageShape::KeyCount: key_count(image, pages, rng); break;
    case DamageShape::AllocatorState: allocator_state(image, pages, rng); break;
    default: break;
  }
  reseal(image);
}

std::mt19937_64 round_rng(std::uint64_t seed, std::uint64_t round) {
  // splitmix64 of the pair, so that neighbouring rounds get unrelated streams
  std::uint64_t z = seed + 0x9E3779B97F4A7C15ull * (round + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  // The same seed and round give the same stream, which lets a round be repeated from the numbers
  // printed for it.
  return std::mt19937_64(z ^ (z >> 31));
}

std::uint64_t damage_seed_from_env() {
  // An empty variable counts as unset. Text that is not a number is read as seed 0 by strtoull.
  if (const char* s = std::getenv("VESK_DAMAGE_SEED"); s != nullptr && *s != '\0') return std::strtoull(s, nullptr, 10);
  return (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
}

RoundOutcome open_and_exercise(std::vector<std::uint8_t> image, bool grow) {
  RoundOutcome out;
  Findings f(out);
  auto file = std::make_shared<std::vector<std::uint8_t>>(std::move(image));
  auto db = Database::create(std::make_unique<MemoryBackend>(file), DatabaseOptions{});
  if (!db) {
    // Errors of another kind end the round without being recorded, and opened stays false.
    if (db.error().kind() == DatabaseError::Kind::Storage)
      f.error(db.error().storage_error(), "open");
    return out;
  }
  out.opened = true;
  exercise(**db, grow, f);
  // The first database has to be closed before the second opens, as both work on the same bytes.
  db->reset();
  // The file the first use left behind: its close saved allocator state computed from damage.
  auto again = Database::create(std::make_unique<MemoryBackend>(file), DatabaseOptions{});
  if (!again) {
    if (again.error().kind() == DatabaseError::Kind::Storage)
      f.error(again.error().storage_error(), "reopen");
    return out;
  }
  out.reopened = true;
  f.second_use();
  f.recreated("a");  // the first use deleted it
  // The huge value is left out this time; growth was already tried in the first use if the caller
  // asked for it.
  exercise(**again, false, f);
  return out;
}

void report_rounds_on_fatal_signal(std::uint64_t seed, int slots) {
  g_seed = seed;
  g_slots = std::min(slots, 64);
  // The slots are cleared and the seed is set before the handlers are installed, so a signal right
  // afterwards prints no stale rounds.
  for (auto& r : g_rounds) r.store(-1);
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(sig, on_fatal_signal);
}

void set_current_round(int slot, std::int64_t round) {
  // A slot outside the array is ignored, so its round is missing from the report. A round of -1
  // marks the slot as idle.
  if (slot >= 0 && slot < 64) g_rounds[slot].store(round, std::memory_order_relaxed);
}

}  // namespace torvi::vesk::testing
