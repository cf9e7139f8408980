#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace torvi::crypto {

// Lower-case hexadecimal, two digits per byte, in byte order.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace torvi::crypto
