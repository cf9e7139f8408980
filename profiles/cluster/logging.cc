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

namespace torvi::profile::cluster::logging {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<Level> parse_level(std::string_view s) {
  const std::string l = lower(s);
  if (l == "off" || l == "0") return Level::Off;
  if (l == "error" || l == "1") return Level::Error;
  if (l == "warn" || l == "2") return Level::Warn;
  if (l == "info" || l == "3") return Level::Info;
  if (l == "debug" || l == "4") return Level::Debug;
  if (l == "trace" || l == "5") return Level::Trace;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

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
  Filter f;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view item = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) {
      if (comma == text.size()) break;
      continue;
    }
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = parse_level(item)) {
        f.directives_.push_back({"", *l});
      } else if (valid_target(item)) {
        f.directives_.push_back({std::string(item), Level::Trace});
      } else {
        return std::nullopt;
      }
    } else {
      const std::string_view target = item.substr(0, eq);
      const auto l = parse_level(item.substr(eq + 1));
      if (!valid_target(target) || !l) return std::nullopt;
      f.directives_.push_back({std::string(target), *l});
    }
    if (comma == text.size()) break;
  }
  return f;
}

Filter Filter::defaults() { return *parse(kDefaultDirectives); }

Filter Filter::from_variable(const std::optional<std::string>& value) {
  if (!value || !cli::is_valid_utf8(*value)) return defaults();
  if (auto f = parse(*value)) return *f;
  return defaults();
}

Level Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  return best ? best->level : Level::Off;
}

Level Filter::max_level() const {
  Level m = Level::Off;
  for (const auto& d : directives_)
    if (d.level > m) m = d.level;
  return m;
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
    case spdlog::level::critical:
      return Level::Error;
    default:
      return Level::Off;
  }
}

std::string format_line(std::chrono::system_clock::time_point t, Level level,
                        std::string_view target, std::string_view message, bool color) {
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
  line += message;
  line += '\n';
  return line;
}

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
    stopped_ = true;
  }
  cv_.notify_all();
}

std::size_t LineQueue::size() const {
  std::lock_guard lk(mu_);
  return lines_.size();
}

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
      for (auto& l : batch) out += l;
      write_all(fd, out);
      batch.clear();
    }
    w->done.set_value();
  });
}

QueueSink::~QueueSink() { shutdown(std::chrono::seconds(2)); }

void QueueSink::shutdown(std::chrono::milliseconds limit) {
  std::lock_guard lk(writer_->mu);
  if (writer_->shut) return;
  writer_->shut = true;
  queue_->stop();
  if (writer_->done_future.wait_for(limit) == std::future_status::ready) {
    writer_->thread.join();
  } else {
    writer_->thread.detach();
  }
}

void QueueSink::log(const spdlog::details::log_msg& msg) {
  const Level level = from_spdlog(msg.level);
  const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
  if (!filter_.enabled(target, level)) return;
  queue_->push(format_line(msg.time, level, target,
                           std::string_view(msg.payload.data(), msg.payload.size()), color_));
}

std::shared_ptr<spdlog::logger> make_logger(const std::shared_ptr<QueueSink>& sink,
                                            std::string target) {
  auto lg = std::make_shared<spdlog::logger>(target, sink);
  lg->set_level(to_spdlog(sink->filter().level_for(target)));
  return lg;
}

void LogGuard::release() {
  if (!sink_) return;
  sink_->shutdown(std::chrono::seconds(5));
  sink_.reset();
}

namespace {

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

void flush_and_stop(std::chrono::milliseconds limit) {
  std::shared_ptr<QueueSink> sink;
  {
    Global& g = global();
    std::lock_guard lk(g.mu);
    sink = g.sink;
  }
  if (sink) sink->shutdown(limit);
}

bool colour_enabled(const char* no_color_value) { return !(no_color_value && *no_color_value); }

LogGuard install_tracing(bool to_stderr) {
  Global& g = global();
  std::lock_guard lk(g.mu);
  if (g.installed) {
    std::fputs("Unable to install global subscriber\n", stderr);
    std::abort();
  }
  g.installed = true;
  const bool color = colour_enabled(std::getenv("NO_COLOR"));
  const char* var = std::getenv(kFilterVariable);
  Filter filter = Filter::from_variable(var ? std::optional<std::string>(var) : std::nullopt);
  g.sink = std::make_shared<QueueSink>(std::move(filter), color,
                                       to_stderr ? STDERR_FILENO : STDOUT_FILENO);
  // Loggers handed out before now start writing through the sink.
  for (auto& [name, lg] : g.loggers) {
    lg->sinks().assign(1, g.sink);
    lg->set_level(to_spdlog(g.sink->filter().level_for(name)));
  }
  for (auto t : kKnownTargets) {
    if (g.loggers.contains(t)) continue;
    auto lg = make_logger(g.sink, std::string(t));
    g.loggers.emplace(std::string(t), lg);
    publish(lg);
  }
  // Code that logs through spdlog's free functions lands under the daemon's own target. Loggers
  // cloned from it keep the sink, which applies the filter by the clone's name, so the default
  // logger lets through the most verbose level any directive allows.
  auto def = g.loggers.at("torvid_cluster");
  def->set_level(to_spdlog(g.sink->filter().max_level()));
  spdlog::set_default_logger(def);
  return LogGuard(g.sink);
}

}  // namespace torvi::profile::cluster::logging
