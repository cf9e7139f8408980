// Operator commands that must never do the wrong thing quietly, against real daemons on
// 127.0.0.1: a joiner without a way into the cluster's trust, commands beside a running daemon,
// commands on a directory that is no CA holder's, a taken enrollment port, a boot whose rejoin of
// a zone fails, a removal of a non-member, a stop's time bound, the lines an operator sees at the
// default log level, and a caller's text in those lines.
#include <gmock/gmock.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <sstream>

#include "proto/raft.pb.h"
#include "tests/cluster_testutil.h"

namespace {

using namespace torvi::e2e;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::vector<std::string> kFounderArgs{"--cluster-init", "shared", "--cluster-init-mount",
                                            "/shared=shared", "--accept-enrollments"};

// A listening socket on 127.0.0.1:port for as long as it lives.
struct PortHolder {
  int fd = -1;
  explicit PortHolder(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~PortHolder() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits until `needle` shows in the node's log, at most `limit`.
bool log_shows(const Node& n, const std::string& needle, std::chrono::seconds limit = 30s) {
  for (const auto end = Clock::now() + limit; Clock::now() < end;) {
    if (n.log().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return n.log().find(needle) != std::string::npos;
}

TEST_F(ClusterE2E, AJoinerWithoutATokenStopsAtBootAndWritesNothing) {
  Node& a = node("a");
  Node& b = node("b");
  ASSERT_TRUE(a.port > 0 && b.port > 0);
  a.start(kFounderArgs);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();
  b.start({"--peers", a.addr()});
  EXPECT_EQ(b.proc->wait_exit(30s), 1) << b.log();
  EXPECT_THAT(b.log(), HasSubstr("a joining node needs --token"));
  EXPECT_FALSE(fs::exists(b.data())) << "the refused joiner wrote into its data directory";
  EXPECT_FALSE(fs::exists(b.identity()));
}

TEST_F(ClusterE2E, CommandsBesideARunningDaemonRefuseAndSayToStopIt) {
  Node& a = node("a");
  ASSERT_GT(a.port, 0);
  a.start(kFounderArgs);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();
  std::string why;
  ASSERT_TRUE(write_file_within(a, "/shared/keep.txt", "kept", &why)) << why;

  // reset --yes would delete the data under the daemon.
  auto reset = run_tool(a.home, {"reset", "--data-dir", a.data().string(), "--identity-dir", a.identity().string(),
                                 "--yes"},
                        30s, 1, &why);
  ASSERT_TRUE(reset) << why;
  EXPECT_THAT(why, HasSubstr("stop the daemon first"));
  EXPECT_TRUE(fs::exists(a.data() / "metastore.vesk"));
  EXPECT_TRUE(fs::exists(a.identity() / "identity.json"));
  auto s = a.stub();
  EXPECT_EQ(read_back(*s, "/shared/keep.txt"), "kept");

  // The offline topology commands.
  auto shared = tool(a, {"share", "/docs", "--zone-id", "docs"}, 1);
  ASSERT_TRUE(shared.out) << shared.err;
  EXPECT_THAT(shared.err, HasSubstr("stop the daemon first"));
  auto joined = tool(a, {"join", a.addr(), "shared", "/again"}, 1);
  ASSERT_TRUE(joined.out) << joined.err;
  EXPECT_THAT(joined.err, HasSubstr("stop the daemon first"));

  // auth finds the daemon of --data-dir without being told its address, and never goes offline.
  auto listed = tool(a, {"auth", "list"}, 0, false, {{"TORVI_LOG", "torvi_cluster=info"}});
  ASSERT_TRUE(listed.out) << listed.err;
  EXPECT_THAT(listed.err, Not(HasSubstr("offline")));
  auto minted = tool(a, {"auth", "mint", "--subject-type", "user", "--subject-id", "dora", "--zone", "root:r"}, 0,
                     false);
  ASSERT_TRUE(minted.out) << minted.err;
  EXPECT_THAT(minted.err, HasSubstr("via the local daemon https://" + a.addr()));
  EXPECT_THAT(*tool(a, {"auth", "list"}, 0, false).out, HasSubstr("user:dora"));

  // Stopped, the node is the operator's again.
  a.proc->signal(SIGTERM);
  ASSERT_EQ(a.proc->wait_exit(30s), 0) << a.log();
  fs::create_directories(a.data() / "fs" / "docs");
  auto offline_share = tool(a, {"share", "/docs", "--zone-id", "docs"}, 0, true, {{"TORVI_LOG", "torvi_raft=info"}});
  ASSERT_TRUE(offline_share.out) << offline_share.err;
  // Nothing reaches an offline share: its server listens on loopback, on a port of its own.
  EXPECT_THAT(offline_share.err, HasSubstr("Starting Raft gRPC server on 127.0.0.1:0 "));
  EXPECT_THAT(offline_share.err, Not(HasSubstr("0.0.0.0")));
}

// A founder that resumes with peers keeps the zones and mounts it has. Restarted with the values
// it was founded with it says nothing; with values that name another zone and mount it says in
// one warning line that they are not applied.
TEST_F(ClusterE2E, AFounderRestartedWithOtherDeclaredValuesSaysWhatIsNotApplied) {
  ASSERT_NO_FATAL_FAILURE(start_founder_and_joiner(kFounderArgs));
  Node& a = node("a");
  const std::string warning =
      "--cluster-init/--cluster-init-mount differ from what this node holds";
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string named;  // empty: no warning
  } restarts[] = {
      {"the values it was founded with", kFounderArgs, ""},
      {"another zone and its mount",
       {"--cluster-init", "shared", "--cluster-init", "other", "--cluster-init-mount",
        "/shared=shared", "--cluster-init-mount", "/o=other", "--accept-enrollments"},
       warning + " and are not applied (zones not on this node [\"other\"], mounts not in place "
                 "[\"/o=other\"]): they found a cluster at its first boot only"},
  };
  for (const auto& r : restarts) {
    SCOPED_TRACE(r.what);
    a.proc->signal(SIGTERM);
    ASSERT_EQ(a.proc->wait_exit(30s), 0) << a.log();
    const std::size_t before = a.log().size();
    a.start(r.args);
    ASSERT_TRUE(a.wait_ready(60s)) << a.log();
    const std::string log = a.log().substr(before);
    std::size_t lines = 0;
    for (auto at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1))
      ++lines;
    EXPECT_EQ(lines, r.named.empty() ? 0u : 1u) << log;
    if (!r.named.empty()) {
      EXPECT_THAT(log, HasSubstr(r.named));
    }
  }
}

TEST_F(ClusterE2E, NoCommandButAFoundingBootMakesACa) {
  Node& x = node("x");
  // enroll-token on a directory that holds no cluster CA names it and creates nothing.
  auto token = tool(x, {"enroll-token"}, 1);
  ASSERT_TRUE(token.out) << token.err;
  EXPECT_EQ(*token.out, "");
  EXPECT_THAT(token.err, HasSubstr("no cluster CA found in " + (x.data() / "tls").string()));
  EXPECT_FALSE(fs::exists(x.data()));
  // Offline auth with a secret at hand, on the same directory: refused, still no CA.
  auto minted = tool(x, {"auth", "mint", "--subject-type", "user", "--subject-id", "eve", "--zone", "root:r"}, 1, true,
                     {{"TORVI_API_KEY_SECRET", "0123456789abcdef0123456789abcdef"}});
  ASSERT_TRUE(minted.out) << minted.err;
  EXPECT_THAT(minted.err, HasSubstr("no cluster certificate in " + (x.data() / "tls").string()));
  EXPECT_FALSE(fs::exists(x.data() / "tls" / "ca.pem"));
  EXPECT_FALSE(fs::exists(x.data() / "tls" / "ca-key.pem"));
}

TEST_F(ClusterE2E, ATakenEnrollmentPortFailsTheBoot) {
  Node& a = node("a");
  ASSERT_GT(a.port, 0);
  PortHolder taken(a.port + 1);
  ASSERT_GE(taken.fd, 0);
  a.start(kFounderArgs);
  EXPECT_EQ(a.proc->wait_exit(60s), 1) << a.log();
  EXPECT_THAT(a.log(), HasSubstr("bind 127.0.0.1:" + std::to_string(a.port + 1)));
  EXPECT_THAT(a.log(), Not(HasSubstr("node-enrollment listener up")));
  // The failed first boot took back what it made: no half-made node is left to start from.
  EXPECT_FALSE(fs::exists(a.data())) << "a failed boot left its data directory";
  EXPECT_FALSE(fs::exists(a.identity() / "identity.json"));
}

TEST_F(ClusterE2E, RemovingANonMemberSaysNothingChanged) {
  Node& a = node("a");
  ASSERT_GT(a.port, 0);
  a.start(kFounderArgs);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();
  auto removed = tool(a, {"remove-voter", a.addr(), "shared", "--target", "12345"});
  ASSERT_TRUE(removed.out) << removed.err;
  EXPECT_EQ(*removed.out, "");
  EXPECT_THAT(removed.err, HasSubstr("node_id=12345 was not a member of zone 'shared'"));
  EXPECT_THAT(removed.err, HasSubstr("nothing changed"));
}

// remove-voter typed on a node without --data-dir: the default directory holds no certificate, so
// the command presents the one of the daemon running with the identity directory in effect; with
// no such daemon the error names the options to pass.
TEST_F(ClusterE2E, RemoveVoterWithoutDataDirPresentsTheRunningNodesCertificate) {
  Node& a = node("a");
  ASSERT_GT(a.port, 0);
  a.start(kFounderArgs);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();
  struct Row {
    const char* what;
    fs::path identity;
    int status;
    std::string err;
  };
  for (const Row& r : std::vector<Row>{
           {"the daemon's identity directory", a.identity(), 0,
            "node_id=12345 was not a member of zone 'shared'"},
           {"an identity directory no daemon holds", a.home / "elsewhere", 1,
            "; pass --data-dir with the data directory of a node of this cluster"},
       }) {
    SCOPED_TRACE(r.what);
    Ran removed;
    removed.out = run_tool(a.home,
                           {"remove-voter", a.addr(), "shared", "--target", "12345",
                            "--identity-dir", r.identity.string()},
                           60s, r.status, &removed.err);
    ASSERT_TRUE(removed.out) << removed.err;
    EXPECT_THAT(removed.err, HasSubstr(r.err));
    EXPECT_THAT(removed.err, Not(HasSubstr("read ./torvi-cluster-data/tls/node.pem")));
  }
}

TEST_F(ClusterE2E, AJoinOfAZoneNoPeerHostsEndsAtOnce) {
  Node& a = node("a");
  Node& d = node("d");
  ASSERT_TRUE(a.port > 0 && d.port > 0);
  a.start(kFounderArgs);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();
  const std::string token = mint_token(a);
  ASSERT_FALSE(token.empty());
  ASSERT_TRUE(tool(d, {"enroll", a.addr(), token}).out);
  // Fifteen passes two seconds apart took half a minute; one definite answer is enough.
  auto joined = tool(d, {"join", a.addr(), "nosuchzone", "/x"}, 1, true, {}, 20s);
  ASSERT_TRUE(joined.out) << "still retrying after 20 s: " << joined.err;
  EXPECT_THAT(joined.err, HasSubstr("no peer hosts zone 'nosuchzone'"));
  EXPECT_FALSE(fs::exists(d.data() / "nosuchzone" / "raft" / "raft.vesk"));
}

// A join through an address where no node answers fails at once and changes nothing: not for a
// zone this stopped node holds already (it would mount it and record the dead address as a peer,
// which every later start would send to), nor for a zone it would join.
TEST_F(ClusterE2E, AJoinThroughADeadPeerFailsAndChangesNothing) {
  Node& a = node("a");
  ASSERT_GT(a.port, 0);
  a.start(kFounderArgs);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();
  a.proc->signal(SIGTERM);
  ASSERT_EQ(a.proc->wait_exit(30s), 0) << a.log();
  const std::string identity_before = slurp(a.identity() / "identity.json");
  ASSERT_FALSE(identity_before.empty());
  const int dead = free_port_pair();
  ASSERT_GT(dead, 0);
  const std::string dead_addr = "127.0.0.1:" + std::to_string(dead);
  for (const char* zone : {"shared", "fresh"}) {
    SCOPED_TRACE(zone);
    auto joined = tool(a, {"join", dead_addr, zone, "/p2"}, 1, true, {}, 30s);
    ASSERT_TRUE(joined.out) << joined.err;
    EXPECT_EQ(*joined.out, "");
    EXPECT_THAT(joined.err, HasSubstr("join: the peer " + dead_addr + " does not answer ("));
    EXPECT_THAT(joined.err,
                HasSubstr("; nothing was changed: zone '" + std::string(zone) + "' was not"));
    EXPECT_EQ(slurp(a.identity() / "identity.json"), identity_before);
  }
  EXPECT_FALSE(fs::exists(a.data() / "fresh"));
  // Started again, the node has nothing to send to the dead address, and /p2 is no mount.
  a.start(kFounderArgs);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();
  std::this_thread::sleep_for(12s);  // the failed sends came every 10 s
  EXPECT_THAT(a.log(), Not(HasSubstr(dead_addr))) << a.log();
  auto s = a.stub();
  std::string why;
  EXPECT_TRUE(write_file(*s, "/p2", "a plain file", &why)) << why;
}

// A boot that cannot serve (its port taken, or an advertised address its peers cannot dial)
// stops before it enrolls: the join token is not spent, no certificate is issued, and the same
// token then enrolls the node. A failed `enroll` leaves no node id behind.
TEST_F(ClusterE2E, ABootThatCannotServeSpendsNoToken) {
  Node& a = node("a");
  Node& b = node("b");
  Node& c = node("c");
  ASSERT_TRUE(a.port > 0 && b.port > 0 && c.port > 0);
  a.start(kFounderArgs);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();
  const std::string token = mint_token(a);
  ASSERT_FALSE(token.empty());
  const std::string issued_before = slurp(a.tls() / "issued-node-certs");
  {
    PortHolder taken(b.port);
    ASSERT_GE(taken.fd, 0);
    b.start({"--peers", a.addr(), "--token", token});
    EXPECT_EQ(b.proc->wait_exit(60s), 1) << b.log();
  }
  EXPECT_THAT(b.log(), HasSubstr("bind " + b.addr()));
  EXPECT_THAT(b.log(), Not(HasSubstr("auto-enrolling")));
  const auto bad_log = b.home / "bad-advertise.log";
  b.proc = std::make_unique<Daemon>(
      b.home,
      std::vector<std::string>{"--data-dir", b.data().string(), "--identity-dir",
                               b.identity().string(), "--bind-addr", b.addr(), "--advertise-addr",
                               "nonsense", "--peers", a.addr(), "--token", token},
      std::vector<std::pair<std::string, std::string>>{}, bad_log);
  EXPECT_EQ(b.proc->wait_exit(60s), 1) << slurp(bad_log);
  EXPECT_THAT(slurp(bad_log), HasSubstr("refusing to boot: advertise self_address `nonsense`"));
  EXPECT_THAT(slurp(bad_log), Not(HasSubstr("auto-enrolling")));
  EXPECT_FALSE(fs::exists(b.data() / ".node_id"));
  EXPECT_FALSE(fs::exists(b.tls() / "node.pem"));
  EXPECT_EQ(slurp(a.tls() / "issued-node-certs"), issued_before);

  b.start({"--peers", a.addr(), "--token", token});
  ASSERT_TRUE(b.wait_ready(90s)) << b.log();

  // The token is spent now: an enrollment with it fails and leaves no node id (nor directory).
  auto again = tool(c, {"enroll", a.addr(), token}, 1);
  ASSERT_TRUE(again.out) << again.err;
  EXPECT_THAT(again.err, HasSubstr("enroll against 127.0.0.1:" + std::to_string(a.port + 1)));
  EXPECT_FALSE(fs::exists(c.data() / ".node_id"));
  EXPECT_FALSE(fs::exists(c.data()));
}

TEST_F(ClusterE2E, TwoNodesSharingAnIdentityFileAreTold) {
  Node& a = node("a");
  Node& b = node("b");
  ASSERT_TRUE(a.port > 0 && b.port > 0);
  a.start(kFounderArgs);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();
  fs::create_directory_symlink(a.identity(), b.identity());  // b is given a's identity directory
  b.start({"--cluster-init", "other"});
  EXPECT_EQ(b.proc->wait_exit(30s), 1) << b.log();
  EXPECT_THAT(b.log(), HasSubstr("the identity file " + (b.identity() / "identity.json").string() + " is in use"));
  EXPECT_THAT(b.log(), HasSubstr(a.data().string()));
}

// The lines an operator sees with no log filter of their own, a stop's bound, and a caller's
// text in the founder's log.
TEST_F(ClusterE2E, DefaultLogLinesStopWithinTenSecondsAndQuotedCallerText) {
  Node& a = node("a");
  ASSERT_GT(a.port, 0);
  a.start(kFounderArgs, {{"TORVI_LOG", "not a=filter=at all"}});  // unusable: the defaults apply
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();
  ASSERT_TRUE(log_shows(a, "VFS data plane ready")) << a.log();
  const std::string log = a.log();
  EXPECT_THAT(log, HasSubstr("torvid-cluster starting (daemon mode)"));
  EXPECT_THAT(log, HasSubstr("bind=" + a.addr()));
  EXPECT_THAT(log, HasSubstr("data_dir=\"" + a.data().string() + "\""));
  EXPECT_THAT(log, HasSubstr("tls=true"));
  EXPECT_THAT(log, HasSubstr("node-enrollment listener up"));
  EXPECT_THAT(log, Not(HasSubstr("\x1b[")));  // a file, not a terminal

  // A client of the enrollment port names itself with a line of its own.
  {
    ::grpc::SslCredentialsOptions o;
    o.pem_root_certs = slurp(a.tls() / "ca.pem");
    ::grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("torvi-node");
    auto ch = ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(a.port + 1), ::grpc::SslCredentials(o), args);
    ::grpc::internal::RpcMethod method("/torvi.raft.NodeEnrollmentService/JoinCluster",
                                       ::grpc::internal::RpcMethod::NORMAL_RPC, ch);
    torvi::raft::JoinClusterRequest req;
    req.set_node_id(77);
    req.set_node_address("10.1.1.1:1\n2026-01-01T00:00:00Z ERROR torvid_cluster: FORGED\x1b[2J");
    req.set_password("wrong");
    torvi::raft::JoinClusterResponse resp;
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    auto st = ::grpc::internal::BlockingUnaryCall(ch.get(), method, &ctx, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_FALSE(resp.success());
  }
  ASSERT_TRUE(log_shows(a, "JoinCluster request received peer_node_id=77")) << a.log();
  const std::string after = a.log();
  EXPECT_THAT(after, HasSubstr("peer_addr=\"10.1.1.1:1\\n2026-01-01T00:00:00Z ERROR torvid_cluster: FORGED\\u{1b}[2J\""));
  EXPECT_THAT(after, Not(HasSubstr("\nFORGED")));
  EXPECT_THAT(after, Not(HasSubstr("\n2026-01-01T00:00:00Z ERROR")));

  a.proc->signal(SIGTERM);
  EXPECT_EQ(a.proc->wait_exit(10s), 0) << "not stopped within 10 s\n" << a.log();
  EXPECT_THAT(a.log(), HasSubstr("Received SIGTERM"));
  EXPECT_THAT(a.log(), HasSubstr("torvid-cluster shutting down"));
}

// A log filter that does not parse (a word that is no level) or names nothing leaves the daemon's
// default lines in place, with one line naming the value that was ignored.
TEST_F(DaemonE2E, AnUnusableLogFilterGivesTheDefaultLinesAndSaysSo) {
  for (const std::string value : {"verbose", "warnings", ""}) {
    const std::string name = value.empty() ? "empty" : value;
    const fs::path log = dir_ / (name + ".log");
    Daemon d(dir_,
             {"serve-local", "--port", std::to_string(port_), "--data-dir", (dir_ / name).string()},
             {{"TORVI_LOG", value}}, log);
    ASSERT_TRUE(wait_ready(d, 60s)) << d.log();
    bool ready_line = false;
    for (const auto end = Clock::now() + 30s; !ready_line && Clock::now() < end;) {
      ready_line = d.log().find("VFS data plane ready") != std::string::npos;
      if (!ready_line) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(ready_line) << value << ":\n" << d.log();
    const std::string text = d.log();
    const std::string ignored =
        "TORVI_LOG ignored: \"" + value + "\" is not a list of target=level items";
    const auto first = text.find(ignored);
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(ignored, first + 1), std::string::npos) << "said more than once:\n" << text;
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(30s), 0) << d.log();
  }
}

}  // namespace

namespace {

// Repeats `argv` on `n` until it succeeds and its output holds `want`, at most `limit`.
Ran until_shows(const Node& n, const std::vector<std::string>& argv, const std::string& want,
                std::chrono::seconds limit = 60s) {
  Ran r;
  for (const auto end = Clock::now() + limit;;) {
    r = tool(n, argv, 0, true, {}, 30s);
    if (r.out && r.out->find(want) != std::string::npos) return r;
    if (Clock::now() >= end) return r;
    std::this_thread::sleep_for(500ms);
  }
}

TEST_F(ClusterE2E, TheControlZoneFollowsItsLeaderAgainAfterTheFounderRestarts) {
  Node& a = node("a");
  Node& b = node("b");
  Node& c = node("c");
  ASSERT_TRUE(a.port > 0 && b.port > 0 && c.port > 0);
  a.start(kFounderArgs);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();
  for (Node* n : {&b, &c}) {
    const std::string token = mint_token(a);
    ASSERT_FALSE(token.empty());
    n->start({"--peers", a.addr(), "--token", token});
    ASSERT_TRUE(n->wait_ready(90s)) << n->log();
  }
  ASSERT_TRUE(tool(a, {"auth", "mint", "--subject-type", "user", "--subject-id", "before", "--zone", "root:r"}).out);
  EXPECT_THAT(until_shows(b, {"auth", "list"}, "user:before").out.value_or(""), HasSubstr("user:before"));

  a.proc->signal(SIGTERM);
  ASSERT_EQ(a.proc->wait_exit(30s), 0) << a.log();
  a.start(kFounderArgs);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();

  ASSERT_TRUE(tool(a, {"auth", "mint", "--subject-type", "user", "--subject-id", "after", "--zone", "root:r"}).out);
  for (Node* n : {&b, &c}) {
    auto listed = until_shows(*n, {"auth", "list"}, "user:after");
    EXPECT_THAT(listed.out.value_or(""), HasSubstr("user:after")) << n->name << ": " << listed.err << n->log();
  }
  // A write through a joiner reaches the leader again.
  auto minted = tool(b, {"auth", "mint", "--subject-type", "user", "--subject-id", "fromb", "--zone", "root:r"});
  ASSERT_TRUE(minted.out) << minted.err << b.log();
  EXPECT_THAT(until_shows(a, {"auth", "list"}, "user:fromb").out.value_or(""), HasSubstr("user:fromb"));
}

}  // namespace

namespace {

// A joiner restarted while the founder is down holds only its own copy of the control zone, which
// lacks what the founder wrote meanwhile: it says it has no leader yet instead of answering from
// that copy, and once the founder is back it lists the founder's keys.
TEST_F(ClusterE2E, ALearnerWithoutALeaderSaysSoThenListsTheLeadersKeys) {
  ASSERT_NO_FATAL_FAILURE(start_founder_and_joiner(kFounderArgs));
  Node& a = node("a");
  Node& b = node("b");
  ASSERT_TRUE(tool(a, {"auth", "mint", "--subject-type", "user", "--subject-id", "before", "--zone", "root:r"}).out);
  ASSERT_THAT(until_shows(b, {"auth", "list"}, "user:before").out.value_or(""), HasSubstr("user:before"));

  b.proc->signal(SIGTERM);
  ASSERT_EQ(b.proc->wait_exit(30s), 0) << b.log();
  ASSERT_TRUE(tool(a, {"auth", "mint", "--subject-type", "user", "--subject-id", "meanwhile", "--zone", "root:r"}).out);
  a.proc->signal(SIGTERM);
  ASSERT_EQ(a.proc->wait_exit(30s), 0) << a.log();

  b.start({"--peers", a.addr()});
  ASSERT_TRUE(b.wait_ready(60s)) << b.log();
  // While the founder is down, b's lists are refused rather than answered from its copy, which
  // lacks "meanwhile".
  for (const std::vector<std::string>& list : {std::vector<std::string>{"auth", "list"},
                                               std::vector<std::string>{"foreign-ca", "list"}}) {
    Ran stale = tool(b, list, 1);
    EXPECT_TRUE(stale.out) << list[0] << " list without a leader did not fail with status 1: " << stale.err;
    EXPECT_THAT(stale.err, HasSubstr("no leader yet")) << list[0];
  }

  a.start(kFounderArgs);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();
  auto listed = until_shows(b, {"auth", "list"}, "user:meanwhile");
  EXPECT_THAT(listed.out.value_or(""), HasSubstr("user:meanwhile")) << listed.err << b.log();
  EXPECT_THAT(listed.out.value_or(""), HasSubstr("user:before"));
}

}  // namespace

namespace {

TEST_F(ClusterE2E, ARemovedNodeStopsServingTheZone) {
  Node& a = node("a");
  Node& b = node("b");
  Node& c = node("c");
  ASSERT_TRUE(a.port > 0 && b.port > 0 && c.port > 0);
  a.start(kFounderArgs);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();
  for (Node* n : {&b, &c}) {
    const std::string token = mint_token(a);
    ASSERT_FALSE(token.empty());
    n->start({"--peers", a.addr(), "--token", token});
    ASSERT_TRUE(n->wait_ready(90s)) << n->log();
  }
  std::string why;
  ASSERT_TRUE(write_file_within(c, "/shared/before.txt", "ok", &why)) << why;
  // The node reads the zone before its removal: a read refused after it is the removal's doing.
  std::optional<std::string> before;
  for (const auto end = Clock::now() + 30s; before != "ok" && Clock::now() < end;) {
    auto s = c.stub();
    before = read_back(*s, "/shared/before.txt", 10s, &why);
    if (before != "ok") std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(before, "ok") << why;
  const std::string id = node_id_text(c);
  ASSERT_FALSE(id.empty());

  Ran removed;
  for (const auto end = Clock::now() + 60s;;) {
    removed = tool(a, {"remove-voter", a.addr(), "shared", "--target", id});
    if (removed.out || Clock::now() >= end) break;
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(removed.out) << removed.err;
  EXPECT_THAT(*removed.out, HasSubstr("Removed voter node_id=" + id));

  // Within a bound, the removed node refuses writes on the zone, saying why.
  bool refused = false;
  for (const auto end = Clock::now() + 30s; Clock::now() < end && !refused;) {
    auto s = c.stub();
    if (!write_file(*s, "/shared/after.txt", "should not land", &why, 10s)) {
      refused = why.find("was removed from zone 'shared'") != std::string::npos;
    }
    if (!refused) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(refused) << "last answer: " << why << "\n" << c.log();
  // Once the node knows, the caller is given the sentence itself, not an internal error wrapped
  // around it.
  const std::string sentence =
      "\"message\":\"node " + id + " was removed from zone 'shared'";
  {
    auto s = c.stub();
    EXPECT_FALSE(write_file(*s, "/shared/after.txt", "should not land", &why, 10s));
    EXPECT_THAT(why, HasSubstr(sentence));
  }
  // Its replica stays as the removal left it: reads of the zone are refused too, saying why,
  // rather than answered from a state the zone has moved on from.
  // Any other answer, a "not found" included, is an answer from the zone's rows.
  {
    auto s = c.stub();
    std::string read_why;
    const auto read = read_back(*s, "/shared/before.txt", 10s, &read_why);
    EXPECT_TRUE(!read && read_why.find(sentence) != std::string::npos)
        << "a removed node still reads the zone: "
        << (read ? "it answered the content \"" + *read + "\"" : "it answered " + read_why);
    std::string list_why;
    const auto listed = list_dir(*s, "/shared", &list_why);
    EXPECT_TRUE(!listed && list_why.find(sentence) != std::string::npos)
        << "a removed node still lists the zone: "
        << (listed ? "it listed " + std::to_string(listed->size()) + " entries"
                   : "it answered " + list_why);
  }
  // The others go on.
  EXPECT_TRUE(write_file_within(b, "/shared/still.txt", "fine", &why)) << why;
}

}  // namespace

namespace {

// A share on a stopped joiner: a failure takes back everything it made, and a share that goes
// through makes a zone this node can lead on its own, which sends the founder nothing.
TEST_F(ClusterE2E, AShareOnAStoppedJoinerCompletesOrLeavesNothing) {
  ASSERT_NO_FATAL_FAILURE(start_founder_and_joiner(kFounderArgs));
  Node& a = node("a");
  Node& b = node("b");
  std::string why;
  ASSERT_TRUE(write_file_within(b, "/docs/a.txt", "doc", &why)) << why;
  b.proc->signal(SIGTERM);
  ASSERT_EQ(b.proc->wait_exit(30s), 0) << b.log();

  // A zone this node hosts with another voter: the stopped node reaches no other voter, so the
  // share is refused at once, saying why, and the zone keeps its rows.
  auto hosted = tool(b, {"share", "/docs", "--zone-id", "shared"}, 1, true, {}, 30s);
  ASSERT_TRUE(hosted.out) << hosted.err;
  EXPECT_EQ(*hosted.out, "");
  EXPECT_THAT(hosted.err, HasSubstr("this node already hosts zone 'shared' together with other voters"));
  EXPECT_THAT(hosted.err, Not(HasSubstr("tick driver")));
  // /shared already mounts another zone: refused before anything is made.
  auto refused = tool(b, {"share", "/docs", "--zone-id", "proj", "--mount-at", "/shared"}, 1, true, {}, 30s);
  ASSERT_TRUE(refused.out) << refused.err;
  EXPECT_EQ(*refused.out, "");
  EXPECT_THAT(refused.err, HasSubstr("mount(/shared): invalid state: Mount point '/shared' is already a DT_MOUNT"));
  // The copy fails once the zone is made: the zone is taken back.
  auto failed = tool(b, {"share", "//", "--zone-id", "proj"}, 1, true, {}, 30s);
  ASSERT_TRUE(failed.out) << failed.err;
  EXPECT_EQ(*failed.out, "");
  EXPECT_THAT(failed.err, HasSubstr("nothing of it is left: zone 'proj' was taken back from this node"));
  EXPECT_FALSE(fs::exists(b.data() / "proj")) << "the failed share left its zone directory";
  EXPECT_THAT(slurp(b.identity() / "identity.json"), Not(HasSubstr("\"proj\"")));

  auto shared = tool(b, {"share", "/docs", "--zone-id", "proj", "--mount-at", "/proj"}, 0, true, {}, 30s);
  ASSERT_TRUE(shared.out) << shared.err;
  EXPECT_THAT(*shared.out, HasSubstr("as new zone 'proj'"));
  EXPECT_THAT(*shared.out, HasSubstr("Mounted zone 'proj' at '/proj' in parent zone 'root'"));

  b.start({"--peers", a.addr()});
  ASSERT_TRUE(b.wait_ready(60s)) << b.log();
  ASSERT_TRUE(write_file_within(b, "/proj/b.txt", "new", &why)) << why;
  auto s = b.stub();
  EXPECT_EQ(read_back(*s, "/proj/a.txt"), "doc");
  // The share is this node's own: the founder hears nothing of it. What it would do about a
  // zone it was never added to (answer b's messages for it, open a replica) would follow within
  // a few heartbeats, so it is watched for far longer than that rather than looked at once.
  bool joined = false, addressed = false;
  for (const auto end = Clock::now() + 5s; Clock::now() < end && !joined && !addressed;) {
    addressed = a.log().find("not addressed to this node") != std::string::npos;
    joined = fs::exists(a.data() / "proj");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(addressed) << "the founder was sent messages of zone proj\n" << a.log();
  EXPECT_FALSE(joined) << "the founder joined a zone it was never added to";
}

}  // namespace

namespace {

// A reset and a rejoin at the same address leave the old id a member of the zones: the joining
// node's log and doctor (asking the running daemon) name it with the line that removes it, and
// that line removes it; on the stopped node doctor says it cannot tell.
// (Three nodes: with two, the zone loses its quorum when the node is stopped for its reset.)
TEST_F(ThreeNodeClusterE2E, DoctorNamesTheMemberAResetLeftAtThisNodesAddress) {
  ASSERT_NO_FATAL_FAILURE(start_founder_and_two_joiners(kFounderArgs));
  Node& a = node("a");
  Node& c = node("c");
  const std::string old_id = node_id_text(c);
  ASSERT_FALSE(old_id.empty());
  c.proc->signal(SIGTERM);
  ASSERT_EQ(c.proc->wait_exit(30s), 0) << c.log();
  auto reset = tool(c, {"reset", "--yes"}, 0, false);
  ASSERT_TRUE(reset.out) << reset.err;
  const std::string token = mint_token(a);
  ASSERT_FALSE(token.empty());
  c.start({"--peers", a.addr(), "--token", token});
  ASSERT_TRUE(c.wait_ready(90s)) << c.log();
  ASSERT_NE(node_id_text(c), old_id);

  const std::string named = "zone 'shared' still counts node " + old_id +
                            " at this node's address " + c.addr() + " as a voter";
  // The log's line and doctor's name the node's data directory, where the command finds its
  // certificate: pasted anywhere, it acts for this node.
  const std::string doctors_line = "`torvid-cluster remove-voter --data-dir " + c.data().string() +
                                   " --target " + old_id + " " + a.addr() + " shared`";
  EXPECT_THAT(c.log(), HasSubstr(named));
  EXPECT_THAT(c.log(), HasSubstr(doctors_line));

  auto running = tool(c, {"doctor"}, 2, false);
  ASSERT_TRUE(running.out) << running.err;
  EXPECT_THAT(*running.out, HasSubstr("  ALARM  STALE_MEMBER: " + named));
  EXPECT_THAT(*running.out, HasSubstr(doctors_line));
  EXPECT_THAT(*running.out, HasSubstr("zone '__control__' still counts node " + old_id +
                                      " at this node's address " + c.addr() + " as a learner"));

  // The line doctor and the log give removes it, run as printed (from another directory, with no
  // option added).
  std::vector<std::string> printed;
  {
    std::istringstream words(doctors_line.substr(1, doctors_line.size() - 2));
    for (std::string w; words >> w;) printed.push_back(w);
  }
  ASSERT_EQ(printed.front(), "torvid-cluster");
  printed.erase(printed.begin());
  Ran removed;
  removed.out = run_tool(dir_, printed, 60s, 0, &removed.err);
  ASSERT_TRUE(removed.out) << removed.err;
  EXPECT_THAT(*removed.out, HasSubstr("Removed voter node_id=" + old_id + " from zone 'shared'"));
  Ran after;
  for (const auto end = Clock::now() + 30s;;) {
    // Held by its running daemon, the zone is no alarm once nothing is left at this address.
    after = tool(c, {"doctor", "--zone", "shared"}, 0, false);
    if (after.out && after.out->find("STALE_MEMBER") == std::string::npos) break;
    if (Clock::now() >= end) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(after.out) << after.err;
  EXPECT_THAT(*after.out, Not(HasSubstr("STALE_MEMBER")));
  EXPECT_THAT(*after.out,
              HasSubstr("  members at this node's address: none but this node (" + c.addr() + ")"));

  // Stopped, the data directory alone cannot tell, and doctor says so.
  c.proc->signal(SIGTERM);
  ASSERT_EQ(c.proc->wait_exit(30s), 0) << c.log();
  auto stopped = tool(c, {"doctor", "--zone", "__control__"}, 0, false);
  ASSERT_TRUE(stopped.out) << stopped.err;
  EXPECT_THAT(
      *stopped.out,
      HasSubstr(
          "  members at this node's address: not checked — no daemon runs on this data directory"));
}

}  // namespace

namespace {

// A reset node that boots to rejoin a zone which cannot take it (two voters, one of them the
// node's old id, now gone) fails the boot, takes back the replica and identity entry it made for
// that zone alone, and says so with the line that removes what the leader may have added.
TEST_F(ClusterE2E, AFailedRejoinAtBootTakesBackTheZone) {
  ASSERT_NO_FATAL_FAILURE(start_founder_and_joiner(kFounderArgs));
  Node& a = node("a");
  Node& b = node("b");
  b.proc->signal(SIGTERM);
  ASSERT_EQ(b.proc->wait_exit(30s), 0) << b.log();
  auto reset = tool(b, {"reset", "--yes"}, 0, false);
  ASSERT_TRUE(reset.out) << reset.err;
  const std::string token = mint_token(a);
  ASSERT_FALSE(token.empty());
  b.start({"--peers", a.addr(), "--token", token});
  // Fifteen JoinZone passes two seconds apart.
  EXPECT_EQ(b.proc->wait_exit(90s), 1) << b.log();
  const std::string log = b.log();
  EXPECT_THAT(log, HasSubstr("bootstrap_or_join_zone(shared): "));
  EXPECT_THAT(log, HasSubstr("; nothing of it is left: zone 'shared' was taken back from this node"));
  EXPECT_THAT(log, HasSubstr("`torvid-cluster remove-voter --target " + node_id_text(b) + " " + a.addr() +
                             " shared` removes it there"));
  EXPECT_FALSE(fs::exists(b.data() / "shared")) << "a failed rejoin left the zone's replica";
  const std::string identity = slurp(b.identity() / "identity.json");
  EXPECT_THAT(identity, Not(HasSubstr("\"shared\""))) << identity;
  // What the boot made before the zone, and keeps: the node's certificate and its own root zone.
  EXPECT_TRUE(fs::exists(b.tls() / "node.pem"));
  EXPECT_TRUE(fs::exists(b.data() / "root" / "raft"));
  EXPECT_THAT(identity, HasSubstr("\"root\""));
}

}  // namespace
