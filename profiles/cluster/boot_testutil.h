// Fixtures of the boot tests: a temporary directory and a capture of what a logger target logs.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

namespace torvi::profile::cluster::testing {

struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
};

// Captures the events of the named targets while it lives, as "<level> <message>".
class TargetCapture {
 public:
  explicit TargetCapture(std::vector<std::string> targets);
  ~TargetCapture();
  TargetCapture(const TargetCapture&) = delete;
  TargetCapture& operator=(const TargetCapture&) = delete;
  std::vector<std::string> lines() const;
  int count(std::string_view needle) const;

 private:
  std::vector<std::string> targets_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Every file and directory below `dir` with its size and modification time, for "nothing was
// touched" checks.
std::vector<std::string> snapshot_tree(const std::filesystem::path& dir);

}  // namespace torvi::profile::cluster::testing
