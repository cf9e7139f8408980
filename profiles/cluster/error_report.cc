/*
 * Appends the message and then the causes to one string; a lone cause gets no index, while two get
 * "0: " and "1: ".
 */
#include "profiles/cluster/error_report.h"

namespace torvi::profile::cluster {

std::string render_error_report(const CliError& e) {
  std::string out = "Error: " + e.message + "\n";
  if (e.causes.empty()) return out;
  out += "\nCaused by:\n";
  for (size_t i = 0; i < e.causes.size(); ++i) {
    out += "    ";
    if (e.causes.size() > 1) out += std::to_string(i) + ": ";
    out += e.causes[i] + "\n";
  }
  return out;
}

}  // namespace torvi::profile::cluster
