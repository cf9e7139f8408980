/*
 * Pins down the stored header format, the packed page number, the choice of recovery slot and the
 * arithmetic of file layouts. Most header tests serialise a sample, alter chosen bytes and parse
 * again, to tell apart bytes that are ignored, bytes that mark a slot as damaged and bytes that
 * fail the parse. The recovery test skips the bytes and sets damage flags and transaction ids
 * directly.
 */
#include "vesk/tree_store/page_store/header.h"

#include <gtest/gtest.h>

namespace torvi::vesk {
namespace {

// Slot 0 is the primary and has only a data root, slot 1 only a system root. The values differ
// throughout, so mixed-up fields or slots break the equality checks.
FileHeader sample() {
  FileHeader h = FileHeader::new_for(FileLayout::for_usable_bytes(257 * 4096, 1u << 20, 0, 4096));
  h.slots[0].data_root = BtreeHeader{PageNumber{1, 7, 2}, Checksum{11, 22}, 33};
  h.slots[0].transaction_id = 5;
  h.slots[1].system_root = BtreeHeader{PageNumber{0, 3, 0}, Checksum{44, 55}, 66};
  h.slots[1].transaction_id = 6;
  return h;
}

TEST(FileHeader, RoundTripAndFreshForm) {
  FileHeader h = sample();
  auto bytes = h.to_bytes(true);
  auto parsed = FileHeader::from_bytes(bytes.data());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first, h);
  EXPECT_FALSE(parsed->second.invalid_magic_number);
  EXPECT_FALSE(parsed->second.primary_slot_damaged);

  FileHeader fresh = FileHeader::new_for(FileLayout::for_usable_bytes(257 * 4096, 1u << 20, 0, 4096));
  auto fb = fresh.to_bytes(true);
  // Only the two-phase bit is set in a fresh header: primary index 0, no recovery required.
  EXPECT_EQ(fb[9], 0x04);
  EXPECT_EQ(fb[64], 3);
  EXPECT_EQ(fb[65], 0);
  EXPECT_EQ(fb[192], 3);
  // 257 usable pages plus one more page in front of the regions.
  EXPECT_EQ(fresh.layout().len(), 258u * 4096);
  auto no_magic = fresh.to_bytes(false);
  for (std::size_t i = 0; i < DB_HEADER_SIZE; ++i)
    if (i >= 9) {
      EXPECT_EQ(no_magic[i], fb[i]) << i;
    }
  // Leaving out the magic is reported as damage, yet the parse itself succeeds.
  EXPECT_TRUE(FileHeader::from_bytes(no_magic.data())->second.invalid_magic_number);
}

TEST(FileHeader, IgnoredAndChecksummedBytes) {
  auto base = sample().to_bytes(true);
  // Reserved header bytes and flag bits 3..7 carry no meaning.
  for (std::size_t off : {10u, 11u, 32u, 40u, 63u}) {
    auto b = base;
    b[off] ^= 0xFF;
    auto p = FileHeader::from_bytes(b.data());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->first, sample()) << off;
  }
  auto flags = base;
  flags[9] |= 0xF8;
  // Serialising again drops the five extra bits, which gives back the original bytes.
  EXPECT_EQ(FileHeader::from_bytes(flags.data())->first.to_bytes(true), base);
  // Any byte of a slot from 1 to 127 damages it; byte 0 fails the whole parse.
  for (std::size_t off : {1u, 5u, 100u, 110u, 127u}) {
    auto b = base;
    // 192 is where slot 1 starts, the secondary here. Offset 127 lies in the stored checksum
    // itself, so damage there is noticed as well.
    b[192 + off] ^= 0x01;
    auto p = FileHeader::from_bytes(b.data());
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->second.secondary_slot_damaged) << off;
    EXPECT_FALSE(p->second.primary_slot_damaged);
  }
  auto v0 = base;
  // A zeroed slot has version 0, which is neither current nor upgradable, so it counts as
  // corruption.
  std::fill(v0.begin() + 192, v0.begin() + 320, 0);
  auto r = FileHeader::from_bytes(v0.data());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "DB corrupted: Expected file format version <= 3, found 0");
  auto v2 = base;
  // The slot's checksum is now wrong too, but the version check comes first and yields the upgrade
  // error.
  v2[64] = 2;
  EXPECT_EQ(FileHeader::from_bytes(v2.data()).error().kind(), DatabaseError::Kind::UpgradeRequired);
}

TEST(PageNumber, PackedForm) {
  PageNumber p{5, 0xFFFFF, 3};
  // The extra bits, 40 to 58, must not leak into any unpacked field.
  PageNumber back = PageNumber::unpack(p.pack() | (0x7FFFFull << 40));
  EXPECT_EQ(back.region, 5u);
  EXPECT_EQ(back.order, 3);
  EXPECT_EQ(back.index, 0x1FFFFu);  // index bits 17..19 dropped for order 3
  // Order 2 pages span 4 * 4096 = 16384 bytes, so index 3 lies 49152 bytes into region 1, which
  // starts one page plus 2^32 bytes into the file.
  EXPECT_EQ((PageNumber{1, 3, 2}.address(4096, 4096ull << 20, 0)), 4096u + 4294967296u + 3u * 16384u);
  EXPECT_EQ((PageNumber{2, 7, 0}.to_string()), "r2.7/0");
}

// Each row gives the commit mode, the damage and which slot is newer, then the expected outcome.
// The second and last rows show that a damaged secondary is passed over even with a higher
// transaction id.
TEST(FileHeader, RecoverySlotChoice) {
  struct Case {
    bool two_phase, primary_damaged, secondary_damaged, secondary_newer;
    std::optional<bool> kept;  // nullopt: error
    const char* error;
  };
  const std::vector<Case> cases = {
      {true, true, false, false, std::nullopt, "DB corrupted: Primary is corrupted despite 2-phase commit"},
      {true, false, true, true, true, ""},
      {true, false, false, true, true, ""},
      {false, true, true, false, std::nullopt, "DB corrupted: Both commit slots are corrupted"},
      {false, true, false, false, false, ""},
      {false, false, false, true, false, ""},
      {false, false, false, false, true, ""},
      {false, false, true, true, true, ""},
  };
  for (const auto& c : cases) {
    FileHeader h = sample();
    h.two_phase = c.two_phase;
    h.primary().transaction_id = 10;
    // Ids on either side of the primary's 10 make the secondary newer or older.
    h.secondary().transaction_id = c.secondary_newer ? 11 : 9;
    HeaderDamage d{false, c.primary_damaged, c.secondary_damaged};
    std::uint8_t before = h.primary_index;
    auto r = h.choose_recovery_slot(d);
    if (!c.kept) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
      EXPECT_EQ(h.primary_index, before);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.kept);
      // The index must change exactly when the result says that the primary was not kept.
      EXPECT_EQ(h.primary_index != before, !*c.kept);
    }
  }
}

TEST(FileLayout, Geometry) {
  const std::uint32_t ps = 4096, cap = 1024;
  // Usable bytes for exactly one region give a full-sized trailing region and no full ones,
  // whereas the same length read back from a file gives one full region. Both describe equally
  // long files.
  auto one = FileLayout::for_usable_bytes(std::uint64_t{cap} * ps, cap, 0, ps);
  EXPECT_EQ(one.full_region_count, 0u);
  EXPECT_EQ(one.trailing->num_pages, cap);
  auto back = FileLayout::from_file_length(one.len(), 0, cap, ps);
  EXPECT_EQ(back.full_region_count, 1u);
  EXPECT_FALSE(back.trailing);
  EXPECT_EQ(back.len(), one.len());
  // One byte beyond three regions rounds up to a whole trailing page.
  auto plus = FileLayout::for_usable_bytes(3ull * cap * ps + 1, cap, 0, ps);
  EXPECT_EQ(plus.full_region_count, 3u);
  EXPECT_EQ(plus.trailing->num_pages, 1u);
  EXPECT_EQ(FileLayout::from_file_length(ps + std::uint64_t{cap} * ps + ps, 0, cap, ps).trailing->num_pages, 1u);
  // File lengths round down instead: one byte short of a page leaves no trailing region.
  EXPECT_FALSE(FileLayout::from_file_length(ps + std::uint64_t{cap} * ps + ps - 1, 0, cap, ps).trailing);
  auto full = FileLayout::from_file_length(ps + 2ull * cap * ps, 0, cap, ps);
  // Taking all 1024 pages from the last of two full regions removes that region.
  full.shrink_last_region(cap);
  EXPECT_EQ(full.num_regions(), 1u);
  // Growth of a new file's trailing region doubles it.
  auto fresh = FileLayout::for_usable_bytes(257ull * ps, 1u << 20, 0, ps);
  // 257 pages become 2 * 257 = 514, well below the limit of 2^20 pages.
  EXPECT_EQ(fresh.growth_target(0).trailing->num_pages, 514u);
}

}  // namespace
}  // namespace torvi::vesk
