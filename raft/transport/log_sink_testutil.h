// Captures what the zone transport logs while a test runs: registers loggers under the given
// targets (by default the transport loop's and the consensus node's) with one shared sink, and
// removes them again when it goes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

namespace torvi::raft::testing {

class LogSink {
 public:
  LogSink();
  explicit LogSink(std::vector<std::string> targets);
  ~LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  // Each line as "<level> <message>", level as spdlog names it ("warning", "info", ...).
  std::vector<std::string> lines() const;
  // Lines containing `needle`.
  int count(std::string_view needle) const;

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::vector<std::string> targets_;
};

}  // namespace torvi::raft::testing
