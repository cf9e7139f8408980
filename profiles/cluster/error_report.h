// The error value of the command line's handlers and the report the entry prints for it.
#pragma once

#include <string>
#include <vector>

namespace torvi::profile::cluster {

struct CliError {
  std::string message;
  std::vector<std::string> causes;  // outermost first

  std::string to_string() const { return message; }
};

// "Error: <message>", then, when there are causes, a blank line, "Caused by:" and one indented line
// per cause (numbered from 0 when there is more than one). Ends with a newline.
std::string render_error_report(const CliError& e);

}  // namespace torvi::profile::cluster
