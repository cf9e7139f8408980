/*
 * Computes SHA-256 digests of byte spans or text, aborting the process when OpenSSL fails.
 */
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace torvi::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);

}  // namespace torvi::crypto
