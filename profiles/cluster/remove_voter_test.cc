/*
 * Exercises the removal sequence, the choice of the node certificate and the merging of a daemon's
 * and a leader's member lists. Most tests run a table of rows through one body and replace the
 * remote calls with lambdas or ScriptedRpc, which record the endpoints asked, so the order and
 * number of calls are checked along with the result. Many messages are compared word for word, so
 * a change of wording in the command has to be repeated in the rows. The certificate test works on
 * real files and locks in a scratch directory, and one test makes a real connection attempt on
 * loopback.
 */
#include "profiles/cluster/remove_voter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "profiles/cluster/boot_testutil.h"
#include "profiles/cluster/data_dir_lock.h"

namespace torvi::profile::cluster {
namespace {

namespace fs = std::filesystem;

// Leaves a field unset when its argument is absent. The command branches on has_leader_address and
// prints None for a missing error, so an empty string would not do the same.
raft::RemoveVoterResponse reply(bool success, std::optional<std::string> error = std::nullopt,
                                std::optional<std::string> leader = std::nullopt) {
  raft::RemoveVoterResponse r;
  r.set_success(success);
  if (error) r.set_error(*error);
  if (leader) r.set_leader_address(*leader);
  return r;
}

// Answers the scripted replies in order and records the endpoints asked.
struct ScriptedRpc {
  std::vector<std::expected<raft::RemoveVoterResponse, std::string>> answers;
  std::vector<std::string> endpoints;
  // The returned callable holds a pointer to this object, which therefore has to outlive it and
  // stay where it is.
  RemoveVoterRpc fn() {
    return [this](const std::string& endpoint, const std::string& zone, std::uint64_t target)
               -> std::expected<raft::RemoveVoterResponse, std::string> {
      // Checked at each call, so a redirected call has to carry the same zone and target as the
      // first.
      EXPECT_EQ(zone, "z1");
      EXPECT_EQ(target, 9u);
      // Recorded before the check for leftover answers, so a call too many also shows up in
      // endpoints and fails the comparison there.
      endpoints.push_back(endpoint);
      if (endpoints.size() > answers.size()) return std::unexpected(std::string("no more answers"));
      // The endpoint was just added, so the first call sees a size of 1 and reads answer 0.
      return answers[endpoints.size() - 1];
    };
  }
};

// Pairs bare, http and https addresses with TLS on and off. The https address keeps its scheme
// even for a plaintext command, and http stays only when TLS is off.
TEST(RemoveVoter, RedirectEndpointNeverLowersTls) {
  struct Row {
    std::string leader;
    bool tls;
    std::string endpoint;
  };
  for (const Row& r : std::vector<Row>{
           {"10.0.0.2:2126", true, "https://10.0.0.2:2126"},
           {"http://10.0.0.2:2126", true, "https://10.0.0.2:2126"},
           {"https://10.0.0.2:2126", true, "https://10.0.0.2:2126"},
           {"10.0.0.2:2126", false, "http://10.0.0.2:2126"},
           {"http://10.0.0.2:2126", false, "http://10.0.0.2:2126"},
           {"https://10.0.0.2:2126", false, "https://10.0.0.2:2126"},
           {"HTTP://h:1", true, "https://HTTP://h:1"},  // the scheme is compared exactly
       }) {
    EXPECT_EQ(redirect_endpoint(r.leader, r.tls), r.endpoint) << r.leader << " tls=" << r.tls;
  }
}

TEST(RemoveVoter, FollowsOneRedirectAndNamesThePeerAsTyped) {
  struct Row {
    const char* what;
    bool tls;
    // Replies in call order; two entries mean that a second call, after a redirect, is expected.
    std::vector<std::expected<raft::RemoveVoterResponse, std::string>> answers;
    std::vector<std::string> endpoints;
    std::string error;  // empty: success
  };
  // The last two rows differ in the leader's error text alone. "RemoveVoter RPC: down" lacks the
  // words "RemoveVoter RPC failed:", so the message says nothing changed; the other has them, so
  // it warns that the removal may still take effect. In the row with a second redirect, port 7002
  // is named but must not be called.
  const std::vector<Row> rows = {
      {"member removes", true, {reply(true)}, {"https://127.0.0.1:7000"}, ""},
      {"bare leader, TLS", true, {reply(false, "not leader", "127.0.0.1:7001"), reply(true)},
       {"https://127.0.0.1:7000", "https://127.0.0.1:7001"}, ""},
      {"http leader, TLS stays TLS", true, {reply(false, std::nullopt, "http://127.0.0.1:7001"), reply(true)},
       {"https://127.0.0.1:7000", "https://127.0.0.1:7001"}, ""},
      {"https leader, plaintext", false, {reply(false, std::nullopt, "https://127.0.0.1:7001"), reply(true)},
       {"http://127.0.0.1:7000", "https://127.0.0.1:7001"}, ""},
      {"bare leader, plaintext", false, {reply(false, std::nullopt, "127.0.0.1:7001"), reply(true)},
       {"http://127.0.0.1:7000", "http://127.0.0.1:7001"}, ""},
      {"second redirect refused", true,
       {reply(false, "not leader", "127.0.0.1:7001"), reply(false, "not leader either", "127.0.0.1:7002")},
       {"https://127.0.0.1:7000", "https://127.0.0.1:7001"},
       "RemoveVoter refused: error=Some(\"not leader either\"), leader_address=Some(\"127.0.0.1:7002\")"},
      {"no error, no leader", true, {reply(false)}, {"https://127.0.0.1:7000"},
       "RemoveVoter refused: error=None, leader_address=None"},
      {"quoted error", true, {reply(false, "a \"b\"\n")}, {"https://127.0.0.1:7000"},
       "RemoveVoter refused: error=Some(\"a \\\"b\\\"\\n\"), leader_address=None"},
      {"first call fails", true, {std::unexpected(std::string("RemoveVoter RPC: boom"))},
       {"https://127.0.0.1:7000"}, "RemoveVoter RPC: boom"},
      {"leader never connects", true,
       {reply(false, std::nullopt, "127.0.0.1:7001"), std::unexpected(std::string("RemoveVoter RPC: down"))},
       {"https://127.0.0.1:7000", "https://127.0.0.1:7001"},
       "127.0.0.1:7000 does not lead zone 'z1' and named 127.0.0.1:7001 as its leader, which did not answer "
       "(RemoveVoter RPC: down); nothing changed: run the command again once the zone's leader answers, or against "
       "the leader's address"},
      {"leader reached, answer lost", true,
       {reply(false, std::nullopt, "127.0.0.1:7001"),
        std::unexpected(std::string("RemoveVoter RPC: RemoveVoter RPC failed: deadline"))},
       {"https://127.0.0.1:7000", "https://127.0.0.1:7001"},
       "127.0.0.1:7000 does not lead zone 'z1' and named 127.0.0.1:7001 as its leader, whose answer failed "
       "(RemoveVoter RPC: RemoveVoter RPC failed: deadline); the removal may still take effect there: look at the "
       "zone's members before running the command again"},
  };
  for (const Row& row : rows) {
    // A new script for each row, so the recorded endpoints start empty.
    ScriptedRpc rpc{row.answers, {}};
    std::ostringstream out;
    auto r = remove_voter_with("127.0.0.1:7000", "z1", 9, row.tls, rpc.fn(), out);
    // Comes before the ASSERT below, so a wrong sequence of calls is reported even when that one
    // ends the test.
    EXPECT_EQ(rpc.endpoints, row.endpoints) << row.what;
    if (row.error.empty()) {
      // The streamed text is evaluated only when the check fails, so r.error() is not touched on a
      // success.
      EXPECT_TRUE(r) << row.what << ": " << r.error().message;
      // The line names port 7000 in every successful row, also where the leader on 7001 accepted
      // the removal.
      EXPECT_EQ(out.str(), "Removed voter node_id=9 from zone 'z1' via 127.0.0.1:7000\n") << row.what;
    } else {
      // An ASSERT because the next line reads r.error(), which is valid only when r holds an
      // error.
      ASSERT_FALSE(r) << row.what;
      EXPECT_EQ(r.error().message, row.error) << row.what;
      EXPECT_EQ(out.str(), "") << row.what;
    }
  }
}

// After a removal the operator learns how many files only the removed node holds: the probe asks
// every member that stays (the one typed included, whose own address its map lacks), never the
// removed one, and is not asked when nothing was removed.
TEST(RemoveVoter, AWarningCountsTheFilesOnlyTheRemovedNodeHolds) {
  raft::GetClusterInfoResponse cluster;
  auto add = [](auto* list, std::uint64_t id, const std::string& address) {
    auto* n = list->Add();
    n->set_id(id);
    n->set_address(address);
  };
  add(cluster.mutable_config()->mutable_voters(), 1, "127.0.0.1:7001");
  add(cluster.mutable_config()->mutable_voters(), 2, "");
  // The target is a learner here, which shows that its address is found outside the list of voters
  // too.
  add(cluster.mutable_config()->mutable_learners(), 9, "127.0.0.1:7009");
  const ClusterInfoRpc info = [&](const std::string&, const std::string&) { return cluster; };
  struct Row {
    const char* what;
    std::uint64_t target;
    // What the probe answers: a count, or the reason there is none.
    std::expected<std::size_t, std::string> counted;
    bool asked;
    std::string warning;  // empty: nothing on standard error
  };
  // In the last row the probe would answer 3, but target 7 is not among [1, 2, 9], so it must not
  // be asked and no count may show. The ids are printed with the voters first and the learner
  // after them.
  const std::vector<Row> rows = {
      {"two files at risk", 9, 2, true,
       "warning: 2 file(s) of zone 'z1' were written by node_id=9 and no remaining member holds a copy of their "
       "bytes: they cannot be read while that node is gone\n"},
      {"every file held elsewhere", 9, 0, true, ""},
      {"not counted", 9, std::unexpected(std::string("Query: down")), true,
       "warning: could not count the files of zone 'z1' only node_id=9 holds: Query: down\n"},
      {"no member removed", 7, 3, false, "node_id=7 was not a member of zone 'z1' (its members: [1, 2, 9]); nothing changed\n"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> members;
    std::string writer;
    bool asked = false;
    const FilesAtRiskProbe probe = [&](const std::string& endpoint, const std::string& zone, const std::string& w,
                                       const std::vector<std::string>& m) -> std::expected<std::size_t, std::string> {
      // The probe gets the typed member with its scheme added, the same endpoint that the removal
      // was sent to.
      EXPECT_EQ(endpoint, "https://127.0.0.1:7000");
      EXPECT_EQ(zone, "z1");
      asked = true;
      writer = w;
      members = m;
      return row.counted;
    };
    // Accepts each removal, including that of node 7, so the "nothing changed" text can come only
    // from the member list read beforehand.
    const RemoveVoterRpc rpc = [](const std::string&, const std::string&, std::uint64_t) {
      return std::expected<raft::RemoveVoterResponse, std::string>(reply(true));
    };
    std::ostringstream out, err;
    auto r = remove_voter_with("127.0.0.1:7000", "z1", row.target, true, rpc, out, info, &err, probe);
    // A success in every row: neither a failed count nor a target that was no member makes the
    // command fail.
    ASSERT_TRUE(r) << row.what;
    EXPECT_EQ(asked, row.asked) << row.what;
    // Compared in full, so an empty expectation also proves that a count of 0 prints nothing.
    EXPECT_EQ(err.str(), row.warning) << row.what;
    if (row.asked) {
      // The writer is passed as the map holds it, without a scheme, while the members arrive as
      // full endpoints.
      EXPECT_EQ(writer, "127.0.0.1:7009") << row.what;
      // The order counts: the mapped node 1 comes first and the typed member is appended after it.
      // Node 9 is the one being removed and must not be in the list.
      EXPECT_EQ(members, (std::vector<std::string>{"https://127.0.0.1:7001", "https://127.0.0.1:7000"})) << row.what;
    }
  }
}

TEST(RemoveVoter, BadAddressOrMissingMaterialConnectsNowhere) {
  // Has no answers, and none should be needed: a call would be recorded in endpoints and fail the
  // check below.
  ScriptedRpc rpc;
  std::ostringstream out;
  auto bad = remove_voter_with("1@h:1", "z1", 9, true, rpc.fn(), out);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("--peer-addr parse '1@h:1': ")) << bad.error().message;
  EXPECT_TRUE(rpc.endpoints.empty());

  testing::TempDir dir;
  CommonArgs common;
  common.data_dir = dir.path;
  // The scratch directory holds no certificate and no_tls is not set, so the command has to stop
  // while looking for one. Port 1 must never be tried.
  auto missing = run_remove_voter(common, "127.0.0.1:1", "z1", 9, out);
  ASSERT_FALSE(missing);
  // The "; " right after the path shows that one place was searched. A second one, from a running
  // daemon, would be named in between.
  EXPECT_TRUE(missing.error().message.starts_with("remove-voter: no node certificate at " +
                                                  (dir.path / "tls" / "node.pem").string() + "; "))
      << missing.error().message;
}

// Where the node certificate comes from: --data-dir as given; the default directory without one
// gives way to the daemon that runs with the identity directory in effect (its data directory is
// named in the identity lock); every dead end names --data-dir and --no-tls.
TEST(RemoveVoter, TheNodeCertificateComesFromTheDataDirOrTheRunningDaemon) {
  testing::TempDir tmp;
  const fs::path cwd = tmp.path / "cwd";
  const fs::path node_dir = tmp.path / "node-data";       // a running daemon's, with a certificate
  const fs::path bare_dir = tmp.path / "plain-data";      // a running daemon's, without one
  const fs::path explicit_dir = tmp.path / "given-data";  // given with --data-dir, with one
  const fs::path default_dir = cwd / std::string(kDefaultDataDir);
  for (const auto& d : {node_dir, explicit_dir}) {
    fs::create_directories(d / "tls");
    // The content does not matter: node_material_dir checks only that the file exists and never
    // loads it.
    std::ofstream(d / "tls" / "node.pem") << "cert";
  }
  fs::create_directories(bare_dir);
  fs::create_directories(cwd);
  // The working directory belongs to the whole process, so it is remembered here and put back at
  // the end for the tests that follow.
  const fs::path before = fs::current_path();
  // The default data directory is looked up from the working directory. Moving into a scratch one
  // lets each row decide whether the default holds a certificate.
  fs::current_path(cwd);

  struct Row {
    const char* what;
    std::optional<fs::path> data_dir;  // none: the default
    std::optional<fs::path>
        running_on;  // the data directory a daemon holding the identity lock names
    bool default_has_cert;
    std::optional<fs::path> want;  // none: an error
  };
  // The second and fourth rows have the same daemon running on node_dir and no certificate in the
  // directory the command starts from. The given directory ends in an error, while the default
  // gives way to node_dir. The third row shows that a certificate in the default directory wins
  // over the daemon's.
  const std::vector<Row> rows = {
      {"given, with a certificate", explicit_dir, node_dir, false, explicit_dir},
      {"given, without one: the running daemon is not asked", bare_dir, node_dir, false,
       std::nullopt},
      {"default, with a certificate", std::nullopt, node_dir, true,
       fs::path(std::string(kDefaultDataDir))},
      {"default, without one: the running daemon's", std::nullopt, node_dir, false, node_dir},
      {"default, the running daemon has none either", std::nullopt, bare_dir, false, std::nullopt},
      {"default, no daemon runs", std::nullopt, std::nullopt, false, std::nullopt},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // A new identity directory for each row, so a lock taken for one cannot be found by the next.
    const fs::path identity = tmp.path / ("identity-" + std::to_string(++n));
    // An earlier row may have left a certificate here, which would hide the fallback to the
    // daemon.
    fs::remove_all(default_dir);
    if (r.default_has_cert) {
      fs::create_directories(default_dir / "tls");
      std::ofstream(default_dir / "tls" / "node.pem") << "cert";
    }
    // Declared outside the if so that the lock lives to the end of the row: it has to be held
    // still when node_material_dir asks who holds it.
    std::optional<DataDirLock> held;
    if (r.running_on) {
      auto lock = DataDirLock::acquire_identity(identity, *r.running_on);
      ASSERT_TRUE(lock) << lock.error().message;
      held.emplace(std::move(*lock));
    }
    CommonArgs common;
    // When the row names no directory, data_dir keeps its default, which is what allows the
    // fallback.
    if (r.data_dir) common.data_dir = *r.data_dir;
    common.identity_dir = identity;
    auto got = node_material_dir(common);
    if (r.want) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *r.want);
    } else {
      ASSERT_FALSE(got);
      // Only the start is compared, since the row whose daemon has no certificate either adds a
      // second path after this one.
      EXPECT_TRUE(got.error().message.starts_with("remove-voter: no node certificate at " +
                                                  (common.data_dir / "tls" / "node.pem").string()))
          << got.error().message;
      EXPECT_NE(got.error().message.find("; pass --data-dir with the data directory of a node of "
                                         "this cluster (the one its daemon was started with), or "
                                         "--no-tls"),
                std::string::npos)
          << got.error().message;
    }
  }
  fs::current_path(before);
}

TEST(RemoveVoter, APlaintextConnectFailureNamesTheOperation) {
  testing::TempDir dir;
  CommonArgs common;
  common.data_dir = dir.path;
  // Without this the command would stop at the missing certificate and never try to connect.
  common.no_tls = true;
  std::ostringstream out;
  // Port 1 on loopback: nothing listens there.
  auto r = run_remove_voter(common, "127.0.0.1:1", "z1", 9, out);
  // The member list is asked for first and fails on the same port, but that failure is passed
  // over, so the error checked here is the removal's own.
  ASSERT_FALSE(r);
  // Only the start is compared, because the reason that follows comes from the connection attempt.
  EXPECT_TRUE(r.error().message.starts_with("RemoveVoter RPC: connection error: RemoveVoter connect to "
                                            "http://127.0.0.1:1 failed: "))
      << r.error().message;
}

// The members a node's daemon and its zone's leader know: the leader fills the addresses the
// daemon lacks, its own included; without a leader's word a bind address that names a host stands
// for this node's.
TEST(ZoneMembersSeen, TheLeaderFillsWhatTheDaemonCannotMap) {
  // Builds the answer of the node with id self. Without a leader address it is marked as the
  // leader's own, since a node that leads has no other to name.
  const auto info_of = [](std::uint64_t self, std::optional<std::string> leader,
                          std::vector<std::pair<std::uint64_t, std::string>> voters) {
    raft::GetClusterInfoResponse r;
    r.set_node_id(self);
    r.set_is_leader(!leader);
    if (leader) r.set_leader_address(*leader);
    for (const auto& [id, address] : voters) {
      auto* n = r.mutable_config()->add_voters();
      n->set_id(id);
      n->set_address(address);
    }
    return r;
  };
  struct Row {
    std::string name;
    std::string bind;
    std::optional<raft::GetClusterInfoResponse> leader;  // none: the leader does not answer
    bool local_leads;
    std::string own_address;
    std::string old_address;  // the address seen for node 3
    std::string via;
    std::vector<std::string> asked;
  };
  const std::vector<Row> rows = {
      {"follower",
       "0.0.0.0:7003",
       info_of(1, std::nullopt, {{1, ""}, {2, "h2:7002"}, {3, "h3:7003"}, {9, "h3:7003"}}),
       false,
       "h3:7003",
       "h3:7003",
       "https://h1:7001",
       {"https://127.0.0.1:7003", "https://h1:7001"}},
      {"leader silent",
       "h3:7003",
       std::nullopt,
       false,
       "h3:7003",
       "",
       "https://h1:7001",
       {"https://127.0.0.1:7003", "https://h1:7001"}},
      {"wildcard bind, leader silent",
       "0.0.0.0:7003",
       std::nullopt,
       false,
       "",
       "",
       "https://h1:7001",
       {"https://127.0.0.1:7003", "https://h1:7001"}},
      {"this node leads",
       "h3:7003",
       std::nullopt,
       true,
       "h3:7003",
       "",
       "https://127.0.0.1:7003",
       {"https://127.0.0.1:7003"}},
  };
  for (const auto& row : rows) {
    std::vector<std::string> asked;
    const ClusterInfoRpc info =
        [&](const std::string& endpoint,
            const std::string& zone) -> std::expected<raft::GetClusterInfoResponse, std::string> {
      EXPECT_EQ(zone, "z1");
      asked.push_back(endpoint);
      // The first call is the one to the daemon, node 9, which knows the address of node 1 alone.
      // A later call is the one to the leader it named.
      if (asked.size() == 1) {
        return info_of(9, row.local_leads ? std::nullopt : std::optional<std::string>("h1:7001"),
                       {{1, "h1:7001"}, {2, ""}, {3, ""}, {9, ""}});
      }
      // A leader that does not answer must not make the lookup fail; the row then expects only
      // what the daemon said.
      if (!row.leader) return std::unexpected(std::string("refused"));
      return *row.leader;
    };
    auto seen = zone_members_seen("https://127.0.0.1:7003", row.bind, "z1", true, info);
    ASSERT_TRUE(seen) << row.name;
    EXPECT_EQ(seen->own_id, 9u) << row.name;
    EXPECT_EQ(seen->own_address, row.own_address) << row.name;
    // Index 2 is node 3, the third voter in the daemon's answer; the merge keeps the daemon's
    // order.
    EXPECT_EQ(seen->config.voters(2).address(), row.old_address) << row.name;
    // The leader's endpoint is expected even in the rows where it stays silent, because via is set
    // from its name and not from its answer.
    EXPECT_EQ(seen->via, row.via) << row.name;
    // When this node leads there is no one else to ask, so exactly one call is expected.
    EXPECT_EQ(asked, row.asked) << row.name;
  }
  const ClusterInfoRpc down =
      [](const std::string&,
         const std::string&) -> std::expected<raft::GetClusterInfoResponse, std::string> {
    return std::unexpected(std::string("refused"));
  };
  // The bind address names a host, but that does not help without the daemon's answer: its node id
  // and member list would be missing, so the result is an error.
  auto none = zone_members_seen("https://127.0.0.1:7003", "h3:7003", "z1", true, down);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "the daemon at https://127.0.0.1:7003 did not answer: refused");
}

}  // namespace
}  // namespace torvi::profile::cluster
