#include "profiles/cluster/logging.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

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
           {"torvi_cluster", Level::Error, false},
           {"torvi_cluster::auth_posture", Level::Warn, true},
           {"torvi_cluster::auth_posture", Level::Info, false},
           {"torvi_raft", Level::Info, true},
           {"torvi_raft::transport", Level::Info, true},
           {"transport_observer", Level::Warn, true},
           {"transport_observer", Level::Info, false},
           {"auth::provider", Level::Error, false},
       }) {
    EXPECT_EQ(f.enabled(c.target, c.level), c.on) << c.target << " " << static_cast<int>(c.level);
  }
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
           // The most specific target decides; a bare target means every level.
           {"info,noisy=off", "noisy::inner", Level::Error, false},
           {"info,noisy=off", "quiet", Level::Info, true},
           {"torvi=warn,torvi_raft=trace", "torvi_raft", Level::Trace, true},
           {"torvi=warn,torvi_raft=trace", "torvi_zone", Level::Info, false},
           {"mytarget", "mytarget", Level::Trace, true},
           {"WARN", "x", Level::Warn, true},
           {"", "torvid_cluster", Level::Info, false},
       }) {
    const Filter f = Filter::from_variable(c.value);
    EXPECT_EQ(f.enabled(c.target, c.level), c.on) << (c.value ? *c.value : "<unset>") << " / " << c.target;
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
  EXPECT_EQ(profile->level(), spdlog::level::off);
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
