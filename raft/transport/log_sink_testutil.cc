/*
 * Routes the chosen spdlog loggers into one in-memory ring that tests can search.
 */
#include "raft/transport/log_sink_testutil.h"

#include <spdlog/spdlog.h>

#include "raft/transport/loop_log.h"

namespace torvi::raft::testing {

LogSink::LogSink() : LogSink({std::string(kTransportLoopTarget), "torvi_raft::raft::node"}) {}

// The ring keeps the latest 20000 messages, so older ones are lost.
LogSink::LogSink(std::vector<std::string> targets)
    : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(20000)), targets_(std::move(targets)) {
  sink_->set_pattern("%l %v");
  for (const auto& t : targets_) {
    // Dropped first because register_logger throws when the name is already taken.
    spdlog::drop(t);
    auto lg = std::make_shared<spdlog::logger>(t, sink_);
    lg->set_level(spdlog::level::trace);
    spdlog::register_logger(lg);
  }
}

LogSink::~LogSink() {
  for (const auto& t : targets_) spdlog::drop(t);
}

std::vector<std::string> LogSink::lines() const { return sink_->last_formatted(); }

int LogSink::count(std::string_view needle) const {
  int n = 0;
  // Counts matching lines, not occurrences within a line.
  for (const auto& l : lines()) n += l.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace torvi::raft::testing
