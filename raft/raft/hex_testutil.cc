/*
 * Converts between raw bytes and hex text for tests, reading loosely and writing lowercase pairs
 * separated by blanks.
 */
#include "raft/raft/hex_testutil.h"

namespace torvi::raft::testing {

std::string unhex(std::string_view h) {
  std::string out;
  // Holds the pending high digit, or -1; a last unpaired digit is dropped.
  int hi = -1;
  for (char c : h) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

std::string tohex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Unsigned, so bytes from 0x80 up cannot give a negative index.
  for (unsigned char c : b) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

}  // namespace torvi::raft::testing
