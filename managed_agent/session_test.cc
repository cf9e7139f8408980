/*
 * Drives the managed agent service through its Call methods and through kernel calls, and compares
 * replies, error texts and "/proc" and "/agents" entries with exact expected values. Most tests
 * build a fresh ServiceFixture, start a session, take its id from the JSON reply and follow that
 * id through the registry, the VFS entries and the state stream. One test builds the service by
 * hand, without a raw spawner, to reach a refused start. Another replaces the kernel's cluster
 * coordinator with a fake that logs the questions it gets. Steps inside a test build on each
 * other: ids, stream offsets and logged questions carry over from one check to the next.
 */
#include "managed_agent/session.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <utility>

#include "a2a/mailbox_stamping_hook.h"
#include "kernel/core/stream.h"
#include "kernel/hal/distributed_coordinator.h"
#include "managed_agent/managed_agent_testutil.h"

namespace torvi::managed_agent {
namespace {

using contracts::OperationContext;
using testutil::ServiceFixture;

// Pins the error texts that callers see, columns included, so a change in the decoder's position
// counting or in the order of the checks shows up here.
TEST(ManagedAgentService, DecodingAndMethodErrors) {
  ServiceFixture f;
  struct Case {
    std::string method;
    std::string payload;
    std::string error;
  };
  // Prefix of the decoding, validation and unknown session errors below. An unknown method answers
  // with the bare "method not found", and method names must match exactly, in case and in length.
  const std::string ia = "invalid argument: ";
  // Columns count from 1. A missing field is reported one past the closing brace of its object: in
  // the payload with "args":[] the inner brace is column 40, so `cmd` is missing at 41. An array
  // that is too short is reported at its closing bracket, and a duplicate key where the second key
  // starts, column 17. The mode written as {"session":null} decodes like "session", since that
  // call gets as far as the unknown session error, which quotes the id with its escapes.
  const std::vector<Case> cases = {
      {"Start_session_v1", R"({"agent_id":"a"})", "method not found"},
      {"start_session_v1x", R"({"agent_id":"a"})", "method not found"},
      {"start_session_v1", "{}", ia + "missing field `agent_id` at line 1 column 3"},
      {"start_session_v1", R"({"agent_id":""})", ia + "'agent_id' is required"},
      {"start_session_v1", R"({"agent_id":"a","agent_id":"b"})",
       ia + "duplicate field `agent_id` at line 1 column 17"},
      {"start_session_v1", R"({"agent_id":"a"} x)", ia + "trailing characters at line 1 column 18"},
      {"start_session_v1", "7",
       ia + "invalid type: integer `7`, expected struct StartSessionRequest at line 1 column 1"},
      {"start_session_v1", "[]",
       ia + "invalid length 0, expected struct StartSessionRequest with 6 elements at line 1 "
            "column 2"},
      {"start_session_v1", R"({"agent_id":"a","spawn_spec":{"args":[]}})",
       ia + "missing field `cmd` at line 1 column 41"},
      {"start_session_v1", R"({"agent_id":"a","spawn_spec":[]})",
       ia + "invalid length 0, expected struct SpawnSpec with 4 elements at line 1 column 31"},
      {"start_session_v1", R"({"agent_id":"a","spawn_spec":5})",
       ia + "invalid type: integer `5`, expected struct SpawnSpec at line 1 column 30"},
      {"start_session_v1", R"({"agent_id":"a","repos":[{"alias":"x"}]})",
       ia + "missing field `host_path` at line 1 column 39"},
      {"start_session_v1", R"({"agent_id":"a","repos":[[]]})",
       ia + "invalid length 0, expected struct WorkspaceRepo with 2 elements at line 1 column 27"},
      {"start_session_v1", R"({"agent_id":"a/b"})",
       ia + "'agent_id' must be one path segment (no '/', not '.' or '..'), got \"a/b\""},
      {"start_session_v1", R"({"agent_id":".."})",
       ia + "'agent_id' must be one path segment (no '/', not '.' or '..'), got \"..\""},
      {"start_session_v1", R"({"agent_id":"a","repos":[{"host_path":"/h","alias":"."}]})",
       ia + "repos alias must be one path segment (no '/', not '.' or '..'), got \".\""},
      {"cancel_v1", R"({"session_id":"x","mode":"nope"})",
       ia + "unknown variant `nope`, expected `turn` or `session` at line 1 column 32"},
      {"cancel_v1", R"({"session_id":"x","mode":3})",
       ia + "invalid type: integer `3`, expected enum CancelMode at line 1 column 26"},
      {"cancel_v1", R"({"session_id":"x"})", ia + "missing field `mode` at line 1 column 19"},
      {"cancel_v1", "[]",
       ia + "invalid length 0, expected struct CancelRequest with 2 elements at line 1 column 2"},
      {"cancel_v1", R"({"session_id":"nobody","mode":"turn"})",
       ia + "unknown session_id \"nobody\""},
      {"cancel_v1", R"({"session_id":"a\"b\n","mode":{"session":null}})",
       ia + "unknown session_id \"a\\\"b\\n\""},
      {"get_session_v1", "[]",
       ia + "invalid length 0, expected struct GetSessionRequest with 1 element at line 1 column 2"},
      {"get_session_v1", R"({"session_id":1})",
       ia + "invalid type: integer `1`, expected a string at line 1 column 15"},
      {"get_session_v1", R"(["nobody"])", ia + "unknown session_id \"nobody\""},
  };
  for (const auto& c : cases) {
    auto r = f.call(c.method, c.payload);
    // The streamed *r is evaluated only when the assertion fails, that is when r holds a value, so
    // reading it there is valid.
    ASSERT_FALSE(r) << c.method << " " << c.payload << " answered " << *r;
    EXPECT_EQ(r.error().to_string(), c.error) << c.method << " " << c.payload;
  }
  // Unknown keys are skipped, blanks after the value accepted.
  EXPECT_TRUE(f.call("start_session_v1", " {\"agent_id\":\"a\",\"extra\":[1,{}]} \n\t"));
  // The array form takes the six fields in the struct's order: agent_id, repos, model, owner_id,
  // zone_id, spawn_spec. A null spawn_spec counts as none.
  EXPECT_TRUE(f.call("start_session_v1", R"(["a",[],"m","o","z",null])"));
}

TEST(ManagedAgentService, SessionEntriesRepliesCancelAndRelease) {
  ServiceFixture f;
  // Of the five repositories, "skip" has no host_path and "/src/b" no alias, so both are dropped.
  // "a", "r" and "c" remain, and "r" has a host path that is not absolute.
  auto started = f.call("start_session_v1", R"({"agent_id":"worker","model":"m1","repos":[
      {"host_path":"/src/a","alias":"a"},{"host_path":"","alias":"skip"},
      {"host_path":"/src/b","alias":""},{"host_path":"relative","alias":"r"},
      {"host_path":"/src/c","alias":"c"}]})");
  ASSERT_TRUE(started) << started.error().to_string();
  const std::string pid = ServiceFixture::session_of(*started);
  // Stops the test on a malformed id, because the paths and payloads below are built from it.
  ASSERT_TRUE(std::regex_match(pid, std::regex("pid-[0-9a-f]{12}"))) << *started;
  // os_pid is null because a session without a spawn_spec has no child process.
  EXPECT_EQ(*started, "{\"session_id\":\"" + pid + "\",\"workspace_path\":\"/proc/" + pid +
                          "/workspace/\",\"os_pid\":null}");

  auto info = f.call("get_session_v1", "{\"session_id\":\"" + pid + "\"}");
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, "{\"session_id\":\"" + pid + "\",\"agent_id\":\"worker\",\"workspace_path\":\"/proc/" +
                       pid + "/workspace/\",\"model\":\"m1\",\"state\":\"warming_up\",\"reason\":null}");
  auto record = f.kernel->agents().get(pid);
  ASSERT_TRUE(record);
  // The request names no owner or zone, so the record takes "system" and "root" instead.
  EXPECT_EQ(record->owner_id, "system");
  EXPECT_EQ(record->zone_id, "root");
  // Only complete repositories are recorded; the relative one stops the links after it.
  ASSERT_EQ(record->repos.size(), 3u);
  const std::string dir = "/proc/" + pid;
  for (const auto& p : {dir, dir + "/workspace", dir + "/sessions", dir + "/tasks",
                        dir + "/chat-with-me", dir + "/agent", dir + "/workspace/chat-with-me",
                        dir + "/workspace/a", std::string("/agents/worker/chat-with-me"),
                        std::string("/agents/worker/state")}) {
    EXPECT_TRUE(f.exists(p)) << p;
  }
  // Links are made in request order and stop at the first failure: "a" exists, "r" fails and "c"
  // is never tried. The start itself still succeeds, so the record can list repositories that have
  // no link.
  EXPECT_FALSE(f.exists(dir + "/workspace/r"));
  EXPECT_FALSE(f.exists(dir + "/workspace/c"));

  // A second session of the same agent shares its inbox and state stream.
  auto second = f.call("start_session_v1", R"({"agent_id":"worker"})");
  ASSERT_TRUE(second);
  EXPECT_NE(ServiceFixture::session_of(*second), pid);

  // Cancelling a turn answers the same as cancelling the session but leaves the session and its
  // directory in place, which is why the same id can be cancelled again below.
  auto turn = f.call("cancel_v1", "{\"session_id\":\"" + pid + "\",\"mode\":\"turn\"}");
  ASSERT_TRUE(turn);
  EXPECT_EQ(*turn, "{\"cancelled\":true}");
  EXPECT_TRUE(f.exists(dir + "/workspace"));

  auto gone = f.call("cancel_v1", "[\"" + pid + "\",\"session\"]");
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, "{\"cancelled\":true}");
  for (const auto& p : {dir, dir + "/workspace", dir + "/chat-with-me", dir + "/agent",
                        dir + "/workspace/a", dir + "/workspace/chat-with-me"}) {
    EXPECT_FALSE(f.exists(p)) << p;
  }
  // The inbox and state stream belong to the agent id, not to the session, so they must survive
  // the clean-up of "/proc/<pid>". The second session of "worker" is still using them.
  EXPECT_TRUE(f.exists("/agents/worker/chat-with-me"));
  EXPECT_TRUE(f.exists("/agents/worker/state"));
  // A cancelled session is forgotten, not kept in a final state: the lookup gives the same error
  // as for an id that never existed.
  auto after = f.call("get_session_v1", "{\"session_id\":\"" + pid + "\"}");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().to_string(), "invalid argument: unknown session_id \"" + pid + "\"");
  EXPECT_FALSE(f.service->owns(pid));
}

TEST(ManagedAgentService, ReportStatePublishesAttentionChanges) {
  ServiceFixture f;
  auto started = f.call("start_session_v1", R"({"agent_id":"att"})");
  ASSERT_TRUE(started);
  const std::string pid = ServiceFixture::session_of(*started);
  using S = kernel::AgentState;
  struct Step {
    S state;
    std::optional<std::string> reason;
    std::string published;  // empty: nothing
  };
  // An entry is expected only when AWAITING_INPUT is entered or left. The fourth step repeats that
  // state with another reason and publishes nothing, and READY to BUSY and back is silent too. The
  // nine steps leave three entries, from the third, fifth and ninth. State names are upper case
  // here, unlike in the get_session_v1 reply.
  const std::vector<Step> steps = {
      {S::READY, std::nullopt, ""},
      {S::BUSY, std::nullopt, ""},
      {S::AWAITING_INPUT, "need a file", R"({"reason":"need a file","state":"AWAITING_INPUT"})"},
      {S::AWAITING_INPUT, std::nullopt, ""},
      {S::READY, std::nullopt, R"({"reason":null,"state":"READY"})"},
      {S::BUSY, std::nullopt, ""},
      {S::READY, std::nullopt, ""},
      {S::BUSY, std::nullopt, ""},
      {S::AWAITING_INPUT, std::nullopt, R"({"reason":null,"state":"AWAITING_INPUT"})"},
  };
  // Read position in the state stream. It moves to next_offset only after an expected entry, so an
  // unwanted entry from a silent step would be found by the read that follows that step.
  std::uint64_t offset = 0;
  const std::string state_path = a2a::agent_state_path("att");
  for (const auto& s : steps) {
    // report_state returns an expected<bool>, so this checks that the transition was accepted, not
    // the bool inside it.
    ASSERT_TRUE(f.service->report_state(pid, s.state, s.reason)) << kernel::agent_state_name(s.state);
    auto r = f.kernel->streams().read_at(state_path, offset);
    ASSERT_TRUE(r);
    if (s.published.empty()) {
      EXPECT_FALSE(*r) << "unexpected entry " << (*r)->payload;
    } else {
      ASSERT_TRUE(*r) << s.published;
      EXPECT_EQ((*r)->payload, s.published);
      offset = (*r)->next_offset;
    }
  }
  EXPECT_EQ(f.kernel->agents().get(pid)->state, S::AWAITING_INPUT);
  // Through the kernel's seam, as the registry's Call route does it.
  auto host = f.kernel->agent_session_host();
  ASSERT_TRUE(host && host->owns(pid));
  ASSERT_TRUE(host->report_state(pid, S::BUSY, std::nullopt));
  // The offset already lies past the ninth step's entry, so this read can only return what the
  // BUSY report added on leaving AWAITING_INPUT.
  auto r = f.kernel->streams().read_at(state_path, offset);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->payload, R"({"reason":null,"state":"BUSY"})");
  // A refused transition is still published when attention changes (best effort).
  EXPECT_FALSE(host->report_state(pid, S::REGISTERED, std::nullopt));
}

TEST(ManagedAgentService, CallerRules) {
  ServiceFixture f;
  auto user = [](const std::string& id) {
    return OperationContext::make(id, "root", false, std::nullopt, false);
  };
  // This caller has the admin flag set as well, so its refusals below show that a foreign trust
  // domain outweighs admin rights.
  auto foreign = OperationContext::make("r", "root", true, "x", false);
  foreign.foreign_trust_domain = "other";
  auto admin = OperationContext::make("root-user", "root", true, std::nullopt, false);

  auto mine = f.call("start_session_v1", R"({"agent_id":"u1a"})", user("u1"));
  ASSERT_TRUE(mine) << mine.error().to_string();
  const std::string pid = ServiceFixture::session_of(*mine);
  // With no owner_id in the request the caller becomes the owner, and the cancel rules below
  // compare against that.
  EXPECT_EQ(f.kernel->agents().get(pid)->owner_id, "u1");
  auto theirs = f.call("start_session_v1", R"({"agent_id":"u2a"})", user("u2"));
  ASSERT_TRUE(theirs);
  const std::string other = ServiceFixture::session_of(*theirs);

  // One text serves every refusal, whether the caller is foreign, asks for a spawn_spec or touches
  // another owner's session. Only the method name differs.
  const auto denied = [](const std::string& m) {
    return "invalid argument: permission denied: managed_agent." + m +
           " needs an admin or system caller";
  };
  struct Case {
    std::string name;
    std::string method;
    std::string payload;
    OperationContext caller;
    std::string error;  // empty: allowed
  };
  // The order matters, because the cases share two live sessions. The refused cancel must leave
  // u2's session running for the admin to cancel at the end, and u1's session gets a turn cancel
  // before the session cancel that ends it. u9 owns neither session and is let through because its
  // agent id is the session id.
  const std::vector<Case> cases = {
      {"a spawn_spec needs an admin", "start_session_v1",
       R"({"agent_id":"x","spawn_spec":{"cmd":"/bin/true"}})", user("u1"), denied("start_session_v1")},
      {"a session for someone else", "start_session_v1", R"({"agent_id":"x","owner_id":"u2"})",
       user("u1"), denied("start_session_v1")},
      {"a session for oneself, named", "start_session_v1", R"({"agent_id":"x","owner_id":"u1"})",
       user("u1"), ""},
      {"admin for someone else", "start_session_v1", R"({"agent_id":"x","owner_id":"u2"})", admin,
       ""},
      {"foreign callers get nothing", "get_session_v1", "[\"" + pid + "\"]", foreign,
       denied("get_session_v1")},
      {"foreign start", "start_session_v1", R"({"agent_id":"x"})", foreign,
       denied("start_session_v1")},
      {"cancel another owner's session", "cancel_v1", "[\"" + other + "\",\"session\"]",
       user("u1"), denied("cancel_v1")},
      {"the session's own agent may cancel it", "cancel_v1", "[\"" + pid + "\",\"turn\"]",
       OperationContext::make("u9", "root", false, pid, false), ""},
      {"cancel one's own", "cancel_v1", "[\"" + pid + "\",\"session\"]", user("u1"), ""},
      {"admin cancels anyone's", "cancel_v1", "[\"" + other + "\",\"session\"]", admin, ""},
  };
  for (const auto& c : cases) {
    auto r = f.call(c.method, c.payload, c.caller);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    }
  }
}

TEST(ManagedAgentService, SpawnSpecWithoutRawSpawnerTerminatesWith127) {
  auto k = kernel::Kernel::create();
  auto handles = std::make_shared<SessionHandles>();
  // Both the runner and the raw spawner are null, so nothing can run the requested program.
  ManagedAgentService service(k, handles, std::make_shared<TunnelOwners>(), nullptr, nullptr);
  std::optional<std::int32_t> code;
  // The callback reads the exit code while the agent is being terminated, so the record must still
  // be in the registry when callbacks run. k is captured by reference, so that the kernel's own
  // callback does not hold a shared_ptr to the kernel.
  k->agents().register_on_terminate("t", [&](const std::string& pid) {
    code = k->agents().get(pid)->exit_code;
  });
  // dispatch acts as a system caller, so the spawn_spec passes the access check and the refusal
  // comes from the missing spawner.
  auto r = service.dispatch("start_session_v1", R"({"agent_id":"a","spawn_spec":{"cmd":"x"}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "invalid argument: spawn_spec (raw subprocess host) requires a unix build with the "
            "subprocess-host feature");
  // The agent is registered before the spawn is refused, so the failed start has to terminate it
  // as well. Without that the callback would not run and code would stay empty.
  EXPECT_EQ(code, 127);
}

// A session's own entries go when it ends; its tunnel's fd/ and exit stay a bounded while (the
// tunnel's teardown time) so that a caller can read the exit record and the last output, then go
// with /proc/<pid>. The same whether the session was cancelled or its program ended by itself.
TEST(ManagedAgentService, ProcEntriesAfterTheSessionEnds) {
  struct Case {
    std::string name;
    std::string cmd;
    bool cancel;
    std::string exit_record;
  };
  const std::vector<Case> cases = {
      {"cancelled", "sleep 30", true, R"({"code":null,"signal":9})"},
      {"exited", "exit 4", false, R"({"code":4,"signal":null})"},
  };
  for (const auto& c : cases) {
    // The timings must keep the tunnel's entries long enough for the checks right after the
    // session ends, yet let them go within the 10 seconds waited for further down.
    ServiceFixture f({std::chrono::milliseconds(3000), std::chrono::milliseconds(40)});
    // The command is pasted between two raw strings that supply its JSON quotes, giving
    // "args":["-c","exit 4"] for the second case. A cmd containing a quote or backslash would
    // break the payload, as nothing escapes it.
    auto started = f.call(
        "start_session_v1",
        R"({"agent_id":"w","spawn_spec":{"cmd":"/bin/sh","args":["-c",")" + c.cmd + R"("]}})");
    ASSERT_TRUE(started) << c.name << ": " << started.error().to_string();
    const std::string pid = ServiceFixture::session_of(*started);
    const std::string dir = "/proc/" + pid;
    // A cancel removes the session's own entries before it answers, so no waiting is needed. When
    // the program ends by itself no reply marks that moment, so the other branch polls.
    if (c.cancel) {
      auto done = f.call("cancel_v1", "{\"session_id\":\"" + pid + "\",\"mode\":\"session\"}");
      ASSERT_TRUE(done) << c.name;
      EXPECT_EQ(*done, "{\"cancelled\":true}") << c.name;
    } else {
      ASSERT_TRUE(ServiceFixture::eventually([&] { return !f.exists(dir + "/agent"); },
                                             std::chrono::seconds(10)))
          << c.name;
    }
    // Gone when the cancel answers (or once the end of the program is handled, the last of them
    // being the agent link).
    for (const auto& p : {dir + "/workspace", dir + "/sessions", dir + "/tasks",
                          dir + "/chat-with-me", dir + "/agent"}) {
      EXPECT_FALSE(f.exists(p)) << c.name << " " << p;
    }
    // Still there, bounded: the exit record can be read.
    EXPECT_TRUE(f.exists(dir + "/exit")) << c.name;
    EXPECT_TRUE(f.exists(dir + "/fd/1")) << c.name;
    // The record has either a code or a signal and null for the other: "exit 4" gives code 4,
    // while the cancelled sleep was killed by signal 9.
    EXPECT_EQ(f.read_until_closed(dir + "/exit", std::chrono::seconds(10)), c.exit_record)
        << c.name;
    EXPECT_TRUE(
        ServiceFixture::eventually([&] { return !f.exists(dir); }, std::chrono::seconds(10)))
        << c.name;
    for (const auto& p :
         {dir + "/exit", dir + "/fd", dir + "/fd/0", dir + "/fd/1", dir + "/fd/2"}) {
      EXPECT_FALSE(f.exists(p)) << c.name << " " << p;
    }
    // This was the agent's only session in the fixture, so the inbox remains even with no session
    // left to use it.
    EXPECT_TRUE(f.exists("/agents/w/chat-with-me")) << c.name;
  }
}

// A cluster in which one other member, node 7, holds the entries of one session.
class OneRemoteSession final : public kernel::NoopDistributedCoordinator {
 public:
  // Has the shape of a real session id, "pid-" and 12 lower-case hex digits. Other shapes are
  // rejected before the cluster is asked.
  static constexpr const char* kPid = "pid-0123456789ab";
  std::optional<kernel::ClusterMember> member_holding(const kernel::KernelRef&, std::string_view path,
                                                      std::vector<kernel::ClusterMember>*) override {
    // Guards asked, since the kernel calls below are made through on_pool while the test body
    // reads the log.
    std::lock_guard lock(mu);
    // Logged before the answer is chosen, so questions that find no member are counted too.
    asked.emplace_back(path);
    const std::string dir = std::string("/proc/") + kPid;
    // Two paths are answered because the callers ask differently: get and cancel ask about the
    // "sessions" directory, reads and writes below the session ask about "/proc/<pid>" itself.
    if (path == dir || path == dir + "/sessions") return kernel::ClusterMember{7, "127.0.0.1:4242"};
    return std::nullopt;
  }
  std::vector<std::string> questions() {
    std::lock_guard lock(mu);
    // Hands over the log and empties it, so each check sees only the questions asked since the
    // previous one.
    return std::exchange(asked, {});
  }
  std::mutex mu;
  std::vector<std::string> asked;
};

// A session another node runs is named through this one, by its Call methods and by every call
// on its entries; an id no node runs is unknown as before, and what this node runs or could not
// be a session's id never makes it ask.
TEST(ManagedAgentService, ASessionOfAnotherNodeIsNamedAndNothingChanges) {
  ServiceFixture f;
  auto cluster = std::make_shared<OneRemoteSession>();
  f.kernel->set_distributed_coordinator(cluster);
  const std::string remote = OneRemoteSession::kPid;
  const std::string elsewhere = " is served by node 7 (127.0.0.1:4242); call it there";
  const std::string ia = "invalid argument: ";
  struct Case {
    std::string method;
    std::string payload;
    std::string error;
    std::vector<std::string> asked;
  };
  // The last column lists the exact questions each call may ask. "pid-ffffffffffff" is well
  // formed, so it costs one question before it is unknown; "nobody" and the id ending in
  // upper-case "AB" cost none.
  const std::vector<Case> calls = {
      {"get_session_v1", R"({"session_id":"pid-0123456789ab"})", ia + "session " + remote + elsewhere,
       {"/proc/" + remote + "/sessions"}},
      {"cancel_v1", R"({"session_id":"pid-0123456789ab","mode":"session"})", ia + "session " + remote + elsewhere,
       {"/proc/" + remote + "/sessions"}},
      {"cancel_v1", R"({"session_id":"pid-0123456789ab","mode":"turn"})", ia + "session " + remote + elsewhere,
       {"/proc/" + remote + "/sessions"}},
      {"get_session_v1", R"({"session_id":"pid-ffffffffffff"})", ia + "unknown session_id \"pid-ffffffffffff\"",
       {"/proc/pid-ffffffffffff/sessions"}},
      {"get_session_v1", R"({"session_id":"nobody"})", ia + "unknown session_id \"nobody\"", {}},
      {"cancel_v1", R"({"session_id":"pid-0123456789AB","mode":"session"})",
       ia + "unknown session_id \"pid-0123456789AB\"", {}},
  };
  for (const auto& c : calls) {
    auto r = f.call(c.method, c.payload);
    ASSERT_FALSE(r) << c.payload;
    EXPECT_EQ(r.error().to_string(), c.error) << c.payload;
    EXPECT_EQ(cluster->questions(), c.asked) << c.payload;
  }

  auto ctx = OperationContext::make("u", "root", true, std::nullopt, true);
  const std::string fd0 = "/proc/" + remote + "/fd/0";
  const std::string fd1 = "/proc/" + remote + "/fd/1";
  // A generic lambda, so that one check fits the result types of all four kernel calls. The
  // message starts with the full path that was called, where the Call methods say "session" and
  // the id.
  const auto named = [&](const auto& r, const std::string& path) {
    return !r && r.error().kind() == kernel::KernelError::Kind::ServedElsewhere &&
           r.error().message() == path + elsewhere;
  };
  f.on_pool([&] {
    EXPECT_TRUE(named(f.kernel->stream_write_nowait(fd0, "x", ctx), fd0));
    EXPECT_TRUE(named(f.kernel->sys_write_one(fd0, ctx, "x", 0, true), fd0));
    EXPECT_TRUE(named(f.kernel->sys_read_one(fd1, ctx, true, 0, 0), fd1));
    EXPECT_TRUE(named(f.kernel->sys_stream_read_at(fd1, 0, 0, ctx), fd1));
  });
  // One question for each of the four calls, about the session's directory and not the fd path
  // that was used.
  EXPECT_EQ(cluster->questions(), std::vector<std::string>(4, "/proc/" + remote));
  // The refused writes and reads must not have created local entries for the remote session.
  EXPECT_FALSE(f.exists(fd0));
  EXPECT_FALSE(f.exists("/proc/" + remote));

  // A session of this node answers for itself: nothing is asked of the others.
  auto started = f.call("start_session_v1", R"({"agent_id":"here"})");
  ASSERT_TRUE(started);
  const std::string local = ServiceFixture::session_of(*started);
  f.on_pool([&] {
    auto read = f.kernel->sys_read_one("/proc/" + local + "/fd/1", ctx, true, 0, 0);
    // An ASSERT in a lambda returns from the lambda only, so the checks after on_pool still run if
    // this one fails. The session has no spawn_spec and so no fd entries; the plain FileNotFound
    // shows that a local id is not passed on to the cluster.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), kernel::KernelError::Kind::FileNotFound);
  });
  EXPECT_TRUE(f.call("get_session_v1", "{\"session_id\":\"" + local + "\"}"));
  // Covers everything since the previous check: the two exists calls, the start, the read and the
  // lookup.
  EXPECT_EQ(cluster->questions(), std::vector<std::string>{});
}

}  // namespace
}  // namespace torvi::managed_agent
