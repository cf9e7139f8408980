// The agent mint's walk over daemons: the node's own, then the founder candidates, until one
// holding the CA signs; and what `auth` does when none does.
#include "profiles/cluster/agent_mint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "profiles/cluster/admin_server_testutil.h"
#include "raft/transport/certgen.h"

namespace torvi::profile::cluster {
namespace {

using testing::Behaviour;
using Kind = OnlineOutcome::Kind;

// A mint request for an agent with no zone grants and no admin right. The display name is empty
// unless given, and the mint then uses the subject id in its place.
auth_cmd::Mint agent(std::string id, std::string name = "") {
  auth_cmd::Mint m;
  m.subject_type = "agent";
  m.subject_id = std::move(id);
  m.name = std::move(name);
  return m;
}

// Servers: the local daemon (index 0) and two founders; a server that is "down" is not started
// and its endpoint points at a loopback port nothing listens on.
struct Walk {
  testing::TestCa ca;
  // Entry i belongs to script entry i; a server that is down keeps a null entry, so that the
  // indexes stay aligned with endpoints.
  std::vector<std::unique_ptr<testing::ApiServer>> servers;
  std::vector<std::string> endpoints;
  std::unique_ptr<testing::NodeDir> node;

  // Starts a server for each script entry that has a behaviour, gives the node the first entry as
  // its local daemon and lists the rest as peers. The script {R, S} thus yields a local daemon
  // that refuses and one founder that signs. With founder_repeats_local the local address also
  // opens the peer list, to check that a candidate named twice is asked once.
  Walk(std::vector<std::optional<Behaviour>> script, bool founder_repeats_local = false) {
    // Down servers take the ports 1, 2, 3 by position, so their endpoints differ and the expected
    // texts can tell them apart.
    int down_port = 1;
    std::string peers;
    for (std::size_t i = 0; i < script.size(); ++i) {
      int port = down_port++;
      if (script[i]) {
        servers.push_back(std::make_unique<testing::ApiServer>(ca, i + 1));
        servers.back()->agents->behaviour = *script[i];
        port = servers.back()->port;
      } else {
        servers.push_back(nullptr);
      }
      endpoints.push_back("https://127.0.0.1:" + std::to_string(port));
      // Peers carry no scheme, unlike the endpoints, so the walk has to bring both to one form
      // before it can drop a repeat.
      if (i > 0) peers += (peers.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(port);
    }
    // The port is what follows the last colon; the first colon belongs to the scheme.
    node = std::make_unique<testing::NodeDir>(ca, std::stoi(endpoints[0].substr(endpoints[0].rfind(':') + 1)));
    if (founder_repeats_local) peers = "127.0.0.1:" + endpoints[0].substr(endpoints[0].rfind(':') + 1) + "," + peers;
    node->args.peers = peers;
  }
  // A server that was not started counts as zero calls.
  int calls(std::size_t i) const { return servers[i] ? servers[i]->agents->calls.load() : 0; }
  int revokes(std::size_t i) const { return servers[i] ? servers[i]->agents->revokes.load() : 0; }
  // The bundle `auth mint` would have written for `name`: an agent certificate of the test CA.
  std::string bundle(const std::string& name) {
    const auto dir = node->dir.path / "agents" / name;
    std::filesystem::create_directories(dir);
    // A real certificate signed by the test CA, since the revocation takes a serial from it. Only
    // agent.pem is written, which is enough for a revocation.
    auto cert = raft::transport::generate_agent_cert(name, ca.ca.cert_pem, ca.ca.key_pem);
    std::ofstream(dir / "agent.pem", std::ios::binary) << cert->cert_pem;
    return cert->cert_pem;
  }
};

// The refusal the fake daemon gives when a row sets no other text. It contains the phrase that
// ask_ca_holders searches for, so it passes the walk on to the next candidate.
constexpr const char* kMissingCa = "this node does not hold the cluster CA; mint agents against the founder";

// Runs one mint per row and compares the outcome, the calls each server saw, the output and the
// files on disk. The call counts prove the order and the stop: in the row {R, S, S} they are 1, 1
// and 0, because the second server signs and the third is left alone.
TEST(AgentMint, TheWalkStopsAtTheFirstSignerOrTheFirstOtherRefusal) {
  const auto S = Behaviour::Succeed;
  const auto R = Behaviour::Refuse;
  const auto T = Behaviour::Throw;
  struct Row {
    const char* what;
    std::vector<std::optional<Behaviour>> script;
    std::string other_refusal;  // non-empty: every refusal says this instead of the missing CA
    Kind kind;
    int signer;                   // Done: the index named after "via"
    std::vector<int> calls;       // per server
    std::string text;             // Failed/Unreachable: the whole text; {0} {1} {2} are endpoints
  };
  // In the rows where no one signs, the reported last error belongs to the final candidate, while
  // the list of those tried holds all of them in walk order.
  const std::vector<Row> rows = {
      {"the local daemon signs", {S, S, S}, "", Kind::Done, 0, {1, 0, 0}, ""},
      {"a joiner's daemon, then a founder", {R, S, S}, "", Kind::Done, 1, {1, 1, 0}, ""},
      {"down, failing, then a founder", {std::nullopt, T, S}, "", Kind::Done, 2, {0, 1, 1}, ""},
      {"another refusal ends the walk", {R, S}, "name taken", Kind::Failed, 0, {1, 0},
       "{0} refused agent mint: name taken"},
      {"a refusal without a text ends it too", {Behaviour::RefuseSilently, S}, "", Kind::Failed, 0, {1, 0},
       "{0} refused agent mint: "},
      {"nobody holds the CA", {R, R}, "", Kind::Unreachable, 0, {1, 1},
       std::string("no reachable CA-holder daemon (last: {1}: ") + kMissingCa + "); tried: {0}, {1}"},
      {"all down", {std::nullopt, std::nullopt, std::nullopt}, "", Kind::Unreachable, 0, {0, 0, 0},
       "no reachable CA-holder daemon (last: {2}: connection error: "},
  };
  for (const Row& row : rows) {
    Walk w(row.script);
    for (auto& s : w.servers) {
      if (s && !row.other_refusal.empty()) s->agents->refusal = row.other_refusal;
    }
    std::ostringstream out, err;
    auto o = mint_agent_via_founder(w.node->args, agent("bot"), out, err);
    // Replaces {0}, {1} and {2} by the endpoints, whose ports are known only once the servers run.
    // A mark is taken as three characters long, which holds for single-digit indexes.
    auto expand = [&](std::string t) {
      for (std::size_t i = 0; i < w.endpoints.size(); ++i) {
        const std::string mark = "{" + std::to_string(i) + "}";
        for (auto at = t.find(mark); at != std::string::npos; at = t.find(mark)) t.replace(at, 3, w.endpoints[i]);
      }
      return t;
    };
    // Failed puts its text in error.message and Unreachable in reason, so both are printed.
    ASSERT_EQ(o.kind, row.kind) << row.what << ": " << o.error.message << o.reason;
    for (std::size_t i = 0; i < row.calls.size(); ++i) EXPECT_EQ(w.calls(i), row.calls[i]) << row.what << " " << i;
    const auto bundle = w.node->dir.path / "agents" / "bot";
    if (row.kind == Kind::Done) {
      EXPECT_EQ(out.str(), bundle.string() + "\n") << row.what;
      EXPECT_EQ(err.str(), "minted agent cert subject=agent:bot via " + w.endpoints[row.signer] + " -> " +
                               bundle.string() +
                               "\nThe agent presents agent.pem + agent-key.pem and trusts the server via ca.pem.\n")
          << row.what;
      // The fake signs with fixed texts, so the three files show that each field of the reply went
      // to the right one.
      EXPECT_EQ(testing::slurp(bundle / "agent.pem"), "CERT bot");
      EXPECT_EQ(testing::slurp(bundle / "agent-key.pem"), "KEY bot");
      EXPECT_EQ(testing::slurp(bundle / "ca.pem"), "CA");
      struct stat st{};
      ASSERT_EQ(::stat((bundle / "agent-key.pem").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << row.what;
    } else {
      // A script reading this stream must see nothing when no certificate was made, and no bundle
      // directory may be left behind.
      EXPECT_EQ(out.str(), "") << row.what;
      EXPECT_FALSE(std::filesystem::exists(bundle)) << row.what;
      const std::string got = row.kind == Kind::Failed ? o.error.message : o.reason;
      const std::string want = expand(row.text);
      // The system's wording of a connection error is not fixed, so only the text before and after
      // it is compared.
      if (row.what == std::string("all down")) {
        EXPECT_TRUE(got.starts_with(want)) << got;
        EXPECT_TRUE(got.ends_with("; tried: " + w.endpoints[0] + ", " + w.endpoints[1] + ", " + w.endpoints[2]))
            << got;
      } else {
        EXPECT_EQ(got, want) << row.what;
      }
    }
  }
}

// The first server refuses for want of the CA, so the request inspected here is the one that
// reached the founder after the walk moved on.
TEST(AgentMint, RequestFieldsAndTheLocalEndpointTriedOnce) {
  Walk w({Behaviour::Refuse, Behaviour::Succeed}, /*founder_repeats_local=*/true);
  std::ostringstream out, err;
  auto m = agent("bot", "Build Bot");
  m.allow_existing = true;
  ASSERT_EQ(mint_agent_via_founder(w.node->args, m, out, err).kind, Kind::Done);
  EXPECT_EQ(w.calls(0), 1);  // listed twice (own endpoint and in --peers), asked once
  EXPECT_EQ(w.servers[1]->agents->last_subject, "bot");
  EXPECT_EQ(w.servers[1]->agents->last_display, "Build Bot");
  EXPECT_TRUE(w.servers[1]->agents->last_allow_existing);
  // The directory is named after the subject id, never the display name.
  EXPECT_EQ(out.str(), (w.node->dir.path / "agents" / "bot").string() + "\n");

  // The stream still holds the first path, so only the display name is checked now: without a name
  // the subject id takes its place.
  ASSERT_EQ(mint_agent_via_founder(w.node->args, agent("bot2"), out, err).kind, Kind::Done);
  EXPECT_EQ(w.servers[1]->agents->last_display, "bot2");
}

// Each row must fail with no daemon called and no agents directory created. The server would sign
// if asked, so a check that came too late would show up as a call count of 1.
TEST(AgentMint, RefusedBeforeAnyDaemonIsAsked) {
  struct Row {
    const char* what;
    auth_cmd::Mint mint;
    bool remove_node_cert;
    std::string text;
  };
  auth_cmd::Mint zoned = agent("bot");
  zoned.zones = {"root:r"};
  auth_cmd::Mint admin = agent("bot");
  admin.admin = true;
  const std::string grants =
      "an agent cert is a pure identity and carries no authorization; --zone / --admin do not apply. Mint a "
      "--subject-type user or service key for a principal that needs zone grants.";
  const std::vector<Row> rows = {
      {"zone grant", zoned, false, grants},
      {"admin", admin, false, grants},
      {"path in the name", agent("../x"), false, "mint agent: "},
      {"slash", agent("a/b"), false, "mint agent: "},
      {"empty", agent(""), false, "mint agent: "},
      {"unreadable node material", agent("bot"), true, "read "},
  };
  for (const Row& row : rows) {
    Walk w({Behaviour::Succeed});
    // Without the node key the TLS material cannot be loaded, which ends the walk before it builds
    // a candidate list.
    if (row.remove_node_cert) std::filesystem::remove(w.node->dir.path / "tls" / "node-key.pem");
    std::ostringstream out, err;
    auto o = mint_agent_via_founder(w.node->args, row.mint, out, err);
    ASSERT_EQ(o.kind, Kind::Failed) << row.what;
    EXPECT_TRUE(o.error.message.starts_with(row.text)) << row.what << ": " << o.error.message;
    EXPECT_EQ(w.calls(0), 0) << row.what;
    EXPECT_FALSE(std::filesystem::exists(w.node->dir.path / "agents")) << row.what;
  }
}

// The same unreachable daemon is met with and without a CA key on disk. With the key run_auth
// calls the offline callback and logs the reason; without it the reason becomes the command's
// error.
TEST(AgentMint, AuthFallsBackOnlyOnACaHolder) {
  for (const bool ca_holder : {false, true}) {
    Walk w({std::nullopt});
    // The content is no real key; its presence is enough here, since the callback does not sign
    // anything.
    if (ca_holder) std::ofstream(w.node->dir.path / "tls" / "ca-key.pem") << "k";
    testing::TargetCapture capture({"torvi_cluster"});
    std::ostringstream out, err;
    // The callback only records that it ran, so the test sees which road was chosen and not the
    // signing itself.
    bool offline = false;
    auto r = run_auth(agent("bot"), w.node->args, [&] { offline = true; return std::expected<void, CliError>(); },
                      out, err);
    EXPECT_EQ(offline, ca_holder);
    const std::string reason = "no reachable CA-holder daemon (last: " + w.endpoints[0] + ": connection error: ";
    if (ca_holder) {
      EXPECT_TRUE(r);
      EXPECT_EQ(capture.count("no reachable cluster daemon; signing the agent offline as the CA holder (cold-start) "
                              "reason=" + reason),
                1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message.starts_with(reason)) << r.error().message;
      EXPECT_TRUE(r.error().message.ends_with("; and this node holds no CA key to sign the agent offline"));
    }
  }
  // A refusal is the command's error, never an offline signing.
  Walk w({Behaviour::Refuse});
  // This text lacks the missing-CA phrase, so it is a final refusal, and the CA key written next
  // must not turn it into an offline signing.
  w.servers[0]->agents->refusal = "agent exists";
  std::ofstream(w.node->dir.path / "tls" / "ca-key.pem") << "k";
  std::ostringstream out, err;
  bool offline = false;
  auto r = run_auth(agent("bot"), w.node->args, [&] { offline = true; return std::expected<void, CliError>(); }, out,
                    err);
  ASSERT_FALSE(r);
  EXPECT_FALSE(offline);
  EXPECT_EQ(r.error().message, w.endpoints[0] + " refused agent mint: agent exists");
}

// A revocation goes to the CA holder the way a mint does: the joiner's own daemon passes, the
// founder puts the certificate on its list.
TEST(AgentRevoke, TheWalkEndsAtTheCaHolder) {
  const auto S = Behaviour::Succeed;
  const auto R = Behaviour::Refuse;
  struct Row {
    const char* what;
    std::vector<std::optional<Behaviour>> script;
    std::string other_refusal;
    Kind kind;
    int via;
    // Revocation calls per server, counted apart from the mint calls.
    std::vector<int> revokes;
    std::string text;  // Failed/Unreachable; {0} {1} are endpoints
  };
  const std::vector<Row> rows = {
      {"a joiner's daemon, then the founder", {R, S}, "", Kind::Done, 1, {1, 1}, ""},
      {"down, then the founder", {std::nullopt, S}, "", Kind::Done, 1, {0, 1}, ""},
      {"another refusal ends the walk",
       {R, S},
       "not signed here",
       Kind::Failed,
       0,
       {1, 0},
       "{0} refused agent revoke: not signed here"},
      {"nobody holds the CA",
       {R, R},
       "",
       Kind::Unreachable,
       0,
       {1, 1},
       std::string("no reachable CA-holder daemon (last: {1}: ") + kMissingCa +
           "); tried: {0}, {1}"},
  };
  for (const Row& row : rows) {
    Walk w(row.script);
    for (auto& s : w.servers) {
      if (s && !row.other_refusal.empty()) s->agents->refusal = row.other_refusal;
    }
    // The bundle has to exist before the call, since its certificate is what the request carries.
    const std::string pem = w.bundle("bot");
    std::ostringstream out, err;
    auto o = revoke_agent_via_ca_holder(w.node->args, reach_of(w.node->args), "bot", out, err);
    ASSERT_EQ(o.kind, row.kind) << row.what << ": " << o.error.message << o.reason;
    for (std::size_t i = 0; i < row.revokes.size(); ++i)
      EXPECT_EQ(w.revokes(i), row.revokes[i]) << row.what << i;
    if (row.kind == Kind::Done) {
      EXPECT_EQ(out.str(), "revoked\n") << row.what;
      // 01ab is the serial the fake returns, in hex. The line break straight after the endpoint
      // shows that the note about an earlier revocation is absent.
      EXPECT_TRUE(err.str().starts_with("revoked agent cert subject=agent:bot serial=01ab via " +
                                        w.endpoints[row.via] + "\n"))
          << err.str();
      // The certificate must arrive byte for byte as it stands in the bundle.
      EXPECT_EQ(w.servers[row.via]->agents->last_revoked_pem, pem);
      EXPECT_EQ(w.servers[row.via]->agents->last_subject, "bot");
    } else {
      EXPECT_EQ(out.str(), "") << row.what;
      std::string want = row.text;
      for (std::size_t i = 0; i < w.endpoints.size(); ++i) {
        const std::string mark = "{" + std::to_string(i) + "}";
        for (auto at = want.find(mark); at != std::string::npos; at = want.find(mark)) {
          want.replace(at, 3, w.endpoints[i]);
        }
      }
      EXPECT_EQ(row.kind == Kind::Failed ? o.error.message : o.reason, want) << row.what;
    }
  }
}

// `auth revoke --agent`: the CA holder edits its own list offline; a node that cannot ask the
// holder goes the offline road too (which refuses it); a node whose walk finds no holder fails,
// saying nothing was revoked and where to run it. Without the bundle no daemon is asked.
TEST(AgentRevoke, RunAuthNeverSaysRevokedWithoutTheCaHolder) {
  const AuthCmd revoke = auth_cmd::Revoke{std::nullopt, std::nullopt, std::string("bot")};
  struct Row {
    const char* what;
    // These three set up the node; the next field says whether the offline callback is expected to
    // run.
    bool ca_key, no_tls, bundle;
    bool offline;
    std::string error;  // prefix; empty: success
  };
  // The first two rows go offline for different reasons: the node holds the CA key, or it runs
  // without TLS. The last two take the online road and fail, with the daemon asked once or not at
  // all.
  const std::vector<Row> rows = {
      {"the CA holder", true, false, true, true, ""},
      {"no TLS: the offline road decides", false, true, true, true, ""},
      {"no holder answers", false, false, true, false,
       "revoke agent bot: no reachable CA-holder daemon (last: "},
      {"no bundle here", false, false, false, false, "revoke agent bot: read "},
  };
  for (const Row& row : rows) {
    // The one daemon refuses with the missing-CA text, so a walk finds no holder and ends as
    // unreachable.
    Walk w({Behaviour::Refuse});
    if (row.ca_key) std::ofstream(w.node->dir.path / "tls" / "ca-key.pem") << "k";
    if (row.bundle) w.bundle("bot");
    CommonArgs args = w.node->args;
    args.no_tls = row.no_tls;
    std::ostringstream out, err;
    bool offline = false;
    auto r = run_auth(
        revoke, args,
        [&] {
          offline = true;
          return std::expected<void, CliError>();
        },
        out, err);
    EXPECT_EQ(offline, row.offline) << row.what;
    // Neither the callback nor a failed walk prints here, so the word revoked on this stream would
    // be a false claim.
    EXPECT_EQ(out.str(), "") << row.what;
    if (row.error.empty()) {
      EXPECT_TRUE(r) << row.what;
      continue;
    }
    ASSERT_FALSE(r) << row.what;
    EXPECT_TRUE(r.error().message.starts_with(row.error)) << row.what << ": " << r.error().message;
    // One call with a bundle, none without: the bundle is read before the walk starts.
    EXPECT_EQ(w.revokes(0), row.bundle ? 1 : 0) << row.what;
    if (row.bundle) {
      EXPECT_THAT(r.error().message,
                  ::testing::HasSubstr("; nothing was revoked. run `torvid-cluster auth revoke "
                                       "--agent bot` on the CA holder"));
    }
  }
}

}  // namespace
}  // namespace torvi::profile::cluster
