// The loggers of the zone consensus node and of the zone transport, found by target name in
// spdlog's registry (the daemon's logging set-up publishes them), else the default logger.
#pragma once

#include <memory>

#include <spdlog/logger.h>

namespace torvi::raft {

std::shared_ptr<spdlog::logger> node_log();
std::shared_ptr<spdlog::logger> transport_log();

}  // namespace torvi::raft
