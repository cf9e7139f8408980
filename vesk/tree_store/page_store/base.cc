/*
 * Hashes data with XXH3, low half first in the result, and formats page numbers as readable text.
 */
#include "vesk/tree_store/page_store/base.h"

#include <xxhash.h>

#include <fmt/format.h>

namespace torvi::vesk {

Checksum xxh3_checksum(Bytes data) {
  XXH128_hash_t h = XXH3_128bits(data.data(), data.size());
  return {h.low64, h.high64};
}

std::string PageNumber::to_string() const { return fmt::format("r{}.{}/{}", region, index, order); }

}  // namespace torvi::vesk
