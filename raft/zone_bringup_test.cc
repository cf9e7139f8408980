/*
 * Exercises how a zone comes up at boot, from the pure text and filter helpers to joins between
 * real zone managers on 127.0.0.1. The bring-up is steered through BringUpOptions: ScriptedPeers
 * replaces the JoinZone call and Pauses replaces the sleep, so call counts and pause lengths can
 * be compared exactly. The local side stays real even where the peers are scripted: start_node
 * opens a ZoneManager on a data directory, and the tests then check its registry, its leadership
 * and what the logs said. Reopening the same directory stands for a reboot, so the first manager
 * must be gone before the second starts.
 */
#include "raft/zone_bringup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "lib/transport_primitives/loopback_testutil.h"
#include "raft/raft/log_capture_testutil.h"
#include "raft/raft/temp_dir_testutil.h"
#include "raft/raft/zone_registry.h"
#include "raft/zone_manager.h"

namespace torvi::raft {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;
using torvi::testutil::accepts_connections;
using torvi::testutil::free_port;

// Polls `pred` about every 5 ms, so it must be cheap and harmless to repeat. The last call after
// the deadline catches a condition that came true during the final sleep, and means that even a
// zero limit checks once.
template <typename F>
bool eventually(F pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// A text that does not parse fails the test but still returns an empty PeerAddress, because a
// helper with a return value cannot use ASSERT.
PeerAddress peer(std::string_view text) {
  auto p = PeerAddress::parse(text, false, true);
  EXPECT_TRUE(p) << text;
  return p ? *p : PeerAddress{};
}

// A zone manager of node `id` on a loopback port of its own, its server listening.
struct Node {
  std::uint64_t id = 0;
  int port = 0;
  std::string address;
  // Null when the node could not be started, so tests assert it before use.
  std::shared_ptr<ZoneManager> zm;

  PeerAddress as_peer() const { return peer(std::to_string(id) + "@" + address); }
};

// Starts a manager under `dir`, or reopens the one whose files are already there. The port differs
// from call to call, so compare against the returned `address` and not one kept from an earlier
// start.
Node start_node(const std::filesystem::path& dir, std::uint64_t id) {
  Node n;
  n.id = id;
  // The port is picked before the server binds it, so another process can take it in between. Up
  // to five rounds, each with a fresh port, absorb that race.
  for (int tries = 0; tries < 5 && !n.zm; ++tries) {
    n.port = free_port();
    n.address = "127.0.0.1:" + std::to_string(n.port);
    ZoneManagerTuning t;
    t.identity_dir = dir / "identity";
    auto m = ZoneManager::with_node_id_opts("host-" + std::to_string(id), id, dir / "data", {}, n.address,
                                            std::nullopt, n.address, std::nullopt, std::nullopt, t);
    // A manager that cannot be built ends the start at once with `zm` null; a new port is tried
    // just for a server that does not listen.
    if (!m) {
      ADD_FAILURE() << m.error().to_string();
      return n;
    }
    // `zm` is set after the server has accepted a connection. Otherwise `m` goes out of scope
    // here, giving up its hold on the manager before the next round opens the same data directory.
    if (eventually([&] { return accepts_connections(n.port); }, 5s)) {
      n.zm = *m;
    }
  }
  EXPECT_TRUE(n.zm) << "node server never listened";
  return n;
}

// Records the pauses instead of sleeping.
struct Pauses {
  std::mutex mu;
  std::vector<std::chrono::milliseconds> seen;
  // The hook keeps a pointer to this object, so the Pauses must outlive each bring-up that uses
  // the options.
  std::function<void(std::chrono::milliseconds)> hook() {
    return [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu);
      seen.push_back(d);
    };
  }
};

// A scripted JoinZone peer: answers per endpoint, records every call.
struct ScriptedPeers {
  std::mutex mu;
  std::vector<std::string> calls;
  // `n` is the number of this call counted from 1 over all endpoints together, not per endpoint.
  // It must be set before the first call, since calling an empty std::function throws.
  std::function<std::expected<JoinZoneResponse, std::string>(const std::string& endpoint, int n)> answer;
  // Captures `this`, so the script must outlive the options holding the returned call.
  JoinZoneCall call() {
    return [this](const rt::Handle&, const JoinZoneAsk& ask) {
      int n;
      {
        // The lock covers the record and the count, so that `n` matches the entry just added; it
        // is released before `answer` runs.
        std::lock_guard lock(mu);
        calls.push_back(ask.endpoint);
        n = static_cast<int>(calls.size());
      }
      return answer(ask.endpoint, n);
    };
  }
};

// An absent argument leaves its field unset, while an empty string sets it to empty. The redirect
// test needs that difference: a leader address that is present but blank.
JoinZoneResponse refusal(std::optional<std::string> error, std::optional<std::string> leader = std::nullopt) {
  JoinZoneResponse r;
  r.set_success(false);
  if (error) r.set_error(*error);
  if (leader) r.set_leader_address(*leader);
  return r;
}

// ---- texts and pure helpers -----------------------------------------------------------------

TEST(ZoneBringUpTexts, ResumabilityAndNotations) {
  // Pins the text's length in bytes, where the em dash counts as three in UTF-8, so an accidental
  // edit shows up here.
  ASSERT_EQ(kNotResumableReason.size(), 225u);
  auto zero = check_zone_resumable_from_indices(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), kNotResumableReason);
  // One entry is the smallest log that resumes; the largest 64-bit value guards against the index
  // being narrowed or read as signed.
  for (std::uint64_t v : {1ull, 2ull, ~0ull}) EXPECT_TRUE(check_zone_resumable_from_indices(v)) << v;

  struct D {
    std::chrono::milliseconds d;
    const char* text;
  };
  // Whole seconds carry no fraction, trailing zeros are dropped (1500 ms gives "1.5s"), and
  // anything below a second, zero included, stays in milliseconds.
  for (const D& c : {D{10s, "10s"}, D{1500ms, "1.5s"}, D{1250ms, "1.25s"}, D{250ms, "250ms"}, D{0ms, "0ms"}}) {
    EXPECT_EQ(duration_debug(c.d), c.text);
  }
  EXPECT_EQ(optional_text_debug(std::nullopt), "None");
  EXPECT_EQ(optional_text_debug(std::string("not \"leader\"\\")), R"(Some("not \"leader\"\\"))");
  EXPECT_EQ(text_list_debug({}), "[]");
  EXPECT_EQ(text_list_debug({"a:1", "b:2"}), R"(["a:1", "b:2"])");
}

// Sorting compares characters, not ids: '1' sorts before '7', so node 12 comes ahead of node 7.
// format_member_texts keeps the list order, hence the sort by hand, while format_sorted_targets
// sorts by itself and drops the ids.
TEST(ZoneBringUpTexts, SeedListsSortByteWise) {
  const std::vector<PeerAddress> peers = {peer("7@a:1"), peer("12@b:1")};
  EXPECT_EQ(format_member_texts(peers), (std::vector<std::string>{"7@a:1", "12@b:1"}));
  auto seeds = format_member_texts(peers);
  std::sort(seeds.begin(), seeds.end());
  EXPECT_EQ(seeds, (std::vector<std::string>{"12@b:1", "7@a:1"}));
  EXPECT_EQ(format_sorted_targets({peer("3@z:9"), peer("4@a:1")}), (std::vector<std::string>{"a:1", "z:9"}));
}

TEST(ZoneBringUpTexts, PeersExcludingSelf) {
  // Fills the fields directly instead of parsing, so that an endpoint can carry a doubled scheme.
  // The node id is 9 throughout, which shows that the id does not decide who is dropped.
  auto with_endpoint = [](std::string endpoint, std::string host, std::uint16_t port) {
    PeerAddress p;
    p.host = std::move(host);
    p.port = port;
    p.node_id = 9;
    p.endpoint = std::move(endpoint);
    return p;
  };
  struct Case {
    PeerAddress p;
    bool kept;
  };
  const std::vector<Case> cases = {
      {with_endpoint("http://h:1", "h", 1), false},
      {with_endpoint("https://h:1", "h", 1), false},
      {with_endpoint("https://https://h:1", "h", 1), false},
      {with_endpoint("http://https://h:1", "h", 1), true},
      {with_endpoint("http://h:2", "h", 2), true},
      {with_endpoint("http://H:1", "H", 1), true},
      {with_endpoint("http://a:7", "a", 7), true},
  };
  std::vector<PeerAddress> in;
  std::vector<PeerAddress> expected;
  for (const auto& c : cases) {
    in.push_back(c.p);
    if (c.kept) expected.push_back(c.p);
  }
  LogCapture logs;
  EXPECT_EQ(peers_excluding_self(in, "h:1"), expected);
  // One warning for each of the three dropped entries.
  EXPECT_EQ(logs.count("peer address book contains self"), 3);
  EXPECT_TRUE(peers_excluding_self({}, "h:1").empty());
}

// A rejoin after a reset at the same address: the old id still in the zone is named, with the
// line that removes it; this node's own entry and the other members are not.
TEST(ZoneBringUpTexts, AMemberAtThisNodesAddressUnderAnotherIdIsNamed) {
  ClusterConfig config;
  const auto add = [](auto* list, std::uint64_t id, const std::string& address) {
    auto* n = list->Add();
    n->set_id(id);
    n->set_address(address);
  };
  // Seen from node 9 at port 7003: voter 1 lives elsewhere, voter 3 and learner 4 hold this node's
  // address under other ids, and learner 9 is the node itself. So two warnings are due, for 3 and
  // 4.
  add(config.mutable_voters(), 1, "127.0.0.1:7001");
  add(config.mutable_voters(), 3, "127.0.0.1:7003");
  add(config.mutable_learners(), 4, "127.0.0.1:7003");
  add(config.mutable_learners(), 9, "127.0.0.1:7003");
  LogCapture logs;
  warn_of_members_at_own_address("shared", 9, "127.0.0.1:7003", "https://127.0.0.1:7001", config);
  EXPECT_EQ(logs.count("at this node's address"), 2) << ::testing::PrintToString(logs.lines());
  EXPECT_EQ(logs.count("zone 'shared' still counts node 3 at this node's address 127.0.0.1:7003 as a voter"), 1);
  EXPECT_EQ(logs.count("`torvid-cluster remove-voter --target 3 127.0.0.1:7001 shared`; until then one more failed "
                       "voter may cost the zone its quorum"),
            1);
  EXPECT_EQ(logs.count("node 4 at this node's address 127.0.0.1:7003 as a learner"), 1);
  // The same members seen from port 7005, where none of them lives, so nothing may be logged.
  LogCapture none;
  warn_of_members_at_own_address("shared", 9, "127.0.0.1:7005", "127.0.0.1:7001", config);
  EXPECT_EQ(none.count("at this node's address"), 0);
}

// Success needs both a known leader and a log entry in the same reading. Either one alone runs
// into the limit, and the error then reports the last values, with leader id 0 shown as None.
TEST(ZoneBringUpConfState, WaitsForLeaderAndEntries) {
  struct Case {
    std::vector<std::optional<ZoneProgress>> reads;  // the last one repeats
    std::string result;                              // empty: success
  };
  const std::string tail =
      ".  Data dir would be left in a pre-membership state — daemon restart would treat the zone as a solo cluster of "
      "self.  Refusing to exit on stale state.";
  const std::string head =
      "JoinZone RPC succeeded on the leader but joiner's local raft state did not install the resulting ConfState "
      "within 60ms ";
  // In order: no handle at all, a leader with an empty log, entries without a leader, success on
  // the third reading, success on the first.
  const std::vector<Case> cases = {
      {{std::nullopt}, "zone 'z' missing from registry after successful JoinZone — internal invariant broken"},
      {{ZoneProgress{3, 0}}, head + "(leader_id=Some(3), last_log_index=0)" + tail},
      {{ZoneProgress{0, 5}}, head + "(leader_id=None, last_log_index=5)" + tail},
      {{ZoneProgress{0, 0}, ZoneProgress{0, 0}, ZoneProgress{2, 4}}, ""},
      {{ZoneProgress{1, 1}}, ""},
  };
  BringUpOptions o;
  // Must agree with the "within 60ms" in `head`, since the error text prints the configured limit.
  o.conf_state_limit = 60ms;
  o.conf_state_poll = 2ms;
  for (const auto& c : cases) {
    std::size_t i = 0;
    auto read = [&]() {
      // Clamps to the last scripted reading, so a case may be polled more often than it has
      // entries.
      auto v = c.reads[std::min(i, c.reads.size() - 1)];
      ++i;
      return v;
    };
    auto r = await_conf_state("z", "http://p:1", 4, read, o);
    if (c.result.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.result);
    }
  }
}

// ---- the roads over real zone managers --------------------------------------------------------

TEST(ZoneBringUp, RootGuardAndZoneIdsThatOnlyLookLikeRoot) {
  TempDir dir("bring-root");
  Node a = start_node(dir.path, 1);
  ASSERT_TRUE(a.zm);
  ScriptedPeers script;
  // Any call that gets through fails with "down", so a peer that was asked shows up in the error
  // text as well as in `calls`.
  script.answer = [](const std::string&, int) -> std::expected<JoinZoneResponse, std::string> {
    return std::unexpected(std::string("down"));
  };
  BringUpOptions o;
  o.join_call = script.call();
  Pauses pauses;
  o.sleep = pauses.hook();
  const std::vector<PeerAddress> peers = {peer("5@127.0.0.1:7000"), peer("6@127.0.0.1:7001")};

  // Root with peers is refused even for a founder with 15 attempts. The refusal comes before any
  // side effect: no replica is registered and no peer is called.
  auto guarded = bootstrap_or_join_zone(a.zm, "root", 1, a.address, peers, true, 15, false, o);
  ASSERT_FALSE(guarded);
  EXPECT_EQ(guarded.error(),
            "root zone is per-node SOLO by design (each torvi daemon owns its own 1-voter root namespace).  "
            "TORVI_PEERS=[\"127.0.0.1:7000\", \"127.0.0.1:7001\"] was applied to root, which would JoinZone(root) into the "
            "peer's cluster — that's misuse for federation.  Fix: leave TORVI_PEERS empty on this node, then federate "
            "via a named zone (`torvid-cluster join <host:port> <named-zone> <mount-path>` sidecar, or "
            "`--mount-driver local-connector:<named-zone>:...`).  See docs/federation-architecture.md §6.3.1.");
  EXPECT_EQ(a.zm->get_zone("root"), nullptr);
  EXPECT_TRUE(script.calls.empty());

  struct Case {
    const char* id;
    std::string last_error;
    bool replica_stays;
  };
  // The guard matches the exact id. "rootx" passes it, gets a local replica and reaches the peer;
  // "Root" passes it too but fails the character check of the local join, so it leaves no replica
  // and asks nobody.
  const std::vector<Case> cases = {
      {"rootx", "http://127.0.0.1:7001: down", true},
      {"Root",
       "local join_zone setup failed: raft error: Failed to join zone: connection error: zone id contains 'R' at "
       "position 0; permitted characters are abcdefghijklmnopqrstuvwxyz0123456789-",
       false},
  };
  for (const auto& c : cases) {
    auto r = bootstrap_or_join_zone(a.zm, c.id, 1, a.address, {peers[1]}, false, 1, false, o);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), std::string("JoinZone(") + c.id +
                             "): no peer accepted after 1 attempts; leader unreachable or quorum lost on remote "
                             "zone. Last error: " + c.last_error);
    EXPECT_EQ(a.zm->get_zone(c.id) != nullptr, c.replica_stays) << c.id;
  }
  // The single call is the one for "rootx"; the failed pass for "Root" still counted as an attempt
  // in its error text.
  EXPECT_EQ(script.calls.size(), 1u);
  // Without peers "root" founds the node's own solo root.
  ASSERT_TRUE(bootstrap_or_join_zone(a.zm, "root", 1, a.address, {}, false, std::nullopt, false, o));
  // Leadership may settle after the call has returned, so it is polled.
  ASSERT_TRUE(eventually([&] { return a.zm->cluster_status("root").is_leader; }));
}

TEST(ZoneBringUp, PersistedReplicasResumeOrExplainWhyNot) {
  TempDir dir("bring-resume");
  {
    // The inner block destroys this manager and its zone handle before the second start opens the
    // same directory.
    Node a = start_node(dir.path, 1);
    ASSERT_TRUE(a.zm);
    auto solo = a.zm->create_zone("kept", {});
    ASSERT_TRUE(solo);
    ASSERT_TRUE((*solo)->wait_for_leader(10s));
    // Leadership alone is not enough: the resume test looks for a log entry, so the zone must hold
    // one before the node goes down.
    ASSERT_TRUE(eventually([&] { return (*solo)->last_index() > 0; }));
    // A replica of a zone whose leader never answered: its log stays empty.
    ASSERT_TRUE(a.zm->join_zone("orphan", {"2@127.0.0.1:1"}, false));
  }
  // Loads both replicas back from disk: "kept" with entries in its log, "orphan" with none.
  Node a = start_node(dir.path, 1);
  ASSERT_TRUE(a.zm);
  ScriptedPeers script;
  script.answer = [](const std::string&, int) -> std::expected<JoinZoneResponse, std::string> {
    return std::unexpected(std::string("refused"));
  };
  Pauses pauses;
  BringUpOptions o;
  o.join_call = script.call();
  o.sleep = pauses.hook();
  const std::vector<PeerAddress> peers = {peer("2@127.0.0.1:1")};

  // A log with entries resumes without a word to any peer, whatever the flags.
  ASSERT_TRUE(bootstrap_or_join_zone(a.zm, "kept", 1, a.address, peers, true, 3, false, o));
  // No calls and no pauses: the log is checked before the peers, so `bootstrap_new` and the
  // attempt bound play no part here.
  EXPECT_TRUE(script.calls.empty());
  EXPECT_TRUE(pauses.seen.empty());

  // An empty log and nobody to ask: the three-line explanation, the replica kept.
  auto stale = bootstrap_or_join_zone(a.zm, "orphan", 1, a.address, {}, true, std::nullopt, false, o);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(),
            "loaded orphan state is not safely resumable (" + std::string(kNotResumableReason) +
                ").  This typically indicates a previous `torvid-cluster join` crashed between updating ConfState "
                "and fsyncing the log entries that followed.  Daemon restart cannot self-repair without peer "
                "addresses to re-JoinZone against — to recover, either:\n"
                "  (a) stop the daemon, run `torvid-cluster join <leader_host:port> orphan /<mount> --data-dir "
                "<data_dir> --no-tls`, then restart in restart mode; or\n"
                "  (b) `rm -rf <data_dir>/orphan` (this zone's subdirectory only) and restart in static mode.");
  // The failed resume must leave the replica in place, since the next step joins again through it.
  EXPECT_TRUE(a.zm->get_zone("orphan"));
  EXPECT_TRUE(script.calls.empty());

  // With peers it joins again through them.
  LogCapture logs;
  // Two attempts over one peer make two calls, while the warning about the unusable state is
  // logged once, not once per attempt.
  auto retried = bootstrap_or_join_zone(a.zm, "orphan", 1, a.address, peers, false, 2, false, o);
  ASSERT_FALSE(retried);
  EXPECT_EQ(script.calls.size(), 2u);
  EXPECT_EQ(logs.count("loaded zone state not safely resumable"), 1);
  EXPECT_EQ(logs.count("local join_zone seed peers"), 0);  // the replica was there already
}

TEST(ZoneBringUp, FounderProbesThreeTimesThenFoundsAlone) {
  TempDir dir("bring-founder");
  Node a = start_node(dir.path, 1);
  ASSERT_TRUE(a.zm);
  Pauses pauses;
  BringUpOptions o;
  o.sleep = pauses.hook();
  std::atomic<int> calls{0};
  // Counts the probe and then sends it for real, so the connection failure comes from the
  // transport and not from a script.
  o.join_call = [&calls](const rt::Handle& rt, const JoinZoneAsk& ask) {
    ++calls;
    return send_join_zone(rt, ask);
  };
  // A port that was just free and has no server behind it, so a connection there should fail.
  const int closed = free_port();
  const std::vector<PeerAddress> peers = {peer("2@127.0.0.1:" + std::to_string(closed))};
  auto r = bootstrap_or_join_zone(a.zm, "alpha", 1, a.address, peers, true, std::nullopt, false, o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(calls.load(), 3);
  // The pause also follows the third and last probe, giving three pauses of 500 ms and not two.
  EXPECT_EQ(pauses.seen, (std::vector<std::chrono::milliseconds>(3, 500ms)));  // one after each probe
  // The probe's replica was removed: the zone is this node's alone, and it leads it.
  ASSERT_TRUE(eventually([&] { return a.zm->cluster_status("alpha").is_leader; }));
  // Node 2 was named as a peer during the probes; one voter and no peers show that it did not leak
  // into the founded zone.
  EXPECT_EQ(a.zm->cluster_status("alpha").voter_count, 1u);
  EXPECT_TRUE(a.zm->zone_peers("alpha").empty());
}

TEST(ZoneBringUp, JoinerGivesUpAtTheBound) {
  TempDir dir("bring-bound");
  Node a = start_node(dir.path, 1);
  ASSERT_TRUE(a.zm);
  struct Case {
    std::optional<std::uint32_t> bound;
    int calls;
  };
  int zone = 0;
  // A bound of 0 still makes one pass, the same as a bound of 1.
  for (const Case& c : {Case{15, 15}, Case{0, 1}, Case{1, 1}}) {
    ScriptedPeers script;
    // `n` runs over both peers, so pass k makes calls 2k-1 and 2k. The first peer fails in
    // transport and the second refuses, so the error kept is the second's: after 15 passes, "busy
    // 30".
    script.answer = [](const std::string& endpoint, int n) -> std::expected<JoinZoneResponse, std::string> {
      if (endpoint.ends_with(":1")) return std::unexpected("down " + std::to_string(n));
      return refusal("busy " + std::to_string(n));
    };
    Pauses pauses;
    BringUpOptions o;
    o.join_call = script.call();
    o.sleep = pauses.hook();
    // A new zone id per case, so that a replica left by the previous case cannot influence this
    // one.
    const std::string id = "bound" + std::to_string(zone++);
    auto r = bootstrap_or_join_zone(a.zm, id, 1, a.address, {peer("2@127.0.0.1:1"), peer("3@127.0.0.1:2")}, false,
                                    c.bound, false, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(static_cast<int>(script.calls.size()), 2 * c.calls);
    // Pauses fall between passes and not after the last: 14 for 15 passes, none for a single one.
    EXPECT_EQ(pauses.seen, std::vector<std::chrono::milliseconds>(c.calls - 1, 2000ms));
    EXPECT_EQ(r.error(), "JoinZone(" + id + "): no peer accepted after " + std::to_string(c.calls) +
                             " attempts; leader unreachable or quorum lost on remote zone. Last error: "
                             "http://127.0.0.1:2: Some(\"busy " + std::to_string(2 * c.calls) + "\")");
  }
}

TEST(ZoneBringUp, RedirectsAreFollowedOncePerPeer) {
  TempDir dir("bring-redirect");
  Node a = start_node(dir.path, 1);
  ASSERT_TRUE(a.zm);
  struct Case {
    const char* name;
    std::function<JoinZoneResponse(const std::string&)> answer;
    std::vector<std::string> calls;
    std::string last_error;
  };
  // In the second case the peer at ":1" names ":10", which is asked and in turn names ":100"; that
  // one is not followed, and the pass moves on to the next peer. In the third, the missing error
  // prints as None.
  const std::vector<Case> cases = {
      {"leader named as itself: next peer",
       [](const std::string& e) { return refusal("not leader", e); },
       {"http://127.0.0.1:1", "http://127.0.0.1:2"},
       "http://127.0.0.1:2: Some(\"not leader\")"},
      {"a redirected refusal naming another leader is not followed",
       [](const std::string& e) { return refusal("not leader", e + "0"); },
       {"http://127.0.0.1:1", "http://127.0.0.1:10", "http://127.0.0.1:2", "http://127.0.0.1:20"},
       "http://127.0.0.1:20: Some(\"not leader\")"},
      {"an empty leader address is no redirect",
       [](const std::string&) { return refusal(std::nullopt, ""); },
       {"http://127.0.0.1:1", "http://127.0.0.1:2"},
       "http://127.0.0.1:2: None"},
  };
  int zone = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeers script;
    script.answer = [&](const std::string& e, int) -> std::expected<JoinZoneResponse, std::string> {
      return c.answer(e);
    };
    BringUpOptions o;
    o.join_call = script.call();
    auto bootstrap = rt::Runtime::create(rt::RuntimeOptions{.name = "t-bring", .worker_threads = 1});
    ASSERT_TRUE(bootstrap);
    auto r = join_zone_via_peers(*a.zm, "redir" + std::to_string(zone++), 1, a.address,
                                 {peer("2@127.0.0.1:1"), peer("3@127.0.0.1:2")}, (*bootstrap)->handle(), false, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(script.calls, c.calls);
    EXPECT_EQ(r.error(), c.last_error);
  }
  // No peers: the empty text at once.
  auto bootstrap = rt::Runtime::create(rt::RuntimeOptions{.name = "t-bring", .worker_threads = 1});
  ASSERT_TRUE(bootstrap);
  // Returns before creating a local replica, which the lookup below confirms; an empty error
  // therefore means that there was nobody to ask.
  auto none = join_zone_via_peers(*a.zm, "nobody", 1, a.address, {}, (*bootstrap)->handle(), false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "");
  EXPECT_EQ(a.zm->get_zone("nobody"), nullptr);
}

// The warning of a join that finds a member left at this node's address names the options the
// bring-up was given in its `remove-voter` line, so that pasting it acts on this node's files.
TEST(ZoneBringUp, AJoinNamesTheRemovalOptionsInItsWarning) {
  TempDir dir("bring-stale");
  Node a = start_node(dir.path, 1);
  ASSERT_TRUE(a.zm);
  struct Case {
    std::string options;
    std::string line;
  };
  // The options sit between the subcommand and `--target` and bring their own leading blank, so an
  // empty string leaves no double space.
  const std::vector<Case> cases = {
      {"", "`torvid-cluster remove-voter --target 7 127.0.0.1:1 "},
      {" --data-dir '/srv/my node' --no-tls",
       "`torvid-cluster remove-voter --data-dir '/srv/my node' --no-tls --target 7 127.0.0.1:1 "},
  };
  int zone = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    ScriptedPeers script;
    // Accepts the join with a membership that lists node 7 at the address of this node, which is
    // node 1: the entry a reset would leave behind.
    script.answer = [&](const std::string&, int) -> std::expected<JoinZoneResponse, std::string> {
      JoinZoneResponse r;
      r.set_success(true);
      auto* gone = r.mutable_config()->add_voters();
      gone->set_id(7);
      gone->set_address(a.address);
      return r;
    };
    BringUpOptions o;
    o.join_call = script.call();
    // No real leader stands behind the scripted acceptance, so the membership wait is kept short.
    // The join's result is discarded, since the warning is what counts here.
    o.conf_state_limit = 20ms;
    o.conf_state_poll = 2ms;
    o.member_removal_options = c.options;
    auto bootstrap =
        rt::Runtime::create(rt::RuntimeOptions{.name = "t-bring", .worker_threads = 1});
    ASSERT_TRUE(bootstrap);
    LogCapture logs;
    const std::string id = "stale" + std::to_string(zone++);
    (void)join_zone_via_peers(*a.zm, id, 1, a.address, {peer("2@127.0.0.1:1")},
                              (*bootstrap)->handle(), false, o);
    // The closing backtick is part of the match, so the command must end right after the zone id.
    EXPECT_EQ(logs.count(c.line + id + "`"), 1) << ::testing::PrintToString(logs.lines());
  }
}

// Founder, a joiner through the founder, and one through a follower that names the leader: all
// over the node servers on 127.0.0.1.
TEST(ZoneBringUp, JoinersReachTheFoundersZone) {
  TempDir dir("bring-real");
  Node a = start_node(dir.path / "a", 1);
  Node b = start_node(dir.path / "b", 2);
  Node c = start_node(dir.path / "c", 3);
  ASSERT_TRUE(a.zm && b.zm && c.zm);

  ASSERT_TRUE(bootstrap_or_join_zone(a.zm, "alpha", a.id, a.address, {}, true, std::nullopt, false));
  // The founder must lead before B asks it to change the membership.
  ASSERT_TRUE(eventually([&] { return a.zm->cluster_status("alpha").is_leader; }));

  std::mutex mu;
  std::vector<std::string> endpoints;
  BringUpOptions o;
  // The sleep is real in this test, so the default two-second pause is shortened; 40 attempts then
  // leave room for early refusals.
  o.join_retry_pause = 50ms;
  o.join_call = [&](const rt::Handle& rt, const JoinZoneAsk& ask) {
    {
      std::lock_guard lock(mu);
      endpoints.push_back(ask.endpoint);
    }
    return send_join_zone(rt, ask);
  };
  auto joined_b = bootstrap_or_join_zone(b.zm, "alpha", b.id, b.address, {a.as_peer()}, false, 40, false, o);
  ASSERT_TRUE(joined_b) << joined_b.error();
  // Can be read at once, because a successful join has already waited until the local replica
  // knows a leader. The voter count on A is a different node's view and is polled.
  EXPECT_EQ(b.zm->cluster_status("alpha").leader_id, a.id);
  ASSERT_TRUE(eventually([&] { return a.zm->cluster_status("alpha").voter_count == 2; }));

  {
    std::lock_guard lock(mu);
    // Drops B's calls, so that the list below holds C's alone.
    endpoints.clear();
  }
  // C asks only B, which does not lead: B names A and C follows once.
  auto joined_c = bootstrap_or_join_zone(c.zm, "alpha", c.id, c.address, {b.as_peer()}, false, 40, true, o);
  ASSERT_TRUE(joined_c) << joined_c.error();
  EXPECT_EQ(c.zm->cluster_status("alpha").leader_id, a.id);
  {
    std::lock_guard lock(mu);
    // Asserted, not expected, because the two lines below index into the list.
    ASSERT_EQ(endpoints.size(), 2u);
    EXPECT_EQ(endpoints[0], "http://" + b.address);
    EXPECT_EQ(endpoints[1], "http://" + a.address);  // the leader's "host:port" made a URI
  }
  // Restarted in spirit: B's replica now has a log and resumes without asking anyone.
  endpoints.clear();
  // The same manager keeps running; the second call finds B's replica with entries and returns
  // before using its single attempt.
  ASSERT_TRUE(bootstrap_or_join_zone(b.zm, "alpha", b.id, b.address, {a.as_peer()}, false, 1, false, o));
  EXPECT_TRUE(endpoints.empty());
}

}  // namespace
}  // namespace torvi::raft
