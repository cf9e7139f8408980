/*
 * Turns spdlog messages into formatted lines and writes them to one descriptor from a background
 * thread. Loggers, one per target, share a QueueSink that filters, holds back repeated warnings
 * and errors, formats, and pushes onto a bounded LineQueue; the writer thread drains that queue in
 * batches. install_tracing builds the sink once and attaches the loggers handed out earlier, which
 * stay silent until then. Shutdown stops the queue first and then waits a limited time for the
 * writer to finish what is left.
 */
#include "profiles/cluster/logging.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <map>

#include <spdlog/spdlog.h>

#include "lib/platform/platform.h"
#include "profiles/cluster/cli_parser.h"
#include "profiles/cluster/library_logs.h"

namespace torvi::profile::cluster::logging {

namespace {

// Names are padded to five characters so that the targets after them line up.
const char* level_name(Level l) {
  switch (l) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return " WARN";
    case Level::Info:
      return " INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      break;
  }
  return "  OFF";
}

const char* level_color(Level l) {
  switch (l) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
    case Level::Off:
      break;
  }
  return "";
}

// A write may take only part of the data, so the loop goes on from the offset reached. An
// interrupted call is retried; a result of 0 ends the loop like an error, so it cannot spin.
void write_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;  // a closed or broken output loses the line; logging never fails the process
  }
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  auto f = util::LogFilter::parse(text);
  // A text naming no directive would switch every line off, the ready line too, without a word;
  // silence is asked for with "off".
  if (!f || f->empty()) return std::nullopt;
  return Filter(std::move(*f));
}

// The directives must parse and hold at least one item, since the result is dereferenced
// unchecked.
Filter Filter::defaults(std::string_view directives) { return *parse(directives); }

Filter Filter::from_variable(const std::optional<std::string>& value, std::string_view defaults) {
  if (!value || ignored(value)) return Filter::defaults(defaults);
  // ignored() has just shown that this value parses, so the result is present.
  return *parse(*value);
}

// An unset variable is not "ignored": this is true only for a value that was set and cannot be
// used.
bool Filter::ignored(const std::optional<std::string>& value) {
  return value && !(cli::is_valid_utf8(*value) && parse(*value));
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Off:
      break;
  }
  return spdlog::level::off;
}

Level from_spdlog(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
      return Level::Trace;
    case spdlog::level::debug:
      return Level::Debug;
    case spdlog::level::info:
      return Level::Info;
    case spdlog::level::warn:
      return Level::Warn;
    case spdlog::level::err:
    // Level has nothing above Error, so critical lines are folded into it.
    case spdlog::level::critical:
      return Level::Error;
    default:
      return Level::Off;
  }
}

std::string format_line(std::chrono::system_clock::time_point t, Level level,
                        std::string_view target, std::string_view message, bool color) {
  // Rounding down, not toward zero, keeps the microseconds between 0 and 999999 even for times
  // before 1970. A time of 1.25 s after the epoch gives second 1 and 250000, printed as
  // 1970-01-01T00:00:01.250000Z.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(micros));
  std::string line;
  line.reserve(message.size() + target.size() + 64);
  if (color) {
    line += "\x1b[2m";
    line += stamp;
    line += "\x1b[0m ";
    line += level_color(level);
    line += level_name(level);
    line += "\x1b[0m \x1b[2m";
    line += target;
    line += ":\x1b[0m ";
  } else {
    line += stamp;
    line += ' ';
    line += level_name(level);
    line += ' ';
    line += target;
    line += ": ";
  }
  line += util::log_escaped(message);
  // Added after the escaping, so it remains a real line end.
  line += '\n';
  return line;
}

// Never waits for room: when the queue is full or stopped the line is counted as dropped and false
// is returned, so a slow output cannot stall the code that logs. The wake-up comes after the lock
// is released, so the writer does not wake only to wait for it.
bool LineQueue::push(std::string line) {
  {
    std::lock_guard lk(mu_);
    if (stopped_ || lines_.size() >= capacity_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    lines_.push_back(std::move(line));
  }
  cv_.notify_one();
  return true;
}

// Blocks until there are lines or the queue is stopped. It returns false only when the queue is
// both stopped and empty, so lines pushed before stop() are still handed out. Taking all lines at
// once frees the whole capacity while the writer is busy with the output.
bool LineQueue::pop_all(std::vector<std::string>& out) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return stopped_ || !lines_.empty(); });
  if (lines_.empty()) return false;
  out.assign(std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end()));
  lines_.clear();
  return true;
}

void LineQueue::stop() {
  {
    std::lock_guard lk(mu_);
    // Set under the lock, so the writer cannot miss it between testing its condition and going to
    // sleep.
    stopped_ = true;
  }
  cv_.notify_all();
}

std::size_t LineQueue::size() const {
  std::lock_guard lk(mu_);
  return lines_.size();
}

// Shared by the sink and its thread. A std::thread cannot be joined with a time limit, so the
// thread fulfils `done` when it has drained the queue, and shutdown waits on the future instead.
// `done` must stay declared before `done_future`, which is initialised from it.
struct QueueSink::Writer {
  std::thread thread;
  std::promise<void> done;
  std::future<void> done_future = done.get_future();
  std::mutex mu;
  bool shut = false;
};

QueueSink::QueueSink(Filter filter, bool color, int fd, std::size_t capacity)
    : filter_(std::move(filter)),
      color_(color),
      queue_(std::make_shared<LineQueue>(capacity)),
      writer_(std::make_shared<Writer>()) {
  // The thread owns what it touches, so a writer that outlives its drain limit stays safe.
  writer_->thread = std::thread([q = queue_, w = writer_, fd] {
    platform::set_current_thread_name("torvi-log-writer");
    std::vector<std::string> batch;
    std::string out;
    while (q->pop_all(batch)) {
      out.clear();
      // The batch is joined into one buffer, so many lines usually cost a single write call.
      for (auto& l : batch) out += l;
      write_all(fd, out);
      batch.clear();
    }
    w->done.set_value();
  });
}

// Does nothing more if shutdown already ran. Either way the thread ends up joined or detached,
// which it must be, because destroying a joinable std::thread terminates the process.
QueueSink::~QueueSink() { shutdown(std::chrono::seconds(2)); }

// Only the first call counts, and its limit applies. A concurrent second caller waits on the mutex
// until that drain is over, then returns.
void QueueSink::shutdown(std::chrono::milliseconds limit) {
  std::lock_guard lk(writer_->mu);
  if (writer_->shut) return;
  writer_->shut = true;
  queue_->stop();
  if (writer_->done_future.wait_for(limit) == std::future_status::ready) {
    // The drain is already done, so the join waits only for the thread to exit. In the other
    // branch the thread goes on alone, and lines it has not written by the end of the process are
    // lost.
    writer_->thread.join();
  } else {
    writer_->thread.detach();
  }
}

// Returns none to hold a line back, otherwise how many were held since the last one shown. With a
// window of 10 s, the same key at 0, 3, 9 and 12 s gives 0, none, none and 2. The window runs from
// the last line shown, not the last one seen, so a steady stream still shows a line once per
// window.
std::optional<std::uint64_t> RepeatLimiter::admit(std::string_view target, std::string_view message,
                                                   std::chrono::system_clock::time_point t) {
  std::string key;
  key.reserve(target.size() + 1 + message.size());
  key.append(target);
  // The separator keeps target "ab" with message "c" apart from target "a" with message "bc".
  key += '\0';
  key.append(message);
  std::lock_guard lk(mu_);
  auto it = seen_.find(key);
  if (it != seen_.end()) {
    if (t - it->second.written < window_) {
      ++it->second.held;
      return std::nullopt;
    }
    const std::uint64_t held = it->second.held;
    it->second = Seen{t, 0};
    return held;
  }
  // Bounds the memory that ever-changing messages could take.
  if (seen_.size() >= kMaxKeys) {
    // Forget what has been quiet for a window; when everything is recent, start afresh.
    std::erase_if(seen_, [&](const auto& kv) { return t - kv.second.written >= window_; });
    if (seen_.size() >= kMaxKeys) seen_.clear();
  }
  seen_.emplace(std::move(key), Seen{t, 0});
  return 0;
}

void QueueSink::log(const spdlog::details::log_msg& msg) {
  const Level level = from_spdlog(msg.level);
  const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
  // Checked here as well as in the loggers, since a logger's own level can be wider than the
  // filter allows for its name, as the default logger's is.
  if (!filter_.enabled(target, level)) return;
  const std::string_view message(msg.payload.data(), msg.payload.size());
  // Info and more verbose lines skip the repeat limit and are all queued.
  if (level == Level::Warn || level == Level::Error) {
    std::string place;
    if (!msg.source.empty()) {
      // The leading "@" marks the key as a place, so that a message reading like a file and line
      // is not taken for one.
      place = std::string("@") + (msg.source.filename ? msg.source.filename : "") + ":" +
              std::to_string(msg.source.line);
    }
    const auto held = repeats_.admit(target, place.empty() ? message : place, msg.time);
    if (!held) return;
    if (*held > 0) {
      const std::string counted = std::string(message) + " (and " + std::to_string(*held) +
                                  " more times since it was last shown)";
      queue_->push(format_line(msg.time, level, target, counted, color_));
      return;
    }
  }
  queue_->push(format_line(msg.time, level, target, message, color_));
}

std::shared_ptr<spdlog::logger> make_logger(const std::shared_ptr<QueueSink>& sink,
                                            std::string target) {
  auto lg = std::make_shared<spdlog::logger>(target, sink);
  // Lets spdlog drop lines the filter would refuse before it formats them.
  lg->set_level(to_spdlog(sink->filter().level_for(target)));
  return lg;
}

void LogGuard::release() {
  if (!sink_) return;
  // Waits up to five seconds for queued lines. The sink is then let go, so a second release does
  // nothing.
  sink_->shutdown(std::chrono::seconds(5));
  sink_.reset();
}

namespace {

// `mu` guards all the fields. The transparent comparison lets loggers be looked up by string_view
// without building a string.
struct Global {
  std::mutex mu;
  std::shared_ptr<QueueSink> sink;  // null until install_tracing
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  bool installed = false;
};

Global& global() {
  static Global* g = new Global;  // never destroyed: loggers may be used during exit
  return *g;
}

// Libraries below this one find a target's logger by name in spdlog's registry.
void publish(const std::shared_ptr<spdlog::logger>& lg) {
  try {
    if (!spdlog::get(lg->name())) spdlog::register_logger(lg);
  } catch (const spdlog::spdlog_ex&) {
    // Registered meanwhile under the same name by other code: that one stays.
  }
}

// The targets the system's components log under, ready in the registry once logging is set up.
constexpr std::array<std::string_view, 6> kKnownTargets = {
    "torvid_cluster", "torvi_cluster",  "torvi_cluster::auth_posture",
    "torvi_raft",     "auth::provider", "transport_observer"};

}  // namespace

// Returns the same object for a target each time. Before installation that logger has no sink and
// is off, but it stays in the map, which is how install_tracing finds it and turns it on for those
// who already hold it.
std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  Global& g = global();
  std::lock_guard lk(g.mu);
  if (auto it = g.loggers.find(target); it != g.loggers.end()) return it->second;
  std::shared_ptr<spdlog::logger> lg;
  if (g.sink) {
    lg = make_logger(g.sink, std::string(target));
  } else {
    lg = std::make_shared<spdlog::logger>(std::string(target));
    lg->set_level(spdlog::level::off);
  }
  g.loggers.emplace(std::string(target), lg);
  publish(lg);
  return lg;
}

// The sink pointer is copied under the lock and the wait happens outside it, so other threads can
// still call logger() meanwhile. Lines logged after this are dropped, because the queue is
// stopped.
void flush_and_stop(std::chrono::milliseconds limit) {
  std::shared_ptr<QueueSink> sink;
  {
    Global& g = global();
    std::lock_guard lk(g.mu);
    sink = g.sink;
  }
  if (sink) sink->shutdown(limit);
}

// Unset and empty both leave colour on; any other value turns it off, even "0".
bool colour_enabled(const char* no_color_value) { return !(no_color_value && *no_color_value); }

// Holds the global mutex to the end, so nothing called from here may call logger(), which takes
// the same mutex. That is why the loggers below come from make_logger. A second call aborts the
// process.
LogGuard install_tracing(bool to_stderr, std::string_view defaults) {
  Global& g = global();
  std::lock_guard lk(g.mu);
  if (g.installed) {
    std::fputs("Unable to install global subscriber\n", stderr);
    std::abort();
  }
  g.installed = true;
  const int fd = to_stderr ? STDERR_FILENO : STDOUT_FILENO;
  const bool color = colour_enabled(std::getenv("NO_COLOR")) && ::isatty(fd) == 1;
  const char* var = std::getenv(kFilterVariable);
  const std::optional<std::string> value = var ? std::optional<std::string>(var) : std::nullopt;
  Filter filter = Filter::from_variable(value, defaults);
  g.sink = std::make_shared<QueueSink>(std::move(filter), color, fd);
  // Loggers handed out before now start writing through the sink.
  for (auto& [name, lg] : g.loggers) {
    lg->sinks().assign(1, g.sink);
    lg->set_level(to_spdlog(g.sink->filter().level_for(name)));
  }
  for (auto t : kKnownTargets) {
    // A logger handed out earlier is kept, so its holders and the map go on sharing one object.
    if (g.loggers.contains(t)) continue;
    auto lg = make_logger(g.sink, std::string(t));
    g.loggers.emplace(std::string(t), lg);
    publish(lg);
  }
  // Code that logs through spdlog's free functions lands under the daemon's own target. Loggers
  // cloned from it keep the sink, which applies the filter by the clone's name, so the default
  // logger lets through the most verbose level any directive allows.
  auto def = g.loggers.at("torvid_cluster");
  // With "info,torvi_raft=trace" this logger passes trace lines, and the sink then drops those
  // under its own name while keeping those of a clone named torvi_raft.
  def->set_level(to_spdlog(g.sink->filter().max_level()));
  spdlog::set_default_logger(def);
  // From here on gRPC and protobuf write through the loggers above, never to stderr themselves.
  connect_library_logs(g.sink->filter());
  if (Filter::ignored(value)) {
    // Once, under the daemon's own target, whose warnings the defaults show: the operator learns
    // why the filter they set has no effect.
    def->warn(
        "{} ignored: {} is not a list of target=level items or a bare level (off, error, warn, "
        "info, debug, "
        "trace); logging with the defaults {}",
        kFilterVariable, logging::quoted(*value), defaults);
  }
  return LogGuard(g.sink);
}

}  // namespace torvi::profile::cluster::logging
