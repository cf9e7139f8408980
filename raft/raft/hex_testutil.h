// Byte strings written as hex in tests ("0a 01 7a"; blanks and other non-hex characters skipped).
#pragma once

#include <string>
#include <string_view>

namespace torvi::raft::testing {

std::string unhex(std::string_view hex);
std::string tohex(std::string_view bytes);

}  // namespace torvi::raft::testing
