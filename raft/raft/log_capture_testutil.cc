#include "raft/raft/log_capture_testutil.h"

#include <spdlog/spdlog.h>

namespace torvi::raft::testing {

LogCapture::LogCapture()
    : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)), previous_(spdlog::default_logger()) {
  sink_->set_pattern("%l %v");
  auto logger = std::make_shared<spdlog::logger>("raft-test", sink_);
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() { spdlog::set_default_logger(previous_); }

std::vector<std::string> LogCapture::lines() const { return sink_->last_formatted(); }

int LogCapture::count(std::string_view needle) const {
  int n = 0;
  for (const auto& l : lines()) n += l.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace torvi::raft::testing
