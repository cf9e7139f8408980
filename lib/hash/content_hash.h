// The content hash names stored content (its content id and etag): BLAKE3 of all bytes, unkeyed,
// 32 bytes, as 64 lower-case hexadecimal characters.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace torvi::hash {

inline constexpr std::size_t kContentHashLen = 64;

std::string hash_content(std::span<const std::uint8_t> data);
std::string hash_content(std::string_view data);

}  // namespace torvi::hash
