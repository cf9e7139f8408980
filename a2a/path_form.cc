/*
 * Reduces a path to one spelling in a single pass from left to right, so that prefix and suffix
 * tests on it can be plain text comparisons.
 */
#include "a2a/path_form.h"

namespace torvi::a2a {

std::string canonical_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] != '/') {
      out += path[i++];
      continue;
    }
    // One "/" for any run of separators and "." segments.
    std::size_t j = i;
    for (;;) {
      while (j < path.size() && path[j] == '/') ++j;
      // A "." is dropped only when it fills its whole segment, so "/.b" and "/..c" stay intact.
      if (j < path.size() && path[j] == '.' && (j + 1 == path.size() || path[j + 1] == '/')) {
        ++j;
        continue;
      }
      break;
    }
    out += '/';
    i = j;
  }
  return out;
}

bool is_mailbox_path(std::string_view path) {
  return path.size() >= 13 && path.ends_with("/chat-with-me");
}

}  // namespace torvi::a2a
