/*
 * Each overload runs the matching one-shot blake3 overload, then turns the 32 digest bytes into
 * hex.
 */
#include "lib/hash/content_hash.h"

#include "lib/crypto/hex.h"
#include "lib/hash/blake3.h"

namespace torvi::hash {

std::string hash_content(std::span<const std::uint8_t> data) {
  return crypto::to_hex(blake3(data));
}

std::string hash_content(std::string_view data) { return crypto::to_hex(blake3(data)); }

}  // namespace torvi::hash
