#include "lib/util/uuid.h"

#include <cstdio>
#include <cstdlib>

#include "lib/platform/platform.h"

namespace torvi::util {

std::string uuid_v4_from_bytes(std::array<std::uint8_t, 16> b) {
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

std::string uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  if (auto r = platform::fill_random(bytes); !r) {
    std::fprintf(stderr, "could not retrieve random bytes for uuid: %s\n",
                 r.error().message().c_str());
    std::abort();
  }
  return uuid_v4_from_bytes(bytes);
}

}  // namespace torvi::util
