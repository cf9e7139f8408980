/*
 * Converts the database header between its 320-byte stored form and FileHeader, and decides which
 * commit slot to use after an unclean shutdown. Parsing reads the flags and geometry from the
 * first 64 bytes, then both 128-byte slots, and returns the damage it found beside the values
 * instead of failing on it. That damage record is what choose_recovery_slot needs, so it must come
 * from the same parse and be used before the primary changes. Serialising writes the slots by
 * position, with the primary index in the flags telling their roles.
 */
#include "vesk/tree_store/page_store/header.h"

#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

namespace torvi::vesk {

namespace {
// Any nonzero presence byte counts as present; for an absent root the 32 bytes are not looked at.
std::optional<BtreeHeader> read_root(const std::uint8_t* in, std::uint8_t present) {
  if (present == 0) return std::nullopt;
  return BtreeHeader::from_bytes(in);
}
}  // namespace

// The version is judged before the checksum, because the layout of the rest depends on it. A slot
// with a bad checksum is still returned with its fields filled in, so callers must test the flag
// before using them.
std::expected<std::pair<CommitSlot, bool>, DatabaseError> CommitSlot::from_bytes(const std::uint8_t* in) {
  std::uint8_t version = in[0];
  if (version == 1 || version == 2) return std::unexpected(DatabaseError::upgrade_required(version));
  if (version != FILE_FORMAT_VERSION)
    return std::unexpected(DatabaseError::storage(StorageError::corrupted(
        fmt::format("Expected file format version <= {}, found {}", FILE_FORMAT_VERSION, version))));
  // The checksum covers bytes 0 to 111, including the transaction id at 104, and is itself stored
  // in the last 16 bytes.
  Checksum computed = xxh3_checksum(Bytes(in, 112));
  bool damaged = computed != load_checksum(in + 112);
  CommitSlot s;
  s.version = version;
  s.data_root = read_root(in + 8, in[1]);
  s.system_root = read_root(in + 40, in[2]);
  s.transaction_id = load_u64(in + 104);
  return std::pair{s, damaged};
}

void CommitSlot::to_bytes(std::uint8_t* out) const {
  if (version != FILE_FORMAT_VERSION) std::abort();
  // Clearing first gives unused bytes and absent roots a fixed value, so equal slots give equal
  // bytes and equal checksums.
  std::memset(out, 0, kSize);
  out[0] = version;
  out[1] = data_root ? 1 : 0;
  out[2] = system_root ? 1 : 0;
  if (data_root) data_root->to_bytes(out + 8);
  if (system_root) system_root->to_bytes(out + 40);
  store_u64(out + 104, transaction_id);
  // Must stay last: it hashes everything stored above.
  store_checksum(out + 112, xxh3_checksum(Bytes(out, 112)));
}

FileHeader FileHeader::new_for(const FileLayout& layout) {
  FileHeader h;
  h.page_size = layout.full_region.page_size;
  h.region_header_pages = layout.full_region.header_pages;
  h.region_max_data_pages = layout.full_region.num_pages;
  // The three geometry fields have to be filled in before this call, since set_layout aborts when
  // they differ from the layout.
  h.set_layout(layout);
  return h;
}

// A wrong magic number or a bad slot checksum is only recorded, while an unsupported version in
// either slot, even the secondary, fails the whole parse.
std::expected<std::pair<FileHeader, HeaderDamage>, DatabaseError> FileHeader::from_bytes(const std::uint8_t* in) {
  HeaderDamage damage;
  damage.invalid_magic_number = std::memcmp(in, FILE_MAGIC.data(), FILE_MAGIC.size()) != 0;
  FileHeader h;
  std::uint8_t flags = in[9];
  h.primary_index = flags & 1;
  h.recovery_required = (flags & 2) != 0;
  h.two_phase = (flags & 4) != 0;
  h.page_size = load_u32(in + 12);
  h.region_header_pages = load_u32(in + 16);
  h.region_max_data_pages = load_u32(in + 20);
  h.full_region_count = load_u32(in + 24);
  h.trailing_region_pages = load_u32(in + 28);
  bool damaged[2];
  for (int i = 0; i < 2; ++i) {
    auto slot = CommitSlot::from_bytes(in + 64 + 128 * i);
    if (!slot) return std::unexpected(slot.error());
    h.slots[i] = slot->first;
    damaged[i] = slot->second;
  }
  // Turns damage by position into damage by role: with primary index 1, damaged[1] describes the
  // primary and damaged[0] the secondary.
  damage.primary_slot_damaged = damaged[h.primary_index];
  damage.secondary_slot_damaged = damaged[h.primary_index ^ 1];
  return std::pair{h, damage};
}

// Without the magic the first nine bytes stay zero, and from_bytes then reports an invalid magic
// number. The rest of the output is the same either way.
std::array<std::uint8_t, DB_HEADER_SIZE> FileHeader::to_bytes(bool include_magic) const {
  std::array<std::uint8_t, DB_HEADER_SIZE> out{};
  if (include_magic) std::memcpy(out.data(), FILE_MAGIC.data(), FILE_MAGIC.size());
  out[9] = static_cast<std::uint8_t>(primary_index | (recovery_required ? 2 : 0) | (two_phase ? 4 : 0));
  store_u32(out.data() + 12, page_size);
  store_u32(out.data() + 16, region_header_pages);
  store_u32(out.data() + 20, region_max_data_pages);
  store_u32(out.data() + 24, full_region_count);
  store_u32(out.data() + 28, trailing_region_pages);
  slots[0].to_bytes(out.data() + 64);
  slots[1].to_bytes(out.data() + 192);
  return out;
}

// Under two-phase commit the primary is kept or the call fails; a newer secondary is ignored.
// Otherwise an intact secondary wins if the primary is damaged or older: with ids 10 and 11 the
// secondary becomes primary and the result is false, while equal ids keep the primary. Errors
// leave primary_index unchanged.
std::expected<bool, StorageError> FileHeader::choose_recovery_slot(const HeaderDamage& damage) {
  if (two_phase) {
    if (damage.primary_slot_damaged)
      return std::unexpected(StorageError::corrupted("Primary is corrupted despite 2-phase commit"));
    return true;
  }
  if (damage.primary_slot_damaged) {
    if (damage.secondary_slot_damaged)
      return std::unexpected(StorageError::corrupted("Both commit slots are corrupted"));
    switch_primary();
    return false;
  }
  if (!damage.secondary_slot_damaged && secondary().transaction_id > primary().transaction_id) {
    switch_primary();
    return false;
  }
  return true;
}

FileLayout FileHeader::layout() const {
  FileLayout l;
  l.full_region = {region_max_data_pages, region_header_pages, page_size};
  l.full_region_count = full_region_count;
  if (trailing_region_pages != 0) l.trailing = RegionLayout{trailing_region_pages, region_header_pages, page_size};
  return l;
}

void FileHeader::set_layout(const FileLayout& layout) {
  // Region geometry is fixed once set; only the number of full regions and the trailing size may
  // change.
  if (layout.full_region != RegionLayout{region_max_data_pages, region_header_pages, page_size}) std::abort();
  full_region_count = layout.full_region_count;
  trailing_region_pages = layout.trailing ? layout.trailing->num_pages : 0;
}

}  // namespace torvi::vesk
