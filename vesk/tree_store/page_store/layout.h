// Region geometry of a database file: the header page, then full regions, then at most one
// smaller trailing region. Every region is addressed with the full region size.
#pragma once

#include <cstdint>
#include <optional>

namespace torvi::vesk {

struct RegionLayout {
  std::uint32_t num_pages = 0;     // data pages, never 0
  std::uint32_t header_pages = 0;  // pages before the data pages
  std::uint32_t page_size = 0;

  std::uint64_t len() const {
    return (static_cast<std::uint64_t>(num_pages) + header_pages) * page_size;
  }
  friend bool operator==(const RegionLayout&, const RegionLayout&) = default;
};

struct FileLayout {
  RegionLayout full_region;
  std::uint32_t full_region_count = 0;
  std::optional<RegionLayout> trailing;

  // The smallest layout with at least `desired_usable_bytes` of data pages.
  static FileLayout for_usable_bytes(std::uint64_t desired_usable_bytes, std::uint32_t page_capacity,
                                     std::uint32_t region_header_pages, std::uint32_t page_size);
  // The layout that fits in `file_length` bytes (which must be at least one page).
  static FileLayout from_file_length(std::uint64_t file_length, std::uint32_t region_header_pages,
                                     std::uint32_t region_max_data_pages, std::uint32_t page_size);

  std::uint32_t num_regions() const { return full_region_count + (trailing ? 1 : 0); }
  std::uint64_t region_offset(std::uint32_t region) const {
    return full_region.page_size + static_cast<std::uint64_t>(region) * full_region.len();
  }
  RegionLayout region_layout(std::uint32_t region) const {
    return region < full_region_count ? full_region : *trailing;
  }
  std::uint64_t len() const;
  void shrink_last_region(std::uint32_t pages);
  // The layout the file grows to when no region has a free block of `order`.
  FileLayout growth_target(std::uint8_t order) const;
  // The smallest layout with `pages` more data pages than this one.
  FileLayout grown_by(std::uint32_t pages) const;

  friend bool operator==(const FileLayout&, const FileLayout&) = default;
};

}  // namespace torvi::vesk
