// What a daemon's boot creates in the places it is given, noted before it starts. A boot that
// fails takes back what it created (a fresh data directory whole, else the lock and store files
// it added), so a failed boot leaves no half-made node behind that the next start or a command
// would take for a node.
#pragma once

#include <filesystem>
#include <vector>

namespace torvi::profile::cluster {

class BootLeftovers {
 public:
  // Notes which of `paths` exist now. Nothing is taken back until armed.
  explicit BootLeftovers(std::vector<std::filesystem::path> paths);
  BootLeftovers(const BootLeftovers&) = delete;
  BootLeftovers& operator=(const BootLeftovers&) = delete;
  // Takes back, unless disarmed, every noted path that did not exist (with all below it).
  ~BootLeftovers();

  // Armed only once the boot holds the data directory: a boot refused because another daemon
  // holds it must not remove what that daemon made meanwhile.
  void arm() { armed_ = true; }
  // The boot got through: what it made is the node's.
  void disarm() { armed_ = false; }

 private:
  std::vector<std::filesystem::path> absent_;
  bool armed_ = false;
};

}  // namespace torvi::profile::cluster
