// A managed agent session end to end: the real daemon starts a small agent program as a
// session's child; the test talks to it only through the file system (its inbox, its fd/0 and
// fd/1, its state stream) and the managed_agent Call methods, then cancels it.
#include "tests/daemon_testutil.h"

namespace {

using namespace torvi::e2e;

// Runs one managed session from start to cancellation against a live daemon. The fixture's helpers
// wrap single RPCs and fold transport and daemon errors together, so the test can compare plain
// strings. The test first creates a session without a program to own the reply inbox, then one
// whose child answers there. Input goes in through the child's fd/0 and its inbox; results are
// read from the reply inbox, fd/1 and the state stream. The steps build on each other: the session
// id returned by the start call forms the /proc path and the later requests.
class AgentSessionE2E : public DaemonE2E {
 protected:
  std::string call(vfs::TorviVFSService::Stub& s, const std::string& method,
                   const std::string& payload, bool* is_error) {
    vfs::CallRequest req;
    req.set_method(method);
    req.set_payload(payload);
    vfs::CallResponse resp;
    auto st = CALL(s, Call, req, &resp);
    *is_error = !st.ok() || resp.is_error();
    return st.ok() ? resp.payload() : st.error_message();
  }
  // Succeeds only if both the RPC and the daemon's own answer report no error.
  bool append(vfs::TorviVFSService::Stub& s, const std::string& path, const std::string& data) {
    vfs::StreamWriteRequest req;
    req.set_path(path);
    req.set_data(data);
    vfs::StreamWriteResponse resp;
    return CALL(s, StreamWriteNowait, req, &resp).ok() && !resp.is_error();
  }
  // The entry at `offset`, waiting for it at most `limit`.
  std::optional<std::pair<std::string, std::uint64_t>> entry(vfs::TorviVFSService::Stub& s,
                                                             const std::string& path,
                                                             std::uint64_t offset,
                                                             std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    // Each read blocks for at most 500 ms, so the deadline is checked between short waits; a read
    // begun just before it can still return an entry.
    while (Clock::now() < end) {
      vfs::StreamReadAtRequest req;
      req.set_path(path);
      req.set_offset(offset);
      req.set_blocking(true);
      req.set_timeout_ms(500);
      vfs::StreamReadAtResponse resp;
      auto st = CALL(s, StreamReadAt, req, &resp);
      if (st.ok() && !resp.is_error() && !resp.empty() && !resp.timed_out()) {
        return std::pair{resp.payload(), resp.next_offset()};
      }
      // An error answer may come back without using up the 500 ms wait, so pause before asking
      // again.
      if (st.ok() && resp.is_error()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }
  // A failed call counts as not found, just like a missing path.
  bool stat_found(vfs::TorviVFSService::Stub& s, const std::string& path) {
    vfs::StatRequest req;
    req.set_path(path);
    vfs::StatResponse resp;
    return CALL(s, Stat, req, &resp).ok() && resp.found();
  }
};

// Finds a string value by plain text search. The 4 added to the key length covers its two quotes,
// the colon and the opening quote: for session_id the value starts 14 characters after the match.
// A missing key or a null value gives an empty string, and escapes are not decoded.
std::string field(const std::string& json, const std::string& key) {
  const auto at = json.find("\"" + key + "\":\"");
  if (at == std::string::npos) return {};
  const auto start = at + key.size() + 4;
  return json.substr(start, json.find('"', start) - start);
}

TEST_F(AgentSessionE2E, ChildTalksThroughMailboxesStreamsAndStateThenIsCancelled) {
  auto d = start();
  auto s = stub();
  ASSERT_TRUE(wait_ready(*d, std::chrono::seconds(30))) << d->log();
  bool err = false;

  // The reply inbox belongs to a session without a program.
  auto replier = call(*s, "managed_agent.start_session_v1", R"({"agent_id":"replier"})", &err);
  ASSERT_FALSE(err) << replier;
  EXPECT_NE(replier.find("\"os_pid\":null"), std::string::npos) << replier;

  const std::string address = "127.0.0.1:" + std::to_string(port_);
  // The three args become the child's argv[1] to argv[3]: daemon address, its own agent id and the
  // inbox to answer into.
  const std::string start_payload =
      std::string(R"({"agent_id":"pinger","model":"m","spawn_spec":{"cmd":")") +
      TORVI_MAILBOX_AGENT_BIN + R"(","args":[")" + address +
      R"(","pinger","/agents/replier/chat-with-me"],"env":{}}})";
  auto started = call(*s, "managed_agent.start_session_v1", start_payload, &err);
  ASSERT_FALSE(err) << started;
  const std::string pid = field(started, "session_id");
  ASSERT_EQ(pid.size(), 16u) << started;
  EXPECT_EQ(started.find("\"os_pid\":null"), std::string::npos) << started;
  const std::string proc = "/proc/" + pid;

  // The child blocks on its first input line until this arrives. The newline completes that line,
  // and the id can't be an argument because it is known only once the session has started.
  ASSERT_TRUE(append(*s, proc + "/fd/0", pid + "\n"));
  ASSERT_TRUE(append(*s, "/agents/pinger/chat-with-me", R"({"text":"ping"})"));

  auto reply = entry(*s, "/agents/replier/chat-with-me", 0, std::chrono::seconds(30));
  ASSERT_TRUE(reply) << d->log();
  // The child embeds the whole message as a JSON string, so its inner quotes come back escaped.
  EXPECT_EQ(reply->first,
            R"({"re":"{\"text\":\"ping\"}","session":")" + pid + R"("})");
  auto line = entry(*s, proc + "/fd/1", 0, std::chrono::seconds(30));
  ASSERT_TRUE(line);
  EXPECT_EQ(line->first, "got {\"text\":\"ping\"}\n");
  auto state = entry(*s, "/agents/pinger/state", 0, std::chrono::seconds(30));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->first, R"({"reason":null,"state":"AWAITING_INPUT"})");

  auto info = call(*s, "managed_agent.get_session_v1", "{\"session_id\":\"" + pid + "\"}", &err);
  ASSERT_FALSE(err) << info;
  // The state is lower case here but upper case in the state stream.
  EXPECT_EQ(info, "{\"session_id\":\"" + pid + "\",\"agent_id\":\"pinger\",\"workspace_path\":\"" +
                      proc + "/workspace/\",\"model\":\"m\",\"state\":\"awaiting_input\","
                      "\"reason\":null}");

  // The child is now waiting for its input to end, which the test never causes, so it is the
  // cancellation that must stop it.
  auto cancelled = call(*s, "managed_agent.cancel_v1",
                        "{\"session_id\":\"" + pid + "\",\"mode\":\"session\"}", &err);
  ASSERT_FALSE(err) << cancelled;
  EXPECT_EQ(cancelled, "{\"cancelled\":true}");
  auto exit_record = entry(*s, proc + "/exit", 0, std::chrono::seconds(30));
  ASSERT_TRUE(exit_record);
  // A null code with signal 9 means the child was killed by SIGKILL and did not exit by itself.
  EXPECT_EQ(exit_record->first, R"({"code":null,"signal":9})");

  // The tunnel goes a few seconds after the exit; inbox and state stream stay.
  const auto end = Clock::now() + std::chrono::seconds(30);
  while (stat_found(*s, proc) && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(stat_found(*s, proc));
  EXPECT_FALSE(stat_found(*s, proc + "/fd/1"));
  EXPECT_TRUE(stat_found(*s, "/agents/pinger/chat-with-me"));
  EXPECT_TRUE(stat_found(*s, "/agents/pinger/state"));
  auto after = call(*s, "managed_agent.get_session_v1", "{\"session_id\":\"" + pid + "\"}", &err);
  EXPECT_TRUE(err);
  // The error payload is itself JSON, so the quotes around the id are preceded by backslashes in
  // the text searched.
  EXPECT_NE(after.find("unknown session_id \\\"" + pid + "\\\""), std::string::npos) << after;

  d->signal(SIGTERM);
  EXPECT_EQ(d->wait_exit(std::chrono::seconds(20)), 0) << d->log();
}

}  // namespace
