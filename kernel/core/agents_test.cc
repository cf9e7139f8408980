/*
 * Exercises the agent registry through its public calls: state moves, spawning, external
 * registration, heartbeats, killing, signals and reaping. Most tests share a fixture that owns one
 * registry and a counting clock, create records through small helpers, make one call and then read
 * the record back by pid. Order matters inside a test, since later checks build on the state,
 * children and labels that earlier calls left behind. The last test ties records to real forked
 * processes through a terminate callback.
 */
#include "kernel/core/agents.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace torvi::kernel {
namespace {

using S = AgentState;

// The transition test walks this array in both directions, so a state missing here would go
// untested without any failure.
constexpr S kAll[] = {S::REGISTERED, S::WARMING_UP,     S::READY,
                      S::BUSY,       S::AWAITING_INPUT, S::TERMINATED};

SpawnRequest spawn_req(std::optional<std::string> pid, std::optional<std::string> parent) {
  SpawnRequest r;
  r.pid = std::move(pid);
  r.parent_pid = std::move(parent);
  return r;
}

// The pid of the resulting record depends on the two optional ids: 4242 and 3 give "4242.3", while
// leaving both out makes the connection id the pid.
ExternalRegistration external(std::string connection_id, std::optional<std::int64_t> host_pid,
                              std::optional<std::uint64_t> local_id,
                              std::optional<std::string> parent = std::nullopt) {
  ExternalRegistration r;
  r.name = "ext";
  r.connection_id = std::move(connection_id);
  r.host_pid = host_pid;
  r.local_id = local_id;
  r.protocol = "mcp";
  r.parent_pid = std::move(parent);
  return r;
}

AgentFilter by_state(AgentState s) {
  AgentFilter f;
  f.state = s;
  return f;
}

struct Registry : ::testing::Test {
  // Each reading adds one, so the first is 1001 and no two are equal. A test can therefore tell a
  // renewed timestamp from an untouched one by plain comparison.
  AgentRegistry reg{[this] { return ++clock; }};
  std::uint64_t clock = 1000;

  AgentDescriptor spawn(std::string pid, std::optional<std::string> parent = std::nullopt) {
    SpawnRequest r;
    // The name is built from pid before pid is moved into the request below; the other order would
    // read a moved-from string.
    r.name = "n-" + pid;
    r.owner_id = "alice";
    r.zone_id = "root";
    r.pid = std::move(pid);
    r.parent_pid = std::move(parent);
    auto d = reg.spawn(std::move(r));
    EXPECT_TRUE(d) << d.error().to_string();
    return *d;
  }
  // Drives a record from REGISTERED to `target` along allowed moves.
  void drive(const std::string& pid, S target) {
    // READY stops after two moves, BUSY after three, and AWAITING_INPUT needs a fourth. A target
    // that is on neither path, such as TERMINATED, would leave the record in BUSY.
    const std::vector<S> path = target == S::AWAITING_INPUT
                                    ? std::vector<S>{S::WARMING_UP, S::READY, S::BUSY, target}
                                    : std::vector<S>{S::WARMING_UP, S::READY, S::BUSY};
    for (S s : path) {
      // A failed ASSERT returns from this helper only, and the calling test goes on. A refused
      // move holds an error instead of a bool, so value() throws.
      ASSERT_TRUE(reg.update_state_with_reason(pid, s, std::nullopt).value());
      if (s == target) return;
    }
  }
};

TEST(AgentStates, TransitionTable) {
  // Only moves between different states are listed. TERMINATED never appears on the left, which
  // makes it final.
  const std::set<std::pair<S, S>> allowed = {
      {S::REGISTERED, S::WARMING_UP},
      {S::REGISTERED, S::TERMINATED},
      {S::WARMING_UP, S::READY},
      {S::WARMING_UP, S::TERMINATED},
      {S::READY, S::BUSY},
      {S::READY, S::TERMINATED},
      {S::BUSY, S::READY},
      {S::BUSY, S::AWAITING_INPUT},
      {S::BUSY, S::TERMINATED},
      {S::AWAITING_INPUT, S::READY},
      {S::AWAITING_INPUT, S::BUSY},
      {S::AWAITING_INPUT, S::TERMINATED},
  };
  for (S from : kAll) {
    for (S to : kAll) {
      // Of the 36 pairs, 6 stay in place and count as allowed, 12 come from the table, and the
      // other 18 must be refused.
      EXPECT_EQ(agent_transition_allowed(from, to), from == to || allowed.contains({from, to}))
          << agent_state_name(from) << " -> " << agent_state_name(to);
    }
  }
}

TEST(AgentStates, NameParsing) {
  EXPECT_EQ(parse_agent_state("awaiting_input"), S::AWAITING_INPUT);
  EXPECT_EQ(parse_agent_state("AWAITING_INPUT"), S::AWAITING_INPUT);
  // State names are accepted here in all lower or all upper case; mixed case yields no value
  // rather than a guess.
  EXPECT_EQ(parse_agent_state("Ready"), std::nullopt);
  EXPECT_EQ(parse_agent_kind("unmanaged"), AgentKind::UNMANAGED);
  EXPECT_EQ(parse_agent_kind("Worker"), std::nullopt);
  EXPECT_EQ(parse_agent_signal("SIGUSR1"), AgentSignal::Usr1);
  EXPECT_EQ(parse_agent_signal("sigterm"), std::nullopt);
}

TEST(AgentErrors, DisplayTexts) {
  using K = AgentError::Kind;
  EXPECT_EQ((AgentError{K::NotFound, "x"}).to_string(), "process not found: x");
  EXPECT_EQ((AgentError{K::AlreadyExists, "x"}).to_string(), "process already exists: x");
  // The two states are given in the order from, then to, and the text prints them in that order.
  EXPECT_EQ((AgentError{K::InvalidTransition, "p1", S::READY, S::AWAITING_INPUT}).to_string(),
            "cannot transition p1 from READY to AWAITING_INPUT");
  EXPECT_EQ((AgentError{K::PidExhausted, {}}).to_string(),
            "failed to allocate a unique process id");
  EXPECT_EQ((AgentError{K::Protocol, "y"}).to_string(), "protocol error: y");
}

TEST_F(Registry, ReasonsAndRefusedMoves) {
  spawn("p");
  drive("p", S::READY);
  // A refused move must leave the record as it was, so the state is read back as well as the
  // error.
  auto refused = reg.update_state_with_reason("p", S::AWAITING_INPUT, "why");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "cannot transition p from READY to AWAITING_INPUT");
  EXPECT_EQ(reg.get("p")->state, S::READY);

  // A reason is kept only on a move into AWAITING_INPUT. Moving to BUSY with one stores nothing,
  // and the later move to READY clears the one held.
  ASSERT_TRUE(reg.update_state_with_reason("p", S::BUSY, "ignored").value());
  EXPECT_EQ(reg.get("p")->reason, std::nullopt);
  ASSERT_TRUE(reg.update_state_with_reason("p", S::AWAITING_INPUT, "need input").value());
  EXPECT_EQ(reg.get("p")->reason, "need input");
  const auto before = reg.get("p")->updated_at_ms;
  ASSERT_TRUE(reg.update_state_with_reason("p", S::AWAITING_INPUT, "other").value());
  EXPECT_EQ(reg.get("p")->reason, "other");
  EXPECT_EQ(reg.get("p")->updated_at_ms, before);  // same state: only the reason changes
  ASSERT_TRUE(reg.update_state_with_reason("p", S::READY, "x").value());
  EXPECT_EQ(reg.get("p")->reason, std::nullopt);

  // An unknown pid is no error for the update calls: they succeed with false, unlike heartbeat and
  // signal, which report it as not found.
  EXPECT_EQ(reg.update_state_with_reason("nobody", S::READY, std::nullopt).value(), false);
  EXPECT_EQ(reg.update_state_with_exit("nobody", S::READY, 0).value(), false);
}

TEST_F(Registry, TerminationRunsCallbacksOnceWithTheLatestOfAName) {
  std::vector<std::string> seen;
  reg.register_on_terminate("audit", [&](const std::string& pid) { seen.push_back("old " + pid); });
  // Registering under a name already in use replaces the earlier callback, so no "old" entry may
  // show up in seen.
  reg.register_on_terminate("audit", [&](const std::string& pid) {
    // Callbacks run outside every registry lock, so they may call back in.
    seen.push_back("new " + pid + " " + std::string(agent_state_name(reg.get(pid)->state)));
  });
  spawn("p");
  ASSERT_TRUE(reg.update_state_with_exit("p", S::TERMINATED, 3).value());
  // The record is already TERMINATED, so this is a move in place: the exit code changes from 3 to
  // 4, but the callbacks do not run again.
  ASSERT_TRUE(reg.update_state_with_exit("p", S::TERMINATED, 4).value());
  EXPECT_EQ(seen, std::vector<std::string>{"new p TERMINATED"});
  EXPECT_EQ(reg.get("p")->exit_code, 4);
  EXPECT_FALSE(reg.update_state_with_reason("p", S::READY, std::nullopt));
}

TEST_F(Registry, SpawnPidsAndParents) {
  // A parent must already be registered when its child is spawned, otherwise the spawn fails.
  auto bad = reg.spawn(spawn_req(std::nullopt, "ghost"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "process not found: parent not found: ghost");

  auto generated = reg.spawn(spawn_req(std::nullopt, std::nullopt));
  ASSERT_TRUE(generated);
  // With no pid in the request the registry makes one up: twelve lowercase hex digits.
  EXPECT_TRUE(std::regex_match(generated->pid, std::regex("[0-9a-f]{12}"))) << generated->pid;
  EXPECT_EQ(generated->state, S::REGISTERED);
  EXPECT_EQ(generated->generation, 1u);
  EXPECT_EQ(generated->root, "/");

  spawn("parent");
  spawn("child", "parent");
  EXPECT_EQ(reg.get("parent")->children, std::vector<std::string>{"child"});
  auto taken = reg.spawn(spawn_req("child", std::nullopt));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().to_string(), "process already exists: child");

  AgentDescriptor d;
  d.pid = "manual";
  d.state = S::BUSY;
  EXPECT_TRUE(reg.register_descriptor(d));
  // A descriptor is stored with the state it carries, here BUSY, and a second one with the same
  // pid is turned down with false.
  EXPECT_FALSE(reg.register_descriptor(d));
  EXPECT_EQ(reg.get("manual")->state, S::BUSY);
}

TEST_F(Registry, ExternalAgentsAndHeartbeats) {
  auto a = reg.register_external(external("conn-1", 4242, 3));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->pid, "4242.3");
  EXPECT_EQ(a->kind, AgentKind::UNMANAGED);
  EXPECT_EQ(a->connection_id, "conn-1");
  auto b = reg.register_external(external("conn-2", std::nullopt, std::nullopt));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->pid, "conn-2");
  // The connection id served as the pid the first time, so the same connection registering again
  // collides with its own record.
  EXPECT_EQ(reg.register_external(external("conn-2", std::nullopt, std::nullopt)).error().kind,
            AgentError::Kind::AlreadyExists);

  // This holds the latest clock reading, so any stamp the heartbeat takes must be greater.
  const auto t = clock;
  ASSERT_TRUE(reg.heartbeat("4242.3").value());
  EXPECT_GT(reg.get("4242.3")->external_info->last_heartbeat_ms.value(), t);
  EXPECT_EQ(reg.get("4242.3")->last_heartbeat_ms,
            reg.get("4242.3")->external_info->last_heartbeat_ms);

  spawn("managed");
  EXPECT_EQ(reg.heartbeat("managed").error().to_string(),
            "invalid kind: heartbeat only for unmanaged processes: managed");
  // An unmanaged record made by hand has no external_info. It passes the check on kind that stops
  // "managed" and fails on the next one.
  AgentDescriptor bare;
  bare.pid = "bare";
  bare.kind = AgentKind::UNMANAGED;
  reg.register_descriptor(bare);
  EXPECT_EQ(reg.heartbeat("bare").error().to_string(),
            "protocol error: missing external_info: bare");
  EXPECT_EQ(reg.heartbeat("nobody").error().to_string(), "process not found: nobody");

  EXPECT_EQ(reg.unregister_external("managed").error().to_string(),
            "invalid kind: unregister_external only for unmanaged processes: managed");
  ASSERT_TRUE(reg.unregister_external("4242.3"));
  EXPECT_FALSE(reg.get("4242.3"));
}

TEST_F(Registry, KillReapAndSignals) {
  spawn("parent");
  spawn("child", "parent");
  // The child has a living parent, so kill only marks it TERMINATED and leaves it in the parent's
  // list.
  auto k = reg.kill("child", 7);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->state, S::TERMINATED);
  EXPECT_EQ(k->exit_code, 7);
  EXPECT_TRUE(reg.get("child"));  // waits for its parent to reap it
  EXPECT_EQ(reg.get("parent")->children, std::vector<std::string>{"child"});
  EXPECT_EQ(reg.kill("child", 9)->exit_code, 7);  // already terminated: unchanged
  EXPECT_TRUE(reg.reap("child"));
  EXPECT_FALSE(reg.get("child"));
  EXPECT_TRUE(reg.get("parent")->children.empty());
  EXPECT_FALSE(reg.reap("child"));

  // The record is gone from the registry after this call, yet the returned descriptor still
  // carries the exit code.
  auto orphan = reg.signal("parent", AgentSignal::Term, std::nullopt);
  ASSERT_TRUE(orphan);
  EXPECT_EQ(orphan->exit_code, 0);
  EXPECT_FALSE(reg.get("parent"));  // no parent: reaped at once

  spawn("p2");
  spawn("c2", "p2");
  auto killed = reg.signal("c2", AgentSignal::Kill, std::nullopt);
  ASSERT_TRUE(killed);
  // The exit code is the negated signal number, 9 for SIGKILL.
  EXPECT_EQ(killed->exit_code, -9);
  EXPECT_FALSE(reg.get("c2"));  // SIGKILL always reaps
  EXPECT_TRUE(reg.get("p2")->children.empty());

  drive("p2", S::BUSY);
  auto u = reg.signal("p2", AgentSignal::Usr1, std::map<std::string, std::string>{{"a", "1"}});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->labels.at("a"), "1");
  // Labels are merged by key: "a" is overwritten with 2 and "b" is added, while the state stays
  // BUSY.
  u = reg.signal("p2", AgentSignal::Usr1,
                 std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}});
  EXPECT_EQ(u->labels, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
  EXPECT_EQ(u->state, S::BUSY);
  const auto stamp = u->updated_at_ms;
  // Without labels the signal changes nothing, so the timestamp must stay equal.
  EXPECT_EQ(reg.signal("p2", AgentSignal::Usr1, std::nullopt)->updated_at_ms, stamp);
  EXPECT_EQ(reg.signal("zz", AgentSignal::Usr1, std::nullopt).error().to_string(),
            "process not found: zz");

  // Only p2 is left by now, as the other records were reaped above.
  EXPECT_EQ(reg.list(by_state(S::BUSY)).size(), 1u);
  AgentFilter bob;
  bob.owner_id = "bob";
  EXPECT_EQ(reg.list(bob).size(), 0u);
}

// The registry only keeps records; whoever starts real processes hangs their life on the
// terminate callbacks. Real children here: a terminate callback kills and waits for the OS
// process behind each record.
TEST_F(Registry, RealChildProcessesFollowTheirRecords) {
  struct Child {
    pid_t pid;
    int hold;  // the child blocks reading this pipe until killed
  };
  std::map<std::string, Child> children;
  std::map<std::string, int> exit_signals;
  reg.register_on_terminate("os", [&](const std::string& pid) {
    // The callback fires for any record that terminates, so pids without a process in the map are
    // passed over.
    auto it = children.find(pid);
    if (it == children.end()) return;
    ::kill(it->second.pid, SIGKILL);
    int status = 0;
    // Waiting here means the process is gone and collected before the registry call that triggered
    // the callback returns.
    if (::waitpid(it->second.pid, &status, 0) == it->second.pid && WIFSIGNALED(status)) {
      exit_signals[pid] = WTERMSIG(status);
    }
    ::close(it->second.hold);
  });

  spawn("supervisor");
  for (int i = 0; i < 3; ++i) {
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    pid_t c = ::fork();
    ASSERT_GE(c, 0);
    // The child must never return into the test code, so it ends with _exit, which also skips the
    // exit handlers inherited from the parent.
    if (c == 0) {
      ::close(hold[1]);
      char b;
      (void)!::read(hold[0], &b, 1);
      ::_exit(0);
    }
    ::close(hold[0]);
    // The OS pid with local id 1 gives each record a pid of its own, such as "4242.1".
    auto rec = reg.register_external(external("c" + std::to_string(i), c, 1, "supervisor"));
    ASSERT_TRUE(rec) << rec.error().to_string();
    children[rec->pid] = Child{c, hold[1]};
  }
  ASSERT_EQ(reg.get("supervisor")->children.size(), 3u);
  std::vector<std::string> pids;
  // The map sorts pids as text, so pids[0] need not be the first child forked; the checks below do
  // not depend on which one it is.
  for (const auto& [pid, c] : children) pids.push_back(pid);

  // State moves, then SIGTERM: terminated, still the supervisor's child until reaped.
  drive(pids[0], S::BUSY);
  ASSERT_TRUE(reg.signal(pids[0], AgentSignal::Term, std::nullopt));
  EXPECT_EQ(reg.get(pids[0])->state, S::TERMINATED);
  // SIGKILL is expected even though the record got Term, because the callback sends SIGKILL
  // whatever ended the record.
  EXPECT_EQ(exit_signals[pids[0]], SIGKILL);
  EXPECT_TRUE(reg.reap(pids[0]));

  // SIGKILL reaps at once.
  ASSERT_TRUE(reg.signal(pids[1], AgentSignal::Kill, std::nullopt));
  EXPECT_FALSE(reg.get(pids[1]));
  EXPECT_EQ(exit_signals[pids[1]], SIGKILL);

  // An external agent leaving.
  ASSERT_TRUE(reg.unregister_external(pids[2]));
  // Unregistering also runs the terminate callbacks, and it takes the record out of the
  // supervisor's children without a separate reap.
  EXPECT_EQ(exit_signals[pids[2]], SIGKILL);
  EXPECT_TRUE(reg.get("supervisor")->children.empty());
  EXPECT_EQ(exit_signals.size(), 3u);
}

}  // namespace
}  // namespace torvi::kernel
