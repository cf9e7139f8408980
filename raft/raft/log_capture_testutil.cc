#include "raft/raft/log_capture_testutil.h"

#include <spdlog/spdlog.h>

#include <mutex>

namespace torvi::raft::testing {

LogCapture::LogCapture()
    : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)), previous_(spdlog::default_logger()) {
  sink_->set_pattern("%l %v");
  logger_ = std::make_shared<spdlog::logger>("raft-test", sink_);
  logger_->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger_);
}

LogCapture::~LogCapture() {
  spdlog::set_default_logger(previous_);
  // spdlog's free functions write through a bare pointer to the default logger: a zone thread
  // that took it a moment ago may still be writing. The logger (and its sink) stay for the
  // process.
  static std::mutex mu;
  static auto* retired = new std::vector<std::shared_ptr<spdlog::logger>>();
  std::lock_guard lock(mu);
  retired->push_back(std::move(logger_));
}

std::vector<std::string> LogCapture::lines() const { return sink_->last_formatted(); }

int LogCapture::count(std::string_view needle) const {
  int n = 0;
  for (const auto& l : lines()) n += l.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace torvi::raft::testing
