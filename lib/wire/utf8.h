#pragma once

#include <string>
#include <string_view>

namespace torvi::wire {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, putting U+FFFD in place of each maximal invalid sequence.
std::string to_lossy_utf8(std::string_view bytes);

}  // namespace torvi::wire
