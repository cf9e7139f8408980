#include "profiles/cluster/logging.h"

#include <fcntl.h>
#include <grpc/support/log.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <google/protobuf/stubs/logging.h>
#include <spdlog/spdlog.h>

#include "profiles/cluster/library_logs.h"

namespace torvi::profile::cluster::logging {
namespace {

TEST(LogFilter, DefaultDirectives) {
  const Filter f = Filter::defaults();
  struct Case {
    std::string target;
    Level level;
    bool on;
  };
  for (const auto& c : std::vector<Case>{
           {"torvid_cluster", Level::Info, true},
           {"torvid_cluster", Level::Debug, false},
           {"torvi_cluster", Level::Info, false},
           // The profile library's warnings and errors (the revocation refresh's among them).
           {"torvi_cluster", Level::Warn, true},
           {"torvi_cluster", Level::Error, true},
           {"torvi_cluster::auth_posture", Level::Warn, true},
           {"torvi_cluster::auth_posture", Level::Info, false},
           {"torvi_raft", Level::Info, true},
           {"torvi_raft::transport", Level::Info, true},
           {"transport_observer", Level::Warn, true},
           {"transport_observer", Level::Info, false},
           {"auth::provider", Level::Error, false},
           {"grpc", Level::Error, true},
           {"grpc", Level::Info, false},
           {"protobuf", Level::Warn, true},
       }) {
    EXPECT_EQ(f.enabled(c.target, c.level), c.on) << c.target << " " << static_cast<int>(c.level);
  }
}

// A one-shot command's progress stays out of its standard error unless asked for; what needs the
// operator still shows.
TEST(LogFilter, CommandDefaultDirectives) {
  const Filter f = Filter::defaults(kCommandDefaultDirectives);
  struct Case {
    std::string target;
    Level level;
    bool on;
  };
  for (const auto& c : std::vector<Case>{
           {"torvid_cluster", Level::Info, false},
           {"torvid_cluster", Level::Warn, true},
           {"torvi_raft::transport::client", Level::Info, false},
           {"torvi_raft", Level::Warn, true},
           {"torvi_cluster::auth_posture", Level::Warn, true},
           {"torvi_cluster", Level::Info, false},
           {"torvi_cluster", Level::Warn, true},
           {"transport_observer", Level::Warn, true},
           {"grpc", Level::Info, false},
           {"grpc", Level::Error, true},
       }) {
    EXPECT_EQ(f.enabled(c.target, c.level), c.on) << c.target << " " << static_cast<int>(c.level);
  }
  EXPECT_TRUE(Filter::from_variable(std::string("info"), kCommandDefaultDirectives)
                  .enabled("torvi_raft", Level::Info));
}

TEST(LogFilter, VariableIsUsedOnlyWhenItParsesWhole) {
  struct Case {
    std::optional<std::string> value;
    std::string target;
    Level level;
    bool on;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, "torvid_cluster", Level::Info, true},
           {"debug", "anything", Level::Debug, true},
           {"debug", "anything", Level::Trace, false},
           {"torvi_cluster=info", "torvi_cluster", Level::Info, true},
           {"torvi_cluster=info", "torvid_cluster", Level::Info, false},
           // One malformed item discards the whole variable.
           {"torvi_cluster=info,torvi_raft=loud", "torvi_cluster", Level::Info, false},
           {"torvi_cluster=info,torvi_raft=loud", "torvid_cluster", Level::Info, true},
           {"=info", "torvid_cluster", Level::Info, true},
           {"a b=info", "a b", Level::Info, false},
           {"x=info=debug", "x", Level::Info, false},
           {std::string("torvi_cluster=info\xff"), "torvi_cluster", Level::Info, false},
           // The most specific target decides.
           {"info,noisy=off", "noisy::inner", Level::Error, false},
           {"info,noisy=off", "quiet", Level::Info, true},
           {"torvi=warn,torvi_raft=trace", "torvi_raft", Level::Trace, true},
           {"torvi=warn,torvi_raft=trace", "torvi_zone", Level::Info, false},
           // A bare word that is no level is no filter: the defaults apply.
           {"mytarget", "mytarget", Level::Trace, false},
           {"verbose", "torvid_cluster", Level::Info, true},
           {"warnings", "torvid_cluster", Level::Info, true},
           {"info,verbose", "anything", Level::Info, false},
           {"WARN", "x", Level::Warn, true},
           // Naming nothing is no filter either; "off" is how silence is asked for.
           {"", "torvid_cluster", Level::Info, true},
           {" , ", "torvid_cluster", Level::Info, true},
           {"off", "torvid_cluster", Level::Error, false},
       }) {
    const Filter f = Filter::from_variable(c.value);
    EXPECT_EQ(f.enabled(c.target, c.level), c.on)
        << (c.value ? *c.value : "<unset>") << " / " << c.target;
  }
}

TEST(LogFormat, LineLayout) {
  const auto t = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + std::chrono::hours{5} +
                 std::chrono::minutes{6} + std::chrono::seconds{7} + std::chrono::microseconds{8};
  const auto tp = std::chrono::time_point_cast<std::chrono::system_clock::duration>(t);
  EXPECT_EQ(format_line(tp, Level::Info, "torvid_cluster", "ready port=2126", false),
            "2026-12-14T05:06:07.000008Z  INFO torvid_cluster: ready port=2126\n");
  const std::string coloured = format_line(tp, Level::Warn, "t", "m", true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_TRUE(coloured.ends_with("m\n"));
}

TEST(LogFormat, NoColorRule) {
  EXPECT_TRUE(colour_enabled(nullptr));
  EXPECT_TRUE(colour_enabled(""));
  EXPECT_FALSE(colour_enabled("1"));
}

TEST(LineQueue, FullQueueDropsTheNewest) {
  LineQueue q(3);
  for (int i = 0; i < 5; ++i) q.push("l" + std::to_string(i));
  EXPECT_EQ(q.dropped(), 2U);
  std::vector<std::string> got;
  ASSERT_TRUE(q.pop_all(got));
  EXPECT_EQ(got, (std::vector<std::string>{"l0", "l1", "l2"}));
  q.stop();
  EXPECT_FALSE(q.pop_all(got));
  EXPECT_FALSE(q.push("late"));
}

class SinkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/torvi-log-test-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    ASSERT_GE(fd_, 0);
    path_ = tmpl;
  }
  void TearDown() override {
    ::close(fd_);
    std::remove(path_.c_str());
  }
  std::string contents() const {
    std::ifstream f(path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  int fd_ = -1;
  std::string path_;
};

TEST_F(SinkFixture, FiltersByLoggerNameAndWritesEverythingBeforeShutdownReturns) {
  auto sink = std::make_shared<QueueSink>(Filter::defaults(), false, fd_);
  auto daemon = make_logger(sink, "torvid_cluster");
  auto profile = make_logger(sink, "torvi_cluster");
  auto posture = make_logger(sink, "torvi_cluster::auth_posture");
  EXPECT_EQ(profile->level(), spdlog::level::warn);
  for (int i = 0; i < 2000; ++i) daemon->info("line {}", i);
  profile->info("hidden profile line");
  posture->warn("posture warning");
  // A logger cloned from another keeps the sink, which filters by the clone's name.
  daemon->clone("torvi_cluster")->info("hidden clone line");
  sink->shutdown(std::chrono::seconds(10));
  const std::string out = contents();
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find(" WARN torvi_cluster::auth_posture: posture warning\n"), std::string::npos);
  size_t at = 0;
  for (int i = 0; i < 2000; ++i) {
    const size_t p = out.find("torvid_cluster: line " + std::to_string(i) + "\n", at);
    ASSERT_NE(p, std::string::npos) << i;
    at = p;
  }
  EXPECT_EQ(sink->dropped(), 0U);
}

TEST_F(SinkFixture, LinesAfterShutdownAreDroppedNotBlocked) {
  auto sink = std::make_shared<QueueSink>(Filter::defaults(), false, fd_, 4);
  auto lg = make_logger(sink, "torvid_cluster");
  sink->shutdown(std::chrono::seconds(10));
  lg->info("after");
  EXPECT_EQ(sink->dropped(), 1U);
  EXPECT_EQ(contents(), "");
}

// A caller's text cannot start a line of its own, drive the terminal or pose as a field.
TEST(LogFormat, CallerTextIsEscapedAndQuoted) {
  const auto tp = std::chrono::system_clock::time_point{};
  const std::string forged = "10.0.0.1:1\n1970-01-01T00:00:00Z  INFO torvid_cluster: forged\x1b[2J\r\x7f\xff";
  const std::string line = format_line(tp, Level::Info, "torvi_raft", "peer_addr=" + forged, false);
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  EXPECT_TRUE(line.ends_with("peer_addr=10.0.0.1:1\\n1970-01-01T00:00:00Z  INFO torvid_cluster: "
                             "forged\\u{1b}[2J\\r\\u{7f}\\xff\n"))
      << line;
  EXPECT_EQ(quoted("a \"b\"\n"), "\"a \\\"b\\\"\\n\"");
  EXPECT_EQ(quoted("ünïcödé"), "\"ünïcödé\"");
}

TEST(RepeatLimiter, OnceThenACountAtMostEveryWindow) {
  RepeatLimiter r(std::chrono::seconds(10));
  const auto t0 = std::chrono::system_clock::time_point{} + std::chrono::hours(1);
  using std::chrono::milliseconds;
  EXPECT_EQ(r.admit("t", "connect failed", t0), 0U);
  int written = 0;
  for (int i = 1; i < 250; ++i) {  // 25 s of a loop that warns every 100 ms
    if (auto held = r.admit("t", "connect failed", t0 + milliseconds(100 * i))) {
      ++written;
      EXPECT_EQ(*held, 99U) << i;
    }
  }
  EXPECT_EQ(written, 2);  // at 10 s and at 20 s
  // Another text, or the same text of another target, is its own.
  EXPECT_EQ(r.admit("t", "other", t0), 0U);
  EXPECT_EQ(r.admit("u", "connect failed", t0), 0U);
}

TEST_F(SinkFixture, RepeatedWarningsAreCountedInfoIsNot) {
  auto sink = std::make_shared<QueueSink>(Filter::defaults(), false, fd_);
  auto lg = make_logger(sink, "torvid_cluster");
  for (int i = 0; i < 50; ++i) lg->warn("peer down");
  for (int i = 0; i < 3; ++i) lg->info("progress");
  sink->shutdown(std::chrono::seconds(10));
  const std::string out = contents();
  std::size_t warns = 0;
  for (std::size_t at = 0; (at = out.find("peer down", at)) != std::string::npos; ++at) ++warns;
  EXPECT_EQ(warns, 1U) << out;
  std::size_t infos = 0;
  for (std::size_t at = 0; (at = out.find("progress", at)) != std::string::npos; ++at) ++infos;
  EXPECT_EQ(infos, 3U);
}

TEST_F(SinkFixture, GuardReleaseFlushes) {
  auto sink = std::make_shared<QueueSink>(Filter::defaults(), false, fd_);
  {
    LogGuard guard(sink);
    make_logger(sink, "torvi_raft")->info("kept");
  }
  EXPECT_NE(contents().find("torvi_raft: kept\n"), std::string::npos);
}

}  // namespace
}  // namespace torvi::profile::cluster::logging

namespace torvi::profile::cluster::logging {
namespace {

// install_tracing is once per process: each case runs in a child process of its own.
std::string read_fd_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// In the child: sends the chosen stream to a file, installs, logs, releases, and exits 0 only when
// the file holds what the filter and colour rules say.
[[noreturn]] void child_install_and_check(bool to_stderr, const char* filter, const char* no_color,
                                          bool expect_colour) {
  const std::string path = "/tmp/torvi-install-" + std::to_string(::getpid());
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) std::_Exit(10);
  ::dup2(::fileno(f), to_stderr ? 2 : 1);
  if (filter)
    ::setenv(kFilterVariable, filter, 1);
  else
    ::unsetenv(kFilterVariable);
  if (no_color)
    ::setenv("NO_COLOR", no_color, 1);
  else
    ::unsetenv("NO_COLOR");
  auto early = logger("torvi_raft");  // handed out before the install
  LogGuard guard = install_tracing(to_stderr);
  logger("torvid_cluster")->info("daemon-line");
  logger("torvi_cluster")->info("profile-line");
  early->info("raft-line");
  spdlog::info("facade-line");
  // Lower libraries reach their target by name, or by cloning the default logger.
  auto raft = spdlog::get("torvi_raft");
  if (!raft) std::_Exit(16);
  raft->info("registry-line");
  auto observer = spdlog::default_logger()->clone("transport_observer");
  observer->info("observer-info-line");
  observer->warn("observer-warn-line");
  guard.release();
  const std::string out = read_fd_file(path);
  std::remove(path.c_str());
  const bool has_colour = out.find("\x1b[") != std::string::npos;
  if (has_colour != expect_colour) std::_Exit(11);
  if (out.find("daemon-line") == std::string::npos) std::_Exit(12);
  if (out.find("raft-line") == std::string::npos) std::_Exit(13);
  if (out.find("facade-line") == std::string::npos) std::_Exit(14);
  if (out.find("registry-line") == std::string::npos) std::_Exit(17);
  if (out.find("observer-warn-line") == std::string::npos) std::_Exit(18);
  const bool observer_info_shown = out.find("observer-info-line") != std::string::npos;
  if (observer_info_shown != (filter != nullptr)) std::_Exit(19);
  const bool profile_shown = out.find("profile-line") != std::string::npos;
  if (profile_shown != (filter != nullptr)) std::_Exit(15);
  std::_Exit(0);
}

// Colour escapes in a file or a pipe are noise for whoever reads it later.
TEST(InstallTracing, DefaultsToStderrWithoutColourOffATerminal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(child_install_and_check(true, nullptr, "", false), ::testing::ExitedWithCode(0), "");
}

// In the child: the chosen stream is a terminal (a pseudo-terminal whose other side this child
// reads); exits 0 only when escapes appear exactly when NO_COLOR allows them.
[[noreturn]] void child_on_terminal(const char* no_color, bool expect_colour) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) std::_Exit(20);
  const char* name = ::ptsname(master);
  const int slave = name ? ::open(name, O_RDWR | O_NOCTTY) : -1;
  if (slave < 0) std::_Exit(21);
  ::dup2(slave, 2);
  if (no_color)
    ::setenv("NO_COLOR", no_color, 1);
  else
    ::unsetenv("NO_COLOR");
  ::unsetenv(kFilterVariable);
  LogGuard guard = install_tracing(true);
  logger("torvid_cluster")->info("terminal-line");
  guard.release();
  std::string seen;
  char buf[4096];
  while (seen.find("terminal-line") == std::string::npos) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) std::_Exit(22);
    const auto n = ::read(master, buf, sizeof buf);
    if (n <= 0) std::_Exit(23);
    seen.append(buf, static_cast<std::size_t>(n));
  }
  const bool has_colour = seen.find("\x1b[") != std::string::npos;
  std::_Exit(has_colour == expect_colour ? 0 : 24);
}

TEST(InstallTracing, ColourOnATerminalUnlessNoColor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(child_on_terminal(nullptr, true), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(child_on_terminal("", true), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(child_on_terminal("1", false), ::testing::ExitedWithCode(0), "");
}

TEST(InstallTracing, FilterVariableAndNoColorToStdout) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(child_install_and_check(false, "info", "1", false), ::testing::ExitedWithCode(0), "");
}

TEST(InstallTracing, SecondInstallStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ::dup2(::open("/dev/null", O_WRONLY), 1);
        auto g1 = install_tracing(false);
        auto g2 = install_tracing(false);
      },
      "Unable to install global subscriber");
}

// A handshake that an outside caller makes fail is a debug line; the library's other errors keep
// their level; nothing of the handshake machinery escapes the demotion by its place.
TEST(LibraryLogs, HandshakeFailuresAreDebugOtherLinesKeepTheirLevel) {
  struct Case {
    std::string file;
    GrpcSeverity severity;
    Level level;
  };
  for (const auto& c : std::vector<Case>{
           {"src/core/tsi/ssl_transport_security.cc", GrpcSeverity::Error, Level::Debug},
           {"src/core/lib/security/transport/security_handshaker.cc", GrpcSeverity::Error,
            Level::Debug},
           {"src/core/lib/security/security_connector/tls/tls_security_connector.cc",
            GrpcSeverity::Error, Level::Debug},
           {"src/core/lib/transport/handshaker.cc", GrpcSeverity::Info, Level::Debug},
           {"src/core/lib/iomgr/tcp_server_posix.cc", GrpcSeverity::Error, Level::Error},
           {"src/core/ext/transport/chttp2/transport/chttp2_transport.cc", GrpcSeverity::Info,
            Level::Info},
           {"src/core/lib/surface/server.cc", GrpcSeverity::Debug, Level::Debug},
       }) {
    EXPECT_EQ(grpc_line_level(c.file, c.severity), c.level) << c.file;
  }
}

// In the child: the daemon's set-up with TORVI_LOG = `filter` (unset when null), standard output
// and standard error each to a file of their own; then what gRPC and protobuf say about a flood of
// bad connections and a broken accept. Exits 0 only when the log holds `want_handshakes` handshake
// lines and `want_accepts` accept lines (each of the 200 accept errors names another descriptor),
// and standard error, which the daemon never logs to, holds nothing.
[[noreturn]] void child_library_lines(const char* filter, int want_handshakes, int want_accepts,
                                      int want_protobuf) {
  const std::string out_path = "/tmp/torvi-liblog-out-" + std::to_string(::getpid());
  const std::string err_path = "/tmp/torvi-liblog-err-" + std::to_string(::getpid());
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0 || err < 0) std::_Exit(30);
  ::dup2(out, 1);
  ::dup2(err, 2);
  if (filter) {
    ::setenv(kFilterVariable, filter, 1);
  } else {
    ::unsetenv(kFilterVariable);
  }
  ::setenv("NO_COLOR", "1", 1);
  LogGuard guard = install_tracing(false);
  for (int i = 0; i < 200; ++i) {
    gpr_log("src/core/tsi/ssl_transport_security.cc", 1501, GPR_LOG_SEVERITY_ERROR,
            "Handshake failed with fatal error SSL_ERROR_SSL: error:0A00010B:SSL "
            "routines::wrong version number (connection %d).",
            i);
    gpr_log("src/core/lib/iomgr/tcp_server_posix.cc", 240, GPR_LOG_SEVERITY_ERROR,
            "Failed accept4: Too many open files (fd %d)", i);
    GOOGLE_LOG(ERROR) << "String field 'torvi.x.path' contains invalid UTF-8 data (" << i << ")";
  }
  guard.release();
  const std::string logged = read_fd_file(out_path);
  const std::string raw = read_fd_file(err_path);
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  auto count = [&](const std::string& what) {
    int n = 0;
    for (std::size_t at = 0; (at = logged.find(what, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  if (!raw.empty()) std::_Exit(31);
  if (count("Handshake failed") != want_handshakes) std::_Exit(32);
  if (count("Failed accept4") != want_accepts) std::_Exit(33);
  if (count("invalid UTF-8") != want_protobuf) std::_Exit(34);
  if (want_accepts > 0 && count(" grpc: tcp_server_posix.cc:240: Failed accept4") != want_accepts) {
    std::_Exit(35);
  }
  std::_Exit(0);
}

// Whoever reaches a port decides how often gRPC reports a failed handshake or a refused accept:
// by default the handshakes cost no line and the other errors one line per place and window,
// whatever their texts; the lines are there when asked for, and "off" silences all of it.
TEST(LibraryLogs, GrpcAndProtobufLinesGoThroughTheFilterAndTheRepeatLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(child_library_lines(nullptr, 0, 1, 1), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(child_library_lines("grpc=debug", 200, 1, 0), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(child_library_lines("off", 0, 0, 0), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace torvi::profile::cluster::logging
