/*
 * Looks a logger up by name on every call, caching nothing, so later registrations take effect.
 */
#include "raft/raft/log_target.h"

#include <spdlog/spdlog.h>

namespace torvi::raft {
namespace {

std::shared_ptr<spdlog::logger> find(const char* target) {
  // spdlog::get returns null for an unregistered name.
  if (auto lg = spdlog::get(target)) return lg;
  return spdlog::default_logger();
}

}  // namespace

std::shared_ptr<spdlog::logger> node_log() { return find("torvi_raft::raft::node"); }
std::shared_ptr<spdlog::logger> transport_log() { return find("torvi_raft::transport"); }

}  // namespace torvi::raft
