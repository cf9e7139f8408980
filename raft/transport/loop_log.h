// The logger of a zone's transport loop and of the network tasks it starts, found by its target
// name in spdlog's registry (the daemon's logging set-up publishes it), else the default logger.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace torvi::raft {

inline constexpr std::string_view kTransportLoopTarget = "torvi_raft::transport::transport_loop";

std::shared_ptr<spdlog::logger> transport_loop_log();

}  // namespace torvi::raft
