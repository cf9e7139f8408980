#include "profiles/cluster/library_logs.h"

#include <grpc/support/log.h>

#include <array>
#include <chrono>
#include <string>

#include <google/protobuf/stubs/logging.h>

namespace torvi::profile::cluster::logging {

namespace {

// Where gRPC handles a connection's TLS handshake: the TLS layer itself, the security connectors
// that check the peer, and the handshake machinery around them. Everything these report is about
// one connection that did not come up.
constexpr std::array<std::string_view, 4> kHandshakeSources = {
    "src/core/tsi/", "src/core/lib/security/transport/",
    "src/core/lib/security/security_connector/", "src/core/lib/transport/handshaker"};

bool from_handshake(std::string_view file) {
  for (std::string_view dir : kHandshakeSources) {
    if (file.find(dir) != std::string_view::npos) return true;
  }
  return false;
}

std::string_view base_name(std::string_view file) {
  const auto slash = file.rfind('/');
  return slash == std::string_view::npos ? file : file.substr(slash + 1);
}

std::string_view without_line_end(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// One library line: the place it comes from leads the text. The place also keys the repeat limit
// (the sink holds back repeats by place when one is given), so lines from one place that differ
// in text, as errors naming peers do, still cost one line per window.
void write_library_line(std::string_view target, Level level, const char* file, int line,
                        std::string_view message) {
  auto lg = logger(target);
  const auto spd = to_spdlog(level);
  if (!lg->should_log(spd)) return;
  std::string text;
  const std::string_view where = base_name(file ? file : "");
  text.reserve(where.size() + message.size() + 16);
  text.append(where);
  text += ':';
  text += std::to_string(line);
  text += ": ";
  text.append(without_line_end(message));
  lg->log(spdlog::source_loc{file ? file : "", line > 0 ? line : 1, ""}, spd, "{}", text);
}

void grpc_log(gpr_log_func_args* args) {
  if (!args) return;
  GrpcSeverity severity = GrpcSeverity::Error;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) severity = GrpcSeverity::Debug;
  if (args->severity == GPR_LOG_SEVERITY_INFO) severity = GrpcSeverity::Info;
  const std::string_view file = args->file ? args->file : "";
  const std::string_view message = args->message ? args->message : "";
  write_library_line(kGrpcTarget, grpc_line_level(file, severity), args->file, args->line, message);
  // gRPC ends the process right after this line: write it out before it goes.
  if (message.starts_with("assertion failed")) flush_and_stop(std::chrono::seconds(1));
}

void protobuf_log(google::protobuf::LogLevel level, const char* file, int line,
                  const std::string& message) {
  Level ours = Level::Error;
  if (level == google::protobuf::LOGLEVEL_INFO) ours = Level::Info;
  if (level == google::protobuf::LOGLEVEL_WARNING) ours = Level::Warn;
  write_library_line(kProtobufTarget, ours, file, line, message);
  if (level == google::protobuf::LOGLEVEL_FATAL) flush_and_stop(std::chrono::seconds(1));
}

}  // namespace

Level grpc_line_level(std::string_view file, GrpcSeverity severity) {
  if (from_handshake(file)) return Level::Debug;
  switch (severity) {
    case GrpcSeverity::Debug:
      return Level::Debug;
    case GrpcSeverity::Info:
      return Level::Info;
    case GrpcSeverity::Error:
      break;
  }
  return Level::Error;
}

void connect_library_logs(const Filter& filter) {
  // gRPC formats only what its verbosity lets through; its errors always come, since a handshake
  // error at debug is told apart only here.
  const Level grpc_level = filter.level_for(kGrpcTarget);
  gpr_log_severity verbosity = GPR_LOG_SEVERITY_ERROR;
  if (grpc_level >= Level::Debug) {
    verbosity = GPR_LOG_SEVERITY_DEBUG;
  } else if (grpc_level >= Level::Info) {
    verbosity = GPR_LOG_SEVERITY_INFO;
  }
  gpr_set_log_verbosity(verbosity);
  gpr_set_log_function(&grpc_log);
  google::protobuf::SetLogHandler(&protobuf_log);
}

}  // namespace torvi::profile::cluster::logging
