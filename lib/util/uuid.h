#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace torvi::util {

// A fresh version-4 UUID, 36 characters, lower-case and hyphenated, from the operating system's
// entropy source. When that source fails the process stops: ids must never repeat.
std::string uuid_v4();

// The same, its bytes taken from a store of this thread that the entropy source refills for many
// ids at once: for ids made on a hot path (file events), where a system call per id would cost
// more than the id. A forked child draws fresh bytes before its first id, so no id repeats across
// the fork.
std::string uuid_v4_batched();

// The UUID text of 16 random bytes, with the version and variant bits set.
std::string uuid_v4_from_bytes(std::array<std::uint8_t, 16> bytes);

}  // namespace torvi::util
