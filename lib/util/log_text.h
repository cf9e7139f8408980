// Text from outside (addresses, names, paths a caller sent) as it may appear in a log line: never
// raw, so that no caller can start a line of its own, move the cursor of an operator's terminal or
// pass off its text as one of the daemon's fields.
#pragma once

#include <string>
#include <string_view>

namespace torvi::util {

// `"..."` with backslash and double quote escaped, control characters, DEL and bytes that are not
// UTF-8 written as escapes (\n, \r, \t, \u{1b}, \x80 ...).
std::string log_quoted(std::string_view text);

// The same escapes without the quotation marks and with the quote itself left as is: what a
// whole log message becomes before it is written.
std::string log_escaped(std::string_view text);

}  // namespace torvi::util

namespace torvi {
using util::log_quoted;
}
