// `auth` against an in-process node server (mutual TLS, the data directory's node material)
// whose key minter a test scripts: what reaches stdout, and when the offline path may run.
#include "profiles/cluster/auth_online.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "profiles/cluster/admin_server_testutil.h"
#include "profiles/cluster/key_records.h"

namespace torvi::profile::cluster {
namespace {

using namespace std::chrono_literals;

using testing::Behaviour;

// The node's own daemon (or nothing listening, on port 1) and the node's data directory.
struct Daemon {
  testing::TestCa ca;
  // Null when nothing is served. The order of the members matters: api and node are built from ca,
  // and node also from port, so those must be declared ahead of them.
  std::unique_ptr<testing::ApiServer> api;
  int port;
  testing::NodeDir node;
  std::shared_ptr<testing::ScriptedKeys> keys;
  std::shared_ptr<testing::ScriptedAgents> agents;
  // Refers into node, so a change made through args changes the node's own arguments.
  CommonArgs& args = node.args;
  const std::filesystem::path& dir = node.dir.path;

  // Without a server, keys and agents are fresh objects instead of null, so a test can script them
  // without asking whether anything serves.
  explicit Daemon(bool serve)
      : api(serve ? std::make_unique<testing::ApiServer>(ca, 1) : nullptr),
        port(api ? api->port : 1),
        node(ca, port),
        keys(api ? api->keys : std::make_shared<testing::ScriptedKeys>()),
        agents(api ? api->agents : std::make_shared<testing::ScriptedAgents>()) {}
};

// The subject type is not "agent", which keeps this command on the local daemon's MintKey route.
AuthCmd mint_user() {
  auth_cmd::Mint m;
  m.subject_type = "user";
  m.subject_id = "alice";
  m.zones = {"root:rw"};
  return m;
}

TEST(AuthOnline, TheOutcomeFollowsWhatTheDaemonDid) {
  struct Row {
    const char* what;
    bool serve;
    Behaviour behaviour;
    AuthCmd cmd;
    std::string out;    // stdout
    std::string error;  // empty: success; "offline": the offline path ran
  };
  // In the expected errors "{ep}" stands for the endpoint, whose port is known only once the row's
  // daemon is up.
  const std::vector<Row> rows = {
      {"mint: the key alone on stdout", true, Behaviour::Succeed, mint_user(), "tv-0123\n", ""},
      {"mint refused", true, Behaviour::Refuse, mint_user(), "", "{ep} refused mint: no grants"},
      {"refused without a text", true, Behaviour::RefuseSilently, mint_user(), "",
       "{ep} refused mint: "},
      {"a status is a failure, never offline", true, Behaviour::Throw, mint_user(), "",
       "{ep}: rpc error: MintKey RPC failed: "},
      {"revoke", true, Behaviour::Succeed,
       auth_cmd::Revoke{std::string("tv-x"), std::nullopt, std::nullopt}, "revoked\n", ""},
      {"revoke of nothing fails", true, Behaviour::Succeed,
       auth_cmd::Revoke{std::nullopt, std::string(64, 'a'), std::nullopt}, "",
       "no such key (already revoked?): no key is stored under hash " + std::string(64, 'a') +
           ", so nothing was revoked"},
      {"a hash of the wrong form is refused before the call", true, Behaviour::Throw,
       auth_cmd::Revoke{std::nullopt, std::string("ab"), std::nullopt}, "",
       "revoke: --key-hash ab is not a key hash"},
      {"list", true, Behaviour::Succeed, auth_cmd::List{}, "no keys\n", ""},
      {"list status", true, Behaviour::Throw, auth_cmd::List{}, "",
       "{ep}: rpc error: ListKeys RPC failed: "},
      {"refused connection: offline", false, Behaviour::Succeed, mint_user(), "", "offline"},
      {"agent revocation asks the CA holder, reading the bundle first", true, Behaviour::Succeed,
       auth_cmd::Revoke{std::nullopt, std::nullopt, std::string("bot")}, "",
       "revoke agent bot: read "},
  };
  for (const Row& row : rows) {
    // Each row gets its own daemon and directory, so no scripted behaviour or stored request
    // carries over.
    Daemon d(row.serve);
    d.keys->behaviour = row.behaviour;
    // Must be in place before run_auth, which writes the log line counted at the end of the loop.
    testing::TargetCapture capture({"torvi_cluster"});
    std::ostringstream out, err;
    bool went_offline = false;
    auto r = run_auth(row.cmd, d.args, [&] { went_offline = true; return std::expected<void, CliError>(); }, out, err);
    const std::string ep = "https://127.0.0.1:" + std::to_string(d.port);
    // Checked for failing rows too: a refused or failed command must leave stdout empty.
    EXPECT_EQ(out.str(), row.out) << row.what;
    if (row.error == "offline") {
      EXPECT_TRUE(went_offline) << row.what;
      EXPECT_TRUE(r) << row.what;
    } else {
      EXPECT_FALSE(went_offline) << row.what;
      if (row.error.empty()) {
        EXPECT_TRUE(r) << row.what << ": " << r.error().message;
      } else {
        std::string want = row.error;
        if (auto at = want.find("{ep}"); at != std::string::npos) want.replace(at, 4, ep);
        // Has to stop the test here, as reading error() from a successful result is undefined.
        ASSERT_FALSE(r) << row.what;
        // Only the start is compared, because the rows leave out the tail of status and file
        // errors.
        EXPECT_TRUE(r.error().message.starts_with(want)) << row.what << ": " << r.error().message;
      }
    }
    // Going offline must also be logged with its cause. The reason is the endpoint followed by the
    // connection error, as transport_outcome builds it.
    if (!row.serve) {
      EXPECT_EQ(capture.count("no reachable local daemon; minting tv- key offline reason=" + ep + ": connection error: "),
                1)
          << row.what;
    }
  }
}

TEST(AuthOnline, MintSendsTheRequestVerbatimAndExplainsOnStderr) {
  Daemon d(true);
  // The capital in "User" and the malformed "bad grant" show that the client passes both on
  // unchanged and leaves judging them to the daemon.
  auth_cmd::Mint m{"User", "alice", {"root:rw", "bad grant"}, true, std::nullopt, "laptop", true};
  std::ostringstream out, err;
  ASSERT_TRUE(run_auth(m, d.args, [] { return std::expected<void, CliError>(); }, out, err));
  EXPECT_EQ(d.keys->last.subject_type(), "User");
  ASSERT_EQ(d.keys->last.zones_size(), 2);
  EXPECT_EQ(d.keys->last.zones(1), "bad grant");
  EXPECT_TRUE(d.keys->last.admin());
  EXPECT_TRUE(d.keys->last.allow_existing());
  // No expiry was given, so the field is 0.
  EXPECT_EQ(d.keys->last.expires_at_ms(), 0u);
  // Compared before the second mint, which appends to the same stream.
  EXPECT_EQ(err.str(), "minted tv- key via the local daemon https://127.0.0.1:" + std::to_string(d.port) +
                           " (replicated to the cluster control zone)\nThis key will not be shown again - it is "
                           "stored only as an HMAC.\n" +
                           std::string(kTlsNodesTakeNoKeys));

  m.expires_in_days = 2;
  // Read before the call, so the expiry can't fall below this time plus two days.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  ASSERT_TRUE(run_auth(m, d.args, [] { return std::expected<void, CliError>(); }, out, err));
  EXPECT_GE(d.keys->last.expires_at_ms(), static_cast<std::uint64_t>(before) + 2 * 86'400'000ULL);
  // The minute of slack covers the time the call takes while still catching a wrong unit or number
  // of days.
  EXPECT_LT(d.keys->last.expires_at_ms(), static_cast<std::uint64_t>(before) + 2 * 86'400'000ULL + 60'000);
}

// Three states of the node's TLS files: switched off, certificate present but CA file gone, and
// certificate gone. Only the middle one is an error, since the node is then set up for the daemon
// but can't build the connection.
TEST(AuthOnline, NoTlsOrNoNodeCertificateStaysOfflineButUnreadableMaterialFails) {
  Daemon d(true);
  std::ostringstream out, err;
  bool offline = false;
  auto go_offline = [&] { offline = true; return std::expected<void, CliError>(); };
  // A copy, so that d.args keeps TLS on for the steps below.
  CommonArgs no_tls = d.args;
  no_tls.no_tls = true;
  ASSERT_TRUE(run_auth(auth_cmd::List{}, no_tls, go_offline, out, err));
  EXPECT_TRUE(offline);

  // The node certificate is still there, so run_auth stays online and fails while preparing the
  // target, before any call.
  std::filesystem::remove(d.dir / "tls" / "ca.pem");
  offline = false;
  auto r = run_auth(auth_cmd::List{}, d.args, go_offline, out, err);
  ASSERT_FALSE(r);
  EXPECT_FALSE(offline);
  EXPECT_EQ(r.error().message, "read " + (d.dir / "tls" / "ca.pem").string());

  // ca.pem is still missing, yet this succeeds: without a node certificate run_auth goes offline
  // before the TLS material is needed.
  std::filesystem::remove(d.dir / "tls" / "node.pem");
  ASSERT_TRUE(run_auth(auth_cmd::List{}, d.args, go_offline, out, err));
  EXPECT_TRUE(offline);
  // None of the three runs reached the listing, so not even "no keys" was printed.
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace torvi::profile::cluster
