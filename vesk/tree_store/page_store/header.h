// The 320-byte file header with its two checksummed commit slots.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include "vesk/error.h"
#include "vesk/tree_store/page_store/base.h"
#include "vesk/tree_store/page_store/layout.h"

namespace torvi::vesk {

// 64 bytes of flags and geometry, then two 128-byte slots: 64 + 2 * 128 = 320.
inline constexpr std::size_t DB_HEADER_SIZE = 320;
// Fills bytes 0 to 8, directly before the flags byte at 9.
inline constexpr std::array<std::uint8_t, 9> FILE_MAGIC = {'v', 'e', 's', 'k', 0x1A, 0x0A, 0xA9, 0x0D, 0x0A};
// Slots with version 1 or 2 are reported as needing an upgrade; other mismatches count as
// corruption.
inline constexpr std::uint8_t FILE_FORMAT_VERSION = 3;

// One commit's roots and transaction id. An empty root is stored as a zero presence byte, which
// differs from a root whose fields are zero.
struct CommitSlot {
  std::uint8_t version = FILE_FORMAT_VERSION;
  std::optional<BtreeHeader> data_root;
  std::optional<BtreeHeader> system_root;
  TransactionId transaction_id = 0;

  static constexpr std::size_t kSize = 128;
  // The slot and whether its checksum did not match ("damaged").
  static std::expected<std::pair<CommitSlot, bool>, DatabaseError> from_bytes(const std::uint8_t* in);
  void to_bytes(std::uint8_t* out) const;
  friend bool operator==(const CommitSlot&, const CommitSlot&) = default;
};

// Slot damage is given by role, not position, so it no longer matches the header after
// switch_primary.
struct HeaderDamage {
  bool invalid_magic_number = false;
  bool primary_slot_damaged = false;
  bool secondary_slot_damaged = false;
};

struct FileHeader {
  // Must be 0 or 1: it indexes slots and is also ORed into the flags byte, where a larger value
  // would set other flags.
  std::uint8_t primary_index = 0;
  bool recovery_required = false;
  // Decides whether choose_recovery_slot may fall back to the secondary.
  bool two_phase = true;
  std::uint32_t page_size = 0;
  std::uint32_t region_header_pages = 0;
  std::uint32_t region_max_data_pages = 0;
  std::uint32_t full_region_count = 0;
  // Zero means that there is no trailing region.
  std::uint32_t trailing_region_pages = 0;
  std::array<CommitSlot, 2> slots;

  static FileHeader new_for(const FileLayout& layout);
  static std::expected<std::pair<FileHeader, HeaderDamage>, DatabaseError> from_bytes(const std::uint8_t* in);
  std::array<std::uint8_t, DB_HEADER_SIZE> to_bytes(bool include_magic) const;

  CommitSlot& primary() { return slots[primary_index]; }
  const CommitSlot& primary() const { return slots[primary_index]; }
  CommitSlot& secondary() { return slots[primary_index ^ 1]; }
  const CommitSlot& secondary() const { return slots[primary_index ^ 1]; }
  // Changes memory only, and takes effect in the file once the result of to_bytes is written.
  // References obtained earlier from primary() still point to the same slot, which is now the
  // secondary.
  void switch_primary() { primary_index ^= 1; }

  // Which slot to trust after an unclean shutdown; true when the primary was kept.
  std::expected<bool, StorageError> choose_recovery_slot(const HeaderDamage& damage);

  FileLayout layout() const;
  void set_layout(const FileLayout& layout);
  friend bool operator==(const FileHeader&, const FileHeader&) = default;
};

}  // namespace torvi::vesk
