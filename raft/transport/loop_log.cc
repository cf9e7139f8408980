/*
 * Finds the transport loop's logger afresh on each call, falling back to spdlog's default.
 */
#include "raft/transport/loop_log.h"

#include <string>

#include <spdlog/spdlog.h>

namespace torvi::raft {

std::shared_ptr<spdlog::logger> transport_loop_log() {
  static const std::string name(kTransportLoopTarget);
  if (auto lg = spdlog::get(name)) return lg;
  return spdlog::default_logger();
}

}  // namespace torvi::raft
