/*
 * These tests drive `dispatch` against an in-process kernel and check the JSON replies, then check
 * the two JSON writers, `descriptor_to_json` and `agent_error_payload`, directly. A caller
 * context, a method name and a payload go through the fixture's `run`, and the reply is compared
 * by its error flag, its code and its text. Table tests share one kernel across their rows, so a
 * row can depend on what earlier rows registered or removed. The last part puts a recording
 * session host into the kernel to show which updates pass through it.
 */
#include "transport/grpc/call_dispatch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "kernel/core/agent_session_host.h"
#include "kernel/core/agents.h"
#include "kernel/kernel/kernel.h"
#include "transport/grpc/error_payload.h"

namespace torvi::transport::call_dispatch {
namespace {

using contracts::OperationContext;
using nlohmann::json;

// Neither the admin nor the system flag is set, so a change to a process is allowed to this caller
// only as its owner.
OperationContext user(const char* name) {
  return OperationContext::make(name, "zone", false, std::nullopt, false);
}
OperationContext admin() {
  return OperationContext::make("root", "zone", true, std::nullopt, false);
}
// The system flag is the last argument and the admin flag stays false, so rows using this context
// show that the system flag alone is enough.
OperationContext system_ctx() {
  return OperationContext::make("daemon", "zone", false, std::nullopt, true);
}
// The same kind of unprivileged caller, but it carries a process id, which lets a process act on
// itself even when its user is not the owner.
OperationContext agent(const char* owner, const char* pid) {
  return OperationContext::make(owner, "zone", false, std::string_view(pid), false);
}

// Returns the error code, or 0 when there is none. Parsing runs with exceptions off, so broken
// JSON becomes a discarded value that is not an object and also gives 0, as does the "{}" fallback
// payload.
int code_of(const std::string& payload) {
  auto doc = json::parse(payload, nullptr, false);
  return doc.is_object() && doc.contains("code") ? doc["code"].get<int>() : 0;
}

class CallDispatch : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each TEST_F, so each test makes its own kernel and
  // process ids such as p1 can be used again from test to test.
  std::shared_ptr<kernel::Kernel> kernel = kernel::Kernel::create();

  torvi::grpc::vfs::CallResponse run(const OperationContext& who, std::string_view method,
                                     std::string_view payload) {
    return dispatch(*kernel, who, method, payload);
  }
  // The "result" member of a successful reply.
  json result(const OperationContext& who, std::string_view method, std::string_view payload) {
    auto r = run(who, method, payload);
    // EXPECT records the failure and goes on. A reply with no result then comes back as the text
    // "<no result>", so the caller's own check fails too.
    EXPECT_FALSE(r.is_error()) << method << " " << payload << ": " << r.payload();
    auto doc = json::parse(r.payload(), nullptr, false);
    return doc.is_object() && doc.contains("result") ? doc["result"] : json("<no result>");
  }
};

// One scenario as an ordered table: each row runs against the registry the rows before it left.
// `expect` is the whole reply payload when it starts with '{', else a part of it.
TEST_F(CallDispatch, AgentSurfaceScenario) {
  struct Row {
    OperationContext who;
    std::string method;
    std::string payload;
    // Error rows use the names from error_payload.h where one exists. -32006, the conflict code
    // for a duplicate pid or a refused state change, has no name there and is written as a number.
    int code;  // 0: a result reply
    std::string expect;
  };
  // Bob registers most of the processes and eve owns none of them, so her rows show the refusals.
  const auto bob = user("bob");
  const auto eve = user("eve");
  // Order matters here: p1 must exist before the duplicate, signal and permission rows, and the
  // admin's SIGKILL must come before the lookup that finds it gone. The local id 4294967303 is
  // 2^32 + 7, so cutting it to 32 bits would give 7 and collide with the earlier process 4242.7. A
  // host_pid that is text or a fraction is not used as a host pid, and the pid falls back to the
  // connection id, as with c-3. Removing an unknown pid answers false instead of an error, even
  // for eve.
  const std::vector<Row> rows = {
      // Managed registration: the owner is the caller, whatever the payload names.
      {bob, "agent_register",
       R"({"name":"w","pid":"p1","owner_id":"eve","zone_id":"z","kind":"worker","labels":{"a":"x","n":5,"o":{"k":true}}})",
       0, R"("kind":"WORKER","labels":{"a":"x","n":"5","o":"{\"k\":true}"})"},
      {bob, "agent_get", R"({"pid":"p1"})", 0, R"("owner_id":"bob")"},
      {bob, "agent_register", R"({"name":"w","pid":"p1"})", -32006, "process already exists: p1"},
      {bob, "agent_register", R"({"name":"c","pid":"c1","parent_pid":"nope"})", kCodeNotFound,
       "process not found: parent not found: nope"},
      // Mixed case is not a kind name: the default kind.
      {bob, "agent_register", R"({"name":"m","pid":"p2","kind":"Worker","cwd":""})", 0,
       R"("cwd":"/")"},
      {bob, "agent_get", R"({"pid":"p2"})", 0, R"("kind":"MANAGED")"},
      {bob, "agent_register", R"({"name":"e","pid":"p3","external_connection_id":"conn"})", 0,
       R"("external_info":{"connection_id":"conn","last_heartbeat_ms":null,"protocol":"grpc","remote_addr":null})"},
      // External registration: host pid and the whole 64-bit local id form the process id.
      {bob, "agent_register_external",
       R"({"name":"x","connection_id":"c-1","host_pid":4242,"local_id":7,"protocol":"mcp"})", 0,
       R"("pid":"4242.7")"},
      {bob, "agent_register",
       R"({"name":"x","connection_id":"c-2","host_pid":4242,"local_id":4294967303})", 0,
       R"("pid":"4242.4294967303")"},
      {bob, "agent_register", R"({"name":"x","connection_id":"c-3","host_pid":"4242"})", 0,
       R"("pid":"c-3")"},
      {bob, "agent_register", R"({"name":"x","connection_id":"c-4","host_pid":1.5})", 0,
       R"("kind":"UNMANAGED")"},
      // Signals and states: validated before the registry is asked.
      {bob, "agent_signal", R"({"pid":"p1"})", kCodeInvalidOrMissing,
       R"({"code":-32005,"message":"invalid or missing agent signal"})"},
      {bob, "agent_signal", R"({"pid":"p1","sig":"sigterm","signal":"SIGTERM"})",
       kCodeInvalidOrMissing, "invalid or missing agent signal"},
      {bob, "agent_update_state", R"({"pid":"p1","state":"Ready"})", kCodeInvalidOrMissing,
       R"({"code":-32005,"message":"invalid or missing agent state"})"},
      {bob, "agent_update_state", R"({"pid":"p1","state":"BUSY"})", -32006,
       "cannot transition p1 from REGISTERED to BUSY"},
      {bob, "agent_update_state", R"({"pid":"p1","new_state":"warming_up"})", 0,
       R"("state":"WARMING_UP")"},
      {bob, "agent_update_state", R"({"pid":"ghost","state":"READY"})", kCodeNotFound,
       "process not found: ghost"},
      // Heartbeats and external removal are for unmanaged processes only.
      {bob, "agent_heartbeat", R"({"pid":"p1"})", kCodeInvalidOrMissing,
       "invalid kind: heartbeat only for unmanaged processes: p1"},
      {bob, "agent_heartbeat", R"({"pid":"4242.7"})", 0, R"("protocol":"mcp")"},
      {bob, "agent_heartbeat", R"({"pid":"ghost"})", kCodeNotFound, "process not found: ghost"},
      {bob, "agent_unregister_external", R"({"pid":"p1"})", kCodeInvalidOrMissing,
       "unregister_external only for unmanaged processes: p1"},
      // Only the owner, the process itself or an admin may change a process.
      {eve, "agent_signal", R"({"pid":"p1","sig":"SIGKILL"})", kCodePermissionDenied,
       "agent_signal of process p1 is open only to its owner or an admin"},
      {eve, "agent_update_state", R"({"pid":"p1","state":"TERMINATED"})", kCodePermissionDenied,
       "open only to its owner"},
      {eve, "agent_unregister", R"({"pid":"p1"})", kCodePermissionDenied, "open only to its owner"},
      {eve, "agent_heartbeat", R"({"pid":"4242.7"})", kCodePermissionDenied,
       "open only to its owner"},
      {agent("eve", "4242.7"), "agent_heartbeat", R"({"pid":"4242.7"})", 0, R"("pid":"4242.7")"},
      {eve, "agent_unregister", R"({"pid":"ghost"})", 0, R"({"result":false})"},
      {bob, "agent_signal", R"({"pid":"p2","signal":"SIGUSR1","payload":{"k":"v"}})", 0,
       R"("pid":"p2")"},
      {admin(), "agent_signal", R"({"pid":"p1","sig":"SIGKILL"})", 0, R"("exit_code":-9)"},
      {bob, "agent_get", R"({"pid":"p1"})", 0, R"({"result":null})"},
      {bob, "agent_unregister_external", R"({"pid":"4242.7"})", 0, R"({"result":true})"},
      {bob, "agent_unregister", R"({"pid":"p2"})", 0, R"({"result":true})"},
      // An admin may file a process for someone else, and is the owner when it names nobody.
      {admin(), "agent_register", R"({"name":"a","pid":"p4","owner_id":"carol"})", 0,
       R"("owner_id":"carol")"},
      {system_ctx(), "agent_register", R"({"name":"a","pid":"p5"})", 0, R"("owner_id":"daemon")"},
  };
  // A failed row does not stop the loop, but later rows build on its effect, so read the first
  // failure first.
  for (const auto& row : rows) {
    auto r = run(row.who, row.method, row.payload);
    const std::string label = row.who.user_id + " " + row.method + " " + row.payload;
    EXPECT_EQ(r.is_error(), row.code != 0) << label << ": " << r.payload();
    // The code is compared only on error rows, since a result reply has no code member.
    if (row.code != 0) {
      EXPECT_EQ(code_of(r.payload()), row.code) << label;
    }
    // Fragments in the table begin with a quote or a letter, so a leading brace is enough to tell
    // a whole payload from a part. Whole payloads must match byte for byte, including member
    // order.
    if (row.expect.starts_with("{")) {
      EXPECT_EQ(r.payload(), row.expect) << label;
    } else {
      EXPECT_NE(r.payload().find(row.expect), std::string::npos) << label << ": " << r.payload();
    }
  }
}

TEST_F(CallDispatch, PayloadReading) {
  const auto bob = user("bob");
  // One process in each of two zones makes the count tell what was read: 1 means the zone_id
  // filter was applied, 2 means there was no filter. ASSERT is used because the counts mean
  // nothing if a registration fails.
  ASSERT_FALSE(run(bob, "agent_register", R"({"name":"a","pid":"p1","zone_id":"z1"})").is_error());
  ASSERT_FALSE(run(bob, "agent_register", R"({"name":"b","pid":"p2","zone_id":"z2"})").is_error());

  // Nesting counts arrays and objects together: 126 arrays around one object make 127 levels,
  // which are accepted. The zone_id inside is not at the top level, so it filters nothing and both
  // processes are listed.
  std::string deep127 = std::string(126, '[') + R"({"zone_id":"z1"})" + std::string(126, ']');
  // 127 arrays around an empty object make 128 levels, one more than is accepted.
  std::string deep128 = std::string(127, '[') + "{}" + std::string(127, ']');
  struct Case {
    std::string payload;
    int listed;  // -1: the invalid-argument error
  };
  // The rows separate two kinds of odd input. Well-formed JSON of the wrong shape, such as a
  // number or a zone_id of 5, only loses its filters, while text that is not one complete JSON
  // document is an error.
  const std::vector<Case> cases = {
      {"", 2},  // no payload: no filters
      {R"({"zone_id":"z1"})", 1},
      {"{\"zone_id\":\"z1\"} \t\r\n", 1},            // white space may follow the document
      {R"({"zone_id":"z1","kind":"nonsense"})", 1},  // an unknown kind drops that filter
      {R"({"zone_id":""})", 2},                      // an empty text is no filter
      {R"({"zone_id":5})", 2},
      {"[1,2]", 2},  // not an object: every key is missing
      {"7", 2},
      {deep127, 2},  // 127 levels are read (the object is inside arrays)
      {"not json", -1},
      {R"({"zone_id":"z1"} x)", -1},
      {R"({"zone_id":"z1")", -1},
      {deep128, -1},
      {"\"\xff\"", -1},  // invalid UTF-8 inside a string
  };
  for (const auto& c : cases) {
    auto r = run(bob, "agent_list", c.payload);
    if (c.listed < 0) {
      EXPECT_TRUE(r.is_error()) << c.payload.substr(0, 40);
      EXPECT_EQ(code_of(r.payload()), kCodeInvalidOrMissing) << r.payload();
      // The message names the method, so this also shows that the refusal came from reading the
      // payload of agent_list.
      EXPECT_NE(r.payload().find("invalid agent_list payload"), std::string::npos) << r.payload();
      // An error document has no result array to count.
      continue;
    }
    // ASSERT ends the test on an unexpected error, so the size check below only runs on a result
    // reply.
    ASSERT_FALSE(r.is_error()) << c.payload.substr(0, 40) << ": " << r.payload();
    auto doc = json::parse(r.payload());
    EXPECT_EQ(doc["result"].size(), static_cast<std::size_t>(c.listed)) << c.payload.substr(0, 40);
  }
  // A string inside the document may hold brackets without counting as nesting.
  std::string bracketed = R"({"pid":")" + std::string(300, '[') + R"("})";
  // No process has this pid, so null means the payload was read and looked up. Had the 300
  // brackets counted as levels, the reply would be an error document.
  EXPECT_EQ(run(bob, "agent_get", bracketed).payload(), R"({"result":null})");
}

TEST_F(CallDispatch, FixedNamesAndServiceRoute) {
  struct Case {
    OperationContext who;
    std::string method;
    std::string payload;
    int code;
    std::string expect;
  };
  // The fixed service names ignore their payload, as "anything at all" shows. For a dotted method
  // the service is the text before the first dot, so `nosuch.deep.method` asks for `nosuch`, and
  // the missing service is reported even though "{" is not valid JSON. Other names must match
  // exactly: a capital letter or a trailing space makes them unknown. The runs of spaces inside
  // the last message are part of the compared text.
  const std::vector<Case> cases = {
      {admin(), "service_start_all", "anything at all", 0, R"({"result":null})"},
      {system_ctx(), "service_close_all", "", 0, R"({"result":null})"},
      {user("bob"), "service_stop_all", "{}", kCodePermissionDenied,
       "permission denied: service_stop_all needs an admin or system caller"},
      {user("bob"), "service_lookup", "{}", kCodeInternal,
       R"({"code":-32603,"message":"service_lookup is not available in subprocess mode"})"},
      {user("bob"), "nosuch.deep.method", "{", kCodeInternal, "service not found: nosuch"},
      {user("bob"), "plugin.load", "{}", kCodeInternal, "plugin.load: "},
      {admin(), "plugin.load", "{}", kCodeInternal,
       "plugin.load: invalid argument: plugin.load/reload is not a Call: the daemon loads the "
       "signed plugins of --plugin-dir when it starts; place the library and its .sig there and "
       "restart the daemon"},
      {user("bob"), "Agent_get", "{}", kCodeInternal,
       "unknown Call method: Agent_get \xE2\x80\x94"},
      {user("bob"), "agent_get ", "{}", kCodeInternal, "unknown Call method: agent_get "},
      {user("bob"), "", "", kCodeInternal,
       "unknown Call method:  \xE2\x80\x94 the generic Call surface carries          registry ops "
       "(agent_*, get_mount_points, service_*) and          `<service>.<method>` plugin dispatch "
       "only. File operations are typed          RPCs on TorviVfsService "
       "(Read/Write/Stat/Readdir/Mkdir/Delete/Rename/         Setattr/Ping); call those instead."},
  };
  for (const auto& c : cases) {
    auto r = run(c.who, c.method, c.payload);
    EXPECT_EQ(r.is_error(), c.code != 0) << c.method << ": " << r.payload();
    if (c.code != 0) {
      EXPECT_EQ(code_of(r.payload()), c.code) << c.method;
    }
    // The same rule as in the scenario test: a leading brace asks for the whole payload, anything
    // else for a part of it.
    if (c.expect.starts_with("{")) {
      EXPECT_EQ(r.payload(), c.expect) << c.method;
    } else {
      EXPECT_NE(r.payload().find(c.expect), std::string::npos) << c.method << ": " << r.payload();
    }
  }

  // This payload is not JSON, yet a result is expected, so the mount list must not depend on
  // reading it.
  auto mounts = result(user("bob"), "get_mount_points", "not json either");
  ASSERT_TRUE(mounts.is_array());
  // Clients get the mount points in ascending order. An empty list or a single entry also counts
  // as sorted.
  EXPECT_TRUE(std::is_sorted(mounts.begin(), mounts.end()));
}

// Members come out in alphabetical order because `nlohmann::json` keeps object keys sorted. The
// expected text therefore does not follow the order of the assignments, and a new member belongs
// at its sorted place.
TEST(CallDispatchJson, DescriptorHasTheTwentyMembersInOrder) {
  kernel::AgentDescriptor d;
  d.pid = "4242.7";
  d.name = "n";
  d.kind = kernel::AgentKind::UNMANAGED;
  d.owner_id = "bob";
  d.zone_id = "z";
  d.state = kernel::AgentState::AWAITING_INPUT;
  d.reason = "why";
  d.exit_code = -9;
  // The largest 32-bit value, which a signed 32-bit conversion would turn into -1.
  d.generation = 4294967295u;
  d.children = {"c1", "c2"};
  d.created_at_ms = 1;
  // The largest 64-bit value, 2^64 - 1. It must be written as an unsigned integer, because a
  // double cannot hold all its digits.
  d.updated_at_ms = 18446744073709551615ull;
  // Given as b then a, and expected as a then b.
  d.labels = {{"b", "2"}, {"a", "1"}};
  d.repos = {{"r", "/m"}};
  d.external_info = kernel::ExternalInfo{"conn", std::nullopt, "grpc", 5};
  // Fields left unset above are still written: absent ones such as parent_pid as null, and cwd and
  // root with their default "/".
  EXPECT_EQ(result_payload(descriptor_to_json(d)),
            R"({"result":{"children":["c1","c2"],"connection_id":null,"created_at_ms":1,"cwd":"/",)"
            R"("exit_code":-9,"external_info":{"connection_id":"conn","last_heartbeat_ms":5,)"
            R"("protocol":"grpc","remote_addr":null},"generation":4294967295,"kind":"UNMANAGED",)"
            R"("labels":{"a":"1","b":"2"},"last_heartbeat_ms":null,"name":"n","owner_id":"bob",)"
            R"("parent_pid":null,"pid":"4242.7","reason":"why","repos":[{"alias":"r",)"
            R"("mount_path":"/m"}],"root":"/","state":"AWAITING_INPUT",)"
            R"("updated_at_ms":18446744073709551615,"zone_id":"z"}})");
  // Text that is not UTF-8 cannot be written as JSON: the fallback payload.
  d.name = "\xff";
  // One bad byte in the name replaces the whole reply, not just that member.
  EXPECT_EQ(result_payload(descriptor_to_json(d)), "{}");
}

TEST(CallDispatchJson, RegistryErrorCodes) {
  using K = kernel::AgentError::Kind;
  struct Case {
    kernel::AgentError error;
    std::string payload;
  };
  // Several kinds share a code: AlreadyExists and InvalidTransition give -32006, InvalidKind and
  // Protocol give -32005. In the transition row the first state is the one being left and the
  // second the one asked for. PidExhausted has a fixed sentence and does not show its text.
  const std::vector<Case> cases = {
      {{K::NotFound, "p"}, R"({"code":-32007,"message":"process not found: p"})"},
      {{K::AlreadyExists, "p"}, R"({"code":-32006,"message":"process already exists: p"})"},
      {{K::InvalidTransition, "p", kernel::AgentState::READY, kernel::AgentState::REGISTERED},
       R"({"code":-32006,"message":"cannot transition p from READY to REGISTERED"})"},
      {{K::InvalidKind, "x"}, R"({"code":-32005,"message":"invalid kind: x"})"},
      {{K::PidExhausted, ""},
       R"({"code":-32603,"message":"failed to allocate a unique process id"})"},
      {{K::Protocol, "y"}, R"({"code":-32005,"message":"protocol error: y"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_error_payload(c.error), c.payload);
}

}  // namespace
}  // namespace torvi::transport::call_dispatch

namespace torvi::transport::call_dispatch {
namespace {

// A host that owns every pid it was told about and records what reached it.
class RecordingHost : public kernel::AgentSessionHost {
 public:
  explicit RecordingHost(kernel::Kernel& k) : kernel_(k) {}
  // Only one pid is owned at a time: setting `owned` again replaces the earlier one, and while it
  // is empty no real pid matches.
  bool owns(const std::string& pid) const override { return pid == owned; }
  // Notes the state name and then makes the change in the registry itself. Without that second
  // step the process would keep its old state and the reply would not show BUSY.
  std::expected<bool, kernel::AgentError> report_state(const std::string& pid,
                                                       kernel::AgentState state,
                                                       std::optional<std::string> reason) override {
    reported.push_back(std::string(kernel::agent_state_name(state)));
    return kernel_.agents().update_state_with_reason(pid, state, std::move(reason));
  }
  std::string owned;
  std::vector<std::string> reported;

 private:
  // A plain reference, which does not keep the kernel alive: the kernel must outlive any call to
  // `report_state`.
  kernel::Kernel& kernel_;
};

TEST_F(CallDispatch, HostedSessionsGoThroughTheirHost) {
  auto host = std::make_shared<RecordingHost>(*kernel);
  kernel->set_agent_session_host(host);
  std::vector<std::string> terminated;
  kernel->agents().register_on_terminate("t", [&](const std::string& pid) {
    terminated.push_back(pid);
  });
  for (const char* pid : {"hosted", "plain"}) {
    // Registered directly in the registry so that the process starts in READY. One made through
    // agent_register starts in REGISTERED, from which the scenario test shows BUSY is refused.
    kernel::AgentDescriptor d;
    d.pid = pid;
    d.owner_id = "root";
    d.state = kernel::AgentState::READY;
    ASSERT_TRUE(kernel->agents().register_descriptor(d));
  }
  // Only this pid is handed to the host, which leaves "plain" as the control case.
  host->owned = "hosted";
  EXPECT_EQ(result(admin(), "agent_update_state", R"({"pid":"hosted","state":"BUSY"})")["state"],
            "BUSY");
  EXPECT_EQ(result(admin(), "agent_update_state", R"({"pid":"plain","state":"BUSY"})")["state"],
            "BUSY");
  // Both replies above look the same, so this record is what shows that only the hosted update
  // went through the host.
  EXPECT_EQ(host->reported, std::vector<std::string>{"BUSY"});
  // Unregistering a live hosted session terminates it, so its host's release runs.
  EXPECT_EQ(result(admin(), "agent_unregister", R"({"pid":"hosted"})"), true);
  // The callback must have run exactly once, and for this pid.
  EXPECT_EQ(terminated, std::vector<std::string>{"hosted"});
  EXPECT_FALSE(kernel->agents().get("hosted"));
  // Anything else is dropped as before, with no termination.
  EXPECT_EQ(result(admin(), "agent_unregister", R"({"pid":"plain"})"), true);
  // Still the single entry from before, so removing "plain" did not call the callback.
  EXPECT_EQ(terminated, std::vector<std::string>{"hosted"});
}

}  // namespace
}  // namespace torvi::transport::call_dispatch
