/*
 * Divides a file into regions by plain arithmetic on values; no file is touched here. The
 * for_usable_bytes function counts data pages alone, while from_file_length and len also count the
 * file header page and the region headers. Both growth functions turn the current layout into data
 * bytes and pass them to for_usable_bytes, so a grown layout follows the same rounding as a new
 * one.
 */
#include "vesk/tree_store/page_store/layout.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>

namespace torvi::vesk {

namespace {
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }
}  // namespace

FileLayout FileLayout::for_usable_bytes(std::uint64_t desired, std::uint32_t page_capacity,
                                        std::uint32_t region_header_pages, std::uint32_t page_size) {
  // With a zero capacity, a nonzero desired size would reach the division below with a zero
  // divisor.
  if (page_capacity == 0) std::abort();
  FileLayout l;
  l.full_region = {page_capacity, region_header_pages, page_size};
  std::uint64_t capacity = static_cast<std::uint64_t>(page_capacity) * page_size;
  if (desired <= capacity) {
    l.full_region_count = 0;
    l.trailing = RegionLayout{static_cast<std::uint32_t>(ceil_div(desired, page_size)), region_header_pages,
                              page_size};
    // A request for 0 bytes rounds to 0 pages, but a region must have at least one.
    if (l.trailing->num_pages == 0) l.trailing->num_pages = 1;
    return l;
  }
  l.full_region_count = static_cast<std::uint32_t>(desired / capacity);
  // With 100 pages of 4096 bytes, 1000000 bytes give 2 full regions and 180800 left over, which
  // rounds up to 45 trailing pages.
  std::uint64_t rem = desired % capacity;
  if (rem != 0)
    l.trailing = RegionLayout{static_cast<std::uint32_t>(ceil_div(rem, page_size)), region_header_pages, page_size};
  return l;
}

FileLayout FileLayout::from_file_length(std::uint64_t file_length, std::uint32_t region_header_pages,
                                        std::uint32_t region_max_data_pages, std::uint32_t page_size) {
  FileLayout l;
  l.full_region = {region_max_data_pages, region_header_pages, page_size};
  std::uint64_t region_bytes = l.full_region.len();
  // The first page is the file header. A file_length below page_size would wrap around here.
  std::uint64_t body = file_length - page_size;
  l.full_region_count = static_cast<std::uint32_t>(body / region_bytes);
  std::uint64_t rem = body % region_bytes;
  // A tail too short for the region headers and one data page stays outside the layout.
  std::uint64_t min_rem = (static_cast<std::uint64_t>(region_header_pages) + 1) * page_size;
  if (rem >= min_rem) {
    auto pages = static_cast<std::uint32_t>((rem - static_cast<std::uint64_t>(region_header_pages) * page_size) /
                                            page_size);
    l.trailing = RegionLayout{pages, region_header_pages, page_size};
  }
  return l;
}

std::uint64_t FileLayout::len() const {
  std::uint32_t n = num_regions();
  if (n == 0) return full_region.page_size;
  std::uint64_t last = trailing ? trailing->len() : full_region.len();
  return full_region.page_size + static_cast<std::uint64_t>(n - 1) * full_region.len() + last;
}

void FileLayout::shrink_last_region(std::uint32_t pages) {
  if (trailing) {
    if (pages > trailing->num_pages) std::abort();
    trailing->num_pages -= pages;
    if (trailing->num_pages == 0) trailing.reset();
    return;
  }
  if (full_region_count == 0 || pages > full_region.num_pages) std::abort();
  // The last full region turns into the trailing one: 3 regions of 100 pages cut by 30 leave 2
  // full and 70 trailing.
  full_region_count -= 1;
  std::uint32_t left = full_region.num_pages - pages;
  if (left != 0) trailing = RegionLayout{left, full_region.header_pages, full_region.page_size};
}

FileLayout FileLayout::growth_target(std::uint8_t order) const {
  const std::uint64_t page_size = full_region.page_size;
  const std::uint64_t page_bytes = page_size << order;
  const std::uint64_t d = full_region_count;
  const std::uint64_t v = trailing ? trailing->num_pages : 0;
  const std::uint64_t m = full_region.num_pages;
  std::uint64_t wanted;
  if (d > 0) {
    // A trailing region with room for at most two blocks gains too little by filling up, so one
    // more region is added.
    if (v > 0 && 2 * page_bytes >= (m - v) * page_size)
      wanted = (d + 2) * m * page_size;
    else
      wanted = (d + 1) * m * page_size;
  } else {
    // Ten pages and order 4 give max(20, 10 + 32) = 42 pages.
    wanted = std::max(2 * v * page_size, v * page_size + 2 * page_bytes);
  }
  return for_usable_bytes(wanted, full_region.num_pages, full_region.header_pages, full_region.page_size);
}

FileLayout FileLayout::grown_by(std::uint32_t pages) const {
  const std::uint64_t data_pages = static_cast<std::uint64_t>(full_region_count) * full_region.num_pages +
                                   (trailing ? trailing->num_pages : 0) + pages;
  return for_usable_bytes(data_pages * full_region.page_size, full_region.num_pages, full_region.header_pages,
                          full_region.page_size);
}

}  // namespace torvi::vesk
