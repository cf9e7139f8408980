#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace torvi::util {

// A fresh version-4 UUID, 36 characters, lower-case and hyphenated, from the operating system's
// entropy source. When that source fails the process stops: ids must never repeat.
std::string uuid_v4();

// The UUID text of 16 random bytes, with the version and variant bits set.
std::string uuid_v4_from_bytes(std::array<std::uint8_t, 16> bytes);

}  // namespace torvi::util
