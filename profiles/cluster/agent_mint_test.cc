// The agent mint's walk over daemons: the node's own, then the founder candidates, until one
// holding the CA signs; and what `auth` does when none does.
#include "profiles/cluster/agent_mint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "profiles/cluster/admin_server_testutil.h"

namespace torvi::profile::cluster {
namespace {

using testing::Behaviour;
using Kind = OnlineOutcome::Kind;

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
  std::vector<std::unique_ptr<testing::ApiServer>> servers;
  std::vector<std::string> endpoints;
  std::unique_ptr<testing::NodeDir> node;

  Walk(std::vector<std::optional<Behaviour>> script, bool founder_repeats_local = false) {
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
      if (i > 0) peers += (peers.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(port);
    }
    node = std::make_unique<testing::NodeDir>(ca, std::stoi(endpoints[0].substr(endpoints[0].rfind(':') + 1)));
    if (founder_repeats_local) peers = "127.0.0.1:" + endpoints[0].substr(endpoints[0].rfind(':') + 1) + "," + peers;
    node->args.peers = peers;
  }
  int calls(std::size_t i) const { return servers[i] ? servers[i]->agents->calls.load() : 0; }
};

constexpr const char* kMissingCa = "this node does not hold the cluster CA; mint agents against the founder";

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
    auto expand = [&](std::string t) {
      for (std::size_t i = 0; i < w.endpoints.size(); ++i) {
        const std::string mark = "{" + std::to_string(i) + "}";
        for (auto at = t.find(mark); at != std::string::npos; at = t.find(mark)) t.replace(at, 3, w.endpoints[i]);
      }
      return t;
    };
    ASSERT_EQ(o.kind, row.kind) << row.what << ": " << o.error.message << o.reason;
    for (std::size_t i = 0; i < row.calls.size(); ++i) EXPECT_EQ(w.calls(i), row.calls[i]) << row.what << " " << i;
    const auto bundle = w.node->dir.path / "agents" / "bot";
    if (row.kind == Kind::Done) {
      EXPECT_EQ(out.str(), bundle.string() + "\n") << row.what;
      EXPECT_EQ(err.str(), "minted agent cert subject=agent:bot via " + w.endpoints[row.signer] + " -> " +
                               bundle.string() +
                               "\nThe agent presents agent.pem + agent-key.pem and trusts the server via ca.pem.\n")
          << row.what;
      EXPECT_EQ(testing::slurp(bundle / "agent.pem"), "CERT bot");
      EXPECT_EQ(testing::slurp(bundle / "agent-key.pem"), "KEY bot");
      EXPECT_EQ(testing::slurp(bundle / "ca.pem"), "CA");
      struct stat st{};
      ASSERT_EQ(::stat((bundle / "agent-key.pem").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << row.what;
    } else {
      EXPECT_EQ(out.str(), "") << row.what;
      EXPECT_FALSE(std::filesystem::exists(bundle)) << row.what;
      const std::string got = row.kind == Kind::Failed ? o.error.message : o.reason;
      const std::string want = expand(row.text);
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

  ASSERT_EQ(mint_agent_via_founder(w.node->args, agent("bot2"), out, err).kind, Kind::Done);
  EXPECT_EQ(w.servers[1]->agents->last_display, "bot2");
}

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
    if (row.remove_node_cert) std::filesystem::remove(w.node->dir.path / "tls" / "node-key.pem");
    std::ostringstream out, err;
    auto o = mint_agent_via_founder(w.node->args, row.mint, out, err);
    ASSERT_EQ(o.kind, Kind::Failed) << row.what;
    EXPECT_TRUE(o.error.message.starts_with(row.text)) << row.what << ": " << o.error.message;
    EXPECT_EQ(w.calls(0), 0) << row.what;
    EXPECT_FALSE(std::filesystem::exists(w.node->dir.path / "agents")) << row.what;
  }
}

TEST(AgentMint, AuthFallsBackOnlyOnACaHolder) {
  for (const bool ca_holder : {false, true}) {
    Walk w({std::nullopt});
    if (ca_holder) std::ofstream(w.node->dir.path / "tls" / "ca-key.pem") << "k";
    testing::TargetCapture capture({"torvi_cluster"});
    std::ostringstream out, err;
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

}  // namespace
}  // namespace torvi::profile::cluster
