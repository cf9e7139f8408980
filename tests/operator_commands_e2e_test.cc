// The operator commands as processes against real daemons on 127.0.0.1: API keys and agent
// certificates through the running founder (and through a joiner that lacks the CA key),
// foreign CAs, the offline road once the daemon is stopped, and share on the stopped node.
#include <gmock/gmock.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "lib/transport_primitives/foreign_ca.h"
#include "raft/transport/certgen.h"
#include "tests/cluster_testutil.h"

namespace {

using namespace torvi::e2e;
using namespace std::chrono_literals;

const std::vector<std::string> kFounderArgs{"--cluster-init", "shared", "--cluster-init-mount",
                                            "/shared=shared", "--accept-enrollments"};

// remove-voter while the zone may be between leaders (elections happen under load): a refusal
// that names no leader is repeated, within a bound.
Ran remove_voter(const Node& via, std::vector<std::string> argv) {
  Ran r = tool(via, argv);
  for (const auto end = Clock::now() + 60s;
       !r.out && r.err.find("not leader\"), leader_address=None") != std::string::npos && Clock::now() < end;) {
    std::this_thread::sleep_for(500ms);
    r = tool(via, argv);
  }
  return r;
}

// Checks what a successful remove-voter through `via` left behind: the removal of `target` (a voter
// of the zone) applied on `via`, and either the follower's redirect to the leader (naming `via` as typed) or, when the
// zone's leadership had moved to `via` itself (elections happen under load), the request answered
// there.
void expect_removed_through(const Node& via, const std::string& target, const std::string& err,
                            const std::string& typed_peer) {
  const std::string applied = "change_type=RemoveNode peer_node_id=" + target + " ";
  bool seen = false;
  for (const auto end = Clock::now() + 30s; Clock::now() < end && !seen;) {
    seen = via.log().find(applied) != std::string::npos;
    if (!seen) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(seen) << via.name << " never applied the removal of " << target << "\n" << via.log();
  // The id removed is a member's: it was promoted to voter in the zone before.
  EXPECT_THAT(via.log(), ::testing::HasSubstr("change_type=AddNode peer_node_id=" + target + " "));
  if (err.find("RemoveVoter: follower redirect -- retrying on leader") != std::string::npos) {
    EXPECT_THAT(err, ::testing::HasSubstr("initial_peer=" + typed_peer));
  } else {
    EXPECT_THAT(via.log(), ::testing::HasSubstr("RemoveVoter request received zone=shared target_node_id=" + target))
        << "no redirect, yet " << via.name << " did not lead the zone; tool said: " << err;
  }
}

// Whether `cert_pem` carries a signature of the CA in `ca_pem`.
bool signed_by(const std::string& cert_pem, const std::string& ca_pem) {
  auto read = [](const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return x;
  };
  X509* cert = read(cert_pem);
  X509* ca = read(ca_pem);
  bool ok = false;
  if (cert && ca) {
    EVP_PKEY* key = X509_get_pubkey(ca);
    ok = key && X509_verify(cert, key) == 1;
    EVP_PKEY_free(key);
  }
  X509_free(cert);
  X509_free(ca);
  return ok;
}

TEST_F(ClusterE2E, KeysAgentsAndForeignCasThroughTheRunningFounder) {
  Node& a = node("a");
  ASSERT_GT(a.port, 0);
  a.start(kFounderArgs);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();

  // API keys: the key alone on stdout, listed, revoked once.
  auto minted = tool(a, {"auth", "mint", "--subject-type", "user", "--subject-id", "alice", "--zone", "root:rw"});
  ASSERT_TRUE(minted.out) << minted.err << a.log();
  const std::string key = trimmed(*minted.out);
  EXPECT_TRUE(key.starts_with("tv-")) << key;
  EXPECT_EQ(key.find('\n'), std::string::npos);
  EXPECT_THAT(minted.err, ::testing::HasSubstr("via the local daemon https://127.0.0.1:" + std::to_string(a.port)));
  auto listed = tool(a, {"auth", "list"});
  ASSERT_TRUE(listed.out) << listed.err;
  EXPECT_THAT(*listed.out, ::testing::HasSubstr("user:alice"));
  EXPECT_THAT(*listed.out, ::testing::Not(::testing::HasSubstr(key)));
  EXPECT_EQ(tool(a, {"auth", "revoke", "--key", key}).out, "revoked\n");
  // A revoke of nothing fails.
  auto again = tool(a, {"auth", "revoke", "--key", key}, 1);
  ASSERT_TRUE(again.out) << again.err;
  EXPECT_THAT(again.err, ::testing::HasSubstr("no such key (already revoked?)"));
  EXPECT_THAT(a.log(), ::testing::Not(::testing::HasSubstr(key)));

  // An agent certificate signed by the founder's daemon, as a bundle beside the data.
  auto agent = tool(a, {"auth", "mint", "--subject-type", "agent", "--subject-id", "bot"});
  ASSERT_TRUE(agent.out) << agent.err;
  EXPECT_EQ(*agent.out, (a.data() / "agents" / "bot").string() + "\n");
  EXPECT_TRUE(signed_by(slurp(a.data() / "agents" / "bot" / "agent.pem"), slurp(a.tls() / "ca.pem")));
  // Revoked on the CA holder while its daemon runs: refused from the very next call there.
  const fs::path bot = a.data() / "agents" / "bot";
  const auto bot_ping = [&] {
    return ping_as(a, bot / "ca.pem", bot / "agent.pem", bot / "agent-key.pem");
  };
  ASSERT_EQ(eventually(bot_ping, ::grpc::StatusCode::OK, 30s), ::grpc::StatusCode::OK);
  auto revoked = tool(a, {"auth", "revoke", "--agent", "bot"});
  ASSERT_TRUE(revoked.out) << revoked.err;
  EXPECT_EQ(*revoked.out, "revoked\n");
  EXPECT_EQ(bot_ping(), ::grpc::StatusCode::UNAUTHENTICATED) << revoked.err;
  // The revoked agent holds no active credential: it is not listed, and its name is minted again
  // without --allow-existing, as a certificate that works.
  auto after = tool(a, {"auth", "list"});
  ASSERT_TRUE(after.out) << after.err;
  EXPECT_THAT(*after.out, ::testing::Not(::testing::HasSubstr("agent:bot")));
  auto reminted = tool(a, {"auth", "mint", "--subject-type", "agent", "--subject-id", "bot"});
  ASSERT_TRUE(reminted.out) << reminted.err;
  EXPECT_EQ(eventually(bot_ping, ::grpc::StatusCode::OK, 30s), ::grpc::StatusCode::OK);

  // Foreign CAs: a wrong fingerprint is refused and nothing is stored; the right one registers.
  auto other = *torvi::raft::transport::generate_zone_ca("other");
  const auto pem_path = a.home / "other-ca.pem";
  {
    std::ofstream(pem_path) << other.cert_pem;
  }
  const std::string fp =
      torvi::transport_primitives::ForeignCaAnchor{
          "other.example", *torvi::transport_primitives::first_certificate_der(other.cert_pem, "CA")}
          .fingerprint_hex();
  auto wrong = tool(a, {"foreign-ca", "register", "--domain", "other.example", "--ca-pem", pem_path.string(),
                        "--fingerprint", "sha256:" + std::string(64, '0')},
                    1);
  ASSERT_TRUE(wrong.out) << wrong.err;
  EXPECT_THAT(wrong.err, ::testing::HasSubstr("refused RegisterForeignCa"));
  EXPECT_EQ(tool(a, {"foreign-ca", "list"}).out, "no foreign CAs registered\n");
  auto registered = tool(a, {"foreign-ca", "register", "--domain", "other.example", "--ca-pem", pem_path.string(),
                             "--fingerprint", fp});
  ASSERT_TRUE(registered.out) << registered.err;
  EXPECT_EQ(*registered.out, fp + "\n");
  EXPECT_EQ(tool(a, {"foreign-ca", "list"}).out, "other.example  " + fp + "\n");
  EXPECT_EQ(tool(a, {"foreign-ca", "unregister", "--fingerprint", fp}).out, "unregistered\n");
  auto gone = tool(a, {"foreign-ca", "unregister", "--fingerprint", fp}, 1);
  ASSERT_TRUE(gone.out) << gone.err;
  EXPECT_THAT(gone.err, ::testing::HasSubstr("no such anchor (already gone?)"));
  auto plain = tool(a, {"foreign-ca", "list", "--no-tls"}, 1);
  ASSERT_TRUE(plain.out);
  EXPECT_THAT(plain.err, ::testing::HasSubstr("cross-org trust needs mTLS; a --no-tls cluster has no foreign-CA plane"));

  // A second key for the offline listing below.
  ASSERT_TRUE(tool(a, {"auth", "mint", "--subject-type", "service", "--subject-id", "ci", "--zone", "root:r"}).out);

  // Stopped: `auth list` runs offline on the data directory and says why.
  a.proc->signal(SIGTERM);
  ASSERT_EQ(a.proc->wait_exit(30s), 0) << a.log();
  ::setenv("TORVI_LOG", "torvi_cluster=info", 1);
  auto offline = tool(a, {"auth", "list"});
  ::unsetenv("TORVI_LOG");
  ASSERT_TRUE(offline.out) << offline.err;
  EXPECT_THAT(*offline.out, ::testing::HasSubstr("service:ci"));
  EXPECT_THAT(offline.err, ::testing::HasSubstr("no reachable local daemon; listing keys offline"));

  // Stopped: a path that is nowhere shares nothing, and leaves no zone behind.
  auto typo = tool(a, {"share", "/dcos", "--zone-id", "docs"}, 1);
  ASSERT_TRUE(typo.out) << typo.err;
  EXPECT_THAT(typo.err, ::testing::HasSubstr("'/dcos' does not exist in zone 'root'; nothing was shared"));
  EXPECT_FALSE(fs::exists(a.data() / "docs"));
  // Share an (empty) directory of root as a zone of its own, with and without a mount.
  fs::create_directories(a.data() / "fs" / "docs");
  auto shared = tool(a, {"share", "/docs", "--zone-id", "docs"});
  ASSERT_TRUE(shared.out) << shared.err;
  EXPECT_EQ(*shared.out, "Shared '/docs' from zone 'root' as new zone 'docs' (0 entries copied)\n");
  auto mounted = tool(a, {"share", "/docs", "--zone-id", "docs", "--mount-at", "/docs-zone"});
  ASSERT_TRUE(mounted.out) << mounted.err;
  EXPECT_EQ(*mounted.out,
            "Shared '/docs' from zone 'root' as new zone 'docs' (0 entries copied)\n"
            "Mounted zone 'docs' at '/docs-zone' in parent zone 'root'\n");
}

// The README's operator commands given the mistakes a new user makes: each is refused with one
// sentence and a failing status, and nothing is stored or removed; a healthy running node is
// reported as held, not alarmed.
TEST_F(ClusterE2E, OperatorMistakesAreRefusedAndChangeNothing) {
  Node& a = node("a");
  ASSERT_GT(a.port, 0);
  a.start(kFounderArgs);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();
  using ::testing::HasSubstr;

  // doctor beside the running daemon: its zones are held, which is no alarm.
  auto doctor = run_tool(a.home, {"doctor", "--data-dir", a.data().string()}, 60s);
  ASSERT_TRUE(doctor) << "doctor of a healthy running node did not exit 0";
  EXPECT_THAT(*doctor, HasSubstr("  HELD: the daemon running on this data directory"));
  EXPECT_THAT(*doctor, ::testing::Not(HasSubstr("ALARM")));
  EXPECT_THAT(*doctor, HasSubstr("Summary: 0 alarmed / "));
  // reset's dry run beside it says that --yes refuses now.
  auto dry = tool(a, {"reset"});
  ASSERT_TRUE(dry.out) << dry.err;
  EXPECT_THAT(*dry.out, HasSubstr("`--yes` refuses while it runs"));
  EXPECT_THAT(*dry.out, HasSubstr("The data-dir is a node's: it holds .node_id"));

  struct Mistake {
    std::vector<std::string> argv;
    std::string said;  // in the error
  };
  const std::string own_fp =
      torvi::transport_primitives::ForeignCaAnchor{
          "me", *torvi::transport_primitives::first_certificate_der(slurp(a.tls() / "ca.pem"), "CA")}
          .fingerprint_hex();
  const std::vector<Mistake> mistakes = {
      {{"auth", "mint", "--subject-type", "user", "--subject-id", "eve", "--zone", "root:r,shared:rw"},
       "one grant per --zone"},
      {{"auth", "mint", "--subject-type", "user", "--subject-id", "eve", "--zone", "SHARED:RW"},
       "'SHARED' is not a zone id"},
      {{"auth", "mint", "--subject-type", "user", "--subject-id", "eve", "--zone", "shared:x"},
       "permissions 'x' are not letters from \"rw\""},
      {{"auth", "revoke", "--key", "notakey"}, "no such key (already revoked?)"},
      {{"auth", "revoke", "--key-hash", "zz"}, "is not a key hash"},
      {{"auth", "revoke", "--key-hash", std::string(64, 'a')}, "no such key (already revoked?)"},
      {{"foreign-ca", "unregister", "--fingerprint", "sha256:" + std::string(64, '1')},
       "no such anchor (already gone?)"},
      {{"foreign-ca", "register", "--domain", "me.example", "--ca-pem", (a.tls() / "ca.pem").string(),
        "--fingerprint", own_fp},
       "the cluster's own CA"},
  };
  for (const auto& m : mistakes) {
    SCOPED_TRACE(m.argv[0] + " " + m.argv[1] + " " + m.argv.back());
    auto ran = tool(a, m.argv, 1);
    ASSERT_TRUE(ran.out) << ran.err;
    EXPECT_THAT(ran.err, HasSubstr(m.said));
  }
  EXPECT_EQ(tool(a, {"auth", "list"}).out, "no keys\n");
  EXPECT_EQ(tool(a, {"foreign-ca", "list"}).out, "no foreign CAs registered\n");
  // A key minted on a TLS cluster says that its nodes take certificates only.
  auto minted = tool(a, {"auth", "mint", "--subject-type", "user", "--subject-id", "eve", "--zone", "shared:r"});
  ASSERT_TRUE(minted.out) << minted.err;
  EXPECT_THAT(minted.err, HasSubstr("nodes serving with TLS take callers by their client certificate only"));

  // A directory that only looks like a node's: refused whole by reset and by doctor.
  const fs::path tree = a.home / "checkout";
  fs::create_directories(tree / "raft" / "raft");
  fs::create_directories(tree / "build" / "raft");
  fs::create_directories(tree / "certs" / "tls");
  std::ofstream(tree / "certs" / "tls" / "readme.txt") << "precious";
  std::ofstream(tree / "raft" / "raft" / "storage.cc") << "precious";
  std::string why;
  auto reset = run_tool(a.home, {"reset", "--data-dir", tree.string(), "--identity-dir", (a.home / "noid").string(),
                                 "--yes"},
                        30s, 1, &why);
  ASSERT_TRUE(reset) << why;
  EXPECT_THAT(why, HasSubstr("is not a node's data directory"));
  EXPECT_EQ(slurp(tree / "certs" / "tls" / "readme.txt"), "precious");
  EXPECT_EQ(slurp(tree / "raft" / "raft" / "storage.cc"), "precious");
  auto doctored = run_tool(a.home, {"doctor", "--data-dir", tree.string()}, 30s, 1, &why);
  ASSERT_TRUE(doctored) << why;
  EXPECT_THAT(why, HasSubstr("is not a node's data directory"));

  // Stopped, doctor reads every zone and finds it healthy.
  a.proc->signal(SIGTERM);
  ASSERT_EQ(a.proc->wait_exit(30s), 0) << a.log();
  auto stopped = run_tool(a.home, {"doctor", "--data-dir", a.data().string()}, 60s);
  ASSERT_TRUE(stopped);
  EXPECT_THAT(*stopped, HasSubstr("All zones look healthy."));
}

TEST_F(ClusterE2E, AJoinerWithoutTheCaKeyGetsItsAgentSignedByTheFounder) {
  ASSERT_NO_FATAL_FAILURE(start_founder_and_joiner(kFounderArgs));
  Node& a = node("a");
  Node& b = node("b");
  ASSERT_FALSE(fs::exists(b.tls() / "ca-key.pem"));

  auto agent = tool(b, {"auth", "mint", "--subject-type", "agent", "--subject-id", "bot", "--peers", a.addr()});
  ASSERT_TRUE(agent.out) << agent.err << b.log();
  EXPECT_EQ(*agent.out, (b.data() / "agents" / "bot").string() + "\n");
  EXPECT_THAT(agent.err, ::testing::HasSubstr("via https://" + a.addr() + " -> "));
  EXPECT_TRUE(signed_by(slurp(b.data() / "agents" / "bot" / "agent.pem"), slurp(b.tls() / "ca.pem")));

  // A key minted on the joiner is forwarded to the credential zone's leader.
  auto minted = tool(b, {"auth", "mint", "--subject-type", "user", "--subject-id", "carol", "--zone", "root:r"});
  ASSERT_TRUE(minted.out) << minted.err << b.log();
  auto listed = tool(a, {"auth", "list"});
  ASSERT_TRUE(listed.out) << listed.err;
  EXPECT_THAT(*listed.out, ::testing::HasSubstr("user:carol"));
}

// An agent minted and revoked on a joiner: the joiner cannot sign or list it itself, so both go to
// the CA holder, and every node refuses the certificate within its revocation-list refresh. A
// revoke that reaches no CA holder fails and says where to run it; so does one on a node that
// lacks the bundle.
TEST_F(ThreeNodeClusterE2E, AnAgentRevokedOnAJoinerIsRefusedByEveryNode) {
  ASSERT_NO_FATAL_FAILURE(start_founder_and_two_joiners(kFounderArgs));
  Node& a = node("a");
  Node& b = node("b");
  Node& c = node("c");
  auto minted = tool(b, {"auth", "mint", "--subject-type", "agent", "--subject-id", "bot2"});
  ASSERT_TRUE(minted.out) << minted.err;
  const fs::path bundle = b.data() / "agents" / "bot2";
  auto status_on = [&](const Node& n) {
    return [&n, bundle] {
      return ping_as(n, bundle / "ca.pem", bundle / "agent.pem", bundle / "agent-key.pem");
    };
  };
  for (Node* n : {&a, &b, &c}) {
    ASSERT_EQ(eventually(status_on(*n), ::grpc::StatusCode::OK, 30s), ::grpc::StatusCode::OK)
        << n->name;
  }
  std::string err;

  auto revoked = tool(b, {"auth", "revoke", "--agent", "bot2"});
  ASSERT_TRUE(revoked.out) << revoked.err;
  EXPECT_EQ(*revoked.out, "revoked\n");
  EXPECT_THAT(revoked.err, ::testing::HasSubstr("via https://" + a.addr()));
  // Refreshes run every 10 s: within two of them every node refuses it.
  for (Node* n : {&a, &b, &c}) {
    EXPECT_EQ(eventually(status_on(*n), ::grpc::StatusCode::UNAUTHENTICATED, 25s),
              ::grpc::StatusCode::UNAUTHENTICATED)
        << n->name << " still accepts the revoked certificate\n"
        << n->log();
  }
  // A joiner restarted without --peers follows the CA holder it joined through all the same.
  c.proc->signal(SIGTERM);
  ASSERT_EQ(c.proc->wait_exit(30s), 0) << c.log();
  c.start({});
  ASSERT_TRUE(c.wait_ready(60s)) << c.log();
  EXPECT_EQ(eventually(status_on(c), ::grpc::StatusCode::UNAUTHENTICATED, 25s),
            ::grpc::StatusCode::UNAUTHENTICATED)
      << "c, resumed, accepts the revoked certificate\n"
      << c.log();

  // No CA holder to be had (no daemon at the address given, no peers known): nothing is revoked.
  auto lone =
      run_tool(b.home,
               {"auth", "revoke", "--agent", "bot2", "--data-dir", b.data().string(),
                "--identity-dir", (b.home / "no-identity").string(), "--bind-addr", "127.0.0.1:1"},
               60s, 1, &err);
  ASSERT_TRUE(lone) << err;
  EXPECT_EQ(*lone, "");
  EXPECT_THAT(err, ::testing::HasSubstr("revoke agent bot2: no reachable CA-holder daemon"));
  EXPECT_THAT(err, ::testing::HasSubstr("nothing was revoked"));
  EXPECT_THAT(err,
              ::testing::HasSubstr(
                  "on the CA holder (the founder, whose data directory holds tls/ca-key.pem)"));
  // The founder has no bundle of bot2: it says where the revocation runs.
  auto founder = tool(a, {"auth", "revoke", "--agent", "bot2"}, 1);
  ASSERT_TRUE(founder.out) << founder.err;
  EXPECT_THAT(founder.err,
              ::testing::HasSubstr("run the revoke on the node where the agent was minted"));
}

TEST_F(ClusterE2E, RemoveVoterThroughAFollowerReachesTheLeader) {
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
  const std::string target = node_id_text(c);
  ASSERT_FALSE(target.empty());
  c.proc.reset();  // the dead voter

  // Through b (a follower of the founder's zone, or the leader itself): the line names b as typed.
  ::setenv("TORVI_LOG", "torvi_cluster=info", 1);
  auto removed = remove_voter(b, {"remove-voter", b.addr(), "shared", "--target", target});
  ::unsetenv("TORVI_LOG");
  ASSERT_TRUE(removed.out) << removed.err << b.log();
  EXPECT_EQ(*removed.out, "Removed voter node_id=" + target + " from zone 'shared' via " + b.addr() + "\n");
  // The founder usually leads the zone it created, so b redirects once, to the leader over TLS.
  expect_removed_through(b, target, removed.err, "https://" + b.addr());


  // Plaintext cannot reach the mutual-TLS node server at all.
  auto plain = tool(b, {"remove-voter", b.addr(), "shared", "--target", target, "--no-tls"}, 1);
  ASSERT_TRUE(plain.out);
  EXPECT_THAT(plain.err, ::testing::HasSubstr("RemoveVoter RPC: "));
}

TEST_F(ClusterE2E, AnEnrolledStoppedNodeJoinsALiveZoneAndServesItOnceStarted) {
  Node& a = node("a");
  Node& d = node("d");
  ASSERT_TRUE(a.port > 0 && d.port > 0);
  a.start(kFounderArgs);
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();
  std::string why;
  ASSERT_TRUE(write_file_within(a, "/shared/note.txt", "from a", &why)) << why;

  const std::string token = mint_token(a);
  ASSERT_FALSE(token.empty());
  auto enrolled = tool(d, {"enroll", a.addr(), token});
  ASSERT_TRUE(enrolled.out) << enrolled.err;
  // Served once (its own root only) and stopped: its data directory records where.
  d.start({});
  ASSERT_TRUE(d.wait_ready(60s)) << d.log();
  d.proc->signal(SIGTERM);
  ASSERT_EQ(d.proc->wait_exit(30s), 0) << d.log();

  // Not told its address, the join gives the zone's leader the one its daemon served on.
  auto joined = tool(d, {"join", a.addr(), "shared", "/remote"}, 0, false);
  ASSERT_TRUE(joined.out) << joined.err;
  EXPECT_THAT(a.log(), ::testing::HasSubstr("JoinZone request received zone=shared peer_node_id=" +
                                            node_id_text(d) + " peer_addr=" + d.addr() + "\n"));
  EXPECT_EQ(*joined.out, "Joined remote zone 'shared' as voter (via " + a.addr() +
                             "); mounted at '/remote' inside zone 'root'; peer '" + a.addr() +
                             "' persisted to identity '" + d.identity().string() + "'\n");

  d.start({});
  ASSERT_TRUE(d.wait_ready(90s)) << d.log();
  auto sd = d.stub();
  std::optional<std::string> seen;
  for (const auto end = Clock::now() + 30s; Clock::now() < end && !seen;) {
    seen = read_back(*sd, "/remote/note.txt", 5s);
    if (!seen) std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(seen, "from a") << d.log();
}

// Ping over plaintext until the node answers, at most `limit`.
bool wait_ready_plain(const Node& n, std::chrono::seconds limit) {
  auto stub = vfs::TorviVFSService::NewStub(::grpc::CreateChannel(n.addr(), ::grpc::InsecureChannelCredentials()));
  for (const auto end = Clock::now() + limit; Clock::now() < end;) {
    if (n.proc && n.proc->wait_exit(std::chrono::seconds(0))) return false;
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 2s);
    vfs::PingRequest req;
    vfs::PingResponse resp;
    if (stub->Ping(&ctx, req, &resp).ok()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST_F(ClusterE2E, RemoveVoterOnAPlaintextClusterFollowsTheRedirectInPlaintext) {
  Node& a = node("a");
  Node& b = node("b");
  Node& c = node("c");
  ASSERT_TRUE(a.port > 0 && b.port > 0 && c.port > 0);
  a.start({"--no-tls", "--cluster-init", "shared", "--cluster-init-mount", "/shared=shared"});
  ASSERT_TRUE(wait_ready_plain(a, 60s)) << a.log();
  for (Node* n : {&b, &c}) {
    n->start({"--no-tls", "--peers", a.addr()});
    ASSERT_TRUE(wait_ready_plain(*n, 90s)) << n->log();
  }
  const std::string target = node_id_text(c);
  ASSERT_FALSE(target.empty());
  c.proc.reset();

  ::setenv("TORVI_LOG", "torvi_cluster=info", 1);
  auto removed = remove_voter(b, {"remove-voter", b.addr(), "shared", "--target", target, "--no-tls"});
  ::unsetenv("TORVI_LOG");
  ASSERT_TRUE(removed.out) << removed.err << b.log();
  EXPECT_EQ(*removed.out, "Removed voter node_id=" + target + " from zone 'shared' via " + b.addr() + "\n");
  expect_removed_through(b, target, removed.err, "http://" + b.addr());
}

}  // namespace

namespace {

// Every file below `dir` (its path relative to it) with its size and time of last change.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> files_below(const fs::path& dir) {
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto rel = fs::relative(it->path(), dir).string();
    out[rel] = {it->is_regular_file() ? it->file_size() : 0, it->last_write_time()};
  }
  return out;
}

}  // namespace

// share moves a subtree of this node's own zone into a zone of its own. Asked on a stopped member
// for a subtree of the replicated zone `shared` (whose other voters it cannot reach, and whose
// content keys the copied rows would keep), it says in one sentence what it supports and changes
// nothing: the member's directories stay as they were, no node gets the new zone, and the files
// read alike through every node once the member is back.
TEST_F(ThreeNodeClusterE2E, ShareOfAReplicatedZonesSubtreeIsRefusedAndChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(start_founder_and_two_joiners(kFounderArgs));
  Node& a = node("a");
  Node& b = node("b");
  Node& c = node("c");
  const std::vector<std::pair<std::string, std::string>> files = {{"/shared/proj/a.txt", "alpha"},
                                                                  {"/shared/proj/sub/b.txt", "beta"}};
  std::string why;
  for (const auto& [path, content] : files) ASSERT_TRUE(write_file_within(a, path, content, &why)) << path << why;
  auto reads_all = [&](const Node& n) {
    return [&n, &files] {
      auto s = n.stub();
      for (const auto& [path, content] : files) {
        if (read_back(*s, path) != content) return false;
      }
      return true;
    };
  };
  for (Node* n : {&a, &b, &c}) ASSERT_TRUE(eventually(reads_all(*n), true, 30s)) << n->name;

  c.proc->signal(SIGTERM);
  ASSERT_EQ(c.proc->wait_exit(30s), 0) << c.log();
  const auto data_before = files_below(c.data());
  const auto identity_before = files_below(c.identity());
  const std::string refusal =
      "share --parent-zone shared: share turns a subtree of this node's own zone (root, the default "
      "--parent-zone) into a new zone and shares no subtree of another zone; nothing was changed";
  const std::vector<std::vector<std::string>> mounts = {{"--mount-at", "/shared/proj"}, {"--mount-at", "/projz"}, {}};
  for (const auto& mount : mounts) {
    std::vector<std::string> argv{"share", "/proj", "--zone-id", "projz", "--parent-zone", "shared"};
    argv.insert(argv.end(), mount.begin(), mount.end());
    SCOPED_TRACE(mount.empty() ? "no mount" : mount.back());
    auto shared = tool(c, argv, 1);
    ASSERT_TRUE(shared.out) << shared.err;
    EXPECT_EQ(*shared.out, "");
    EXPECT_THAT(shared.err, ::testing::HasSubstr(refusal));
    EXPECT_EQ(files_below(c.data()), data_before) << "the refused share changed the data directory";
    EXPECT_EQ(files_below(c.identity()), identity_before);
  }

  c.start({});
  ASSERT_TRUE(c.wait_ready(60s)) << c.log();
  for (Node* n : {&a, &b, &c}) {
    EXPECT_TRUE(eventually(reads_all(*n), true, 30s)) << n->name;
    auto dir = stat_on(*n, "/shared/proj");
    ASSERT_TRUE(dir) << n->name;
    EXPECT_TRUE(dir->is_directory()) << n->name;
    EXPECT_EQ(dir->zone_id(), "shared") << n->name;
    EXPECT_FALSE(fs::exists(n->data() / "projz")) << n->name;
  }
}
