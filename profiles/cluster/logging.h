// Process-wide logging: a target per component (the logger's name), a filter of directives read
// from TORVI_LOG, and one writer thread fed through a bounded queue so that no logging call waits
// on standard output or standard error.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "lib/util/log_filter.h"
#include "lib/util/log_text.h"

namespace torvi::profile::cluster::logging {

inline constexpr const char* kFilterVariable = util::kLogFilterVariable;
// The daemon's and the consensus layer's events from info up, the transport observer's warnings;
// the profile library (target `torvi_cluster`: the boot plan, the revocation refresh, address
// publication, ...) shows its warnings and errors, its progress stays off. The network and
// message libraries (targets `grpc`, `protobuf`) show their warnings and errors; a connection
// whose TLS handshake fails is no error of the node's (see library_logs.h).
inline constexpr std::string_view kDefaultDirectives =
    "torvid_cluster=info,torvi_raft=info,transport_observer=warn,torvi_cluster=warn,"
    "torvi_cluster::auth_posture=warn,grpc=warn,protobuf=warn";
// A one-shot operator command prints its result and its notes itself; its log shows what the
// operator must act on (warnings and errors) unless TORVI_LOG asks for more.
inline constexpr std::string_view kCommandDefaultDirectives =
    "torvid_cluster=warn,torvi_raft=warn,transport_observer=warn,torvi_cluster=warn,"
    "torvi_cluster::auth_posture=warn,grpc=warn,protobuf=warn";
inline constexpr std::size_t kQueueLines = 128000;
// A warning or error repeated with the same text is written once, then at most once per window
// with the count of the copies held back.
inline constexpr std::chrono::seconds kRepeatWindow{10};

using Level = util::LogLevel;

class Filter : public util::LogFilter {
 public:
  Filter() = default;
  Filter(util::LogFilter f) : util::LogFilter(std::move(f)) {}  // NOLINT: a view of the same thing

  // Strict: any item that does not parse makes the whole text unusable.
  static std::optional<Filter> parse(std::string_view text);
  static Filter defaults(std::string_view directives = kDefaultDirectives);
  // The variable's content (absent when unset) or the defaults when it gives no usable filter.
  static Filter from_variable(const std::optional<std::string>& value,
                              std::string_view defaults = kDefaultDirectives);
  // Whether a set variable gives no usable filter (so the defaults stand in for it).
  static bool ignored(const std::optional<std::string>& value);
};

spdlog::level::level_enum to_spdlog(Level l);
Level from_spdlog(spdlog::level::level_enum l);

// One rendered line, newline included: time (UTC, RFC 3339), level, target, message. Control
// characters and bytes that are not UTF-8 in the message are written as escapes: a line is one
// line whatever text a caller managed to put into it.
std::string format_line(std::chrono::system_clock::time_point t, Level level,
                        std::string_view target, std::string_view message, bool color);

// The bounded queue between logging threads and the writer. When full, the newest line is
// dropped and counted: spdlog's own async logger can only block or drop the oldest.
class LineQueue {
 public:
  explicit LineQueue(std::size_t capacity) : capacity_(capacity) {}
  bool push(std::string line);
  // Waits for lines or a stop; answers false once stopped and empty.
  bool pop_all(std::vector<std::string>& out);
  void stop();
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool stopped_ = false;
  std::atomic<std::uint64_t> dropped_{0};
};

// Holds back copies of a warning or error that repeat within the window; the copy that passes
// after the window carries the count of those held back. Bounded: at most `kMaxKeys` texts are
// remembered.
class RepeatLimiter {
 public:
  explicit RepeatLimiter(std::chrono::nanoseconds window = kRepeatWindow) : window_(window) {}
  // None: hold the line back. Else the count of copies held back since the last one written.
  std::optional<std::uint64_t> admit(std::string_view target, std::string_view message,
                                     std::chrono::system_clock::time_point t);

 private:
  static constexpr std::size_t kMaxKeys = 1024;
  struct Seen {
    std::chrono::system_clock::time_point written;
    std::uint64_t held = 0;
  };
  std::chrono::nanoseconds window_;
  std::mutex mu_;
  std::map<std::string, Seen, std::less<>> seen_;
};

// The sink every logger writes through: filters by the logger's name as the target, renders the
// line on the logging thread and queues it. A writer thread writes queued lines to `fd` in order.
// Repeats of a warning or error are held back by their text, or by the place in the code that
// logged them when the line carries one (library lines, whose texts vary with the peer).
class QueueSink final : public spdlog::sinks::sink {
 public:
  QueueSink(Filter filter, bool color, int fd, std::size_t capacity = kQueueLines);
  ~QueueSink() override;

  void log(const spdlog::details::log_msg& msg) override;
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  const Filter& filter() const { return filter_; }
  bool colour() const { return color_; }
  std::uint64_t dropped() const { return queue_->dropped(); }
  // Stops the writer after it has written what is queued, waiting at most `limit`.
  void shutdown(std::chrono::milliseconds limit);

 private:
  struct Writer;
  Filter filter_;
  bool color_;
  RepeatLimiter repeats_;
  std::shared_ptr<LineQueue> queue_;
  std::shared_ptr<Writer> writer_;
};

// A logger for `target` that writes through `sink`, its level set to what the filter lets pass.
std::shared_ptr<spdlog::logger> make_logger(const std::shared_ptr<QueueSink>& sink,
                                            std::string target);

// Owned by the entry until the process ends; releasing it writes out queued lines and stops the
// writer thread.
class LogGuard {
 public:
  LogGuard() = default;
  explicit LogGuard(std::shared_ptr<QueueSink> sink) : sink_(std::move(sink)) {}
  LogGuard(LogGuard&&) noexcept = default;
  LogGuard& operator=(LogGuard&&) noexcept = default;
  ~LogGuard() { release(); }
  void release();

 private:
  std::shared_ptr<QueueSink> sink_;
};

// NO_COLOR's part of the colour choice: escapes unless it holds a non-empty value (`value` is its
// content, or null when unset). install_tracing also requires a terminal.
bool colour_enabled(const char* no_color_value);

// Installs the filter from TORVI_LOG, colour when the output is a terminal and NO_COLOR is not set
// non-empty, and the writer on standard error (`to_stderr`) or standard output. Once per process.
// A TORVI_LOG that gives no usable filter is named in one warning, and `defaults` apply. gRPC's and
// protobuf's own lines are routed through the same writer (library_logs.h).
LogGuard install_tracing(bool to_stderr, std::string_view defaults);
inline LogGuard install_tracing(bool to_stderr) {
  return install_tracing(to_stderr, kDefaultDirectives);
}

// Writes out what the installed writer has queued and stops it, waiting at most `limit`; for a
// process that must end before the entry releases its guard (a forced exit at shut-down).
// Lines logged afterwards are dropped. Does nothing before install_tracing.
void flush_and_stop(std::chrono::milliseconds limit);

// Caller-supplied text (an address, a name, a path) as a log field: quoted and escaped.
inline std::string quoted(std::string_view text) { return util::log_quoted(text); }

// The process-wide logger of a target (created on first use). Before install_tracing it
// discards everything.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace torvi::profile::cluster::logging
