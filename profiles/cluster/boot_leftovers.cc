/*
 * Remembers which paths were missing at construction and, if still armed, removes them in the
 * destructor, ignoring errors.
 */
#include "profiles/cluster/boot_leftovers.h"

#include <system_error>

namespace torvi::profile::cluster {

BootLeftovers::BootLeftovers(std::vector<std::filesystem::path> paths) {
  for (auto& p : paths) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present.
    if (!std::filesystem::exists(std::filesystem::symlink_status(p, ec))) absent_.push_back(std::move(p));
  }
}

BootLeftovers::~BootLeftovers() {
  if (!armed_) return;
  for (const auto& p : absent_) {
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
  }
}

}  // namespace torvi::profile::cluster
